"""Scripts' figures: the Python binding against itself, against olefile on
the same file in the same process, and against the C++ peer benchmark's
creation of the same file. Each figure is the median of interleaved rounds.

    CreateWriteRelease  CreateStream + VariantPut of a string + release, with
                        no other stream object alive vs with one kept alive
                        (target <= 1.5x)
    ReadAll             every stream of the 10,000-stream file (item0 ..
                        item9999, 100 bytes each, as the peer benchmark makes
                        it) opened and read with Get: olefile's time over ours
                        (target >= 10x)
    List                the same file's listing (EnumDirectory): olefile's
                        listdir over ours (target >= 10x)
    Create              the same file created from Python (CreateStream + Put
                        of 100 bytes each, then Commit) vs the peer
                        benchmark's creation through the platform calls
                        (peer_bench --one=small-create, its own time; target
                        <= 3x)

Run with the kvstg package importable and the component registered
(scripts/bench does it): python_bench.py PEER_BENCH [--json OUT]
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import olefile

import kvstg

C = kvstg.constants
RW = C.STG_READWRITE + C.STG_SHARE_EXCLUSIVE
READ = C.STG_READ + C.STG_SHARE_EXCLUSIVE
COUNT = 10000
DATA = bytes((7 * i) & 0xFF for i in range(100))


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def create_write_release(folder, rounds=7, loops=2000):
    factory = kvstg.Dispatch("kvStorage.kvStorage")
    root = factory.CreateStorageFile(os.path.join(folder, "loop.cfs"), RW + C.STG_CREATE)

    def loop():
        for _ in range(loops):
            stream = root.CreateStream("loop", RW + C.STG_CREATE)
            stream.VariantPut(-1, "a line of text a script writes")
            kvstg.release(stream)

    alone, kept = [], []
    for _ in range(rounds):
        alone.append(timed(loop))
        other = root.CreateStream("kept", RW + C.STG_CREATE)
        kept.append(timed(loop))
        kvstg.release(other)
    kvstg.release(root)
    ratio = statistics.median(a / k for a, k in zip(alone, kept))
    return {"alone_us": statistics.median(alone) / loops * 1e6,
            "kept_us": statistics.median(kept) / loops * 1e6, "ratio": ratio}


def write_file(path):
    factory = kvstg.Dispatch("kvStorage.kvStorage")
    root = factory.CreateStorageFile(path, RW + C.STG_CREATE)
    for i in range(COUNT):
        stream = root.CreateStream("item%d" % i, RW)
        stream.Put(-1, DATA)
        kvstg.release(stream)
    root.Commit(C.STG_DEFAULT)
    kvstg.release(root)


def read_all(path):
    factory = kvstg.Dispatch("kvStorage.kvStorage")
    root = factory.OpenStorageFile(path, C.STG_READ + C.STG_SHARE_DENY_WRITE)
    buffer = bytes(100)
    good = 0
    for i in range(COUNT):
        stream = root.OpenStream("item%d" % i, READ)
        if stream.Get(0, buffer) == DATA:
            good += 1
        kvstg.release(stream)
    kvstg.release(root)
    assert good == COUNT, good


def list_all(path):
    factory = kvstg.Dispatch("kvStorage.kvStorage")
    root = factory.OpenStorageFile(path, C.STG_READ + C.STG_SHARE_DENY_WRITE)
    names = []
    name, kind = root.EnumDirectory(C.STG_ENUM_START, 0)
    while kind != C.STG_TYPE_NONE:
        names.append(name)
        name, kind = root.EnumDirectory(C.STG_ENUM_NEXT, 0)
    kvstg.release(root)
    assert len(names) == COUNT, len(names)


def olefile_read_all(path):
    ole = olefile.OleFileIO(path)
    good = 0
    for i in range(COUNT):
        if ole.openstream("item%d" % i).read() == DATA:
            good += 1
    ole.close()
    assert good == COUNT, good


def olefile_list(path):
    ole = olefile.OleFileIO(path)
    assert len(ole.listdir()) == COUNT
    ole.close()


def peer_create(peer_bench, folder):
    # The peer benchmark's own creation of the file, timed inside it.
    out = subprocess.run([peer_bench, "--one=small-create-timed", folder], check=True, capture_output=True, text=True)
    return float(out.stdout.split()[-1])


def main():
    peer_bench = sys.argv[1]
    out = sys.argv[sys.argv.index("--json") + 1] if "--json" in sys.argv else None
    folder = tempfile.mkdtemp(prefix="kvpybench-", dir=os.environ.get("KVSTG_BENCH_DIR"))
    try:
        figures = {"CreateWriteRelease": create_write_release(folder)}
        path = os.path.join(folder, "small.cfs")
        write_file(path)
        ours_read, peer_read, ours_list, peer_list, ours_create, cpp_create = [], [], [], [], [], []
        for _ in range(5):
            ours_read.append(timed(lambda: read_all(path)))
            peer_read.append(timed(lambda: olefile_read_all(path)))
            ours_list.append(timed(lambda: list_all(path)))
            peer_list.append(timed(lambda: olefile_list(path)))
            ours_create.append(timed(lambda: write_file(os.path.join(folder, "created.cfs"))))
            cpp_create.append(peer_create(peer_bench, folder))
        med = statistics.median
        figures["ReadAll"] = {"ms": med(ours_read) * 1e3, "olefile_ms": med(peer_read) * 1e3,
                              "olefile_over_ours": med(p / o for p, o in zip(peer_read, ours_read))}
        figures["List"] = {"ms": med(ours_list) * 1e3, "olefile_ms": med(peer_list) * 1e3,
                           "olefile_over_ours": med(p / o for p, o in zip(peer_list, ours_list))}
        figures["Create"] = {"ms": med(ours_create) * 1e3, "cpp_ms": med(cpp_create) * 1e3,
                             "ratio": med(o / c for o, c in zip(ours_create, cpp_create))}
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    targets = {("CreateWriteRelease", "ratio"): "<= 1.5", ("ReadAll", "olefile_over_ours"): ">= 10",
               ("List", "olefile_over_ours"): ">= 10", ("Create", "ratio"): "<= 3"}
    for name, values in figures.items():
        print(name)
        for key, value in values.items():
            target = targets.get((name, key))
            verdict = ""
            if target:
                op, bound = target.split()
                met = value <= float(bound) if op == "<=" else value >= float(bound)
                verdict = "target %s: %s" % (target, "met" if met else "MISSED")
            print("  %-36s %12.3f  %s" % (key, value, verdict))
    if out:
        with open(out, "w") as f:
            json.dump(figures, f, indent=1)


if __name__ == "__main__":
    main()
