"""Create a compound file with storages, streams, typed values and document
properties, then list it back.

    scripts/python examples/hello.py [FILE]
"""

import datetime
import sys

import kvstg

c = kvstg.constants
path = sys.argv[1] if len(sys.argv) > 1 else "hello.cfs"
factory = kvstg.Dispatch("kvStorage.kvStorage")

root = factory.CreateStorageFile(path, c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE + c.STG_CREATE)
letters = root.CreateStorage("Letters", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE)
note = letters.CreateStream("Note", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE)
note.VariantPut(c.STG_SEEK_DONTMOVE, ["Dear reader", 2024, 3.5, datetime.datetime(2024, 12, 24, 9, 30)])
note.PutString("a field, with a comma", 8, 1)
del note, letters

root.siOpenSummaryInfo()
root.siSetTitle("Hello from Python")
root.siSetAuthor("kvStg")
root.siSaveSummaryInfo()
root.Commit(c.STG_DEFAULT)
del root

# Read it back. The property sets load only from a storage open for writing;
# a transacted opening that is never committed changes nothing.
root = factory.OpenStorageFile(path, c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE + c.STG_TRANSACTED)


def walk(storage, indent=""):
    index = 0
    while True:
        name, kind = storage.Directory(index, 0)
        if kind == c.STG_TYPE_NONE:  # past the last element
            return
        shown = "".join(ch if ch.isprintable() else "%%%02X" % ord(ch) for ch in name)  # as kvstg prints names
        print("%s%s%s" % (indent, shown, "/" if kind == c.STG_TYPE_STORAGE else ""))
        if kind == c.STG_TYPE_STORAGE:
            walk(storage.OpenStorage(name, c.STG_READ + c.STG_SHARE_EXCLUSIVE), indent + "  ")
        index += 1


walk(root)
note = root.OpenStorage("Letters", c.STG_READ + c.STG_SHARE_EXCLUSIVE).OpenStream("Note", c.STG_READ + c.STG_SHARE_EXCLUSIVE)
print("values:", note.VariantGet(0, None))
print("field:", note.GetString(""))
root.siOpenSummaryInfo()
print("title:", root.siGetTitle(), "| author:", root.siGetAuthor())
