// Reads rendered manifests as kubectl apply -f reads its file: split into
// documents and decoded by apimachinery's YAML-or-JSON decoder (go-yaml through
// sigs.k8s.io/yaml, then encoding/json). Each container's env values are then
// expanded as the kubelet expands them (its own expansion package, $(NAME) and
// $$, with the container's earlier variables). Prints, for each manifest, the
// values the containers would receive, for manifest_yaml.py to compare with
// those given.
//
// With -collector, prints instead what the collector container starts with,
// for collector-config/main.go to resolve: the ConfigMap's config.yaml and the
// container's whole environment (its node name and the Secret's token too).
//
// Input, one a line:  render [<hex node name>] <hex manifest>
// Output, one a line: read <hex value>... (the DaemonSet's container variables
// with a value, in order, then the Secret's token) | read error <hex message>
// With -collector:    resolve <hex config.yaml> <hex NAME=value>... | read error <hex message>
package main

import (
	"bufio"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"os"
	"strings"

	"k8s.io/apimachinery/pkg/util/yaml"
	"k8s.io/kubernetes/third_party/forked/golang/expansion"
)

// The node name that a fieldRef to spec.nodeName receives, unless the input
// line gives one.
const defaultNodeName = "differential-node"

type object = map[string]interface{}

// The collector container's name in the DaemonSet.
const collectorName = "vdr-node-agent"

// values lists what the cluster would store from the manifest's documents,
// and, with `collector`, the collector's config.yaml and environment instead.
func values(manifest, nodeName string, collector bool) ([]string, error) {
	decoder := yaml.NewYAMLOrJSONDecoder(strings.NewReader(manifest), 4096)
	var found, token, config, environment []string
	var daemonSet object
	for {
		var doc object
		if err := decoder.Decode(&doc); errors.Is(err, io.EOF) {
			break
		} else if err != nil {
			return nil, err
		}
		switch doc["kind"] {
		case "Secret":
			token = append(token, doc["stringData"].(object)["token"].(string))
		case "ConfigMap":
			config = append(config, doc["data"].(object)["config.yaml"].(string))
		case "DaemonSet":
			daemonSet = doc
		}
	}
	if daemonSet != nil {
		spec := daemonSet["spec"].(object)["template"].(object)["spec"].(object)
		for _, c := range spec["containers"].([]interface{}) {
			env, _ := c.(object)["env"].([]interface{}) // absent where a container has none
			// As the kubelet builds a container's environment: in order, each
			// literal value expanded with the variables defined before it.
			defined := map[string]string{}
			var names []string
			for _, e := range env {
				name := e.(object)["name"].(string)
				if v, ok := e.(object)["value"]; ok {
					value := v.(string)
					if value != "" {
						value = expansion.Expand(value, expansion.MappingFuncFor(defined))
					}
					defined[name] = value
					found = append(found, name+"="+value)
				} else if from := e.(object)["valueFrom"].(object); from["fieldRef"] != nil {
					defined[name] = nodeName
				} else if len(token) == 1 {
					defined[name] = token[0]
				}
				names = append(names, name)
			}
			if c.(object)["name"] == collectorName {
				for _, name := range names {
					environment = append(environment, name+"="+defined[name])
				}
			}
		}
	}
	if collector {
		if len(config) != 1 {
			return nil, fmt.Errorf("%d ConfigMaps", len(config))
		}
		return append(config, environment...), nil
	}
	return append(found, token...), nil
}

func main() {
	collector := flag.Bool("collector", false, "print the collector's config.yaml and environment")
	flag.Parse()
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
		manifest, err := hex.DecodeString(fields[len(fields)-1])
		nodeName := []byte(defaultNodeName)
		if len(fields) == 3 && err == nil {
			nodeName, err = hex.DecodeString(fields[1])
		}
		if fields[0] != "render" || err != nil {
			fmt.Fprintf(os.Stderr, "unexpected input %.80q\n", line)
			os.Exit(2)
		}
		record := []string{"read"}
		if read, err := values(string(manifest), string(nodeName), *collector); err != nil {
			record = append(record, "error", hex.EncodeToString([]byte(err.Error())))
		} else {
			if *collector {
				record[0] = "resolve"
			}
			for _, v := range read {
				record = append(record, hex.EncodeToString([]byte(v)))
			}
		}
		fmt.Fprintln(out, strings.Join(record, "\t"))
	}
}
