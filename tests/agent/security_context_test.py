#!/usr/bin/env python3
"""How the agent tests read a securityContext (security_context.confinement): what a
container runtime gives a container, and every field it does not know refused rather than
ignored."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import security_context as container  # noqa: E402

CAP = container.CAPABILITIES
DEFAULT = sorted(CAP[n] for n in container.RUNTIME_DEFAULT_CAPABILITIES)
AS_MANIFEST = {"runAsNonRoot": True, "runAsUser": 65534, "runAsGroup": 65534, "allowPrivilegeEscalation": False,
               "readOnlyRootFilesystem": True, "capabilities": {"drop": ["ALL"]}}


def confine(context, pod_context=None):
    return container.confinement({"securityContext": pod_context or {}},
                                 {"name": "c", "securityContext": context})


class Applied(unittest.TestCase):
    def test_cases(self):
        # (what, container's context, pod's context, expected subset of the result)
        cases = [
            ("as the manifest", AS_MANIFEST, {"seccompProfile": {"type": "RuntimeDefault"}},
             {"uid": 65534, "gid": 65534, "groups": [65534], "capabilities": [], "no_new_privs": True,
              "read_only_root": True, "seccomp": "RuntimeDefault"}),
            ("nothing said: root, the runtime's default capabilities", {}, None,
             {"uid": 0, "gid": 0, "capabilities": DEFAULT, "no_new_privs": False, "read_only_root": False,
              "seccomp": "Unconfined"}),
            ("the pod's user, the container's group", {"runAsGroup": 2000}, {"runAsUser": 1000},
             {"uid": 1000, "gid": 2000, "groups": [2000]}),
            ("the container's user over the pod's", {"runAsUser": 3000}, {"runAsUser": 1000}, {"uid": 3000}),
            ("escalation allowed said aloud", {"allowPrivilegeEscalation": True}, None, {"no_new_privs": False}),
            ("one capability dropped", {"capabilities": {"drop": ["NET_RAW"]}}, None,
             {"capabilities": [n for n in DEFAULT if n != CAP["NET_RAW"]]}),
            ("dropped by its CAP_ name", {"capabilities": {"drop": ["CAP_KILL"]}}, None,
             {"capabilities": [n for n in DEFAULT if n != CAP["KILL"]]}),
            ("all dropped, one added", {"capabilities": {"drop": ["ALL"], "add": ["NET_BIND_SERVICE"]}}, None,
             {"capabilities": [CAP["NET_BIND_SERVICE"]]}),
            ("the container's seccomp over the pod's", {"seccompProfile": {"type": "Unconfined"}},
             {"seccompProfile": {"type": "RuntimeDefault"}}, {"seccomp": "Unconfined"}),
        ]
        for what, context, pod_context, expected in cases:
            with self.subTest(what):
                got = confine(context, pod_context)
                self.assertEqual({k: got[k] for k in expected}, expected)


class Refused(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("a field it does not apply", {"procMount": "Default"}, None, "procMount"),
            ("a pod field it does not apply", {}, {"fsGroup": 2000}, "fsGroup"),
            ("privileged", {"privileged": True}, None, "privileged"),
            ("non-root asked, user 0 given", {"runAsNonRoot": True, "runAsUser": 0}, None, "runAsNonRoot"),
            ("non-root asked, no user given", {"runAsNonRoot": True}, None, "runAsNonRoot"),
            ("non-root asked by the pod", {}, {"runAsNonRoot": True}, "runAsNonRoot"),
            ("a user that is no number", {"runAsUser": "10001"}, None, "runAsUser"),
            ("an unknown capability", {"capabilities": {"drop": ["NET_RAWW"]}}, None, "NET_RAWW"),
            ("a capabilities field it does not know", {"capabilities": {"keep": ["ALL"]}}, None, "keep"),
            ("a profile of the node's own", {"seccompProfile": {"type": "Localhost"}}, None, "Localhost"),
        ]
        for what, context, pod_context, named in cases:
            with self.subTest(what):
                with self.assertRaisesRegex(container.Unsupported, named):
                    confine(context, pod_context)


if __name__ == "__main__":
    unittest.main()
