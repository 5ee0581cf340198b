#!/usr/bin/python3
"""kvstg salvage on files damaged here the ways files are damaged (a header
whose directory chain is cut, a directory chain that loops, files cut short,
one cut inside its FAT), made from the interop corpus's real files and from
files the tool wrote: what it recovers must hold at least what olefile and
libolecf's export recover, and nothing it copies may differ from the
original.

  salvage_test.py --kvstg KVSTG --module LIBKVSTG --register KVSTG_REGISTER [unittest arguments]
"""

import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import unittest

import olefile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kvstg_test as kt  # noqa: E402
from kvstg_test import KvCase, DamagedImage, data_of, peers  # noqa: E402

OFFICE = os.path.join(HERE, "..", "..", "interop", "office")


def setUpModule():
    kt.setUpModule()


def tearDownModule():
    kt.tearDownModule()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def olefile_streams(path):
    """The streams olefile reads whole from `path` (tolerating what it can), {path: sha256}."""
    with open(path, "rb") as f:
        raw = f.read()
    try:
        ole = olefile.OleFileIO(raw, raise_defects=olefile.DEFECT_FATAL)
    except Exception:
        return {}
    got = {}
    try:
        for parts in ole.listdir(streams=True, storages=False):
            try:
                data = ole.openstream(parts).read()
                if len(data) == ole.get_size(parts):
                    got["/".join(parts)] = sha(data)
            except Exception:
                pass
    finally:
        ole.close()
    return got


def libolecf_streams(path, folder):
    """The streams libolecf's olecfexport writes out, {path: sha256}; {} without the tool."""
    if shutil.which("olecfexport") is None:
        return {}
    subprocess.run(["olecfexport", "-t", folder, path], capture_output=True, timeout=120)
    got = {}
    top = folder + ".export"
    for base, dirs, files in os.walk(top):
        if "StreamData.bin" not in files:
            continue
        data_path = os.path.join(base, "StreamData.bin")
        if dirs and os.path.getsize(data_path) == 0:
            continue  # a storage: libolecf writes an empty file for it too
        name = re.sub(r"\\x([0-9a-fA-F]{2})", lambda m: chr(int(m.group(1), 16)), os.path.relpath(base, top))
        with open(data_path, "rb") as f:
            got[name] = sha(f.read())
    return got


# Damage, each made on a file's bytes with DamagedImage (v3 and v4).
def cut_header_chain(raw):
    img = DamagedImage(raw)
    struct.pack_into("<I", img.b, 0x30, 0xFFFFFFFE)  # the header names no first directory sector
    return bytes(img.b)


def directory_loop(raw):
    img = DamagedImage(raw)
    last = img.dir_sectors[-1]
    struct.pack_into("<I", img.b, img.fat_at(last), img.dir_sectors[0])
    return bytes(img.b)


def cut_short(fraction):
    return lambda raw: raw[:int(len(raw) * fraction)]


