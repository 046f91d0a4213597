# Shared by the scripts: root or sudo for apt-get, and one apt-get update per run.
# shellcheck shell=bash

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the named Debian packages that are not installed yet.
apt_install() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}" >&2
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# unicode-data: UnicodeData.txt, from which the build takes the printable characters for quoting.
BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libcurl4-openssl-dev libssl-dev nlohmann-json3-dev ca-certificates unicode-data)
# scripts/package: dpkg-shlibdeps computes Depends, and CPack finds the binaries with file.
PACKAGE_PACKAGES=(dpkg-dev file)
TEST_PACKAGES=(libgtest-dev libgmock-dev libyaml-cpp-dev busybox-static python3-yaml tinyproxy openssl python3 clang-format)
# A second compiler and a linter.
TEST_PACKAGES+=(clang clang-tidy)
# The local Kubernetes cluster (e2e/cluster): certificates, its HTTPS gateway and health checks.
# Its components are built with the Go toolchain that the machine has (Debian's is too old).
CLUSTER_PACKAGES=(openssl python3 curl)
TEST_PACKAGES+=("${CLUSTER_PACKAGES[@]}")
# The local cluster's real node (e2e/cluster/node-up): its container runtime and network, the registry it
# pulls from, and the tools that build and push the images made here.
NODE_PACKAGES=(containerd runc containernetworking-plugins iptables iproute2 docker-registry umoci skopeo)
TEST_PACKAGES+=("${NODE_PACKAGES[@]}")
# The manifest's outside judges (tests/lint) install from PyPI into a virtual environment.
TEST_PACKAGES+=(python3-venv)
# The Debian package and its check, and the clean room (scripts/clean-room).
TEST_PACKAGES+=("${PACKAGE_PACKAGES[@]}" lintian debootstrap debian-archive-keyring)

# Configures and builds into $1 with any further cmake arguments; VELDRA_JOBS
# caps the parallel compile jobs (ninja's default suits a machine of your own).
build_into() {
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" ${VELDRA_JOBS:+-j "$VELDRA_JOBS"}
}

# with_progress DIR NAME COMMAND...: runs a long build with its standard output in $step_out
# and its standard error in DIR/NAME.log, showing one line instead: the time so far and the
# build's latest message, or, while Go fetches modules (it names every one, several hundred on
# a first run), how many it has fetched; rewritten in place on a terminal, once a minute
# otherwise. A failure shows the log's end and returns non-zero.
with_progress() {
  local dir=$1 name=$2 log="$1/$2.log" pid t0=$SECONDS elapsed next=60 last line
  shift 2
  mkdir -p "$dir"
  echo "Full log: $log"
  "$@" >"$log.out" 2>"$log" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    elapsed=$((SECONDS - t0))
    last="$(tail -n 1 "$log" | tr -d '\r' | cut -c1-70)"
    [[ $last != "go: downloading"* ]] ||
      last="downloading Go modules: $(grep -c '^go: downloading' "$log") so far"
    line="$(printf '  %dm%02ds  %s' $((elapsed / 60)) $((elapsed % 60)) "${last:-starting}")"
    if [[ -t 1 ]]; then
      printf '\r\033[K%s' "$line"
    elif ((elapsed >= next)); then
      echo "$line"
      next=$((next + 60))
    fi
  done
  [[ -t 1 ]] && printf '\r\033[K'
  if ! wait "$pid"; then
    tail -n 20 "$log" >&2
    echo "$name failed (full log: $log)" >&2
    rm -f "$log.out"
    return 1
  fi
  step_out="$(cat "$log.out")"
  rm -f "$log.out"
  echo "Done in $(((SECONDS - t0) / 60)) min $(((SECONDS - t0) % 60)) s"
}

# kubectl for the demo, the tests and the clean room: the machine's own when
# PATH has one, else the one e2e/cluster/build-tools builds with the local
# control plane (the same Kubernetes release), added at the end of PATH from a
# directory that holds nothing else. The installer itself always runs the
# kubectl that PATH gives it.
use_kubectl() {
  command -v kubectl >/dev/null 2>&1 && return 0
  local bin
  bin="$("$ROOT/e2e/cluster/build-tools")"
  mkdir -p "$bin/client"
  ln -sfn ../kubectl "$bin/client/kubectl"
  export PATH="$PATH:$bin/client"
  echo "kubectl: none on PATH; using $bin/kubectl" >&2
}

# Go comes with the machine but not always on a non-login shell's PATH.
if ! command -v go >/dev/null 2>&1 && [ -x /usr/local/go/bin/go ]; then
  export PATH="$PATH:/usr/local/go/bin"
fi
