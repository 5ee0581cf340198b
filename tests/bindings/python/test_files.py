"""kvstg.open as a Python user meets it: real documents, files made here,
file objects over streams, transactions, memory files, errors, threads."""

import datetime
import errno
import hashlib
import io
import os
import shutil
import stat
import threading
import uuid

import olefile
import pytest

import kvstg

HERE = os.path.dirname(os.path.abspath(__file__))
INTEROP = os.path.join(HERE, "..", "..", "interop")
LETTER = os.path.join(INTEROP, "office", "letter.doc")
SHEET = os.path.join(INTEROP, "office", "sheet.xls")
CORPUS = os.path.join(INTEROP, "corpus")


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@pytest.fixture
def read_only_copy(tmp_path):
    """A copy of the office documents the user may not write to."""
    def make(source):
        target = tmp_path / os.path.basename(source)
        shutil.copy(source, target)
        os.chmod(target, stat.S_IRUSR | stat.S_IRGRP)
        return str(target)
    return make


@pytest.fixture
def made(tmp_path):
    """A small file with storages, made through kvstg.open."""
    path = str(tmp_path / "made.cfs")
    with kvstg.open(path, "w") as doc:
        doc.write("Top", b"top" * 100)
        doc.write("Folder/Inner", b"i" * 5000)
        doc.write("Folder/Deep/Leaf", b"leaf")
        doc.makedirs("Empty")
    return path


@pytest.mark.parametrize("document", [LETTER, SHEET])
def test_a_read_only_document_reads_as_its_peer_sees_it(document, read_only_copy):
    path = read_only_copy(document)
    peer = olefile.OleFileIO(path)
    with kvstg.open(path) as doc:
        entries = {e.path: e for e in doc.walk()}
        assert sorted(entries) == sorted("/".join(p) for p in peer.listdir(storages=True))
        for name, e in entries.items():
            if e.kind == "stream":
                expected = peer.openstream(name).read()
                assert e.size == len(expected) == peer.get_size(name)
                assert doc.read(name) == expected
        assert doc.clsid == uuid.UUID(peer.root.clsid)
        assert doc.stat("").kind == "storage"
        with doc.open("WordDocument" if "WordDocument" in entries else "Workbook") as f:
            data = peer.openstream(f.name).read()
            f.seek(512)
            assert f.read(32) == data[512:544]
            f.seek(-10, io.SEEK_END)
            assert f.read() == data[-10:]
            assert f.tell() == len(data)
            with pytest.raises(io.UnsupportedOperation):
                f.write(b"x")
    peer.close()


def test_readers_share_a_file_and_a_writer_waits(made):
    before = digest(made)
    with kvstg.open(made) as first, kvstg.open(made) as second:
        assert first.read("Top") == second.read("Top")
        with pytest.raises(PermissionError):
            kvstg.open(made, "r+")
        with pytest.raises(PermissionError):
            kvstg.open(made, "w")  # not replaced behind its readers' backs
    assert digest(made) == before


ERRORS = [
    ("missing file", lambda p: kvstg.open(p + ".missing"), FileNotFoundError),
    ("text file", lambda p: kvstg.open(os.path.join(HERE, "conftest.py")), kvstg.CorruptFileError),
    ("damaged file", lambda p: kvstg.open(os.path.join(CORPUS, "dir_chain_loop.cfb")), kvstg.CorruptFileError),
    ("missing stream", lambda p: kvstg.open(p).read("Nope"), FileNotFoundError),
    ("missing storage on the way", lambda p: kvstg.open(p).read("Nope/Top"), FileNotFoundError),
    ("stream read as storage", lambda p: kvstg.open(p).listdir("Top"), FileNotFoundError),
    ("storage read as stream", lambda p: kvstg.open(p).open("Folder"), IsADirectoryError),
    ("write to a read-only opening", lambda p: kvstg.open(p).write("Top", b"x"), PermissionError),
    ("name too long", lambda p: kvstg.open(p, "r+").write("x" * 32, b""), ValueError),
    ("empty name in a path", lambda p: kvstg.open(p).read("Folder//Inner"), ValueError),
    ("storage that is not empty", lambda p: kvstg.open(p, "r+").remove("Folder"), OSError),
    ("rename onto an element", lambda p: kvstg.open(p, "r+").rename("Top", "Folder"), FileExistsError),
    ("move into itself", lambda p: kvstg.open(p, "r+").rename("Folder", "Folder/Deep/Self"), PermissionError),
    ("copy onto an element", lambda p: kvstg.open(p, "r+").copy("Top", "Folder/Inner"), FileExistsError),
    ("exclusive stream that exists", lambda p: kvstg.open(p, "r+").open("Top", "x"), FileExistsError),
    ("bad stream mode", lambda p: kvstg.open(p).open("Top", "rt"), ValueError),
    ("bad file mode", lambda p: kvstg.open(p, "a"), ValueError),
    ("revert of a direct file", lambda p: kvstg.open(p, "r+").revert(), io.UnsupportedOperation),
]


