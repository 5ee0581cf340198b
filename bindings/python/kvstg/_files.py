"""kvstg.open: compound files as Python handles files.

    with kvstg.open("letter.doc") as doc:             # read-only, others may read too
        for e in doc.walk():
            print(e.path, e.kind, e.size, e.modified)
        data = doc.read("1Table")
        with doc.open("WordDocument") as f:           # a seekable binary file object
            f.seek(512)
            head = f.read(32)
        print(doc.properties.summary["title"])

    with kvstg.open("letter.doc", "r+", transacted=True) as doc:
        doc.write("notes/today", b"...")              # storages are made on the way
        doc.commit()                                  # leaving without commit reverts

    doc = kvstg.open(some_bytes)                      # a compound file in memory
    ...
    doc.getvalue()                                    # its bytes

This layer works on the platform's storages and streams directly; the
component's objects (kvstg.Dispatch) are not involved.
"""

import datetime
import errno
import io
import os
import secrets
import threading
import uuid

from . import _kvstg

# The platform's modes and result codes this layer uses.
_STGM_READ, _STGM_READWRITE = 0x0, 0x2
_STGM_SHARE_DENY_WRITE, _STGM_SHARE_EXCLUSIVE = 0x20, 0x10
_STGM_TRANSACTED, _STGM_CREATE = 0x10000, 0x1000

_STGTY_STORAGE, _STGTY_STREAM = 1, 2


def _hr(value):
    return value - (1 << 32) if value >= 1 << 31 else value


STG_E_FILENOTFOUND = _hr(0x80030002)
STG_E_PATHNOTFOUND = _hr(0x80030003)
STG_E_ACCESSDENIED = _hr(0x80030005)
STG_E_INSUFFICIENTMEMORY = _hr(0x80030008)
STG_E_DISKISWRITEPROTECTED = _hr(0x80030013)
STG_E_READFAULT = _hr(0x8003001E)
STG_E_WRITEFAULT = _hr(0x8003001D)
STG_E_SHAREVIOLATION = _hr(0x80030020)
STG_E_LOCKVIOLATION = _hr(0x80030021)
STG_E_FILEALREADYEXISTS = _hr(0x80030050)
STG_E_INVALIDPARAMETER = _hr(0x80030057)
STG_E_MEDIUMFULL = _hr(0x80030070)
STG_E_INVALIDHEADER = _hr(0x800300FB)
STG_E_INVALIDNAME = _hr(0x800300FC)
STG_E_INVALIDFLAG = _hr(0x800300FF)
STG_E_REVERTED = _hr(0x80030102)
STG_E_OLDFORMAT = _hr(0x80030104)
STG_E_OLDDLL = _hr(0x80030105)
STG_E_DOCFILECORRUPT = _hr(0x80030109)
_E_OUTOFMEMORY = _hr(0x8007000E)
_NOT_EMPTY = _hr(0x80070091)
_BAD_TEXT = _hr(0x80070459)


class StorageError(OSError):
    """A failure of the compound-file platform: .hresult is its result code."""

    def __init__(self, hresult, message, filename=None):
        super().__init__(None, message, filename)
        self.hresult = hresult

    def __str__(self):
        text = "[HRESULT 0x%08X] %s" % (self.hresult & 0xFFFFFFFF, self.strerror)
        return text + (": %r" % self.filename if self.filename is not None else "")

    def __reduce__(self):
        return (type(self), (self.hresult, self.strerror, self.filename))


class CorruptFileError(StorageError):
    """The file is no compound file, or its structure is damaged."""


_CORRUPT = {STG_E_INVALIDHEADER, STG_E_DOCFILECORRUPT, STG_E_OLDFORMAT, STG_E_OLDDLL}
_OS_ERRORS = {
    STG_E_FILENOTFOUND: (FileNotFoundError, errno.ENOENT),
    STG_E_PATHNOTFOUND: (FileNotFoundError, errno.ENOENT),
    STG_E_ACCESSDENIED: (PermissionError, errno.EACCES),
    STG_E_SHAREVIOLATION: (PermissionError, errno.EBUSY),
    STG_E_LOCKVIOLATION: (PermissionError, errno.EBUSY),
    STG_E_DISKISWRITEPROTECTED: (PermissionError, errno.EROFS),
    STG_E_FILEALREADYEXISTS: (FileExistsError, errno.EEXIST),
    STG_E_MEDIUMFULL: (OSError, errno.ENOSPC),
    STG_E_READFAULT: (OSError, errno.EIO),
    STG_E_WRITEFAULT: (OSError, errno.EIO),
    _NOT_EMPTY: (OSError, errno.ENOTEMPTY),
}
_VALUE_ERRORS = {STG_E_INVALIDNAME, STG_E_INVALIDPARAMETER, STG_E_INVALIDFLAG, _BAD_TEXT}


