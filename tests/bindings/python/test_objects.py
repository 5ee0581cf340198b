"""Every member of the three interfaces, called from Python as a user calls
it, with the results checked against what the member promises."""

import ctypes
import datetime
import os
import uuid

import kvstg


def test_factory_files_and_memory(factory, c, tmp_path):
    path = str(tmp_path / "f.cfs")
    root = factory.CreateStorageFile(path, c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE + c.STG_CREATE)
    assert root.IsValid() == 1
    assert root.Name == path
    # A client address is only good while its buffer lives: keep it.
    abc = ctypes.create_string_buffer(b"abc")
    root.CreateStream("s", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE).PutBlock(0, 3, ctypes.addressof(abc))
    root.Commit(c.STG_DEFAULT)
    kvstg.release(root)
    assert factory.IsStorageFile(path) == 1
    (tmp_path / "plain.txt").write_text("no compound file")
    assert factory.IsStorageFile(str(tmp_path / "plain.txt")) == 0
    reopened = factory.OpenStorageFile(path, c.STG_READ + c.STG_SHARE_DENY_WRITE)
    assert reopened.Directory(0, 0) == ("s", c.STG_TYPE_STREAM)
    kvstg.release(reopened)
    factory.CompressStorageFile(path)
    assert factory.IsStorageFile(path) == 1

    handle = factory.AllocateMemoryHandle()
    assert handle != 0
    memory = factory.CreateStorageMemory("block", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE + c.STG_CREATE, handle)
    memory.CreateStorage("inside", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE)
    memory.Commit(c.STG_DEFAULT)
    kvstg.release(memory)
    assert factory.IsStorageMemory(handle) == 1
    again = factory.OpenStorageMemory("block", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE, handle)
    assert again.Directory(0, 0) == ("inside", c.STG_TYPE_STORAGE)
    kvstg.release(again)
    factory.DeallocateMemoryHandle(handle)
    local = factory.ConvertToLocalTime(datetime.datetime(2024, 6, 1, 12, 0))
    assert isinstance(local, datetime.datetime) and abs((local - datetime.datetime(2024, 6, 1, 12)).days) <= 1


def test_storage_elements(root, c):
    child = root.CreateStorage("Child", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE)
    assert child.Name == "Child"
    child.CreateStream("inner", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE)
    grandchild = child.CreateStorage("Grand", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE)
    kvstg.release(grandchild)
    root.CreateStream("top", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE)
    outer = root.CreateStorage("Outer", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE)
    kvstg.release(outer.CreateStorage("Inner", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE))
    kvstg.release(outer)
    by_path = root.OpenStorage("Outer\\Inner", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE)
    assert by_path.IsValid() == 1 and by_path.Name == "Inner"
    kvstg.release(by_path)
    root.DestroyElement("Outer")

    names = []
    name, kind = root.EnumDirectory(c.STG_ENUM_START, 0)
    while kind != c.STG_TYPE_NONE:
        names.append((name, kind))
        name, kind = root.EnumDirectory(c.STG_ENUM_NEXT, 0)
    assert sorted(names) == [("Child", c.STG_TYPE_STORAGE), ("top", c.STG_TYPE_STREAM)]

    root.RenameElement("top", "renamed")
    assert root.OpenStream("renamed", c.STG_READ + c.STG_SHARE_EXCLUSIVE).IsValid == 1
    other = root.CreateStorage("Other", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE)
    root.MoveElementTo("renamed", "moved", other, c.STG_MOVE_MOVE)
    assert other.Directory(0, 0) == ("moved", c.STG_TYPE_STREAM)
    copy = root.CreateStorage("Copy", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE)
    child.CopyTo(copy)
    assert sorted(copy.Directory(i, 0)[0] for i in range(2)) == ["Grand", "inner"]
    root.DestroyElement("Copy")

    when = datetime.datetime(2024, 1, 2, 3, 4, 6)
    kvstg.release(child)
    root.SetElementTimes("Child", when, when, when)
    child = root.OpenStorage("Child", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE)
    assert child.GetCreationDate() == when
    assert child.GetLastModifyDate() == when
    assert isinstance(child.GetLastAccessDate(), datetime.datetime)

    clsid = uuid.UUID("12345678-9abc-def0-1122-334455667788")
    clsid_block = ctypes.create_string_buffer(clsid.bytes_le, 16)
    child.SetClass(ctypes.addressof(clsid_block))
    back = ctypes.create_string_buffer(16)
    child.GetClass(ctypes.addressof(back))
    assert uuid.UUID(bytes_le=back.raw) == clsid
    assert child.GetMode() & c.STG_READWRITE
    assert child.GetIStorage() != 0
    assert repr(child.GetMIStorage()).startswith("<kvstg object without late binding")

    root.Commit(c.STG_DEFAULT)
    root.CreateStream("dropped", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE)
    root.Revert()


