#!/usr/bin/env python3
"""Builds the malformed-input corpus and its table of expectations.

Each case starts from a small well-formed file laid out by cfb_fixture and
breaks one thing (or keeps a quirk real writers produce). The table
corpus/expectations.tsv says, per file:

  result   the allowed outcomes of opening the file and reading everything
           in it (OK, or the platform errors that are acceptable), '|'-joined
  check    what the structural checker must say: "clean" (S_OK), "any"
           (either verdict), or "problem:<regex>" (S_FALSE, or a failure to
           read the file at all, with a reported line matching the regex,
           case-insensitively; a failure without a line also passes when
           the regex is empty), or "warning:<regex>" (S_OK: the file is
           sound, with a "warning: " line matching the regex, as for an
           ordered sibling tree that is not red-black balanced)
  about    one line on the case

  make_corpus.py [OUT_DIR]          writes the corpus (default: corpus/ here)
  make_corpus.py --verify DIR       exits 1 if DIR differs from a fresh build
"""

import os
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cfb_fixture as f  # noqa: E402

NOT_CFB = "STG_E_FILEALREADYEXISTS|STG_E_INVALIDHEADER"
CORRUPT = "STG_E_DOCFILECORRUPT"
HEADER = "STG_E_INVALIDHEADER"

CASES = []


def case(result, check, about):
    def register(fn):
        CASES.append((fn.__name__, fn, result, check, about))
        return fn
    return register


def base_tree():
    return f.root([
        f.stream("Stream1", f.pattern("Stream1", 5000)),
        f.stream("Small", f.pattern("Small", 300)),
        f.storage("Storage1", [
            f.stream("Inner", f.pattern("Inner", 100)),
            f.storage("Deep", [f.stream("Leaf", f.pattern("Leaf", 2000))]),
        ], ctime=130000000000000000, mtime=130000000000000000),
        f.stream("Other", f.pattern("Other", 700)),
        f.stream("Empty", b""),
    ])


def base(version=3, **kw):
    return f.build(base_tree(), version=version, **kw)


def fat_chain_of(img, name):
    _, e = img.entry(name)
    return img.chain(e.start)


# --- not a compound file, headers ----------------------------------------

@case(NOT_CFB, "problem:", "zero-length file")
def empty_file():
    return b""


@case(NOT_CFB, "problem:", "ordinary text file")
def text_file():
    return b"This is not a compound file, just some text.\n" * 20


@case(NOT_CFB, "problem:", "signature with one byte changed")
def bad_signature():
    img = base()
    img.header["signature"] = bytes.fromhex("D0CF11E0A1B11AE0")
    return img.to_bytes()


@case(NOT_CFB + "|" + CORRUPT, "problem:", "file cut inside the header")
def truncated_in_header():
    data = base().to_bytes()
    return data[:300]


@case(CORRUPT + "|" + HEADER, "problem:", "header alone: FAT and directory sectors missing")
def header_only():
    return base().to_bytes()[:512]


