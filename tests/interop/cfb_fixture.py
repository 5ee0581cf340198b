"""Compound-file fixture builder: writes compound files byte by byte.

Written from the public description of the format, independently of the
engine, so that tests can hand the engine files it did not write itself:
well-formed files with features other writers use (version 4 sectors, class
ids, times, degenerate or case-sensitively ordered sibling trees, DIFAT
chains ended by a free marker, ...) and, after mutating the laid-out image,
malformed files.

A file is described as a tree of Node objects; build() lays it out as an
Image (header fields, FAT, mini FAT, directory entries and sector contents
as plain Python values), which can be changed freely before to_bytes()
serializes it. Nothing here checks the result: producing broken files is
the point.
"""

import hashlib
import struct

FREESECT = 0xFFFFFFFF
ENDOFCHAIN = 0xFFFFFFFE
FATSECT = 0xFFFFFFFD
DIFSECT = 0xFFFFFFFC
NOSTREAM = 0xFFFFFFFF
SIGNATURE = bytes.fromhex("D0CF11E0A1B11AE1")
MINI_CUTOFF = 4096
MINI_SECTOR = 64
HEADER_DIFAT = 109

TYPE_STORAGE, TYPE_STREAM, TYPE_ROOT = 1, 2, 5
RED, BLACK = 0, 1


def pattern(seed, size):
    """Deterministic, non-repeating-looking bytes (so misplaced sectors show)."""
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(b"%s:%d" % (str(seed).encode(), counter)).digest()
        counter += 1
    return bytes(out[:size])


def upcase_unit(ch):
    """Simple fixed upper-casing of one UTF-16 unit (no multi-unit expansion)."""
    up = ch.upper()
    return up if len(up) == 1 else ch


def format_key(name):
    """Sibling order of the format: shorter names first, then by upper-cased units."""
    units = name.encode("utf-16-le")
    count = len(units) // 2
    up = "".join(upcase_unit(c) for c in name)
    return (count, [u for u in struct.unpack("<%dH" % count, up.encode("utf-16-le"))])


