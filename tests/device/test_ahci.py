"""The ICH9 AHCI controller through the test protocol, driven as a driver drives it: the host and port registers,
IDENTIFY by PIO, DMA reads and writes checked against the image file, native command queuing with its Set Device
Bits completions and its PRD-length check, the ATA command table's refusals, packet commands to a CD drive with
their sense data and raw sectors, a controller that keeps its state and its command list across a migration, and
one that still works after a guest wrote garbage at its registers, command lists and PRD tables."""

import json
import os
import random
import shlex
import struct

import pytest

from harness import run_zova
from harness.images import sparse_file
from harness.waiting import step_until, wait_for_migration, wait_until

ECAM = 0x40_1000_0000
PIO = 0x3EFF_0000
BAR = 0x1000_0000
IOBAR = 0x1000
RAM = 0x4000_0000
CLB, FB, TABLES, DATA = RAM + 0x10_0000, RAM + 0x11_0000, RAM + 0x12_0000, RAM + 0x20_0000
HD_PORT, CD_PORT, EMPTY_PORT = 0, 1, 2

# Port registers.
PxCLB, PxCLBU, PxFB, PxFBU, PxIS, PxIE, PxCMD = 0x00, 0x04, 0x08, 0x0C, 0x10, 0x14, 0x18
PxTFD, PxSIG, PxSSTS, PxSCTL, PxSERR, PxSACT, PxCI = 0x20, 0x24, 0x28, 0x2C, 0x30, 0x34, 0x38
ST, FRE, FR, CR = 0x1, 0x10, 0x4000, 0x8000
DHRS, PSS, SDBS, OFS, TFES = 1 << 0, 1 << 1, 1 << 3, 1 << 24, 1 << 30


def start(launch, tmp_path, incoming=None, disk=None, iso=None, hd_options="", cd_options="", hd_nodes=None):
    if disk is None:
        disk = tmp_path / "disk.img"
        disk.write_bytes(b"".join(bytes([i % 251]) * 512 for i in range(4096)))
    if iso is None:
        iso = tmp_path / "cd.iso"
        iso.write_bytes(os.urandom(200 * 2048))
    # `hd_nodes` stands in for the hard disk's drive option: nodes whose top is called d0, over a file of {disk}.
    hd = hd_nodes.format(disk=disk) if hd_nodes else f"-drive if=none,id=d0,format=raw,file={disk}{hd_options}"
    args = (f"-M virt -cpu cortex-a57 -m 256M -nodefaults -device ich9-ahci,id=ahci,addr=04.0 "
            f"{hd} -device ide-hd,drive=d0,bus=ahci.0,serial=SER123 "
            f"-drive if=none,id=c0,format=raw,media=cdrom,readonly=on,file={iso}{cd_options} "
            "-device ide-cd,drive=c0,bus=ahci.1")
    vm = launch(args, *([f"-incoming 'exec:cat {incoming}'"] if incoming else []), ztest=True)
    vm.disk, vm.iso = disk, iso
    return vm


def configure(z):
    config = ECAM + (4 << 15)
    assert z.readl(config) == 0x2922_8086
    z.writel(config + 0x24, BAR)
    z.writel(config + 0x20, IOBAR | 1)
    z.writew(config + 0x04, 0x7)  # I/O, memory and bus master
    return config


class Ahci:
    def __init__(self, z):
        self.z = z

    def reg(self, port, offset):
        return BAR + 0x100 + port * 0x80 + offset

    def r(self, port, offset):
        return self.z.readl(self.reg(port, offset))

    def w(self, port, offset, value):
        self.z.writel(self.reg(port, offset), value)

    def clb(self, port):
        return CLB + port * 0x400

    def fb(self, port):
        return FB + port * 0x100

    def table(self, port, slot):
        return TABLES + (port * 32 + slot) * 0x200

    def data(self, port, slot):
        return DATA + (port * 32 + slot) * 0x4_0000

    def start_port(self, port):
        self.w(port, PxCLB, self.clb(port))
        self.w(port, PxCLBU, 0)
        self.w(port, PxFB, self.fb(port))
        self.w(port, PxFBU, 0)
        self.z.write(self.fb(port), bytes(256))
        self.w(port, PxCMD, FRE | ST)
        assert self.r(port, PxCMD) & (FR | CR) == FR | CR

    def prepare(self, port, slot, fis, prds, atapi=None, write=False):
        """Puts a command in a slot: the FIS, an optional packet and PRD entries (address, bytes)."""
        z = self.z
        table = self.table(port, slot)
        opts = 5 | (0x20 if atapi else 0) | (0x40 if write else 0)
        z.write(self.clb(port) + slot * 32, struct.pack("<HHIQ16x", opts, len(prds), 0, table))
        body = fis.ljust(0x40, b"\0") + (atapi or b"").ljust(0x40, b"\0")
        body += b"".join(struct.pack("<QII", address, 0, length - 1) for address, length in prds)
        z.write(table, body)

    def issue(self, port, slots):
        self.w(port, PxCI, slots)
        # A drive's throttle holds a command on the guest's clock, for up to a second at the limits used here.
        step_until(self.z, lambda: not self.r(port, PxCI) & slots, "command did not complete")

    def run(self, port, fis, prds=(), atapi=None, write=False, slot=0):
        self.prepare(port, slot, fis, prds, atapi, write)
        self.issue(port, 1 << slot)
        return self.prd_count(port, slot)

    def prd_count(self, port, slot):
        return struct.unpack("<I", self.z.read(self.clb(port) + slot * 32 + 4, 4))[0]

    def d2h(self, port):
        return self.z.read(self.fb(port) + 0x40, 20)

    def ack(self, port):
        value = self.r(port, PxIS)
        self.w(port, PxIS, value)
        return value


