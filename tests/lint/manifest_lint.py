#!/usr/bin/env python3
"""Outside judges of the rendered manifest: kubernetes-validate, strict,
against the schemas of the Kubernetes release the local cluster runs, and
checkov's Kubernetes checks.

Usage: manifest_lint.py RENDER_TOOL

RENDER_TOOL prints the manifest as the installer renders it for one made-up
run (tests/sidecars/render_manifest.cpp). Both tools come from PyPI, pinned
with hashes in requirements.txt, into a virtual environment made once per
requirements file and Python interpreter in
${VELDRA_CACHE:-$HOME/.cache/veldra-node-agent}/venv-<hash>.

Any schema error fails the run. Every checkov finding that stays is listed,
with its reason, in manifest-findings.txt beside this file; a finding that
is not listed fails the run, and so does a listed one that no longer occurs,
so that the list says what the manifest really is.
"""

import fcntl
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
REQUIREMENTS = HERE / "requirements.txt"
FINDINGS = HERE / "manifest-findings.txt"

# The local clusters run the oldest supported Kubernetes minor and the newest release
# (e2e/cluster/tools/k8s-oldest/go.mod, e2e/cluster/tools/k8s/go.mod); kubernetes-validate
# carries one schema set per minor it knows, and the manifest must pass both.
KUBERNETES_VERSIONS = ("1.35.0", "1.37.0")


def cache_root():
    root = os.environ.get("VELDRA_CACHE") or os.path.join(os.path.expanduser("~"), ".cache", "veldra-node-agent")
    return pathlib.Path(root)


def virtual_env():
    """The cached environment with both tools, made first if this requirements file has none yet."""
    digest = hashlib.sha256(REQUIREMENTS.read_bytes())
    # A virtual environment belongs to the Python that made it.
    digest.update(os.path.realpath(sys.executable).encode() + sys.version.encode())
    env = cache_root() / f"venv-{digest.hexdigest()[:16]}"
    done = env / "installed"
    if done.exists():
        return env
    env.parent.mkdir(parents=True, exist_ok=True)
    with open(cache_root() / ".venv.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # a second run waits for the first one's install
        if not done.exists():
            # Made in place (its scripts name their interpreter by full path); an
            # install cut short leaves no marker and is made anew.
            shutil.rmtree(env, ignore_errors=True)
            start = time.monotonic()
            subprocess.run([sys.executable, "-m", "venv", str(env)], check=True)
            subprocess.run([str(env / "bin" / "python"), "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
                            "--no-input", "--require-hashes", "--no-deps", "-r", str(REQUIREMENTS)], check=True)
            done.touch()
            print(f"made {env} in {time.monotonic() - start:.0f} s", file=sys.stderr)
    return env


def render(tool, directory):
    path = directory / "k8s-host-agent.yaml"
    with open(path, "wb") as out:
        subprocess.run([tool], stdout=out, check=True)
    return path


def schema_errors(env, manifest, version):
    """kubernetes-validate's complaints; empty when every document passes."""
    result = subprocess.run([str(env / "bin" / "kubernetes-validate"), "--strict", "--quiet",
                             "--kubernetes-version", version, str(manifest)],
                            capture_output=True, text=True)
    lines = [line for line in (result.stdout + result.stderr).splitlines() if line.strip()]
    if result.returncode != 0 and not lines:
        lines = [f"kubernetes-validate exited with status {result.returncode}"]
    return lines


def checkov_findings(env, manifest, directory):
    """Every failed checkov check as (check id, resource, check name)."""
    # No call home: checkov's platform and its version check are not wanted here.
    environment = dict(os.environ, BC_SKIP_MAPPING="TRUE", CHECKOV_RUN_SCA_PACKAGE_SCAN_V2="false",
                       HOME=str(directory))
    result = subprocess.run([str(env / "bin" / "checkov"), "--framework", "kubernetes", "--file", str(manifest),
                             "--output", "json", "--quiet", "--compact", "--skip-download"],
                            capture_output=True, text=True, env=environment)
    # 1 means checks failed; anything else, or no JSON, is checkov itself failing.
    if result.returncode not in (0, 1):
        sys.exit(f"checkov exited with status {result.returncode}:\n{result.stderr}")
    report = json.loads(result.stdout)
    reports = report if isinstance(report, list) else [report]
    found = set()
    for entry in reports:
        for check in entry.get("results", {}).get("failed_checks", []):
            found.add((check["check_id"], check["resource"], check["check_name"]))
    return found


def listed_findings():
    """The findings that stay, as {(check id, resource): reason}, from manifest-findings.txt."""
    listed, problems = {}, []
    for number, line in enumerate(FINDINGS.read_text().splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split(None, 2)
        if len(fields) < 3:
            problems.append(f"{FINDINGS.name}:{number}: a check, a resource and the reason it stays are needed")
            continue
        key = (fields[0], fields[1])
        if key in listed:
            problems.append(f"{FINDINGS.name}:{number}: {fields[0]} {fields[1]} is listed twice")
        listed[key] = fields[2]
    return listed, problems


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    env = virtual_env()
    failures = []
    with tempfile.TemporaryDirectory(prefix="manifest-lint-") as scratch:
        directory = pathlib.Path(scratch)
        manifest = render(sys.argv[1], directory)

        for version in KUBERNETES_VERSIONS:
            errors = schema_errors(env, manifest, version)
            print(f"kubernetes-validate --strict, Kubernetes {version}: "
                  f"{'every document passes' if not errors else 'failed'}")
            failures += [f"kubernetes-validate {version}: {line}" for line in errors]

        found = checkov_findings(env, manifest, directory)
    listed, problems = listed_findings()
    failures += problems
    names = {(check, resource): name for check, resource, name in found}
    new = sorted(set(names) - set(listed))
    gone = sorted(set(listed) - set(names))
    print(f"checkov --framework kubernetes: {len(names)} failed checks, {len(listed)} listed in {FINDINGS.name}")
    failures += [f"checkov: new finding {check} {resource} ({names[(check, resource)]}): mend the manifest, "
                 f"or list it in {FINDINGS.name} with the reason it stays" for check, resource in new]
    failures += [f"checkov: {check} {resource} is listed in {FINDINGS.name} but no longer found: "
                 f"remove it from the list" for check, resource in gone]
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
