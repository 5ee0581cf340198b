"""olefile's API over kvStg's compound-file engine.

Programs written for olefile (0.46) run with

    import kvstg.olefile as olefile

and get what olefile gives for sound files: the same listdir (sorted,
storages before what they hold), types, sizes, times, class ids, stream
bytes, properties and metadata, with olefile's value forms (texts of
property sets as bytes in the set's code page, times as seconds or naive
UTC datetimes, class ids as text). What it does differently on purpose:

- Damaged structures are refused with OSError (at open, or for the one
  stream that is damaged) instead of being read as whatever bytes the
  damage points to; trees of any depth are read; an element whose name
  begins with a NUL unit is not listed.
- write_stream replaces a stream with data of any size.
- Property values olefile leaves None (64-bit integers, reals, currency,
  dates, decimals, one-byte integers, vectors such as heading pairs and
  titles of parts) are decoded; VT_I4 values keep their sign; the code page
  reads as the number it is (65001, not -535); VT_LPWSTR texts end without
  their terminator; VT_LPSTR texts of a UTF-16 set are its UTF-16 bytes.
- get_metadata reads content_type, content_status, language and
  doc_version from the PROPIDs the format gives them (0x1A to 0x1D).
- isOleFile of a file object looks at the file's start and leaves its
  position as it was; getproperties of a stream that holds no property set
  raises OSError.
- A file object is read into memory when opened; direntries lists the
  elements in walk order (the sid is that index, not the directory's).
"""

import datetime
import io
import itertools
import logging
import os
import struct
import threading
import uuid

from . import _files, _kvstg
from ._properties import (FMTID_DocSummaryInformation, FMTID_SummaryInformation, VarType as _V)

__version__ = "0.46"  # the olefile API this module follows

log = logging.getLogger("kvstg.olefile")
log.addHandler(logging.NullHandler())

MAGIC = b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"
MINIMAL_OLEFILE_SIZE = 1536
MAXREGSECT = 0xFFFFFFFA
DIFSECT = 0xFFFFFFFC
FATSECT = 0xFFFFFFFD
ENDOFCHAIN = 0xFFFFFFFE
FREESECT = 0xFFFFFFFF
MAXREGSID = 0xFFFFFFFA
NOSTREAM = 0xFFFFFFFF
UNKNOWN_SIZE = 0x7FFFFFFF
STGTY_EMPTY = 0
STGTY_STORAGE = 1
STGTY_STREAM = 2
STGTY_LOCKBYTES = 3
STGTY_PROPERTY = 4
STGTY_ROOT = 5
DEFECT_UNSURE = 10
DEFECT_POTENTIAL = 20
DEFECT_INCORRECT = 30
DEFECT_FATAL = 40
KEEP_UNICODE_NAMES = True
DEFAULT_PATH_ENCODING = None
WORD_CLSID = "00020900-0000-0000-C000-000000000046"

VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR = 0, 1, 2, 3, 4, 5, 6, 7, 8
VT_DISPATCH, VT_ERROR, VT_BOOL, VT_VARIANT, VT_UNKNOWN, VT_DECIMAL = 9, 10, 11, 12, 13, 14
VT_I1, VT_UI1, VT_UI2, VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT = 16, 17, 18, 19, 20, 21, 22, 23
VT_VOID, VT_HRESULT, VT_PTR, VT_SAFEARRAY, VT_CARRAY, VT_USERDEFINED = 24, 25, 26, 27, 28, 29
VT_LPSTR, VT_LPWSTR, VT_FILETIME, VT_BLOB, VT_STREAM, VT_STORAGE = 30, 31, 64, 65, 66, 67
VT_STREAMED_OBJECT, VT_STORED_OBJECT, VT_BLOB_OBJECT, VT_CF, VT_CLSID, VT_VECTOR = 68, 69, 70, 71, 72, 0x1000

