#!/usr/bin/python3
"""End-to-end tests of the commands that show and take out what a file
holds: kvstg info, cat --hex/--offset/--length and export, on the real files
of the interop corpus and on damaged copies made here, checked against
olefile and xxd.

  inspect_test.py --kvstg KVSTG --module LIBKVSTG --register KVSTG_REGISTER [unittest arguments]
"""

import hashlib
import os
import pty
import re
import struct
import subprocess
import sys
import unittest

import olefile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kvstg_test as kt  # noqa: E402
from kvstg_test import KvCase, DamagedImage, data_of, fx, peers  # noqa: E402

OFFICE = os.path.join(HERE, "..", "..", "interop", "office")
CORPUS = os.path.join(HERE, "..", "..", "interop", "corpus")
REAL_FILES = [os.path.join(OFFICE, n) for n in ("letter.doc", "sheet.xls")] + \
             [os.path.join(CORPUS, n) for n in ("good_v3.cfb", "good_v4.cfb", "good_cutoff.cfb",
                                                "difat_ends_with_free.cfb", "v3_size_high_bits.cfb")]


def setUpModule():
    kt.setUpModule()


def tearDownModule():
    kt.tearDownModule()


def info_fields(text):
    return dict(re.findall(r"^([a-zA-Z][^:\n]*):\s+(.*)$", text, re.M))


class Info(KvCase):
    def test_the_header_and_root_as_olefile_reads_them(self):
        for f in REAL_FILES:
            with self.subTest(file=os.path.basename(f)):
                out = self.run_kvstg("info", f)
                self.assertEqual((out.returncode, out.stderr), (0, b""))
                got = info_fields(out.stdout.decode())
                ole = olefile.OleFileIO(f)
                try:
                    want = {
                        "version": "%d (minor 0x%04X)" % (ole.dll_version, ole.minor_version),
                        "byte order": "0x%04X" % ole.byte_order,
                        "sector size": "%d bytes (shift %d)" % (ole.sector_size, ole.sector_shift),
                        "mini sector size": "%d bytes (shift %d)" % (ole.mini_sector_size, ole.mini_sector_shift),
                        "mini stream cutoff": "%d bytes" % ole.mini_stream_cutoff_size,
                        "FAT sectors": str(ole.num_fat_sectors),
                        "transaction": str(ole.transaction_signature_number),
                        "root class id": "{%s}" % (ole.root.clsid or "00000000-0000-0000-0000-000000000000"),
                        "root state bits": "0x%08X" % ole.root.dwUserFlags,
                    }
                    self.assertEqual({k: got.get(k) for k in want}, want)
                    self.assertTrue(got["mini FAT sectors"].startswith("%d, first " % ole.num_mini_fat_sectors))
                    self.assertTrue(got["DIFAT sectors"].startswith("%d, first " % ole.num_difat_sectors))
                    self.assertIn("first sector %d " % ole.first_dir_sector, got["directory sectors"])
                    self.assertEqual(got["file size"], "%d bytes" % os.path.getsize(f))
                    self.assertTrue(got["size by the FAT"].endswith(": the file's size"), got["size by the FAT"])
                    self.assertRegex(got["check"], r"^sound")
                finally:
                    ole.close()

    def test_sizes_that_disagree_and_warnings_check_gives(self):
        whole = fx.build(fx.root([fx.stream("s", data_of("s", 5000))]), version=4).to_bytes()
        cases = [  # (bytes, exit status, what "size by the FAT" says, a line of the check)
            (whole[:-4096], 1, r"4096 bytes more than the file holds: it is cut short", r"^  stream 's': chain leaves the file"),
            (whole + bytes(1000), 0, r"1000 bytes fewer than the file holds", None),
            (open(os.path.join(OFFICE, "letter.doc"), "rb").read(), 0, r"the file's size",
             r"^  warning: header: minor version is 0x003B"),
        ]
        for raw, status, size, line in cases:
            with self.subTest(size=size):
                f = self.write("f.cfs", raw)
                out = self.run_kvstg("info", f)
                self.assertEqual(out.returncode, status, out.stdout.decode())
                text = out.stdout.decode()
                self.assertRegex(info_fields(text)["size by the FAT"], size)
                if line:
                    self.assertRegex(text, "(?m)" + line)
        # A file the engine cannot open still shows its header.
        img = DamagedImage(whole)
        struct.pack_into("<I", img.b, 0x30, 0x7FFF)  # the directory's first sector lies past the end
        out = self.run_kvstg("info", self.write("bad.cfs", bytes(img.b)))
        self.assertEqual(out.returncode, 1)
        self.assertEqual(info_fields(out.stdout.decode())["version"], "4 (minor 0x003E)")
        self.assertIn("no root entry", out.stdout.decode())
        self.fails("info", self.write("text.txt", b"hello\n"), code="0x800300FB", says="not a compound file")
        self.fails("info", self.write("text2.txt", b"x" * 600), code="0x800300FB", says="no compound-file signature")
        self.fails("info", self.path("missing.cfs"), says="missing.cfs")