@case(CORRUPT, "problem:beyond|past|end|truncat|short|size|leaves", "file cut in half")
def truncated_half():
    data = base().to_bytes()
    return data[:len(data) // 2]


@case(CORRUPT, "problem:beyond|past|end|truncat|short|size|leaves", "last sector missing (stream data cut off)")
def truncated_last_sector():
    data = base().to_bytes()
    return data[:-512]


@case(CORRUPT + "|STG_E_READFAULT", "problem:ends inside sector.*cut off", "file cut inside its last sector, in the middle of a stream's data")
def truncated_inside_last_sector():
    return base().to_bytes()[:-200]


@case("OK", "warning:ends inside sector.*padding", "last sector cut after the stream's data in it: only padding is missing")
def last_sector_without_padding():
    return base().to_bytes()[:-100]


@case("OK", "warning:minor version", "minor version 0x003B, as LibreOffice, StarOffice, POI and other writers leave it")
def minor_version_3b():
    img = base()
    img.header["minor"] = 0x003B
    return img.to_bytes()


@case(HEADER, "problem:byte order|order|header", "byte-order mark swapped")
def bad_byte_order():
    img = base()
    img.header["byte_order"] = 0xFEFF
    return img.to_bytes()


@case(HEADER + "|STG_E_OLDFORMAT", "problem:version|header", "major version 5")
def bad_major_version():
    img = base()
    img.header["major"] = 5
    return img.to_bytes()


@case(HEADER, "problem:sector|shift|header", "version 3 header claiming 4096-byte sectors")
def v3_with_4096_sectors():
    img = base()
    img.header["sector_shift"] = 12
    return img.to_bytes()


@case(HEADER, "problem:sector|shift|header", "version 4 header claiming 512-byte sectors")
def v4_with_512_sectors():
    img = base(version=4)
    img.header["sector_shift"] = 9
    return img.to_bytes()


@case(HEADER, "problem:sector|shift|header", "sector shift of 30 (a gigabyte sector)")
def huge_sector_shift():
    img = base()
    img.header["sector_shift"] = 30
    return img.to_bytes()


@case(HEADER, "problem:mini|shift|header", "mini sector shift 7")
def bad_mini_shift():
    img = base()
    img.header["mini_shift"] = 7
    return img.to_bytes()


@case(HEADER, "problem:cutoff|mini|header", "mini stream cutoff 8192")
def bad_mini_cutoff():
    img = base()
    img.header["mini_cutoff"] = 8192
    return img.to_bytes()


@case(HEADER + "|" + CORRUPT, "problem:fat|count|beyond|sector", "FAT sector count far beyond the file")
def fat_count_huge():
    img = base()
    img.header["fat_sectors"] = 0x10000000
    return img.to_bytes()


@case(HEADER + "|" + CORRUPT, "problem:fat|difat|beyond|past|sector", "header DIFAT names a FAT sector past the end")
def fat_sector_past_end():
    img = base()
    img.header["difat"][0] = 0x00FFFFF0
    return img.to_bytes()


@case(CORRUPT + "|" + HEADER, "problem:difat|loop|cycle|chain", "DIFAT chain pointing at itself")
def difat_loop():
    img = f.build(base_tree(), min_fat_sectors=HEADER_DIFAT_PLUS)
    img.difat_end = img.difat_sector_ids[0]
    img.header["difat_sectors"] = 1000
    return img.to_bytes()


@case(CORRUPT + "|" + HEADER, "problem:difat|beyond|past|end|sector", "first DIFAT sector past the end of the file")
def difat_past_end():
    img = f.build(base_tree(), min_fat_sectors=HEADER_DIFAT_PLUS)
    img.header["first_difat"] = 0x00FFFFF0
    return img.to_bytes()


@case("OK", "any", "DIFAT chain ended by a free marker instead of end-of-chain")
def difat_ends_with_free():
    return f.build(base_tree(), min_fat_sectors=HEADER_DIFAT_PLUS, difat_end=f.FREESECT).to_bytes()


HEADER_DIFAT_PLUS = f.HEADER_DIFAT + 2  # enough FAT sectors to need one DIFAT sector


# --- FAT chains --------------------------------------------------------------

@case(CORRUPT, "problem:loop|cycle|twice|revisit|belongs to", "stream chain loops back to its first sector")
def fat_loop():
    img = base()
    chain = fat_chain_of(img, "Stream1")
    img.fat[chain[-1]] = chain[0]
    return img.to_bytes()


@case(CORRUPT, "problem:loop|cycle|twice|revisit|belongs to", "stream chain whose second sector links to itself")
def fat_self_loop():
    img = base()
    chain = fat_chain_of(img, "Stream1")
    img.fat[chain[1]] = chain[1]
    return img.to_bytes()


@case(CORRUPT, "problem:beyond|past|end|range|invalid|leaves", "stream chain links to a sector past the end")
def fat_link_past_end():
    img = base()
    chain = fat_chain_of(img, "Stream1")
    img.fat[chain[2]] = 50000
    return img.to_bytes()


@case(CORRUPT, "problem:reserved|invalid|chain|special|fat", "stream chain uses the FAT-sector marker as a link")
def fat_reserved_link():
    img = base()
    chain = fat_chain_of(img, "Stream1")
    img.fat[chain[3]] = f.FATSECT
    return img.to_bytes()


@case(CORRUPT, "problem:reserved|invalid|chain|special|fat", "stream chain uses the unused value 0xFFFFFFFB as a link")
def fat_unused_value_link():
    img = base()
    chain = fat_chain_of(img, "Stream1")
    img.fat[chain[0]] = 0xFFFFFFFB
    return img.to_bytes()


@case(CORRUPT, "problem:free|chain|end|short|size", "stream chain ends at a free sector")
def fat_link_to_free():
    img = base()
    chain = fat_chain_of(img, "Stream1")
    img.fat[chain[-1]] = f.FREESECT
    return img.to_bytes()


@case(CORRUPT, "problem:short|size|chain|end", "stream size needs more sectors than its chain has")
def chain_shorter_than_size():
    img = base()
    chain = fat_chain_of(img, "Stream1")
    img.fat[chain[4]] = f.ENDOFCHAIN
    return img.to_bytes()


@case("OK|" + CORRUPT, "problem:long|size|chain|free|unused|leak|orphan", "stream chain longer than its size needs")
def chain_longer_than_size():
    img = base()
    _, e = img.entry("Stream1")
    e.size = 3000  # 6 sectors needed, the chain has 10
    return img.to_bytes()


@case("OK|" + CORRUPT, "problem:two|twice|shared|cross|both|already|more than one|belongs to", "two streams' chains share a sector")
def two_chains_one_sector():
    img = f.build(f.root([f.stream("A", f.pattern("A", 5000)), f.stream("B", f.pattern("B", 5000))]))
    a = fat_chain_of(img, "A")
    b = fat_chain_of(img, "B")
    img.fat[a[-1]] = b[5]  # A runs into the tail of B
    _, ea = img.entry("A")
    ea.size = (len(a) + len(b) - 5) * 512
    return img.to_bytes()


@case("OK|" + CORRUPT, "problem:fat|two|twice|shared|cross|already|more than one|belongs to", "stream chain running through a FAT sector")
def chain_through_fat_sector():
    img = base()
    chain = fat_chain_of(img, "Stream1")
    img.fat[chain[-1]] = img.fat_sector_ids[0]
    img.fat[img.fat_sector_ids[0]] = f.ENDOFCHAIN
    _, e = img.entry("Stream1")
    e.size = (len(chain) + 1) * 512
    return img.to_bytes()


@case(CORRUPT, "problem:beyond|past|end|overflow|range|leaves", "start sector whose byte offset overflows 32 bits")
def offset_overflow():
    img = base()
    _, e = img.entry("Stream1")
    e.start = 0x00800000  # (0x800000 + 1) * 512 wraps to 512 in 32 bits
    return img.to_bytes()


@case(CORRUPT, "problem:beyond|past|end|size|large", "stream size far beyond the file")
def stream_size_beyond_file():
    img = base()
    _, e = img.entry("Stream1")
    e.size = 0x7FFFFFF0
    return img.to_bytes()


@case(CORRUPT, "problem:beyond|past|end|size|large", "version 4 stream size of 2^62 bytes")
def v4_stream_size_huge():
    img = base(version=4)
    _, e = img.entry("Stream1")
    e.size = 1 << 62
    return img.to_bytes()


@case(CORRUPT, "problem:needs [1-9][0-9]* sectors", "version 4 stream size of 2^64 - 1 (no overflow to 'needs 0 sectors')")
def v4_stream_size_max():
    img = base(version=4)
    _, e = img.entry("Stream1")
    e.size = (1 << 64) - 1
    return img.to_bytes()


@case("OK", "any", "FAT sectors marked free in the FAT instead of FAT-sector")
def fat_sectors_not_marked():
    img = base()
    for s in img.fat_sector_ids:
        img.fat[s] = f.FREESECT
    return img.to_bytes()


# --- mini FAT and mini stream -----------------------------------------------

@case(CORRUPT, "problem:loop|cycle|twice|revisit|belongs|mini", "mini stream chain loops back before the stream's end")
def minifat_loop():
    img = base()
    _, e = img.entry("Leaf")
    chain = img.chain(e.start, mini=True)
    img.minifat[chain[1]] = chain[0]
    return img.to_bytes()


@case(CORRUPT, "problem:beyond|past|end|range|mini", "mini stream chain points past the mini stream")
def minifat_link_past_end():
    img = base()
    _, e = img.entry("Leaf")
    chain = img.chain(e.start, mini=True)
    img.minifat[chain[1]] = 9000
    return img.to_bytes()


@case(CORRUPT, "problem:beyond|past|end|range|mini", "small stream starting past the mini stream")
def mini_start_past_end():
    img = base()
    _, e = img.entry("Small")
    e.start = 4000
    return img.to_bytes()


@case(CORRUPT, "problem:loop|cycle|twice|revisit|chain|mini", "the mini FAT's own chain loops")
def minifat_chain_loop():
    tree = f.root([f.stream("s%03d" % i, f.pattern(i, 3000)) for i in range(12)])
    img = f.build(tree)  # 12 * 47 mini sectors: the mini FAT takes 5 sectors
    chain = img.minifat_chain
    img.fat[chain[-1]] = chain[0]
    img.header["minifat_sectors"] = 1000
    return img.to_bytes()


@case(CORRUPT, "problem:mini|size|short|beyond|end", "root's mini stream shorter than the mini sectors in use")
def mini_stream_too_short():
    img = base()
    img.dirs[0].size = 128
    return img.to_bytes()


@case("OK", "warning:mini stream's size", "root's mini stream size at the end of the last data, inside a mini sector")
def mini_stream_size_inside_a_sector():
    img = base()
    img.dirs[0].size -= 48  # the last mini sector holds 16 bytes of Leaf's data and 48 of padding
    return img.to_bytes()


@case("OK|" + CORRUPT + "|" + HEADER, "any", "mini FAT sector count far beyond the file")
def minifat_count_huge():
    img = base()
    img.header["minifat_sectors"] = 0x7FFFFFFF
    return img.to_bytes()


# --- directory ----------------------------------------------------------------

@case(CORRUPT, "problem:loop|cycle|twice|revisit|chain|directory", "directory chain loops")
def dir_chain_loop():
    tree = f.root([f.stream("s%02d" % i, b"x") for i in range(12)])
    img = f.build(tree)
    img.fat[img.dir_chain[-1]] = img.dir_chain[0]
    return img.to_bytes()


@case(CORRUPT + "|" + HEADER, "problem:directory|beyond|past|end", "first directory sector past the end")
def dir_start_past_end():
    img = base()
    img.header["first_dir"] = 70000
    return img.to_bytes()


@case(CORRUPT, "problem:cycle|loop|twice|reached|revisit", "sibling tree with a cycle (a node is its own descendant)")
def dir_sibling_cycle():
    img = base()
    _, st = img.entry("Storage1")
    # Point a leaf of the root's sibling tree back at the tree's top.
    top = img.dirs[0].child
    leaf = top
    while img.dirs[leaf].left != f.NOSTREAM:
        leaf = img.dirs[leaf].left
    img.dirs[leaf].left = top
    return img.to_bytes()


@case(CORRUPT, "problem:cycle|loop|twice|reached|revisit|root", "storage's child is the root entry")
def dir_child_is_root():
    img = base()
    _, e = img.entry("Deep")
    e.child = 0
    return img.to_bytes()


@case(CORRUPT, "problem:cycle|loop|twice|reached|revisit", "storage whose child is an ancestor of itself")
def dir_child_is_ancestor():
    img = base()
    i, _ = img.entry("Storage1")
    _, deep = img.entry("Deep")
    deep.child = i
    return img.to_bytes()


@case(CORRUPT, "problem:twice|reached|shared|more than one|cycle", "two storages share one child entry")
def dir_entry_reached_twice():
    img = base()
    _, deep = img.entry("Deep")
    i, _ = img.entry("Inner")
    deep.child = i
    return img.to_bytes()


@case(CORRUPT, "problem:beyond|past|end|range|invalid|directory", "child link to entry 9999")
def dir_link_past_end():
    img = base()
    _, e = img.entry("Deep")
    e.child = 9999
    return img.to_bytes()


@case(CORRUPT, "problem:unused|free|empty|invalid|type", "sibling link to an unused directory entry")
def dir_link_to_unused():
    img = base()
    _, e = img.entry("Deep")
    e.child = len(img.dirs)  # the first padding entry of the last directory sector
    return img.to_bytes()


@case("OK", "warning:red|colou?r|black|balance", "ordered sibling tree with two red nodes in a row")
def dir_wrong_colours():
    tree = f.root([f.stream("n%02d" % i, b"x" * i) for i in range(1, 8)])  # 7 nodes: perfect tree
    img = f.build(tree)
    top = img.dirs[0].child
    left = img.dirs[top].left
    img.dirs[left].color = f.RED
    img.dirs[img.dirs[left].left].color = f.RED
    return img.to_bytes()


@case("OK", "warning:red|colou?r|black|balance", "degenerate sibling chain 6000 deep (no rebalancing writer)")
def dir_deep_chain():
    tree = f.root([f.stream("e%05d" % i, b"") for i in range(6000)])
    return f.build(tree, shape="chain").to_bytes()


@case("OK", "problem:order|sort", "siblings in case-sensitive order instead of the format's order")
def dir_case_sensitive_order():
    names = ["Alpha", "beta", "Gamma", "delta", "Omega", "alphA"[:-1] + "b"]
    tree = f.root([f.stream(n, f.pattern(n, 10)) for n in names])
    return f.build(tree, order="case_sensitive").to_bytes()


@case(CORRUPT + "|STG_E_INVALIDNAME", "problem:name|terminat|length", "name of 32 units with no terminator")
def dir_unterminated_name():
    img = base()
    _, e = img.entry("Other")
    e.raw_name = ("N" * 32).encode("utf-16-le")
    e.name_len = 64
    return img.to_bytes()


@case(CORRUPT + "|STG_E_INVALIDNAME", "problem:name|length", "name length field of 200 bytes")
def dir_name_length_too_big():
    img = base()
    _, e = img.entry("Other")
    e.name_len = 200
    return img.to_bytes()


@case(CORRUPT + "|STG_E_INVALIDNAME", "problem:name|length", "odd name length field")
def dir_name_length_odd():
    img = base()
    _, e = img.entry("Other")
    e.name_len = 7
    return img.to_bytes()


@case("OK|STG_E_FILENOTFOUND", "problem:NUL", "a NUL unit inside an otherwise sound name: the file reads, the "
      "element is listed by the name before the NUL")
def dir_name_with_nul():
    img = base()
    _, e = img.entry("Other")
    e.raw_name = "Ot\0er\0".encode("utf-16-le")
    e.name_len = 12
    return img.to_bytes()


@case("OK", "problem:NUL", "a name whose first unit is NUL (units 0x0000 'x'): "
      "the file reads and lists its other elements (that one is not listed)")
def dir_name_starts_with_nul():
    img = base()
    _, e = img.entry("Other")
    e.raw_name = "\0x\0".encode("utf-16-le")
    e.name_len = 6
    return img.to_bytes()


@case(CORRUPT, "problem:type|invalid|unknown", "directory entry of type 7")
def dir_bad_type():
    img = base()
    _, e = img.entry("Other")
    e.type = 7
    return img.to_bytes()


@case(CORRUPT + "|" + HEADER, "problem:root", "entry 0 is a storage, not the root")
def dir_no_root():
    img = base()
    img.dirs[0].type = f.TYPE_STORAGE
    return img.to_bytes()


@case(CORRUPT + "|" + HEADER, "problem:root|empty|unused|directory", "directory with no entries at all")
def dir_all_unused():
    img = base()
    img.dirs = []
    return img.to_bytes()


@case("OK", "any", "storage entries with a non-zero start sector and size")
def storage_with_start_and_size():
    img = base()
    for name in ("Storage1", "Deep"):
        _, e = img.entry(name)
        e.start, e.size = 3, 1000
    return img.to_bytes()


@case("OK", "any", "version 3 stream sizes with garbage in the high 32 bits")
def v3_size_high_bits():
    img = base()
    for name in ("Stream1", "Small"):
        _, e = img.entry(name)
        e.size |= 0xDEADBEEF << 32
    return img.to_bytes()


@case("OK", "any", "version 3 header with a non-zero directory sector count")
def v3_dir_count_nonzero():
    img = base()
    img.header["dir_sectors"] = 1
    return img.to_bytes()


@case("OK", "clean", "well-formed version 3 file (baseline)")
def good_v3():
    return base().to_bytes()


@case("OK", "clean", "well-formed version 4 file (baseline)")
def good_v4():
    return base(version=4).to_bytes()


@case("OK", "clean", "streams of 4095 and 4096 bytes: mini stream and FAT on either side of the cutoff")
def good_cutoff():
    return f.build(f.root([f.stream("a4095", f.pattern(1, 4095)), f.stream("b4096", f.pattern(2, 4096))])).to_bytes()


@case("OK", "clean", "only the root entry, no mini stream")
def good_empty():
    return f.build(f.root([])).to_bytes()


def write_all(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    rows = ["# file\tresult\tcheck\tabout"]
    for name, fn, result, check, about in CASES:
        with open(os.path.join(out_dir, name + ".cfb"), "wb") as out:
            out.write(fn())
        rows.append("\t".join((name + ".cfb", result, check, about)))
    with open(os.path.join(out_dir, "expectations.tsv"), "w") as out:
        out.write("\n".join(rows) + "\n")


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    if len(argv) > 2 and argv[1] == "--verify":
        with tempfile.TemporaryDirectory() as fresh:
            write_all(fresh)
            want = sorted(os.listdir(fresh))
            have = sorted(p for p in os.listdir(argv[2]) if not p.startswith("."))
            if want != have:
                print("corpus files differ: missing %s, extra %s" % (sorted(set(want) - set(have)),
                                                                      sorted(set(have) - set(want))))
                return 1
            for name in want:
                with open(os.path.join(fresh, name), "rb") as a, open(os.path.join(argv[2], name), "rb") as b:
                    if a.read() != b.read():
                        print("corpus file %s differs from the builder's output; run make_corpus.py" % name)
                        return 1
        print("corpus matches the builder (%d cases)" % len(CASES))
        return 0
    write_all(argv[1] if len(argv) > 1 else os.path.join(here, "corpus"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
