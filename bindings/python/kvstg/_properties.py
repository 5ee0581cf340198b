"""Property sets as mappings: doc.properties.summary["title"].

Every property of every set is read, of every type, from read-only files
too; values come as Python types:

    VT_I1 ... VT_UI8, VT_INT, VT_UINT, VT_ERROR  int
    VT_R4, VT_R8                                 float
    VT_CY, VT_DECIMAL                            decimal.Decimal (exact)
    VT_BOOL                                      bool
    VT_LPSTR, VT_LPWSTR, VT_BSTR                 str
    VT_FILETIME                                  kvstg.FileTime (UTC, exact), None for 0;
                                                 the edit time (summary 10) as datetime.timedelta
    VT_DATE                                      datetime.datetime (no time zone)
    VT_CLSID                                     uuid.UUID
    VT_BLOB                                      bytes
    VT_CF                                        kvstg.ClipboardData(format, data)
    VT_VECTOR | t                                list
    VT_EMPTY, VT_NULL, others                    None (vartype() tells the type)

Assigning keeps the type a property is stored as (a text stays VT_LPSTR,
an integer VT_I2, ...); a new property gets the standard type of its PROPID
in the standard sets, else the type of the value (int VT_I4, float VT_R8,
bool VT_BOOL, str VT_LPSTR, datetime VT_FILETIME, ...; kvstg.Typed(value,
vartype) says it outright). A text the set's code page (or the process's
ANSI code page, through which the platform passes VT_LPSTR texts) cannot
hold is stored as VT_LPWSTR, so no character is lost.
"""

import collections
import datetime
import decimal
import enum
import threading
import uuid
from collections.abc import Mapping, MutableMapping

from . import _kvstg
from ._files import FileTime, _time, filetime


class VarType(enum.IntEnum):
    """Property types (VT_VECTOR | t is a vector of t)."""

    EMPTY = 0
    NULL = 1
    I2 = 2
    I4 = 3
    R4 = 4
    R8 = 5
    CY = 6
    DATE = 7
    BSTR = 8
    ERROR = 10
    BOOL = 11
    VARIANT = 12
    DECIMAL = 14
    I1 = 16
    UI1 = 17
    UI2 = 18
    UI4 = 19
    I8 = 20
    UI8 = 21
    INT = 22
    UINT = 23
    LPSTR = 30
    LPWSTR = 31
    FILETIME = 64
    BLOB = 65
    STREAM = 66
    STORAGE = 67
    STREAMED_OBJECT = 68
    STORED_OBJECT = 69
    BLOB_OBJECT = 70
    CF = 71
    CLSID = 72
    VECTOR = 0x1000


V = VarType
_INTEGERS = {V.I1, V.UI1, V.I2, V.UI2, V.I4, V.UI4, V.I8, V.UI8, V.INT, V.UINT, V.ERROR}
_TEXTS = {V.LPSTR, V.LPWSTR, V.BSTR}

FMTID_SummaryInformation = uuid.UUID("F29F85E0-4FF9-1068-AB91-08002B27B3D9")
FMTID_DocSummaryInformation = uuid.UUID("D5CDD502-2E9C-101B-9397-08002B2CF9AE")
FMTID_UserDefinedProperties = uuid.UUID("D5CDD505-2E9C-101B-9397-08002B2CF9AE")

# The standard properties by PROPID: (name, type), the names kvstg props uses.
SUMMARY_PROPERTIES = {
    2: ("title", V.LPSTR), 3: ("subject", V.LPSTR), 4: ("author", V.LPSTR), 5: ("keywords", V.LPSTR),
    6: ("comments", V.LPSTR), 7: ("template", V.LPSTR), 8: ("lastauthor", V.LPSTR), 9: ("revnumber", V.LPSTR),
    10: ("edittime", V.FILETIME), 11: ("lastprinted", V.FILETIME), 12: ("created", V.FILETIME),
    13: ("lastsaved", V.FILETIME), 14: ("pages", V.I4), 15: ("words", V.I4), 16: ("characters", V.I4),
    17: ("thumbnail", V.CF), 18: ("appname", V.LPSTR), 19: ("security", V.I4),
}
DOCSUMMARY_PROPERTIES = {
    2: ("category", V.LPSTR), 3: ("presformat", V.LPSTR), 4: ("bytes", V.I4), 5: ("lines", V.I4),
    6: ("paragraphs", V.I4), 7: ("slides", V.I4), 8: ("notes", V.I4), 9: ("hiddenslides", V.I4),
    10: ("mmclips", V.I4), 11: ("scalecrop", V.BOOL), 12: ("headingpairs", V.VECTOR | V.VARIANT),
    13: ("docparts", V.VECTOR | V.LPSTR), 14: ("manager", V.LPSTR), 15: ("company", V.LPSTR),
    16: ("linksdirty", V.BOOL),
}
_EDIT_TIME = 10
_PROPSETFLAG_ANSI = 2
_DATE_ZERO = datetime.datetime(1899, 12, 30)

