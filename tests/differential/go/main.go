// Reads the differential cases on standard input and prints, for each, what
// Go's standard library makes of it, in the record form that the C++ driver
// prints too (see run.py). With -quote, prints each case's inputs in Go's %q
// form instead, for the mismatch report.
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"os"
	"strconv"
	"strings"
	"unicode"
)

// The installer's option table: seven text options and one switch.
var textOptions = []string{"gateway", "ou", "cluster-name", "kubeconfig", "token", "api-key-id", "api-key-secret"}

func parseFlags(args []string) []string {
	fs := flag.NewFlagSet("veldra-node-agent", flag.ContinueOnError)
	fs.SetOutput(io.Discard)
	values := make([]*string, len(textOptions))
	for i, name := range textOptions {
		values[i] = fs.String(name, "", "")
	}
	version := fs.Bool("version", false, "")
	err := fs.Parse(args)

	outcome, failure := "parsed", ""
	switch {
	case errors.Is(err, flag.ErrHelp):
		outcome = "help"
	case err != nil:
		outcome, failure = "failed", err.Error()
	}
	record := []string{"flag", outcome, hexOf(failure)}
	for _, value := range values {
		record = append(record, hexOf(*value))
	}
	record = append(record, strconv.FormatBool(*version), restOf(outcome, fs.Args()))
	return record
}

// The arguments a scan left unparsed: their count, a colon and their hex
// forms joined by commas; "-" when the scan did not end normally.
func restOf(outcome string, rest []string) string {
	if outcome != "parsed" {
		return "-"
	}
	parts := make([]string, len(rest))
	for i, arg := range rest {
		parts[i] = hexOf(arg)
	}
	return strconv.Itoa(len(rest)) + ":" + strings.Join(parts, ",")
}

func decode(body string) []string {
	var response struct {
		Token string `json:"token"`
	}
	err := json.Unmarshal([]byte(body), &response)
	if err == nil {
		return []string{"decode", "ok", hexOf(response.Token)}
	}
	class := "other"
	var syntaxError *json.SyntaxError
	var typeError *json.UnmarshalTypeError
	switch {
	case errors.As(err, &syntaxError):
		class = "syntax"
	case errors.As(err, &typeError):
		class = "type"
	}
	return []string{"decode", "error", class, hexOf(err.Error())}
}

func encode(id, secret string) []string {
	body, err := json.Marshal(map[string]string{"client_id": id, "client_secret": secret})
	if err != nil {
		return []string{"encode", "error", hexOf(err.Error())}
	}
	return []string{"encode", hexOf(string(body))}
}

func hexOf(text string) string { return hex.EncodeToString([]byte(text)) }

func main() {
	quoteInputs := flag.Bool("quote", false, "print each case's inputs in %q form")
	flag.Parse()

	in := bufio.NewReaderSize(os.Stdin, 1<<20)
	out := bufio.NewWriterSize(os.Stdout, 1<<20)
	defer out.Flush()
	for {
		line, err := in.ReadString('\n')
		if err == io.EOF && line == "" {
			break
		}
		if err != nil && err != io.EOF {
			log.Fatal(err)
		}
		fields := strings.Split(strings.TrimSuffix(line, "\n"), "\t")
		piece, args := fields[0], make([]string, len(fields)-1)
		for i, field := range fields[1:] {
			bytes, err := hex.DecodeString(field)
			if err != nil {
				log.Fatalf("case %q: %v", line, err)
			}
			args[i] = string(bytes)
		}

		var record []string
		switch {
		case *quoteInputs:
			record = []string{piece, fmt.Sprintf("%q", args)}
		case piece == "unicode":
			record = []string{"unicode", unicode.Version}
		case piece == "flag":
			record = parseFlags(args)
		case piece == "decode":
			record = decode(args[0])
		case piece == "encode":
			record = encode(args[0], args[1])
		case piece == "quote":
			record = []string{"quote", hexOf(strconv.Quote(args[0]))}
		case piece == "trim":
			record = []string{"trim", hexOf(strings.TrimSpace(args[0]))}
		default:
			log.Fatalf("unknown piece %q", piece)
		}
		fmt.Fprintln(out, strings.Join(record, "\t"))
	}
}