def test_stream_positions_blocks_and_records(stream, c):
    stream.Name = "renamed-in-object"
    assert stream.Name == "renamed-in-object"
    assert stream.IsValid == 1
    data = ctypes.create_string_buffer(b"0123456789")
    stream.PutBlock(0, 10, ctypes.addressof(data))
    assert stream.GetSize() == 10
    assert stream.EOF == 1
    assert stream.Seek(2, c.STG_STREAM_SEEK_SET) == 2
    assert stream.EOF == 0
    address = stream.GetBlock(2, 3)
    assert ctypes.string_at(address, 3) == b"234"
    record = ctypes.create_string_buffer(b"ABCD")
    stream.PutRecord(1, 4, ctypes.addressof(record))
    out = ctypes.create_string_buffer(4)
    stream.GetRecord(1, 4, ctypes.addressof(out))
    assert out.raw == b"ABCD"
    stream.SetSize(20)
    assert stream.GetSize() == 20
    stream.Flush(c.STG_DEFAULT)
    assert stream.GetMode() & c.STG_READWRITE
    assert stream.GetIStream() != 0
    assert stream.GetMIStream() is not None


def test_pictures_and_objects(root, c, tmp_path):
    # A 1x1 BMP in the standard picture stream form, read as a picture.
    bmp = (b"BM" + (58).to_bytes(4, "little") + bytes(4) + (54).to_bytes(4, "little")
           + (40).to_bytes(4, "little") + (1).to_bytes(4, "little") + (1).to_bytes(4, "little")
           + (1).to_bytes(2, "little") + (24).to_bytes(2, "little") + bytes(4) + (4).to_bytes(4, "little")
           + (2835).to_bytes(4, "little") * 2 + bytes(8) + b"\x00\x00\xff\x00")
    source = root.CreateStream("bare", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE)
    form = b"lt\0\0" + len(bmp).to_bytes(4, "little") + bmp
    block = ctypes.create_string_buffer(form, len(form))
    source.PutBlock(0, len(form), ctypes.addressof(block))
    source.Seek(0, c.STG_STREAM_SEEK_SET)
    picture = source.GetPicture()
    assert picture is not None
    target = root.CreateStream("picture", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE)
    target.PutPicture(picture)
    assert target.GetSize() >= len(bmp)
    saved = root.CreateStream("object", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE)
    saved.PutObject(picture)
    saved.Seek(0, c.STG_STREAM_SEEK_SET)
    assert saved.GetObject() is not None


def test_direct_initialisation_of_a_storage_object(factory, c, tmp_path):
    path = str(tmp_path / "direct.cfs")
    root = kvstg.Dispatch("kStorage.kStorage")
    root.CreateStorageFile(path, c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE + c.STG_CREATE)
    assert root.IsValid() == 1
    child = kvstg.Dispatch("kStorage.kStorage")
    child.InitializeCreateStorage("made", root, root, c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE)
    assert child.Name == "made"
    kvstg.release(child)
    root.Commit(c.STG_DEFAULT)
    kvstg.release(root)
    again = kvstg.Dispatch("kStorage.kStorage")
    again.InitializeStorage(path, None, None, c.STG_READ + c.STG_SHARE_EXCLUSIVE)
    assert again.IsValid() == 1
    assert again.Directory(0, 0) == ("made", c.STG_TYPE_STORAGE)
    handle = factory.AllocateMemoryHandle()
    memory = kvstg.Dispatch("kStorage.kStorage")
    memory.CreateStorageMemory("m", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE + c.STG_CREATE, handle)
    memory.Commit(c.STG_DEFAULT)
    kvstg.release(memory)
    memory = kvstg.Dispatch("kStorage.kStorage")
    memory.OpenStorageMemory("m", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE, handle)
    assert memory.IsValid() == 1
    kvstg.release(memory)
    factory.DeallocateMemoryHandle(handle)
    stream = kvstg.Dispatch("kStream.kStream")
    assert stream.IsValid == 0


def test_objects_compare_by_identity_and_names_ignore_case(root, c):
    assert root.isvalid() == 1
    assert kvstg.Dispatch(root) is root
    assert "CreateStream" in dir(root)
    assert "Write information and data type to stream" in (type(root.CreateStream("x", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE)).VariantPut.__doc__ or "")
