"""kvStg for Python, in two layers.

kvstg.open works on compound files directly, as Python works on files:
elements by path, streams as file objects, property sets as mappings of
every type, exact times, read-only files and files in memory (see
kvstg._files and kvstg._properties). kvstg.olefile offers the same through
olefile's API.

kvstg.Dispatch gives the component's objects, late bound, as a script on
the original platform calls them:

    import kvstg
    factory = kvstg.Dispatch("kvStorage.kvStorage")
    root = factory.CreateStorageFile("notes.cfs", kvstg.constants.STG_READWRITE
                                     + kvstg.constants.STG_SHARE_EXCLUSIVE + kvstg.constants.STG_CREATE)
    stream = root.CreateStream("hello", kvstg.constants.STG_READWRITE + kvstg.constants.STG_SHARE_EXCLUSIVE)
    stream.VariantPut(-1, [1, 2.5, "three"])
    root.Commit(kvstg.constants.STG_DEFAULT)

Objects behave as win32com's dynamic objects do: members are found by
name (without regard to letter case) and called through IDispatch;
properties read and assign; a member's [out, retval] is its result, and
by-reference arguments come back after it as a tuple; objects that members
return are wrapped the same way; every failure raises com_error.
"""

from . import _kvstg
from ._dispatch import CDispatch, Dispatch, com_error, release
from ._constants import constants
from ._registration import register, unregister
from ._files import CompoundFile, CorruptFileError, Entry, FileTime, StorageError, StreamIO, filetime, open
from ._properties import (ClipboardData, FMTID_DocSummaryInformation, FMTID_SummaryInformation,
                          FMTID_UserDefinedProperties, PropertySet, PropertySets, Typed, VarType)

__all__ = ["CDispatch", "ClipboardData", "CompoundFile", "CorruptFileError", "Dispatch", "Entry",
           "FMTID_DocSummaryInformation", "FMTID_SummaryInformation", "FMTID_UserDefinedProperties", "FileTime",
           "PropertySet", "PropertySets", "StorageError", "StreamIO", "Typed", "VarType", "com_error", "constants",
           "filetime", "open", "register", "release", "unregister"]
