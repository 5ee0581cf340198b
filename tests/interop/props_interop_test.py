"""Property sets both ways with the independent readers and writers.

OursReadByPeers: kvprops-make writes the three document sets (Summary,
Document Summary, user-defined as its second section) in ANSI 1252, UTF-8
65001 and Unicode sets, from the one description below; olefile (first
sections), libolecf (every section), gsf and Apache POI's HPSF read them and
each value they can tell is compared with the description.

PeersReadByUs: files written by HPSF and documents LibreOffice saved are read
by kvprops-dump and compared with what those programs were given.

  props_interop_test.py --make KVPROPS_MAKE --dump KVPROPS_DUMP [unittest args]
"""

import argparse
import datetime
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

import olefile

TOOLS = {}

SI = "{F29F85E0-4FF9-1068-AB91-08002B27B3D9}"
DSI = "{D5CDD502-2E9C-101B-9397-08002B2CF9AE}"
UD = "{D5CDD505-2E9C-101B-9397-08002B2CF9AE}"
PROPSETFLAG_ANSI = 2
POI_CLASSPATH = ":".join("/usr/share/java/" + j for j in ("poi.jar", "commons-collections4.jar", "commons-math3.jar"))
POI_PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "PoiProps.java")

CREATED = 133444736000000000  # 2023-11-14 22:13:20 UTC as a FILETIME
EDIT_TIME = 54000000000  # 90 minutes, a duration
DIB = bytes([8, 0, 0, 0]) + bytes(range(1, 41))  # CF_DIB, then the image bytes


