"""kvstg.olefile against Debian's python3-olefile: the same answers for
every file of the interop corpus and for files made here, and olefile's
quirks kept or mended on purpose, one test each."""

import datetime
import glob
import io
import os
import struct
import sys
import threading
import uuid

import olefile as peer
import pytest

import kvstg
import kvstg.olefile as ours
from kvstg import Typed, VarType as V

HERE = os.path.dirname(os.path.abspath(__file__))
INTEROP = os.path.join(HERE, "..", "..", "interop")
CORPUS = os.path.join(INTEROP, "corpus")
DOCUMENTS = sorted(glob.glob(os.path.join(INTEROP, "office", "*.doc")) +
                   glob.glob(os.path.join(INTEROP, "office", "*.xls")) +
                   [os.path.join(HERE, "..", "..", "component", "properties", "fixtures", "writer.doc")])


def expectations():
    """The corpus table: file -> the outcomes allowed for reading it whole."""
    table = {}
    with open(os.path.join(CORPUS, "expectations.tsv")) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            name, result = line.split("\t")[:2]
            table[name] = set(result.split("|"))
    return table


EXPECTED = expectations()
RESULT_NAMES = {0x80030002: "STG_E_FILENOTFOUND", 0x8003001E: "STG_E_READFAULT", 0x80030050: "STG_E_FILEALREADYEXISTS",
                0x800300FB: "STG_E_INVALIDHEADER", 0x800300FC: "STG_E_INVALIDNAME", 0x80030104: "STG_E_OLDFORMAT",
                0x80030109: "STG_E_DOCFILECORRUPT"}


def deep_stack(work):
    """Runs `work` with room for olefile's recursion over deep sibling trees."""
    result = {}
    limit = sys.getrecursionlimit()
    size = threading.stack_size(256 << 20)
    sys.setrecursionlimit(100000)
    try:
        thread = threading.Thread(target=lambda: result.update(value=work()))
        thread.start()
        thread.join()
    finally:
        threading.stack_size(size)
        sys.setrecursionlimit(limit)
    return result["value"]


def view(module, source):
    """What a program sees of a file through `module`'s olefile API."""
    with module.OleFileIO(source) as ole:
        out = {"listdir": ole.listdir(streams=True, storages=True), "streams": ole.listdir(),
               "storages": ole.listdir(streams=False, storages=True), "root": ole.get_rootentry_name(),
               "root clsid": ole.root.clsid, "root size": ole.root.size, "entries": entries_below(ole.root)}
        for path in out["listdir"]:
            kind = ole.get_type(path)
            entry = (kind, ole.getmtime(path), ole.getctime(path), ole.getclsid(path))
            if kind == module.STGTY_STREAM:
                entry += (ole.get_size(path), ole.openstream(path).read())
            out["/".join(path)] = entry
        meta = ole.get_metadata()
        out["metadata"] = {a: getattr(meta, a) for a in meta.SUMMARY_ATTRIBS + meta.DOCSUM_ATTRIBS}
        for name in ("\x05SummaryInformation", "\x05DocumentSummaryInformation"):
            if ole.exists(name):
                out["properties " + name] = ole.getproperties(name, convert_time=True, no_conversion=[10])
        return out


def entries_below(entry, prefix=""):
    """The entries' tree as kids lists give it: (path, type, size) depth first."""
    out = []
    for kid in entry.kids:
        path = prefix + kid.name
        out.append((path, kid.entry_type, kid.size if kid.entry_type == 2 else 0))
        out += entries_below(kid, path + "/")
    return out


def mended(peer_view):
    """The peer's view with the answers kvstg.olefile mends on purpose (the
    code page as the number it is, VT_LPWSTR texts without their terminator,
    no element whose name begins with a NUL unit)."""
    unnamed = [p for p in peer_view["listdir"] if any(n.startswith("\0") for n in p)]
    out = {k: v for k, v in peer_view.items() if k not in ["/".join(p) for p in unnamed]}
    for key in ("listdir", "streams", "storages"):
        out[key] = [p for p in out[key] if p not in unnamed]
    out["entries"] = [e for e in out["entries"] if not any(n.startswith("\0") for n in e[0].split("/"))]
    meta = dict(out["metadata"])
    for name in ("codepage", "codepage_doc"):
        if isinstance(meta[name], int):
            meta[name] &= 0xFFFF
    out["metadata"] = {k: v.rstrip("\0") if isinstance(v, str) else v for k, v in meta.items()}
    for key in [k for k in out if k.startswith("properties ")]:
        props = dict(out[key])
        if 1 in props:
            props[1] &= 0xFFFF
        out[key] = {k: v.rstrip("\0") if isinstance(v, str) else v for k, v in props.items()}
    return out


