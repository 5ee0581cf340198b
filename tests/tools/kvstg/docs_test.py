#!/usr/bin/python3
"""What the tool says of itself agrees everywhere: every command's --help,
the manual page written from it, the README's table of commands and the
bash completion name the same commands, usages, options and property names,
and the manual page reads as prose (no sentence broken where the help's
lines break), names the installed component and documents the mount's
.props folder.

  docs_test.py --kvstg KVSTG --register KVSTG_REGISTER --source SOURCE_DIR
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import unittest

ARGS = None


def run(*args, **kw):
    env = dict(os.environ, KVSTG_REGISTRY=os.devnull)
    return subprocess.run(list(args), capture_output=True, text=True, env=env, timeout=120, check=True, **kw).stdout


def help_of(*command):
    return run(ARGS.kvstg, *command, "--help")


def commands_in_help():
    block = help_of().split("Commands:\n", 1)[1].split("\n\n", 1)[0]
    return [line.split()[0] for line in block.splitlines() if line.strip()]


def usages(command):
    """The usages of a command's help ("props" has two, split at " | props ")."""
    first = help_of(command).splitlines()[0]
    return [u.strip() for u in re.split(r" \| (?=%s )" % re.escape(command), first.removeprefix("usage: kvstg "))]


def options_of(command):
    """Every option a command's help names, in its usage and its details."""
    text = help_of(command)
    found = set(re.findall(r"(?<![\w-])(--?[a-zA-Z][\w-]*)", text.splitlines()[0]))
    found |= set(re.findall(r"^\s+(--?[a-zA-Z][\w=-]*)", text, re.M))
    return found - {"-h", "--help"}


def unroff(text):
    text = re.sub(r"\\f[BIRP]", "", text)
    return text.replace("\\-", "-").replace("\\e", "\\").replace("\\&", "")


class Docs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        run(sys.executable, os.path.join(ARGS.source, "packaging", "make_manpage.py"), "--version", "0", "--out",
            cls.tmp.name, ARGS.kvstg, ARGS.register)
        with open(os.path.join(cls.tmp.name, "kvstg.1"), encoding="utf-8") as f:
            cls.man = f.read()
        with open(os.path.join(ARGS.source, "README.md"), encoding="utf-8") as f:
            cls.readme = f.read()
        cls.commands = commands_in_help()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def man_sections(self):
        """{command: the roff text of its entry} of the manual's COMMANDS."""
        block = self.man.split(".SH COMMANDS\n", 1)[1].split("\n.SH ", 1)[0]
        entries = {}
        for entry in block.split(".TP\n.B kvstg ")[1:]:
            usage = unroff(entry.split("\n", 1)[0])
            entries[usage.split()[0]] = (usage, unroff(entry))
        return entries

    def readme_usages(self):
        table = self.readme.split("| command | does |", 1)[1].split("\n\n", 1)[0]
        return [cell.replace("\\|", "|") for cell in re.findall(r"^\| `((?:[^`\\]|\\.)+)` \|", table, re.M)]

    def test_the_same_commands_usages_and_options_everywhere(self):
        self.assertGreater(len(self.commands), 10)
        man = self.man_sections()
        self.assertEqual(list(man), self.commands, "the manual's commands")
        readme = self.readme_usages()
        self.assertEqual([u.split()[0] for u in readme], [c for c in self.commands for _ in usages(c)],
                         "the README's commands")
        self.assertEqual(readme, [u for c in self.commands for u in usages(c)], "the README's usages")
        for command in self.commands:
            with self.subTest(command=command):
                self.assertEqual(man[command][0], " | ".join(usages(command)))
                for option in options_of(command):
                    self.assertIn(option, man[command][1], "the manual's %s" % command)
                # Every option of a usage is in the README's usage.
                for usage in usages(command):
                    for option in re.findall(r"(?<![\w-])(--?[a-zA-Z][\w-]*)", usage):
                        self.assertIn(option, " ".join(readme))

    def test_the_manual_reads_as_prose_and_says_what_is_so(self):
        commands = self.man.split(".SH COMMANDS\n", 1)[1].split("\n.SH ", 1)[0]
        self.assertNotIn(".br\n", commands, "a line break inside a paragraph")
        text = unroff(self.man)
        self.assertIn("begins with the character with code 5", text)
        self.assertNotIn("character 5,", text)
        component = re.search(r"^Component: (\S+)", help_of(), re.M).group(1)
        self.assertTrue(os.path.isabs(component), component)
        self.assertIn(".SH FILES\n.TP\n.I " + component.replace("-", "\\-"), self.man)
        self.assertNotIn("LIBDIR", text)
        mount = self.man_sections()["mount"][1]
        self.assertIn(".props", mount)
        self.assertIn("SummaryInformation", mount)
        for status in ("0", "1", "2"):
            self.assertIn(".TP\n.B %s\n" % status, self.man.split(".SH EXIT STATUS", 1)[1])
        # The roff is well formed: groff renders it without a warning.
        shown = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=self.man, capture_output=True,
                               text=True, timeout=60)
        self.assertEqual(shown.stderr, "")

    def test_completion_offers_commands_options_and_property_names(self):
        names = re.search(r"The standard ones: ([^.]*)\.", " ".join(help_of("props").split())).group(1).split()
        self.assertIn("title", names)
        script = os.path.join(ARGS.source, "packaging", "kvstg.bash-completion")
        folder = os.path.dirname(ARGS.kvstg)

        def complete(*words):
            """What the completion offers for the words typed, the last being completed."""
            quoted = " ".join("'%s'" % w for w in words)
            shell = ('source "$1"; COMP_WORDS=(%s); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kvstg; '
                     'printf "%%s\\n" "${COMPREPLY[@]}"' % quoted)
            out = subprocess.run(["bash", "-c", shell, "bash", script], capture_output=True, text=True, timeout=60,
                                 cwd=self.tmp.name, env=dict(os.environ, PATH=folder + os.pathsep + os.environ["PATH"],
                                                             KVSTG_REGISTRY=os.devnull)).stdout
            return [w for w in out.splitlines() if w]

        self.assertEqual(complete("kvstg", ""), self.commands + ["--help", "--version"])
        self.assertEqual(complete("kvstg", "props", "set", "f.cfs", ""), names)
        self.assertEqual(complete("kvstg", "props", "set", "f.cfs", "ti"), ["title"])
        self.assertEqual(complete("kvstg", "props", "--type=r"), ["--type=real"])
        self.assertIn("--hex", complete("kvstg", "cat", "--"))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--kvstg", required=True)
    parser.add_argument("--register", required=True)
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.kvstg, ARGS.register = os.path.abspath(ARGS.kvstg), os.path.abspath(ARGS.register)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
