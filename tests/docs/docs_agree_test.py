#!/usr/bin/env python3
"""The facts that stand both in README.md (the operator's page) and in the
manual page (the reference on the machine) agree with each other and with
what the code does: the options the binary lists, the environment it reads
and the places it looks for a kubeconfig, the containers of the manifest it
renders (images, pull policies, users, requests and limits, and their sums),
the time limits and the cap on an answer, and the commands that grant the
Pod Security level and remove the agent. And every link between the
project's Markdown pages reaches its page and heading.

Usage: docs_agree_test.py BINARY RENDER_TOOL

BINARY is the built installer; RENDER_TOOL prints the manifest as the
installer renders it (tests/sidecars/render_manifest.cpp).
"""

import os
import re
import subprocess
import sys
import unittest

import yaml

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY = None
RENDER_TOOL = None


def read(*path):
    with open(os.path.join(ROOT, *path), encoding="utf-8") as f:
        return f.read()


def readme_section(heading):
    """The text under a README heading of any level, up to the next heading of
    that level or above."""
    text = read("README.md")
    match = re.search(r"^(#+) %s\n" % re.escape(heading), text, re.M)
    if not match:
        raise AssertionError("README.md has no heading %r" % heading)
    level = len(match.group(1))
    rest = text[match.end():]
    end = re.search(r"^#{1,%d} " % level, rest, re.M)
    return rest[:end.start()] if end else rest


def readme_table(heading):
    """The rows of the first table under a README heading, as lists of cells."""
    rows = [line for line in readme_section(heading).splitlines() if line.startswith("|")]
    if len(rows) < 3:
        raise AssertionError("README.md has no table under %r" % heading)
    return [[cell.strip() for cell in row.strip("|").split("|")] for row in rows[2:]]


def manual_section(name):
    """A section of the manual page, as troff source with its escapes of '-' undone."""
    text = read("packaging", "veldra-node-agent.1")
    parts = re.split(r'^\.SH "?([^"\n]+)"?\n', text, flags=re.M)
    sections = dict(zip(parts[1::2], parts[2::2]))
    if name not in sections:
        raise AssertionError("the manual page has no section %r" % name)
    return sections[name].replace("\\-", "-")


def manual_text():
    """The manual page's source as one text with its escapes of '-' undone and
    its line breaks as blanks, for facts that sentences state."""
    return re.sub(r"\s+", " ", read("packaging", "veldra-node-agent.1").replace("\\-", "-"))


def source_constant(path, pattern):
    match = re.search(pattern, read("src", *path.split("/")))
    if not match:
        raise AssertionError("src/%s no longer matches %r: say in this test where the value lives now"
                             % (path, pattern))
    return int(match.group(1))


class Options(unittest.TestCase):
    """The options the binary's listing gives are the README's and the manual page's."""

    def test_every_option_is_documented_in_both(self):
        listing = subprocess.run([BINARY, "--help"], capture_output=True, text=True, timeout=30)
        listed = set(re.findall(r"^\s+-{1,2}([a-z][a-z-]*)", listing.stderr, re.M))
        self.assertIn("gateway", listed, listing.stderr)
        listed.update({"h", "help"})  # the listing's own options, which it does not list
        in_readme = set()
        for row in readme_table("Options"):
            in_readme.update(re.findall(r"`-{1,2}([a-z][a-z-]*)", row[0]))
        options = manual_section("OPTIONS")
        in_manual = set(re.findall(r"^\.B[IR]? -{1,2}([a-z][a-z-]*)", options, re.M))
        in_manual.update(re.findall(r'^\.BR -h ", " --(help)', options, re.M))
        self.assertEqual(in_readme, listed, "README.md's options table and --help")
        self.assertEqual(in_manual, listed, "the manual page's OPTIONS and --help")


class KubeconfigOrder(unittest.TestCase):
    """The places looked in when no kubeconfig is named, in the same order in both."""

    def test_the_same_places_in_the_same_order(self):
        row = next(row for row in readme_table("Options") if row[0].startswith("`--kubeconfig"))
        in_readme = [path for path in re.findall(r"`([^`]+)`", row[2]) if "/" in path]
        section = manual_section("OPTIONS")
        paragraph = section.split(".BI --kubeconfig", 1)[1].split("\n.TP", 1)[0]
        in_manual = []
        for line in paragraph.splitlines():
            if re.match(r"^\.(IB|BI|IR) ", line):
                words = line.split(" ", 1)[1].replace("\\%", "").replace("\\fR", "").rstrip(";.").split(" ")
                in_manual.append("".join(words))
        self.assertGreaterEqual(len(in_readme), 4, row[2])
        self.assertEqual(in_manual, in_readme)