def h2d(command, lba=0, count=0, feature=0, device=0x40, control=0):
    return struct.pack("<BBBBBBBBBBBBHBB4x", 0x27, 0x80, command, feature & 0xFF, lba & 0xFF, (lba >> 8) & 0xFF,
                       (lba >> 16) & 0xFF, device, (lba >> 24) & 0xFF, (lba >> 32) & 0xFF, (lba >> 40) & 0xFF,
                       feature >> 8, count, 0, control)


def ncq(command, tag, lba, count):
    fis = bytearray(h2d(command, lba, 0, feature=count, device=0x40))
    fis[12] = tag << 3
    fis[13] = 0
    return bytes(fis)


def started(vm, *ports):
    """The controller of `vm` configured, with `ports` started and their interrupts acknowledged."""
    configure(vm.ztest)
    a = Ahci(vm.ztest)
    for port in ports:
        a.start_port(port)
        a.ack(port)
    a.vm = vm
    return a


@pytest.fixture
def hba(launch, tmp_path):
    return started(start(launch, tmp_path), HD_PORT, CD_PORT)


def test_host_and_port_registers(launch, tmp_path):
    vm = start(launch, tmp_path)
    z = vm.ztest
    config = configure(z)
    assert z.readl(config + 0x08) >> 8 == 0x01_0601  # SATA, AHCI 1.0
    assert z.readb(config + 0x3D) == 1
    a = Ahci(z)
    assert [z.readl(BAR + o) for o in (0x00, 0x04, 0x0C, 0x10)] == [0xC014_1F05, 0x8000_0000, 0x3F, 0x0001_0000]
    assert z.readw(BAR + 0x02) == 0xC014
    z.writel(BAR + 0x04, 0)
    assert z.readl(BAR + 0x04) == 0x8000_0000
    # The index/data pair in BAR 4 reaches the same registers.
    z.writel(PIO + IOBAR + 0x10, 0x0C)
    assert z.readl(PIO + IOBAR + 0x14) == 0x3F
    assert [a.r(p, PxSSTS) for p in (HD_PORT, CD_PORT, EMPTY_PORT)] == [0x113, 0x113, 0]
    a.w(HD_PORT, PxIE, 0xFFFF_FFFF)
    assert a.r(HD_PORT, PxIE) == 0xFDC0_00FF
    a.w(HD_PORT, PxIE, 0)
    # Signatures, and the running bits that only the engines set.
    assert a.r(HD_PORT, PxSIG) == 0xFFFF_FFFF and a.r(HD_PORT, PxTFD) == 0x7F
    a.w(HD_PORT, PxCMD, CR | FR)
    assert a.r(HD_PORT, PxCMD) & (CR | FR) == 0
    a.start_port(HD_PORT)
    a.start_port(CD_PORT)
    assert (a.r(HD_PORT, PxSIG), a.r(HD_PORT, PxTFD)) == (0x0000_0101, 0x0130)
    assert (a.r(CD_PORT, PxSIG), a.r(CD_PORT, PxTFD)) == (0xEB14_0101, 0x0170)
    assert a.d2h(CD_PORT)[:4] == bytes([0x34, 0x40, 0x70, 0x01])
    # A port reset through PxSCTL sends the initial FIS again.
    a.w(HD_PORT, PxCMD, 0)
    a.w(HD_PORT, PxSCTL, 1)
    a.w(HD_PORT, PxSCTL, 0)
    assert a.r(HD_PORT, PxTFD) == 0x7F
    a.start_port(HD_PORT)
    assert a.r(HD_PORT, PxTFD) == 0x0130
    # An unmappable command list leaves the engine off.
    a.w(EMPTY_PORT, PxCLB, 0xFFFF_F000)
    a.w(EMPTY_PORT, PxCLBU, 0xFFFF_FFFF)
    a.w(EMPTY_PORT, PxCMD, ST)
    assert a.r(EMPTY_PORT, PxCMD) & (ST | CR) == 0
    # A guest's mistake, which only the guest-error log tells of.
    assert "Failed to start DMA engine" not in vm.output
    # HBA reset returns every port to its signature state.
    z.writel(BAR + 0x04, 1)
    assert z.readl(BAR + 0x04) == 0x8000_0000
    assert a.r(HD_PORT, PxSIG) == 0xFFFF_FFFF


def test_identify_by_pio(hba):
    a, z = hba, hba.z
    assert a.run(HD_PORT, h2d(0xEC, device=0), [(DATA, 512)]) == 512
    words = struct.unpack("<256H", z.read(DATA, 512))
    text = lambda first, count: b"".join(struct.pack(">H", w) for w in words[first:first + count]).decode()
    assert text(27, 20).strip() == "ZOVA HARDDISK" and text(10, 10).strip() == "SER123"
    assert words[0] == 0x0040 and words[75] == 31 and words[76] == 0x100  # queue depth 32
    assert words[100] == 4096 and words[60] == 4096
    # The current geometry repeats the default one, with the capacity that it gives.
    assert words[54:57] == (words[1], words[3], words[6])
    assert words[58] << 16 | words[57] == words[1] * words[3] * words[6]
    pio = z.read(a.fb(HD_PORT) + 0x20, 20)
    assert pio[0] == 0x5F and pio[1] == 0x40 and struct.unpack("<H", pio[16:18])[0] == 512
    assert a.ack(HD_PORT) & (PSS | DHRS) == PSS | DHRS
    assert a.r(HD_PORT, PxTFD) == 0x0050


def test_packet_identify_of_the_cd(hba):
    a, z = hba, hba.z
    assert a.run(CD_PORT, h2d(0xA1, device=0), [(DATA, 512)]) == 512
    words = struct.unpack("<256H", z.read(DATA, 512))
    text = lambda first, count: b"".join(struct.pack(">H", w) for w in words[first:first + count]).decode()
    assert words[0] == 0x85C0 and text(27, 20).strip() == "ZOVA DVD-ROM"
    # The queue depth of the port, the PIO and DMA modes, and the timings.
    assert words[20:23] == (3, 512, 4) and words[75:77] == (31, 0x100)
    assert words[62:69] == (7, 7, 3, 0xB4, 0xB4, 0x12C, 0xB4) and words[71:73] == (30, 30)