class Cat(KvCase):
    def test_hex_offset_and_length_as_xxd_gives_them(self):
        data = bytes(range(256)) * 20 + b"tail"
        self.kv("put", "f.cfs", "S/data", stdin=data)
        self.kv("put", "f.cfs", "empty", stdin=b"")
        xxd = lambda *a: subprocess.run(["xxd", *a], input=data, capture_output=True, check=True).stdout
        self.assertEqual(self.kv("cat", "--hex", "f.cfs", "S/data"), xxd())
        for offset, length in [(0, 1), (5, 21), (4096, 300), (5119, 100), (5124, 10), ("0x100", "0x11")]:
            with self.subTest(offset=offset, length=length):
                o, n = int(str(offset), 0), int(str(length), 0)
                self.assertEqual(self.kv("cat", "--hex", "--offset", str(offset), "--length", str(length), "f.cfs",
                                         "S/data"), xxd("-s", str(o), "-l", str(n)) if o < len(data) else b"")
                self.assertEqual(self.kv("cat", "--offset=%s" % offset, "--length=%s" % length, "f.cfs", "S/data"),
                                 data[o:o + n])
        self.assertEqual(self.kv("cat", "--offset", "5000", "f.cfs", "S/data"), data[5000:])
        self.assertEqual(self.kv("cat", "--hex", "f.cfs", "empty"), b"")
        self.fails("cat", "--offset", "5125", "f.cfs", "S/data", says=r"past the end of S/data \(5124 bytes\)")
        self.fails("cat", "--length", "-1", "f.cfs", "S/data", says="takes a number of bytes", status=2)
        self.fails("cat", "--offset", "12x", "f.cfs", "S/data", says="takes a number of bytes", status=2)


