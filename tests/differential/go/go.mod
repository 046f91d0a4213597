module veldra-node-agent/differential

go 1.26.0