def test_dma_write_and_read(hba):
    a, z = hba, hba.z
    payload = os.urandom(8 * 512)
    z.write(DATA, payload)
    # Two PRD entries, the second only partly used: the PRD byte count is what the command moved.
    assert a.run(HD_PORT, h2d(0x35, lba=100, count=8), [(DATA, 3 * 512), (DATA + 3 * 512, 16 * 512)],
                 write=True) == 8 * 512
    assert a.ack(HD_PORT) & (DHRS | PSS) == DHRS
    assert a.vm.disk.read_bytes()[100 * 512:108 * 512] == payload
    z.write(DATA + 0x1_0000, bytes(4096))
    assert a.run(HD_PORT, h2d(0x25, lba=100, count=8), [(DATA + 0x1_0000, 4096)]) == 4096
    assert z.read(DATA + 0x1_0000, 4096) == payload
    # Past the end of the medium: aborted, with the error in the task file.
    a.run(HD_PORT, h2d(0x25, lba=4095, count=2), [(DATA, 1024)])
    assert a.r(HD_PORT, PxTFD) == 0x0441 and a.ack(HD_PORT) & TFES


@pytest.mark.parametrize("command", [0x25, 0x35])
def test_a_sector_dma_whose_prd_table_is_short_of_the_command_ends_at_once(hba, command):
    """Eight sectors and a PRD table of 4096 - 7 bytes, or of four sectors: the command ends with nothing moved,
    where the odd table went to the medium and stopped the process on its count of whole sectors."""
    a, z = hba, hba.z
    for length in (4096 - 7, 4 * 512):
        z.write(DATA, bytes(4096))
        assert a.run(HD_PORT, h2d(command, lba=100, count=8), [(DATA, length)], write=command == 0x35) == 0, length
        assert a.r(HD_PORT, PxTFD) & 0xFF == 0x50
        assert z.read(DATA, 4096) == bytes(4096)
    assert a.vm.disk.read_bytes()[100 * 512:108 * 512] == b"".join(bytes([i % 251]) * 512 for i in range(100, 108))
    assert a.run(HD_PORT, h2d(0xEC), [(DATA, 512)]) == 512


def test_trim_discards_the_listed_ranges_and_refuses_one_past_the_end(launch, tmp_path):
    vm = start(launch, tmp_path, hd_options=",discard=unmap")
    configure(vm.ztest)
    a, z = Ahci(vm.ztest), vm.ztest
    a.start_port(HD_PORT)
    a.ack(HD_PORT)
    a.vm = vm

    def trim(*ranges):
        entries = b"".join(struct.pack("<Q", lba | count << 48) for lba, count in ranges)
        z.write(DATA, entries.ljust(512, b"\0"))
        a.run(HD_PORT, h2d(0x06, count=1, feature=1), [(DATA, 512)], write=True)
        return a.r(HD_PORT, PxTFD)

    # Empty entries are skipped; the others read as zeroes afterwards, and nothing else does.
    assert trim((8, 2), (0, 0), (40, 3)) == 0x0050
    disk = vm.disk.read_bytes()
    assert disk[8 * 512:10 * 512] == bytes(1024) and disk[40 * 512:43 * 512] == bytes(3 * 512)
    assert disk[7 * 512:8 * 512] == bytes([7]) * 512 and disk[10 * 512:11 * 512] == bytes([10]) * 512
    # A range past the end aborts the command; the ranges before it are discarded, those after it are not.
    assert trim((60, 1), (4095, 2), (70, 1)) == 0x0441
    disk = vm.disk.read_bytes()
    assert disk[60 * 512:61 * 512] == bytes(512) and disk[70 * 512:71 * 512] == bytes([70]) * 512
    assert a.ack(HD_PORT) & TFES


def test_native_command_queuing(hba):
    a, z = hba, hba.z
    for tag, lba in ((0, 10), (5, 20)):
        a.prepare(HD_PORT, tag, ncq(0x60, tag, lba, 2), [(a.data(HD_PORT, tag), 1024)])
    a.w(HD_PORT, PxSACT, 0x21)
    a.issue(HD_PORT, 0x21)
    wait_until(lambda: not a.r(HD_PORT, PxSACT), lambda: f"PxSACT {a.r(HD_PORT, PxSACT):#x}", timeout=30,
               interval=0.001)
    disk = a.vm.disk.read_bytes()
    for tag, lba in ((0, 10), (5, 20)):
        assert z.read(a.data(HD_PORT, tag), 1024) == disk[lba * 512:(lba + 2) * 512]
    sdb = z.read(a.fb(HD_PORT) + 0x58, 8)
    assert sdb[:2] == b"\xa1\x40" and struct.unpack("<I", sdb[4:])[0] in (0x01, 0x20, 0x21)
    assert a.ack(HD_PORT) & SDBS
    # A PRD table shorter than the request: refused, with the tag's error bit and an overflow.
    a.prepare(HD_PORT, 3, ncq(0x61, 3, 0, 4), [(a.data(HD_PORT, 3), 1024)], write=True)
    a.w(HD_PORT, PxSACT, 1 << 3)
    a.issue(HD_PORT, 1 << 3)
    assert a.r(HD_PORT, PxSERR) & (1 << 3)
    assert a.ack(HD_PORT) & OFS
    assert a.r(HD_PORT, PxSACT) == 1 << 3


