// Pins the YAML reader of the kubectl that the end-to-end tests build, and the
// kubelet's expansion of env values, both of Kubernetes v1.32.13.
module veldra-node-agent/differential/kubectl-yaml

go 1.23.0

require (
	k8s.io/apimachinery v0.32.13
	k8s.io/kubernetes v1.32.13
)

require (
	sigs.k8s.io/json v0.0.0-20241010143419-9aa6b5e7a4b3 // indirect
	sigs.k8s.io/yaml v1.4.0 // indirect
)
