"""Runs one end-to-end test module inside a private mount namespace.

Usage: e2e_main.py MODULE

The sandboxes mount an overlay over "/", which needs root: for another user the module is
reported as skipped (the marker line below tells ctest so), never as failed.
"""

import os
import sys
import unittest

SKIP_MARKER = "VESK_E2E_SKIPPED"


def main():
    module = sys.argv[1]
    if os.geteuid() != 0:
        print(f"{SKIP_MARKER}: {module} needs root: an overlay over / cannot be mounted "
              "from an unprivileged user namespace here")
        return 0
    if os.environ.get("VESK_E2E_NAMESPACE") != "1":
        os.environ["VESK_E2E_NAMESPACE"] = "1"
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private",
                              sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    program = unittest.main(module=module, argv=[sys.argv[0], "-v"], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