@pytest.mark.parametrize("command", [0x63, 0x64, 0x65, 0x60])
def test_a_queued_command_that_fails_is_reported(launch, tmp_path, command):
    """The queued commands that the drive does not carry out, and a queued read that the disk fails with
    rerror=report, end in a Set Device Bits FIS with ERR and ABRT and a task file error interrupt, so that the driver
    hears of them; the tag's bit stays in PxSACT for the driver's error handling. The port takes the next command."""
    disk = tmp_path / "disk.img"
    disk.write_bytes(b"".join(bytes([i % 251]) * 512 for i in range(4096)))
    failing = json.dumps({"driver": "blkdebug", "node-name": "d0",
                          "image": {"driver": "file", "filename": str(disk)},
                          "inject-error": [{"event": "none", "iotype": "read", "once": True, "immediately": True,
                                            "sector": 40}]})
    vm = launch("-M virt -cpu cortex-a57 -m 256M -nodefaults -device ich9-ahci,id=ahci,addr=04.0 "
                f"-blockdev {shlex.quote(failing)} -device ide-hd,drive=d0,bus=ahci.0,rerror=report", ztest=True)
    a = started(vm, HD_PORT)
    z = vm.ztest
    tag = 4
    a.prepare(HD_PORT, tag, ncq(command, tag, 40, 1), [(a.data(HD_PORT, tag), 512)])
    a.w(HD_PORT, PxSACT, 1 << tag)
    a.issue(HD_PORT, 1 << tag)
    wait_until(lambda: a.r(HD_PORT, PxIS) & TFES, "the failure was not reported", timeout=30, interval=0.001)
    assert a.ack(HD_PORT) & (SDBS | TFES) == SDBS | TFES
    assert z.read(a.fb(HD_PORT) + 0x58, 8) == bytes([0xA1, 0x40, 0x41, 0x04, 0, 0, 0, 0])
    assert a.r(HD_PORT, PxTFD) & 0xFFFF == 0x0441
    assert a.r(HD_PORT, PxSERR) & (1 << tag) and a.r(HD_PORT, PxSACT) == 1 << tag
    a.prepare(HD_PORT, 2, ncq(0x60, 2, 10, 1), [(a.data(HD_PORT, 2), 512)])
    a.w(HD_PORT, PxSACT, 1 << 2)
    a.issue(HD_PORT, 1 << 2)
    wait_until(lambda: not a.r(HD_PORT, PxSACT) & (1 << 2), "the next command did not complete", timeout=30,
               interval=0.001)
    assert z.read(a.data(HD_PORT, 2), 512) == disk.read_bytes()[10 * 512:11 * 512]
    assert a.r(HD_PORT, PxTFD) & 0xFF == 0x50

@pytest.mark.parametrize("fis, tfd", [
    (h2d(0xC6, count=8), 0x0050),        # SET MULTIPLE MODE 8
    (h2d(0xC6, count=3), 0x0441),        # not a power of two
    (h2d(0xC6, count=32), 0x0441),       # more than 16
    (h2d(0x08), 0x0441),                 # DEVICE RESET is for packet devices
    (h2d(0xEF, feature=0x03, count=0x48), 0x0441),  # transfer mode class 9
    (h2d(0xEF, feature=0x03, count=0x45), 0x0050),  # UDMA 5
    (h2d(0xF8), 0x0050),                 # READ NATIVE MAX ADDRESS
    (h2d(0x70), 0x0050),                 # SEEK
])
def test_ata_command_table(hba, fis, tfd):
    a = hba
    a.run(HD_PORT, fis)
    assert a.r(HD_PORT, PxTFD) == tfd
    if fis[2] == 0xF8:
        d2h = a.d2h(HD_PORT)
        assert d2h[4] | d2h[5] << 8 | d2h[6] << 16 == 4095


def test_smart_read_data_and_self_test(hba):
    a, z = hba, hba.z
    a.run(HD_PORT, h2d(0xB0, lba=0xC24F00, feature=0xD0), [(DATA, 512)])
    block = z.read(DATA, 512)
    assert sum(block) % 256 == 0 and block[2] == 0x01
    for _ in range(22):
        a.run(HD_PORT, h2d(0xB0, lba=0xC24F01, feature=0xD4))
    a.run(HD_PORT, h2d(0xB0, lba=0xC24F06, feature=0xD5), [(DATA, 512)])
    assert z.read(DATA, 512)[508] == 1  # the self-test count wraps from 22 to 1
    a.run(HD_PORT, h2d(0xB0, lba=0xC24F00, feature=0xD9))  # disable
    a.run(HD_PORT, h2d(0xB0, lba=0xC24F00, feature=0xDA))
    assert a.r(HD_PORT, PxTFD) == 0x0441


def packet(a, cdb, prds=(), dma=False, bcl=0xFFFE):
    return a.run(CD_PORT, h2d(0xA0, lba=bcl << 8, feature=1 if dma else 0, device=0), prds,
                 atapi=bytes(cdb).ljust(16, b"\0"))


def sense(a):
    packet(a, [0x03, 0, 0, 0, 18], [(DATA + 0x3_0000, 18)])
    data = a.z.read(DATA + 0x3_0000, 18)
    return data[2] & 0xF, data[12]


