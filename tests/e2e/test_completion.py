"""`vesk completion bash|zsh|fish`: the scripts, and each one driven in its own shell.

Every script is loaded from where the install puts it, inside a sandbox whose databases hold
installed packages alpha and bravo and offer beta, bravo and charlie (charlie provides "mail").
"""

import os
import shutil
import unittest

from sandbox import Sandbox
from test_query import CACHE_DB, CACHE_TABLE, LOCAL_DB, PACKAGES_TABLE, write_db

PROJECT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SHELLS = ("bash", "zsh", "fish")
INSTALLED_AS = {
    "bash": "/usr/share/bash-completion/completions/vesk",
    "zsh": "/usr/share/zsh/vendor-completions/_vesk",
    "fish": "/usr/share/fish/vendor_completions.d/vesk.fish",
}
# The ways each shell asks the completion for the words that may replace the last one; the
# shell's answer is printed one word a line.
DRIVERS = {
    "bash": ("/bin/bash", ["--norc", "-c",
                           f"source {INSTALLED_AS['bash']}\n"
                           'COMP_WORDS=(vesk "$@"); COMP_CWORD=$#\n'
                           "_vesk; printf '%s\\n' \"${COMPREPLY[@]}\"\n", "bash"]),
    # The function autoloaded by name from the vendor folder, as compinit does; compadd, which
    # only exists inside a completion widget, stands in as the matching it does on $PREFIX.
    "zsh": ("/usr/bin/zsh", ["-f", "-c",
                             f"fpath=({os.path.dirname(INSTALLED_AS['zsh'])} $fpath)\n"
                             "autoload -Uz _vesk\n"
                             "compadd() { shift ${@[(i)--]}; local w\n"
                             "  for w; do [[ $w == ${PREFIX}* ]] && print -r -- $w; done; }\n"
                             'words=(vesk "$@"); CURRENT=$#words; PREFIX=$words[CURRENT]\n'
                             "_vesk\n", "zsh"]),
}


def fish_driver(words):
    line = " ".join(["vesk", *words])
    script = (f"source {INSTALLED_AS['fish']}\n"
              f"complete -C '{line}' | string replace -r '\\t.*' ''\n")
    return "/usr/bin/fish", ["--no-config", "-c", script]


def write_databases(box, under=""):
    write_db(box, under + LOCAL_DB, PACKAGES_TABLE, [
        ("INSERT INTO packages (name, version, origin) VALUES (?, '1', 'official')", (name,))
        for name in ("alpha", "bravo")])
    write_db(box, under + CACHE_DB, CACHE_TABLE, [
        ("INSERT INTO repo_cache (name, version, hash, url, repository) "
         "VALUES (?, '1', 'h', 'u', 'core')", (name,)) for name in ("beta", "bravo", "charlie")])
    write_db(box, under + CACHE_DB,
             "CREATE TABLE repo_relations (repository TEXT, name TEXT, version TEXT, kind TEXT, "
             "position INTEGER, target TEXT, target_name TEXT)",
             [("INSERT INTO repo_relations VALUES ('core', 'charlie', '1', 'provides', 0, "
               "'mail@2', 'mail')", ())])


class Scripts(unittest.TestCase):
    def test_each_script_is_answered_without_a_root_or_database_and_passes_its_syntax_check(self):
        with Sandbox() as box:
            for shell in SHELLS:
                with self.subTest(shell=shell):
                    # A root that does not exist: nothing of it is looked at.
                    done = box.vesk("completion", shell, "--root", "/nowhere")
                    self.assertEqual((done.status, done.stderr), (0, ""))
                    self.assertIn("vesk", done.stdout)
                    box.write(f"/tmp/script.{shell}", done.stdout)
                    check = box.run("-n", f"/tmp/script.{shell}", program=f"/usr/bin/{shell}")
                    self.assertEqual((check.status, check.stderr), (0, ""), shell)
            self.assertFalse(box.exists(LOCAL_DB))
            self.assertFalse(box.exists(CACHE_DB))
            done = box.vesk("completion", "tcsh")
            self.assertEqual((done.status, done.stdout), (2, ""))
            self.assertIn("invalid value 'tcsh'", done.stderr)

    def test_the_shipped_bash_file_is_the_bash_script(self):
        with Sandbox() as box:
            with open(os.path.join(PROJECT, "completion", "vesk.bash"), encoding="utf-8") as f:
                self.assertEqual(f.read(), box.vesk("completion", "bash").stdout,
                                 "write it again with: vesk completion bash > completion/vesk.bash")


@unittest.skipUnless(shutil.which("sqlite3"), "the completion reads the databases with sqlite3")
class Driven(unittest.TestCase):
    maxDiff = None

    CASES = [
        (("up",), ["update", "upgrade"]),
        (("c",), ["check", "completion"]),
        (("remove", ""), ["alpha", "bravo"]),
        (("remove", "alpha", "b"), ["bravo"]),
        (("files", "--json", "a"), ["alpha"]),
        (("info", ""), ["alpha", "beta", "bravo", "charlie"]),
        (("tree", "--depth", "2", "c"), ["charlie"]),
        # add also takes the names packages provide; info only real packages.
        (("add", ""), ["beta", "bravo", "charlie", "mail"]),
        (("add", "-n", "m"), ["mail"]),
        (("info", "m"), []),
        (("why", "alpha", ""), []),
        (("list", "--j"), ["--json"]),
        (("completion", ""), ["bash", "fish", "zsh"]),
        (("help", "up"), ["update", "upgrade"]),
        # The databases below the root given with --root, wherever it stands.
        (("--root", "/srv/other/", "remove", ""), ["zulu"]),
        (("remove", "--root", "/srv/other", "z"), ["zulu"]),
    ]

    def test_subcommands_options_and_package_names_in_each_shell(self):
        with Sandbox() as box:
            write_databases(box)
            write_db(box, "/srv/other" + LOCAL_DB, PACKAGES_TABLE, [
                ("INSERT INTO packages (name, version, origin) VALUES ('zulu', '1', 'official')",
                 ())])
            for shell in SHELLS:
                box.write(INSTALLED_AS[shell], box.vesk("completion", shell).stdout)
            for shell in SHELLS:
                for words, expected in self.CASES:
                    with self.subTest(shell=shell, words=words):
                        if shell == "fish":
                            program, args = fish_driver(words)
                        else:
                            program, args = DRIVERS[shell]
                            args = [*args, *words]
                        done = box.run(*args, program=program, env={"HOME": "/tmp"})
                        self.assertEqual(done.stderr, "")
                        self.assertEqual(sorted(done.stdout.split()), expected)


if __name__ == "__main__":
    unittest.main()
