"""kvStg for Python: the component's objects, late bound.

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

__all__ = ["CDispatch", "Dispatch", "com_error", "constants", "register", "release", "unregister"]
