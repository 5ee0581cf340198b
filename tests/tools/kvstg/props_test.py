#!/usr/bin/python3
"""End-to-end tests of `kvstg props`: properties set through the component
read back by the independent readers (olefile, gsf, Apache POI's HPSF), and
a document LibreOffice saved shown by the tool, changed by it and read back
by LibreOffice.

  props_test.py --kvstg KVSTG --module LIBKVSTG --register KVSTG_REGISTER [unittest arguments]
"""

import argparse
import datetime
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unicodedata
import unittest

import olefile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "..", "component", "properties", "fixtures")
POI_PROGRAM = os.path.join(HERE, "..", "..", "interop", "PoiProps.java")
POI_CLASSPATH = ":".join("/usr/share/java/%s.jar" % j for j in ("poi", "commons-collections4", "commons-math3",
                                                                 "commons-codec"))
TOOLS = {}
ENV = {}
RUN_DIR = None

USER_FMTID = "05d5cdd59c2e1b10939708002b2cf9ae"
SI_FMTID = bytes.fromhex("e0859ff2f94f6810ab9108002b27b3d9")
DSI_FMTID = bytes.fromhex("02d5cdd59c2e1b10939708002b2cf9ae")
VT_LPSTR, VT_FILETIME = 30, 64


def lpstr(text, codepage):
    """A VT_LPSTR's bytes after its type: the byte count, the text in the code page, its terminator."""
    data = text.encode("cp%d" % codepage if codepage not in (65001,) else "utf-8") + b"\0"
    return struct.pack("<I", len(data)) + data


def property_stream(fmtid, codepage, props):
    """A property-set stream of one section as another program writes it: the
    code page, then props [(propid, type, bytes after the type)]."""
    props = [(1, 2, struct.pack("<h", codepage - 65536 if codepage > 32767 else codepage))] + props
    table_size = 8 + 8 * len(props)
    body, offsets = b"", []
    for pid, vt, payload in props:
        offsets.append((pid, table_size + len(body)))
        value = struct.pack("<I", vt) + payload
        body += value + b"\0" * (-len(value) % 4)
    section = struct.pack("<II", table_size + len(body), len(props))
    section += b"".join(struct.pack("<II", pid, at) for pid, at in offsets) + body
    return struct.pack("<HHI16sI", 0xFFFE, 0, 0x00020006, bytes(16), 1) + fmtid + struct.pack("<I", 48) + section


def setUpModule():
    global RUN_DIR
    RUN_DIR = tempfile.TemporaryDirectory(prefix="kvstg-props-test-")
    ENV.update(os.environ, KVSTG_REGISTRY=os.path.join(RUN_DIR.name, "registry"), TMPDIR=RUN_DIR.name,
               TZ="America/New_York", LC_ALL="C.UTF-8")
    ENV.pop("KVSTG_ACP", None)
    reg = subprocess.run([TOOLS["register"], TOOLS["module"]], capture_output=True, env=ENV)
    if reg.returncode != 0:
        raise RuntimeError("registering the component failed: " + reg.stderr.decode(errors="replace"))


def tearDownModule():
    RUN_DIR.cleanup()