class Export(KvCase):
    def tree_on_disk(self, folder):
        out = {}
        for base, dirs, files in os.walk(folder):
            rel = os.path.relpath(base, folder)
            for d in dirs:
                out[os.path.normpath(os.path.join(rel, d))] = None
            for n in files:
                with open(os.path.join(base, n), "rb") as f:
                    out[os.path.normpath(os.path.join(rel, n))] = hashlib.sha256(f.read()).hexdigest()
        return out

    def test_every_stream_of_real_files_as_olefile_reads_it(self):
        for f in REAL_FILES:
            with self.subTest(file=os.path.basename(f)):
                folder = self.path(os.path.basename(f) + ".out")
                self.assertEqual(self.kv("export", f, folder), b"")
                escape = lambda p: "/".join(re.sub(r"[\x00-\x1f%\x7f]", lambda m: "%%%02X" % ord(m.group()), n)
                                            for n in p.split("/"))
                want = {escape(e["path"]): e.get("sha256") for e in peers.olefile_view(f)["entries"]}
                self.assertEqual(self.tree_on_disk(folder), want)

    def test_names_paths_below_a_storage_and_nothing_replaced(self):
        tree = fx.root([fx.stream(".", b"dot"), fx.stream("..", b"dots"), fx.stream("a/b", b"slash"),
                        fx.storage("S", [fx.stream("x\x01%", b"ctl"), fx.storage("Empty")],
                                   mtime=kt.filetime("2020-05-06T07:08:09.5Z"))])
        f = self.write("f.cfs", fx.build(tree).to_bytes())
        self.kv("export", f, "out")
        self.assertEqual(self.tree_on_disk(self.path("out")), {
            "%2E": hashlib.sha256(b"dot").hexdigest(), "%2E%2E": hashlib.sha256(b"dots").hexdigest(),
            "a%2Fb": hashlib.sha256(b"slash").hexdigest(), "S": None, "S/Empty": None,
            "S/x%01%25": hashlib.sha256(b"ctl").hexdigest()})
        self.assertEqual(os.stat(self.path("out/S")).st_mtime_ns, 1588748889500000000)
        self.kv("export", f, "S", "below")
        self.assertEqual(sorted(self.tree_on_disk(self.path("below"))), ["Empty", "x%01%25"])
        before = self.tree_on_disk(self.path("out"))
        self.fails("export", f, "out", says=r"exists; export writes new files only")
        self.assertEqual(self.tree_on_disk(self.path("out")), before)
        self.fails("export", f, "S/x%01%25", "x", code=kt.STG_E_FILENOTFOUND, says="a stream, not a storage")

    def test_what_cannot_be_read_is_named_and_the_rest_exported(self):
        self.kv("put", "f.cfs", "S/big", stdin=data_of("big", 20000))
        self.kv("put", "f.cfs", "S/small", stdin=b"small")
        img = DamagedImage(self.read("f.cfs"))
        start = struct.unpack_from("<I", img.b, img.find_entry("big") + 0x74)[0]
        struct.pack_into("<I", img.b, img.fat_at(img.fat(start)), start)  # a loop in big's chain
        f = self.write("damaged.cfs", bytes(img.b))
        out = self.run_kvstg("export", f, "out")
        self.assertEqual(out.returncode, 1)
        self.assertRegex(out.stderr.decode(), r"\Akvstg: export: S/big: %s: [^\n]+\n"
                                              r"kvstg: export: 1 element could not be read; the rest is in out\n\Z"
                         % kt.STG_E_DOCFILECORRUPT)
        self.assertEqual(self.tree_on_disk(self.path("out")), {"S": None, "S/small": hashlib.sha256(b"small").hexdigest()})


class Progress(KvCase):
    def on_terminal(self, *args):
        """Runs kvstg with standard error on a terminal; returns what the terminal showed."""
        master, slave = pty.openpty()
        try:
            out = subprocess.run([kt.TOOLS["kvstg"], *args], stderr=slave, stdout=subprocess.PIPE, env=kt.ENV,
                                 cwd=self.dir, timeout=300)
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
        self.assertEqual(out.returncode, 0, shown)
        return shown

    def test_long_work_shows_progress_on_a_terminal_unless_quiet(self):
        big = self.write("big", data_of("big", 3 * 1024 * 1024))
        self.kv("put", "f.cfs", "S/big", big)
        for args in (["export", "f.cfs", "out%d"], ["cp", "f.cfs", "/", "c%d.cfs", "/"], ["salvage", "f.cfs", "s%d.cfs"],
                     ["put", "g%d.cfs", "big", big]):
            with self.subTest(command=args[0]):
                shown = self.on_terminal(*[a.replace("%d", "1") for a in args])
                self.assertIn(b"100%", shown)
                quiet = self.on_terminal(args[0], "--quiet", *[a.replace("%d", "2") for a in args[1:]])
                self.assertNotIn(b"%", quiet)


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
