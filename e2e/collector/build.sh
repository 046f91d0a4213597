#!/bin/sh
# Builds the agent and gateway collectors the end-to-end tests run, once per machine, and prints the
# directory that holds them. The binaries live outside the repository, keyed by a hash of the pinned
# builder version and build configurations, so a change to either builds afresh and nothing else does.
set -eu

BUILDER_VERSION=v0.113.0

here=$(cd "$(dirname "$0")" && pwd)
cache_root=${VELDRA_CACHE:-$HOME/.cache/veldra-node-agent}
hash=$({
    echo "builder $BUILDER_VERSION"
    cat "$here/builder-config-agent.yaml" "$here/builder-config-gateway.yaml"
} | sha256sum | cut -c1-16)
dest=$cache_root/collector-$hash

ready() { [ -x "$dest/otelcol-agent" ] && [ -x "$dest/otelcol-gateway" ]; }

# --cached-only: print the directory if the collectors are built, else fail without building.
if ready; then
    echo "$dest"
    exit 0
fi
if [ "${1:-}" = "--cached-only" ]; then
    echo "the collectors are not built yet: run $0" >&2
    exit 1
fi

mkdir -p "$cache_root"

# Two runs at once (a developer and scripts/test) would race on the same directory; the second waits.
exec 9>"$cache_root/.build.lock"
flock 9
if ready; then
    echo "$dest"
    exit 0
fi

work=$(mktemp -d "$cache_root/.build-XXXXXX")
trap 'rm -rf "$work"' EXIT
export GOTOOLCHAIN=local
start=$(date +%s)
echo "building the OpenTelemetry Collector $BUILDER_VERSION into $dest (first run on this machine)" >&2
GOBIN="$work/bin" go install "go.opentelemetry.io/collector/cmd/builder@$BUILDER_VERSION" >&2
for which in agent gateway; do
    (cd "$work" && "$work/bin/builder" --config "$here/builder-config-$which.yaml") >&2
done
mkdir "$work/out"
cp "$work/otelcol-agent/otelcol-agent" "$work/otelcol-gateway/otelcol-gateway" "$work/out/"
rm -rf "$dest"
mv "$work/out" "$dest"
echo "collectors built in $(($(date +%s) - start)) s" >&2
echo "$dest"