def filetime_iso(units):
    at = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(microseconds=units // 10)
    return at.strftime("%Y-%m-%dT%H:%M:%SZ")


def user_defined_section(path):
    """The user-defined properties as {name: (propid, type, value)}, parsed from
    the second section of the Document Summary Information stream as olefile
    hands out its bytes (olefile itself reads first sections only)."""
    ole = olefile.OleFileIO(path)
    try:
        data = ole.openstream("\x05DocumentSummaryInformation").read()
    finally:
        ole.close()
    sections = struct.unpack_from("<I", data, 24)[0]
    for i in range(sections):
        fmtid = data[28 + 20 * i:44 + 20 * i].hex()
        if fmtid != USER_FMTID:
            continue
        base = struct.unpack_from("<I", data, 44 + 20 * i)[0]
        count = struct.unpack_from("<I", data, base + 4)[0]
        offsets = dict(struct.unpack_from("<II", data, base + 8 + 8 * k) for k in range(count))
        codepage = struct.unpack_from("<H", data, base + offsets[1] + 4)[0] if 1 in offsets else 1252
        encoding = {1200: "utf-16-le", 65001: "utf-8"}.get(codepage, "cp%d" % codepage)
        names = {}
        at = base + offsets[0]
        for _ in range(struct.unpack_from("<I", data, at)[0]):
            pid, length = struct.unpack_from("<II", data, at + 4)
            unit = 2 if codepage == 1200 else 1
            names[pid] = data[at + 12:at + 12 + length * unit].decode(encoding).rstrip("\0")
            at += 8 + length * unit
            if codepage == 1200:
                at += (-length * unit) % 4
        out = {}
        for pid, name in names.items():
            at = base + offsets[pid]
            vt = struct.unpack_from("<I", data, at)[0] & 0xFFFF
            if vt == 3:
                value = struct.unpack_from("<i", data, at + 4)[0]
            elif vt == 11:
                value = struct.unpack_from("<h", data, at + 4)[0] != 0
            elif vt == 5:
                value = struct.unpack_from("<d", data, at + 4)[0]
            elif vt == 30:
                n = struct.unpack_from("<I", data, at + 4)[0]
                value = data[at + 8:at + 8 + n].decode(encoding).rstrip("\0")
            elif vt == 31:
                n = struct.unpack_from("<I", data, at + 4)[0]
                value = data[at + 8:at + 8 + 2 * n].decode("utf-16-le").rstrip("\0")
            elif vt == 64:
                value = filetime_iso(struct.unpack_from("<Q", data, at + 4)[0])
            else:
                value = "<type %d>" % vt
            out[name] = (pid, vt, value)
        return out
    return {}


def gsf_props(path, names):
    out = subprocess.run(["gsf", "props", path] + names, capture_output=True, env=ENV).stdout.decode()
    props = {}
    for line in out.splitlines():
        m = re.match(r"^(\S+): \t= (.*)$", line)
        if m:
            value = m.group(2)
            if value.startswith('"'):
                # C-escaped UTF-8 ("\303\274").
                value = value[1:-1].encode("latin-1").decode("unicode_escape").encode("latin-1").decode("utf-8")
            props[m.group(1)] = value
    return props


def poi_props(path):
    """Apache POI's HPSF view (the interop tests' peer program): its getters
    and every section's properties by id."""
    out = subprocess.run(["java", "-cp", POI_CLASSPATH, POI_PROGRAM, "read", path], capture_output=True, env=ENV)
    if out.returncode != 0:
        raise AssertionError("POI failed: " + out.stderr.decode(errors="replace"))
    view = json.loads(out.stdout.decode())
    view["by_id"] = {s["fmtid"]: {p["id"]: p["value"] for p in s["props"]} for s in view["sections"]}
    return view


class Props(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=RUN_DIR.name)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_kvstg(self, *args):
        return subprocess.run([TOOLS["kvstg"]] + list(args), capture_output=True, env=ENV, cwd=self.dir)

    def kv(self, *args):
        out = self.run_kvstg(*args)
        self.assertEqual(0, out.returncode, "kvstg %s: %s" % (" ".join(args), out.stderr.decode(errors="replace")))
        return out.stdout.decode()

    def props_json(self, *args):
        return json.loads(self.kv("props", "--json", *args))

    def new_file(self, name="doc.cfs"):
        out = subprocess.run([TOOLS["kvstg"], "put", name, "Contents"], input=b"body", capture_output=True,
                             env=ENV, cwd=self.dir)
        self.assertEqual(0, out.returncode, out.stderr)
        return self.path(name)

    def test_properties_set_by_the_tool_read_by_every_peer(self):
        path = self.new_file()
        standard = [("title", "Quarterly Z\u00fcrich report"), ("subject", "Finances"), ("author", "Jane Doe"),
                    ("keywords", "alpha beta"), ("comments", "Line one"), ("template", "Normal.dot"),
                    ("lastauthor", "John Roe"), ("revnumber", "7"), ("edittime", "90"), ("pages", "12"),
                    ("words", "3400"), ("characters", "20000"), ("appname", "kvStg"), ("security", "2"),
                    ("category", "Reports"), ("presformat", "A4"), ("manager", "Ann"), ("company", "ACME"),
                    ("bytes", "65536"), ("lines", "80"), ("paragraphs", "9"), ("slides", "4"), ("notes", "2"),
                    ("hiddenslides", "1"), ("mmclips", "3"), ("scalecrop", "true"), ("linksdirty", "false"),
                    ("created", "now"), ("lastsaved", "now")]
        for name, value in standard:
            self.kv("props", "set", "doc.cfs", "--", name, value)
        custom = [("text", "Client", "Acme \u00dcnited"), ("number", "Budget", "1250"),
                  ("boolean", "Approved", "yes"), ("date", "Due", "2023-01-02T08:30:00Z")]
        for kind, name, value in custom:
            self.kv("props", "set", "--type=" + kind, "doc.cfs", name, value)
        # Setting one again changes it in place.
        self.kv("props", "set", "--type=number", "doc.cfs", "budget", "1300")
        self.assertEqual("doc.cfs: sound\n", self.kv("check", "doc.cfs"))

        ole = olefile.OleFileIO(path)
        meta = ole.get_metadata()
        ole.close()
        expect_ole = {"title": "Quarterly Z\u00fcrich report".encode("cp1252"), "subject": b"Finances",
                      "author": b"Jane Doe", "keywords": b"alpha beta", "comments": b"Line one",
                      "template": b"Normal.dot", "last_saved_by": b"John Roe", "revision_number": b"7",
                      "total_edit_time": 5400, "num_pages": 12, "num_words": 3400, "num_chars": 20000,
                      "creating_application": b"kvStg", "security": 2, "category": b"Reports",
                      "presentation_target": b"A4", "manager": b"Ann", "company": b"ACME", "bytes": 65536,
                      "lines": 80, "paragraphs": 9, "slides": 4, "notes": 2, "hidden_slides": 1, "mm_clips": 3,
                      "scale_crop": True, "links_dirty": False, "codepage": 1252}
        self.assertEqual(expect_ole, {k: getattr(meta, k) for k in expect_ole})
        now = datetime.datetime.utcnow()
        self.assertLess(abs((meta.create_time - now).total_seconds()), 120)
        self.assertLess(abs((meta.last_saved_time - now).total_seconds()), 120)
        self.assertEqual({"Client": (3, 30, "Acme \u00dcnited"), "Budget": (4, 3, 1300), "Approved": (5, 11, True),
                          "Due": (6, 64, "2023-01-02T08:30:00Z")}, user_defined_section(path))

        g = gsf_props(path, ["dc:title", "dc:creator", "dc:subject", "dc:keywords", "dc:description",
                             "gsf:last-saved-by", "meta:editing-cycles", "gsf:page-count", "dc:publisher",
                             "Client", "Budget", "Approved", "Due"])
        self.assertEqual({"dc:title": "Quarterly Z\u00fcrich report", "dc:creator": "Jane Doe",
                          "dc:subject": "Finances", "dc:keywords": "alpha beta", "dc:description": "Line one",
                          "gsf:last-saved-by": "John Roe", "meta:editing-cycles": "7", "gsf:page-count": "12",
                          "dc:publisher": "ACME", "Client": "Acme \u00dcnited", "Budget": "1300",
                          "Approved": "TRUE", "Due": "2023-01-02T08:30:00Z"}, g)

        poi = poi_props(path)
        si = poi["by_id"]["{F29F85E0-4FF9-1068-AB91-08002B27B3D9}"]
        dsi = poi["by_id"]["{D5CDD502-2E9C-101B-9397-08002B2CF9AE}"]
        self.assertEqual({2: "Quarterly Z\u00fcrich report", 3: "Finances", 4: "Jane Doe", 5: "alpha beta",
                          6: "Line one", 7: "Normal.dot", 8: "John Roe", 9: "7", 14: 12, 15: 3400, 16: 20000,
                          18: "kvStg", 19: 2}, {k: si.get(k) for k in (2, 3, 4, 5, 6, 7, 8, 9, 14, 15, 16, 18, 19)})
        self.assertEqual({2: "Reports", 3: "A4", 4: 65536, 5: 80, 6: 9, 7: 4, 8: 2, 9: 1, 10: 3, 11: True, 14: "Ann",
                          15: "ACME", 16: False}, {k: dsi.get(k) for k in (2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15, 16)})
        self.assertEqual(90 * 600000000, poi["edit_time"])
        self.assertEqual(int(meta.create_time.replace(tzinfo=datetime.timezone.utc).timestamp()),
                         poi["created"] // 1000)
        due = int(datetime.datetime(2023, 1, 2, 8, 30, tzinfo=datetime.timezone.utc).timestamp() * 1000)
        self.assertEqual({"Client": "Acme \u00dcnited", "Budget": 1300, "Approved": True, "Due": due}, poi["custom"])

        # And the tool shows what it stored, with the standard types.
        shown = {(p["section"], p["name"]): p for p in self.props_json("doc.cfs")}
        title = shown[("{F29F85E0-4FF9-1068-AB91-08002B27B3D9}", "title")]
        self.assertEqual((2, "VT_LPSTR", "Quarterly Z\u00fcrich report"), (title["propid"], title["type"],
                                                                           title["value"]))
        due = shown[("{D5CDD505-2E9C-101B-9397-08002B2CF9AE}", "Due")]
        self.assertEqual(("%05DocumentSummaryInformation", "VT_FILETIME", "2023-01-02T08:30:00.0000000Z"),
                         (due["set"], due["type"], due["value"]))
        self.assertEqual(90, shown[("{F29F85E0-4FF9-1068-AB91-08002B27B3D9}", "edittime")]["value"])

    def test_a_document_summary_stream_with_the_summary_id_shows_what_it_holds(self):
        # Another writer put the Summary Information id on the first section
        # of the Document Summary stream: the stream is listed as the set it
        # names, with its own properties, and a change keeps it readable.
        path = self.new_file()
        self.kv("props", "set", "doc.cfs", "title", "Own title")
        self.kv("props", "set", "doc.cfs", "company", "ACME")
        ole = olefile.OleFileIO(path, write_mode=True)
        data = bytearray(ole.openstream("\x05DocumentSummaryInformation").read())
        data[28:44] = bytes.fromhex("e0859ff2f94f6810ab9108002b27b3d9")
        ole.write_stream("\x05DocumentSummaryInformation", bytes(data))
        ole.close()
        shown = self.props_json("doc.cfs")
        self.assertEqual(["%05SummaryInformation", "%05DocumentSummaryInformation"],
                         sorted({p["set"] for p in shown}, reverse=True))
        self.assertEqual([("{D5CDD502-2E9C-101B-9397-08002B2CF9AE}", "ACME")],
                         [(p["section"], p["value"]) for p in shown if p["name"] == "company"])
        self.assertEqual(["Own title"], [p["value"] for p in shown if p["name"] == "title"])
        self.kv("props", "set", "doc.cfs", "manager", "Ann")
        self.assertEqual("doc.cfs: sound\n", self.kv("check", "doc.cfs"))
        ole = olefile.OleFileIO(path)
        meta = ole.get_metadata()
        header = ole.openstream("\x05DocumentSummaryInformation").read(44)
        ole.close()
        self.assertEqual((b"Own title", b"ACME", b"Ann"), (meta.title, meta.company, meta.manager))
        self.assertEqual("02d5cdd59c2e1b10939708002b2cf9ae", header[28:44].hex())

    def test_texts_under_a_utf8_code_page_are_stored_whole(self):
        # In UTF-8 a character takes up to four bytes: each text is stored
        # exactly, with nothing cut and nothing after it.
        utf8 = dict(ENV, KVSTG_ACP="65001")
        texts = {"title": "\u65e5\u672c \u2603", "author": "\u2603\u2603\u2603", "company": "\U0001F600 " * 40}
        out = subprocess.run([TOOLS["kvstg"], "put", "u.cfs", "Contents"], input=b"body", capture_output=True,
                             env=utf8, cwd=self.dir)
        self.assertEqual(0, out.returncode, out.stderr)
        for name, value in list(texts.items()) + [("Client", "\u2603 Acme")]:
            out = subprocess.run([TOOLS["kvstg"], "props", "set", "u.cfs", name, value], capture_output=True,
                                 env=utf8, cwd=self.dir)
            self.assertEqual(0, out.returncode, out.stderr)
        ole = olefile.OleFileIO(self.path("u.cfs"))
        meta = ole.get_metadata()
        ole.close()
        self.assertEqual(65001, meta.codepage & 0xFFFF)
        self.assertEqual({k: v.encode("utf-8") for k, v in texts.items()},
                         {"title": meta.title, "author": meta.author, "company": meta.company})
        self.assertEqual("\u2603 Acme", user_defined_section(self.path("u.cfs"))["Client"][2])

    def test_libreoffice_document_shows_every_property(self):
        shown = self.props_json(os.path.join(FIXTURES, "writer.doc"))
        values = {(p["section"][1:9], p["propid"]): (p["name"], p["type"], p["value"]) for p in shown}
        si, user = "F29F85E0", "D5CDD505"
        self.assertEqual(("title", "VT_LPSTR", "Quarterly Z\u00fcrich report"), values[(si, 2)])
        self.assertEqual("Jane Doe", values[(si, 4)][2])
        self.assertEqual("Comments \u2603 here", values[(si, 6)][2])
        self.assertEqual("John Roe", values[(si, 8)][2])
        self.assertEqual("7", values[(si, 9)][2])
        self.assertEqual(90, values[(si, 10)][2])
        self.assertEqual(("comments", "VT_LPSTR", "Comments \u2603 here"), values[(si, 6)])
        self.assertEqual("2021-03-04T05:06:08.0000000Z", values[(si, 12)][2])
        self.assertEqual("2022-07-08T09:10:12.0000000Z", values[(si, 13)][2])
        # Every custom property, the one under PROPID 2 included.
        self.assertEqual({2: ("Approved", "VT_BOOL", True), 3: ("Budget", "VT_R8", 1250),
                          4: ("Client", "VT_LPSTR", "Acme \u00dcnited"),
                          5: ("Due", "VT_FILETIME", "2023-01-02T00:00:00.0000000Z")},
                         {pid: v for (s, pid), v in values.items() if s == user})
        readable = self.kv("props", os.path.join(FIXTURES, "writer.doc"))
        self.assertRegex(readable, r"(?m)^%05SummaryInformation \{F29F85E0-4FF9-1068-AB91-08002B27B3D9\} "
                                   r"Summary Information \(code page 65001\)$")
        self.assertRegex(readable, r"(?m)^ +2  title +VT_LPSTR +Quarterly Z\u00fcrich report$")
        self.assertRegex(readable, r"(?m)^ +2  Approved +VT_BOOL +true$")

    @unittest.skipUnless(shutil.which("soffice"), "LibreOffice is not installed")
    def test_libreoffice_reads_a_document_the_tool_changed(self):
        shutil.copy(os.path.join(FIXTURES, "writer.doc"), self.path("w.doc"))
        self.kv("props", "set", "w.doc", "title", "Changed title")
        self.kv("props", "set", "w.doc", "Client", "Globex")
        self.kv("props", "set", "--type=number", "w.doc", "Phase", "3")
        self.kv("props", "set", "--type=boolean", "w.doc", "Approved", "false")  # under PROPID 2 until now
        self.kv("props", "set", "w.doc", "revnumber", "8")
        profile = os.path.join(self.dir, "profile")
        out = subprocess.run(["soffice", "--headless", "-env:UserInstallation=file://" + profile, "--convert-to",
                              "fodt", "--outdir", self.dir, self.path("w.doc")],
                             capture_output=True, env=dict(ENV, HOME=profile, TZ="UTC"), timeout=240)
        self.assertEqual(0, out.returncode, out.stderr)
        with open(self.path("w.fodt"), encoding="utf-8") as f:
            meta = f.read().split("<office:meta>")[1].split("</office:meta>")[0]
        self.assertIn("<dc:title>Changed title</dc:title>", meta)
        self.assertIn("<meta:initial-creator>Jane Doe</meta:initial-creator>", meta)
        self.assertIn("<meta:editing-cycles>8</meta:editing-cycles>", meta)
        user = dict(re.findall(r'<meta:user-defined meta:name="([^"]+)"[^>]*>([^<]*)<', meta))
        self.assertEqual({"Approved": "false", "Budget": "1250", "Client": "Globex",
                          "Due": "2023-01-02T00:00:00", "Phase": "3"}, user)

    def foreign_sets(self):
        """A file whose Summary Information is UTF-8 (a title 1252 cannot hold) and whose Document
        Summary Information is in code page 932 (a Japanese company), as other writers leave them."""
        self.new_file()
        for name, data in (("%05SummaryInformation", property_stream(SI_FMTID, 65001, [
                               (2, VT_LPSTR, lpstr("Snow \u2603 report", 65001)),
                               (4, VT_LPSTR, lpstr("Ren\u00e9e", 65001)),
                               (12, VT_FILETIME, struct.pack("<Q", 132588756671234567))])),
                           ("%05DocumentSummaryInformation", property_stream(DSI_FMTID, 932, [
                               (15, VT_LPSTR, lpstr("\u682a\u5f0f\u4f1a\u793e\u30a2\u30eb\u30d5\u30a1", 932))]))):
            out = subprocess.run([TOOLS["kvstg"], "put", "doc.cfs", name], input=data, capture_output=True, env=ENV,
                                 cwd=self.dir)
            self.assertEqual(0, out.returncode, out.stderr)
        return self.path("doc.cfs")

    def shown(self, *args):
        return {(p["section"][1:9], p["propid"]): p for p in self.props_json(*args)}

    def test_types_as_stored_and_texts_through_their_sets_code_page(self):
        self.foreign_sets()
        shown = self.shown("doc.cfs")
        si, dsi = "F29F85E0", "D5CDD502"
        self.assertEqual([("title", "VT_LPSTR", "Snow \u2603 report", 65001), ("author", "VT_LPSTR", "Ren\u00e9e", 65001),
                          ("created", "VT_FILETIME", "2021-02-27T05:01:07.1234567Z", 65001),
                          ("company", "VT_LPSTR", "\u682a\u5f0f\u4f1a\u793e\u30a2\u30eb\u30d5\u30a1", 932)],
                         [(p["name"], p["type"], p["value"], p["codepage"])
                          for p in (shown[(si, 2)], shown[(si, 4)], shown[(si, 12)], shown[(dsi, 15)])])
        # Columns line up by what the names take on a terminal.
        self.kv("props", "set", "--type=integer", "doc.cfs", "\u756a\u53f7", "1")
        self.kv("props", "set", "--type=integer", "doc.cfs", "Number", "2")
        lines = [l for l in self.kv("props", "doc.cfs").splitlines() if l.startswith("      ")]
        user = [l for l in lines if "VT_I4" in l]
        self.assertEqual(2, len(user))
        columns = {sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in l[:l.index("VT_I4")])
                   for l in user}
        self.assertEqual(1, len(columns), user)

    def test_texts_are_written_in_the_code_page_of_their_set(self):
        path = self.foreign_sets()
        self.kv("props", "set", "doc.cfs", "title", "Snow \u2603 again")
        self.kv("props", "set", "doc.cfs", "company", "\u65e5\u672c\u682a\u5f0f")
        ole = olefile.OleFileIO(path)
        try:
            si = ole.openstream("\x05SummaryInformation").read()
            dsi = ole.openstream("\x05DocumentSummaryInformation").read()
        finally:
            ole.close()
        self.assertIn(lpstr("Snow \u2603 again", 65001), si)
        self.assertIn(lpstr("Ren\u00e9e", 65001), si, "the other texts stay as they were")
        self.assertIn(lpstr("\u65e5\u672c\u682a\u5f0f", 932), dsi)
        shown = self.shown("doc.cfs")
        self.assertEqual(("VT_LPSTR", "Snow \u2603 again"), (shown[("F29F85E0", 2)]["type"], shown[("F29F85E0", 2)]["value"]))
        self.assertEqual("2021-02-27T05:01:07.1234567Z", shown[("F29F85E0", 12)]["value"])
        # User-defined texts too, in LibreOffice's UTF-8 set.
        shutil.copy(os.path.join(FIXTURES, "writer.doc"), self.path("w.doc"))
        self.kv("props", "set", "w.doc", "Note", "\u00fcber \u2603")
        self.kv("props", "set", "w.doc", "client", "Globex \u2603")
        self.assertEqual({"Note": (6, VT_LPSTR, "\u00fcber \u2603"), "Client": (4, VT_LPSTR, "Globex \u2603")},
                         {k: v for k, v in user_defined_section(self.path("w.doc")).items() if k in ("Note", "Client")})
        # Refused only where the set's own code page lacks a character, and said so.
        with open(path, "rb") as f:
            before = f.read()
        for args, code_page in ((["doc.cfs", "company", "Snow \u2603"], "the set's code page 932"),
                                (["new.cfs", "title", "Snow \u2603"], "the ANSI code page 1252")):
            if args[0] == "new.cfs":
                self.new_file("new.cfs")
            out = self.run_kvstg("props", "set", *args)
            self.assertEqual(1, out.returncode)
            self.assertRegex(out.stderr.decode(), r"^kvstg: props set: \w+: .* has characters %s[^\n]* cannot hold\n\Z"
                             % re.escape(code_page))
        with open(path, "rb") as f:
            self.assertEqual(before, f.read())

    def test_standard_names_in_any_letter_case_and_typed_user_defined_values(self):
        self.new_file()
        for name, value in (("Title", "T"), ("AUTHOR", "A"), ("EditTime", "95"), ("Pages", "3")):
            self.kv("props", "set", "doc.cfs", name, value)
        # (type, value given, type stored, value shown)
        typed = [("text", "words", "VT_LPSTR", "words"), ("integer", "-12", "VT_I4", -12),
                 ("real", "1250.75", "VT_R8", 1250.75), ("bool", "no", "VT_BOOL", False),
                 ("date", "1970-01-02", "VT_FILETIME", "1970-01-02T00:00:00.0000000Z"),
                 ("filetime", "2020-02-29T23:59:59.9999999Z", "VT_FILETIME", "2020-02-29T23:59:59.9999999Z"),
                 ("filetime", "1", "VT_FILETIME", "1601-01-01T00:00:00.0000001Z"),
                 ("number", "7", "VT_I4", 7), ("boolean", "true", "VT_BOOL", True)]
        for i, (kind, value, _, _) in enumerate(typed):
            self.kv("props", "set", "--type=" + kind, "doc.cfs", "p%d" % i, value)
        self.kv("props", "set", "--custom", "doc.cfs", "Title", "user-defined")
        shown = self.props_json("doc.cfs")
        by_name = {(p["section"][1:9], p["name"]): p for p in shown}
        self.assertEqual(["T", "A", 95, 3], [by_name[("F29F85E0", n)]["value"] for n in ("title", "author", "edittime",
                                                                                           "pages")])
        self.assertEqual([(t, v) for _, _, t, v in typed],
                         [(by_name[("D5CDD505", "p%d" % i)]["type"], by_name[("D5CDD505", "p%d" % i)]["value"])
                          for i in range(len(typed))])
        self.assertEqual("user-defined", by_name[("D5CDD505", "Title")]["value"])
        self.assertEqual(1, sum(1 for p in shown if p["name"] in ("Title", "title")
                                and p["section"].startswith("{D5CDD505")), "one user-defined Title")
        # The peers read the same values.
        custom = poi_props(self.path("doc.cfs"))["custom"]
        self.assertEqual((-12, 1250.75, False, 7), (custom["p1"], custom["p2"], custom["p3"], custom["p7"]))
        self.assertEqual({"p0": (3, 30, "words"), "p2": (5, 5, 1250.75), "p5": (8, 64, "2020-02-29T23:59:59Z")},
                         {k: v for k, v in user_defined_section(self.path("doc.cfs")).items() if k in ("p0", "p2", "p5")})
        ole = olefile.OleFileIO(self.path("doc.cfs"))
        self.assertEqual((b"T", 95 * 60), (ole.get_metadata().title, ole.get_metadata().total_edit_time))
        ole.close()

    def test_storage_below_the_root_has_its_own_sets(self):
        self.new_file()
        self.kv("mkdir", "doc.cfs", "Sub")
        self.kv("props", "set", "doc.cfs", "Sub", "title", "Inner")
        inner = self.props_json("doc.cfs", "Sub")
        self.assertEqual(["Inner"], [p["value"] for p in inner if p["name"] == "title"])
        self.assertEqual([], self.props_json("doc.cfs"))

    def test_a_damaged_set_does_not_hide_the_others(self):
        self.new_file()
        self.kv("props", "set", "doc.cfs", "title", "Lost")
        self.kv("props", "set", "doc.cfs", "company", "Shown")
        out = subprocess.run([TOOLS["kvstg"], "put", "doc.cfs", "%05SummaryInformation"], input=b"\xfe\xff" + b"\0" * 30,
                             capture_output=True, env=ENV, cwd=self.dir)
        self.assertEqual(0, out.returncode, out.stderr)
        out = self.run_kvstg("props", "--json", "doc.cfs")
        self.assertEqual(1, out.returncode)
        self.assertEqual(["Shown"], [p["value"] for p in json.loads(out.stdout) if p["name"] == "company"])
        self.assertRegex(out.stderr.decode(), r"^kvstg: props doc.cfs: open set \{F29F85E0-[^\n]*"
                                              r"%05SummaryInformation is damaged[^\n]*\n\Z")
        # A change to the damaged set is refused and the set left as it was for
        # a program that can read it; the other set stays readable.
        with open(self.path("doc.cfs"), "rb") as f:
            before = f.read()
        out = self.run_kvstg("props", "set", "doc.cfs", "title", "New")
        self.assertEqual(1, out.returncode)
        self.assertIn("%05SummaryInformation is damaged", out.stderr.decode())
        with open(self.path("doc.cfs"), "rb") as f:
            self.assertEqual(before, f.read())
        ole = olefile.OleFileIO(self.path("doc.cfs"))
        damaged = ole.openstream("\x05SummaryInformation").read()
        meta = ole.get_metadata()
        ole.close()
        self.assertEqual(b"\xfe\xff" + b"\0" * 30, damaged)
        self.assertEqual(b"Shown", meta.company)

    def test_failures_of_a_set_say_what_is_wrong(self):
        # A set over the size the platform reads, and one in a code page it
        # cannot convert: the message says so, not "not a valid compound file"
        # or a bare system error.
        path = self.new_file()
        self.kv("props", "set", "doc.cfs", "title", "T")
        ole = olefile.OleFileIO(path, write_mode=True)
        data = bytearray(ole.openstream("\x05SummaryInformation").read())
        base = struct.unpack_from("<I", data, 44)[0]
        for k in range(struct.unpack_from("<I", data, base + 4)[0]):
            pid, offset = struct.unpack_from("<II", data, base + 8 + 8 * k)
            if pid == 1:
                struct.pack_into("<H", data, base + offset + 4, 37)  # an EBCDIC page
        ole.write_stream("\x05SummaryInformation", bytes(data))
        ole.close()
        shown = {p["name"]: p["value"] for p in self.props_json("doc.cfs")}
        self.assertEqual(None, shown["title"])
        self.assertRegex(self.kv("props", "doc.cfs"), r"(?m)^ +2  title +VT_LPSTR +<not convertible from code page 37>$")
        out = self.run_kvstg("props", "set", "doc.cfs", "title", "X")
        self.assertEqual(1, out.returncode)
        self.assertRegex(out.stderr.decode(), r"^kvstg: props set doc.cfs: save Summary Information: 0x80070459: "
                                              r"the texts of the property set %05SummaryInformation cannot be converted "
                                              r"between its code page 37 and the ANSI code page 1252\n\Z")

        big = self.path("big.bin")
        with open(big, "wb") as f:
            f.write(bytes(data) + b"\0" * (17 << 20))
        self.kv("put", "doc.cfs", "%05SummaryInformation", big)
        for args in (["props", "doc.cfs"], ["props", "set", "doc.cfs", "title", "X"]):
            out = self.run_kvstg(*args)
            self.assertEqual(1, out.returncode, args)
            self.assertRegex(out.stderr.decode(), r"^kvstg: [^\n]*: 0x800300FB: the property set %05SummaryInformation "
                                                  r"holds " + str(len(data) + (17 << 20)) +
                             r" bytes, more than the 16 MiB \(16777216 bytes\) a property set may hold\n\Z", args)

    def test_refusals_change_nothing(self):
        path = self.new_file()
        self.kv("props", "set", "doc.cfs", "title", "Kept")
        with open(path, "rb") as f:
            before = hashlib.sha256(f.read()).hexdigest()
        cases = [
            (["--type=date", "doc.cfs", "Due", "2023-02-29"], "is no date"),
            (["--type=date", "doc.cfs", "Due", "1600-12-31"], "is no date"),  # before FILETIMEs begin
            (["--type=real", "doc.cfs", "R", "1e999"], "is no real number"),
            (["--type=filetime", "doc.cfs", "F", "2020-01-01T00:00:00.12345678Z"], "is no date"),
            (["doc.cfs", "edittime", "-5"], "is no number of minutes"),
            (["doc.cfs", "thumbnail", "x"], "does not set it"),
            (["--type=boolean", "doc.cfs", "Ok", "maybe"], "is no truth value"),
            (["--type=number", "doc.cfs", "N", "1.5"], "is no whole number"),
            (["--type=number", "doc.cfs", "N", "4294967296"], "is no whole number"),
            (["doc.cfs", "pages", "many"], "is no whole number"),
            (["doc.cfs", "title", "Snow \u2603"], "the set's code page 1252 cannot hold"),
            (["doc.cfs", "created", "2020-01-01"], "only be recorded as 'now'"),
            (["--type=money", "doc.cfs", "N", "1"], "unknown option --type=money"),
            (["doc.cfs", "title"], "usage: kvstg props"),
            (["missing.cfs", "title", "x"], "0x80030002"),
        ]
        for args, message in cases:
            out = self.run_kvstg("props", "set", *args)
            self.assertEqual(2 if "option" in message or "usage" in message else 1, out.returncode, args)
            self.assertRegex(out.stderr.decode(), r"^kvstg: [^\n]*%s[^\n]*\n\Z" % re.escape(message), args)
        with open(path, "rb") as f:
            self.assertEqual(before, hashlib.sha256(f.read()).hexdigest())
        out = self.run_kvstg("props", os.path.join(self.dir, "missing.cfs"))
        self.assertEqual(1, out.returncode)


def main():
    parser = argparse.ArgumentParser()
    for tool in ("kvstg", "module", "register"):
        parser.add_argument("--" + tool, required=True)
    args, rest = parser.parse_known_args()
    TOOLS.update((k, os.path.abspath(v)) for k, v in vars(args).items())
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
