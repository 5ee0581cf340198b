#!/usr/bin/python3
"""End-to-end tests of the kvstg tool: every command run as a user runs it,
on real files, each result read back by the independent readers (olefile,
gsf), by the tool's own listing and by its structural check.

The tool finds the component through the registry like any client: the
module is registered once, in a registry of this run's own.

  kvstg_test.py --kvstg KVSTG --module LIBKVSTG --register KVSTG_REGISTER [unittest arguments]
"""

import argparse
import datetime
import hashlib
import json
import os
import pty
import re
import resource
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "interop"))
import cfb_fixture as fx  # noqa: E402
import olefile  # noqa: E402
import peers  # noqa: E402

TOOLS = {}
ENV = {}
RUN_DIR = None

# One line on standard error: "kvstg: <operation>: 0x........: <message>",
# or without the code for usage errors and the tool's own refusals.
ERROR_LINE = re.compile(r"^kvstg: [^\n]+\n\Z")
STG_E_FILENOTFOUND = "0x80030002"
STG_E_FILEALREADYEXISTS = "0x80030050"
STG_E_INVALIDNAME = "0x800300FC"
STG_E_DOCFILECORRUPT = "0x80030109"


def setUpModule():
    global RUN_DIR
    RUN_DIR = tempfile.TemporaryDirectory(prefix="kvstg-test-")
    # Times must read as UTC whatever the local zone is.
    ENV.update(os.environ, KVSTG_REGISTRY=os.path.join(RUN_DIR.name, "registry"), TMPDIR=RUN_DIR.name,
               TZ="America/New_York", LC_ALL="C.UTF-8")
    reg = subprocess.run([TOOLS["register"], TOOLS["module"]], capture_output=True, env=ENV)
    if reg.returncode != 0:
        raise RuntimeError("registering the component failed: " + reg.stderr.decode(errors="replace"))


def tearDownModule():
    RUN_DIR.cleanup()


def filetime(iso):
    """A FILETIME (100 ns since 1601, UTC) for an ISO time ending in Z, with or
    without seven digits of fraction."""
    whole, _, fraction = iso.rstrip("Z").partition(".")
    at = datetime.datetime.strptime(whole, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    seconds = (at - datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)) // datetime.timedelta(seconds=1)
    return seconds * 10 ** 7 + int(fraction.ljust(7, "0"))


def sha(data):
    return hashlib.sha256(data).hexdigest()


def data_of(seed, size):
    return fx.pattern(seed, size)


