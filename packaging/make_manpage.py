#!/usr/bin/env python3
"""Writes the manual pages of kvstg and kvstg-register.

The synopsis, the commands and their options are read from the built tools'
own --help output, so a command added to the tool appears in its page; the
sections the help does not hold (paths, exit status, environment, files)
are written here.

usage: make_manpage.py --version V --out DIR KVSTG KVSTG_REGISTER
"""
import argparse
import datetime
import os
import re
import subprocess


def roff(text):
    """Text as roff: backslashes and leading dots or quotes escaped."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\n".join(("\\&" + line) if line[:1] in (".", "'") else line for line in text.split("\n"))


def help_of(tool, *args):
    env = dict(os.environ, KVSTG_REGISTRY=os.devnull)
    done = subprocess.run([tool, *args, "--help"], capture_output=True, text=True, env=env, check=True)
    return done.stdout


def commands_of(main_help):
    """(name, summary) for each line of the Commands: block of kvstg --help."""
    block = main_help.split("Commands:\n", 1)[1].split("\n\n", 1)[0]
    return [tuple(re.split(r"\s{2,}", line.strip(), maxsplit=1)) for line in block.splitlines() if line.strip()]


def help_blocks(details):
    """The lines of a command's help after its summary as paragraphs and
    options: ("text", words) for lines of prose, joined so that no sentence
    breaks where the help's line does, and ("option", flag, meaning) for an
    option with the lines that continue its meaning."""
    blocks = []
    for line in details.strip("\n").splitlines():
        text = line.strip()
        if not text:
            blocks.append(("break",))
            continue
        indent = len(line) - len(line.lstrip())
        option = re.match(r"(-\S+(?:, -\S+)?(?: [^ ]+)?)\s{2,}(.*)", text)
        if option:
            blocks.append(["option", option.group(1), option.group(2)])
        elif blocks and blocks[-1][0] == "option" and indent > 2:
            blocks[-1][2] += " " + text
        elif blocks and blocks[-1][0] == "text":
            blocks[-1][1] += " " + text
        else:
            blocks.append(["text", text])
    return blocks


def command_section(tool, name):
    text = help_of(tool, name)
    usage, _, rest = text.partition("\n\n")
    usage = usage.removeprefix("usage: kvstg ").strip()
    summary, _, details = rest.partition("\n")
    out = [".TP", ".B kvstg " + roff(usage), roff(summary.strip().rstrip(".")[:1].upper() + summary.strip()[1:])]
    in_options = False
    for block in help_blocks(details):
        if block[0] == "option":
            if not in_options:
                out.append(".RS")
                in_options = True
            out += [".TP", ".B " + roff(block[1]), roff(block[2])]
            continue
        if in_options:
            out.append(".RE")
            in_options = False
        if block[0] == "text":
            out += [".IP", roff(block[1])]
    if in_options:
        out.append(".RE")
    return out


def component_path(main_help):
    """The installed component the tool's help names."""
    found = re.search(r"^Component: (\S+)", main_help, re.M)
    return found.group(1) if found else "LIBDIR/kvstg/libkvStg.so"


def header(name, version, section_title):
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    day = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc).date() if epoch else datetime.date.today()
    date = day.isoformat()
    return ['.TH %s 1 "%s" "kvStg %s" "%s"' % (name.upper(), date, version, section_title)]


REGISTRY_FILES = [
    ".SH ENVIRONMENT",
    ".TP", ".B KVSTG_REGISTRY",
    "The class registry file. Default:",
    ".IR $XDG_DATA_HOME /kvstg/registry,",
    "else",
    ".IR ~/.local/share/kvstg/registry .",
    ".TP", ".B KVSTG_ACP",
    "The ANSI code page (a code page number) that names and texts are converted",
    "through: 1252 (the default), another single\\-byte page, 932, 936, 949, 950 or",
    "65001 (UTF\\-8). An unknown number is refused with a message.",
]