@pytest.mark.parametrize("about, action, expected", ERRORS, ids=[e[0] for e in ERRORS])
def test_failures_are_python_exceptions(made, about, action, expected):
    with pytest.raises(expected) as raised:
        action(made)
    error = raised.value
    if isinstance(error, OSError) and not isinstance(error, io.UnsupportedOperation):
        assert isinstance(getattr(error, "hresult", None), int) or error.errno is not None


def test_corrupt_file_error_carries_the_result_code():
    with pytest.raises(kvstg.CorruptFileError) as raised:
        kvstg.open(os.path.join(CORPUS, "bad_byte_order.cfb"))
    assert isinstance(raised.value, OSError)
    assert raised.value.hresult & 0xFFFFFFFF == 0x800300FB
    assert "0x800300FB" in str(raised.value) and "bad_byte_order.cfb" in str(raised.value)
    with pytest.raises(OSError) as raised:
        kvstg.open(os.path.join(CORPUS, "truncated_inside_last_sector.cfb")).read("Stream1")
    assert raised.value.errno == errno.EIO or isinstance(raised.value, kvstg.CorruptFileError)


def test_closed_file_refuses_use(made):
    doc = kvstg.open(made)
    doc.close()
    doc.close()
    assert doc.closed
    for use in (lambda: doc.read("Top"), lambda: doc.listdir(), lambda: doc.properties.summary["title"]):
        with pytest.raises(ValueError):
            use()


def test_tree_changes(made, tmp_path):
    other_path = str(tmp_path / "other.cfs")
    with kvstg.open(made, "r+") as doc, kvstg.open(other_path, "w") as other:
        assert doc.listdir() == ["Top", "Empty", "Folder"] or set(doc.listdir()) == {"Top", "Empty", "Folder"}
        assert doc.exists("folder/deep/LEAF") and not doc.exists("Folder/Nope")
        doc.makedirs("Folder/Deep", exist_ok=True)
        with pytest.raises(FileExistsError):
            doc.makedirs("Folder/Deep")
        doc.makedirs("A/B/C")
        assert doc.stat("A/B/C").kind == "storage"
        doc.rename("Top", "Top2")
        doc.rename("Folder/Deep/Leaf", "A/B/C/Leaf")  # to another storage
        doc.rename("Folder", "folder")  # a new case of the same name
        assert doc.read("A/B/C/Leaf") == b"leaf" and not doc.exists("Top")
        doc.copy("folder", "Copy/Of/Folder")
        doc.copy("A", into=other)
        assert other.read("A/B/C/Leaf") == b"leaf"
        assert doc.read("Copy/Of/Folder/Inner") == b"i" * 5000
        doc.remove("Empty")
        doc.remove("A", recursive=True)
        assert not doc.exists("A") and not doc.exists("Empty")
        clsid = uuid.UUID("00020906-0000-0000-c000-000000000046")
        doc.clsid = clsid
        doc.set_clsid("folder", str(clsid))
        assert doc.clsid == clsid and doc.stat("folder").clsid == clsid
        doc.set_clsid("folder", None)
        assert doc.stat("folder").clsid is None
        with pytest.raises(OSError):
            doc.set_clsid("Top2", clsid)  # a stream has no class of its own
    peer = olefile.OleFileIO(made)
    assert sorted(peer.listdir(storages=True)) == sorted([p.split("/") for p in [
        "Top2", "folder", "folder/Inner", "folder/Deep", "Copy", "Copy/Of", "Copy/Of/Folder", "Copy/Of/Folder/Inner",
        "Copy/Of/Folder/Deep"]])
    assert peer.root.clsid == "00020906-0000-0000-C000-000000000046"


def test_times_are_exact_to_the_filetime(made):
    # 100-ns steps beyond the microsecond, and an odd second: nothing is rounded.
    created = kvstg.FileTime.from_filetime(133_000_000_000_000_007)
    modified = datetime.datetime(2024, 2, 29, 23, 59, 59, 999_999, tzinfo=datetime.timezone.utc)
    with kvstg.open(made, "r+") as doc:
        doc.set_times("Folder", created=created, modified=modified)
    with kvstg.open(made) as doc:
        e = doc.stat("Folder")
        assert e.created.filetime == 133_000_000_000_000_007
        assert e.modified == modified and e.modified.second == 59
        assert e.created.tzinfo == datetime.timezone.utc
    peer = olefile.OleFileIO(made)
    assert peer.getmtime("Folder") == modified.replace(tzinfo=None)
    assert peer.direntries[[d.name if d else None for d in peer.direntries].index("Folder")].createTime == \
        133_000_000_000_000_007


