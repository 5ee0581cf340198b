#!/usr/bin/env python3
"""Writes a C++ file that holds the page's files as byte arrays (view_assets.h).

    embed.py OUT.cpp FILE...
"""
import os
import sys

TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
         ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml"}


def main():
    out, files = sys.argv[1], sys.argv[2:]
    lines = ["// Written by the build from tools/kvstg/view_page: do not edit.", '#include "view_assets.h"', "",
             "namespace kvstg {", "", "namespace {", ""]
    entries = []
    for i, path in enumerate(files):
        name = os.path.basename(path)
        data = open(path, "rb").read()
        lines.append("const unsigned char kAsset%d[] = {" % i)
        for start in range(0, len(data), 20):
            lines.append("    " + ", ".join(str(b) for b in data[start:start + 20]) + ",")
        lines.append("};")
        entries.append('        {"%s", "%s", kAsset%d, sizeof kAsset%d},' % (name, TYPES[os.path.splitext(name)[1]], i, i))
    lines += ["", "}  // namespace", "", "const std::vector<ViewAsset>& ViewAssets() {",
              "    static const std::vector<ViewAsset> assets = {"] + entries + ["    };", "    return assets;", "}", "",
             "}  // namespace kvstg", ""]
    text = "\n".join(lines)
    if not os.path.exists(out) or open(out).read() != text:
        with open(out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