ClipboardData = collections.namedtuple("ClipboardData", "format data")
ClipboardData.__doc__ = """Clipboard data (VT_CF), as thumbnails are stored: the format tag
(-1 a clipboard format number, -2 a Macintosh format, -3 a FMTID, a positive
count of a format name's bytes, 0 none) and the bytes after it."""


class Typed:
    """A value with the property type to store it as: Typed(5, VarType.I2)."""

    __slots__ = ("value", "vartype")

    def __init__(self, value, vartype):
        self.value = value
        self.vartype = int(vartype)

    def __repr__(self):
        return "Typed(%r, %s)" % (self.value, _type_name(self.vartype))


def _type_name(vt):
    base = vt & ~V.VECTOR
    name = V(base).name if base in V._value2member_map_ else "0x%04X" % base
    return ("VT_VECTOR|VT_" if vt & V.VECTOR else "VT_") + name


# ---- Values ----------------------------------------------------------------

def _from_date(days):
    return _DATE_ZERO + datetime.timedelta(days=days) if days >= 0 else _negative_date(days)


def _negative_date(days):
    # Before 1899-12-30 the whole days count back while the fraction counts forward.
    whole = int(days)
    return _DATE_ZERO + datetime.timedelta(days=whole) + datetime.timedelta(days=abs(days - whole))


def _to_date(value):
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return float(value)
    if not isinstance(value, datetime.datetime):
        raise TypeError("a VT_DATE property needs a datetime")
    if value.tzinfo is not None:
        value = value.replace(tzinfo=None)
    delta = value - _DATE_ZERO
    fraction = (delta.seconds + delta.microseconds / 1e6) / 86400.0
    return delta.days + fraction if delta.days >= 0 else delta.days - fraction


def _decimal_from(parts):
    scale, negative, high, low = parts
    value = decimal.Decimal((high << 64) | low).scaleb(-scale)
    return -value if negative else value


def _decimal_parts(value):
    value = decimal.Decimal(value)
    sign, digits, exponent = value.as_tuple()
    if not value.is_finite():
        raise ValueError("a VT_DECIMAL cannot hold %s" % value)
    scale = max(0, -exponent)
    mantissa = int("".join(map(str, digits)) or "0") * 10 ** max(0, exponent)
    if scale > 28 or mantissa >= 1 << 96:
        raise ValueError("%s does not fit a VT_DECIMAL" % value)
    return (scale, bool(sign), mantissa >> 64, mantissa & ((1 << 64) - 1))


def _currency(value):
    if isinstance(value, bool) or not isinstance(value, (int, float, decimal.Decimal)):
        raise TypeError("a VT_CY property needs a number")
    scaled = decimal.Decimal(str(value) if isinstance(value, float) else value) * 10000
    return int(scaled.to_integral_value(rounding=decimal.ROUND_HALF_EVEN))