__all__ = ["isOleFile", "OleFileIO", "OleMetadata", "enable_logging", "MAGIC", "STGTY_EMPTY", "KEEP_UNICODE_NAMES",
           "STGTY_STREAM", "STGTY_STORAGE", "STGTY_ROOT", "STGTY_PROPERTY", "STGTY_LOCKBYTES",
           "MINIMAL_OLEFILE_SIZE", "DEFECT_UNSURE", "DEFECT_POTENTIAL", "DEFECT_INCORRECT", "DEFECT_FATAL",
           "DEFAULT_PATH_ENCODING", "MAXREGSECT", "DIFSECT", "FATSECT", "ENDOFCHAIN", "FREESECT", "MAXREGSID",
           "NOSTREAM", "UNKNOWN_SIZE", "WORD_CLSID"]

_EPOCH = datetime.datetime(1601, 1, 1)
_ENTRIES_MADE = threading.Lock()


def enable_logging():
    """Lets this module's messages through (level DEBUG)."""
    log.removeHandler(logging.NullHandler())
    log.setLevel(logging.DEBUG)


def filetime2datetime(filetime):
    """A FILETIME count as a naive UTC datetime."""
    return _EPOCH + datetime.timedelta(microseconds=filetime // 10)


def isOleFile(filename):
    """Whether a file (a path, the bytes of a file of at least 1536 bytes,
    or a file object) starts with the compound-file signature. Only the
    first 8 bytes are looked at."""
    if hasattr(filename, "read"):
        position = filename.tell()
        try:
            filename.seek(0)
            header = filename.read(len(MAGIC))
        finally:
            filename.seek(position)
    elif isinstance(filename, (bytes, bytearray)) and len(filename) >= MINIMAL_OLEFILE_SIZE:
        header = bytes(filename[:len(MAGIC)])
    else:
        with io.open(filename, "rb") as f:
            header = f.read(len(MAGIC))
    return header == MAGIC


def _clsid_text(raw_or_uuid):
    if raw_or_uuid is None:
        return ""
    return str(raw_or_uuid).upper()


_NULL_ID = bytes(16)


def _clsid_of(raw):
    if raw == _NULL_ID:
        return ""
    # The GUID's fields are little-endian in the bytes; olefile shows them upper case.
    h = raw.hex().upper()
    return "%s%s%s%s-%s%s-%s%s-%s-%s" % (h[6:8], h[4:6], h[2:4], h[0:2], h[10:12], h[8:10], h[14:16], h[12:14],
                                          h[16:20], h[20:32])


class OleStream(io.BytesIO):
    """A stream's bytes as a read-only file object."""


class OleDirectoryEntry:
    """One element as olefile describes it: name, entry_type, size, clsid,
    createTime and modifyTime (FILETIME counts), dwUserFlags, kids
    (sorted by name), kids_dict (by lower-case name) and sid."""

    __slots__ = ("olefile", "sid", "name", "entry_type", "size", "clsid", "dwUserFlags", "createTime", "modifyTime",
                 "kids", "kids_dict", "_parent", "_path", "__dict__")
    # What olefile reads from the directory entry and the engine does not
    # report: its links and first sector.
    color = 1
    sid_left = sid_right = sid_child = NOSTREAM
    isectStart = ENDOFCHAIN
    used = False
    sect_chain = None

    def __init__(self, olefile, sid, name, entry_type, size, clsid, state, ctime, mtime):
        self.olefile = olefile
        self.sid = sid
        self.name = name
        self.entry_type = entry_type
        self.size = size
        self.clsid = clsid
        self.dwUserFlags = state
        self.createTime = ctime
        self.modifyTime = mtime
        self.kids = []
        self.kids_dict = {}

    sizeLow = property(lambda self: self.size & 0xFFFFFFFF)
    sizeHigh = property(lambda self: self.size >> 32)
    name_utf16 = property(lambda self: self.name.encode("utf-16-le", "surrogatepass"))
    name_raw = property(lambda self: self.name_utf16.ljust(64, b"\0"))
    namelength = property(lambda self: (len(self.name) + 1) * 2)
    is_minifat = property(lambda self: self.entry_type == STGTY_STREAM and self.size < self.olefile.minisectorcutoff)

    def getmtime(self):
        return None if not self.modifyTime else filetime2datetime(self.modifyTime)

    def getctime(self):
        return None if not self.createTime else filetime2datetime(self.createTime)

    def __lt__(self, other):
        return self.name < other.name

    def __eq__(self, other):
        return isinstance(other, OleDirectoryEntry) and self.name == other.name and self.sid == other.sid

    __hash__ = object.__hash__

    def dump(self, tab=0):
        kinds = ["(invalid)", "(storage)", "(stream)", "(lockbytes)", "(property)", "(root)"]
        print(" " * tab + repr(self.name), kinds[self.entry_type] if self.entry_type < 6 else "", end=" ")
        if self.entry_type in (STGTY_STREAM, STGTY_ROOT):
            print(self.size, "bytes", end=" ")
        print()
        if self.entry_type in (STGTY_STORAGE, STGTY_ROOT) and self.clsid:
            print(" " * tab + "{%s}" % self.clsid)
        for kid in self.kids:
            kid.dump(tab + 2)

    def __repr__(self):
        return "<OleDirectoryEntry %r type=%d size=%d>" % (self.name, self.entry_type, self.size)


class OleMetadata:
    """The standard properties of a file (from \\x05SummaryInformation and
    \\x05DocumentSummaryInformation); an attribute is None when the file
    does not hold the property."""

    SUMMARY_ATTRIBS = ["codepage", "title", "subject", "author", "keywords", "comments", "template",
                       "last_saved_by", "revision_number", "total_edit_time", "last_printed", "create_time",
                       "last_saved_time", "num_pages", "num_words", "num_chars", "thumbnail",
                       "creating_application", "security"]
    DOCSUM_ATTRIBS = ["codepage_doc", "category", "presentation_target", "bytes", "lines", "paragraphs", "slides",
                      "notes", "hidden_slides", "mm_clips", "scale_crop", "heading_pairs", "titles_of_parts",
                      "manager", "company", "links_dirty", "chars_with_spaces", "unused", "shared_doc", "link_base",
                      "hlinks", "hlinks_changed", "version", "dig_sig", "content_type", "content_status", "language",
                      "doc_version"]
    # PROPIDs of the Document Summary Information set: 1 to 24 in the list's
    # order, then 0x1A to 0x1D (0x19 has no property).
    _DOCSUM_IDS = list(range(1, 25)) + [0x1A, 0x1B, 0x1C, 0x1D]

    def __init__(self):
        for name in self.SUMMARY_ATTRIBS + self.DOCSUM_ATTRIBS:
            setattr(self, name, None)

    def parse_properties(self, olefile):
        """Reads the two standard property streams of `olefile`, if present."""
        for name in self.SUMMARY_ATTRIBS + self.DOCSUM_ATTRIBS:
            setattr(self, name, None)
        if olefile.exists("\x05SummaryInformation"):
            props = olefile.getproperties("\x05SummaryInformation", convert_time=True, no_conversion=[10])
            for pid, name in enumerate(self.SUMMARY_ATTRIBS, 1):
                setattr(self, name, props.get(pid))
        if olefile.exists("\x05DocumentSummaryInformation"):
            props = olefile.getproperties("\x05DocumentSummaryInformation", convert_time=True)
            for pid, name in zip(self._DOCSUM_IDS, self.DOCSUM_ATTRIBS):
                setattr(self, name, props.get(pid))

    def dump(self):
        print("Properties from SummaryInformation stream:")
        for name in self.SUMMARY_ATTRIBS:
            print("- %s: %s" % (name, repr(getattr(self, name))))
        print("Properties from DocumentSummaryInformation stream:")
        for name in self.DOCSUM_ATTRIBS:
            print("- %s: %s" % (name, repr(getattr(self, name))))


def _refusal(hresult, filename):
    """The exception for a refusal the extension gave as its HRESULT."""
    error = _files._error(hresult, _kvstg.storage_message(hresult), filename)
    return _files._not_compound(error, filename) if isinstance(error, FileExistsError) else error


def _seconds_or_time(units, convert):
    if convert:
        return filetime2datetime(units)
    return units // 10000000


class OleFileIO:
    """A compound file opened for reading (or, with write_mode, for
    replacing streams): olefile's OleFileIO over kvStg."""

    # The header's fields, read from the header when first asked for (those of
    # a version 3 file when there is none).
    _HEADER_DEFAULTS = {
        "header_signature": MAGIC, "header_clsid": "", "minor_version": 0x3E, "dll_version": 3,
        "byte_order": 0xFFFE, "sector_shift": 9, "mini_sector_shift": 6, "sector_size": 512, "sectorsize": 512,
        "mini_sector_size": 64, "minisectorsize": 64, "num_dir_sectors": 0, "num_fat_sectors": 0,
        "num_mini_fat_sectors": 0, "num_difat_sectors": 0, "first_dir_sector": ENDOFCHAIN,
        "first_mini_fat_sector": ENDOFCHAIN, "first_difat_sector": ENDOFCHAIN, "minifatsect": ENDOFCHAIN,
        "transaction_signature_number": 0, "mini_stream_cutoff_size": 4096, "minisectorcutoff": 4096,
        "reserved1": 0, "reserved2": 0, "nb_sect": 0,
    }
    _filesize = 0
    _head = b""

    def __getattr__(self, name):
        if name in OleFileIO._HEADER_DEFAULTS:
            self._read_header()
            return self.__dict__[name]
        raise AttributeError("%r object has no attribute %r" % (type(self).__name__, name))

    def __init__(self, filename=None, raise_defects=DEFECT_FATAL, write_mode=False, debug=False,
                 path_encoding=DEFAULT_PATH_ENCODING):
        self._raise_defects_level = raise_defects
        self.parsing_issues = []
        self.write_mode = write_mode
        self.path_encoding = path_encoding
        self._file = None  # a kvstg.CompoundFile, for a file opened in place
        self._tree = None
        self.fp = None
        self.root = None
        self.direntries = []
        self.metadata = None
        self.filename = None
        if filename is not None:
            try:
                self.open(filename, write_mode=write_mode)
            except Exception:
                self.close()
                raise

    def __enter__(self):
        return self

    def __exit__(self, *args):
        self.close()

    def _raise_defect(self, defect_level, message, exception_type=OSError):
        if defect_level >= self._raise_defects_level:
            log.error(message)
            raise exception_type(message)
        self.parsing_issues.append((exception_type, message))
        log.warning(message)

    # -- opening --

    # A file opened for reading up to this size is read whole and opened in
    # memory: one read instead of the locks and reads of an opening in place.
    _READ_WHOLE = 16 << 20

    def open(self, filename, write_mode=False):
        """Opens a compound file: a path, the bytes of a file (1536 bytes or
        more; shorter bytes are a path), or a file object (read whole)."""
        self.write_mode = write_mode
        if hasattr(filename, "read"):
            filename.seek(0)
            data = filename.read()
        elif isinstance(filename, (bytes, bytearray)) and len(filename) >= MINIMAL_OLEFILE_SIZE:
            data = filename
        else:
            data = None
            self.filename = os.fsdecode(filename)
        if not write_mode:
            # The file's bytes in memory, its tree walked: one call.
            opened = _kvstg.ole_open(self.filename if data is None else data, self._READ_WHOLE)
            if opened is not None:
                if opened.__class__ is int:
                    raise _refusal(opened, None)
                self._tree, self._filesize, self._head = opened[:3]
                self._load_tree(*opened[3:])
                return
        if data is not None:
            self._file = _files.open(bytes(data), "r+" if write_mode else "r")
            self._filesize = len(data)
            self._head = bytes(data[:512])
        else:
            self._file = _files.open(self.filename, "r+" if write_mode else "r")
            with io.open(self.filename, "rb") as f:
                self._filesize = os.fstat(f.fileno()).st_size
                self._head = f.read(512)
        self._tree = self._file._tree
        walked = _kvstg.ole_walk(self._tree)
        if walked.__class__ is int:
            raise _refusal(walked, None)
        root_name, root_size = self._root_entry(self.filename if data is None else data)
        self._load_tree(root_name, root_size, *walked)

    def _read_header(self):
        """The header's fields, as olefile shows them (the engine has checked them)."""
        fields = dict(self._HEADER_DEFAULTS)
        head = self._head
        if len(head) >= 76:
            names = ("header_signature", "clsid", "minor_version", "dll_version", "byte_order", "sector_shift",
                     "mini_sector_shift", "reserved1", "reserved2", "num_dir_sectors", "num_fat_sectors",
                     "first_dir_sector", "transaction_signature_number", "mini_stream_cutoff_size",
                     "first_mini_fat_sector", "num_mini_fat_sectors", "first_difat_sector", "num_difat_sectors")
            fields.update(zip(names, struct.unpack("<8s16s6HL9L", head[:76])))
            fields["header_clsid"] = _clsid_of(fields.pop("clsid"))
            fields["sector_size"] = fields["sectorsize"] = 1 << fields["sector_shift"]
            fields["mini_sector_size"] = fields["minisectorsize"] = 1 << fields["mini_sector_shift"]
            fields["minisectorcutoff"] = fields["mini_stream_cutoff_size"]
            fields["minifatsect"] = fields["first_mini_fat_sector"]
            size = fields["sector_size"]
            fields["nb_sect"] = max(0, (self._filesize + size - 1) // size - 1)
        self.__dict__.update(fields)

    def _root_entry(self, data):
        """The root entry's own name and size (the mini stream's), which the
        engine does not report: read from the directory's first entry."""
        try:
            shift, = struct.unpack_from("<H", self._head, 30)
            first, = struct.unpack_from("<L", self._head, 48)
            offset = (first + 1) << shift
            if isinstance(data, (bytes, bytearray)):
                raw = bytes(data[offset:offset + 128])
            else:
                with io.open(data, "rb") as f:
                    f.seek(offset)
                    raw = f.read(128)
            length = struct.unpack_from("<H", raw, 64)[0]
            name = raw[:max(0, min(length, 64) - 2)].decode("utf-16-le", "replace")
            size = struct.unpack_from("<L", raw, 120)[0]
            return name or "Root Entry", size
        except (OSError, struct.error, ValueError):
            return "Root Entry", 0

    # What the walk gave, kept as it came: one row per element (the root's
    # first), each (parent's row - 1, name, type, size, class id, state bits,
    # created, modified, path, name in lower case); the rows in listdir's
    # order; the rows by path as stored and in lower case. The
    # OleDirectoryEntry objects (root, direntries) are made when first asked for.
    _rows = _order = _exact = _by_path = None
    _root = None
    _direntries = ()

    def _load_tree(self, root_name, root_size, root_info, raw, problems, exact, by_path, order, duplicates):
        """Takes the walk's rows (see _kvstg.ole_walk) and reports its defects."""
        clsid, state, ctime, mtime = root_info
        rows = [(-1, root_name, STGTY_ROOT, root_size, clsid, state, ctime, mtime, (), "")]
        rows += raw
        for _ in range(duplicates):
            self._raise_defect(DEFECT_INCORRECT, "Duplicate filename in OLE storage")
        for index, hresult, message in problems:
            self._raise_defect(DEFECT_INCORRECT, "storage %r cannot be read: %s" % (rows[index + 1][1], message))
        self._rows = rows
        self._order = order
        self._exact = exact
        self._by_path = by_path
        self._root = None
        self._direntries = None

    def _make_entries(self):
        """The OleDirectoryEntry objects of the rows: direntries in walk order
        (the sid is the index), each storage's kids sorted by name."""
        _, name, _, size, clsid, state, ctime, mtime, _, _ = self._rows[0]
        root = OleDirectoryEntry(self, 0, name, STGTY_ROOT, size, clsid, state, ctime, mtime)
        root._parent = None
        root._path = ()
        entries = [root]
        append = entries.append
        entry_type = OleDirectoryEntry
        for parent, name, kind, size, clsid, state, ctime, mtime, path, key in itertools.islice(self._rows, 1, None):
            entry = entry_type(self, len(entries), name, kind, size, clsid, state, ctime, mtime)
            holder = entries[parent + 1]
            entry._parent = holder
            entry._path = path
            holder.kids_dict[key] = entry
            append(entry)
        # listdir's order lists each storage's elements sorted by name.
        for index in self._order:
            entry = entries[index]
            entry._parent.kids.append(entry)
        # Threads that ask at once all get the first set made (the root is
        # set before the list that says the entries are there).
        with _ENTRIES_MADE:
            if self._direntries is None:
                self._root = root
                self._direntries = entries

    @property
    def root(self):
        """The root's OleDirectoryEntry (None before a file is opened)."""
        if self._direntries is None:
            self._make_entries()
        return self._root

    @root.setter
    def root(self, value):
        self._root = value

    @property
    def direntries(self):
        """Every OleDirectoryEntry, the root first, in walk order."""
        if self._direntries is None:
            self._make_entries()
        return self._direntries

    @direntries.setter
    def direntries(self, value):
        self._direntries = value

    def close(self):
        """Closes the file (what was read of its tree stays readable)."""
        if self._file is not None:
            self._file.close()
            self._file = None
        elif self._tree is not None:
            self._tree.close()
        self._tree = None

    # -- the tree --

    def _list(self, files, prefix, node, streams=True, storages=False):
        for entry in node.kids:
            if entry.entry_type == STGTY_STORAGE:
                if storages:
                    files.append(prefix[1:] + [entry.name])
                self._list(files, prefix + [entry.name], entry, streams, storages)
            elif entry.entry_type == STGTY_STREAM:
                if streams:
                    files.append(prefix[1:] + [entry.name])

    def listdir(self, streams=True, storages=False):
        """The paths (lists of names) of the streams and/or storages, the
        root not included."""
        rows = self._rows
        if rows is None:  # no file opened: as olefile fails
            files = []
            self._list(files, [self.root.name], self.root, streams, storages)
            return files
        files = []
        append = files.append
        for index in self._order:
            row = rows[index]
            kind = row[2]
            if (kind == STGTY_STREAM and streams) or (kind == STGTY_STORAGE and storages):
                append(list(row[8]))
        return files

    def _index(self, filename):
        """The row of the element at a path ("a/b/c" or a list of names),
        compared without regard to letter case; OSError when there is none."""
        if isinstance(filename, str):
            names = tuple(filename.split("/"))
        elif isinstance(filename, (list, tuple)):
            names = tuple(filename)
        else:
            raise OSError("file not found")
        try:
            # Paths as listdir gives them are found as they stand.
            found = self._exact.get(names)
            if found is None:
                found = self._by_path.get(tuple([name.lower() for name in names]))
        except (AttributeError, TypeError):
            found = None
        if found is None:
            raise OSError("file not found")
        return found

    def _row(self, filename):
        return self._rows[self._index(filename)]

    def _find(self, filename):
        """The OleDirectoryEntry at a path (see _index)."""
        return self.direntries[self._index(filename)]

    def exists(self, filename):
        """Whether an element is at the path (without regard to letter case)."""
        try:
            self._index(filename)
            return True
        except OSError:
            return False

    def get_type(self, filename):
        """STGTY_STREAM, STGTY_STORAGE or STGTY_ROOT, or False when nothing is there."""
        try:
            return self._row(filename)[2]
        except OSError:
            return False

    def get_size(self, filename):
        """A stream's size; TypeError for a storage, OSError when missing."""
        row = self._row(filename)
        if row[2] != STGTY_STREAM:
            raise TypeError("object is not an OLE stream")
        return row[3]

    def getmtime(self, filename):
        units = self._row(filename)[7]
        return None if not units else filetime2datetime(units)

    def getctime(self, filename):
        units = self._row(filename)[6]
        return None if not units else filetime2datetime(units)

    def getclsid(self, filename):
        """The element's class id as text, '' when null."""
        return self._row(filename)[4]

    def get_rootentry_name(self):
        return self._rows[0][1] if self._rows is not None else self.root.name

    def _live(self):
        if self._tree is None:
            raise OSError("Attempting to open a stream from a closed OLE File")
        return self._tree

    def openstream(self, filename):
        """A stream as a read-only BytesIO; OSError when it is missing or a storage."""
        row = self._row(filename)
        if row[2] != STGTY_STREAM:
            raise OSError("this file is not a stream")
        tree = self._tree
        if tree is None:
            raise OSError("Attempting to open a stream from a closed OLE File")
        data = _kvstg.ole_read(tree, row[8])
        if data.__class__ is int:
            raise _refusal(data, "/".join(row[8]))
        return OleStream(data)

    def write_stream(self, stream_name, data):
        """Replaces an existing stream's bytes (any size; write_mode needed)."""
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError("write_stream: data must be a bytes string")
        index = self._index(stream_name)
        row = self._rows[index]
        if row[2] != STGTY_STREAM:
            raise OSError("this is not a stream")
        if not self.write_mode:
            raise io.UnsupportedOperation("write")
        self._live()
        self._file.write(list(row[8]), data)
        size = len(data)
        self._rows[index] = row[:3] + (size,) + row[4:]
        if self._direntries is not None:
            self._direntries[index].size = size

    # -- properties --

    def getproperties(self, filename, convert_time=False, no_conversion=None):
        """The first property set in a stream, as {PROPID: value} (see the
        module's notes for the value forms)."""
        no_conversion = no_conversion or []
        row = self._row(filename)
        if row[2] != STGTY_STREAM:
            raise OSError("this file is not a stream")
        fmtid, (code_page, _clsid, _flags, entries) = self._live().read_stream_set(list(row[8]))
        data = {}
        if code_page:
            data[1] = code_page
        for pid, stored, _name, vt, plain, hresult in entries:
            # A code-page text the process's code page cannot hold comes as
            # VT_LPWSTR; olefile's form is the stored type's.
            if vt & ~VT_VECTOR == VT_LPWSTR and stored & ~VT_VECTOR == VT_LPSTR:
                vt = stored
            data[pid] = _olefile_value(vt, plain, code_page, convert_time and pid not in no_conversion)
        return data

    def get_metadata(self):
        """The standard properties as an OleMetadata (also kept in .metadata)."""
        self.metadata = OleMetadata()
        self.metadata.parse_properties(self)
        return self.metadata

    # -- for debugging, as olefile's --

    def dumpdirectory(self):
        self.root.dump()


def _text_bytes(text, code_page):
    """A code-page text as olefile gives it: the bytes of the set's code page."""
    if code_page == 1200:
        return text.encode("utf-16-le", "surrogatepass")
    return _files._kvstg.encode_text(code_page or 0, text)


def _olefile_value(vt, plain, code_page, convert_time):
    if plain is None:
        return None
    if vt & VT_VECTOR:
        base = vt & ~VT_VECTOR
        if base == VT_VARIANT:
            return [_olefile_value(t, p, code_page, convert_time) for t, p in plain]
        return [_olefile_value(base, p, code_page, convert_time) for p in plain]
    if vt in (VT_LPSTR, VT_BSTR):
        return _text_bytes(plain, code_page)
    if vt == VT_FILETIME:
        return _seconds_or_time(plain, convert_time)
    if vt == VT_ERROR:
        return plain & 0xFFFFFFFF
    if vt == VT_CLSID:
        return _clsid_text(uuid.UUID(bytes_le=plain))
    if vt == VT_CF:
        fmt, raw = plain
        return struct.pack("<l", fmt) + raw
    if vt in (_V.DATE, _V.CY, _V.DECIMAL):
        from ._properties import _python
        return _python(vt, plain)
    return plain


__all__ += ["OleDirectoryEntry", "OleStream", "filetime2datetime"]

# FMTIDs for callers that look for them here.
FMTID_SummaryInformation = FMTID_SummaryInformation
FMTID_DocSummaryInformation = FMTID_DocSummaryInformation