class Environment(unittest.TestCase):
    """The README's table of variables and the manual page's ENVIRONMENT name the same ones."""

    def test_the_same_variables(self):
        in_readme = set()
        for row in readme_table("Environment"):
            in_readme.update(re.findall(r"`([A-Za-z_]+)`", row[0]))
        section = manual_section("ENVIRONMENT")
        in_manual = set()
        for line in re.findall(r"^\.TP\n(.+)$", section, re.M):
            in_manual.update(re.findall(r"\b([A-Z][A-Z_]+)\b", re.sub(r"^\.\w+ ", "", line)))
        in_manual.update(re.findall(r"^\.B ([a-z]+_[a-z_]+)$", section, re.M))  # the lower-case proxy forms
        self.assertEqual(in_readme, in_manual)


def rendered_containers():
    manifest = subprocess.run([RENDER_TOOL], capture_output=True, text=True, timeout=30, check=True).stdout
    daemonset = next(d for d in yaml.safe_load_all(manifest) if d and d.get("kind") == "DaemonSet")
    return daemonset["spec"]["template"]["spec"]["containers"]


def pull_policy(container):
    """As the API server defaults it: Always for a :latest or untagged image."""
    if "imagePullPolicy" in container:
        return container["imagePullPolicy"]
    image = container["image"].rsplit("/", 1)[-1]
    return "Always" if ":" not in image or image.endswith(":latest") else "IfNotPresent"


def quantity(text):
    """CPU in millicores, memory and storage in Mi."""
    number = re.fullmatch(r"(\d+)(m|Mi|Gi)?", text)
    if not number:
        raise AssertionError("a quantity this test does not read: %r" % text)
    value, unit = int(number.group(1)), number.group(2)
    return value * 1024 if unit == "Gi" else value if unit else value * 1000


class Containers(unittest.TestCase):
    """The README's table of the pod's containers, and the sums it plans with, are the manifest's."""

    RESOURCES = ("cpu", "memory", "ephemeral-storage")

    def test_the_table_is_the_manifest(self):
        containers = {c["name"]: c for c in rendered_containers()}
        rows = readme_table("What the agent's pod may do on a node")
        self.assertEqual(sorted(re.match(r"`([^`]+)`", row[0]).group(1) for row in rows), sorted(containers))
        for row in rows:
            container = containers[re.match(r"`([^`]+)`", row[0]).group(1)]
            image, policy = re.fullmatch(r"`([^`]+)` \(`(\w+)`\)", row[1]).groups()
            self.assertEqual((image, policy), (container["image"], pull_policy(container)), row[0])
            context = container.get("securityContext", {})
            user = "%s:%s" % (context.get("runAsUser"), context.get("runAsGroup"))
            self.assertEqual(row[2].split()[0], user, row[0])
            requests, limits = (part.strip().split(", ") for part in row[4].split("/"))
            resources = container["resources"]
            self.assertEqual(requests, [resources["requests"][r] for r in self.RESOURCES], row[0])
            self.assertEqual(limits, [resources["limits"][r] for r in self.RESOURCES], row[0])

    def test_the_sums_to_plan_with(self):
        containers = rendered_containers()
        figures = " ".join(row[1] for row in readme_table("Figures to plan with"))
        for kind in ("requests", "limits"):
            sums = [sum(quantity(c["resources"][kind][r]) for c in containers) for r in self.RESOURCES]
            cpu, memory, storage = sums
            text = "%dm, %dMi, %dMi" % (cpu, memory, storage)
            # None of a resource may be said in words.
            storage_said = r", %dMi" % storage if storage else r"( \(no ephemeral storage\)|, 0(Mi)?)"
            pattern = r"%s %dm( CPU)?(,| and) %dMi( memory)?%s" % (kind, cpu, memory, storage_said)
            self.assertTrue(re.search(pattern, figures),
                            "README.md's figures do not give the pod's %s as %s: %s" % (kind, text, figures))


