//go:build tools

// Package tools makes `go mod tidy` keep the command built from this module.
package tools

import _ "sigs.k8s.io/kwok/cmd/kwok"
