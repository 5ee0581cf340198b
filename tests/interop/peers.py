"""Views of a compound file as the independent readers see them.

Each view is a dict like kvcfb-dump's output: "result", "root" (clsid,
state) and "entries", one dict per element below the root with path
('/'-joined), type ("stream" or "storage"), and what the reader can tell:
olefile gives sizes, contents, class ids, state bits and times; gsf gives
the tree, sizes and contents only.
"""

import hashlib
import io
import os
import re
import subprocess

import olefile

NULL_CLSID = "{00000000-0000-0000-0000-000000000000}"


def _clsid(text):
    return "{%s}" % text.upper() if text else NULL_CLSID


def olefile_view(path_or_bytes, strict=True):
    """olefile's view. strict: an incorrect structure raises; potential
    defects are listed in "issues" (olefile's parsing_issues)."""
    level = olefile.DEFECT_INCORRECT if strict else olefile.DEFECT_FATAL
    src = io.BytesIO(path_or_bytes) if isinstance(path_or_bytes, bytes) else path_or_bytes
    ole = olefile.OleFileIO(src, raise_defects=level)
    try:
        root = ole.root
        view = {"result": "S_OK", "issues": [str(message) for _, message in ole.parsing_issues],
                "root": {"clsid": _clsid(root.clsid), "state": root.dwUserFlags,
                         "ctime": root.createTime, "mtime": root.modifyTime},
                "entries": []}
        stack = [(root, "")]
        while stack:
            node, prefix = stack.pop()
            for kid in node.kids:
                path = prefix + kid.name
                entry = {"path": path, "clsid": _clsid(kid.clsid), "state": kid.dwUserFlags,
                         "ctime": kid.createTime, "mtime": kid.modifyTime}
                if kid.entry_type == olefile.STGTY_STREAM:
                    data = ole.openstream(path.split("/")).read()
                    entry.update(type="stream", size=kid.size, sha256=hashlib.sha256(data).hexdigest())
                    if len(data) != kid.size:
                        entry["short_read"] = len(data)
                else:
                    entry["type"] = "storage"
                    stack.append((kid, path + "/"))
                view["entries"].append(entry)
        return view
    finally:
        ole.close()


_GSF_LINE = re.compile(r"^([df]) +(?:(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) +)?(\d+) (.*)$")


def gsf_view(path):
    """gsf's view: `gsf list` for the tree and sizes, `gsf cat` for contents."""
    env = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
    listing = subprocess.run(["gsf", "list", path], capture_output=True, env=env)
    if listing.returncode != 0:
        return {"result": "gsf list failed: " + listing.stderr.decode(errors="replace").strip(), "entries": []}
    entries = []
    for raw in listing.stdout.decode("utf-8", errors="surrogateescape").splitlines()[1:]:
        m = _GSF_LINE.match(raw)
        if not m:
            continue
        kind, _, size, name = m.groups()
        if name == "*root*":
            continue
        entries.append({"path": name, "type": "storage" if kind == "d" else "stream", "size": int(size)})
    streams = [e for e in entries if e["type"] == "stream"]
    # One `gsf cat` for many members: the output is their contents back to back.
    for i in range(0, len(streams), 200):
        batch = streams[i:i + 200]
        cat = subprocess.run(["gsf", "cat", path] + [e["path"] for e in batch], capture_output=True, env=env)
        if cat.returncode != 0:
            return {"result": "gsf cat failed: " + cat.stderr.decode(errors="replace").strip(), "entries": entries}
        data = cat.stdout
        at = 0
        for e in batch:
            e["sha256"] = hashlib.sha256(data[at:at + e["size"]]).hexdigest()
            at += e["size"]
        if at != len(data):
            return {"result": "gsf cat gave %d bytes for %d listed" % (len(data), at), "entries": entries}
    return {"result": "S_OK", "entries": entries}


def gsf_create(out_path, members, cwd):
    """Lets gsf write a compound file from files and folders under cwd."""
    run = subprocess.run(["gsf", "createole", out_path] + members, capture_output=True, cwd=cwd)
    if run.returncode != 0:
        raise RuntimeError("gsf createole failed: " + run.stderr.decode(errors="replace"))


def diff(view, expected, fields, tolerate_empty_storage_as_stream=False):
    """Differences between a view and the expected tree, as lines of text."""
    problems = []
    if view.get("result") != "S_OK":
        return ["read failed: %s %s" % (view.get("result"), view.get("where", ""))]
    got = {e["path"]: e for e in view["entries"]}
    want = {e["path"]: e for e in expected["entries"]}
    storages_with_children = {p.rsplit("/", 1)[0] for p in want if "/" in p}
    for path in sorted(set(got) | set(want)):
        if path not in got:
            problems.append("missing: %s" % path)
            continue
        if path not in want:
            problems.append("unexpected: %s" % path)
            continue
        g, x = got[path], want[path]
        if (tolerate_empty_storage_as_stream and x["type"] == "storage" and g["type"] == "stream"
                and g.get("size") == 0 and path not in storages_with_children):
            continue
        for field in fields:
            if field in x and field in g and g[field] != x[field]:
                problems.append("%s: %s is %r, expected %r" % (path, field, g[field], x[field]))
            elif field in x and field not in g and (field != "size" and field != "sha256" or x["type"] == "stream"):
                problems.append("%s: no %s" % (path, field))
    for field in ("clsid", "state"):
        if field in fields and "root" in expected and field in expected["root"] and "root" in view:
            if view["root"].get(field) != expected["root"][field]:
                problems.append("root: %s is %r, expected %r" % (field, view["root"].get(field),
                                                                  expected["root"][field]))
    return problems