CORPUS_FILES = sorted(os.path.basename(p) for p in glob.glob(os.path.join(CORPUS, "*.cfb")))


@pytest.mark.parametrize("name", CORPUS_FILES + [os.path.basename(d) for d in DOCUMENTS])
def test_each_file_reads_as_olefile_reads_it(name):
    path = os.path.join(CORPUS, name) if name in EXPECTED else [d for d in DOCUMENTS if d.endswith(name)][0]
    allowed = EXPECTED.get(name, {"OK"})
    try:
        mine = view(ours, path)
    except OSError as refused:
        # A damaged file: olefile reads whatever the damage points to, the
        # engine refuses it (at open, or for the stream that is damaged),
        # with one of the results the corpus allows.
        result = RESULT_NAMES.get(getattr(refused, "hresult", 0) & 0xFFFFFFFF)
        assert result in allowed, "%s: %r is not one of %s" % (name, refused, allowed)
        return
    assert "OK" in allowed, "%s should be refused" % name
    theirs = deep_stack(lambda: view(peer, path))
    assert mine == mended(theirs)


def test_damaged_files_are_refused_with_oserror_where_olefile_reads_garbage():
    # olefile reads this file without a word (its FAT loops); the engine refuses it.
    path = os.path.join(CORPUS, "fat_loop.cfb")
    tolerant = peer.OleFileIO(path)
    assert tolerant.parsing_issues == [] and len(tolerant.openstream("Stream1").read()) > 0
    with ours.OleFileIO(path) as ole:
        with pytest.raises(OSError):
            ole.openstream("Stream1")
        assert ole.openstream("Small").read() == tolerant.openstream("Small").read()  # the rest reads
    with pytest.raises(OSError):
        ours.OleFileIO(os.path.join(CORPUS, "dir_chain_loop.cfb"))