class Limits(unittest.TestCase):
    """Each time limit and the cap on an answer, as the code has it, in the README and the manual page."""

    def test_the_limits_are_the_codes(self):
        query = source_constant("installer/process/command_runner.h", r"kDefaultCommandTimeout\{(\d+)\}")
        apply = source_constant("installer/deploy/kubectl.h", r"kApplyTimeout\{(\d+)\}")
        exchange = source_constant("installer/gateway/token_exchange.h", r"kTokenExchangeTimeout\{(\d+)\}")
        wait = source_constant("installer/deploy/rollout.cpp", r"kTimeLimit\{(\d+)\}")
        pause = source_constant("installer/deploy/rollout.h", r"kRolloutPollPause\{(\d+)\}")
        cap = source_constant("installer/process/child_supervisor.h", r"kMaxCaptured = size_t\{(\d+)\} << 20")
        check = source_constant("installer/deploy/delivery_check.h", r"kDeliveryCheckLimit\{(\d+)\}")
        check_run = source_constant("installer/deploy/delivery_check.h", r"kCollectorQueryLimit\{(\d+)\}")
        check_pods = source_constant("installer/deploy/delivery_check.h", r"kMaxPodsChecked = (\d+);")
        readme = " ".join(" | ".join(row) for row in readme_table("Time limits"))
        manual = manual_text()
        facts = [
            ("a query's limit", r"each `kubectl` query.*? \| %d s \|" % query,
             r"listing of the report has %d seconds" % query),
            ("the apply's limit", r"the apply \(`kubectl apply -f`\) \| %d s" % apply,
             r"The apply has %d seconds" % apply),
            ("the exchange's limit", r"the API-key exchange \| \d+ s to connect, %d s in all" % exchange,
             r"or %d seconds in all" % exchange),
            ("the rollout wait", r"%d polls, %d s apart: %d s of pauses" % (wait // pause, pause, wait),
             r"%d polls %d seconds apart, %d seconds of pauses" % (wait // pause, pause, wait)),
            ("the delivery check", r"the delivery check \| %d s in all, %d s a `kubectl` run, %d pods at most"
             % (check, check_run, check_pods),
             r"At most %d pods are asked, spread over the kinds of node, and the check takes %d seconds at most, "
             r"%d seconds a run" % (check_pods, check, check_run)),
        ]
        for what, in_readme, in_manual in facts:
            self.assertRegex(readme, in_readme, "README.md's time limits: " + what)
            self.assertRegex(manual, in_manual, "the manual page: " + what)
        self.assertIn("more than %d MiB" % cap, manual)
        self.assertIn("more than %d MiB" % cap, " ".join(" | ".join(row) for row in readme_table("Exit statuses")))


def heading_anchors(path):
    """The anchors GitHub gives the headings of a Markdown file."""
    anchors, seen, in_code = set(), {}, False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("```"):
                in_code = not in_code
            heading = None if in_code else re.match(r"^#+ (.*)", line)
            if heading:
                anchor = re.sub(r"[^\w\- ]", "", heading.group(1).strip().lower()).replace(" ", "-")
                count = seen.get(anchor, 0)
                seen[anchor] = count + 1
                anchors.add(anchor if count == 0 else "%s-%d" % (anchor, count))
    return anchors


class Links(unittest.TestCase):
    """Every link between the project's Markdown pages reaches a file, and a heading where it names one."""

    def test_every_link_reaches_its_target(self):
        pages = ["README.md", "CONTRIBUTING.md", "ARCHITECTURE.md"]
        pages += ["docs/" + name for name in sorted(os.listdir(os.path.join(ROOT, "docs"))) if name.endswith(".md")]
        broken = []
        for page in pages:
            text = re.sub(r"```.*?```", "", read(page), flags=re.S)
            for link in re.findall(r"\]\(([^)\s]+)\)", text):
                if re.match(r"[a-z]+:", link):
                    continue
                path, _, anchor = link.partition("#")
                target = os.path.join(ROOT, page)
                if path:
                    target = os.path.normpath(os.path.join(ROOT, os.path.dirname(page), path))
                if not os.path.exists(target):
                    broken.append("%s: %s (no such file)" % (page, link))
                elif anchor and target.endswith(".md") and anchor not in heading_anchors(target):
                    broken.append("%s: %s (no such heading)" % (page, link))
        self.assertEqual(broken, [])


class Commands(unittest.TestCase):
    """The commands an operator copies stand the same in both; the end-to-end
    tests run them against a real cluster (e2e/cluster/test_installer.py)."""

    def commands(self, readme_heading, manual_name):
        block = readme_section(readme_heading).split("```sh\n", 1)[1].split("```", 1)[0]
        in_readme = [line for line in block.splitlines() if line.strip() and not line.lstrip().startswith("#")]
        example = manual_section(manual_name).split("\n.EX\n", 1)[1].split("\n.EE\n", 1)[0]
        self.assertEqual(example.splitlines(), in_readme)

    def test_pod_security_grant(self):
        self.commands("Pod Security", "POD SECURITY")

    def test_removal(self):
        self.commands("Removing the agent", "REMOVING THE AGENT")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    BINARY, RENDER_TOOL = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])