def _error(hresult, message, filename):
    """The exception for a platform result code (called by the extension)."""
    if hresult in _CORRUPT:
        return CorruptFileError(hresult, message, filename)
    if hresult in _OS_ERRORS:
        cls, number = _OS_ERRORS[hresult]
        error = cls(number, message, filename)
    elif hresult in (STG_E_INSUFFICIENTMEMORY, _E_OUTOFMEMORY):
        error = MemoryError(message)
    elif hresult in _VALUE_ERRORS:
        error = ValueError(message + (": %r" % filename if filename else ""))
    elif hresult == STG_E_REVERTED:
        error = ValueError("I/O operation on a closed file or element" + (": %r" % filename if filename else ""))
    else:
        return StorageError(hresult, message, filename)
    error.hresult = hresult
    return error


_kvstg.set_storage_error_factory(_error)


# ---- Times -----------------------------------------------------------------

_EPOCH = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)
_MICROSECOND = datetime.timedelta(microseconds=1)


class FileTime(datetime.datetime):
    """A time read from a compound file or a property set: a UTC datetime
    that keeps the stored FILETIME (100-ns units since 1601) exactly in
    .filetime, so that writing it back stores the same value."""

    @classmethod
    def from_filetime(cls, units):
        t = _EPOCH + datetime.timedelta(microseconds=units // 10)
        self = cls(t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond, tzinfo=datetime.timezone.utc)
        self._units = units
        return self

    @property
    def filetime(self):
        units = self.__dict__.get("_units")
        computed = _units_of(self)
        # Kept only while the datetime still shows the stored value.
        return units if units is not None and units // 10 == computed // 10 else computed


def _units_of(value):
    """A datetime as FILETIME units (a naive one is taken as UTC)."""
    if value.tzinfo is None:
        value = value.replace(tzinfo=datetime.timezone.utc)
    return (value - _EPOCH) // _MICROSECOND * 10


def filetime(value):
    """FILETIME units of a datetime (naive ones are UTC), exact for a FileTime."""
    if isinstance(value, FileTime):
        return value.filetime
    if isinstance(value, datetime.datetime):
        units = _units_of(value)
        if not 0 <= units < 1 << 64:
            raise ValueError("%s is outside the times a FILETIME holds" % value)
        return units
    if isinstance(value, int) and not isinstance(value, bool) and 0 <= value < 1 << 64:
        return value
    raise TypeError("a time is a datetime (or a count of 100-ns units since 1601), not %r" % (value,))


def _time(units):
    """A stored time: None when never set, a FileTime, or past year 9999 the count itself."""
    if not units:
        return None
    try:
        return FileTime.from_filetime(units)
    except OverflowError:
        return units


# ---- Elements --------------------------------------------------------------

def _parts(path):
    """A path as a list of element names: "a/b/c" or a sequence of names."""
    if isinstance(path, str):
        parts = [p for p in path.strip("/").split("/")] if path.strip("/") else []
        if any(p == "" for p in parts):
            raise ValueError("empty element name in path %r" % path)
        return parts
    if isinstance(path, (list, tuple)):
        if not all(isinstance(p, str) and p for p in path):
            raise TypeError("a path is a text with / between names, or a sequence of non-empty names")
        return list(path)
    raise TypeError("a path is a text with / between names, or a sequence of names, not %r" % (path,))


def _clsid(raw):
    return None if raw == bytes(16) else uuid.UUID(bytes_le=raw)


def _clsid_bytes(value):
    if value is None:
        return bytes(16)
    if isinstance(value, uuid.UUID):
        return value.bytes_le
    if isinstance(value, str):
        return uuid.UUID(value).bytes_le
    raise TypeError("a class id is a uuid.UUID, its text or None, not %r" % (value,))


class Entry(tuple):
    """One element: path, kind ("stream" or "storage"), size, clsid (None
    when null), state bits, created and modified (UTC, None when never set)."""

    __slots__ = ()
    _fields = ("path", "kind", "size", "clsid", "state", "created", "modified")

    def __new__(cls, path, kind, size, clsid, state, created, modified):
        return tuple.__new__(cls, (path, kind, size, clsid, state, created, modified))

    path = property(lambda self: self[0])
    kind = property(lambda self: self[1])
    size = property(lambda self: self[2])
    clsid = property(lambda self: self[3])
    state = property(lambda self: self[4])
    created = property(lambda self: self[5])
    modified = property(lambda self: self[6])

    @property
    def name(self):
        return self[0].rsplit("/", 1)[-1]

    def is_stream(self):
        return self[1] == "stream"

    def is_storage(self):
        return self[1] == "storage"

    def __repr__(self):
        return "Entry(%s)" % ", ".join("%s=%r" % (f, v) for f, v in zip(self._fields, self))

    def __reduce__(self):
        return (Entry, tuple(self))


def _entry(path, raw):
    _name, kind, size, clsid, state, ctime, mtime = raw
    return Entry(path, "storage" if kind == _STGTY_STORAGE else "stream", size, _clsid(clsid), state, _time(ctime),
                 _time(mtime))


# ---- Streams as files ------------------------------------------------------

class StreamIO(io.RawIOBase):
    """A stream of a compound file as a raw, seekable binary file; open()
    wraps it in io's buffered classes."""

    def __init__(self, handle, name, mode, readable, writable, append=False):
        super().__init__()
        self._handle = handle
        self._position = 0
        self._readable = readable
        self._writable = writable
        self._append = append
        self.name = name
        self.mode = mode

    def readable(self):
        self._checkClosed()
        return self._readable

    def writable(self):
        self._checkClosed()
        return self._writable

    def seekable(self):
        self._checkClosed()
        return True

    def readinto(self, buffer):
        self._checkClosed()
        if not self._readable:
            raise io.UnsupportedOperation("not readable")
        with memoryview(buffer) as view, view.cast("B") as target:
            count = self._handle.readinto(self._position, target)
        self._position += count
        return count

    def readall(self):
        self._checkClosed()
        if not self._readable:
            raise io.UnsupportedOperation("not readable")
        remaining = self._handle.size() - self._position
        if remaining <= 0:
            return b""
        buffer = bytearray(remaining)
        count = self._handle.readinto(self._position, buffer)
        self._position += count
        del buffer[count:]
        return bytes(buffer)

    def write(self, data):
        self._checkClosed()
        if not self._writable:
            raise io.UnsupportedOperation("not writable")
        if self._append:
            self._position = self._handle.size()
        with memoryview(data) as view, view.cast("B") as source:
            count = self._handle.write(self._position, source)
        self._position += count
        return count

    def seek(self, offset, whence=io.SEEK_SET):
        self._checkClosed()
        if whence == io.SEEK_SET:
            position = offset
        elif whence == io.SEEK_CUR:
            position = self._position + offset
        elif whence == io.SEEK_END:
            position = self._handle.size() + offset
        else:
            raise ValueError("whence is 0, 1 or 2, not %r" % (whence,))
        if position < 0:
            raise ValueError("negative seek position %d" % position)
        self._position = position
        return position

    def tell(self):
        self._checkClosed()
        return self._position

    def truncate(self, size=None):
        self._checkClosed()
        if not self._writable:
            raise io.UnsupportedOperation("not writable")
        size = self._position if size is None else size
        if size < 0:
            raise ValueError("negative size %d" % size)
        self._handle.truncate(size)
        return size

    def close(self):
        if not self.closed:
            try:
                super().close()
            finally:
                self._handle.close()

    def __repr__(self):
        return "<kvstg.StreamIO name=%r mode=%r%s>" % (self.name, self.mode, " closed" if self.closed else "")


def _stream_mode(mode):
    """(readable, writable, create, truncate, append, exclusive) of a file mode."""
    if not isinstance(mode, str) or "t" in mode or "U" in mode:
        raise ValueError("streams open in binary modes only (r, r+, w, w+, a, a+, x, x+), not %r" % (mode,))
    letters = set(mode) - {"b"}
    kinds = letters & set("rwax")
    if len(kinds) != 1 or not letters <= set("rwax+") or len(mode.replace("b", "")) != len(letters):
        raise ValueError("invalid mode %r" % (mode,))
    kind, plus = kinds.pop(), "+" in letters
    return (kind == "r" or plus, kind != "r" or plus, kind != "r", kind == "w", kind == "a", kind == "x")


# ---- The file --------------------------------------------------------------

_ROOT_MODES = {"r": _STGM_READ | _STGM_SHARE_DENY_WRITE, "r+": _STGM_READWRITE | _STGM_SHARE_EXCLUSIVE,
               "w": _STGM_READWRITE | _STGM_SHARE_EXCLUSIVE}


def _root_mode(mode, transacted):
    bits = _ROOT_MODES.get(mode) if isinstance(mode, str) else None
    if bits is None:
        raise ValueError("mode is 'r', 'r+' or 'w', not %r" % (mode,))
    return bits | (_STGM_TRANSACTED if transacted else 0)


class CompoundFile:
    """An open compound file (see kvstg.open). Paths name elements from the
    root: "a/b/c", or a sequence of names (for names that hold a /); "" is
    the root. Safe to use from several threads."""

    def __init__(self, tree, name, mode, transacted, replace=None):
        self._tree = tree
        self.name = name
        self.mode = mode
        self.transacted = transacted
        self._replace = replace  # (temporary name, final name) of a file made by mode "w"
        self._lock = threading.RLock()
        self._properties = None
        self._memory = tree if tree.in_memory else None  # its bytes outlive close()

    # -- opening and closing --

    @property
    def closed(self):
        return self._tree is None

    def _live(self):
        tree = self._tree
        if tree is None:
            raise ValueError("I/O operation on a closed compound file")
        return tree

    def __enter__(self):
        self._live()
        return self

    def __exit__(self, kind, value, traceback):
        self.close(discard=kind is not None)

    def __del__(self):
        # As a Python file object does: closed as close() closes it.
        try:
            if self._tree is not None:
                self.close()
        except Exception:  # noqa: BLE001 - nothing to report to at collection
            pass

    def close(self, discard=False):
        """Closes the file. A direct file is flushed; a transacted one drops
        what was not committed. A new file (mode "w") replaces the old one at
        its name now (direct) or at its first commit (transacted), unless
        `discard` (as when a with block ends by an exception)."""
        with self._lock:
            tree = self._tree
            if tree is None:
                return
            try:
                # A direct file holds its changes already; a new one that is
                # discarded is not worth the flush.
                if tree.writable and not self.transacted and not (discard and self._replace is not None):
                    tree.commit()
                if not discard and not self.transacted:
                    self._put_in_place()
            finally:
                self._tree = None
                tree.close()
                if self._replace is not None:
                    try:
                        os.unlink(self._replace[0])
                    except OSError:
                        pass
                    self._replace = None

    def commit(self):
        """Makes the changes so far part of the file (for a transacted file,
        one atomic step; for a direct one, a flush)."""
        with self._lock:
            self._live().commit()
            self._put_in_place()

    def revert(self):
        """Drops the changes since the last commit (transacted files only).
        Streams open at the time are closed by it."""
        with self._lock:
            if not self.transacted:
                raise io.UnsupportedOperation("only a transacted file can revert")
            self._live().revert()
            self._properties = None

    def _put_in_place(self):
        if self._replace is None:
            return
        temporary, final = self._replace
        try:
            mode = os.stat(final).st_mode & 0o7777
        except FileNotFoundError:
            mode = None
        if mode is not None:
            os.chmod(temporary, mode)
        os.replace(temporary, final)
        self._replace = None

    def getvalue(self):
        """The bytes of a file in memory (as committed, for a transacted one).
        Also after close."""
        with self._lock:
            tree = self._memory
            if tree is None:
                raise io.UnsupportedOperation("only a file in memory has its bytes here")
            if self._tree is not None and tree.writable and not self.transacted:
                tree.commit()
            return tree.memory_bytes()

    # -- elements --

    def stat(self, path=""):
        parts = _parts(path)
        return _entry("/".join(parts), self._live().stat(parts))

    def exists(self, path):
        try:
            self.stat(path)
            return True
        except FileNotFoundError:
            return False

    def isstream(self, path):
        try:
            return self.stat(path).kind == "stream"
        except FileNotFoundError:
            return False

    def isstorage(self, path):
        try:
            return self.stat(path).kind == "storage"
        except FileNotFoundError:
            return False

    def listdir(self, path=""):
        """The names of the elements in the storage at `path`."""
        return [raw[0] for raw in self._live().listdir(_parts(path))]

    def scandir(self, path=""):
        """Entry objects for the elements in the storage at `path`."""
        parts = _parts(path)
        prefix = "/".join(parts) + "/" if parts else ""
        return [_entry(prefix + raw[0], raw) for raw in self._live().listdir(parts)]

    def walk(self, path=""):
        """Every element below `path`, each storage before what it holds."""
        parts = _parts(path)
        raw = self._live().walk(parts, False)[0]
        base = "/".join(parts)
        paths = []
        for parent, stat in raw:
            prefix = paths[parent] if parent >= 0 else base
            full = prefix + "/" + stat[0] if prefix else stat[0]
            paths.append(full)
            yield _entry(full, stat)

    def read(self, path):
        """A stream's bytes."""
        return self._live().read(_parts(path))

    def write(self, path, data):
        """Replaces a stream's bytes, making the stream and the storages on
        its way when they are missing."""
        with memoryview(data) as view:  # TypeError, as Python gives it, for what holds no bytes
            self._live().write(_parts(path), view)

    def open(self, path, mode="r", buffering=-1):
        """A stream as a binary file object: modes r, r+, w, w+, a, a+, x, x+
        (b is implied); w and a make a missing stream (the storages on the way
        must exist), x fails for an existing one."""
        readable, writable, create, truncate, append, exclusive = _stream_mode(mode)
        parts = _parts(path)
        tree = self._live()
        if not parts:
            raise IsADirectoryError(errno.EISDIR, "the root is a storage, not a stream", "")
        if exclusive and self.exists(parts):
            raise FileExistsError(errno.EEXIST, "The element already exists", "/".join(parts))
        try:
            handle = tree.open_stream(parts, writable, create, False, truncate)
        except FileNotFoundError:
            if not create and self.isstorage(parts):
                raise IsADirectoryError(errno.EISDIR, "a storage, not a stream", "/".join(parts)) from None
            raise
        except FileExistsError:
            raise IsADirectoryError(errno.EISDIR, "a storage, not a stream", "/".join(parts)) from None
        raw = StreamIO(handle, "/".join(parts), mode, readable, writable, append)
        if buffering == 0:
            return raw
        size = io.DEFAULT_BUFFER_SIZE if buffering in (-1, 1) else buffering
        if readable and writable:
            return io.BufferedRandom(raw, size)
        return io.BufferedWriter(raw, size) if writable else io.BufferedReader(raw, size)

    def remove(self, path, recursive=False):
        """Removes a stream or an empty storage; with `recursive`, a storage
        and everything in it."""
        parts = _parts(path)
        if not parts:
            raise PermissionError(errno.EACCES, "the root cannot be removed", "")
        self._live().remove(parts, recursive)

    def rename(self, source, target):
        """Renames or moves an element to the path `target` (whose storage
        must exist and which must not exist)."""
        self._live().move(_parts(source), _parts(target))

    def makedirs(self, path, exist_ok=False):
        """Makes the storage at `path` and every missing one on its way."""
        self._live().makedirs(_parts(path), True, exist_ok)

    def mkdir(self, path):
        """Makes one storage (its parent must exist)."""
        self._live().makedirs(_parts(path), False, False)

    def copy(self, source, target=None, *, into=None):
        """Copies an element with everything below it to `target` (by default
        the same path) in this file or in the open file `into`; the storages
        on the way are made."""
        destination = self if into is None else into
        if not isinstance(destination, CompoundFile):
            raise TypeError("into is an open kvstg compound file")
        target = source if target is None else target
        self._live().copy(_parts(source), destination._live(), _parts(target))

    @property
    def clsid(self):
        """The root's class id (a uuid.UUID, or None for none); assignable."""
        return self.stat("").clsid

    @clsid.setter
    def clsid(self, value):
        self.set_clsid("", value)

    def set_clsid(self, path, clsid):
        """Sets a storage's class id (a uuid.UUID or its text; None clears it)."""
        self._live().set_clsid(_parts(path), _clsid_bytes(clsid))

    def set_state(self, path, bits, mask=0xFFFFFFFF):
        """Sets the state bits of a storage under `mask`."""
        self._live().set_state(_parts(path), bits, mask)

    def set_times(self, path, created=None, modified=None):
        """Sets an element's creation and modification times (datetimes,
        naive ones in UTC; None leaves one as it is)."""
        self._live().set_times(_parts(path), None if created is None else filetime(created),
                               None if modified is None else filetime(modified))

    # -- properties --

    @property
    def properties(self):
        """The property sets of the root storage (see kvstg.PropertySets)."""
        with self._lock:
            if self._properties is None:
                from ._properties import PropertySets
                self._properties = PropertySets(self, [])
            return self._properties

    def properties_of(self, path):
        """The property sets of the storage at `path`."""
        from ._properties import PropertySets
        return PropertySets(self, _parts(path))

    def __repr__(self):
        state = "closed" if self._tree is None else "mode=%r%s" % (self.mode, ", transacted" if self.transacted else "")
        return "<kvstg.CompoundFile %s %s>" % ("in memory" if self.name is None else repr(self.name), state)


def open(file, mode="r", *, transacted=False):  # noqa: A001 - the module's open, as io.open
    """Opens a compound file: a path, or bytes (a copy in memory; getvalue()
    gives the bytes back), or a binary file object (read into memory).

    mode "r" reads and lets others read too; "r+" reads and writes, alone;
    "w" makes a new file (in memory for bytes or None), which takes the
    place of an existing one only when it is complete: at close, or with
    transacted=True at the first commit. transacted=True keeps every change
    out of the file until commit(); leaving a with block (or closing)
    without commit drops them."""
    bits = _root_mode(mode, transacted)
    if file is None or isinstance(file, (bytes, bytearray, memoryview)) or hasattr(file, "read"):
        if file is None and mode != "w":
            raise ValueError("a new file in memory has mode 'w'")
        data = b"" if file is None else file.read() if hasattr(file, "read") else file
        try:
            tree = _kvstg.FileTree.open_memory(data, bits, mode == "w")
        except FileExistsError as error:
            raise _not_compound(error, None) from None
        return CompoundFile(tree, None, mode, transacted)
    name = os.fspath(file)
    if isinstance(name, bytes):
        name = os.fsdecode(name)
    if mode != "w":
        try:
            tree = _kvstg.FileTree.open_file(name, bits, False)
        except FileExistsError as error:
            raise _not_compound(error, name) from None
        return CompoundFile(tree, name, mode, transacted)
    if os.path.isdir(name):
        raise IsADirectoryError(errno.EISDIR, "Is a directory", name)
    if os.path.exists(name):
        _refuse_if_in_use(name)
    folder, base = os.path.split(os.path.abspath(name))
    for _ in range(100):
        temporary = os.path.join(folder, ".%s.%s.tmp" % (base, secrets.token_hex(4)))
        try:
            tree = _kvstg.FileTree.open_file(temporary, bits, True)
            break
        except FileExistsError:
            continue
    else:
        raise FileExistsError(errno.EEXIST, "no free temporary name", folder)
    return CompoundFile(tree, name, mode, transacted, replace=(temporary, name))


def _not_compound(error, name):
    """Opening a file that is no compound file: the platform says
    STG_E_FILEALREADYEXISTS, users hear CorruptFileError."""
    if getattr(error, "hresult", None) == STG_E_FILEALREADYEXISTS:
        return CorruptFileError(STG_E_FILEALREADYEXISTS, "Not a compound file", name)
    return error


def _refuse_if_in_use(name):
    """A compound file another opening holds is not replaced behind its back."""
    try:
        probe = _kvstg.FileTree.open_file(name, _STGM_READWRITE | _STGM_SHARE_EXCLUSIVE, False)
    except PermissionError as e:
        if getattr(e, "hresult", None) in (STG_E_SHAREVIOLATION, STG_E_LOCKVIOLATION):
            raise
        return
    except OSError:
        return  # not a compound file, or unreadable: replaced as any file is
    probe.close()