def kvstg_page(tool, version):
    main_help = help_of(tool)
    lines = header("kvstg", version, "kvStg manual") + [
        ".SH NAME", "kvstg \\- read and change compound files",
        ".SH SYNOPSIS", ".B kvstg", ".I COMMAND", "[\\fIOPTIONS\\fR] [\\fIARGS\\fR]", ".br",
        ".B kvstg", "[\\fB\\-\\-help\\fR | \\fB\\-\\-version\\fR]",
        ".SH DESCRIPTION",
        "kvstg lists, extracts, stores, moves, copies, checks and compacts the elements of",
        "compound files: trees of storages (folders) and streams (files) held in one file.",
        "It is a client of the kvStg component like any script.",
        "Every command that changes a file works in one transaction of the file and",
        "commits at its end, so a command that fails changes nothing.",
        ".SH COMMANDS",
    ]
    for name, _summary in commands_of(main_help):
        lines += command_section(tool, name)
    lines += [
        ".SH PATHS",
        "A PATH names an element inside FILE: names separated by",
        ".BR / ,",
        "the root written as",
        ".B /",
        "or left out. In a name,",
        ".BI % HH",
        "stands for the character with the hexadecimal code",
        ".IR HH :",
        ".B %05SummaryInformation",
        "is the element whose name begins with the character with code 5 (a control character), and",
        ".B %25",
        "is a percent sign. Names are printed the same way, so a printed name can be",
        "given back. A name holds at most 31 characters and none of",
        ".BR \"/ \\e : !\" .",
        ".SH EXIT STATUS",
        ".TP", ".B 0", "The command did what it was asked.",
        ".TP", ".B 1",
        "It failed, or found a problem (for example a file that is not sound).",
        "Each failure is one line on standard error: the operation, the result code in",
        "hexadecimal and the message of the component or the platform.",
        ".TP", ".B 2",
        "The command line was wrong: an unknown command or option, a wrong number of operands,",
        "an option's value of the wrong form.",
    ] + REGISTRY_FILES + [
        ".SH FILES",
        ".TP", ".I " + roff(component_path(main_help)),
        "The component. An installed kvstg registers it for the user on first use",
        "(the same as",
        ".BR kvstg\\-register (1)).",
        ".TP", ".I ~/.local/share/kvstg/registry",
        "The user's class registry (see",
        ".BR KVSTG_REGISTRY ).",
        ".SH EXAMPLES",
        ".nf",
        "kvstg put notes.cfs Letters/2024/hello.txt hello.txt",
        "kvstg ls \\-R \\-l notes.cfs",
        "kvstg cat notes.cfs Letters/2024/hello.txt",
        "kvstg check notes.cfs",
        ".fi",
        ".SH SEE ALSO",
        ".BR kvstg\\-register (1)",
    ]
    return lines


def register_page(tool, version):
    text = help_of(tool)
    options = [line.strip() for line in text.splitlines() if line.strip().startswith("-")]
    lines = header("kvstg-register", version, "kvStg manual") + [
        ".SH NAME", "kvstg\\-register \\- register an in\\-process server module",
        ".SH SYNOPSIS", ".B kvstg\\-register", "[\\fB\\-u\\fR]", ".I MODULE",
        ".SH DESCRIPTION",
        "Loads the in\\-process server",
        ".I MODULE",
        "(a shared library exporting DllRegisterServer) and calls it, which writes the",
        "module's classes, programmatic identifiers and type library into the user's",
        "class registry; with",
        ".BR \\-u ,",
        "DllUnregisterServer removes them again.",
        ".SH OPTIONS",
    ]
    for line in options:
        option = re.match(r"(\S.*?)\s{2,}(.*)", line)
        flag, meaning = (option.group(1), option.group(2)) if option else (line, "")
        lines += [".TP", ".B " + roff(flag), roff(meaning)]
    lines += [
        ".SH EXIT STATUS",
        ".TP", ".B 0", "The module was registered (or unregistered).",
        ".TP", ".B 1", "The module could not be loaded, lacks the entry point, or the entry point failed;",
        "one line on standard error says why.",
        ".TP", ".B 2", "The command line was wrong.",
    ] + REGISTRY_FILES + [".SH SEE ALSO", ".BR kvstg (1)"]
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("kvstg")
    parser.add_argument("kvstg_register")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for name, lines in (("kvstg.1", kvstg_page(args.kvstg, args.version)),
                        ("kvstg-register.1", register_page(args.kvstg_register, args.version))):
        with open(os.path.join(args.out, name), "w", encoding="utf-8") as out:
            out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
