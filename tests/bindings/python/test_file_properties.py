"""Property sets through kvstg.open: every property of every set, of every
type, from read-only files too; exact times; the user-defined section with
PROPID 2; stored types kept."""

import datetime
import decimal
import os
import shutil
import stat
import uuid

import olefile
import pytest

import kvstg
from kvstg import Typed, VarType as V

HERE = os.path.dirname(os.path.abspath(__file__))
WRITER_DOC = os.path.join(HERE, "..", "..", "component", "properties", "fixtures", "writer.doc")
UTC = datetime.timezone.utc


@pytest.fixture
def writer_doc(tmp_path):
    """A LibreOffice document (UTF-8 sets, a user-defined property under
    PROPID 2, odd seconds in its times) that the user may only read."""
    path = tmp_path / "writer.doc"
    shutil.copy(WRITER_DOC, path)
    os.chmod(path, stat.S_IRUSR)
    return str(path)


def test_every_property_of_a_read_only_document(writer_doc):
    with kvstg.open(writer_doc) as doc:
        summary, user = doc.properties.summary, doc.properties.user
        assert summary.code_page == 65001
        assert summary["title"] == "Quarterly Zürich report"
        assert summary["comments"] == "Comments ☃ here"
        assert summary[2] == summary["Title"] == summary["title"]
        assert summary.vartype("comments") == V.LPSTR
        # Exact times: the odd seconds a conversion through DOS times would drop.
        assert summary["created"] == datetime.datetime(2021, 3, 4, 5, 6, 8, tzinfo=UTC)
        assert summary["lastsaved"].second == 12
        assert summary["edittime"] == datetime.timedelta(minutes=90)
        # The user-defined section whole, PROPID 2 included.
        assert dict(user) == {"Approved": True, "Budget": 1250.0, "Client": "Acme Ünited",
                              "Due": datetime.datetime(2023, 1, 2, tzinfo=UTC)}
        assert user.propid("Approved") == 2 and user.vartype("Budget") == V.R8
        assert set(doc.properties) == {kvstg.FMTID_SummaryInformation, kvstg.FMTID_DocSummaryInformation,
                                       kvstg.FMTID_UserDefinedProperties}
        with pytest.raises(PermissionError):
            user["Budget"] = 1.0
    # The peer reads the same bytes.
    meta = olefile.OleFileIO(writer_doc).get_metadata()
    assert meta.title.decode("utf-8") == "Quarterly Zürich report"
    assert meta.create_time == datetime.datetime(2021, 3, 4, 5, 6, 8)


# One property of each type a set holds: (value written, the value read back).
TYPES = [
    (Typed(-2, V.I2), -2), (Typed(65535, V.UI2), 65535), (Typed(-5, V.I4), -5),
    (Typed(4_000_000_000, V.UI4), 4_000_000_000), (Typed(-(1 << 40), V.I8), -(1 << 40)),
    (Typed((1 << 64) - 1, V.UI8), (1 << 64) - 1), (Typed(-3, V.I1), -3), (Typed(250, V.UI1), 250),
    (Typed(7, V.INT), 7), (Typed(8, V.UINT), 8), (Typed(1.5, V.R4), 1.5), (Typed(2.25, V.R8), 2.25),
    (Typed(decimal.Decimal("-922337203685477.5808"), V.CY), decimal.Decimal("-922337203685477.5808")),
    (Typed(decimal.Decimal("79228162514264337593543950335"), V.DECIMAL),
     decimal.Decimal("79228162514264337593543950335")),
    (Typed(decimal.Decimal("-0.0000000000000000000000000001"), V.DECIMAL),
     decimal.Decimal("-0.0000000000000000000000000001")),
    (Typed(datetime.datetime(1850, 5, 6, 7, 8, 9), V.DATE), datetime.datetime(1850, 5, 6, 7, 8, 9)),
    (Typed(True, V.BOOL), True), (Typed(False, V.BOOL), False),
    (Typed("ansi text", V.LPSTR), "ansi text"), (Typed("", V.LPSTR), ""), (Typed("wide ☃", V.LPWSTR), "wide ☃"),
    (Typed("basic", V.BSTR), "basic"),
    (Typed(kvstg.FileTime.from_filetime(132_000_000_000_000_001), V.FILETIME),
     datetime.datetime(2019, 4, 18, 20, 26, 40, tzinfo=UTC)),
    (Typed(b"\x00\x01blob", V.BLOB), b"\x00\x01blob"), (Typed(b"", V.BLOB), b""),
    (Typed(uuid.UUID("12345678-1234-5678-9abc-def012345678"), V.CLSID),
     uuid.UUID("12345678-1234-5678-9abc-def012345678")),
    (Typed(kvstg.ClipboardData(-1, b"\x03\x00\x00\x00picture"), V.CF), kvstg.ClipboardData(-1, b"\x03\x00\x00\x00picture")),
    (Typed(-2147287038, V.ERROR), -2147287038),
    (Typed(["a", "bé", ""], V.VECTOR | V.LPSTR), ["a", "bé", ""]),
    (Typed(["w1", "☃"], V.VECTOR | V.LPWSTR), ["w1", "☃"]),
    (Typed([1, -2, 3], V.VECTOR | V.I4), [1, -2, 3]), (Typed([1.5], V.VECTOR | V.R8), [1.5]),
    (Typed([], V.VECTOR | V.I2), []),
    (Typed(["Title", 3, Typed(2, V.I2), 1.5, True], V.VECTOR | V.VARIANT), ["Title", 3, 2, 1.5, True]),
    (Typed(None, V.NULL), None),
]