def filetime_to_datetime(ft):
    return datetime.datetime(1601, 1, 1) + datetime.timedelta(microseconds=ft // 10)


def sets_for(variant):
    """The three sets as (fmtid, [(id, name or None, type, value)]). Texts use
    what each code page holds."""
    fancy = variant != "ansi"
    name = "Zoë Author ☃ 日本" if fancy else "Zoë Author"
    company = "Acme € Ltd ✓" if fancy else "Acme € Ltd"
    summary = [
        (2, None, "lpstr", "Our title"), (3, None, "lpstr", "Subject"), (4, None, "lpstr", name),
        (5, None, "lpstr", "alpha, beta"), (6, None, "lpstr", "Comments: a line"), (8, None, "lpstr", "Last one"),
        (9, None, "lpstr", "3"), (10, None, "filetime", EDIT_TIME), (12, None, "filetime", CREATED),
        (13, None, "filetime", CREATED + 600000000), (14, None, "i4", 12), (15, None, "i4", 3456),
        (16, None, "i4", 20000), (17, None, "cf", (-1, DIB)), (18, None, "lpstr", "kvStg"),
        (19, None, "i4", 2),
    ]
    docsummary = [
        (2, None, "lpstr", "Reports"), (4, None, "i4", 4096), (5, None, "i4", 70), (6, None, "i4", 9),
        (11, None, "bool", 0), (12, None, "vvariant", [("lpstr", "Title"), ("i4", 1), ("lpstr", "Headings"), ("i4", 2)]),
        (13, None, "vlpstr", ["The title", "First", "Second heading"]), (14, None, "lpstr", "The Boss"),
        (15, None, "lpstr", company), (16, None, "bool", -1),
    ]
    user = [
        (2, "Project", "lpstr", "Stg über"), (3, "Count", "i4", -5), (4, "Done", "bool", -1),
        (5, "Due", "filetime", CREATED), (6, "Ratio", "r8", 0.75), (7, "Wide text", "lpwstr", "wide ☃ ü"),
    ]
    return [(SI, summary), (DSI, docsummary), (UD, user)]


def hexutf8(text):
    return text.encode("utf-8").hex()


def spec_line_value(kind, value):
    if kind in ("lpstr", "lpwstr", "bstr"):
        return hexutf8(value)
    if kind == "cf":
        return "%d,%s" % (value[0], value[1].hex())
    if kind == "vlpstr":
        return ",".join(hexutf8(v) for v in value)
    if kind == "vvariant":
        return ",".join("%s:%s" % (k, spec_line_value(k, v)) for k, v in value)
    return str(value)


def make_file(path, variant):
    flags = 0 if variant == "unicode" else PROPSETFLAG_ANSI
    lines = []
    for fmtid, props in sets_for(variant):
        lines.append("set\t%s\t%d" % (fmtid, flags))
        for pid, name, kind, value in props:
            if name:
                lines.append("name\t%d\t%s" % (pid, hexutf8(name)))
            lines.append("prop\t%d\t%s\t%s" % (pid, kind, spec_line_value(kind, value)))
        lines.append("end")
    # VT_LPSTR texts are handed over in the ANSI code page: UTF-8 unless the
    # set itself is to be in 1252.
    env = dict(os.environ, KVSTG_ACP="1252" if variant == "ansi" else "65001")
    subprocess.run([TOOLS["make"], path], input=("\n".join(lines) + "\n").encode(), env=env, check=True)


def dump(path):
    out = subprocess.run([TOOLS["dump"], path], capture_output=True, check=True, env=dict(os.environ, KVSTG_ACP="1252"))
    view = json.loads(out.stdout)
    assert view["result"] == "S_OK", view
    return {s["fmtid"]: s for s in view["sets"]}


def code_page_of(variant):
    return {"ansi": 1252, "utf8": 65001, "unicode": 1200}[variant]


ENCODINGS = {"ansi": "cp1252", "utf8": "utf-8", "unicode": "utf-16-le"}


def text_of(data, variant):
    """A stored string's bytes (a terminator and padding may follow) as text."""
    text = data.decode(ENCODINGS[variant], errors="replace")
    return text.split("\x00")[0]


def gsf_text(raw):
    """gsf prints bytes outside ASCII as octal escapes of their UTF-8."""
    return re.sub(rb"\\([0-7]{3})", lambda m: bytes([int(m.group(1), 8)]), raw).decode("utf-8")


def poi_read(path):
    out = subprocess.run(["java", "-cp", POI_CLASSPATH, POI_PROGRAM, "read", path], capture_output=True, timeout=300)
    if out.returncode != 0:
        raise AssertionError("HPSF failed: " + out.stderr.decode(errors="replace"))
    return json.loads(out.stdout)


VARIANTS = ("ansi", "utf8", "unicode")


class OursReadByPeers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.files = {}
        for variant in VARIANTS:
            path = os.path.join(cls.tmp.name, variant + ".doc")
            make_file(path, variant)
            cls.files[variant] = path

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_our_own_reading_gives_every_value(self):
        for variant, path in self.files.items():
            sets = dump(path)
            for fmtid, props in sets_for(variant):
                got = {p["id"]: p for p in sets[fmtid]["props"]}
                self.assertEqual(sets[fmtid]["codepage"], code_page_of(variant), (variant, fmtid))
                for pid, name, kind, value in props:
                    self.assertEqual(got[pid]["name"], name, (variant, fmtid, pid))
                    expected = value
                    if kind == "cf":
                        expected = {"format": value[0], "data": value[1].hex()}
                    if kind == "vvariant":
                        expected = [{"vt": {"lpstr": 30, "i4": 3}[k], "value": v} for k, v in value]
                    self.assertEqual(got[pid]["value"], expected, (variant, fmtid, pid))

    def test_olefile_reads_the_first_sections(self):
        for variant, path in self.files.items():
            ole = olefile.OleFileIO(path)
            try:
                for stream, (fmtid, props) in zip(("\x05SummaryInformation", "\x05DocumentSummaryInformation"),
                                                  sets_for(variant)[:2]):
                    got = ole.getproperties(stream, convert_time=False)
                    self.assertEqual(got[1] & 0xFFFF, code_page_of(variant), variant)
                    for pid, _, kind, value in props:
                        if kind == "lpstr":
                            if variant == "unicode":
                                # olefile drops the zero bytes of UTF-16 texts.
                                self.assertEqual(got[pid], value.encode("utf-16-le").replace(b"\0", b""),
                                                 (variant, pid))
                            else:
                                self.assertEqual(text_of(got[pid], variant), value, (variant, stream, pid))
                        elif kind in ("i4",):
                            self.assertEqual(got[pid], value, (variant, stream, pid))
                        elif kind == "bool":
                            self.assertEqual(got[pid], bool(value), (variant, stream, pid))
                        elif kind == "filetime":
                            self.assertEqual(got[pid], value // 10**7, (variant, stream, pid))
                        elif kind == "cf":
                            self.assertEqual(got[pid], struct.pack("<i", value[0]) + value[1], (variant, pid))
                meta = ole.get_metadata()
                self.assertEqual(meta.title, b"Our title")
                self.assertEqual(meta.num_pages, 12)
            finally:
                ole.close()

    def test_libolecf_reads_every_section(self):
        import pyolecf
        for variant, path in self.files.items():
            f = pyolecf.open(path)
            try:
                seen = {}
                for stream in ("\x05SummaryInformation", "\x05DocumentSummaryInformation"):
                    item = f.root_item.get_sub_item_by_name(stream)
                    for section in item.set.sections:
                        seen[str(section.class_identifier).upper()] = {p.identifier: p for p in section.properties}
                self.assertEqual(sorted(seen), sorted(k.strip("{}") for k in (SI, DSI, UD)), variant)
                for fmtid, props in sets_for(variant):
                    got = seen[fmtid.strip("{}")]
                    for pid, _, kind, value in props:
                        p = got[pid]
                        what = (variant, fmtid, pid)
                        if kind == "lpstr" and variant != "unicode":
                            # libolecf decodes 8-bit texts in 1252 whatever the set's code page: the bytes
                            # tell. (It reads a UTF-16 set's VT_LPSTR texts as 8-bit ones, up to the
                            # first zero byte, so those are not compared.)
                            self.assertEqual(text_of(p.data, variant), value, what)
                        elif kind == "lpwstr":
                            self.assertEqual(p.data_as_string, value, what)
                        elif kind == "i4":
                            self.assertEqual(p.data_as_integer, value, what)
                        elif kind == "bool":
                            self.assertEqual(p.data_as_boolean, value != 0, what)
                        elif kind == "filetime":
                            self.assertEqual(struct.unpack("<Q", p.data)[0], value, what)
                        elif kind == "r8":
                            self.assertEqual(struct.unpack("<d", p.data)[0], value, what)
                        self.assertEqual(p.value_type, {"lpstr": 30, "lpwstr": 31, "i4": 3, "bool": 11,
                                                        "filetime": 64, "r8": 5, "cf": 71, "vvariant": 0x100C,
                                                        "vlpstr": 0x101E}[kind], what)
            finally:
                f.close()

    def gsf_props(self, path, names):
        env = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
        out = subprocess.run(["gsf", "props", path] + names, capture_output=True, env=env)
        self.assertNotIn(b"CRITICAL", out.stderr, out.stderr)
        self.assertNotIn(b"WARNING", out.stderr, out.stderr)
        return gsf_text(out.stdout)

    def test_gsf_reads_the_document_properties(self):
        for variant, path in self.files.items():
            env = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
            listing = subprocess.run(["gsf", "listprops", path], capture_output=True, env=env)
            self.assertNotIn(b"CRITICAL", listing.stderr, (variant, listing.stderr))
            names = listing.stdout.decode("utf-8").split()
            for user in ("Project", "Count", "Done", "Due", "Ratio"):
                self.assertIn(user, names, variant)
            text = self.gsf_props(path, ["dc:title", "dc:creator", "dc:publisher", "gsf:page-count",
                                         "gsf:document-parts", "gsf:heading-pairs", "Project", "Count", "Done",
                                         "Ratio", "meta:creation-date"])
            summary, docsummary, _ = [props for _, props in sets_for(variant)]
            self.assertIn('dc:title: \t= "Our title"', text, variant)
            self.assertIn('"%s"' % dict((p, v) for p, _, _, v in summary)[4], text, variant)
            self.assertIn('"%s"' % dict((p, v) for p, _, _, v in docsummary)[15], text, variant)
            self.assertIn('gsf:page-count: \t= 12', text, variant)
            for part in ("The title", "First", "Second heading", "Headings"):
                self.assertIn('"%s"' % part, text, variant)
            self.assertIn('Project: \t= "Stg über"', text, variant)
            self.assertIn("Count: \t= -5", text, variant)
            self.assertIn("Done: \t= TRUE", text, variant)
            self.assertIn("Ratio: \t= 0.75", text, variant)
            # (gsf shows the edit time, a duration, as a date: not checked.)
            self.assertIn("meta:creation-date: \t= 2023-11-14T22:13:20Z", text, variant)

    def test_hpsf_reads_every_value_and_the_user_defined_section(self):
        for variant, path in self.files.items():
            got = poi_read(path)
            summary, docsummary, user = [props for _, props in sets_for(variant)]
            sv = {p: v for p, _, _, v in summary}
            self.assertEqual(got["title"], sv[2], variant)
            self.assertEqual(got["author"], sv[4], variant)
            self.assertEqual(got["keywords"], sv[5], variant)
            self.assertEqual(got["pages"], 12, variant)
            self.assertEqual(got["app"], "kvStg", variant)
            created_ms = (CREATED - 116444736000000000) // 10000
            self.assertEqual(got["created"], created_ms, variant)
            dv = {p: v for p, _, _, v in docsummary}
            self.assertEqual(got["company"], dv[15], variant)
            self.assertEqual(got["manager"], "The Boss", variant)
            self.assertFalse(got["scale"], variant)
            self.assertTrue(got["links_dirty"], variant)
            custom = got["custom"]
            self.assertEqual(custom["Project"], "Stg über", variant)
            self.assertEqual(custom["Count"], -5, variant)
            self.assertEqual(custom["Done"], True, variant)
            self.assertEqual(custom["Ratio"], 0.75, variant)
            self.assertEqual(custom["Wide text"], "wide ☃ ü", variant)
            self.assertEqual(custom["Due"], created_ms, variant)
            sections = {s["fmtid"]: s for s in got["sections"]}
            self.assertEqual(sections[UD]["codepage"], code_page_of(variant) if variant != "unicode" else 1200)
            self.assertEqual(sorted(sections[UD]["names"].values()), sorted(n for _, n, _, _ in user))


class PeersReadByUs(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def test_sets_hpsf_wrote(self):
        path = os.path.join(self.tmp.name, "poi.doc")
        out = subprocess.run(["java", "-cp", POI_CLASSPATH, POI_PROGRAM, "write", path], capture_output=True,
                             timeout=300)
        self.assertEqual(out.returncode, 0, out.stderr)
        sets = dump(path)
        si = {p["id"]: p["value"] for p in sets[SI]["props"]}
        self.assertEqual(si[2], "POI title")
        self.assertEqual(si[4], "José Writer")
        self.assertEqual(si[5], "alpha, beta")
        self.assertEqual(si[6], "Written by HPSF")
        self.assertEqual(si[14], 12)
        self.assertEqual(si[18], "PoiProps")
        self.assertEqual(si[19], 2)
        self.assertEqual(si[12], 1700000000000 * 10000 + 116444736000000000)
        dsi = {p["id"]: p["value"] for p in sets[DSI]["props"]}
        self.assertEqual(dsi[15], "Acme € Ltd")
        self.assertEqual(dsi[14], "The Boss")
        self.assertEqual(dsi[2], "Reports")
        self.assertEqual(dsi[4], 4096)
        self.assertEqual(dsi[11], 0)
        self.assertEqual(dsi[16], -1)
        user = {p["name"]: p["value"] for p in sets[UD]["props"]}
        self.assertEqual(user["Project"], "Stg über")
        self.assertEqual(user["Count"], 42)
        self.assertEqual(user["Done"], -1)
        self.assertEqual(user["Ratio"], 0.75)
        self.assertEqual(user["Due"], 1700000000000 * 10000 + 116444736000000000)

    def libreoffice_doc(self, fodt):
        src = os.path.join(self.tmp.name, "meta.fodt")
        with open(src, "w", encoding="utf-8") as f:
            f.write(fodt)
        env = dict(os.environ, HOME=self.tmp.name)
        out = subprocess.run(["soffice", "--headless", "--norestore", "--convert-to", "doc", "--outdir", self.tmp.name,
                              src], capture_output=True, env=env, timeout=300)
        path = os.path.join(self.tmp.name, "meta.doc")
        self.assertTrue(os.path.exists(path), out.stdout + out.stderr)
        return path

    def test_libreoffice_reads_a_document_after_we_changed_its_properties(self):
        path = self.libreoffice_doc(LIBREOFFICE_FODT)
        before = dump(path)
        spec = "\n".join([
            "open\t%s" % SI, "prop\t2\tlpstr\t%s" % hexutf8("Changed title"), "end",
            "open\t%s" % UD, "name\t9\t%s" % hexutf8("Added"), "prop\t9\ti4\t77", "end"]) + "\n"
        subprocess.run([TOOLS["make"], "--edit", path], input=spec.encode(), check=True,
                       env=dict(os.environ, KVSTG_ACP="65001"))
        after = dump(path)
        # Everything but the two changes reads as before.
        for fmtid in (SI, DSI, UD):
            old = {p["id"]: p for p in before[fmtid]["props"]}
            new = {p["id"]: p for p in after[fmtid]["props"]}
            if fmtid == SI:
                self.assertEqual(new.pop(2)["value"], "Changed title")
                old.pop(2)
            if fmtid == UD:
                self.assertEqual(new.pop(9), {"id": 9, "name": "Added", "vt": 3, "value": 77})
            self.assertEqual(new, old, fmtid)
        # LibreOffice opens the document and sees the new title and every
        # user-defined property.
        out_dir = os.path.join(self.tmp.name, "back")
        env = dict(os.environ, HOME=self.tmp.name)
        subprocess.run(["soffice", "--headless", "--norestore", "--convert-to", "fodt", "--outdir", out_dir, path],
                       capture_output=True, env=env, timeout=300)
        with open(os.path.join(out_dir, "meta.fodt"), encoding="utf-8") as f:
            text = f.read()
        meta = re.search(r"<office:meta>.*</office:meta>", text, re.S).group(0)
        self.assertIn("<dc:title>Changed title</dc:title>", meta)
        self.assertIn("<dc:subject>LO subject</dc:subject>", meta)
        self.assertRegex(meta, r'meta:name="Project"[^>]*>Stg ünd<')
        self.assertRegex(meta, r'meta:name="Count"[^>]*>42<')
        self.assertRegex(meta, r'meta:name="Added"[^>]*>77<')

    def test_a_document_libreoffice_saved(self):
        path = self.libreoffice_doc(LIBREOFFICE_FODT)
        sets = dump(path)
        self.assertEqual(sets[SI]["codepage"], 65001)
        si = {p["id"]: p for p in sets[SI]["props"]}
        self.assertEqual(si[2]["value"], "LO title ☃")
        self.assertEqual(si[2]["vt"], 30)  # stored as an 8-bit string, read whole
        self.assertEqual(si[3]["value"], "LO subject")
        self.assertEqual(si[4]["value"], "Zoë Creator")
        self.assertEqual(si[5]["value"], "kw1, kw2")
        self.assertEqual(si[6]["value"], "Comments é here")
        self.assertEqual(si[12]["value"], CREATED)
        user = {p["name"]: p["value"] for p in sets[UD]["props"]}
        self.assertEqual(user, {"Project": "Stg ünd", "Count": 42, "Done": -1, "Due": CREATED})


LIBREOFFICE_FODT = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:meta="urn:oasis:names:tc:opendocument:xmlns:meta:1.0" xmlns:dc="http://purl.org/dc/elements/1.1/"
  xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2"
  office:mimetype="application/vnd.oasis.opendocument.text">
 <office:meta>
  <dc:title>LO title ☃</dc:title>
  <dc:subject>LO subject</dc:subject>
  <meta:keyword>kw1</meta:keyword>
  <meta:keyword>kw2</meta:keyword>
  <dc:description>Comments é here</dc:description>
  <meta:initial-creator>Zoë Creator</meta:initial-creator>
  <meta:creation-date>2023-11-14T22:13:20</meta:creation-date>
  <meta:user-defined meta:name="Project">Stg ünd</meta:user-defined>
  <meta:user-defined meta:name="Count" meta:value-type="float">42</meta:user-defined>
  <meta:user-defined meta:name="Done" meta:value-type="boolean">true</meta:user-defined>
  <meta:user-defined meta:name="Due" meta:value-type="date">2023-11-14T22:13:20</meta:user-defined>
 </office:meta>
 <office:body><office:text><text:p>Hello</text:p></office:text></office:body>
</office:document>
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--make", required=True)
    parser.add_argument("--dump", required=True)
    args, rest = parser.parse_known_args()
    TOOLS.update(make=args.make, dump=args.dump)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