class DamagedImage:
    """A compound file's bytes with just enough parsing to damage them on purpose."""

    def __init__(self, raw):
        self.b = bytearray(raw)
        self.ss = 1 << struct.unpack_from("<H", self.b, 0x1E)[0]
        fat_count = struct.unpack_from("<I", self.b, 0x2C)[0]
        self.fat_sectors = struct.unpack_from("<%dI" % min(fat_count, 109), self.b, 0x4C)
        self.dir_sectors = []
        s = struct.unpack_from("<I", self.b, 0x30)[0]
        while s < 0xFFFFFFFA and len(self.dir_sectors) < 1000:
            self.dir_sectors.append(s)
            s = self.fat(s)

    def offset(self, sector):
        return (sector + 1) * self.ss

    def fat_at(self, sector):
        per = self.ss // 4
        return self.offset(self.fat_sectors[sector // per]) + 4 * (sector % per)

    def fat(self, sector):
        return struct.unpack_from("<I", self.b, self.fat_at(sector))[0]

    def entry_at(self, index):
        per = self.ss // 128
        return self.offset(self.dir_sectors[index // per]) + 128 * (index % per)

    def find_entry(self, name):
        for i in range(len(self.dir_sectors) * self.ss // 128):
            e = self.entry_at(i)
            length = struct.unpack_from("<H", self.b, e + 0x40)[0]
            if length >= 2 and self.b[e:e + length - 2].decode("utf-16-le") == name:
                return e
        raise KeyError(name)


class KvCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(dir=RUN_DIR.name)
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def run_kvstg(self, *args, stdin=b"", **kw):
        return subprocess.run([TOOLS["kvstg"]] + list(args), input=stdin, capture_output=True, env=ENV,
                              cwd=self.dir, timeout=300, **kw)

    def kv(self, *args, stdin=b""):
        """Runs a command that must succeed quietly on standard error; returns its output."""
        out = self.run_kvstg(*args, stdin=stdin)
        self.assertEqual((out.returncode, out.stderr.decode(errors="replace")), (0, ""),
                         "kvstg %s failed" % " ".join(args))
        return out.stdout

    def fails(self, *args, code=None, says=None, stdin=b"", status=1):
        """Runs a command that must fail with exit status `status` (1 for a failure, 2 for a
        command line the tool cannot take), nothing on standard output and one line on standard
        error; `code` is a pattern of the result codes it may name (None: no code), `says` one of
        what else the line says."""
        out = self.run_kvstg(*args, stdin=stdin)
        err = out.stderr.decode(errors="replace")
        self.assertEqual(out.returncode, status, "kvstg %s: exit status %d, stderr %r" % (" ".join(args),
                                                                                           out.returncode, err))
        self.assertRegex(err, ERROR_LINE, "kvstg %s" % " ".join(args))
        self.assertEqual(out.stdout, b"", "kvstg %s" % " ".join(args))
        if code is not None:
            self.assertRegex(err, r"^kvstg: [^\n]+: (%s): [^\n]+$" % code)
        else:
            self.assertNotRegex(err, r": 0x[0-9A-F]{8}: ")
        if says is not None:
            self.assertRegex(err, says)
        return err

    def ls_json(self, file, *path):
        return json.loads(self.kv("ls", "--json", "-R", file, *path).decode("utf-8"))

    def assertTree(self, file, expected):
        """olefile, gsf and the tool itself all see `expected` ({path: bytes, or None for a
        storage}), and the tool's check finds the file sound."""
        want = {p: ("storage",) if d is None else ("stream", len(d), sha(d)) for p, d in expected.items()}

        ole = peers.olefile_view(self.path(file))
        got = {e["path"]: ("storage",) if e["type"] == "storage" else ("stream", e["size"], e["sha256"])
               for e in ole["entries"]}
        self.assertEqual(got, want, "olefile's view of %s" % file)

        view = peers.gsf_view(self.path(file))
        self.assertEqual(view["result"], "S_OK")
        got = {}
        for e in view["entries"]:
            # gsf shows an empty storage as an empty stream.
            if e["type"] == "stream" and want.get(e["path"]) == ("storage",) and e["size"] == 0:
                got[e["path"]] = ("storage",)
            else:
                got[e["path"]] = ("storage",) if e["type"] == "storage" else ("stream", e["size"], e["sha256"])
        self.assertEqual(got, want, "gsf's view of %s" % file)

        listing = {"/".join(e["path"]): (e["type"],) if e["type"] == "storage" else (e["type"], e["size"])
                   for e in self.ls_json(file)}
        self.assertEqual(listing, {p: w[:2] for p, w in want.items()}, "kvstg ls of %s" % file)
        self.assertSound(file)

    def assertSound(self, file):
        self.assertEqual(self.kv("check", file), ("%s: sound\n" % file).encode())


class PutAndCat(KvCase):
    SIZES = [0, 1, 63, 4095, 4096, 4097, 70000, 3 * 1024 * 1024 + 7]

    def test_put_creates_the_file_and_storages_and_cat_gives_the_bytes_back(self):
        expected = {}
        for i, size in enumerate(self.SIZES):
            # Each size at another depth, so storages are created along paths of every length.
            path = "/".join(["L%d" % k for k in range(i % 4)] + ["s%d" % size])
            data = data_of(size, size)
            self.kv("put", "f.cfs", path, self.write("src", data))
            expected[path] = data
            for k in range(1, i % 4 + 1):
                expected["/".join("L%d" % j for j in range(k))] = None
        every_byte = bytes(range(256)) * 3
        self.kv("put", "f.cfs", "L0/stdin", stdin=every_byte)
        self.kv("put", "f.cfs", "L0/dash", "-", stdin=b"\0\r\n\x1a")
        expected.update({"L0/stdin": every_byte, "L0/dash": b"\0\r\n\x1a"})
        self.assertTree("f.cfs", expected)
        for path, data in expected.items():
            if data is not None:
                self.assertEqual(self.kv("cat", "f.cfs", path), data, path)

    def test_put_replaces_a_stream_whatever_its_old_size(self):
        big, small = data_of("big", 100000), b"short"
        self.kv("put", "f.cfs", "A/s", self.write("big", big))
        self.kv("put", "f.cfs", "A/s", self.write("small", small))
        self.assertTree("f.cfs", {"A": None, "A/s": small})
        self.kv("put", "f.cfs", "A/s", self.write("big", big))
        self.assertTree("f.cfs", {"A": None, "A/s": big})

    def test_put_onto_a_storage_is_refused_and_changes_nothing(self):
        self.kv("put", "f.cfs", "A/B/s", stdin=b"x")
        before = self.read("f.cfs")
        # Names match as the platform matches them, whatever their case.
        for target in ("A", "A/B", "a", "a/b"):
            self.fails("put", "f.cfs", target, stdin=b"y", says="is a storage")
        self.fails("put", "f.cfs", "/", stdin=b"y", says="names the root")
        self.fails("put", "f.cfs", "new", self.path("no-such-source"), says="no-such-source")
        self.assertEqual(self.read("f.cfs"), before)

    def test_a_failed_put_leaves_no_new_file(self):
        self.fails("put", "new.cfs", "bad:name", stdin=b"x", code=STG_E_INVALIDNAME)
        self.assertFalse(os.path.exists(self.path("new.cfs")))


class Listing(KvCase):
    DOCS_CLASS = "{00020906-0000-0000-C000-000000000046}"
    # Odd seconds and fractions: times show as stored, to the 100 ns.
    CREATED, MODIFIED = "2021-03-04T05:06:07.1234567Z", "2023-11-12T13:14:15.0000001Z"

    def fixture(self, version):
        tree = fx.root([
            fx.stream("zeta", b"z" * 5000),
            fx.storage("Docs", [
                fx.stream("Body", b"body"),
                fx.storage("Inner", [fx.stream("deep", b"d" * 10)]),
            ], clsid=fx.guid_bytes(self.DOCS_CLASS), state=0x80000001, ctime=filetime(self.CREATED),
               mtime=filetime(self.MODIFIED)),
            fx.storage("Bare"),
            fx.stream("alpha", b"", state=7),
        ])
        return self.write("fixture.cfs", fx.build(tree, version=version).to_bytes())

    def test_listing_forms(self):
        for version in (3, 4):
            with self.subTest(version=version):
                f = self.fixture(version)
                self.assertEqual(self.kv("ls", f).decode(), "Bare/\nDocs/\nalpha\nzeta\n")
                self.assertEqual(self.kv("ls", f, "Docs").decode(), "Body\nInner/\n")
                self.assertEqual(self.kv("ls", f, "Docs/Inner").decode(), "deep\n")
                self.assertEqual(self.kv("ls", "-R", f).decode(),
                                 "Bare/\nDocs/\nDocs/Body\nDocs/Inner/\nDocs/Inner/deep\nalpha\nzeta\n")
                self.assertEqual(self.kv("ls", "-R", f, "Docs").decode(), "Docs/Body\nDocs/Inner/\nDocs/Inner/deep\n")
                long_form = [line.split() for line in self.kv("ls", "-l", f).decode().splitlines()]
                self.assertEqual(long_form, [
                    ["storage", "0", "-", "-", "Bare/"],
                    ["storage", "0", self.DOCS_CLASS, self.MODIFIED, "Docs/"],
                    ["stream", "0", "-", "-", "alpha"],
                    ["stream", "5000", "-", "-", "zeta"],
                ])

    def test_json_has_every_field_sorted_by_path(self):
        f = self.fixture(3)
        listing = self.ls_json(f)
        self.assertEqual(listing, sorted(listing, key=lambda e: e["path"]))
        bare = {"clsid": None, "ctime": None, "mtime": None, "ctime_filetime": 0, "mtime_filetime": 0}
        self.assertEqual(listing, [
            dict(path=["Bare"], type="storage", size=0, state=0, **bare),
            dict(path=["Docs"], type="storage", size=0, clsid=self.DOCS_CLASS, state=0x80000001,
                 ctime=self.CREATED, mtime=self.MODIFIED, ctime_filetime=filetime(self.CREATED),
                 mtime_filetime=filetime(self.MODIFIED)),
            dict(path=["Docs", "Body"], type="stream", size=4, state=0, **bare),
            dict(path=["Docs", "Inner"], type="storage", size=0, state=0, **bare),
            dict(path=["Docs", "Inner", "deep"], type="stream", size=10, state=0, **bare),
            dict(path=["alpha"], type="stream", size=0, state=7, **bare),
            dict(path=["zeta"], type="stream", size=5000, state=0, **bare),
        ])
        self.assertEqual(self.ls_json(f, "Docs/Inner"), [dict(path=["Docs", "Inner", "deep"], type="stream",
                                                              size=10, state=0, **bare)])
        self.kv("mkdir", "empty.cfs", "X")
        self.kv("rm", "empty.cfs", "X")
        self.assertEqual(self.ls_json("empty.cfs"), [])

    def test_every_entry_field_of_real_files_as_olefile_reads_it(self):
        office = os.path.join(HERE, "..", "..", "interop", "office")
        corpus = os.path.join(HERE, "..", "..", "interop", "corpus")
        files = [os.path.join(office, n) for n in sorted(os.listdir(office)) if not n.endswith(".md")]
        files += [os.path.join(corpus, n) for n in ("good_v3.cfb", "good_v4.cfb", "good_cutoff.cfb")]
        for f in files + [self.fixture(4)]:
            with self.subTest(file=os.path.basename(f)):
                ole = {e["path"]: (e["type"], e.get("size", 0), e["clsid"], e["state"], e["ctime"], e["mtime"])
                       for e in peers.olefile_view(f)["entries"]}
                ours = {"/".join(e["path"]): (e["type"], e["size"], e["clsid"] or peers.NULL_CLSID, e["state"],
                                              e["ctime_filetime"], e["mtime_filetime"]) for e in self.ls_json(f)}
                self.assertEqual(ours, ole)

    def test_listing_matches_a_file_written_by_gsf(self):
        src = os.path.join(self.dir, "src")
        contents = {"Dir/big": data_of("b", 5000), "Dir/Sub/small": b"hi\n", "100%": b"percent",
                    "Ünïcode ж": b"text", "Dir/Sub/empty": b""}
        for p, d in contents.items():
            os.makedirs(os.path.dirname(os.path.join(src, p)), exist_ok=True)
            with open(os.path.join(src, p), "wb") as out:
                out.write(d)
        peers.gsf_create(self.path("gsf.cfs"), ["Dir", "100%", "Ünïcode ж"], cwd=src)

        gsf = peers.gsf_view(self.path("gsf.cfs"))
        self.assertEqual(gsf["result"], "S_OK")
        theirs = {e["path"]: (e["type"], e.get("size", 0)) for e in gsf["entries"]}
        ours = {"/".join(e["path"]): (e["type"], e["size"]) for e in self.ls_json("gsf.cfs")}
        self.assertEqual(ours, theirs)
        self.assertEqual(len(ours), 7)
        for p, d in contents.items():
            self.assertEqual(self.kv("cat", "gsf.cfs", p.replace("%", "%25")), d, p)
        self.assertEqual(self.kv("ls", "gsf.cfs").decode(), "100%25\nDir/\nÜnïcode ж\n")


class TreeChanges(KvCase):
    def start(self, file="f.cfs"):
        self.kv("put", file, "A/B/s", stdin=b"deep")
        self.kv("put", file, "top", stdin=b"top")
        return {"A": None, "A/B": None, "A/B/s": b"deep", "top": b"top"}

    def test_mkdir(self):
        tree = self.start()
        self.kv("mkdir", "f.cfs", "S")
        self.kv("mkdir", "-p", "f.cfs", "A/B/C/D")
        self.kv("mkdir", "-p", "f.cfs", "N/O")
        tree.update({"S": None, "A/B/C": None, "A/B/C/D": None, "N": None, "N/O": None})
        self.assertTree("f.cfs", tree)
        before = self.read("f.cfs")
        self.kv("mkdir", "-p", "f.cfs", "A/B")
        self.fails("mkdir", "f.cfs", "A/B", code=STG_E_FILEALREADYEXISTS, says="A/B already exists")
        self.fails("mkdir", "f.cfs", "top", code=STG_E_FILEALREADYEXISTS)
        self.fails("mkdir", "-p", "f.cfs", "top", code=STG_E_FILEALREADYEXISTS)
        self.fails("mkdir", "f.cfs", "X/Y", code=STG_E_FILENOTFOUND, says="open X")
        self.fails("mkdir", "f.cfs", "A/X/Y", code=STG_E_FILENOTFOUND, says="open A/X")
        self.assertEqual(self.read("f.cfs"), before)
        self.kv("mkdir", "new.cfs", "only")
        self.assertTree("new.cfs", {"only": None})

    def test_rm(self):
        tree = self.start()
        self.kv("mkdir", "-p", "f.cfs", "E/F")
        before = self.read("f.cfs")
        self.fails("rm", "f.cfs", "A", says="not empty")
        self.fails("rm", "f.cfs", "A/B", says="not empty")
        self.fails("rm", "f.cfs", "a/b", says="not empty")
        self.fails("rm", "f.cfs", "A/nothing", code=STG_E_FILENOTFOUND)
        self.fails("rm", "f.cfs", "/", says="names the root")
        self.assertEqual(self.read("f.cfs"), before)
        self.kv("rm", "f.cfs", "A/B/s")
        self.kv("rm", "f.cfs", "E/F")
        del tree["A/B/s"]
        self.assertTree("f.cfs", dict(tree, E=None))
        self.kv("rm", "f.cfs", "E")
        self.kv("put", "f.cfs", "A/B/t", stdin=data_of("t", 9000))
        self.kv("rm", "-r", "f.cfs", "A")
        self.assertTree("f.cfs", {"top": b"top"})

    def test_mv(self):
        # (from, to, what the tree holds afterwards besides the untouched parts)
        cases = [
            ("top", "renamed", {"renamed": b"top"}),
            ("A/B/s", "A/B/t", {"A/B/t": b"deep"}),
            ("top", "A", {"A/top": b"top"}),                  # into a storage, keeping its name
            ("top", "A/B/moved", {"A/B/moved": b"top"}),      # down, with a new name
            ("A/B/s", "up", {"up": b"deep"}),                 # up to the root
            ("A/B/s", "A", {"A/s": b"deep"}),                 # up into the parent storage
            ("A/B", "C", {"C": None, "C/s": b"deep"}),        # a whole storage, renamed
            ("A/B", "Z/B2", {"Z": None, "Z/B2": None, "Z/B2/s": b"deep"}),  # into another branch
        ]
        for i, (src, dst, after) in enumerate(cases):
            with self.subTest(mv=(src, dst)):
                f = "mv%d.cfs" % i
                tree = self.start(f)
                if dst.startswith("Z/"):
                    self.kv("mkdir", f, "Z")
                    tree["Z"] = None
                self.kv("mv", f, src, dst)
                for p in list(tree):
                    if p == src or p.startswith(src + "/"):
                        del tree[p]
                tree.update(after)
                self.assertTree(f, tree)

    def test_mv_moves_a_deep_storage_whole(self):
        self.kv("put", "deep.cfs", "A/B/C/s", stdin=b"deep")
        self.kv("mkdir", "deep.cfs", "Z")
        self.kv("mv", "deep.cfs", "A", "Z")
        self.assertTree("deep.cfs", {"Z": None, "Z/A": None, "Z/A/B": None, "Z/A/B/C": None, "Z/A/B/C/s": b"deep"})

    def test_mv_errors_change_nothing(self):
        self.start()
        self.kv("put", "f.cfs", "other", stdin=b"o")
        before = self.read("f.cfs")
        self.fails("mv", "f.cfs", "missing", "x", code=STG_E_FILENOTFOUND)
        self.fails("mv", "f.cfs", "top", "other", code=STG_E_FILEALREADYEXISTS, says="other already exists")
        self.fails("mv", "f.cfs", "A/B/s", "top", code=STG_E_FILEALREADYEXISTS, says="top already exists")
        self.fails("mv", "f.cfs", "top", "Nowhere/x", code=STG_E_FILENOTFOUND)
        self.fails("mv", "f.cfs", "/", "x", says="names the root")
        self.fails("mv", "f.cfs", "A", "A/B", says="into itself")
        self.fails("mv", "f.cfs", "A", "A/B/C", says="into itself")
        self.fails("mv", "f.cfs", "other", "TOP", code=STG_E_FILEALREADYEXISTS,
                   says=r"TOP already exists as top \(names that differ only in letter case are the same name\)")
        self.assertEqual(self.read("f.cfs"), before)

    def test_mv_to_another_spelling_of_its_own_name_renames(self):
        self.start()
        self.kv("mv", "f.cfs", "top", "Top")
        self.kv("mv", "f.cfs", "A/B", "A/b")
        self.assertTree("f.cfs", {"A": None, "A/b": None, "A/b/s": b"deep", "Top": b"top"})


class Copying(KvCase):
    CLASS = "{12345678-9ABC-DEF0-1122-334455667788}"
    CREATED, MODIFIED = "2022-02-02T02:02:03.0000007Z", "2022-03-03T03:03:04.5Z"

    def source(self):
        tree = fx.root([
            fx.stream("top", b"top"),
            fx.storage("Tree", [
                fx.stream("big", data_of("big", 2 * 1024 * 1024)),
                fx.storage("Sub", [fx.stream("small", b"small")], clsid=fx.guid_bytes(self.CLASS), state=0x10,
                           ctime=filetime(self.CREATED), mtime=filetime(self.MODIFIED)),
            ]),
        ])
        self.write("src.cfs", fx.build(tree).to_bytes())
        return {"top": b"top", "Tree": None, "Tree/big": data_of("big", 2 * 1024 * 1024), "Tree/Sub": None,
                "Tree/Sub/small": b"small"}

    def test_cp_a_stream_a_storage_and_the_whole_file(self):
        src = self.source()
        self.kv("cp", "src.cfs", "top", "d1.cfs", "copied")
        self.assertTree("d1.cfs", {"copied": b"top"})
        self.kv("cp", "src.cfs", "Tree/Sub/small", "d1.cfs", "/")
        self.kv("cp", "src.cfs", "Tree/Sub", "d1.cfs", "X/Y/Sub2")
        self.assertTree("d1.cfs", {"copied": b"top", "small": b"small", "X": None, "X/Y": None,
                                   "X/Y/Sub2": None, "X/Y/Sub2/small": b"small"})
        # Into an existing storage the copy keeps its name.
        self.kv("cp", "src.cfs", "Tree", "d1.cfs", "X")
        tree = self.ls_json("d1.cfs")
        self.assertEqual([e["path"] for e in tree if e["path"][:2] == ["X", "Tree"]],
                         [["X", "Tree"], ["X", "Tree", "Sub"], ["X", "Tree", "Sub", "small"], ["X", "Tree", "big"]])
        sub = next(e for e in tree if e["path"] == ["X", "Tree", "Sub"])
        # Class ids, state bits and times travel as they are stored.
        self.assertEqual((sub["clsid"], sub["state"], sub["ctime"], sub["mtime"]),
                         (self.CLASS, 0x10, "2022-02-02T02:02:03.0000007Z", "2022-03-03T03:03:04.5000000Z"))
        self.assertSound("d1.cfs")

        self.kv("cp", "src.cfs", "/", "whole.cfs", "/")
        self.assertTree("whole.cfs", src)
        # Times travel where the source has them; "Tree" has none, and its copy gets the time it was made.
        untimed = lambda listing: [dict(e, ctime=None, mtime=None, ctime_filetime=0, mtime_filetime=0)
                                   if e["path"] == ["Tree"] else e for e in listing]
        self.assertEqual(untimed(self.ls_json("whole.cfs")), untimed(self.ls_json("src.cfs")))
        self.kv("cp", "src.cfs", "/", "whole.cfs", "Again")
        self.assertTree("whole.cfs", dict(src, Again=None, **{"Again/" + p: d for p, d in src.items()}))

    def test_cp_errors(self):
        self.source()
        self.fails("cp", "src.cfs", "missing", "d.cfs", "x", code=STG_E_FILENOTFOUND)
        self.fails("cp", "src.cfs", "top", "src.cfs", "x", says="same file")
        self.fails("cp", "no.cfs", "top", "d.cfs", "x", code=STG_E_FILENOTFOUND)
        self.assertFalse(os.path.exists(self.path("d.cfs")))
        # A copy replaces an element of its own kind only.
        self.kv("put", "d.cfs", "Tree", stdin=b"a stream")
        self.kv("mkdir", "d.cfs", "top")
        before = self.read("d.cfs")
        self.fails("cp", "src.cfs", "Tree", "d.cfs", "/", code=STG_E_FILEALREADYEXISTS, says="is a stream")
        self.fails("cp", "src.cfs", "top", "d.cfs", "/", code=STG_E_FILEALREADYEXISTS, says="is a storage")
        self.fails("cp", "src.cfs", "Tree", "d.cfs", "TREE", code=STG_E_FILEALREADYEXISTS, says="is a stream")
        self.fails("cp", "src.cfs", "/", "d.cfs", "/", code=STG_E_FILEALREADYEXISTS)
        self.assertEqual(self.read("d.cfs"), before)


class Concurrency(KvCase):
    """Commands run at the same time and commands killed half way."""

    def big_file(self, name, streams=40, size=300000):
        tree = fx.root([fx.stream("s%03d" % i, data_of(i, size)) for i in range(streams)])
        self.write(name, fx.build(tree).to_bytes())

    def test_compact_keeps_every_commit_of_writers_running_alongside(self):
        self.kv("put", "f.cfs", "base", stdin=data_of("base", 400000))
        stop = threading.Event()
        compactions = []

        def compacting():
            while not stop.is_set():
                compactions.append(self.run_kvstg("compact", "f.cfs").returncode)

        worker = threading.Thread(target=compacting)
        worker.start()
        kept, refused = [], []
        # At least 120 puts, and on until a compaction and a put have gone
        # through between the others (a loaded machine may take longer to
        # give each its turn).
        deadline = time.monotonic() + 150
        try:
            i = -1
            while True:
                i += 1
                if i >= 120 and ((0 in compactions and kept) or time.monotonic() > deadline):
                    break
                out = self.run_kvstg("put", "f.cfs", "p%03d" % i, stdin=b"%d" % i)
                if out.returncode == 0:
                    kept.append(i)
                else:
                    # A writer that finds the file being compacted is told so, and nothing is lost.
                    self.assertRegex(out.stderr.decode(), r"0x8003002[01]", out.stderr)
                    refused.append(i)
        finally:
            stop.set()
            worker.join()
        self.assertIn(0, compactions)
        names = {e["path"][0] for e in self.ls_json("f.cfs")}
        self.assertEqual([i for i in kept if "p%03d" % i not in names], [], "puts reported done but lost")
        self.assertEqual([i for i in refused if "p%03d" % i in names], [])
        self.assertTrue(kept)
        self.assertSound("f.cfs")

    def test_killed_put_into_a_new_file_leaves_no_file(self):
        for path in ("s", "A/B/s"):
            with self.subTest(path=path):
                proc = subprocess.Popen([TOOLS["kvstg"], "put", "new.cfs", path], stdin=subprocess.PIPE,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV, cwd=self.dir)
                proc.stdin.write(data_of("x", 3 << 20))  # more is still to come: the put waits, its file open
                proc.stdin.flush()
                time.sleep(0.5)
                proc.kill()
                proc.wait()
                proc.stdin.close()
                self.assertEqual(os.listdir(self.dir), [])

    def test_killed_compact_leaves_only_the_file(self):
        self.big_file("f.cfs")
        before = self.ls_json("f.cfs")
        for delay in (0.05, 0.15, 0.3, 0.6):
            with self.subTest(delay=delay):
                proc = subprocess.Popen([TOOLS["kvstg"], "compact", "f.cfs"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, env=ENV, cwd=self.dir)
                time.sleep(delay)
                proc.kill()
                proc.wait()
                # The copy has no name while it is made; only a kill in the
                # moment between the platform's making the empty temporary
                # file (it names it, as GetTempFileNameA must) and the engine's
                # taking it over can leave that empty file, which the next
                # compaction in the folder removes.
                left = [n for n in os.listdir(self.dir) if n != "f.cfs"]
                for name in left:
                    self.assertRegex(name, r"^kvs[0-9a-f]{1,4}\.tmp$")
                    self.assertEqual(os.path.getsize(os.path.join(self.dir, name)), 0)
                self.assertEqual(self.ls_json("f.cfs"), before)
        self.kv("compact", "f.cfs")
        self.assertEqual(os.listdir(self.dir), ["f.cfs"])

    @unittest.skipUnless(os.path.exists("/usr/bin/strace"), "needs strace")
    def test_compact_killed_at_each_flush_leaves_no_copy(self):
        # A compaction is slowest, and so likeliest to be killed, while it
        # makes things durable. Killed at each of its flushes in turn (strace
        # sends the kill as the call begins), it leaves the file as it was or
        # compacted, and never its copy under a name of its own.
        self.big_file("f.cfs")
        before = self.ls_json("f.cfs")
        env = dict(ENV, LSAN_OPTIONS="detect_leaks=0")  # the leak check cannot run under a tracer
        kills = 0
        for call in ("fdatasync", "fsync"):  # strace counts each call apart
            for n in range(1, 40):
                with self.subTest(call=call, n=n):
                    run = subprocess.run(["/usr/bin/strace", "-f", "-o", "/dev/null", "-e", "trace=" + call,
                                          "-e", "inject=%s:signal=SIGKILL:when=%d" % (call, n),
                                          TOOLS["kvstg"], "compact", "f.cfs"],
                                         capture_output=True, env=env, cwd=self.dir, timeout=300)
                    left = [name for name in os.listdir(self.dir) if name != "f.cfs"]
                    for name in left:
                        self.assertRegex(name, r"^kvs[0-9a-f]{1,4}\.tmp$")
                        self.assertEqual(os.path.getsize(os.path.join(self.dir, name)), 0)
                    self.assertEqual(self.ls_json("f.cfs"), before)
                if run.returncode == 0:
                    break  # past its last such call
                self.assertEqual(run.returncode, -signal.SIGKILL, run.stderr.decode())
                kills += 1
        self.assertGreater(kills, 3)

    def test_put_into_a_full_disk_changes_not_one_byte(self):
        self.kv("put", "f.cfs", "kept", stdin=data_of("kept", 50000))
        self.kv("put", "f.cfs", "gone", stdin=data_of("gone", 300000))
        self.kv("rm", "f.cfs", "gone")  # free sectors inside the file, which the next commit fills first
        before = self.read("f.cfs")

        def full_disk():  # the file may grow by a few sectors only
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (len(before) + 8192, len(before) + 8192))

        out = subprocess.run([TOOLS["kvstg"], "put", "f.cfs", "big"], input=data_of("big", 2000000),
                             capture_output=True, env=ENV, cwd=self.dir, preexec_fn=full_disk, timeout=300)
        self.assertEqual(out.returncode, 1)
        self.assertRegex(out.stderr.decode(), r"^kvstg: commit f.cfs: 0x80030070: ")
        self.assertTrue(self.read("f.cfs") == before, "the failed commit changed the file")
        self.assertTree("f.cfs", {"kept": data_of("kept", 50000)})

    def test_put_creates_files_with_4096_byte_sectors_on_request(self):
        self.kv("put", "--sector-size", "4096", "big.cfs", "A/s", stdin=data_of("s", 10000))
        self.kv("put", "--sector-size=4096", "big.cfs", "A/t", stdin=b"t")
        raw = self.read("big.cfs")
        self.assertEqual(struct.unpack_from("<HH", raw, 0x1A), (4, 0xFFFE))
        self.assertEqual(struct.unpack_from("<H", raw, 0x1E)[0], 12)
        self.assertTree("big.cfs", {"A": None, "A/s": data_of("s", 10000), "A/t": b"t"})
        self.assertSound("big.cfs")
        self.kv("put", "small.cfs", "s", stdin=b"s")
        self.fails("put", "--sector-size", "4096", "small.cfs", "t", stdin=b"t", says="512-byte sectors")
        self.fails("put", "--sector-size", "1024", "x.cfs", "t", stdin=b"t", says="512 or 4096", status=2)
        self.assertIn("--sector-size 4096", self.kv("put", "--help").decode())


class DeepTrees(KvCase):
    """Trees far deeper than any stack: every command walks them with its own stack."""

    def nested(self, name, depth):
        """A file of storages "d" nested `depth` deep, each with a small stream "s", "leaf" at the bottom."""
        node = fx.storage("d", [fx.stream("leaf", b"bottom")])
        for _ in range(depth - 1):
            node = fx.storage("d", [node, fx.stream("s", b"s")])
        self.write(name, fx.build(fx.root([node])).to_bytes())
        return "/".join(["d"] * depth) + "/leaf"

    def test_put_through_a_path_16000_storages_deep(self):
        deep = "/".join(["p"] * 16000) + "/x"
        self.kv("put", "f.cfs", deep, stdin=b"far down")
        self.assertEqual(self.kv("cat", "f.cfs", deep), b"far down")
        self.assertSound("f.cfs")

    def test_cp_compact_and_check_of_a_file_20000_deep(self):
        leaf = self.nested("src.cfs", 20000)
        self.kv("cp", "src.cfs", "/", "copy.cfs", "/")
        self.assertEqual(self.kv("cat", "copy.cfs", leaf), b"bottom")
        self.assertSound("copy.cfs")
        self.kv("cp", "src.cfs", "d", "copy.cfs", "again")
        self.assertEqual(self.kv("cat", "copy.cfs", "again/" + leaf[2:]), b"bottom")
        self.kv("compact", "copy.cfs")
        self.assertEqual(self.kv("cat", "copy.cfs", leaf), b"bottom")
        self.assertSound("copy.cfs")

    def test_ls_of_a_file_2000_deep_lists_every_element_in_order(self):
        self.nested("f.cfs", 2000)
        lines = self.kv("ls", "-R", "f.cfs").decode().splitlines()
        want = []
        for level in range(1, 2001):
            at = "/".join(["d"] * level)
            want.append(at + "/")
            if level == 2000:
                want.append(at + "/leaf")
        for level in range(1999, 0, -1):
            want.append("/".join(["d"] * level) + "/s")
        self.assertEqual(len(lines), 4000)
        self.assertEqual(sorted(lines), sorted(want))
        self.assertEqual(lines[:3], ["d/", "d/d/", "d/d/d/"])
        listing = json.loads(self.kv("ls", "-R", "--json", "f.cfs"))
        self.assertEqual(len(listing), 4000)
        self.assertEqual(listing, sorted(listing, key=lambda e: e["path"]))


class Maintenance(KvCase):
    OFFICE = os.path.join(HERE, "..", "..", "interop", "office")

    def test_check_calls_office_documents_sound(self):
        for name in ("letter.doc", "sheet.xls"):
            with self.subTest(document=name):
                self.write(name, open(os.path.join(self.OFFICE, name), "rb").read())
                out = self.kv("check", name).decode()
                self.assertRegex(out, r"^warning: header: minor version is 0x003B")
                self.assertTrue(out.endswith("%s: sound, with %d warnings\n" % (name, out.count("warning: "))), out)
                ole = peers.olefile_view(self.path(name))
                listing = self.ls_json(name)
                self.assertEqual({"/".join(e["path"]): e["size"] for e in listing if e["type"] == "stream"},
                                 {e["path"]: e["size"] for e in ole["entries"] if e["type"] == "stream"})

    def test_compact_keeps_the_contents_and_does_not_grow_the_file(self):
        tree = {"keep": data_of("keep", 300000), "S": None, "S/small": b"s" * 100}
        for p, d in tree.items():
            if d is not None:
                self.kv("put", "f.cfs", p, stdin=d)
        for i in range(5):
            self.kv("put", "f.cfs", "S/gone%d" % i, stdin=data_of(i, 200000 + i))
            self.kv("put", "f.cfs", "S/tiny%d" % i, stdin=b"t" * (i + 1))
        for i in range(5):
            self.kv("rm", "f.cfs", "S/gone%d" % i)
            self.kv("rm", "f.cfs", "S/tiny%d" % i)
        self.assertTree("f.cfs", tree)
        before = os.path.getsize(self.path("f.cfs"))
        out = self.kv("compact", "f.cfs").decode()
        after = os.path.getsize(self.path("f.cfs"))
        self.assertEqual(out, "f.cfs: %d -> %d bytes\n" % (before, after))
        self.assertLess(after, before)
        self.assertTree("f.cfs", tree)
        # A file that has nothing to lose stays as small.
        self.kv("compact", "f.cfs")
        self.assertLessEqual(os.path.getsize(self.path("f.cfs")), after)
        self.assertTree("f.cfs", tree)

    def test_compact_keeps_a_deep_tree_with_its_class_ids_and_times(self):
        self.kv("demo", "demo.cfs")
        listing = self.ls_json("demo.cfs")
        root_class = peers.olefile_view(self.path("demo.cfs"))["root"]["clsid"]
        self.kv("compact", "demo.cfs")
        self.assertEqual(self.ls_json("demo.cfs"), listing)
        self.assertEqual(peers.olefile_view(self.path("demo.cfs"))["root"]["clsid"], root_class)
        self.assertSound("demo.cfs")

    def test_demo_builds_a_file_the_peers_read(self):
        out = self.kv("demo", "demo.cfs").decode()
        self.assertIn("Committed demo.cfs", out)
        listing = self.ls_json("demo.cfs")
        ole = peers.olefile_view(self.path("demo.cfs"))
        self.assertEqual({"/".join(e["path"]): (e["type"], e["size"]) for e in listing},
                         {e["path"]: (e["type"], e.get("size", 0)) for e in ole["entries"]})
        self.assertEqual(ole["root"]["clsid"], re.search(r"root class id (\{[-0-9A-F]+\})", out).group(1))
        docs = next(e for e in listing if e["path"] == ["Documents"])
        self.assertEqual(docs["ctime"], "2024-01-01T12:00:00.0000000Z")
        alphabet = self.kv("cat", "demo.cfs", "Documents/Alphabet.bin")
        self.assertEqual(alphabet, bytes(65 + i % 26 for i in range(10000)))
        self.assertEqual(self.kv("cat", "demo.cfs", "Nested/Deeper/Deepest/Note"),
                         b"opened again below through the path Nested\\Deeper\\Deepest")
        self.assertNotIn("Scratch", json.dumps(listing))
        self.assertSound("demo.cfs")


class Damage(KvCase):
    def damaged(self, how):
        self.kv("put", "f.cfs", "S/big", stdin=data_of("big", 20000))
        self.kv("put", "f.cfs", "S/small", stdin=b"small")
        img = DamagedImage(self.read("f.cfs"))
        if how == "fat loop":
            start = struct.unpack_from("<I", img.b, img.find_entry("big") + 0x74)[0]
            struct.pack_into("<I", img.b, img.fat_at(img.fat(start)), start)
        elif how == "directory link":
            struct.pack_into("<I", img.b, img.find_entry("S") + 0x4C, 0x7FFF)
        return self.write("damaged.cfs", bytes(img.b))

    def test_check_names_what_is_wrong(self):
        cases = [("fat loop", r"sector \d+ belongs to stream 'big'"),
                 ("directory link", r"'S'.*link|directory")]
        for how, problem in cases:
            with self.subTest(damage=how):
                f = self.damaged(how)
                out = self.run_kvstg("check", f)
                self.assertEqual(out.returncode, 1)
                self.assertEqual(out.stderr, b"")
                self.assertRegex(out.stdout.decode(), problem)
                self.assertNotIn("sound", out.stdout.decode())
                self.fails("cat", f, "S/big", code=STG_E_DOCFILECORRUPT)
                if how == "directory link":  # the tree itself is lost: nothing can be listed
                    self.fails("ls", "-R", f, code=STG_E_DOCFILECORRUPT)

    def test_a_file_cut_inside_a_stream_is_an_error_not_zeros(self):
        whole = fx.build(fx.root([fx.stream("s", data_of("s", 5000))])).to_bytes()  # the stream's sectors come last
        self.write("cut.cfs", whole[:-200])  # its last sector holds 392 bytes of data; 192 of them are cut
        self.fails("cat", "cut.cfs", "s", code="0x8003001E")
        out = self.run_kvstg("check", "cut.cfs")
        self.assertEqual(out.returncode, 1)
        self.assertRegex(out.stdout.decode(), r"ends inside sector \d+ of stream 's'.*cut off")

    def test_salvage_copies_what_reads_and_names_what_is_lost(self):
        f = self.damaged("fat loop")
        self.kv("put", f, "T/kept", stdin=data_of("kept", 9000))
        out = self.run_kvstg("salvage", f, "saved.cfs")
        self.assertEqual(out.returncode, 1)
        # The engine refuses the stream; its sectors as they stand say why.
        self.assertRegex(out.stderr.decode(), r"\Akvstg: salvage: lost S/big: its chain returns to sector \d+\n"
                                              r"kvstg: salvage: 1 element lost \(with what was below them\); "
                                              r"the rest is in saved.cfs\n\Z")
        self.assertTree("saved.cfs", {"S": None, "S/small": b"small", "T": None, "T/kept": data_of("kept", 9000)})
        self.assertSound("saved.cfs")
        # A file cut inside a stream loses that stream; a sound file loses nothing.
        whole = fx.build(fx.root([fx.stream("a", b"a" * 100), fx.stream("s", data_of("s", 5000))])).to_bytes()
        self.write("cut.cfs", whole[:-200])
        err = self.run_kvstg("salvage", "cut.cfs", "cut-saved.cfs").stderr.decode()
        self.assertRegex(err, r"\Akvstg: salvage: lost s: the file ends inside its data")
        self.assertTree("cut-saved.cfs", {"a": b"a" * 100})
        self.assertEqual(self.kv("salvage", "saved.cfs", "again.cfs"), b"saved.cfs: everything copied to again.cfs\n")
        self.assertEqual(self.ls_json("again.cfs"), self.ls_json("saved.cfs"))
        # Nothing is written over an existing file.
        self.fails("salvage", "saved.cfs", "again.cfs", says="exists")
        # A storage whose link to what it holds is broken: what it held goes below lost+found.
        out = self.run_kvstg("salvage", self.damaged("directory link"), "linked.cfs")
        self.assertEqual(out.returncode, 1)
        self.assertIn("kvstg: salvage: lost S: a link to directory entry 32767, past the directory's end",
                      out.stderr.decode())
        self.assertTree("linked.cfs", {"S": None, "lost+found": None, "lost+found/big": data_of("big", 20000),
                                       "lost+found/small": b"small"})

    def test_ls_lists_everything_around_a_damaged_stream(self):
        f = self.damaged("fat loop")
        for args, shown in [(["-R", f], ["S/", "S/big (unreadable)", "S/small"]),
                            ([f, "S"], ["big (unreadable)", "small"]),
                            (["-l", f, "S"], [r"stream\s+-\s.*\sbig \(unreadable\)$", r"stream\s+5\s.*\ssmall$"])]:
            with self.subTest(args=args):
                out = self.run_kvstg("ls", *args)
                self.assertEqual(out.returncode, 1)
                self.assertRegex(out.stderr.decode(),
                                 r"\Akvstg: ls: S/big: %s: [^\n]+\nkvstg: ls: 1 element cannot be read\n\Z"
                                 % STG_E_DOCFILECORRUPT)
                lines = out.stdout.decode().splitlines()
                self.assertEqual(len(lines), len(shown))
                for line, want in zip(lines, shown):
                    self.assertRegex(line, want if "-l" in args else "^%s$" % re.escape(want))
        out = self.run_kvstg("ls", "-R", "--json", f)
        self.assertEqual(out.returncode, 1)
        listing = json.loads(out.stdout)
        self.assertEqual([e["path"] for e in listing], [["S"], ["S", "big"], ["S", "small"]])
        self.assertEqual([("error" in e, e["size"]) for e in listing], [(False, 0), (True, None), (False, 5)])


class OtherWriters(KvCase):
    """Files as other writers leave them, changed by the tool and read back by olefile."""

    def olefile_streams(self, file):
        ole = peers.olefile_view(self.path(file), strict=False)
        return {e["path"]: (e["size"], e["sha256"]) for e in ole["entries"] if e["type"] == "stream"}

    def test_a_name_starting_with_nul_hides_that_element_only(self):
        img = fx.build(fx.root([fx.stream("keep", data_of("keep", 5000)), fx.stream("hidden", data_of("h", 300))]))
        _, e = img.entry("hidden")
        e.raw_name = "\0x\0".encode("utf-16-le")
        e.name_len = 6
        self.write("f.cfs", img.to_bytes())
        self.assertEqual(self.kv("ls", "f.cfs"), b"keep\n")
        self.kv("put", "f.cfs", "new", stdin=data_of("new", 700))
        self.kv("props", "set", "f.cfs", "title", "Kept")
        self.assertEqual(self.kv("ls", "f.cfs"), b"%05SummaryInformation\nkeep\nnew\n")
        streams = self.olefile_streams("f.cfs")
        self.assertEqual(streams["keep"], (5000, sha(data_of("keep", 5000))))
        self.assertEqual(streams["new"], (700, sha(data_of("new", 700))))
        self.assertIn("\x05SummaryInformation", streams)
        # The hidden element is still there with its data, under the name it had.
        hidden = [v for k, v in streams.items() if k not in ("keep", "new", "\x05SummaryInformation")]
        self.assertEqual(hidden, [(300, sha(data_of("h", 300)))])

    def test_a_file_whose_chains_overlap_is_read_but_not_written(self):
        # The mini stream lies in the last sector of a large stream, as one writer left a real file:
        # every reader reads both, and the first write would free that sector under the large stream.
        img = fx.build(fx.root([fx.stream("big", data_of("big", 9000)), fx.stream("small", b"small")]))
        _, big = img.entry("big")
        img.dirs[0].start = img.chain(big.start)[-1]
        raw = img.to_bytes()
        self.write("f.cfs", raw)
        self.assertEqual(self.kv("cat", "f.cfs", "big"), data_of("big", 9000))
        self.assertEqual(self.kv("ls", "f.cfs"), b"big\nsmall\n")
        for args in (["props", "set", "f.cfs", "title", "X"], ["put", "f.cfs", "new"], ["rm", "f.cfs", "small"]):
            with self.subTest(args=args):
                self.fails(*args, stdin=b"new", code=STG_E_DOCFILECORRUPT, says=r"kvstg salvage f\.cfs OUT")
                self.assertEqual(self.read("f.cfs"), raw)
        # The way out: a copy of everything, which takes changes.
        self.assertEqual(self.kv("salvage", "f.cfs", "saved.cfs"), b"f.cfs: everything copied to saved.cfs\n")
        self.kv("props", "set", "saved.cfs", "title", "X")
        self.assertEqual(self.olefile_streams("saved.cfs")["big"], (9000, sha(data_of("big", 9000))))
        self.assertSound("saved.cfs")

    def test_a_mini_fat_filled_with_end_marks_grows_soundly(self):
        # One writer marks every mini FAT entry past its mini stream end-of-chain.
        img = fx.build(fx.root([fx.stream("small", b"hello world, small stream"), fx.stream("big", data_of("b", 9000))]))
        img.minifat += [fx.ENDOFCHAIN] * (img.per_sector() - len(img.minifat))
        self.write("f.cfs", img.to_bytes())
        self.assertSound("f.cfs")
        self.kv("put", "f.cfs", "six", stdin=b"abcdef")
        self.kv("put", "f.cfs", "S/more", stdin=data_of("more", 1000))
        self.assertTree("f.cfs", {"small": b"hello world, small stream", "big": data_of("b", 9000), "six": b"abcdef",
                                  "S": None, "S/more": data_of("more", 1000)})
        # The mini stream holds the 1 + 1 + 16 mini sectors in use, no more.
        ole = olefile.OleFileIO(self.path("f.cfs"))
        self.assertEqual(ole.root.size, 18 * 64)
        ole.close()


class BadInput(KvCase):
    def test_every_failure_is_one_line_and_status_1(self):
        self.kv("put", "good.cfs", "S/s", stdin=b"x")
        self.write("plain.txt", b"this is not a compound file\n" * 100)
        self.write("short.cfs", bytes.fromhex("D0CF11E0A1B11AE1") + bytes(100))
        # (arguments, result code or None for the tool's own errors, what the line says)
        cases = [
            (["ls", "plain.txt"], "0x800300FB|0x80030050", "not a compound file"),
            (["cat", "plain.txt", "s"], "0x800300FB|0x80030050", "not a compound file"),
            (["put", "plain.txt", "s"], "0x800300FB|0x80030050", "not a compound file"),
            (["mkdir", "plain.txt", "s"], "0x800300FB|0x80030050", "not a compound file"),
            (["check", "plain.txt"], "0x800300FB", None),
            (["compact", "plain.txt"], None, "not a compound file"),
            (["ls", "short.cfs"], "0x800300FB|0x80030109", None),
            (["cat", "short.cfs", "S/s"], "0x800300FB|0x80030109", None),
            (["ls", "missing.cfs"], STG_E_FILENOTFOUND, "missing.cfs"),
            (["cat", "missing.cfs", "s"], STG_E_FILENOTFOUND, None),
            (["rm", "missing.cfs", "s"], STG_E_FILENOTFOUND, None),
            (["mv", "missing.cfs", "s", "t"], STG_E_FILENOTFOUND, None),
            (["check", "missing.cfs"], STG_E_FILENOTFOUND, None),
            (["compact", "missing.cfs"], STG_E_FILENOTFOUND, None),
            (["ls", "good.cfs", "T"], STG_E_FILENOTFOUND, "open T"),
            (["ls", "good.cfs", "S/T"], STG_E_FILENOTFOUND, "open S/T"),
            (["cat", "good.cfs", "S/t"], STG_E_FILENOTFOUND, "S/t"),
            (["cat", "good.cfs", "S"], STG_E_FILENOTFOUND, "S: .*a storage, not a stream"),
            (["ls", "good.cfs", "S/s"], STG_E_FILENOTFOUND, "S/s: .*a stream, not a storage"),
            (["rm", "good.cfs", "S/t"], STG_E_FILENOTFOUND, "rm S/t"),
            (["put", "good.cfs", "S/s/x"], STG_E_FILENOTFOUND, "S/s: .*a stream, not a storage"),
            (["mkdir", "-p", "good.cfs", "S/s/x"], STG_E_FILENOTFOUND, "S/s: .*a stream, not a storage"),
            (["put", "good.cfs", "x", self.dir], None, "cannot read .*: Is a directory"),
            (["cat", "good.cfs", "S/%4"], None, "two hex digits"),
            (["put", "good.cfs", "%zzname"], None, "two hex digits"),
            (["ls", "good.cfs", "%"], None, "two hex digits"),
            (["put", "good.cfs", "x%00y"], None, "%00 cannot be part of a name"),
            (["put", "good.cfs", os.fsdecode(b"bad\xff")], None, r"'bad\\xFF' is not valid UTF-8"),
            (["cat", "good.cfs", os.fsdecode(b"\xed\xa0\x80")], None, "not valid UTF-8"),
            (["ls", os.fsdecode(b"\xc0\xaf.cfs")], None, "not valid UTF-8"),
        ]
        # Command lines the tool cannot take: exit status 2.
        usage = [(["ls"], "usage: kvstg ls"), (["cat", "good.cfs"], "usage: kvstg cat"),
                 (["cp", "good.cfs", "S", "x.cfs"], "usage: kvstg cp"), (["ls", "-x", "good.cfs"], "unknown option -x"),
                 (["frobnicate"], "unknown command"), (["cat", "--offset", "x", "good.cfs", "S/s"], "takes a number")]
        before = self.read("good.cfs")
        for args, code, says in cases:
            with self.subTest(args=args):
                self.fails(*args, code=code, says=says)
        for args, says in usage:
            with self.subTest(args=args):
                self.fails(*args, says=says, status=2)
        self.assertEqual(self.read("good.cfs"), before)
        self.assertEqual(self.read("plain.txt"), b"this is not a compound file\n" * 100)
        self.assertFalse(os.path.exists(self.path("missing.cfs")))
        # check reads what it can and names what is wrong instead.
        out = self.run_kvstg("check", "short.cfs")
        self.assertEqual((out.returncode, out.stderr), (1, b""))
        self.assertRegex(out.stdout.decode(), r"^header: ")

    def test_an_unregistered_component_is_named(self):
        self.kv("put", "good.cfs", "s", stdin=b"x")
        env = dict(ENV, KVSTG_REGISTRY=self.path("empty-registry"))
        out = subprocess.run([TOOLS["kvstg"], "ls", "good.cfs"], capture_output=True, env=env, cwd=self.dir,
                             timeout=60)
        self.assertEqual((out.returncode, out.stdout), (1, b""))
        self.assertRegex(out.stderr.decode(), r"^kvstg: start: the kvStg component is not registered; "
                                              r"register it with: kvstg-register [^\n]+\n\Z")

    def test_output_that_cannot_be_written_is_a_failure(self):
        self.kv("put", "good.cfs", "s", stdin=b"x" * 100)
        for args in (["cat", "good.cfs", "s"], ["ls", "-R", "-l", "good.cfs"], ["check", "good.cfs"]):
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                out = subprocess.run([TOOLS["kvstg"]] + args, stdout=full, stderr=subprocess.PIPE, env=ENV,
                                     cwd=self.dir, timeout=60)
                self.assertEqual(out.returncode, 1)
                self.assertRegex(out.stderr.decode(), ERROR_LINE)
                self.assertIn("cannot write to standard output", out.stderr.decode())

    def test_help(self):
        out = self.run_kvstg("--help")
        self.assertEqual((out.returncode, out.stderr), (0, b""))
        commands = re.findall(r"^  (\w+) ", out.stdout.decode(), re.M)
        self.assertEqual(commands, ["ls", "cat", "export", "put", "mkdir", "rm", "mv", "cp", "compact", "salvage",
                                    "info", "check", "props", "mount", "umount", "view", "demo"])
        for command in commands:
            with self.subTest(command=command):
                out = self.run_kvstg(command, "--help")
                self.assertEqual((out.returncode, out.stderr), (0, b""))
                self.assertTrue(out.stdout.decode().startswith("usage: kvstg %s" % command))
        bare = self.run_kvstg()
        self.assertEqual((bare.returncode, bare.stdout), (2, b""))
        self.assertIn(b"usage: kvstg COMMAND", bare.stderr)
        for flag in ("--version", "-V"):
            out = self.run_kvstg(flag)
            self.assertEqual(out.returncode, 0)
            self.assertRegex(out.stdout.decode(), r"\Akvstg \d+\.\d+\.\d+\n\Z")

    def test_a_file_that_does_not_open_is_said_for_what_it_is(self):
        self.kv("put", "good.cfs", "s", stdin=b"x")
        os.mkdir(self.path("folder"))
        self.write("plain.txt", b"not a compound file at all\n" * 40)
        self.write("short.txt", b"short\n")
        cases = [(["ls", "folder"], "0x80030005", r"open folder: .*: a directory, not a compound file$"),
                 (["ls", "plain.txt"], "0x800300FB|0x80030050", r"no compound-file signature$"),
                 (["ls", "short.txt"], "0x800300FB|0x80030050", r"6 bytes, fewer than the 512 of a header$"),
                 (["put", "plain.txt", "s"], "0x800300FB|0x80030050", r"no compound-file signature$")]
        for args, code, says in cases:
            with self.subTest(args=args):
                self.fails(*args, code=code, says=says)
        # A file another program holds for writing.
        holder = subprocess.Popen([TOOLS["kvstg"], "put", "good.cfs", "held"], stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV, cwd=self.dir)
        try:
            holder.stdin.write(b"x" * 100000)
            holder.stdin.flush()
            deadline = time.time() + 30
            while True:
                out = self.run_kvstg("ls", "good.cfs")
                if out.returncode != 0 or time.time() > deadline:
                    break
                time.sleep(0.05)
            self.assertRegex(out.stderr.decode(), r"^kvstg: open good.cfs: 0x8003002[01]: in use: another program has "
                                                  r"it open for writing; try again once it is done\n\Z")
        finally:
            holder.stdin.close()
            holder.wait()
        # Without the permission asked for (run as nobody where the tests run as root).
        os.chmod(self.path("good.cfs"), 0o444)
        self.write("secret.cfs", self.read("good.cfs"))
        os.chmod(self.path("secret.cfs"), 0o000)
        as_user = []
        if os.geteuid() == 0:
            as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
            for d in (RUN_DIR.name, self.dir):
                os.chmod(d, 0o755)
        for args, says in ((["put", "good.cfs", "t"], "read-only: no permission to change it"),
                           (["ls", "secret.cfs"], "no permission to read it")):
            with self.subTest(args=args):
                out = subprocess.run(as_user + [TOOLS["kvstg"]] + args, input=b"t", capture_output=True, env=ENV,
                                     cwd=self.dir, timeout=60)
                self.assertEqual(out.returncode, 1, out.stderr)
                self.assertRegex(out.stderr.decode(), r"^kvstg: open %s: 0x80030005: %s\n\Z" % (args[1], says))


class Names(KvCase):
    def test_escaped_names_round_trip(self):
        # (typed, the name stored, how ls prints it)
        names = [("%05SummaryInformation", "\x05SummaryInformation", "%05SummaryInformation"),
                 ("100%25", "100%", "100%25"), ("%01%7f", "\x01\x7f", "%01%7F"),
                 ("caf%C3%A9", "caf\u00c3\u00a9", "caf\u00c3\u00a9"), ("Ünï ж", "Ünï ж", "Ünï ж")]
        for typed, name, _ in names:
            self.kv("put", "f.cfs", "S/" + typed, stdin=name.encode("utf-8"))
        self.assertTree("f.cfs", dict({"S": None}, **{"S/" + n: n.encode("utf-8") for _, n, _ in names}))
        listed = self.kv("ls", "f.cfs", "S").decode().splitlines()
        self.assertEqual(sorted(listed), sorted(printed for _, _, printed in names))
        for _, name, printed in names:
            self.assertEqual(self.kv("cat", "f.cfs", "S/" + printed), name.encode("utf-8"), printed)
        self.assertEqual(sorted(e["path"][1] for e in self.ls_json("f.cfs", "S")), sorted(n for _, n, _ in names))
        # The engine takes no '/' in a name it creates.
        self.fails("put", "f.cfs", "a%2Fb", stdin=b"x", code=STG_E_INVALIDNAME)

    def test_names_other_writers_stored_print_escaped(self):
        tree = fx.root([fx.stream("a/b", b"slash"), fx.storage("S", [fx.stream("x\x01y", b"control")])])
        f = self.write("foreign.cfs", fx.build(tree).to_bytes())
        self.assertEqual(self.kv("ls", "-R", f).decode(), "S/\nS/x%01y\na%2Fb\n")
        self.assertEqual([e["path"] for e in self.ls_json(f)], [["S"], ["S", "x\x01y"], ["a/b"]])
        self.assertEqual(self.ls_json(f)[2]["size"], 5)
        self.assertEqual(self.kv("cat", f, "S/x%01y"), b"control")
        self.assertEqual(self.kv("cat", f, "a%2Fb"), b"slash")


class Progress(KvCase):
    def test_quiet_when_output_is_not_a_terminal(self):
        big = self.write("big", data_of("big", 5 * 1024 * 1024))
        for args in (["put", "f.cfs", "S/big", big], ["cp", "f.cfs", "S", "g.cfs", "/"], ["cp", "f.cfs", "/", "h.cfs",
                                                                                            "/"]):
            self.assertEqual(self.kv(*args), b"", args)
        self.assertEqual(self.kv("compact", "f.cfs").decode().count("\n"), 1)
        self.assertEqual(self.kv("put", "f.cfs", "S/in", stdin=self.read("big")), b"")
        self.assertTree("h.cfs", {"S": None, "S/big": self.read("big")})

    def test_progress_shows_on_a_terminal(self):
        big = self.write("big", data_of("big", 5 * 1024 * 1024))
        master, slave = pty.openpty()
        try:
            out = subprocess.run([TOOLS["kvstg"], "put", "f.cfs", "big", big], stderr=slave, stdout=subprocess.PIPE,
                                 env=ENV, cwd=self.dir, timeout=300)
            os.close(slave)
            slave = None
            shown = b""
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
        finally:
            if slave is not None:
                os.close(slave)
            os.close(master)
        self.assertEqual((out.returncode, out.stdout), (0, b""))
        self.assertIn(b"100%", shown)
        self.assertEqual(self.kv("cat", "f.cfs", "big"), self.read("big"))


def main():
    parser = argparse.ArgumentParser()
    for tool in ("kvstg", "module", "register"):
        parser.add_argument("--" + tool, required=True)
    args, rest = parser.parse_known_args()
    TOOLS.update((k, os.path.abspath(v)) for k, v in vars(args).items())
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