def test_packet_commands(hba):
    a, z = hba, hba.z
    iso = hba.vm.iso.read_bytes()
    packet(a, [0x00])
    assert a.r(CD_PORT, PxTFD) & 0xFF == 0x50
    # VPD page 0x83 needs room for its first descriptor.
    packet(a, [0x12, 1, 0x83, 0, 27], [(DATA, 27)])
    assert a.r(CD_PORT, PxTFD) == 0x5041
    assert sense(a) == (5, 0x4B)
    packet(a, [0x12, 0, 0, 0, 36], [(DATA, 36)])
    assert z.read(DATA + 8, 28) == b"ZOVA    ZOVA DVD-ROM    2.5+"
    # A raw sector: sync pattern, the address of LBA 0 + 150 and mode 1, then the data.
    assert packet(a, [0xBE, 0, 0, 0, 0, 0, 0, 0, 1, 0xF8], [(DATA, 2352)], bcl=2352) == 2352
    raw = z.read(DATA, 2352)
    assert raw[:16] == bytes.fromhex("00ffffffffffffffffffff0000020001") and raw[16:2064] == iso[:2048]
    # A DMA read of 100 blocks goes in chunks of 64 and 36.
    assert packet(a, [0xA8, 0, 0, 0, 0, 0, 0, 0, 0, 100], [(DATA, 100 * 2048)], dma=True) == 100 * 2048
    assert z.read(DATA, 100 * 2048) == iso[:100 * 2048]
    # A PRD table shorter than the reply: the count is what reached memory, not the length of the reply.
    for dma in (True, False):
        z.write(DATA, bytes(4 * 2048))
        assert packet(a, [0xA8, 0, 0, 0, 0, 4, 0, 0, 0, 4], [(DATA, 3072)], dma=dma) == 3072, dma
        assert z.read(DATA, 4 * 2048) == iso[4 * 2048:4 * 2048 + 3072] + bytes(5 * 1024), dma
    # Out of range, and an opcode the drive lacks.
    packet(a, [0x28, 0, 0, 0, 0, 200, 0, 0, 1], [(DATA, 2048)])
    assert sense(a) == (5, 0x21)
    packet(a, [0xFF])
    assert sense(a) == (5, 0x20)
    packet(a, [0x25], [(DATA, 8)])
    assert struct.unpack(">II", z.read(DATA, 8)) == (199, 2048)
    # A byte count limit of 1 rounds down to no bytes at all: the command fails rather than loop for ever.
    packet(a, [0x12, 0, 0, 0, 36], [(DATA, 36)], bcl=1)
    assert a.r(CD_PORT, PxTFD) == 0x5041
    assert sense(a) == (5, 0x24)
    # Without a byte count limit a data command is aborted before it starts.
    packet(a, [0x12, 0, 0, 0, 36], [(DATA, 36)], bcl=0)
    assert a.r(CD_PORT, PxTFD) == 0x0441


@pytest.mark.parametrize("cdb, prds, count", [
    ([0x03, 0, 0, 0, 18], [], 0),
    ([0x28, 0, 0, 0, 0, 0, 0, 0, 2], [], 0),
    ([0xA8, 0, 0, 0, 0, 0, 0, 0, 0, 100], [(DATA, 4096)], 4096),
], ids=["a reply without a PRD table", "a read without a PRD table", "a read past the end of its PRD table"])
def test_a_packet_dma_whose_prd_table_ends_early_ends_and_the_port_goes_on(hba, cdb, prds, count):
    """The descriptors run out before the reply or the read does: the command ends with what reached memory, as a
    sector DMA does, and the drive takes the next command instead of waiting with DRQ set."""
    a = hba
    assert packet(a, cdb, prds, dma=True) == count
    assert a.r(CD_PORT, PxTFD) & 0xFF == 0x50
    a.z.write(DATA, bytes(36))
    packet(a, [0x12, 0, 0, 0, 36], [(DATA, 36)])
    assert a.z.read(DATA + 8, 4) == b"ZOVA"


def test_medium_change_and_tray(hba):
    a = hba
    vm = a.vm
    vm.zmp("blockdev-change-medium", device="c0", filename=str(vm.iso), format="raw", read_only_mode="read-only")
    packet(a, [0x00])
    assert sense(a) == (2, 0x3A)
    packet(a, [0x00])
    assert sense(a) == (6, 0x28)
    packet(a, [0x00])
    assert a.r(CD_PORT, PxTFD) & 0xFF == 0x50
    packet(a, [0x1E, 0, 0, 0, 1])  # lock
    packet(a, [0x1B, 0, 0, 0, 2])  # eject
    assert sense(a) == (2, 0x53)


def test_migration_keeps_the_ports(launch, tmp_path):
    vm = start(launch, tmp_path)
    configure(vm.ztest)
    a = Ahci(vm.ztest)
    for port in (HD_PORT, CD_PORT):
        a.start_port(port)
    a.w(HD_PORT, PxIE, 0x1)
    a.run(HD_PORT, h2d(0xC6, count=4))  # multiple mode 4
    a.run(HD_PORT, h2d(0xEC, device=0), [(DATA, 512)])
    before = [a.r(p, r) for p in (HD_PORT, CD_PORT) for r in (PxCLB, PxFB, PxIS, PxIE, PxCMD, PxTFD, PxSIG)]
    stream = tmp_path / "stream"
    vm.zmp("stop")
    vm.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_for_migration(vm, timeout=60)
    target = start(launch, tmp_path, incoming=stream, disk=vm.disk, iso=vm.iso)
    wait_until(lambda: target.zmp("query-status")["status"] != "inmigrate", "the load never ended", timeout=60)
    b = Ahci(target.ztest)
    assert [b.r(p, r) for p in (HD_PORT, CD_PORT) for r in (PxCLB, PxFB, PxIS, PxIE, PxCMD, PxTFD, PxSIG)] == before
    # The command list is mapped again and the identify data (with its multiple mode) came along.
    b.run(HD_PORT, h2d(0xEC, device=0), [(DATA, 512)])
    assert struct.unpack("<256H", target.ztest.read(DATA, 512))[59] == 0x100 | 4


