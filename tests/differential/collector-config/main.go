// Resolves the agent's collector configuration as the collector reads it at
// start: confmap's Resolver with the env, file and yaml providers and "env" as
// the default scheme (what otelcol 0.113.0 sets when the distribution names
// none), then decodes the three resource processors' attributes into a value
// of type any, as the resource processor declares it, and the exporter's
// endpoint and the bearer token as strings. Prints each with its Go type, for
// manifest_yaml.py to compare with the values given.
//
// Input, one a line:  resolve <hex config.yaml> <hex NAME=value>... (the
// collector container's environment)
// Output, one a line: resolved <hex place=type:value>... | resolved error <hex message>
package main

import (
	"bufio"
	"context"
	"encoding/hex"
	"fmt"
	"io"
	"os"
	"path/filepath"
	"strings"

	"go.opentelemetry.io/collector/confmap"
	"go.opentelemetry.io/collector/confmap/provider/envprovider"
	"go.opentelemetry.io/collector/confmap/provider/fileprovider"
	"go.opentelemetry.io/collector/confmap/provider/yamlprovider"
	"go.uber.org/zap"
)

// As the resource processor declares an attribute (attraction.ActionKeyValue).
type attribute struct {
	Key    string `mapstructure:"key"`
	Value  any    `mapstructure:"value"`
	Action string `mapstructure:"action"`
}

type resourceProcessor struct {
	Attributes []attribute `mapstructure:"attributes"`
}

var processors = []string{"resource", "resource/logs", "resource/process"}

func typed(value any) string {
	if s, ok := value.(string); ok {
		return "string:" + s
	}
	return fmt.Sprintf("%T:%v", value, value)
}

// resolve loads config.yaml from a file, as the collector's --config does,
// with exactly `env` as the environment.
func resolve(dir string, config []byte, env []string) ([]string, error) {
	path := filepath.Join(dir, "config.yaml")
	if err := os.WriteFile(path, config, 0o600); err != nil {
		return nil, err
	}
	os.Clearenv()
	for _, kv := range env {
		name, value, _ := strings.Cut(kv, "=")
		if err := os.Setenv(name, value); err != nil {
			return nil, err
		}
	}
	settings := confmap.ProviderSettings{Logger: zap.NewNop()}
	resolver, err := confmap.NewResolver(confmap.ResolverSettings{
		URIs: []string{"file:" + path},
		ProviderFactories: []confmap.ProviderFactory{
			envprovider.NewFactory(), fileprovider.NewFactory(), yamlprovider.NewFactory(),
		},
		ProviderSettings: settings,
		DefaultScheme:    "env",
	})
	if err != nil {
		return nil, err
	}
	defer resolver.Shutdown(context.Background())
	conf, err := resolver.Resolve(context.Background())
	if err != nil {
		return nil, err
	}
	var found []string
	for _, name := range processors {
		var p resourceProcessor
		sub, err := conf.Sub("processors::" + name)
		if err != nil {
			return nil, err
		}
		if err := sub.Unmarshal(&p); err != nil {
			return nil, fmt.Errorf("%s: %w", name, err)
		}
		for _, a := range p.Attributes {
			found = append(found, name+"/"+a.Key+"="+typed(a.Value))
		}
	}
	// The exporter's endpoint and the authenticator's token are strings.
	var exporter struct {
		Endpoint string `mapstructure:"endpoint"`
	}
	var authenticator struct {
		Token string `mapstructure:"token"`
	}
	for place, target := range map[string]any{"exporters::otlphttp": &exporter, "extensions::bearertokenauth": &authenticator} {
		sub, err := conf.Sub(place)
		if err != nil {
			return nil, err
		}
		if err := sub.Unmarshal(target, confmap.WithIgnoreUnused()); err != nil {
			return nil, fmt.Errorf("%s: %w", place, err)
		}
	}
	found = append(found, "endpoint=string:"+exporter.Endpoint, "token=string:"+authenticator.Token)
	return found, nil
}

func main() {
	dir, err := os.MkdirTemp("", "collector-config-")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	defer os.RemoveAll(dir)
	in := bufio.NewReader(os.Stdin)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for {
		line, err := in.ReadString('\n')
		if err == io.EOF {
			return
		} else if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		fields := strings.Split(strings.TrimSuffix(line, "\n"), "\t")
		var decoded []string
		for _, f := range fields[1:] {
			d, err := hex.DecodeString(f)
			if err != nil {
				decoded = nil
				break
			}
			decoded = append(decoded, string(d))
		}
		if fields[0] != "resolve" || len(decoded) != len(fields)-1 || len(decoded) == 0 {
			fmt.Fprintf(os.Stderr, "unexpected input %.80q\n", line)
			os.Exit(2)
		}
		record := []string{"resolved"}
		if found, err := resolve(dir, []byte(decoded[0]), decoded[1:]); err != nil {
			record = append(record, "error", hex.EncodeToString([]byte(err.Error())))
		} else {
			for _, f := range found {
				record = append(record, hex.EncodeToString([]byte(f)))
			}
		}
		fmt.Fprintln(out, strings.Join(record, "\t"))
	}
}