def case_sensitive_key(name):
    """The order one widespread writer uses instead: length, then raw units."""
    raw = name.encode("utf-16-le")
    return (len(raw) // 2, list(struct.unpack("<%dH" % (len(raw) // 2), raw)))


def guid_bytes(text):
    """Little-endian bytes of a GUID written as {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}."""
    t = text.strip("{}").replace("-", "")
    d1, d2, d3 = int(t[0:8], 16), int(t[8:12], 16), int(t[12:16], 16)
    return struct.pack("<IHH", d1, d2, d3) + bytes.fromhex(t[16:32])


def guid_text(raw):
    d1, d2, d3 = struct.unpack("<IHH", raw[:8])
    tail = raw[8:16].hex().upper()
    return "{%08X-%04X-%04X-%s-%s}" % (d1, d2, d3, tail[:4], tail[4:])


class Node:
    """One element of the tree to write."""

    def __init__(self, name, kind, data=b"", children=None, clsid=None, state=0, ctime=0, mtime=0):
        self.name = name
        self.kind = kind  # "root", "storage" or "stream"
        self.data = data
        self.children = children or []
        self.clsid = clsid or bytes(16)
        self.state = state
        self.ctime = ctime
        self.mtime = mtime


def stream(name, data, **kw):
    return Node(name, "stream", data=data, **kw)


def storage(name, children=(), **kw):
    return Node(name, "storage", children=list(children), **kw)


def root(children=(), **kw):
    return Node("Root Entry", "root", children=list(children), **kw)


def manifest(node, prefix=""):
    """The listing a reader should give: one dict per element below the root."""
    out = []
    for child in node.children:
        path = prefix + child.name
        entry = {"path": path, "type": child.kind, "clsid": guid_text(child.clsid), "state": child.state}
        if child.kind == "stream":
            entry["size"] = len(child.data)
            entry["sha256"] = hashlib.sha256(child.data).hexdigest()
        else:
            entry["ctime"] = child.ctime
            entry["mtime"] = child.mtime
        out.append(entry)
        if child.kind == "storage":
            out += manifest(child, path + "/")
    return out


class DirEntry:
    FIELDS = ("name", "name_len", "type", "color", "left", "right", "child", "clsid", "state", "ctime",
              "mtime", "start", "size")

    def __init__(self, **kw):
        self.name = ""
        self.name_len = None  # None: computed from the name
        self.raw_name = None  # bytes: written as-is instead of the name
        self.type = 0
        self.color = BLACK
        self.left = self.right = self.child = NOSTREAM
        self.clsid = bytes(16)
        self.state = 0
        self.ctime = self.mtime = 0
        self.start = 0
        self.size = 0
        for k, v in kw.items():
            setattr(self, k, v)

    def pack(self):
        if self.raw_name is not None:
            name = self.raw_name.ljust(64, b"\0")[:64]
            name_len = self.name_len if self.name_len is not None else 64
        else:
            encoded = self.name.encode("utf-16-le")
            name = (encoded + b"\0\0").ljust(64, b"\0")[:64]
            name_len = self.name_len if self.name_len is not None else (len(encoded) + 2 if self.name else 0)
        return (name + struct.pack("<HBB3I", name_len, self.type, self.color, self.left, self.right, self.child)
                + self.clsid + struct.pack("<IQQIQ", self.state, self.ctime, self.mtime, self.start, self.size))


class Image:
    """A laid-out compound file, every structure editable before serialization."""

    def __init__(self, version):
        self.version = version
        self.sector_size = 512 if version == 3 else 4096
        h = self.header = {}
        h["signature"] = SIGNATURE
        h["clsid"] = bytes(16)
        h["minor"] = 0x003E
        h["major"] = version
        h["byte_order"] = 0xFFFE
        h["sector_shift"] = 9 if version == 3 else 12
        h["mini_shift"] = 6
        h["dir_sectors"] = 0
        h["fat_sectors"] = 0
        h["first_dir"] = ENDOFCHAIN
        h["transaction"] = 0
        h["mini_cutoff"] = MINI_CUTOFF
        h["first_minifat"] = ENDOFCHAIN
        h["minifat_sectors"] = 0
        h["first_difat"] = ENDOFCHAIN
        h["difat_sectors"] = 0
        h["difat"] = [FREESECT] * HEADER_DIFAT
        self.fat = []  # entries of the FAT, one per sector
        self.fat_sector_ids = []  # where the FAT lives, in order
        self.difat_sector_ids = []
        self.difat_end = ENDOFCHAIN  # link written after the last DIFAT sector
        self.minifat = []
        self.dirs = []  # DirEntry list
        self.dir_chain = []
        self.minifat_chain = []
        self.sectors = {}  # sector index -> bytes (data sectors)
        self.sector_count = 0
        self.patches = []  # (offset, bytes) applied after serialization
        self.truncate = None  # file length after serialization
        self.tail = b""  # bytes appended after serialization

    def per_sector(self):
        return self.sector_size // 4

    def offset(self, sector):
        return (sector + 1) * self.sector_size

    def header_bytes(self):
        h = self.header
        out = (h["signature"] + h["clsid"]
               + struct.pack("<HHHHH", h["minor"], h["major"], h["byte_order"], h["sector_shift"], h["mini_shift"])
               + bytes(6)
               + struct.pack("<9I", h["dir_sectors"], h["fat_sectors"], h["first_dir"], h["transaction"],
                             h["mini_cutoff"], h["first_minifat"], h["minifat_sectors"], h["first_difat"],
                             h["difat_sectors"])
               + struct.pack("<109I", *h["difat"][:HEADER_DIFAT]))
        assert len(out) == 512
        return out.ljust(self.sector_size, b"\0")

    def to_bytes(self):
        ss = self.sector_size
        per = self.per_sector()
        body = bytearray(self.sector_count * ss)

        def put(sector, data):
            if sector < self.sector_count:
                body[sector * ss:sector * ss + len(data)] = data[:ss]

        for sector, data in self.sectors.items():
            put(sector, data)
        fat = self.fat + [FREESECT] * (len(self.fat_sector_ids) * per - len(self.fat))
        for i, sector in enumerate(self.fat_sector_ids):
            put(sector, struct.pack("<%dI" % per, *fat[i * per:(i + 1) * per]))
        overflow = self.fat_sector_ids[HEADER_DIFAT:]
        for i, sector in enumerate(self.difat_sector_ids):
            ids = overflow[i * (per - 1):(i + 1) * (per - 1)]
            ids = ids + [FREESECT] * (per - 1 - len(ids))
            link = self.difat_sector_ids[i + 1] if i + 1 < len(self.difat_sector_ids) else self.difat_end
            put(sector, struct.pack("<%dI" % per, *(ids + [link])))
        entries_per = ss // 128
        for i, sector in enumerate(self.dir_chain):
            chunk = self.dirs[i * entries_per:(i + 1) * entries_per]
            chunk = chunk + [DirEntry() for _ in range(entries_per - len(chunk))]
            put(sector, b"".join(e.pack() for e in chunk))
        minifat = self.minifat + [FREESECT] * (len(self.minifat_chain) * per - len(self.minifat))
        for i, sector in enumerate(self.minifat_chain):
            put(sector, struct.pack("<%dI" % per, *minifat[i * per:(i + 1) * per]))
        out = bytearray(self.header_bytes()) + body
        for offset, data in self.patches:
            out[offset:offset + len(data)] = data
        if self.truncate is not None:
            out = out[:self.truncate]
        return bytes(out + self.tail)

    # Helpers for tests that corrupt a laid-out file.
    def entry(self, name):
        for i, e in enumerate(self.dirs):
            if e.name == name and e.type:
                return i, e
        raise KeyError(name)

    def chain(self, start, mini=False):
        table = self.minifat if mini else self.fat
        out, seen = [], set()
        while start < len(table) and start not in seen and start <= 0xFFFFFFFA:
            seen.add(start)
            out.append(start)
            start = table[start]
        return out


def _tree_links(ids, shape):
    """Sibling links for sorted ids: returns (root id, {id: (left, right, color)})."""
    links = {}
    if not ids:
        return NOSTREAM, links
    if shape == "chain":
        # Every node hangs off the previous one's right: a valid search tree but
        # a degenerate one, as writers that never rebalance produce.
        for i, node in enumerate(ids):
            links[node] = (NOSTREAM, ids[i + 1] if i + 1 < len(ids) else NOSTREAM, BLACK)
        return ids[0], links
    n = len(ids)
    depth_full = (n + 1).bit_length() - 1  # levels that are complete
    perfect = (1 << depth_full) == n + 1

    def make(lo, hi, depth):
        if lo >= hi:
            return NOSTREAM
        mid = (lo + hi) // 2
        left = make(lo, mid, depth + 1)
        right = make(mid + 1, hi, depth + 1)
        color = RED if (not perfect and depth == depth_full) else BLACK
        links[ids[mid]] = (left, right, color)
        return ids[mid]

    return make(0, n, 0), links


def build(tree, version=3, order="format", shape="balanced", difat_end=ENDOFCHAIN, min_fat_sectors=0):
    """Lays out `tree` (a root Node) as an Image.

    order: "format" (the format's sibling order) or "case_sensitive" (raw
    units, as one widespread writer does); shape: "balanced" (a valid
    red-black tree) or "chain" (degenerate, all black).
    """
    img = Image(version)
    ss = img.sector_size
    per = img.per_sector()
    key = format_key if order == "format" else case_sensitive_key

    # Directory entries, parents before children.
    nodes = [tree]
    entries = [DirEntry(name=tree.name, type=TYPE_ROOT, clsid=tree.clsid, state=tree.state, ctime=tree.ctime,
                        mtime=tree.mtime, start=ENDOFCHAIN, size=0)]
    queue = [(tree, 0)]
    while queue:
        node, nid = queue.pop(0)
        ids = []
        for child in sorted(node.children, key=lambda c: key(c.name)):
            cid = len(entries)
            is_stream = child.kind == "stream"
            entries.append(DirEntry(name=child.name, type=TYPE_STREAM if is_stream else TYPE_STORAGE,
                                    clsid=child.clsid, state=child.state, ctime=0 if is_stream else child.ctime,
                                    mtime=0 if is_stream else child.mtime,
                                    start=ENDOFCHAIN if is_stream else 0, size=0))
            nodes.append(child)
            ids.append(cid)
            if child.kind == "storage":
                queue.append((child, cid))
        top, links = _tree_links(ids, shape)
        entries[nid].child = top
        for cid, (left, right, color) in links.items():
            entries[cid].left, entries[cid].right, entries[cid].color = left, right, color
    entries[0].color = BLACK
    img.dirs = entries

    # Stream data: small streams into the mini stream, the rest into sectors.
    mini_stream = bytearray()
    minifat = []
    big = []
    for node, entry in zip(nodes, entries):
        if node.kind != "stream":
            continue
        entry.size = len(node.data)
        if not node.data:
            entry.start = ENDOFCHAIN
        elif len(node.data) < MINI_CUTOFF:
            first = len(mini_stream) // MINI_SECTOR
            count = -(-len(node.data) // MINI_SECTOR)
            entry.start = first
            minifat += [first + k + 1 for k in range(count - 1)] + [ENDOFCHAIN]
            mini_stream += node.data.ljust(count * MINI_SECTOR, b"\0")
        else:
            big.append((entry, node.data))

    def sectors_for(size):
        return -(-size // ss)

    n_dir = sectors_for(len(entries) * 128)
    n_minifat = sectors_for(len(minifat) * 4)
    n_mini = sectors_for(len(mini_stream))
    n_data = sum(sectors_for(len(d)) for _, d in big)
    payload = n_dir + n_minifat + n_mini + n_data
    n_fat = max(1, min_fat_sectors)
    while True:
        n_difat = 0 if n_fat <= HEADER_DIFAT else -(-(n_fat - HEADER_DIFAT) // (per - 1))
        if n_fat * per >= payload + n_fat + n_difat:
            break
        n_fat += 1

    next_sector = 0

    def take(count):
        nonlocal next_sector
        ids = list(range(next_sector, next_sector + count))
        next_sector += count
        return ids

    img.fat_sector_ids = take(n_fat)
    img.difat_sector_ids = take(n_difat)
    img.difat_end = difat_end
    fat = {}
    for s in img.fat_sector_ids:
        fat[s] = FATSECT
    for s in img.difat_sector_ids:
        fat[s] = DIFSECT

    def chain(ids):
        for a, b in zip(ids, ids[1:]):
            fat[a] = b
        if ids:
            fat[ids[-1]] = ENDOFCHAIN
        return ids[0] if ids else ENDOFCHAIN

    img.dir_chain = take(n_dir)
    chain(img.dir_chain)
    img.minifat_chain = take(n_minifat)
    chain(img.minifat_chain)
    img.minifat = minifat
    mini_ids = take(n_mini)
    chain(mini_ids)
    for i, s in enumerate(mini_ids):
        img.sectors[s] = bytes(mini_stream[i * ss:(i + 1) * ss])
    if mini_stream:
        entries[0].start = mini_ids[0]
        entries[0].size = len(mini_stream)
    for entry, data in big:
        ids = take(sectors_for(len(data)))
        entry.start = chain(ids)
        for i, s in enumerate(ids):
            img.sectors[s] = data[i * ss:(i + 1) * ss]

    img.sector_count = next_sector
    img.fat = [fat.get(i, FREESECT) for i in range(n_fat * per)]
    h = img.header
    h["fat_sectors"] = n_fat
    h["first_dir"] = img.dir_chain[0]
    h["dir_sectors"] = n_dir if version == 4 else 0
    h["first_minifat"] = img.minifat_chain[0] if img.minifat_chain else ENDOFCHAIN
    h["minifat_sectors"] = n_minifat
    h["first_difat"] = img.difat_sector_ids[0] if img.difat_sector_ids else ENDOFCHAIN
    h["difat_sectors"] = n_difat
    h["difat"] = (img.fat_sector_ids[:HEADER_DIFAT] + [FREESECT] * HEADER_DIFAT)[:HEADER_DIFAT]
    return img
