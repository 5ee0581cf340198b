#!/usr/bin/python3
"""Interop between the engine and Debian's independent readers, both ways.

OursReadByPeers: kvcfb-make writes each scenario through the engine; the
engine itself (kvcfb-dump, from the file and from memory), olefile and gsf
must all list the tree kvcfb-make meant to write: paths, types, sizes,
contents, and, where the reader can tell, class ids, state bits and times.

PeersReadByUs: files written by gsf (`gsf createole`), by the fixture
builder (cfb_fixture.py, with the quirks of other writers), and a file
whose stream olefile rewrote in place, must read back in the engine exactly
as their writer put them.

  interop_test.py --make KVCFB_MAKE --dump KVCFB_DUMP [unittest arguments]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cfb_fixture as fx  # noqa: E402
import olefile  # noqa: E402
import peers  # noqa: E402

TOOLS = {}
ALL_FIELDS = ("type", "size", "sha256", "clsid", "state", "ctime", "mtime")
GSF_FIELDS = ("type", "size", "sha256")


def run_json(args):
    out = subprocess.run(args, capture_output=True, check=False)
    if out.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (args[0], out.returncode, out.stderr.decode(errors="replace")))
    return json.loads(out.stdout.decode("utf-8", errors="surrogateescape"))


def ours(path, memory=False):
    return run_json([TOOLS["dump"]] + (["--memory"] if memory else []) + [path])


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def assertSameTree(self, view, expected, fields, who, **kw):
        problems = peers.diff(view, expected, fields, **kw)
        self.assertEqual(problems, [], "%s differs from what was written:\n  %s" % (who, "\n  ".join(problems[:40])))

    def assertOursReads(self, path, expected, fields=ALL_FIELDS, sound=True):
        for memory in (False, True):
            view = ours(path, memory)
            who = "the engine (%s)" % ("memory" if memory else "file")
            self.assertSameTree(view, expected, fields, who)
            if sound:
                self.assertEqual(view["check"], "S_OK", "%s: checker reports %s" % (who, view["problems"][:10]))


class OursReadByPeers(Case):
    def test_scenarios(self):
        scenarios = subprocess.run([TOOLS["make"], "--list"], capture_output=True, check=True,
                                   text=True).stdout.split()
        self.assertGreater(len(scenarios), 5)
        for name in scenarios:
            with self.subTest(scenario=name):
                path = os.path.join(self.dir, name + ".cfb")
                expected = run_json([TOOLS["make"], name, path])
                self.assertEqual(expected["result"], "S_OK", "writing failed at %s" % expected["where"])
                self.assertOursReads(path, expected)
                try:
                    ole = peers.olefile_view(path)
                except Exception as e:  # noqa: BLE001 - any olefile complaint is a finding
                    self.fail("olefile rejects the file: %s: %s" % (type(e).__name__, e))
                self.assertSameTree(ole, expected, ALL_FIELDS, "olefile")
                # The one remark allowed: a transaction number in the header,
                # which the format lets writers with transactions keep.
                remarks = [i for i in ole["issues"] if "transaction_signature_number" not in i]
                self.assertEqual(remarks, [], "olefile remarks on the file")
                version = "4" if name.endswith("-v4") else "3"
                with open(path, "rb") as f:
                    header = f.read(512)
                self.assertEqual(header[26], int(version), "major version")
                gsf = peers.gsf_view(path)
                self.assertEqual(gsf["result"], "S_OK")
                self.assertSameTree(gsf, expected, GSF_FIELDS, "gsf",
                                    tolerate_empty_storage_as_stream=True)


def tree_from_folder(folder):
    """The expected view of a folder that gsf turned into a compound file."""
    entries = []
    for dirpath, dirnames, filenames in os.walk(folder):
        rel = os.path.relpath(dirpath, folder)
        prefix = "" if rel == "." else rel.replace(os.sep, "/") + "/"
        for d in dirnames:
            entries.append({"path": prefix + d, "type": "storage", "clsid": peers.NULL_CLSID, "state": 0})
        for name in filenames:
            with open(os.path.join(dirpath, name), "rb") as f:
                data = f.read()
            import hashlib
            entries.append({"path": prefix + name, "type": "stream", "size": len(data),
                            "sha256": hashlib.sha256(data).hexdigest(), "clsid": peers.NULL_CLSID, "state": 0})
    return {"entries": entries}


class PeersReadByUs(Case):
    def gsf_file(self, layout):
        """gsf writes the files in `layout` ({relative path: bytes or None for a folder})."""
        src = os.path.join(self.dir, "src")
        os.makedirs(src)
        for rel, data in layout.items():
            full = os.path.join(src, rel)
            if data is None:
                os.makedirs(full, exist_ok=True)
            else:
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "wb") as f:
                    f.write(data)
        out = os.path.join(self.dir, "gsf.cfb")
        peers.gsf_create(out, sorted(os.listdir(src)), src)
        return out, tree_from_folder(src)

    def test_gsf_sizes(self):
        sizes = [0, 1, 63, 64, 4095, 4096, 4097, 3 * 1024 * 1024 + 5]
        path, expected = self.gsf_file({"size%d" % s: fx.pattern(s, s) for s in sizes})
        # gsf's sibling trees are not valid red-black trees (the checker says
        # so); they must read all the same.
        self.assertOursReads(path, expected, GSF_FIELDS + ("clsid", "state"), sound=False)

    def test_gsf_nested_and_wide(self):
        layout = {"a/b/c/d/e/leaf%d" % i: fx.pattern(i, i * 999) for i in range(4)}
        layout.update({"a/b/mid": fx.pattern("mid", 5000), "a/top": b"t"})
        layout.update({"wide/f%04d" % i: fx.pattern(i, i % 300) for i in range(1000)})
        layout.update({"names/\u00e9t\u00e9": b"summer", "names/with space": b"s", "names/\u6587": b"w"})
        path, expected = self.gsf_file(layout)
        self.assertOursReads(path, expected, GSF_FIELDS + ("clsid", "state"), sound=False)

    def fixture(self, tree, **kw):
        path = os.path.join(self.dir, "fixture.cfb")
        with open(path, "wb") as f:
            f.write(fx.build(tree, **kw).to_bytes())
        return path, {"root": {"clsid": fx.guid_text(tree.clsid), "state": tree.state}, "entries": fx.manifest(tree)}

    def rich_tree(self):
        cls = fx.guid_bytes("{12345678-9ABC-DEF0-1234-56789ABCDEF0}")
        return fx.root([
            fx.stream("a", fx.pattern("a", 1)),
            fx.stream("mini", fx.pattern("mini", 4095), state=3),
            fx.stream("regular", fx.pattern("regular", 4096)),
            fx.stream("big", fx.pattern("big", 300000)),
            fx.storage("Store", [
                fx.stream("x", fx.pattern("x", 700)),
                fx.storage("Inner", [fx.stream("y", b"")], clsid=cls, state=0x80000001,
                           ctime=131000000000000000, mtime=131000000000009999),
            ], clsid=fx.guid_bytes("{00020906-0000-0000-C000-000000000046}"), ctime=130000000000000000,
                mtime=132000000000000000),
        ] + [fx.stream("n%03d" % i, fx.pattern(i, i * 13)) for i in range(50)], clsid=cls, state=5)

    def test_fixture_files(self):
        cases = {
            "v3": dict(version=3),
            "v4": dict(version=4),
            "degenerate_chain": dict(shape="chain"),
            "case_sensitive_order": dict(order="case_sensitive"),
            "v4_case_sensitive_chain": dict(version=4, order="case_sensitive", shape="chain"),
        }
        for name, kw in cases.items():
            with self.subTest(fixture=name):
                tree = self.rich_tree()
                if "case_sensitive" in kw.get("order", ""):
                    tree.children += [fx.stream(n, fx.pattern(n, 20)) for n in ("Zeta", "alpha", "Beta", "gamma")]
                path, expected = self.fixture(tree, **kw)
                self.assertSameTree(peers.olefile_view(path, strict=False), expected, ALL_FIELDS, "olefile")
                # The engine reads every element (opening each by name) whatever the tree's shape.
                self.assertOursReads(path, expected, sound=(name in ("v3", "v4")))

    def test_fixture_quirks(self):
        def difat_free_end():
            tree = fx.root([fx.stream("huge", fx.pattern("huge", 8 * 1024 * 1024)), fx.stream("s", b"small")])
            return tree, fx.build(tree, difat_end=fx.FREESECT)

        def high_size_bits():
            tree = self.rich_tree()
            img = fx.build(tree)
            for e in img.dirs:
                if e.type == fx.TYPE_STREAM:
                    e.size |= 0xABCD0000 << 32
            return tree, img

        def storage_fields():
            tree = self.rich_tree()
            img = fx.build(tree)
            for e in img.dirs:
                if e.type == fx.TYPE_STORAGE:
                    e.start, e.size = 2, 12345
            return tree, img

        def deep_chain():
            tree = fx.root([fx.stream("e%05d" % i, fx.pattern(i, i % 5)) for i in range(6000)])
            return tree, fx.build(tree, shape="chain")

        for make in (difat_free_end, high_size_bits, storage_fields, deep_chain):
            with self.subTest(quirk=make.__name__):
                tree, img = make()
                path = os.path.join(self.dir, make.__name__ + ".cfb")
                with open(path, "wb") as f:
                    f.write(img.to_bytes())
                expected = {"root": {"clsid": fx.guid_text(tree.clsid)}, "entries": fx.manifest(tree)}
                self.assertOursReads(path, expected, sound=False)

    def test_olefile_rewrites_a_stream(self):
        # olefile cannot create files, but it can overwrite a stream in place.
        path = os.path.join(self.dir, "sizes.cfb")
        expected = run_json([TOOLS["make"], "sizes", path])
        self.assertEqual(expected["result"], "S_OK")
        new = fx.pattern("rewritten", 4097)
        ole = olefile.OleFileIO(path, write_mode=True)
        ole.write_stream("size4097", new)
        ole.close()
        import hashlib
        for e in expected["entries"]:
            if e["path"] == "size4097":
                e["sha256"] = hashlib.sha256(new).hexdigest()
        self.assertOursReads(path, expected)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--make", required=True)
    parser.add_argument("--dump", required=True)
    args, rest = parser.parse_known_args()
    TOOLS.update(make=args.make, dump=args.dump)
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
