"""A host directory as a FAT disk: the boot area, the directory entries with long and short names, and the
files' contents, read back from a copy of the whole disk."""

import struct

import pytest

from harness import Vm
from harness.channels import ZmpError

MACHINE = "-M none -nodefaults"


def export(tmp_path, spec, size):
    """The whole disk of `spec` as bytes, copied by a backup job into a raw file."""
    target = tmp_path / "copy.raw"
    target.write_bytes(bytes(size))
    with Vm(MACHINE, zmp="stdio") as vm:
        vm.zmp("blockdev-add", driver="raw", node_name="src", file=spec, read_only=True)
        vm.zmp("blockdev-add", driver="raw", node_name="tgt", file={"driver": "file", "filename": str(target)})
        vm.zmp("blockdev-backup", job_id="b", device="src", target="tgt", sync="full")
        event = vm.zmp.wait_event("BLOCK_JOB_COMPLETED", device="b")
        assert "error" not in event, event
        vm.zmp("blockdev-del", node_name="tgt")
    return target.read_bytes()


class Fat:
    """Just enough of a FAT12/16 reader: the boot sector, directories and cluster chains."""

    def __init__(self, disk, start):
        self.disk, self.start = disk, start
        b = disk[start * 512:start * 512 + 512]
        self.boot = b
        self.spc, self.reserved, self.nfats, self.root_entries = b[13], *struct.unpack_from("<HBH", b, 14)
        self.spf = struct.unpack_from("<H", b, 22)[0]
        self.fat_type = 12 if b[54:62] == b"FAT12   " else 16
        self.fat = start + self.reserved
        self.root = self.fat + self.nfats * self.spf
        self.data = self.root + self.root_entries * 32 // 512

    def fat_entry(self, n):
        base = self.fat * 512
        if self.fat_type == 16:
            return struct.unpack_from("<H", self.disk, base + 2 * n)[0]
        v = struct.unpack_from("<H", self.disk, base + n * 3 // 2)[0]
        return v >> 4 if n & 1 else v & 0xfff

    def chain(self, first):
        data = b""
        c = first
        while 2 <= c < (0xff8 if self.fat_type == 12 else 0xfff8):
            offset = (self.data + (c - 2) * self.spc) * 512
            data += self.disk[offset:offset + self.spc * 512]
            c = self.fat_entry(c)
        return data

    def entries(self, raw):
        """(long name or None, 8.3 name, attributes, first cluster, size) of every entry in use."""
        out, long_parts = [], []
        for i in range(0, len(raw), 32):
            e = raw[i:i + 32]
            if e[0] == 0:
                break
            if e[0] == 0xE5:
                continue
            if e[11] == 0x0F:
                chars = e[1:11] + e[14:26] + e[28:32]
                long_parts.insert(0, chars)
                continue
            name = None
            if long_parts:
                text = b"".join(long_parts).decode("utf-16-le")
                name = text.split("\0")[0]
                long_parts = []
            out.append((name, e[0:11], e[11], struct.unpack_from("<H", e, 26)[0], struct.unpack_from("<I", e, 28)[0]))
        return out

    def root_dir(self):
        return self.entries(self.disk[self.root * 512:self.data * 512])


def test_a_directory_reads_as_a_fat16_disk_with_its_files(tmp_path):
    top = tmp_path / "share"
    (top / "sub").mkdir(parents=True)
    (top / "readme.txt").write_bytes(b"lower case\n")
    (top / "README.TXT").write_bytes(b"upper case\n")
    (top / "empty").write_bytes(b"")
    big = bytes(range(256)) * 200  # three clusters and a bit
    (top / "sub" / "A long file name.bin").write_bytes(big)
    (top / "thirteen-char").write_bytes(b"13")
    disk = export(tmp_path, {"driver": "vvfat", "dir": str(top)}, 1032192 * 512)

    # The partition table points at the boot sector.
    assert disk[510:512] == b"\x55\xaa"
    assert disk[446] == 0x80 and disk[446 + 4] == 0x06
    assert struct.unpack_from("<II", disk, 446 + 8) == (63, 1032192 - 63)
    fat = Fat(disk, 63)
    assert fat.fat_type == 16 and fat.spf == 252 and fat.fat == 64 and fat.root == 568
    assert fat.boot[43:54] == b"ZOVA VVFAT " and fat.boot[0:3] == b"\xeb\x3e\x90"
    # The boot sector counts from itself to the end of the disk.
    assert struct.unpack_from("<I", fat.boot, 32)[0] == 1032192 - 63

    root = fat.root_dir()
    assert root[0][2] == 0x28 and root[0][1] == b"ZOVA VVFAT "
    by_short = {e[1]: e for e in root[1:]}
    # Whichever of the two the host listed first keeps the plain short name.
    assert {b"README  TXT", b"README~1TXT"} <= set(by_short)
    contents = {fat.chain(by_short[n][3])[:by_short[n][4]] for n in (b"README  TXT", b"README~1TXT")}
    assert contents == {b"lower case\n", b"upper case\n"}
    assert {by_short[n][0] for n in (b"README  TXT", b"README~1TXT")} == {"readme.txt", "README.TXT"}
    empty = by_short[b"EMPTY      "]
    assert empty[3] == 0 and empty[4] == 0
    assert by_short[b"THIRTE~1   "][0] == "thirteen-char"

    sub = by_short[b"SUB        "]
    assert sub[2] == 0x10
    entries = fat.entries(fat.chain(sub[3]))
    assert entries[0][1] == b".          " and entries[0][3] == sub[3]
    assert entries[1][1] == b"..         " and entries[1][3] == 0
    name, short, attributes, first, size = entries[2]
    assert name == "A long file name.bin" and attributes == 0x20 and size == len(big)
    assert fat.chain(first)[:size] == big


@pytest.mark.parametrize("options, sectors, fat_type, spf, root", [
    ({"floppy": True}, 5760, 12, 2, 5),
    ({"floppy": True, "fat-type": 12}, 2880, 12, None, None),
])
def test_floppy_geometry(tmp_path, options, sectors, fat_type, spf, root):
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "x").write_bytes(b"floppy")
    disk = export(tmp_path, {"driver": "vvfat", "dir": str(tmp_path / "d"), **options}, sectors * 512)
    fat = Fat(disk, 0)
    assert fat.fat_type == fat_type and fat.boot[21] == 0xF0
    if spf:
        assert fat.spf == spf and fat.root == root
    entry = next(e for e in fat.root_dir() if e[1] == b"X          ")
    assert fat.chain(entry[3])[:entry[4]] == b"floppy"


