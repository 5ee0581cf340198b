"""Copy a tree into a compound file held in a memory block and back into a
new file.

    scripts/python examples/memory_copy.py
"""

import kvstg

c = kvstg.constants
rw = c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE
factory = kvstg.Dispatch("kvStorage.kvStorage")

source = factory.CreateStorageFile("source.cfs", rw + c.STG_CREATE)
for name in ("alpha", "beta"):
    folder = source.CreateStorage(name, rw)
    folder.CreateStream("data", rw).VariantPut(-1, [name, len(name)])
source.Commit(c.STG_DEFAULT)

handle = factory.AllocateMemoryHandle()
memory = factory.CreateStorageMemory("in memory", rw + c.STG_CREATE, handle)
source.CopyTo(memory)
memory.Commit(c.STG_DEFAULT)
del memory
print("memory block holds a compound file:", bool(factory.IsStorageMemory(handle)))

memory = factory.OpenStorageMemory("in memory", rw, handle)
target = factory.CreateStorageFile("copy.cfs", rw + c.STG_CREATE)
memory.CopyTo(target)
target.Commit(c.STG_DEFAULT)
stream = target.OpenStorage("beta", rw).OpenStream("data", rw)
print("copied back:", stream.VariantGet(0, None))
del stream, target, memory
factory.DeallocateMemoryHandle(handle)