@pytest.mark.parametrize("seed", range(3))
def test_a_hostile_guest_leaves_the_controller_working(launch, tmp_path, seed):
    vm = start(launch, tmp_path)
    z = vm.ztest
    configure(z)
    a = Ahci(z)
    rng = random.Random(seed)
    targets = [RAM, BAR, 0, 0xFFFF_FFFF_F000, ECAM, RAM + 0xFFF_F000, CLB, TABLES]
    for _ in range(300):
        choice = rng.randrange(6)
        port = rng.choice([HD_PORT, CD_PORT, EMPTY_PORT, 5])
        if choice == 0:
            a.w(port, rng.choice([PxCLB, PxFB]), rng.choice(targets) + rng.randrange(0x1000))
            a.w(port, PxCMD, rng.choice([0, ST | FRE, rng.getrandbits(32)]))
        elif choice == 1:
            # Command headers and tables full of garbage, PRD tables pointing anywhere.
            z.write(a.clb(port) + rng.randrange(32) * 32, rng.randbytes(32))
            z.write(a.table(port, rng.randrange(32)), rng.randbytes(0x100))
        elif choice == 2:
            fis = bytearray(rng.randbytes(20))
            fis[0], fis[1] = 0x27, 0x80
            a.prepare(port, rng.randrange(32), bytes(fis),
                      [(rng.choice(targets) + rng.randrange(0x1000), rng.randrange(1, 1 << 22))
                       for _ in range(rng.randrange(4))], atapi=rng.randbytes(16) if rng.randrange(2) else None)
        elif choice == 3:
            a.w(port, rng.choice([PxCI, PxSACT, PxIS, PxIE, PxSCTL, PxSERR]), rng.getrandbits(32))
        elif choice == 4:
            z.writel(BAR + (rng.randrange(0x400) & ~3), rng.getrandbits(32))
        else:
            z.writel(PIO + IOBAR + rng.choice([0x10, 0x14]), rng.getrandbits(32))
    # Whatever it did, a reset brings back a controller that works.
    z.writel(BAR + 0x04, 1)
    for port in (HD_PORT, CD_PORT):
        a.start_port(port)
        a.ack(port)
    wait_until(lambda: not a.r(HD_PORT, PxTFD) & 0x88, lambda: f"PxTFD {a.r(HD_PORT, PxTFD):#x}", timeout=30,
               interval=0.001)
    assert a.run(HD_PORT, h2d(0xEC, device=0), [(DATA, 512)]) == 512
    assert a.run(HD_PORT, h2d(0x25, lba=0, count=4), [(DATA, 2048)]) == 2048
    assert z.read(DATA, 2048) == vm.disk.read_bytes()[:2048]


@pytest.mark.parametrize("options, message", [
    ("-device ide-hd,bus=ahci.0", "No drive specified"),
    ("-blockdev driver=null-co,node-name=d -device ide-hd,bus=ahci.0,drive=d,discard_granularity=4096",
     "discard_granularity must be 512 for ide"),
    ("-blockdev driver=null-co,node-name=d -device ide-hd,bus=ahci.0,drive=d,discard_granularity=0,"
     "logical_block_size=4096,physical_block_size=4096", "logical_block_size must be 512 for IDE"),
    # A disk must be writable: the backend refuses the permission before the drive is bound.
    ("-blockdev driver=null-co,node-name=d,read-only=on -device ide-hd,bus=ahci.0,drive=d", "Block node is read-only"),
    ("-device ide-cd,bus=ahci.0 -device ide-cd,bus=ahci.0", "Can't create IDE unit 1, bus supports only 1 units"),
    ("-device ide-cd,bus=ahci.0,unit=0 -device ide-cd,bus=ahci.0,unit=0", "IDE unit 0 is in use"),
    ("-device ide-hd,bus=ahci.0,cyls=70000,drive=d -blockdev driver=null-co,node-name=d", "cyls"),
])
def test_drive_configurations_that_are_refused(options, message):
    result = run_zova(f"-M virt -nodefaults -display none -device ich9-ahci,id=ahci {options}")
    assert result.returncode == 1
    assert message in result.stderr, result.stderr


def test_an_empty_cd_drive_and_its_medium(launch, tmp_path):
    """A CD drive without a medium reports none; one inserted later reports the change, then reads."""
    iso = tmp_path / "cd.iso"
    iso.write_bytes(bytes(range(256)) * 8 * 16)
    vm = launch("-M virt -cpu cortex-a57 -m 256M -nodefaults -device ich9-ahci,id=ahci,addr=04.0 "
                "-device ide-cd,id=cd0,bus=ahci.1", ztest=True)
    configure(vm.ztest)
    a = Ahci(vm.ztest)
    a.start_port(CD_PORT)
    assert a.r(CD_PORT, PxSIG) == 0xEB14_0101
    packet(a, [0x00])
    assert sense(a) == (2, 0x3A)
    packet(a, [0x46, 0, 0, 0, 0, 0, 0, 0, 20], [(DATA, 20)])
    config = a.z.read(DATA, 20)
    assert config[6:8] == b"\0\0" and config[14] == 0 and config[18] == 0
    vm.zmp("blockdev-change-medium", id="cd0", filename=str(iso), format="raw")
    packet(a, [0x00])
    assert sense(a) == (2, 0x3A)
    packet(a, [0x00])
    assert sense(a) == (6, 0x28)
    assert packet(a, [0x28, 0, 0, 0, 0, 1, 0, 0, 1], [(DATA, 2048)]) == 2048
    assert a.z.read(DATA, 2048) == iso.read_bytes()[2048:4096]


def test_a_command_list_stopped_under_a_transfer(launch, tmp_path):
    """The port is stopped and started again while a DMA read of the CD is between its chunks: the chunk that
    follows finds no command header and ends the transfer, and the port works again after a reset."""
    vm = start(launch, tmp_path, cd_options=",throttling.iops-read=1")
    a = started(vm, HD_PORT, CD_PORT)
    packet(a, [0x00])
    packet(a, [0x00])
    # 100 blocks go in chunks of 64 and 36; the second waits for the throttle.
    a.prepare(CD_PORT, 0, h2d(0xA0, lba=0xFFFE << 8, feature=1, device=0), [(DATA, 100 * 2048)],
              atapi=bytes([0xA8, 0, 0, 0, 0, 0, 0, 0, 0, 100]).ljust(16, b"\0"))
    a.w(CD_PORT, PxCI, 1)
    a.w(CD_PORT, PxCMD, FRE)
    a.w(CD_PORT, PxCMD, FRE | ST)
    # The guest recovers with a port reset, which waits for the chunk in flight; then the drive answers again.
    a.w(CD_PORT, PxSCTL, 1)
    a.w(CD_PORT, PxSCTL, 0)
    a.start_port(CD_PORT)
    a.ack(CD_PORT)
    packet(a, [0x00])
    packet(a, [0x00])
    assert a.r(CD_PORT, PxTFD) & 0xFF == 0x50


