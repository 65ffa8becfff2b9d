#!/usr/bin/env python3
"""Writes the written seeds of the image formats whose long runs' seeds are thin: each a valid image of the
format and images whose tables sit at their limits (no entries and the most the format takes, offsets past the end
of the file, tables that overlap), for the fuzzer to start from. They go into seeds/FORMAT/ under names that say
what each is; the files from-a-long-run-N beside them are left as they are.

usage: tests/fuzz/image/make_seeds.py
"""

import base64
import hashlib
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write(fmt, name, data):
    folder = os.path.join(HERE, "seeds", fmt)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def pad(data, size):
    return data + bytes(max(0, size - len(data)))


# The growing redolog: a 512-byte header, the catalog, then slots of a bitmap and an extent each.
def bochs(catalog, extent, disk, entries=None, header=512, bitmap=512, version=0x00020000, slots=1, whole=True):
    h = b"Bochs Virtual HD Image".ljust(32, b"\0") + b"Redolog".ljust(16, b"\0") + b"Growing".ljust(16, b"\0")
    h += struct.pack("<IIIII", version, header, catalog, bitmap, extent)
    h += struct.pack("<IQ", 0, disk) if version == 0x00020000 else struct.pack("<Q", disk)
    h = pad(h, 512)
    entries = entries if entries is not None else [i if i < slots else 0xFFFFFFFF for i in range(min(catalog, 64))]
    cat = b"".join(struct.pack("<I", e) for e in entries)
    body = pad(h, header) + cat
    if not whole:
        return body
    body = pad(body, header + catalog * 4)
    for _ in range(slots):
        body += b"\xff" * bitmap + bytes(range(256)) * (min(extent, 4096) // 256)
    return body


def bochs_seeds():
    write("bochs", "one-extent", bochs(catalog=4, extent=4096, disk=16384))
    write("bochs", "version-1-header", bochs(catalog=4, extent=4096, disk=16384, version=0x00010000))
    write("bochs", "no-catalog", bochs(catalog=0, extent=4096, disk=0))
    write("bochs", "catalog-too-small", bochs(catalog=1, extent=512, disk=1 << 20))
    write("bochs", "largest-catalog-past-the-end", bochs(catalog=0x100000, extent=512, disk=0x100000 * 512,
                                                         entries=[0, 1, 2, 0xFFFFFFFF], whole=False))
    write("bochs", "slot-past-the-end", bochs(catalog=4, extent=4096, disk=16384, entries=[0x7FFFFFFF, 3, 0, 1]))
    write("bochs", "largest-extent", bochs(catalog=2, extent=0x800000, disk=0x1000000))
    write("bochs", "zero-bitmap-size", bochs(catalog=4, extent=4096, disk=16384, bitmap=0))
    write("bochs", "catalog-over-the-header", bochs(catalog=4, extent=4096, disk=16384, header=0))


# cloop 2.0: the magic script, the block size and count at 128, the offsets table, zlib blocks.
CLOOP_MAGIC = b"#!/bin/sh\n#V2.0 Format\nmodprobe cloop file=$0 && mount -r -t iso9660 /dev/cloop $1\n"


def cloop(block_size, blocks, offsets=None, count=None):
    head = pad(CLOOP_MAGIC, 128)
    count = len(blocks) if count is None else count
    table_at = 128 + 8
    data_at = table_at + (len(blocks) + 1) * 8
    compressed = [zlib.compress(b) for b in blocks]
    if offsets is None:
        offsets = [data_at]
        for c in compressed:
            offsets.append(offsets[-1] + len(c))
    out = head + struct.pack(">II", block_size, count) + b"".join(struct.pack(">Q", o) for o in offsets)
    return out + b"".join(compressed)


def cloop_seeds():
    blocks = [bytes([i]) * 512 + bytes(range(256)) * 2 for i in range(3)]
    write("cloop", "three-blocks", cloop(1024, blocks))
    write("cloop", "no-blocks", cloop(512, []))
    write("cloop", "offsets-going-back", cloop(1024, blocks, offsets=[200, 400, 300, 500]))
    write("cloop", "block-past-the-end", cloop(1024, blocks, offsets=[160, 180, 1 << 40, (1 << 40) + 100]))
    write("cloop", "most-blocks-in-a-small-file", cloop(512, blocks[:1], count=(0xFFFFFFFF - 1) // 8))
    write("cloop", "largest-block-size", cloop(64 << 20, [b"\0" * 1024], count=1))
    write("cloop", "short-block", cloop(2048, blocks))


# UDIF: the chunk tables ("mish") in a resource fork or an XML property list, and the "koly" trailer.
def mish(first_sector, data_offset, chunks):
    block = b"mish" + struct.pack(">I", 1) + struct.pack(">QQQ", first_sector, 0, data_offset)
    block = pad(block, 204)
    for kind, sector, count, offset, length in chunks:
        block += struct.pack(">IIQQQQ", kind, 0, sector, count, offset, length)
    return block


def koly(rsrc=(0, 0), xml=(0, 0), sectors=0, data_fork=0):
    t = bytearray(512)
    t[0:4] = b"koly"
    struct.pack_into(">Q", t, 0x18, data_fork)
    struct.pack_into(">QQ", t, 0x28, *rsrc)
    struct.pack_into(">QQ", t, 0xD8, *xml)
    struct.pack_into(">Q", t, 0x1EC, sectors)
    return bytes(t)


def dmg_data():
    raw = bytes(range(256)) * 4
    packed = zlib.compress(bytes([7]) * 2048)
    return raw, packed


def dmg_rsrc(blocks, data, sectors, extra=b""):
    resources = b"".join(struct.pack(">I", len(b)) + b for b in blocks)
    fork = struct.pack(">III", 16, 0, len(resources)) + bytes(4) + resources + extra
    at = len(data)
    body = data + fork
    body = pad(body, (len(body) + 511) // 512 * 512)
    return body + koly(rsrc=(at, len(fork)), sectors=sectors)


def dmg_seeds():
    raw, packed = dmg_data()
    chunks = [
        (1, 0, 2, 0, len(raw)),                       # raw
        (0x80000005, 2, 4, len(raw), len(packed)),    # zlib
        (0, 6, 1 << 30, 0, 0),                        # zeros, past the per-chunk limit
        (2, (1 << 30) + 6, 2, 0, 0),                  # ignored
        (0x7FFFFFFE, 0, 0, 0, 0),                     # comment
        (0xFFFFFFFF, 0, 0, 0, 0),                     # last entry
    ]
    data = raw + packed
    write("dmg", "resource-fork", dmg_rsrc([mish(0, 0, chunks)], data, (1 << 30) + 8))
    write("dmg", "raw-chunk-longer-than-its-data", dmg_rsrc([mish(0, 0, [(1, 0, 16, 0, 700)])], data, 16))
    write("dmg", "chunks-overlapping", dmg_rsrc([mish(0, 0, [(1, 0, 4, 0, 1024), (1, 2, 4, 0, 1024),
                                                             (0x80000005, 1, 4, 1024, len(packed))])], data, 8))
    write("dmg", "chunk-past-the-end", dmg_rsrc([mish(0, 1 << 40, [(1, 0, 2, 0, 1024)])], data, 2))
    write("dmg", "sector-count-too-large", dmg_rsrc([mish(0, 0, [(0x80000005, 0, 131073, 0, 16)])], data, 131073))
    write("dmg", "length-too-large", dmg_rsrc([mish(0, 0, [(1, 0, 2, 0, (64 << 20) + 1)])], data, 2))
    write("dmg", "short-block-and-unknown-chunk",
          dmg_rsrc([mish(0, 0, [])[:243], mish(4, 0, [(0x1234, 0, 2, 0, 8), (0x80000006, 0, 2, 0, 8),
                                                      (0x80000007, 0, 2, 0, 8), (1, 0, 2, 0, 1024)])], data, 6))
    write("dmg", "resource-size-past-the-data", dmg_rsrc([mish(0, 0, [(1, 0, 2, 0, 1024)])], data, 2,
                                                         extra=struct.pack(">I", 0xFFFFFFF0)))
    xml_blocks = [mish(0, 0, [(1, 0, 2, 0, 1024)]), mish(2, 0, [(0x80000005, 0, 4, 1024, len(packed))])]
    xml = b"<plist><dict>" + b"".join(b"<data>\n\t\t" + base64.encodebytes(b).replace(b"\n", b"\n\t\t") +
                                      b"</data>" for b in xml_blocks) + b"</dict></plist>"
    body = data + xml
    at = len(data)
    body = pad(body, (len(body) + 511) // 512 * 512)
    write("dmg", "property-list", body + koly(xml=(at, len(xml)), sectors=6))
    write("dmg", "property-list-unterminated", body + koly(xml=(at, len(xml) - 20), sectors=6))
    write("dmg", "trailer-not-at-a-sector", bytes(700) + koly(rsrc=(0, 0), xml=(0, 16), sectors=1)[:-3])
    write("dmg", "only-a-trailer", koly(sectors=1))


# LUKS version 1: the header of 592 bytes and eight key slots.
def luks(slots=None, payload=4096, mk_len=32, mk_iters=1000, cipher=b"aes", mode=b"xts-plain64", hash_=b"sha256",
         version=1):
    h = b"LUKS\xba\xbe" + struct.pack(">H", version) + cipher.ljust(32, b"\0")[:32] + mode.ljust(32, b"\0")[:32]
    h += hash_.ljust(32, b"\0")[:32] + struct.pack(">II", payload, mk_len) + bytes(20) + bytes(32)
    h += struct.pack(">I", mk_iters) + b"6f0e4a53-0d46-4a62-a4ad-2f7e6ac0b0a1".ljust(40, b"\0")
    if slots is None:
        material = (mk_len * 4000 + 511) // 512
        material = (material + 7) // 8 * 8
        slots = [(0x00AC71F3 if i == 0 else 0x0000DEAD, 1000, 8 + i * material, 4000) for i in range(8)]
    for active, iters, offset, stripes in slots:
        h += struct.pack(">II", active, iters) + bytes(32) + struct.pack(">II", offset, stripes)
    assert len(h) == 592
    return pad(h, 4096)


def luks_seeds():
    # Eight slots of 32-byte keys take 256 sectors each, after the header's 8.
    write("luks", "eight-slots-one-active", luks(payload=8 + 8 * 256))
    write("luks", "cbc-essiv", luks(payload=8 + 8 * 128, mk_len=16, mode=b"cbc-essiv:sha256"))
    # A volume whose payload the file holds, so that its length and its information are had.
    write("luks", "whole-volume", pad(luks(payload=8 + 8 * 128, mk_len=16, mode=b"cbc-plain64"),
                                      (8 + 8 * 128) * 512 + 4096))
    write("luks", "essiv-without-a-hash", luks(payload=8 + 8 * 128, mk_len=16, mode=b"cbc-essiv"))
    write("luks", "payload-over-the-slots", luks(payload=16))
    write("luks", "payload-in-the-header", luks(payload=7))
    slots = [(0x00AC71F3, 1000, 8, 4000), (0x00AC71F3, 1000, 100, 4000)] + \
        [(0x0000DEAD, 0, 8 + i * 256, 4000) for i in range(2, 8)]
    write("luks", "slots-overlapping", luks(slots=slots, payload=8 + 8 * 256))
    slots = [(0x00AC71F3, 0, 8, 4000)] + [(0x0000DEAD, 0, 8 + i * 256, 4000) for i in range(1, 8)]
    write("luks", "active-slot-without-iterations", luks(slots=slots, payload=8 + 8 * 256))
    slots = [(0x00AC71F3, 1000, 8, 3999)] + [(0x0000DEAD, 0, 8 + i * 256, 4000) for i in range(1, 8)]
    write("luks", "wrong-stripes", luks(slots=slots, payload=8 + 8 * 256))
    slots = [(0x12345678, 1000, 8, 4000)] + [(0x0000DEAD, 0, 8 + i * 256, 4000) for i in range(1, 8)]
    write("luks", "slot-state-corrupted", luks(slots=slots, payload=8 + 8 * 256))
    slots = [(0x00AC71F3, 1000, 4, 4000)] + [(0x0000DEAD, 0, 8 + i * 256, 4000) for i in range(1, 8)]
    write("luks", "slot-in-the-header", luks(slots=slots, payload=8 + 8 * 256))
    slots = [(0x00AC71F3, 1000, 0xFFFFFFF0, 4000)] + [(0x0000DEAD, 0, 8 + i * 256, 4000) for i in range(1, 8)]
    write("luks", "slot-at-the-largest-offset", luks(slots=slots, payload=0xFFFFFFFF))
    write("luks", "huge-key", luks(payload=0xFFFFFFFF, mk_len=0xFFFFFFFF,
                                   slots=[(0x0000DEAD, 0, 8, 4000)] * 8))
    write("luks", "key-size-with-no-cipher", luks(payload=8 + 8 * 256, mk_len=24, cipher=b"twofish"))
    write("luks", "unknown-names", luks(payload=8 + 8 * 256, cipher=b"des", mode=b"ecb-plain:md9", hash_=b"sha3"))
    write("luks", "names-not-terminated", luks(payload=8 + 8 * 256, mode=b"x" * 32))
    write("luks", "version-2", luks(payload=8 + 8 * 256, version=2))
    write("luks", "no-master-key-iterations", luks(payload=8 + 8 * 256, mk_iters=0))


# Parallels: the 64-byte header, the table, data clusters, and a format extension with a dirty bitmap, whose MD5
# the fuzz target puts right as a mutation changes it.
def parallels(tracks, bat, nb_sectors, data_off=0, ext_off=0, new_magic=False, inuse=0, clusters=b"", ext=b""):
    magic = b"WithouFreSpacExt" if new_magic else b"WithoutFreeSpace"
    h = magic + struct.pack("<IIIII", 2, 16, 32, tracks, len(bat)) + struct.pack("<QIII", nb_sectors, inuse,
                                                                                    data_off, 0)
    h += struct.pack("<Q", ext_off)
    body = h + b"".join(struct.pack("<I", e) for e in bat)
    return body + clusters + ext


def parallels_extension(cluster_size, features):
    body = b""
    for magic, data in features:
        body += struct.pack("<QQI", magic, 0, len(data)) + bytes(4) + data
        body = pad(body, (len(body) + 7) // 8 * 8)
    body += struct.pack("<QQI", 0, 0, 0) + bytes(4)
    body = pad(body, cluster_size - 24)
    return struct.pack("<Q", 0xAB234CEF23DCEA87) + hashlib.md5(body).digest() + body


def parallels_seeds():
    tracks = 8  # clusters of 4 KiB
    cs = tracks * 512
    # The header and a table of 4 entries fit in the first sector; data from sector 8.
    clusters = pad(b"", 8 * 512 - 64 - 16) + bytes(range(256)) * 16 + bytes([1]) * cs
    write("parallels", "two-clusters", parallels(tracks, [8, 16, 0, 0], 32, data_off=8, clusters=clusters))
    write("parallels", "new-magic", parallels(tracks, [1, 2, 0, 0], 32, data_off=8, new_magic=True,
                                              clusters=clusters))
    write("parallels", "clusters-sharing-a-place", parallels(tracks, [8, 8, 8, 16], 32, data_off=8,
                                                             clusters=clusters))
    write("parallels", "cluster-past-the-end", parallels(tracks, [8, 0xFFFFFFFF, 0, 0], 32, data_off=8,
                                                         clusters=clusters))
    write("parallels", "cluster-over-the-table", parallels(tracks, [0, 1, 0, 0], 32, data_off=8, clusters=clusters))
    write("parallels", "no-table", parallels(tracks, [], 32, clusters=clusters))
    write("parallels", "table-past-the-end", parallels(tracks, [8], 32)[:-4].replace(
        struct.pack("<I", 1), struct.pack("<I", 0x1FFFFFFF), 1))
    write("parallels", "left-in-use", parallels(tracks, [8, 16, 0, 0], 32, data_off=8, inuse=0x746F6E59,
                                                clusters=clusters))
    write("parallels", "disk-larger-than-the-table", parallels(tracks, [8, 16, 0, 0], 1 << 40, data_off=8,
                                                               clusters=clusters))
    # A bitmap of the 32 sectors at a granularity of 8 sectors: its table's one entry is all ones.
    bitmap = struct.pack("<Q", 32) + bytes(range(16)) + struct.pack("<II", 8, 1) + struct.pack("<Q", 1)
    ext = parallels_extension(cs, [(0x20385FAE252CB34A, bitmap)])
    write("parallels", "dirty-bitmap", parallels(tracks, [8, 16, 0, 0], 32, data_off=8, ext_off=24,
                                                 clusters=clusters, ext=ext))
    bitmap = struct.pack("<Q", 32) + bytes(range(16)) + struct.pack("<II", 8, 1) + struct.pack("<Q", 16)
    ext = parallels_extension(cs, [(0x20385FAE252CB34A, bitmap)])
    write("parallels", "dirty-bitmap-in-a-cluster", parallels(tracks, [8, 16, 0, 0], 32, data_off=8, ext_off=24,
                                                              clusters=clusters, ext=ext))
    ext = parallels_extension(cs, [(0x1234, b"x" * 8)])
    write("parallels", "unknown-feature", parallels(tracks, [8, 16, 0, 0], 32, data_off=8, ext_off=24,
                                                    clusters=clusters, ext=ext))


# zcow version 1: the header, a backing file name, the L1 table, L2 tables and clusters.
def zcow(size, cluster_bits=12, l2_bits=9, l1=None, l1_at=4096, backing=b"", crypt=0, extra=b""):
    h = struct.pack(">IIQII", 0x5A4649FB, 1, 48 if backing else 0, len(backing), 0)
    h += struct.pack(">QBBHIQ", size, cluster_bits, l2_bits, 0, crypt, l1_at)
    body = pad(h + backing, min(l1_at, 1 << 12))
    l1 = l1 if l1 is not None else []
    body += b"".join(struct.pack(">Q", e) for e in l1)
    return body + extra


def zcow_seeds():
    cs = 4096
    l2 = pad(struct.pack(">QQ", 3 * cs, (1 << 63) | (4 * cs) | (200 << 56)), cs)
    clusters = bytes(range(256)) * 16 + zlib.compress(b"z" * cs)[2:-4]
    image = zcow(1 << 21, l1=[2 * cs], extra=pad(b"", cs - 8) + l2 + clusters)
    write("zcow", "one-l2-table", image)
    write("zcow", "l1-past-the-end", zcow(1 << 40, l1=[], l1_at=1 << 40))
    write("zcow", "l2-past-the-end", zcow(1 << 21, l1=[1 << 50]))
    write("zcow", "l2-over-the-header", zcow(1 << 21, l1=[0], extra=bytes(cs)))
    write("zcow", "smallest-clusters", zcow(1 << 20, cluster_bits=9, l2_bits=6, l1=[0] * 32))
    write("zcow", "largest-clusters", zcow(1 << 30, cluster_bits=16, l2_bits=13, l1=[0]))
    write("zcow", "backing-file", zcow(1 << 21, backing=b"no-such-backing-file", l1=[0]))
    write("zcow", "encrypted", zcow(1 << 21, crypt=1, l1=[0]))


# VHDX: the file identifier, two headers, two region tables, the metadata region and the BAT, in as little of a file
# as the format lets them take; the fuzz target puts the checksums right.
def guid(text):
    return bytes.fromhex(text)


BAT_GUID = guid("6677c22d23f600429d64115e9bfd4a08")
METADATA_GUID = guid("06a27c8b90479a4bb8fe575f050f886e")
ITEMS = {
    "file-parameters": guid("3767a1ca36fa434db3b633f0aa44e76b"),
    "virtual-size": guid("2442a52f1bcd7648b2115dbed83bf4b8"),
    "page83": guid("ab12cabee6b2234593efc309e000c746"),
    "logical-sector": guid("1dbf41816fa90947ba47f233a8faab5f"),
    "physical-sector": guid("c748a3cd5d4471449cc9e9885251c556"),
    "parent-locator": guid("2d5fd3a80bb34d45abf7d3d84834ab0c"),
}


def vhdx(size=8 << 20, block=1 << 20, logical=512, bat=None, items=None, regions=None, seq=(1, 0),
         log=(1 << 20, 0), bat_length=4096):
    out = bytearray(328 << 10)
    out[0:8] = b"vhdxfile"
    for at, number in zip((64 << 10, 128 << 10), seq):
        h = b"head" + bytes(4) + struct.pack("<Q", number) + bytes(range(16)) + bytes(range(16, 32)) + bytes(16)
        h += struct.pack("<HHIQ", 0, 1, log[1], log[0])
        out[at:at + len(h)] = h
    metadata_at, bat_at = 320 << 10, 324 << 10
    if regions is None:
        regions = [(BAT_GUID, bat_at, bat_length, 1), (METADATA_GUID, metadata_at, 4096, 1)]
    for at in (192 << 10, 256 << 10):
        t = b"regi" + bytes(4) + struct.pack("<II", len(regions), 0)
        for g, offset, length, bits in regions:
            t += g + struct.pack("<QII", offset, length, bits)
        out[at:at + len(t)] = t
    values = {
        "file-parameters": struct.pack("<II", block, 0),
        "virtual-size": struct.pack("<Q", size),
        "page83": bytes(range(16)),
        "logical-sector": struct.pack("<I", logical),
        "physical-sector": struct.pack("<I", 4096),
    }
    if items is None:
        items = [(name, 0x4 | (0x2 if name != "file-parameters" else 0)) for name in values]
    table = b"metadata" + struct.pack("<HH", 0, len(items)) + bytes(20)
    data = b""
    data_at = 32 + 32 * len(items)
    for name, bits in items:
        value = values.get(name, bytes(8))
        table += ITEMS.get(name, bytes(16)) + struct.pack("<IIII", data_at + len(data), len(value), bits, 0)
        data += value
    out[metadata_at:metadata_at + len(table) + len(data)] = table + data
    bat = bat if bat is not None else [0] * 8
    entries = b"".join(struct.pack("<Q", e) for e in bat)
    out[bat_at:bat_at + len(entries)] = entries
    return bytes(out)


def vhdx_seeds():
    write("vhdx", "empty-dynamic", vhdx())
    write("vhdx", "second-header-current", vhdx(seq=(1, 2)))
    write("vhdx", "block-zero-and-unmapped", vhdx(bat=[2, 3, 5, 1, 0, 0, 0, 0]))
    write("vhdx", "block-past-the-end", vhdx(bat=[(1 << 40) | 6, 0, 0, 0, (1 << 20) | 7, 0, 0, 0]))
    write("vhdx", "blocks-over-the-headers", vhdx(bat=[6, 6, 0, 0, 0, 0, 0, 0]))
    write("vhdx", "largest-blocks", vhdx(block=256 << 20, size=1 << 30))
    write("vhdx", "largest-disk", vhdx(size=64 << 40, block=256 << 20, bat_length=4096))
    write("vhdx", "bat-too-short", vhdx(size=1 << 30))
    write("vhdx", "logical-sectors-of-4k", vhdx(logical=4096))
    write("vhdx", "parent-locator", vhdx(items=[(n, 4) for n in ("file-parameters", "virtual-size", "page83",
                                                                   "logical-sector", "physical-sector",
                                                                   "parent-locator")]))
    write("vhdx", "item-missing", vhdx(items=[(n, 4) for n in ("file-parameters", "virtual-size", "page83",
                                                                 "logical-sector")]))
    write("vhdx", "regions-overlapping", vhdx(regions=[(BAT_GUID, 320 << 10, 8192, 1),
                                                       (METADATA_GUID, 320 << 10, 4096, 1)]))
    write("vhdx", "region-over-the-headers", vhdx(regions=[(BAT_GUID, 0, 4096, 1),
                                                           (METADATA_GUID, 320 << 10, 4096, 1)]))
    write("vhdx", "unknown-required-region", vhdx(regions=[(BAT_GUID, 324 << 10, 4096, 1),
                                                           (METADATA_GUID, 320 << 10, 4096, 1),
                                                           (bytes(range(16)), 1 << 30, 4096, 1)]))
    write("vhdx", "log-in-the-header", vhdx(log=(4096, 1 << 20)))


# zcow2, version 3: a header with its extensions, the refcount table and one block, an L1 table of one entry, an L2
# table that maps a plain, a compressed and a zero cluster, and a persistent bitmap's directory, table and data. The
# long runs' seeds carry no header extension, so the bitmaps, the feature table, the backing format and an external
# data file were not reached from them.
def zcow2(size=1 << 20, incompatible=0, compatible=0, autoclear=0, extensions=(), backing=b"", nb_bitmaps=1, extended_l2=False):
    cs = 4096
    reftable, refblock, l1_at, l2_at, data, compressed, bm_dir, bm_table, bm_data = (cs * n for n in range(1, 10))
    clusters = 10
    ext = b""
    for magic, payload in extensions:
        ext += struct.pack(">II", magic, len(payload)) + payload + bytes(-len(payload) % 8)
    ext += struct.pack(">II", 0, 0)
    backing_at = 112 + len(ext) if backing else 0
    h = struct.pack(">IIQIIQIIQQIIQ", 0x5A4649FB, 3, backing_at, len(backing), 12, size, 0, 1, l1_at, reftable, 1,
                    0, 0)
    h += struct.pack(">QQQIIB7x", incompatible | (1 << 4 if extended_l2 else 0), compatible, autoclear, 4, 112, 0)
    image = pad(h + ext + backing, cs)
    image += pad(struct.pack(">Q", refblock), cs)
    image += pad(struct.pack(">H", 1) * clusters, cs)
    image += pad(struct.pack(">Q", (1 << 63) | l2_at), cs)
    deflated = zlib.compressobj(9, zlib.DEFLATED, -12)
    payload = deflated.compress(b"zcow2 " * 600) + deflated.flush()
    sectors = (len(payload) - 1) // 512
    entries = [(1 << 63) | data, (1 << 62) | (sectors << 58) | compressed, 1, 0]
    if extended_l2:
        # An entry and its bitmap of 32 subclusters: all allocated, half of them zero, none.
        l2 = struct.pack(">QQ", (1 << 63) | data, 0x00000000ffffffff)
        l2 += struct.pack(">QQ", (1 << 63) | compressed, 0x0000ffff0000ffff)
        l2 += struct.pack(">QQ", 0, 0xffffffff00000000)
    else:
        l2 = b"".join(struct.pack(">Q", e) for e in entries)
    image += pad(l2, cs)
    image += pad(bytes(range(256)) * 16, cs)
    image += pad(payload, cs)
    name = b"dirty"
    entry = struct.pack(">QIIBBHI", bm_table, 1, 2, 1, 16, len(name), 0) + name
    image += pad(entry + bytes(-len(entry) % 8), cs)
    image += pad(struct.pack(">Q", bm_data), cs)
    image += bytes([0x5A]) * cs
    return image, len(entry) + (-len(entry) % 8)


def zcow2_seeds():
    feature = struct.pack(">BB46s", 0, 0, b"dirty bit") + struct.pack(">BB46s", 2, 0, b"bitmaps")
    dir_size = zcow2()[1]
    bitmaps = struct.pack(">IIQQ", 1, 0, dir_size, 4096 * 7)
    write("zcow2", "extensions-and-a-bitmap",
          zcow2(autoclear=1, extensions=[(0xE2792ACA, b"raw"), (0x6803F857, feature), (0x23852875, bitmaps)],
                backing=b"no-such-backing-file")[0])
    write("zcow2", "a-bitmap-in-use", zcow2(autoclear=1, extensions=[(0x23852875, bitmaps)])[0].replace(
        struct.pack(">IIBB", 1, 2, 1, 16), struct.pack(">IIBB", 1, 3, 1, 16), 1))
    write("zcow2", "more-bitmaps-than-the-directory-holds",
          zcow2(autoclear=1, extensions=[(0x23852875, struct.pack(">IIQQ", 2, 0, dir_size, 4096 * 7))])[0])
    write("zcow2", "extended-l2-entries", zcow2(extended_l2=True)[0])
    write("zcow2", "an-external-data-file",
          zcow2(incompatible=1 << 2, autoclear=2, extensions=[(0x44415441, b"no-such-data-file")])[0])
    write("zcow2", "dirty-with-lazy-refcounts", zcow2(incompatible=1, compatible=1)[0])


def main():
    bochs_seeds()
    cloop_seeds()
    dmg_seeds()
    luks_seeds()
    parallels_seeds()
    zcow_seeds()
    zcow2_seeds()
    vhdx_seeds()


if __name__ == "__main__":
    main()
