#!/usr/bin/env python3
"""kvstg.olefile against Debian's python3-olefile, as programs written for
olefile use it: list and read every stream of every file of the interop
corpus, of a file of 10,000 streams of 100 bytes, and get_metadata of the
corpus. Each figure is the best of a few runs; the ratio is olefile's time
over ours (higher is better for us).

    PYTHONPATH=<build>/python python3 bench/olefile_bench.py [--quick]

Damaged corpus files are part of the run: each library reads what it
accepts and the time it takes to refuse the rest counts too."""

import glob
import logging
import os
import shutil
import sys
import tempfile
import time

import olefile as peer

import kvstg
import kvstg.olefile as ours

HERE = os.path.dirname(os.path.abspath(__file__))
INTEROP = os.path.join(HERE, "..", "tests", "interop")
TARGETS = {"corpus_list_read": 5.0, "many_streams_list_read": 5.0, "corpus_metadata": 1.0}


def corpus():
    files = sorted(glob.glob(os.path.join(INTEROP, "corpus", "*.cfb")))
    files += sorted(p for p in glob.glob(os.path.join(INTEROP, "office", "*")) if not p.endswith(".md"))
    files += [os.path.join(HERE, "..", "tests", "component", "properties", "fixtures", "writer.doc")]
    return files


def list_and_read(module, path):
    streams = 0
    try:
        ole = module.OleFileIO(path)
    except Exception:  # noqa: BLE001 - a file the library refuses
        return 0
    try:
        for entry in ole.listdir():
            try:
                ole.openstream(entry).read()
                streams += 1
            except Exception:  # noqa: BLE001 - a damaged stream
                pass
    finally:
        ole.close()
    return streams


def metadata(module, path):
    try:
        with module.OleFileIO(path) as ole:
            ole.get_metadata()
        return 1
    except Exception:  # noqa: BLE001 - a file the library refuses
        return 0


def best(work, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        result = work()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    quick = "--quick" in sys.argv
    runs = 3 if quick else 7
    logging.disable(logging.CRITICAL)  # olefile logs every defect it meets
    folder = tempfile.mkdtemp(prefix="kvbench-olefile-", dir=os.environ.get("KVSTG_BENCH_DIR"))
    try:
        many = os.path.join(folder, "many.cfb")
        with kvstg.open(many, "w") as doc:
            payload = bytes(range(100))
            for i in range(10000):
                doc.write("item%d" % i, payload)
        files = corpus()
        # olefile ends in RecursionError on the corpus's 6,000-deep sibling
        # chain (it reads none of it), so that file is timed on its own.
        deep = [f for f in files if f.endswith("dir_deep_chain.cfb")]
        files = [f for f in files if f not in deep]
        cases = {
            "corpus_list_read": lambda m: sum(list_and_read(m, f) for f in files),
            "many_streams_list_read": lambda m: list_and_read(m, many),
            "corpus_metadata": lambda m: sum(metadata(m, f) for f in files),
            "deep_chain_list_read": lambda m: sum(list_and_read(m, f) for f in deep),
        }
        print("kvstg.olefile against olefile %s: %d corpus files, best of %d runs" % (peer.__version__, len(files), runs))
        for name, case in cases.items():
            t_ours, n_ours = best(lambda: case(ours), runs)
            t_peer, n_peer = best(lambda: case(peer), runs)
            ratio = t_peer / t_ours
            target = TARGETS.get(name)
            verdict = "target >= %g: %s" % (target, "met" if ratio >= target else "MISSED") if target else ""
            print("  %-24s kvstg.olefile %8.2f ms (%5d)   olefile %8.2f ms (%5d)   olefile/ours %6.2f  %s"
                  % (name, t_ours * 1e3, n_ours, t_peer * 1e3, n_peer, ratio, verdict))
        print("  (in parentheses: the streams read, or for metadata the files read)")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
