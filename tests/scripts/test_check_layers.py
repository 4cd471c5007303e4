"""scripts/check-layers: a tree that keeps to the layers passes; each kind of wrong include is
refused with the file, the include and the rule named."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers"
SRC = SCRIPT.parent.parent / "src"

GOOD = {
    "base/error.hpp": [],
    "formats/json.hpp": ["base/error.hpp"],
    "system/paths.hpp": ["base/error.hpp"],
    "config/settings.hpp": ["system/paths.hpp"],
    "store/sqlite.hpp": ["config/settings.hpp", "base/error.hpp"],
    "net/http.hpp": ["store/sqlite.hpp"],
    "commands/context.hpp": ["store/sqlite.hpp", "config/settings.hpp"],
    "commands/add/install.hpp": ["commands/context.hpp", "commands/add/resolve.hpp"],
    "commands/add/resolve.hpp": ["store/sqlite.hpp"],
    "commands/upgrade/upgrade.cpp": ["commands/add/install.hpp", "commands/context.hpp"],
    "main/run.cpp": ["commands/add/install.hpp", "main/cli.hpp"],
    "main/cli.hpp": [],
    "repo/pack.cpp": ["formats/json.hpp", "commands/add/resolve.hpp"],
}


def write_tree(root, files):
    for path, includes in files.items():
        target = root / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text("#pragma once\n" + "".join(f'#include "{i}"\n' for i in includes)
                          + "#include <string>\n")


def run(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    def test_the_project_tree_passes(self):
        result = run(SRC)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_tree_that_keeps_to_the_layers_passes(self):
        with tempfile.TemporaryDirectory() as folder:
            write_tree(pathlib.Path(folder), GOOD)
            result = run(folder)
            self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_wrong_includes_are_refused_and_named(self):
        cases = [
            ("upward", "system/beneath.cpp", "store/sqlite.hpp",
             "system (layer 3) may not include store (layer 5)"),
            ("base reaching up", "base/fs.cpp", "formats/json.hpp",
             "base (layer 1) may not include formats (layer 2)"),
            ("command to command", "commands/add/fetcher.cpp", "commands/update/fetch.hpp",
             "commands/add/ may not include commands/update/"),
            ("shared code into a command", "commands/installed.cpp", "commands/add/resolve.hpp",
             "commands/ may not include commands/add/"),
            ("entries side by side", "repo/main.cpp", "main/cli.hpp",
             "repo/ may not include main/"),
            ("an unknown folder", "util/old.cpp", "base/error.hpp", "util/ is not a layer"),
        ]
        for what, source, include, rule in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                write_tree(pathlib.Path(folder), {**GOOD, source: [include]})
                result = run(folder)
                self.assertEqual(result.returncode, 1)
                self.assertIn(f'src/{source} includes "{include}": {rule}', result.stderr)


if __name__ == "__main__":
    unittest.main()