# One write a second, in the drive's own limits or in a throttle node below its format.
WRITE_THROTTLES = {
    "drive": {"hd_options": ",throttling.iops-write=1"},
    "node": {"hd_nodes": "-object throttle-group,id=tg0,x-iops-write=1 "
                         "-blockdev driver=file,node-name=f0,filename={disk} "
                         "-blockdev driver=throttle,node-name=t0,throttle-group=tg0,file=f0 "
                         "-blockdev driver=raw,node-name=d0,file=t0"},
}


@pytest.mark.parametrize("throttle", WRITE_THROTTLES)
def test_a_port_reset_lets_the_write_in_flight_end_first(launch, tmp_path, throttle):
    """A COMRESET while a DMA write waits in a throttle: the write ends on its own registers, and no write
    follows at the address that the reset leaves in the task file (sector 0)."""
    vm = start(launch, tmp_path, **WRITE_THROTTLES[throttle])
    a = started(vm, HD_PORT)
    z = vm.ztest
    before = vm.disk.read_bytes()
    payload = os.urandom(8 * 512)
    z.write(DATA, payload)
    # The first write fills the throttle's bucket; the second waits in it.
    assert a.run(HD_PORT, h2d(0x35, lba=300, count=1), [(DATA, 512)], write=True) == 512
    a.prepare(HD_PORT, 0, h2d(0x35, lba=100, count=8), [(DATA, 8 * 512)], write=True)
    a.w(HD_PORT, PxCI, 1)
    a.w(HD_PORT, PxSCTL, 1)
    a.w(HD_PORT, PxSCTL, 0)
    # A later write queues behind anything the reset left in flight.
    a.start_port(HD_PORT)
    a.ack(HD_PORT)
    z.write(DATA + 0x1_0000, b"\x77" * 512)
    a.run(HD_PORT, h2d(0x35, lba=200, count=1), [(DATA + 0x1_0000, 512)], write=True)
    after = vm.disk.read_bytes()
    assert after[200 * 512:201 * 512] == b"\x77" * 512
    assert after[:512] == before[:512]
    assert after[100 * 512:108 * 512] in (payload, before[100 * 512:108 * 512])


def test_stopping_the_command_list_clears_the_issued_and_active_slots(launch, tmp_path):
    """Clearing PxCMD.ST clears PxCI and PxSACT, as the HBA does: a driver that starts the port again sees no old
    command as issued, and a command that waited behind a busy one does not run from the new list."""
    vm = start(launch, tmp_path, hd_options=",throttling.iops-write=1")
    a = started(vm, HD_PORT)
    z = vm.ztest
    before = vm.disk.read_bytes()
    z.write(DATA, os.urandom(8 * 512))
    z.write(DATA + 0x1_0000, b"\x55" * 512)
    # The first write fills the throttle's bucket; slot 0 waits in it, and slot 1 waits behind slot 0.
    assert a.run(HD_PORT, h2d(0x35, lba=300, count=1), [(DATA, 512)], write=True) == 512
    a.prepare(HD_PORT, 0, h2d(0x35, lba=100, count=8), [(DATA, 8 * 512)], write=True)
    a.prepare(HD_PORT, 1, h2d(0x35, lba=400, count=1), [(DATA + 0x1_0000, 512)], write=True)
    a.w(HD_PORT, PxSACT, 1 << 5)
    a.w(HD_PORT, PxCI, 0b11)
    assert a.r(HD_PORT, PxCI) & 0b10
    a.w(HD_PORT, PxCMD, FRE)
    assert (a.r(HD_PORT, PxCI), a.r(HD_PORT, PxSACT)) == (0, 0)
    # Started again over the same list; the command of slot 2 runs after whatever was in flight.
    a.start_port(HD_PORT)
    a.ack(HD_PORT)
    z.write(DATA + 0x2_0000, b"\x77" * 512)
    a.run(HD_PORT, h2d(0x35, lba=200, count=1), [(DATA + 0x2_0000, 512)], write=True, slot=2)
    after = vm.disk.read_bytes()
    assert after[200 * 512:201 * 512] == b"\x77" * 512
    assert after[400 * 512:401 * 512] == before[400 * 512:401 * 512]


def test_a_packet_stopped_by_a_read_error_runs_again_whole(launch, tmp_path):
    """With rerror=stop the second chunk of a DMA read fails and stops the machine; on cont the packet runs again
    from its own copy, although the first chunk's data has taken its place in the buffer."""
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(4096 * 512))
    iso = tmp_path / "cd.iso"
    iso.write_bytes(os.urandom(200 * 2048))
    failing = json.dumps({"driver": "blkdebug", "node-name": "c0", "read-only": True,
                          "image": {"driver": "file", "filename": str(iso), "read-only": True},
                          "inject-error": [{"event": "none", "iotype": "read", "once": True, "immediately": True,
                                            "sector": 64 * 4}]})
    vm = launch("-M virt -cpu cortex-a57 -m 256M -nodefaults -device ich9-ahci,id=ahci,addr=04.0 "
                f"-drive if=none,id=d0,format=raw,file={disk} -device ide-hd,drive=d0,bus=ahci.0 "
                f"-blockdev {shlex.quote(failing)} -device ide-cd,drive=c0,bus=ahci.1,rerror=stop", ztest=True)
    a = started(vm, CD_PORT)
    z = vm.ztest
    packet(a, [0x00])
    packet(a, [0x00])
    z.write(DATA, bytes(100 * 2048))
    a.prepare(CD_PORT, 0, h2d(0xA0, lba=0xFFFE << 8, feature=1, device=0), [(DATA, 100 * 2048)],
              atapi=bytes([0xA8, 0, 0, 0, 0, 0, 0, 0, 0, 100]).ljust(16, b"\0"))
    a.w(CD_PORT, PxCI, 1)
    vm.zmp.wait_event("BLOCK_IO_ERROR", timeout=60)
    assert vm.zmp("query-status")["status"] == "io-error"
    vm.zmp("cont")
    wait_until(lambda: not a.r(CD_PORT, PxCI) & 1, "the packet did not complete", timeout=30, interval=0.001)
    assert a.r(CD_PORT, PxTFD) & 0xFF == 0x50
    assert z.read(DATA, 100 * 2048) == iso.read_bytes()[:100 * 2048]