def cut_inside_fat(raw):
    img = DamagedImage(raw)
    last = max(img.fat_sectors)
    return raw[:img.offset(last) + img.ss // 2]


class Salvage(KvCase):
    def sources(self):
        """(name, bytes, {path: sha256} of every stream) of the files damaged below."""
        out = []
        for name in ("letter.doc", "sheet.xls"):
            with open(os.path.join(OFFICE, name), "rb") as f:
                raw = f.read()
            out.append((name, raw))
        for version, extra in ((3, []), (4, ["--sector-size", "4096"])):
            f = "tool%d.cfs" % version
            for i, size in enumerate((10, 300, 4095, 4096, 9000, 70000, 150000)):
                self.kv("put", *extra, f, "%s/s%d" % ("A/B" if i % 2 else "C", size), stdin=data_of(i, size))
            self.kv("mkdir", f, "Empty")
            out.append((f, self.read(f)))
        return [(n, raw, olefile_streams(self.write("orig-" + n, raw))) for n, raw in out]

    def salvaged(self, damaged, nothing_left_allowed=False):
        """The streams salvage recovers, {path: sha256}, and the run. Where no
        directory is left it fails with one line and leaves no file."""
        out = self.path("saved.cfs")
        if os.path.exists(out):
            os.remove(out)
        done = self.run_kvstg("salvage", damaged, out)
        self.assertIn(done.returncode, (0, 1), done.stderr)
        if nothing_left_allowed and not os.path.exists(out):
            self.assertRegex(done.stderr.decode(), r"\Akvstg: salvage [^\n]*: 0x80030109: no directory with a root "
                                                   r"entry is left in the file\n\Z")
            return {}, done
        self.assertTrue(os.path.exists(out), done.stderr)
        self.assertSound("saved.cfs")
        view = peers.olefile_view(out)
        return {e["path"]: e["sha256"] for e in view["entries"] if e["type"] == "stream"}, done

    def test_recovers_at_least_what_olefile_and_libolecf_recover(self):
        damages = [("cut header chain", cut_header_chain), ("directory loop", directory_loop),
                   ("cut in half", cut_short(0.5)), ("cut at 80%", cut_short(0.8)), ("cut inside its FAT", cut_inside_fat)]
        totals = {"ours": 0, "olefile": 0, "libolecf": 0}
        for name, raw, original in self.sources():
            for how, damage in damages:
                with self.subTest(file=name, damage=how):
                    damaged = self.write("damaged.cfs", damage(raw))
                    ours, done = self.salvaged(damaged, nothing_left_allowed=how.startswith("cut"))
                    theirs = {"olefile": olefile_streams(damaged),
                              "libolecf": libolecf_streams(damaged, self.path("lib-" + name + "-" + how))}
                    # Nothing copied differs from the original (what the tree no longer
                    # places is below lost+found, under its own name); peers count
                    # where they read the original.
                    by_name = {}
                    for p, h in original.items():
                        by_name.setdefault(p.rsplit("/", 1)[-1], set()).add(h)
                    wrong = {p: h for p, h in ours.items()
                             if (h not in by_name.get(p.rsplit("/", 1)[-1], ()) if p.startswith("lost+found/")
                                 else original.get(p) != h)}
                    self.assertEqual(wrong, {})
                    for peer, streams in theirs.items():
                        right = {p for p, h in streams.items() if original.get(p) == h}
                        self.assertEqual(right - set(ours), set(), "%s recovered more" % peer)
                        totals[peer] += len(right)
                    totals["ours"] += len(ours)
                    if how in ("cut header chain", "directory loop"):
                        # Nothing of the data is gone: all of it comes back.
                        self.assertEqual(ours, original, done.stderr)
                    lost = [l for l in done.stderr.decode().splitlines() if l.startswith("kvstg: salvage: lost ")]
                    self.assertEqual(done.returncode, 1 if lost or not os.path.exists(self.path("saved.cfs")) else 0)
        print("streams recovered from the damaged copies:", totals, file=sys.stderr)
        self.assertGreater(totals["ours"], max(totals["olefile"], totals["libolecf"]), totals)

    def test_a_file_that_does_not_open_says_so_and_names_each_loss(self):
        self.kv("put", "f.cfs", "S/kept", stdin=data_of("kept", 2000))
        self.kv("put", "f.cfs", "S/big", stdin=data_of("big", 20000))
        raw = self.read("f.cfs")
        img = DamagedImage(directory_loop(raw))
        # big's chain now leaves the file as well.
        start = struct.unpack_from("<I", img.b, img.find_entry("big") + 0x74)[0]
        struct.pack_into("<I", img.b, img.fat_at(start), 0x7FFFFF)
        damaged = self.write("damaged.cfs", bytes(img.b))
        ours, done = self.salvaged(damaged)
        err = done.stderr.decode().splitlines()
        self.assertEqual(done.returncode, 1)
        self.assertRegex(err[0], r"^kvstg: salvage: .*damaged.cfs does not open \(0x8003[0-9A-F]{4}: .*\); "
                                 r"reading its sectors as they stand$")
        self.assertIn("kvstg: salvage: lost S/big: its chain leads to sector 8388607, past the end of the file", err)
        self.assertRegex(err[-1], r"^kvstg: salvage: 1 stream recovered into .*saved.cfs; 1 element or link lost$")
        self.assertEqual(ours, {"S/kept": sha(data_of("kept", 2000))})
        # Nothing is left behind when nothing of a compound file is there.
        self.fails("salvage", self.write("text.txt", b"plain text\n" * 100), "none.cfs", code="0x800300FB",
                   says="not a compound file")
        self.assertFalse(os.path.exists(self.path("none.cfs")))

    def test_what_the_engine_refuses_is_sought_in_the_bytes(self):
        # The mini FAT's own chain loops: the engine reads no small stream,
        # yet every mini sector the chain reaches before the loop is there.
        tree = kt.fx.root([kt.fx.stream("s%02d" % i, data_of(i, 100 + i)) for i in range(12)] +
                          [kt.fx.stream("big", data_of("big", 5000))])
        img = DamagedImage(kt.fx.build(tree).to_bytes())
        first = struct.unpack_from("<I", img.b, 0x3C)[0]
        struct.pack_into("<I", img.b, img.fat_at(first), first)
        ours, done = self.salvaged(self.write("loop.cfs", bytes(img.b)))
        want = {"s%02d" % i: sha(data_of(i, 100 + i)) for i in range(12)}
        want["big"] = sha(data_of("big", 5000))
        self.assertEqual(ours, want, done.stderr)
        self.assertEqual(done.returncode, 0)


def main():
    import argparse
    parser = argparse.ArgumentParser()
    for tool in ("kvstg", "module", "register"):
        parser.add_argument("--" + tool, required=True)
    args, rest = parser.parse_known_args()
    kt.TOOLS.update((k, os.path.abspath(v)) for k, v in vars(args).items())
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