def make_file(path):
    """A file with what programs meet: storages, class ids, times, sizes on
    both sides of the mini-stream cutoff, and the standard property sets."""
    with kvstg.open(path, "w") as doc:
        for size in (0, 1, 63, 64, 4095, 4096, 4097, 70000):
            doc.write("Sizes/s%d" % size, bytes(range(256)) * (size // 256) + bytes(size % 256))
        doc.write("A/B/C/deep", b"deep")
        doc.write("lower", b"1")
        doc.write("Upper", b"2")
        doc.write("\x01CompObj", b"\x01\x00\xfe\xff")
        doc.makedirs("Empty")
        doc.clsid = uuid.UUID("00020906-0000-0000-C000-000000000046")
        doc.set_clsid("A/B", "{12345678-1234-5678-9ABC-DEF012345678}")
        doc.set_times("A", created=datetime.datetime(2001, 2, 3, 4, 5, 6, 7), modified=datetime.datetime(2020, 1, 1))
        doc.set_times("Sizes", modified=kvstg.FileTime.from_filetime(132_000_000_000_000_009))
        doc.properties.summary.update({"title": "Made here", "author": "Zoë", "pages": 12, "words": 300,
                                       "created": datetime.datetime(2019, 5, 6, 7, 8, 9),
                                       "edittime": datetime.timedelta(hours=2), "revnumber": "3",
                                       "thumbnail": kvstg.ClipboardData(-1, b"\x03\x00\x00\x00wmf bytes"),
                                       "security": 0, 100: Typed(-7, V.I2), 101: Typed(3, V.UI2)})
        doc.properties.docsummary.update({"company": "kvStg Ltd", "lines": 40, "scalecrop": False,
                                          "linksdirty": True, "category": "Tests"})
        doc.properties.user["Reviewed"] = True


def test_files_made_here_read_as_olefile_reads_them(tmp_path):
    path = str(tmp_path / "made.cfs")
    make_file(path)
    with open(path, "rb") as f:
        data = f.read()
    assert view(ours, path) == view(ours, data) == view(ours, io.BytesIO(data)) == mended(view(peer, path))
    listed = view(ours, path)["listdir"]
    assert listed.index(["A"]) + 1 == listed.index(["A", "B"]) and listed[0] == ["\x01CompObj"]


def test_files_opened_in_place_read_as_files_read_whole(tmp_path, monkeypatch):
    # Files past the size read whole are opened where they lie: the same
    # answers, and the same refusals.
    path = str(tmp_path / "made.cfs")
    make_file(path)
    damaged = [os.path.join(CORPUS, n) for n in ("fat_loop.cfb", "dir_sibling_cycle.cfb", "text_file.cfb")]
    whole = [view(ours, path)] + [refusal_or_view(p) for p in damaged]
    monkeypatch.setattr(ours.OleFileIO, "_READ_WHOLE", 0)
    assert [view(ours, path)] + [refusal_or_view(p) for p in damaged] == whole


def refusal_or_view(path):
    try:
        return view(ours, path)
    except OSError as refused:
        return type(refused), refused.hresult


def test_a_name_twice_in_a_storage_is_a_defect_as_olefile_reports_it(tmp_path):
    path = str(tmp_path / "twice.cfs")
    with kvstg.open(path, "w") as doc:
        for name, data in (("AA", b"1"), ("BB", b"22"), ("S/AA", b"3")):
            doc.write(name, data)
    with open(path, "r+b") as f:  # the root's BB becomes aa: AA's name in another case
        data = f.read()
        f.seek(data.index("BB".encode("utf-16-le") + bytes(2)))
        f.write("aa".encode("utf-16-le"))
    views = []
    for module in (ours, peer):
        ole = module.OleFileIO(path)
        duplicates = [m for _, m in ole.parsing_issues if m == "Duplicate filename in OLE storage"]
        views.append((ole.listdir(), duplicates, [k.name for k in ole.root.kids], ole.openstream("aa").read()))
        with pytest.raises(OSError):
            module.OleFileIO(path, raise_defects=module.DEFECT_INCORRECT)
    assert views[0] == views[1] and views[0][1] == ["Duplicate filename in OLE storage"]


def test_threads_asking_for_the_entries_at_once_get_the_same_ones(tmp_path):
    path = str(tmp_path / "many.cfs")
    with kvstg.open(path, "w") as doc:
        for i in range(2000):
            doc.write("s%d" % i, b"x")
    ole = ours.OleFileIO(path)
    start, roots = threading.Barrier(8), []

    def ask():
        start.wait()
        roots.append(ole.root)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=ask) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert all(r is ole.root for r in roots) and ole.direntries[1].olefile is ole
    assert all(e in ole.root.kids for e in ole.direntries[1:])


@pytest.mark.parametrize("where, error", [("missing.cfb", FileNotFoundError), ("", IsADirectoryError)])
def test_a_path_that_cannot_be_read_raises_as_olefile_does(tmp_path, where, error):
    path = str(tmp_path / where)
    for module in (ours, peer):
        with pytest.raises(error) as raised:
            module.OleFileIO(path)
        assert raised.value.filename == path


def test_a_program_written_for_olefile_runs_unchanged(tmp_path):
    path = str(tmp_path / "made.cfs")
    make_file(path)

    def report(olefile):
        # As metadata tools written for olefile do.
        lines = []
        if not olefile.isOleFile(path):
            return ["not OLE"]
        ole = olefile.OleFileIO(path)
        for entry in ole.listdir(storages=True):
            kind = {olefile.STGTY_STREAM: "stream", olefile.STGTY_STORAGE: "storage"}[ole.get_type(entry)]
            size = ole.get_size(entry) if kind == "stream" else "-"
            lines.append("%s %s %s %s" % ("/".join(entry), kind, size, ole.getmtime(entry)))
        meta = ole.get_metadata()
        for attr in meta.SUMMARY_ATTRIBS:
            value = getattr(meta, attr)
            if isinstance(value, bytes):
                value = value.decode("cp%d" % meta.codepage)
            lines.append("%s: %s" % (attr, value))
        if ole.exists("worddocument"):
            lines.append("word")
        lines.append(str(ole.root.kids[0].name))
        ole.close()
        return lines

    assert report(ours) == report(peer)


def test_write_stream_replaces_with_any_size(tmp_path):
    path = str(tmp_path / "made.cfs")
    make_file(path)
    with ours.OleFileIO(path) as ole:
        with pytest.raises(io.UnsupportedOperation):
            ole.write_stream("lower", b"x")  # olefile too needs write_mode
    with ours.OleFileIO(path, write_mode=True) as ole:
        ole.write_stream("lower", b"same")
        ole.write_stream(["Sizes", "s70000"], b"shorter")  # olefile only allows the same size
        assert [k.size for k in ole.root.kids if k.name == "lower"] == [4]  # entries made after a write
        ole.write_stream("Upper", b"u" * 100000)  # and before one
        with pytest.raises(OSError):
            ole.write_stream("missing", b"x")
        assert ole.get_size("Upper") == 100000 and [k.size for k in ole.root.kids if k.name == "Upper"] == [100000]
    check = peer.OleFileIO(path)
    assert check.openstream("lower").read() == b"same"
    assert check.openstream("Sizes/s70000").read() == b"shorter"
    assert check.openstream("Upper").read() == b"u" * 100000


def test_the_api_answers_as_olefile_does(tmp_path):
    path = str(tmp_path / "made.cfs")
    make_file(path)
    with open(path, "rb") as f:
        data = f.read()
    for module in (ours, peer):
        ole = module.OleFileIO(path)
        assert ole.get_type("nothing") is False and ole.exists("a/b/c/DEEP")
        with pytest.raises(OSError):
            ole.openstream("nothing")
        with pytest.raises(OSError):
            ole.openstream("A")  # a storage
        with pytest.raises(TypeError):
            ole.get_size("A")
        with pytest.raises(OSError):
            ole.getmtime("nothing")
        assert module.isOleFile(path) and module.isOleFile(data) and not module.isOleFile(__file__)
        assert isinstance(ole.openstream("lower"), io.BytesIO)
        assert ole.get_type("A") == module.STGTY_STORAGE and ole.root.entry_type == module.STGTY_ROOT
        assert ole.sector_size == 512 and ole.minor_version in (0x3E, 0x3B) and ole.dll_version == 3
        ole.close()
        with pytest.raises(OSError):
            ole.openstream("lower")
        assert ole.listdir() and ole.root.kids  # what was read of the tree stays
        with pytest.raises(FileNotFoundError):
            module.OleFileIO(b"short bytes are a path")
        with pytest.raises(OSError):
            module.OleFileIO(__file__)
    for name in peer.__all__:
        if not callable(getattr(peer, name)):
            assert getattr(ours, name) == getattr(peer, name), name


# olefile's quirks: kept where programs may rely on them, mended where the
# answer is plainly wrong. Each row is checked below against the peer.
QUIRKS = {
    "texts of property sets are bytes in the set's code page": "kept",
    "times in getproperties are seconds, datetimes with convert_time": "kept",
    "a time never set converts to 1601-01-01": "kept",
    "class ids are upper-case text without braces, '' for none": "kept",
    "clipboard data keeps its 4-byte format tag": "kept",
    "VT_ERROR reads as unsigned": "kept",
    "names compare without regard to letter case": "kept",
    "listdir is sorted by name, storages before what they hold": "kept",
    "bytes shorter than 1536 are a path": "kept",
    "the code page reads as a signed 16-bit number (-535 for UTF-8)": "mended",
    "negative VT_I4 values read as unsigned": "mended",
    "VT_LPWSTR texts end with their terminator": "mended",
    "VT_LPSTR texts of UTF-16 sets lose their zero bytes": "mended",
    "64-bit integers, reals, currency, dates, decimals, one-byte integers and vectors read as None": "mended",
    "content_type, content_status, language, doc_version read one PROPID too low": "mended",
    "isOleFile of a file object reads at its position and leaves it at 0": "mended",
    "write_stream needs data of the stream's size": "mended",
    "deep sibling trees end in RecursionError": "mended",
    "damaged chains read as whatever bytes they reach": "mended",
    "an element whose name begins with a NUL unit is listed (as '\\x00...')": "mended",
    "getproperties of a stream that holds no property set gives a dictionary of nonsense": "mended",
}


def properties_file(tmp_path, code_page=0):
    path = str(tmp_path / "props.cfs")
    doc = kvstg.open(path, "w")
    doc._tree.change_set([], kvstg.FMTID_SummaryInformation.bytes_le, [
        (2, False, V.LPSTR, "Tïtle"), (3, False, V.LPWSTR, "wide"), (10, False, V.FILETIME, 90 * 60 * 10 ** 7),
        (11, False, V.FILETIME, 0), (12, False, V.FILETIME, 132_000_000_001_234_567),
        (17, False, V.CF, (-1, b"\x03\x00\x00\x00pict")), (100, False, V.ERROR, -2147287038),
        (101, False, V.I4, -5), (102, False, V.I8, -(1 << 40)), (103, False, V.R8, 2.5), (104, False, V.CY, 125000),
        (105, False, V.VECTOR | V.LPSTR, ["a", "b"]), (106, False, V.CLSID, uuid.UUID(int=5).bytes_le),
        (107, False, V.I1, -3)], 0 if code_page else 2, code_page)
    doc.properties.docsummary.update({pid: Typed("p%d" % pid, V.LPSTR) for pid in range(0x19, 0x1E)})
    doc.close()
    return path


def test_kept_quirks_answer_as_olefile(tmp_path):
    path = properties_file(tmp_path)
    mine = ours.OleFileIO(path).getproperties("\x05SummaryInformation")
    theirs = peer.OleFileIO(path).getproperties("\x05SummaryInformation")
    for pid in (2, 10, 11, 12, 17, 100, 106):
        assert mine[pid] == theirs[pid], pid
    converted = ours.OleFileIO(path).getproperties("\x05SummaryInformation", convert_time=True)
    assert converted[11] == datetime.datetime(1601, 1, 1) == \
        peer.OleFileIO(path).getproperties("\x05SummaryInformation", convert_time=True)[11]
    assert mine[2] == b"T\xeftle" and mine[10] == 5400 and mine[106] == "00000000-0000-0000-0000-000000000005"
    assert mine[17][:4] == b"\xff\xff\xff\xff" and mine[100] == 0x80030002
    assert ours.OleFileIO(path).listdir() == peer.OleFileIO(path).listdir()


def test_mended_quirks_differ_from_olefile_as_documented(tmp_path):
    path = properties_file(tmp_path)
    mine = ours.OleFileIO(path).getproperties("\x05SummaryInformation")
    theirs = peer.OleFileIO(path).getproperties("\x05SummaryInformation")
    assert theirs[101] == 2 ** 32 - 5 and mine[101] == -5
    assert theirs[3] == "wide\0" and mine[3] == "wide"
    assert [theirs[p] for p in (102, 103, 104, 105, 107)] == [None] * 5
    assert mine[102] == -(1 << 40) and mine[103] == 2.5 and str(mine[104]) == "12.5000"
    assert mine[105] == [b"a", b"b"] and mine[107] == -3
    meta, their_meta = ours.OleFileIO(path).get_metadata(), peer.OleFileIO(path).get_metadata()
    assert (their_meta.content_type, meta.content_type) == (b"p25", b"p26")
    assert (their_meta.doc_version, meta.doc_version) == (b"p28", b"p29")
    unicode_path = properties_file(tmp_path / "..", code_page=1200)
    assert peer.OleFileIO(unicode_path).getproperties("\x05SummaryInformation")[2] == b"T\xeftle"
    assert ours.OleFileIO(unicode_path).getproperties("\x05SummaryInformation")[2] == "Tïtle".encode("utf-16-le")
    with open(os.path.join(INTEROP, "office", "letter.doc"), "rb") as f:
        f.seek(10)
        assert ours.isOleFile(f) and f.tell() == 10
        f.seek(10)
        assert not peer.isOleFile(f) and f.tell() == 0
    with ours.OleFileIO(os.path.join(INTEROP, "office", "letter.doc")) as ole:
        assert ole.get_metadata().codepage == 65001
    assert peer.OleFileIO(os.path.join(INTEROP, "office", "letter.doc")).get_metadata().codepage == -535
    with ours.OleFileIO(os.path.join(INTEROP, "office", "letter.doc")) as ole:
        with pytest.raises(OSError):
            ole.getproperties("WordDocument")
    assert len(peer.OleFileIO(os.path.join(INTEROP, "office", "letter.doc")).getproperties("WordDocument")) > 1
    with pytest.raises(RecursionError):
        peer.OleFileIO(os.path.join(CORPUS, "dir_deep_chain.cfb"))
    assert len(ours.OleFileIO(os.path.join(CORPUS, "dir_deep_chain.cfb")).listdir()) == 6000
    assert set(QUIRKS.values()) == {"kept", "mended"}


def test_header_fields_match_the_file(tmp_path):
    path = os.path.join(CORPUS, "good_v4.cfb")
    mine, theirs = ours.OleFileIO(path), peer.OleFileIO(path)
    for name in ("sector_size", "mini_sector_size", "minor_version", "dll_version", "byte_order", "num_fat_sectors",
                 "first_dir_sector", "first_mini_fat_sector", "num_mini_fat_sectors", "mini_stream_cutoff_size",
                 "header_clsid", "header_signature", "transaction_signature_number"):
        assert getattr(mine, name) == getattr(theirs, name), name
    assert mine.root.name == theirs.root.name and mine.root.size == theirs.root.size
    assert struct.calcsize("<8s16s6HL9L") == 76