def test_initialize_device_parameters_refuses_no_sectors(hba):
    """A sector count of 0 would leave a geometry without sectors, which CHS addressing divides by."""
    a = hba
    a.run(HD_PORT, h2d(0x91, count=0, device=0x0F))
    assert a.r(HD_PORT, PxTFD) == 0x0441
    # READ NATIVE MAX ADDRESS in CHS form goes through the geometry, which is as it was.
    a.run(HD_PORT, h2d(0xF8, device=0xA0))
    assert a.r(HD_PORT, PxTFD) == 0x0050
    a.run(HD_PORT, h2d(0x91, count=63, device=0x0F))
    assert a.r(HD_PORT, PxTFD) == 0x0050


@pytest.mark.parametrize("command", [0x20, 0xC8], ids=["pio", "dma"])
def test_data_that_a_completion_aims_at_the_controllers_registers_is_refused(launch, tmp_path, command):
    """A read's data moves when the disk's read completes, outside the controller's handlers: for PIO from the
    drive's buffer, for DMA from the block layer's bounce buffer that stands in for what is not RAM. Its first four
    bytes, aimed at the global host control register, would reset the controller under the command. They are
    refused, and the rest of the data arrives."""
    log = tmp_path / "log"
    vm = start(launch, tmp_path, hd_options=f" -d guest_errors -D {log}")
    configure(vm.ztest)
    a, z = Ahci(vm.ztest), vm.ztest
    a.start_port(HD_PORT)
    a.ack(HD_PORT)
    z.write(DATA, bytes(512))
    # Sector 1 holds bytes of 1: written to GHC they would set HBA Reset.
    assert a.run(HD_PORT, h2d(command, lba=1, count=1), [(BAR + 0x04, 4), (DATA, 508)]) == 512
    assert z.readl(BAR + 0x04) == 0x8000_0000
    assert a.r(HD_PORT, PxCMD) & (ST | FRE | CR | FR) == ST | FRE | CR | FR
    assert z.read(DATA, 508) == b"\x01" * 508 and a.r(HD_PORT, PxTFD) == 0x0050
    assert "Blocked re-entrant access" in log.read_text()
    # The controller goes on.
    assert a.run(HD_PORT, h2d(0x25, lba=2, count=1), [(DATA, 512)]) == 512
    assert z.read(DATA, 512) == b"\x02" * 512


def cd_past_its_unit_attention(launch, tmp_path, iso):
    """The controller with the CD drive's port started and `iso` in the drive, whose unit attention for the new
    medium has been taken."""
    a = started(start(launch, tmp_path, iso=iso), CD_PORT)
    packet(a, [0x00])
    sense(a)
    return a


@pytest.mark.parametrize("cdb, dma", [
    ([0xA8, 0, 0, 0, 0, 0, 0, 0x10, 0, 1], True),     # READ(12) of 2 GiB and a block, by DMA
    ([0xA8, 0, 0, 0, 0, 0, 0, 0x10, 0, 1], False),    # the same by PIO
    ([0xBE, 0, 0, 0, 0, 0, 0x0E, 0, 0, 0xF8], False),  # READ CD of 917,504 raw blocks, 2,157,969,408 bytes
], ids=["read12-dma", "read12-pio", "read-cd-raw"])
def test_a_read_whose_byte_count_does_not_fit_is_refused(launch, tmp_path, cdb, dma):
    """A read's byte count is its block count times the block size: one that does not fit in what the drive
    counts a command's transfer in is refused as an invalid field, and not sent as a transfer of a wrapped
    length that ends at once with nothing and reports success."""
    iso = tmp_path / "big.iso"
    with open(iso, "wb") as f:
        f.truncate(3 << 30)
    a = cd_past_its_unit_attention(launch, tmp_path, iso)
    assert packet(a, cdb, [(DATA, 2048)], dma=dma) == 0
    assert a.r(CD_PORT, PxTFD) == 0x5041
    assert sense(a) == (5, 0x24)
    # The drive goes on.
    assert packet(a, [0x28, 0, 0, 0, 0, 0, 0, 0, 1], [(DATA, 2048)], dma=dma) == 2048


def test_a_medium_past_what_32_bits_of_blocks_count_is_read_whole(launch, tmp_path):
    """A medium of 2^32 blocks and more (8 TiB): READ CAPACITY gives the last address its field holds, and the
    reads reach every block that an address names, those at and above 2^31 included, rather than a size cut to its
    low 32 bits, which here would be two blocks."""
    iso = tmp_path / "huge.iso"
    marks = {0x8000_0000: b"half" * 512, 0xFFFF_FFFF: b"last" * 512, 0x1_0000_0000: b"past" * 512}
    sparse_file(iso, (0x1_0000_0000 + 2) * 2048)
    with open(iso, "r+b") as f:
        for lba, block in marks.items():
            f.seek(lba * 2048)
            f.write(block)
    a = cd_past_its_unit_attention(launch, tmp_path, iso)
    packet(a, [0x25], [(DATA, 8)])
    assert struct.unpack(">II", a.z.read(DATA, 8)) == (0xFFFF_FFFF, 2048)
    for cdb, dma, expected in [
        ([0x28, 0, 0x80, 0, 0, 0, 0, 0, 1], False, marks[0x8000_0000]),
        ([0xA8, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2], True, marks[0xFFFF_FFFF] + marks[0x1_0000_0000]),
        ([0xBE, 0, 0x80, 0, 0, 0, 0, 0, 1, 0x10], True, marks[0x8000_0000]),
    ]:
        assert packet(a, cdb, [(DATA, len(expected))], dma=dma, bcl=2048) == len(expected), cdb
        assert a.z.read(DATA, len(expected)) == expected, cdb
        assert a.r(CD_PORT, PxTFD) & 0xFF == 0x50, cdb