@pytest.mark.parametrize("where", ["user", "custom set"])
def test_every_type_round_trips_with_its_stored_type(tmp_path, where):
    path = str(tmp_path / "types.cfs")
    custom = uuid.UUID("8b6a2dc5-1f3e-4d1a-9a6b-0c4e5f6a7b8c")
    with kvstg.open(path, "w") as doc:
        target = doc.properties.user if where == "user" else doc.properties[custom]
        target.update({"p%02d" % i: value for i, (value, _) in enumerate(TYPES)})
    with kvstg.open(path) as doc:
        target = doc.properties.user if where == "user" else doc.properties[str(custom)]
        for i, (written, expected) in enumerate(TYPES):
            key = "p%02d" % i
            assert target.vartype(key) == written.vartype, key
            value = target[key]
            assert value == expected and type(value) is type(expected) or isinstance(value, type(expected)), key
        exact = target["p%02d" % [i for i, (w, _) in enumerate(TYPES) if w.vartype == V.FILETIME][0]]
        assert exact.filetime == 132_000_000_000_000_001


def test_values_without_a_type_get_the_usual_ones_and_keep_theirs(tmp_path):
    path = str(tmp_path / "inferred.cfs")
    with kvstg.open(path, "w") as doc:
        user = doc.properties.user
        user.update({"int": 5, "big": 1 << 40, "float": 12.5, "bool": True, "text": "plain", "wide": "☃ snow",
                     "when": datetime.datetime(2020, 1, 2, 3, 4, 5, 678901), "bytes": b"\x01",
                     "id": uuid.UUID(int=7), "money": decimal.Decimal("12.34"), "names": ["a", "b"],
                     "mixed": ["a", 1]})
        doc.properties.summary.update({"title": "T", "pages": 3, "created": datetime.datetime(2020, 1, 1)})
        doc.properties.docsummary["scalecrop"] = 1
    expected = {"int": V.I4, "big": V.I8, "float": V.R8, "bool": V.BOOL, "text": V.LPSTR, "wide": V.LPWSTR,
                "when": V.FILETIME, "bytes": V.BLOB, "id": V.CLSID, "money": V.CY, "names": V.VECTOR | V.LPSTR,
                "mixed": V.VECTOR | V.VARIANT}
    with kvstg.open(path, "r+") as doc:
        user = doc.properties.user
        assert {k: user.vartype(k) for k in user} == expected
        assert user["wide"] == "☃ snow"  # beyond the set's code page, and still exact
        assert doc.properties.summary.vartype("pages") == V.I4
        assert doc.properties.docsummary.vartype("scalecrop") == V.BOOL
        # An assignment keeps the stored type.
        doc.properties.user["Small"] = Typed(1, V.I2)
        doc.properties.user["Small"] = 300
        doc.properties.user["text"] = "still a code-page text"
        doc.properties.user["float"] = 3
        assert user.vartype("Small") == V.I2 and user["Small"] == 300
        assert user.vartype("text") == V.LPSTR and user.vartype("float") == V.R8 and user["float"] == 3.0
        with pytest.raises(ValueError):
            user["Small"] = 1 << 20  # out of VT_I2's range: refused, not changed in kind
        with pytest.raises(KeyError):
            doc.properties.summary["nosuchname"] = 1
        del user["mixed"]
        assert "mixed" not in user and "MIXED" not in user
    meta = olefile.OleFileIO(path).get_metadata()
    assert meta.title == b"T" and meta.num_pages == 3 and meta.create_time == datetime.datetime(2020, 1, 1)


def test_user_defined_names_start_at_propid_2_and_survive_other_writers(tmp_path):
    path = str(tmp_path / "user.cfs")
    with kvstg.open(path, "w") as doc:
        doc.properties.user["First"] = "one"
        doc.properties.user["Second"] = 2
    with kvstg.open(path) as doc:
        assert doc.properties.user.propid("First") == 2
    # The component counts user-defined properties from PROPID 3: kvstg.open sees what it skips.
    factory = kvstg.Dispatch("kvStorage.kvStorage")
    c = kvstg.constants
    root = factory.OpenStorageFile(path, c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE)
    root.dsiOpenUserSummaryInfo()
    assert [root.dsiUserDirectory(i) for i in range(root.dsiUserCount())] == ["Second"]
    kvstg.release(root)


def test_sets_are_made_changed_and_removed_whole(tmp_path):
    path = str(tmp_path / "sets.cfs")
    custom = uuid.uuid4()
    with kvstg.open(path, "w", transacted=True) as doc:
        assert not doc.properties.summary.exists and len(doc.properties.summary) == 0
        assert custom not in doc.properties
        doc.properties[custom]["Name"] = "value"
        doc.properties.summary["title"] = "Title"
        assert custom in doc.properties and doc.properties.summary.exists
        doc.properties.summary.clear()
        assert dict(doc.properties.summary) == {}
        del doc.properties[custom]
        assert custom not in doc.properties
        doc.makedirs("Sub")
        doc.properties_of("Sub").summary["title"] = "Inner"
        doc.commit()
    with kvstg.open(path) as doc:
        assert doc.properties_of("Sub").summary["title"] == "Inner"
        assert doc.properties.summary.exists and "title" not in doc.properties.summary