def test_refused_options_and_writes(tmp_path):
    (tmp_path / "d").mkdir()
    big = tmp_path / "big"
    big.mkdir()
    for i in range(200):
        (big / f"f{i}").write_bytes(b"x")
    with Vm(MACHINE, zmp="stdio") as vm:
        for options, message in (
                ({"label": "TWELVE BYTES"}, "vvfat label cannot be longer than 11 bytes"),
                ({"fat-type": 15}, "Valid FAT types are only 12, 16 and 32"),
                ({"dir": str(big), "floppy": True, "fat-type": 12},
                 r"Directory does not fit in FAT12 \(capacity 1.44 MB\)")):
            with pytest.raises(ZmpError, match=message):
                vm.zmp("blockdev-add", node_name="v", driver="vvfat", read_only=True,
                       **{"dir": str(tmp_path / "d"), **options})
        with pytest.raises(ZmpError, match="'dir'"):
            vm.zmp("blockdev-add", node_name="v", driver="vvfat", read_only=True)
        # Without "rw" the disk is read-only, and a writable open is refused.
        with pytest.raises(ZmpError, match="read-only"):
            vm.zmp("blockdev-add", node_name="v", driver="vvfat", dir=str(tmp_path / "d"))
    with Vm(MACHINE, f"-drive file=fat:{tmp_path / 'd'},if=none,id=d0,format=raw,readonly=on", zmp="stdio") as vm:
        out = vm.zmp.human('zova-io d0 "read -P 0x55 510 1"')
        assert "read 1/1" in out
