#!/usr/bin/env python3
"""Reads and writes zcow2 images from the format's layout alone, independently of the driver.

    zcow2_image.py read IMAGE OUT       the guest disk of IMAGE, as raw bytes, into OUT
    zcow2_image.py damaged FOLDER       small images, each damaged in one way, into FOLDER

Only the active image is read (not snapshots); backing files and external data files read as zeroes.
"""

import os
import struct
import sys
import zlib

MAGIC = 0x5A4649FB
HEADER_V3 = 112
OFLAG_COPIED = 1 << 63
OFLAG_COMPRESSED = 1 << 62
OFLAG_ZERO = 1
OFFSET_MASK = 0x00FFFFFFFFFFFE00
INCOMPAT_EXTL2 = 1 << 4
EXT_END = 0
EXT_FEATURE_TABLE = 0x6803F857
EXT_BITMAPS = 0x23852875
AUTOCLEAR_BITMAPS = 1
BME_IN_USE = 1
BME_AUTO = 2


class Image:
    def __init__(self, data):
        self.data = data
        (magic, version, self.backing_offset, self.backing_size, self.cluster_bits, self.size,
         self.crypt, self.l1_size, self.l1_offset, self.reftable_offset, self.reftable_clusters,
         self.nb_snapshots, self.snapshots_offset) = struct.unpack_from(">IIQIIQIIQQIIQ", data, 0)
        if magic != MAGIC:
            raise ValueError("not a zcow2 image")
        self.version = version
        if version >= 3:
            (self.incompat, self.compat, self.autoclear, self.refcount_order,
             self.header_length) = struct.unpack_from(">QQQII", data, 72)
        else:
            self.incompat = self.compat = self.autoclear = 0
            self.refcount_order = 4
            self.header_length = 72
        self.cluster_size = 1 << self.cluster_bits
        self.extended = bool(self.incompat & INCOMPAT_EXTL2)
        self.entry_size = 16 if self.extended else 8
        self.l2_entries = self.cluster_size // self.entry_size
        self.subclusters = 32 if self.extended else 1
        self.subcluster_size = self.cluster_size // self.subclusters
        self.csize_shift = 62 - (self.cluster_bits - 8)
        self.csize_mask = (1 << (self.cluster_bits - 8)) - 1
        self.offset_mask = (1 << self.csize_shift) - 1

    def extensions(self):
        """Yields (type, payload) for each header extension."""
        pos = self.header_length if self.version >= 3 else 72
        while pos + 8 <= self.cluster_size:
            kind, length = struct.unpack_from(">II", self.data, pos)
            if kind == EXT_END:
                return
            yield kind, self.data[pos + 8:pos + 8 + length]
            pos += 8 + (length + 7) // 8 * 8

    def bitmaps(self):
        """The stored bitmaps as {name: (flags, granularity, set of dirty granules)}; none when invalid."""
        if not self.autoclear & AUTOCLEAR_BITMAPS:
            return {}
        ext = dict(self.extensions()).get(EXT_BITMAPS)
        if ext is None:
            return {}
        count, _, dir_size, dir_offset = struct.unpack_from(">IIQQ", ext, 0)
        found = {}
        pos = dir_offset
        for _ in range(count):
            table_offset, table_size, flags, kind, gran_bits, name_size, extra = struct.unpack_from(
                ">QIIBBHI", self.data, pos)
            name = self.data[pos + 24 + extra:pos + 24 + extra + name_size].decode()
            pos += (24 + extra + name_size + 7) // 8 * 8
            dirty = set()
            coverage = self.cluster_size * 8
            for i in range(table_size):
                entry = self.u64(table_offset + 8 * i)
                offset = entry & OFFSET_MASK
                if offset:
                    chunk = self.bytes_at(offset, self.cluster_size)
                    dirty |= {i * coverage + bit for bit in range(coverage) if chunk[bit // 8] >> (bit % 8) & 1}
                elif entry & 1:
                    dirty |= set(range(i * coverage, (i + 1) * coverage))
            found[name] = (flags, 1 << gran_bits, dirty)
        assert pos - dir_offset == dir_size
        return found

    def u64(self, offset):
        if offset + 8 > len(self.data):
            return 0
        return struct.unpack_from(">Q", self.data, offset)[0]

    def bytes_at(self, offset, length):
        chunk = self.data[offset:offset + length]
        return chunk + bytes(length - len(chunk))

    def cluster(self, guest_cluster):
        """The guest cluster's bytes."""
        cs = self.cluster_size
        l1_index = guest_cluster // self.l2_entries
        if l1_index >= self.l1_size:
            return bytes(cs)
        l2_offset = self.u64(self.l1_offset + 8 * l1_index) & OFFSET_MASK
        if not l2_offset:
            return bytes(cs)
        entry_at = l2_offset + (guest_cluster % self.l2_entries) * self.entry_size
        entry = self.u64(entry_at)
        bitmap = self.u64(entry_at + 8) if self.extended else 0
        if entry & OFLAG_COMPRESSED:
            host = entry & self.offset_mask
            sectors = ((entry >> self.csize_shift) & self.csize_mask) + 1
            length = sectors * 512 - (host & 511)
            return zlib.decompressobj(-12).decompress(self.bytes_at(host, length), cs)[:cs].ljust(cs, b"\0")
        host = entry & OFFSET_MASK
        if not self.extended:
            if entry & OFLAG_ZERO or not host:
                return bytes(cs)
            return self.bytes_at(host, cs)
        out = bytearray(cs)
        sc = self.subcluster_size
        for i in range(32):
            if bitmap & (1 << (32 + i)):
                continue
            if bitmap & (1 << i):
                out[i * sc:(i + 1) * sc] = self.bytes_at(host + i * sc, sc)
        return bytes(out)

    def disk(self):
        clusters = (self.size + self.cluster_size - 1) // self.cluster_size
        return b"".join(self.cluster(c) for c in range(clusters))[:self.size]


def write_image(path, size=1 << 20, cluster_bits=16, data=None, mutate=None):
    """A valid version 3 image with 16-bit refcounts whose first guest cluster holds `data`."""
    cs = 1 << cluster_bits
    entries = cs // 8
    l1_size = max(1, (size + cs * entries - 1) // (cs * entries))
    # Clusters: 0 header, 1 refcount table, 2 refcount block, 3 L1, 4 L2, 5 data.
    image = bytearray(6 * cs)
    header = struct.pack(">IIQIIQIIQQIIQQQQII", MAGIC, 3, 0, 0, cluster_bits, size, 0, l1_size, 3 * cs, cs, 1, 0, 0,
                         0, 0, 0, 4, HEADER_V3)
    image[0:len(header)] = header
    struct.pack_into(">II", image, HEADER_V3, EXT_END, 0)
    struct.pack_into(">Q", image, cs, 2 * cs)
    for cluster in range(6):
        struct.pack_into(">H", image, 2 * cs + 2 * cluster, 1)
    struct.pack_into(">Q", image, 3 * cs, (4 * cs) | OFLAG_COPIED)
    struct.pack_into(">Q", image, 4 * cs, (5 * cs) | OFLAG_COPIED)
    payload = data if data is not None else bytes(range(256)) * (cs // 256)
    image[5 * cs:5 * cs + len(payload)] = payload
    if mutate:
        mutate(image, cs)
    with open(path, "wb") as f:
        f.write(image)


def put(fmt, offset, *values):
    return lambda image, cs: struct.pack_into(fmt, image, offset(cs) if callable(offset) else offset, *values)


# Each damages one structure; opening, reading, writing and checking such an image must fail cleanly.
DAMAGES = {
    "bad-magic": put(">I", 0, 0x12345678),
    "version-1": put(">I", 4, 1),
    "cluster-bits-30": put(">I", 20, 30),
    "unknown-incompat": put(">Q", 72, 1 << 20),
    "header-length-short": put(">I", 100, 50),
    "l1-offset-unaligned": put(">Q", 40, 12345),
    "l1-size-huge": put(">I", 36, 0x7FFFFFFF),
    "l1-too-small": put(">I", 36, 0),
    "reftable-unaligned": put(">Q", 48, 777),
    "reftable-huge": put(">I", 56, 0x10000000),
    "l2-unaligned": put(">Q", lambda cs: 3 * cs, (4 * (1 << 16) + 512) | OFLAG_COPIED),
    "l2-is-header": put(">Q", lambda cs: 3 * cs, OFLAG_COPIED),
    "l2-at-l1": put(">Q", lambda cs: 3 * cs, (3 * (1 << 16)) | OFLAG_COPIED),
    "l2-beyond-file": put(">Q", lambda cs: 3 * cs, (1000 * (1 << 16)) | OFLAG_COPIED),
    "data-unaligned": put(">Q", lambda cs: 4 * cs, (5 * (1 << 16) + 512) | OFLAG_COPIED),
    "data-is-l2": put(">Q", lambda cs: 4 * cs, (4 * (1 << 16)) | OFLAG_COPIED),
    "data-is-refblock": put(">Q", lambda cs: 4 * cs, (2 * (1 << 16)) | OFLAG_COPIED),
    "refblock-unaligned": put(">Q", lambda cs: cs, 2 * (1 << 16) + 8),
    "refblock-missing": put(">Q", lambda cs: cs, 0),
    "refcount-zero": put(">H", lambda cs: 2 * cs + 10, 0),
    "refcount-high": put(">H", lambda cs: 2 * cs + 10, 7),
    # A refcount for the cluster just past the end of the file.
    "refcount-beyond-end": put(">H", lambda cs: 2 * cs + 2 * 6, 1),
    "compressed-garbage": put(">Q", lambda cs: 4 * cs, OFLAG_COMPRESSED | (5 * (1 << 16)) | (3 << 54)),
    "snapshot-table-huge": put(">IQ", 60, 0x100000, 1 << 16),
    # A snapshot that names the active L1 table, with a size of its own.
    "snapshot-active-l1": lambda image, cs: (struct.pack_into(">IQ", image, 60, 1, 5 * cs),
                                            struct.pack_into(">QIHHIIQII", image, 5 * cs, 3 * cs, 2, 1, 1, 0, 0, 0,
                                                             0, 0),
                                            image.__setitem__(slice(5 * cs + 40, 5 * cs + 42), b"1a")),
    "dirty": put(">Q", 72, 1),
    "dirty-reftable-reserved": lambda image, cs: (struct.pack_into(">Q", image, 72, 1),
                                                  struct.pack_into(">Q", image, cs, 2 * cs | 1)),
    "v2-l2-unaligned": lambda image, cs: (struct.pack_into(">I", image, 4, 2),
                                          struct.pack_into(">Q", image, 3 * cs, (4 * cs + 512) | OFLAG_COPIED)),
    "corrupt": put(">Q", 72, 2),
    "backing-name-outside": put(">QI", 8, (1 << 16) - 10, 100),
    "extension-too-long": put(">II", HEADER_V3, 0x12345678, 0xFFFF),
}


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "read":
        with open(sys.argv[2], "rb") as f:
            disk = Image(f.read()).disk()
        with open(sys.argv[3], "wb") as f:
            f.write(disk)
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "damaged":
        os.makedirs(sys.argv[2], exist_ok=True)
        write_image(os.path.join(sys.argv[2], "valid.zcow2"))
        for name, mutate in DAMAGES.items():
            write_image(os.path.join(sys.argv[2], name + ".zcow2"), mutate=mutate)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