def _python(vt, plain, duration=False):
    """A stored value (type and plain form) as the Python value users see."""
    if plain is None:
        return None
    if vt & V.VECTOR:
        base = vt & ~V.VECTOR
        if base == V.VARIANT:
            return [_python(t, p) for t, p in plain]
        return [_python(base, p) for p in plain]
    if vt == V.FILETIME:
        if duration:
            return datetime.timedelta(microseconds=plain // 10)
        return _time(plain)
    if vt == V.DATE:
        return _from_date(plain)
    if vt == V.CY:
        return decimal.Decimal(plain).scaleb(-4)
    if vt == V.DECIMAL:
        return _decimal_from(plain)
    if vt == V.CLSID:
        return uuid.UUID(bytes_le=plain)
    if vt == V.CF:
        return ClipboardData(*plain)
    return plain


def _plain(vt, value):
    """A Python value in the plain form the extension writes as type `vt`."""
    if vt & V.VECTOR:
        base = vt & ~V.VECTOR
        if isinstance(value, (str, bytes)) or not isinstance(value, (list, tuple)):
            raise TypeError("a vector property needs a list")
        if base == V.VARIANT:
            out = []
            for item in value:
                t = int(item.vartype) if isinstance(item, Typed) else _inferred(item, None)
                out.append((t, _plain(t, item.value if isinstance(item, Typed) else item)))
            return out
        return [_plain(base, item) for item in value]
    if vt in (V.EMPTY, V.NULL):
        return None
    if vt == V.FILETIME:
        if isinstance(value, datetime.timedelta):
            return value // datetime.timedelta(microseconds=1) * 10
        return filetime(value)
    if vt == V.DATE:
        return _to_date(value)
    if vt == V.CY:
        return _currency(value)
    if vt == V.DECIMAL:
        return _decimal_parts(value)
    if vt == V.CLSID:
        return (value if isinstance(value, uuid.UUID) else uuid.UUID(str(value))).bytes_le
    if vt == V.BLOB:
        return bytes(value)
    if vt == V.CF:
        fmt, data = value
        return (int(fmt), bytes(data))
    if vt in (V.R4, V.R8):
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError("a %s property needs a number" % _type_name(vt))
        return float(value)
    if vt in _INTEGERS and isinstance(value, float) and value.is_integer():
        return int(value)
    return value


def _text_fits(text, code_page):
    return _kvstg.text_fits(0, text) and (code_page in (None, 0, 1200) or _kvstg.text_fits(code_page, text))


def _inferred(value, code_page):
    """The type a value of no given type is stored as."""
    if isinstance(value, Typed):
        return value.vartype
    if isinstance(value, bool):
        return V.BOOL
    if isinstance(value, int):
        return V.I4 if -(1 << 31) <= value < 1 << 31 else V.I8
    if isinstance(value, float):
        return V.R8
    if isinstance(value, str):
        return V.LPSTR if code_page is None or _text_fits(value, code_page) else V.LPWSTR
    if isinstance(value, (datetime.datetime, datetime.timedelta)):
        return V.FILETIME
    if isinstance(value, decimal.Decimal):
        return V.CY if value == value.quantize(decimal.Decimal("0.0001"), decimal.ROUND_DOWN) else V.DECIMAL
    if isinstance(value, (bytes, bytearray, memoryview)):
        return V.BLOB
    if isinstance(value, uuid.UUID):
        return V.CLSID
    if isinstance(value, ClipboardData):
        return V.CF
    if value is None:
        return V.EMPTY
    if isinstance(value, (list, tuple)):
        kinds = {_inferred(item, code_page) for item in value}
        if len(kinds) == 1 and not isinstance(value[0], Typed):
            kind = kinds.pop()
            if kind in (V.I4, V.R8, V.BOOL, V.LPSTR, V.LPWSTR, V.FILETIME, V.CLSID, V.I8):
                return V.VECTOR | kind
        return V.VECTOR | V.VARIANT
    raise TypeError("no property type for a %s value" % type(value).__name__)


def _fits_type(vt, value):
    """Whether `value` can be stored as the type `vt` a property has already."""
    base = vt & ~V.VECTOR
    if vt & V.VECTOR:
        return isinstance(value, (list, tuple)) and (base == V.VARIANT or all(_fits_type(base, v) for v in value))
    if base == V.BOOL:
        return isinstance(value, (bool, int))
    if base in _INTEGERS:
        return isinstance(value, int) and not isinstance(value, bool)
    if base in (V.R4, V.R8):
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if base in _TEXTS:
        return isinstance(value, str)
    if base == V.FILETIME:
        return isinstance(value, (datetime.datetime, datetime.timedelta))
    if base == V.DATE:
        return isinstance(value, datetime.datetime)
    if base in (V.CY, V.DECIMAL):
        return isinstance(value, (decimal.Decimal, int)) and not isinstance(value, bool)
    if base == V.CLSID:
        return isinstance(value, uuid.UUID)
    if base == V.BLOB:
        return isinstance(value, (bytes, bytearray, memoryview))
    if base == V.CF:
        return isinstance(value, tuple) and len(value) == 2
    return False


def _with_text_room(vt, value, code_page):
    """A VT_LPSTR (or vector of them) whose text the code pages lack becomes VT_LPWSTR."""
    if vt == V.LPSTR and not _text_fits(value, code_page):
        return V.LPWSTR
    if vt == V.VECTOR | V.LPSTR and not all(_text_fits(v, code_page) for v in value):
        return V.VECTOR | V.LPWSTR
    return vt


# ---- Sets ------------------------------------------------------------------

class PropertySet(MutableMapping):
    """One property set of a storage as a mapping. Keys are the standard
    names in the two standard sets (see SUMMARY_PROPERTIES,
    DOCSUMMARY_PROPERTIES), the dictionary's names elsewhere, and the PROPID
    (an int) of any property without a name; an int key always works.

    A set that does not exist reads as empty and is made by the first
    change. Each change is one request, written at once (into the file's
    transaction when it is transacted)."""

    def __init__(self, file, path, fmtid, standard=None):
        self._file = file
        self._path = path
        self.fmtid = fmtid
        self._standard = standard or {}
        self._by_standard_name = {name: pid for pid, (name, _) in self._standard.items()}
        self._lock = threading.RLock()
        self._loaded = False

    def _tree(self):
        return self._file._live()

    def refresh(self):
        """Reads the set again (changes made by other openings)."""
        with self._lock:
            self._loaded = False
            self._load()

    def _load(self):
        with self._lock:
            if self._loaded:
                return
            raw = self._tree().read_set(self._path, self.fmtid.bytes_le)
            self._present = raw is not None
            self._entries = collections.OrderedDict()  # propid -> [stored vt, name, read vt, plain, value cache]
            self._names = {}
            self._code_page, self._clsid = None, None
            if raw is not None:
                code_page, clsid, _flags, entries = raw
                self._code_page = code_page or None
                self._clsid = None if clsid == bytes(16) else uuid.UUID(bytes_le=clsid)
                for pid, stored, name, vt, plain, _hr in entries:
                    self._entries[pid] = [stored, name, vt, plain]
                    if name is not None:
                        self._names.setdefault(name, pid)
                        self._names.setdefault(name.casefold(), pid)
            self._loaded = True

    @property
    def code_page(self):
        """The set's code page (1200 is UTF-16), None when it has none."""
        self._load()
        return self._code_page

    @property
    def clsid(self):
        """The set's class id, None when null."""
        self._load()
        return self._clsid

    @property
    def exists(self):
        """Whether the storage holds this set."""
        self._load()
        return self._present

    def _key_of(self, pid):
        entry = self._entries[pid]
        if pid in self._standard and entry[1] is None:
            return self._standard[pid][0]
        return entry[1] if entry[1] is not None else pid

    def _find(self, key):
        """The PROPID of an existing property, or None."""
        self._load()
        if isinstance(key, int) and not isinstance(key, bool):
            return key if key in self._entries else None
        if not isinstance(key, str):
            raise TypeError("a property key is a name (str) or a PROPID (int), not %r" % (key,))
        pid = self._names.get(key)
        if pid is None:
            pid = self._names.get(key.casefold())
        if pid is None:
            pid = self._by_standard_name.get(key.lower())
            if pid is not None and self._entries.get(pid, [None, None])[1] is not None:
                pid = None  # a named property owns that PROPID
        return pid if pid in self._entries else None

    def propid(self, key):
        """The PROPID of a property."""
        pid = self._find(key)
        if pid is None:
            raise KeyError(key)
        return pid

    def vartype(self, key):
        """The type a property is stored as (a VarType, or an int for vectors
        and unknown types)."""
        pid = self.propid(key)
        stored = self._entries[pid][0]
        return V(stored) if stored in V._value2member_map_ else stored

    def __getitem__(self, key):
        with self._lock:
            pid = self._find(key)
            if pid is None:
                raise KeyError(key)
            _stored, _name, vt, plain = self._entries[pid]
            duration = self.fmtid == FMTID_SummaryInformation and pid == _EDIT_TIME
            return _python(vt, plain, duration)

    def __iter__(self):
        with self._lock:
            self._load()
            return iter([self._key_of(pid) for pid in self._entries])

    def __len__(self):
        self._load()
        return len(self._entries)

    def __contains__(self, key):
        with self._lock:
            return self._find(key) is not None

    def _change(self, key, value):
        """(key for the extension, type, plain value) of one assignment."""
        pid = self._find(key)
        cp = self._code_page
        if pid is not None:
            target = pid
            stored = self._entries[pid][0]
        elif isinstance(key, int) and not isinstance(key, bool):
            if not 2 <= key < 0x80000000:
                raise KeyError("PROPID %d cannot be written" % key)
            target, stored = key, None
            if key in self._standard:
                stored = self._standard[key][1]
        elif isinstance(key, str) and key.lower() in self._by_standard_name:
            target = self._by_standard_name[key.lower()]
            stored = self._standard[target][1]
        elif isinstance(key, str):
            if self._standard:
                raise KeyError("%r is none of this set's names: %s" % (
                    key, ", ".join(name for name, _ in self._standard.values())))
            target, stored = key, None
        else:
            raise TypeError("a property key is a name (str) or a PROPID (int), not %r" % (key,))
        if isinstance(value, Typed):
            vt, value = value.vartype, value.value
        elif stored is not None and stored not in (V.EMPTY, V.NULL) and _fits_type(stored, value):
            vt = stored
        else:
            vt = _inferred(value, cp)
        vt = _with_text_room(vt, value, cp)
        return (target, False, int(vt), _plain(vt, value))

    def _apply(self, changes):
        with self._lock:
            self._tree().change_set(self._path, self.fmtid.bytes_le, changes, _PROPSETFLAG_ANSI, 0)
            self._loaded = False

    def __setitem__(self, key, value):
        with self._lock:
            self._apply([self._change(key, value)])

    def update(self, *args, **kwargs):
        """Sets several properties in one request (all or none)."""
        with self._lock:
            items = dict(*args, **kwargs).items()
            changes = [self._change(k, v) for k, v in items]
            if changes:
                self._apply(changes)

    def __delitem__(self, key):
        with self._lock:
            pid = self._find(key)
            if pid is None:
                raise KeyError(key)
            self._apply([(pid, True, 0, None)])

    def clear(self):
        """Removes every property (the set itself stays)."""
        with self._lock:
            self._load()
            if self._entries:
                self._apply([(pid, True, 0, None) for pid in self._entries])

    def __repr__(self):
        with self._lock:
            return "<kvstg.PropertySet %s %r>" % (self.fmtid, dict(self.items()))


class PropertySets(Mapping):
    """The property sets of one storage: .summary, .docsummary and .user,
    and any set by FMTID (a uuid.UUID or its text). Iterating gives the
    FMTIDs of the sets the storage holds; a set it lacks reads as empty and
    is made by its first change."""

    def __init__(self, file, path):
        self._file = file
        self._path = path
        self._sets = {}
        self._lock = threading.Lock()

    def _set(self, fmtid):
        with self._lock:
            found = self._sets.get(fmtid)
            if found is None:
                standard = {FMTID_SummaryInformation: SUMMARY_PROPERTIES,
                            FMTID_DocSummaryInformation: DOCSUMMARY_PROPERTIES}.get(fmtid)
                found = self._sets[fmtid] = PropertySet(self._file, self._path, fmtid, standard)
            return found

    @property
    def summary(self):
        """Summary Information: title, author, dates, counts."""
        return self._set(FMTID_SummaryInformation)

    @property
    def docsummary(self):
        """Document Summary Information: category, company, manager, counts."""
        return self._set(FMTID_DocSummaryInformation)

    @property
    def user(self):
        """The user-defined properties (by name), every PROPID included."""
        return self._set(FMTID_UserDefinedProperties)

    def _fmtids(self):
        return [uuid.UUID(bytes_le=raw) for raw in self._file._live().list_sets(self._path)]

    @staticmethod
    def _fmtid(key):
        if isinstance(key, uuid.UUID):
            return key
        if isinstance(key, str):
            named = {"summary": FMTID_SummaryInformation, "docsummary": FMTID_DocSummaryInformation,
                     "user": FMTID_UserDefinedProperties}
            return named.get(key) or uuid.UUID(key)
        raise TypeError("a property set is named by its FMTID (uuid.UUID or text), not %r" % (key,))

    def __getitem__(self, key):
        return self._set(self._fmtid(key))

    def __iter__(self):
        return iter(self._fmtids())

    def __len__(self):
        return len(self._fmtids())

    def __contains__(self, key):
        return self._fmtid(key) in self._fmtids()

    def __delitem__(self, key):
        """Removes a whole set."""
        fmtid = self._fmtid(key)
        self._file._live().delete_set(self._path, fmtid.bytes_le)
        self._set(fmtid)._loaded = False

    def __repr__(self):
        return "<kvstg.PropertySets %s>" % ", ".join(str(f) for f in self._fmtids())


__all__ = ["ClipboardData", "DOCSUMMARY_PROPERTIES", "FMTID_DocSummaryInformation", "FMTID_SummaryInformation",
           "FMTID_UserDefinedProperties", "FileTime", "PropertySet", "PropertySets", "SUMMARY_PROPERTIES", "Typed",
           "VarType"]
