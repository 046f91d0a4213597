// Pins the config loader of the agent's collector (OpenTelemetry Collector
// 0.113.0: confmap v1.19.0 and its env, file and yaml providers, as
// e2e/collector/builder-config-agent.yaml builds it).
module veldra-node-agent/differential/collector-config

go 1.23.0

require (
	go.opentelemetry.io/collector/confmap v1.19.0
	go.opentelemetry.io/collector/confmap/provider/envprovider v1.19.0
	go.opentelemetry.io/collector/confmap/provider/fileprovider v1.19.0
	go.opentelemetry.io/collector/confmap/provider/yamlprovider v1.19.0
	go.uber.org/zap v1.27.0
)

require (
	github.com/go-viper/mapstructure/v2 v2.2.1 // indirect
	github.com/knadh/koanf/maps v0.1.1 // indirect
	github.com/knadh/koanf/providers/confmap v0.1.0 // indirect
	github.com/knadh/koanf/v2 v2.1.1 // indirect
	github.com/mitchellh/copystructure v1.2.0 // indirect
	github.com/mitchellh/reflectwalk v1.0.2 // indirect
	go.uber.org/multierr v1.11.0 // indirect
	gopkg.in/yaml.v3 v3.0.1 // indirect
)