def test_stream_file_objects(made):
    with kvstg.open(made, "r+") as doc:
        with doc.open("New", "w") as f:
            assert f.write(b"hello ") == 6
            f.write(b"world")
        with doc.open("New", "a") as f:
            f.write(b"!")
        with doc.open("New", "r+") as f:
            f.seek(0, io.SEEK_END)
            f.seek(3, io.SEEK_CUR)
            f.write(b"gap")  # past the end: the gap reads as zeros
            f.seek(0)
            assert f.read() == b"hello world!\0\0\0gap"
            f.truncate(5)
        assert doc.read("New") == b"hello"
        with doc.open("Big", "w+", buffering=0) as raw:
            block = bytes(range(256)) * 4096  # 1 MiB
            for _ in range(3):
                raw.write(block)
            raw.seek(0)
            assert raw.readall() == block * 3
            buffer = bytearray(1000)
            raw.seek(1 << 20)
            assert raw.readinto(buffer) == 1000 and bytes(buffer) == block[:1000]
        with pytest.raises(FileNotFoundError):
            doc.open("Nope/Inner", "w")  # w makes the stream, not the storages on its way
        # A stream that is open is shared, not locked against its own file.
        with doc.open("Top") as reader, doc.open("Top", "r+") as writer:
            writer.write(b"TOP")
            writer.flush()
            assert reader.read(6) == b"TOPtop"
            assert doc.read("Top")[:3] == b"TOP"
            with pytest.raises(PermissionError):
                doc.remove("Top")
        doc.remove("Top")
    assert olefile.OleFileIO(made).openstream("Big").read() == block * 3


def test_transacted_block_left_by_an_exception_leaves_the_file_as_it_was(made):
    before = digest(made)
    with pytest.raises(RuntimeError):
        with kvstg.open(made, "r+", transacted=True) as doc:
            doc.write("Top", b"changed")
            doc.write("New/Stream", b"x" * 10000)
            doc.remove("Folder", recursive=True)
            doc.properties.summary["title"] = "Changed"
            doc.properties.user["Budget"] = 12.5
            with doc.open("Top", "a") as f:
                f.write(b"more")
            raise RuntimeError("the block fails")
    assert digest(made) == before
    with kvstg.open(made, "r+", transacted=True) as doc:
        doc.write("Top", b"committed")
        doc.commit()
        doc.write("Top", b"dropped")
    with kvstg.open(made) as doc:
        assert doc.read("Top") == b"committed"
    with kvstg.open(made, "r+", transacted=True) as doc:
        doc.write("Top", b"reverted")
        doc.revert()
        assert doc.read("Top") == b"committed"


def test_a_new_file_replaces_the_old_one_only_when_complete(made):
    before = digest(made)
    mode = os.stat(made).st_mode & 0o777
    with pytest.raises(RuntimeError):
        with kvstg.open(made, "w") as doc:
            doc.write("Only", b"new")
            raise RuntimeError
    assert digest(made) == before
    with kvstg.open(made, "w", transacted=True) as doc:
        doc.write("Only", b"new")  # never committed
    assert digest(made) == before
    with kvstg.open(made, "w") as doc:
        doc.write("Only", b"new")
    assert olefile.OleFileIO(made).listdir() == [["Only"]]
    assert os.stat(made).st_mode & 0o777 == mode
    assert [n for n in os.listdir(os.path.dirname(made)) if n.endswith(".tmp")] == []


def test_memory_files():
    with open(LETTER, "rb") as f:
        original = f.read()
    with kvstg.open(original) as doc:
        assert doc.name is None
        assert len(doc.read("WordDocument")) == 3631
    with kvstg.open(io.BytesIO(original), "r+") as doc:
        doc.write("Added", b"x" * 5000)
        doc.properties.summary["title"] = "In memory"
    changed = doc.getvalue()  # still there after close
    peer = olefile.OleFileIO(changed)
    assert peer.openstream("Added").read() == b"x" * 5000
    assert peer.get_metadata().title == b"In memory"
    with kvstg.open(None, "w", transacted=True) as doc:
        doc.write("a", b"1")
        empty = doc.getvalue()
        doc.commit()
        assert kvstg.open(doc.getvalue()).read("a") == b"1"
    assert kvstg.open(empty).listdir() == []
    with pytest.raises(io.UnsupportedOperation):
        kvstg.open(LETTER).getvalue()


def test_several_threads_read_and_write_one_file(made):
    with kvstg.open(made, "r+") as doc:
        payloads = {"T%02d" % i: bytes([i]) * (1000 * (i + 1)) for i in range(16)}
        for name, data in payloads.items():
            doc.write("Threads/" + name, data)
        failures = []

        def work(name):
            try:
                for _ in range(50):
                    assert doc.read("Threads/" + name) == payloads[name]
                    with doc.open("Folder/Inner") as f:  # the same stream in every thread
                        assert f.read() == b"i" * 5000
                    doc.write("Threads/%s-copy" % name, payloads[name])
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append(e)

        threads = [threading.Thread(target=work, args=(n,)) for n in payloads]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures == []
        assert all(doc.read("Threads/%s-copy" % n) == d for n, d in payloads.items())
