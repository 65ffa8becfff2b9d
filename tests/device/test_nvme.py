"""The NVMe controller through the test protocol: enable, identify and I/O queues as a driver builds them, and a
guest that writes garbage at the doorbells, queue bases and command slots, after which the controller still
works; and two controllers of one NVM subsystem, with namespaces shared between them, kept private or left
detached, and Namespace Attachment moving them."""

import os
import random
import socket
import struct
import threading

import pytest

from harness import Vm, run_zova
from harness.pci import find_function
from harness.waiting import stop_serving, wait_until

ECAM = 0x40_1000_0000
BAR = 0x1000_0000
RAM = 0x4000_0000
ASQ, ACQ, IOSQ, IOCQ, DATA, PRPS = (RAM + 0x10_0000 + i * 0x1_0000 for i in range(6))
CC_ENABLE = 0x0046_0001  # 64-byte submissions, 16-byte completions, 4 KiB pages


def map_controller(z):
    """Maps the first controller's registers at BAR, its 64-bit BAR's high half 0, with memory and bus master on."""
    config = find_function(z, 0x0010_1b36, "controller")
    z.writel(config + 0x10, BAR | 0x4)
    z.writel(config + 0x14, 0)
    z.writew(config + 0x04, 0x6)  # memory and bus master


@pytest.fixture
def vm(launch, tmp_path):
    disk = tmp_path / "disk.img"
    disk.write_bytes(b"".join(bytes([i % 251]) * 512 for i in range(2048)))
    vm = launch(f"-M virt -cpu cortex-a57 -m 256M -nodefaults -drive if=none,id=d0,format=raw,discard=unmap,file={disk}"
                " -device nvme,id=nv,drive=d0,serial=hostile,max_ioqpairs=4", ztest=True)
    z = vm.ztest
    map_controller(z)
    vm.disk = disk
    return vm


class Driver:
    """Just enough of a driver: one admin queue pair and one I/O queue pair, polled."""

    def __init__(self, z, bar=BAR, memory=0):
        """`memory` moves the queues and the data buffer, so that drivers of several controllers can share RAM."""
        self.z = z
        self.bar = bar
        self.memory = memory
        self.asq, self.acq, self.iosq, self.iocq, self.data = (a + memory for a in (ASQ, ACQ, IOSQ, IOCQ, DATA))
        self.tails = {0: 0, 1: 0}
        self.heads = {0: 0, 1: 0}
        self.phases = {0: 1, 1: 1}
        self.sizes = {0: 16, 1: 16}
        self.cid = 0
        self.shadow = None

    def enable(self, cc=CC_ENABLE):
        z = self.z
        z.writel(self.bar + 0x14, 0)
        assert z.readl(self.bar + 0x1c) & 1 == 0
        self.__init__(z, self.bar, self.memory)
        z.writel(self.bar + 0x24, (15 << 16) | 15)
        z.writeq(self.bar + 0x28, self.asq)
        z.writeq(self.bar + 0x30, self.acq)
        z.write(self.acq, bytes(16 * 16))
        z.writel(self.bar + 0x14, cc)
        assert z.readl(self.bar + 0x1c) == 1

    def submit(self, qid, opcode, nsid=0, prp1=0, prp2=0, cdw=(0,) * 6):
        z = self.z
        self.cid += 1
        base = self.asq if qid == 0 else self.iosq
        command = struct.pack("<BBHI8xQQQ6I", opcode, 0, self.cid, nsid, 0, prp1, prp2, *cdw)
        z.write(base + self.tails[qid] * 64, command)
        self.tails[qid] = (self.tails[qid] + 1) % self.sizes[qid]
        if self.shadow:
            z.writel(self.shadow + qid * 8, self.tails[qid])
        z.writel(self.bar + 0x1000 + qid * 8, self.tails[qid])
        return self.complete(qid)

    def complete(self, qid):
        z = self.z
        base = self.acq if qid == 0 else self.iocq
        # Commands that go to the block layer complete from its worker threads: wait for them, generously.
        def entry():
            fields = struct.unpack("<IIHHHH", z.read(base + self.heads[qid] * 16, 16))
            return fields if fields[5] & 1 == self.phases[qid] else None

        result, _, sq_head, sq_id, cid, status = wait_until(entry, "no completion", timeout=30, interval=0.001)
        assert (cid, sq_id) == (self.cid, qid)
        self.heads[qid] = (self.heads[qid] + 1) % self.sizes[qid]
        if self.heads[qid] == 0:
            self.phases[qid] ^= 1
        if self.shadow:
            z.writel(self.shadow + qid * 8 + 4, self.heads[qid])
        z.writel(self.bar + 0x1004 + qid * 8, self.heads[qid])
        return status >> 1, result

    def create_io_queues(self):
        self.z.write(self.iocq, bytes(16 * 16))
        assert self.submit(0, 0x05, prp1=self.iocq, cdw=(1 | 15 << 16, 1, 0, 0, 0, 0))[0] == 0
        assert self.submit(0, 0x01, prp1=self.iosq, cdw=(1 | 15 << 16, 1 | 1 << 16, 0, 0, 0, 0))[0] == 0

    def read(self, lba, blocks):
        status, _ = self.submit(1, 0x02, nsid=1, prp1=self.data, prp2=self.data + 0x1000,
                                cdw=(lba, 0, blocks - 1, 0, 0, 0))
        return status, self.z.read(self.data, blocks * 512)


def test_identify_and_io_queues_as_a_driver_builds_them(vm):
    z = vm.ztest
    assert z.readq(BAR) & 0xffff == 0x7ff  # MQES
    assert z.readl(BAR + 0x08) == 0x0001_0400
    d = Driver(z)
    d.enable()
    assert d.submit(0, 0x06, prp1=DATA, cdw=(1, 0, 0, 0, 0, 0)) == (0, 0)
    identify = z.read(DATA, 4096)
    assert identify[4:24] == b"hostile".ljust(20)
    assert identify[24:64] == b"ZOVA NVMe Ctrl".ljust(40)
    assert struct.unpack_from("<I", identify, 516)[0] == 256
    # Format NVM and Doorbell Buffer Config; SMART per namespace, the effects log and extended log data.
    assert (struct.unpack_from("<H", identify, 256)[0], identify[261]) == (0x0102, 0x07)
    assert d.submit(0, 0x06, nsid=1, prp1=DATA, cdw=(0, 0, 0, 0, 0, 0))[0] == 0
    assert struct.unpack_from("<Q", z.read(DATA, 8))[0] == 2048
    # Four queue pairs, however many are asked for.
    assert d.submit(0, 0x09, cdw=(0x07, 0x00ff_00ff, 0, 0, 0, 0)) == (0, 0x0003_0003)
    d.create_io_queues()
    status, data = d.read(3, 16)
    assert status == 0 and data == vm.disk.read_bytes()[3 * 512:19 * 512]
    # Beyond the end of the namespace: LBA out of range, do not retry.
    assert d.read(2047, 2)[0] == 0x4080
    # The health log counts the read that reached the disk, in thousands of sectors rounded up.
    assert d.submit(0, 0x02, nsid=0xffffffff, prp1=DATA, cdw=(0x02 | 127 << 16, 0, 0, 0, 0, 0))[0] == 0
    smart = z.read(DATA, 512)
    assert struct.unpack_from("<QxxxxxxxxQxxxxxxxxQxxxxxxxxQ", smart, 32) == (1, 0, 1, 0)
    assert d.submit(0, 0x02, nsid=2, prp1=DATA, cdw=(0x02 | 127 << 16, 0, 0, 0, 0, 0))[0] == 0x400b
    # Commands Supported and Effects: Format NVM changes content, Read only reads; unknown pages are refused.
    assert d.submit(0, 0x02, prp1=DATA, prp2=DATA + 0x1000, cdw=(0x05 | 1023 << 16, 0, 0, 0, 0, 0))[0] == 0
    effects = z.read(DATA, 4096)
    assert struct.unpack_from("<I", effects, 0x80 * 4)[0] == 3
    assert struct.unpack_from("<I", effects, 1024 + 0x02 * 4)[0] == 1
    assert struct.unpack_from("<I", effects, 1024 + 0x7d * 4)[0] == 0
    assert d.submit(0, 0x02, prp1=DATA, cdw=(0x06 | 127 << 16, 0, 0, 0, 0, 0))[0] == 0x4002
    # Abort finds nothing to abort in a queue that exists, and refuses one that does not.
    assert d.submit(0, 0x08, cdw=(1 | 7 << 16, 0, 0, 0, 0, 0)) == (0, 1)
    assert d.submit(0, 0x08, cdw=(2, 0, 0, 0, 0, 0))[0] == 0x4002
    # A queue identifier beyond the four pairs is refused.
    assert d.submit(0, 0x05, prp1=IOCQ, cdw=(5 | 15 << 16, 1, 0, 0, 0, 0))[0] == 0x4101
    # Enabled for admin commands only, the namespace takes no I/O command but Flush.
    d.enable(CC_ENABLE | 7 << 4)
    d.create_io_queues()
    assert d.read(0, 1)[0] == 0x4001
    assert d.submit(1, 0x00, nsid=1)[0] == 0


@pytest.mark.parametrize("seed", range(3))
def test_a_hostile_guest_leaves_the_controller_working(vm, seed):
    z = vm.ztest
    rng = random.Random(seed)
    d = Driver(z)
    d.enable()
    d.create_io_queues()
    targets = [RAM, BAR, BAR + 0x1000, 0, 0xffff_ffff_f000, ECAM, RAM + 0xfff_f000]
    for _ in range(400):
        choice = rng.randrange(6)
        if choice == 0:
            # Doorbells of queues that exist and do not, with values in and beyond their sizes.
            z.writel(BAR + 0x1000 + rng.randrange(12) * 4, rng.choice([0, 1, 15, 16, 0xffff, rng.getrandbits(32)]))
        elif choice == 1:
            z.writeq(BAR + rng.choice([0x28, 0x30]), rng.choice(targets) + rng.randrange(0x1000))
            z.writel(BAR + 0x24, rng.getrandbits(32))
        elif choice == 2:
            z.writel(BAR + 0x14, rng.choice([0, CC_ENABLE, rng.getrandbits(32)]))
        elif choice == 3:
            # Garbage commands in the queues, pointing anywhere.
            z.write(rng.choice([ASQ, IOSQ]) + rng.randrange(16) * 64, rng.randbytes(64))
        elif choice == 4:
            # Queues created over the registers, unmapped space or each other.
            command = struct.pack("<BBHI8xQQQ6I", rng.choice([0x01, 0x05, 0x00, 0x04]), 0, 1, 1, 0,
                                  rng.choice(targets), 0, rng.randrange(8) | rng.getrandbits(16) << 16,
                                  rng.getrandbits(32), 0, 0, 0, 0)
            z.write(ASQ + rng.randrange(16) * 64, command)
        else:
            z.writel(BAR + rng.randrange(0x1000) & ~3, rng.getrandbits(32))
    # The emulator is still there, and a driver that starts again finds a working controller.
    d.enable()
    assert d.submit(0, 0x06, prp1=DATA, cdw=(1, 0, 0, 0, 0, 0))[0] == 0
    d.create_io_queues()
    status, data = d.read(0, 8)
    assert status == 0 and data == vm.disk.read_bytes()[:8 * 512]


def sgl(address, length, kind):
    return struct.pack("<QI3xB", address, length, kind << 4)


@pytest.mark.parametrize("descriptor, segment, status", [
    # One data block straight in the command.
    (sgl(DATA, 4096, 0), b"", 0),
    # A last segment of two data blocks, split unevenly.
    (sgl(PRPS, 32, 3), sgl(DATA, 1000, 0) + sgl(DATA + 0x2000, 3096, 0), 0),
    # Too short for the transfer; a last segment that goes on; a segment among the data; a segment whose length
    # is no whole number of descriptors; an unknown type among the data and in the command.
    (sgl(DATA, 512, 0), b"", 0x400f),
    (sgl(PRPS, 32, 3), sgl(DATA, 1024, 0) + sgl(PRPS, 16, 2), 0x400d),
    (sgl(PRPS, 32, 2), sgl(PRPS, 16, 2) + sgl(DATA, 4096, 0), 0x400e),
    (sgl(PRPS, 24, 3), b"", 0x400d),
    (sgl(PRPS, 32, 2), sgl(DATA, 16, 5) + sgl(DATA, 4096, 0), 0x4011),
    (sgl(DATA, 4096, 5), b"", 0x400d),
    # Chains that never end: a segment that points to itself, and a cycle that maps nothing.
    (sgl(PRPS, 16, 2), sgl(PRPS, 16, 2), 0x400d),
    (sgl(PRPS, 32, 2), sgl(DATA, 0, 0) + sgl(PRPS, 32, 2), 0x400d),
])
def test_reads_through_scatter_gather_lists(vm, descriptor, segment, status):
    z = vm.ztest
    d = Driver(z)
    d.enable()
    d.create_io_queues()
    z.write(PRPS, segment + bytes(64))
    z.write(DATA, bytes(0x3000))
    address, length = struct.unpack_from("<QQ", descriptor)
    d.cid += 1
    command = struct.pack("<BBHI8xQQQ6I", 0x02, 0x40, d.cid, 1, 0, address, length, 0, 0, 7, 0, 0, 0)
    z.write(IOSQ + d.tails[1] * 64, command)
    d.tails[1] += 1
    z.writel(BAR + 0x1008, d.tails[1])
    assert d.complete(1)[0] == status
    if status == 0:
        expected = vm.disk.read_bytes()[:4096]
        if segment:
            assert z.read(DATA, 1000) + z.read(DATA + 0x2000, 3096) == expected
        else:
            assert z.read(DATA, 4096) == expected


def test_a_long_segment_of_empty_descriptors_is_refused_at_once(vm):
    """A segment of 192 MiB of zero-length data descriptors (RAM that was never written) whose last descriptor
    chains back to its start: the descriptors that one command may have are bounded, so the command fails at
    once instead of the controller reading the segment over and over."""
    z = vm.ztest
    d = Driver(z)
    d.enable()
    d.create_io_queues()
    segment, length = RAM + 0x200_0000, 0xC00_0000
    z.write(segment + length - 16, sgl(segment, length, 2))
    d.cid += 1
    z.write(IOSQ + d.tails[1] * 64,
            struct.pack("<BBHI8xQ16s6I", 0x02, 0x40, d.cid, 1, 0, sgl(segment, length, 2), 0, 0, 7, 0, 0, 0))
    d.tails[1] += 1
    z.writel(BAR + 0x1008, d.tails[1])
    assert d.complete(1)[0] == 0x400e
    # The controller goes on serving commands.
    assert d.read(0, 8) == (0, vm.disk.read_bytes()[:8 * 512])


def test_shadow_doorbells_and_verify(vm):
    z = vm.ztest
    d = Driver(z)
    d.enable()
    shadow, events = RAM + 0x20_0000, RAM + 0x20_1000
    z.write(shadow, bytes(4096))
    z.write(events, bytes(4096))
    assert d.submit(0, 0x7c, prp1=shadow + 8, prp2=events)[0] == 0x4002
    assert d.submit(0, 0x7c, prp1=shadow, prp2=events)[0] == 0
    # The admin doorbells went to the shadow slots as well; the event index follows the fetched commands.
    assert struct.unpack("<II", z.read(shadow, 8)) == (d.tails[0], d.heads[0])
    d.create_io_queues()
    assert struct.unpack("<I", z.read(events + 8, 4))[0] == 0
    # A tail written to the shadow slot alone is seen at the next doorbell, and the event index moves with it.
    d.cid += 1
    command = struct.pack("<BBHI8xQQQ6I", 0x0c, 0, d.cid, 1, 0, 0, 0, 0, 0, 1023, 0, 0, 0)
    z.write(IOSQ, command)
    d.tails[1] = 1
    z.writel(shadow + 8, 1)
    z.writel(BAR + 0x1008, 1)
    assert d.complete(1)[0] == 0
    assert struct.unpack("<I", z.read(events + 8, 4))[0] == 1
    # Verify goes up to 2^vsl pages and no further.
    d.shadow = shadow
    assert d.submit(1, 0x0c, nsid=1, cdw=(0, 0, 1023, 0, 0, 0))[0] == 0
    assert d.submit(1, 0x0c, nsid=1, cdw=(0, 0, 1024, 0, 0, 0))[0] == 0x4002
    assert d.submit(1, 0x0c, nsid=1, cdw=(2040, 0, 23, 0, 0, 0))[0] == 0x4080
    # Each completion posted first tells, in the completion queue's event index, the head the controller has seen:
    # the one before it.
    assert struct.unpack("<I", z.read(events + 12, 4))[0] == d.heads[1] - 1


def test_host_behavior_support_and_command_set_profile(vm):
    z = vm.ztest
    d = Driver(z)
    d.enable()
    z.write(PRPS, bytes([0, 0, 1]) + bytes(509))
    assert d.submit(0, 0x09, prp1=PRPS, cdw=(0x16, 0, 0, 0, 0, 0))[0] == 0
    z.write(DATA, bytes(512))
    assert d.submit(0, 0x0a, prp1=DATA, cdw=(0x16, 0, 0, 0, 0, 0))[0] == 0
    assert z.read(DATA, 512) == bytes([0, 0, 1]) + bytes(509)
    # With the extension on, LBAFU counts: format 16 does not exist.
    assert d.submit(0, 0x80, nsid=1, cdw=(1 << 12, 0, 0, 0, 0, 0))[0] == 0x410a
    # Only the first command set combination is there.
    assert d.submit(0, 0x09, cdw=(0x19, 1, 0, 0, 0, 0))[0] == 0x402b
    assert d.submit(0, 0x09, cdw=(0x19, 0, 0, 0, 0, 0))[0] == 0
    assert d.submit(0, 0x0a, cdw=(0x19, 0, 0, 0, 0, 0)) == (0, 0)


def test_smart_warnings_complete_an_event_request_once_enabled(vm):
    z = vm.ztest
    d = Driver(z)
    d.enable()
    assert d.submit(0, 0x09, cdw=(0x0b, 0x02, 0, 0, 0, 0))[0] == 0
    # The request stays outstanding: queue it and look for its completion only after the warning.
    d.cid += 1
    aer_cid = d.cid
    z.write(ASQ + d.tails[0] * 64, struct.pack("<BBHI8xQQQ6I", 0x0c, 0, aer_cid, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0))
    d.tails[0] += 1
    z.writel(BAR + 0x1000, d.tails[0])
    # Spare below threshold is not enabled, the temperature warning is.
    vm.zmp("zom-set", path="/machine/peripheral/nv", property="smart_critical_warning", value=1)
    vm.zmp("zom-set", path="/machine/peripheral/nv", property="smart_critical_warning", value=3)
    assert d.complete(0) == (0, 0x0002_0101)
    assert vm.zmp("zom-get", path="/machine/peripheral/nv", property="smart_critical_warning") == 3
    with pytest.raises(Exception, match="unsupported smart critical warning bits: 0x20"):
        vm.zmp("zom-set", path="/machine/peripheral/nv", property="smart_critical_warning", value=0x20)


def copy_ranges(*ranges):
    return b"".join(struct.pack("<8xQH14x", slba, nlb - 1) for slba, nlb in ranges)


@pytest.mark.parametrize("ranges, status, copied", [
    ([(10, 2), (100, 1)], 0, 2),
    ([(10, 2), (100, 129)], 0x4183, 1),  # a range longer than 128 blocks
    ([(10, 2), (2047, 2)], 0x4080, 1),
    ([(1, 1)] * 129, 0x4183, None),  # more than 128 ranges
])
def test_copy_moves_ranges_to_consecutive_blocks(vm, ranges, status, copied):
    z = vm.ztest
    d = Driver(z)
    d.enable()
    d.create_io_queues()
    z.write(PRPS, copy_ranges(*ranges) + bytes(64))
    result = d.submit(1, 0x19, nsid=1, prp1=PRPS, prp2=PRPS + 0x1000, cdw=(500, 0, len(ranges) - 1, 0, 0, 0))
    assert result[0] == status
    if copied is not None and status:
        assert result[1] == copied
    disk = vm.disk.read_bytes()
    if copied is None:
        expected = disk[500 * 512:503 * 512]
    else:
        expected = disk[10 * 512:12 * 512] + (disk[100 * 512:101 * 512] if status == 0 else disk[502 * 512:503 * 512])
    assert d.read(500, 3) == (0, expected)


def test_format_nvm_zeroes_the_namespace_and_changes_its_block_size(vm):
    z = vm.ztest
    d = Driver(z)
    d.enable()
    for cdw10, nsid, status in [
        (0x0, 0, 0x400b),
        (0x0, 2, 0x4002),
        (0x8, 1, 0x410a),  # beyond the formats offered
        (0x0 | 1 << 5, 1, 0x410a),  # protection information without room for it
        (0x3 | 5 << 5, 1, 0x4002),  # no such protection type
    ]:
        assert d.submit(0, 0x80, nsid=nsid, cdw=(cdw10, 0, 0, 0, 0, 0))[0] == status
    assert vm.disk.read_bytes()[512:1024] == bytes([1]) * 512
    # Every namespace, to 4 KiB blocks.
    assert d.submit(0, 0x80, nsid=0xffffffff, cdw=(0x4, 0, 0, 0, 0, 0))[0] == 0
    assert d.submit(0, 0x06, nsid=1, prp1=DATA, cdw=(0, 0, 0, 0, 0, 0))[0] == 0
    identify = z.read(DATA, 4096)
    assert struct.unpack_from("<Q", identify)[0] == 2048 * 512 // 4096
    assert identify[26] & 0xf == 4
    assert vm.disk.read_bytes() == bytes(2048 * 512)
    d.create_io_queues()
    z.write(DATA, b"\xaa" * 0x2000)
    assert d.read(255, 1)[0] == 0 and z.read(DATA, 0x2000) == bytes(4096) + b"\xaa" * 4096
    assert d.read(256, 1)[0] == 0x4080
    # Error Recovery belongs to the namespace; with deallocated-block errors on, the unmapped blocks refuse reads
    # until written.
    assert d.submit(0, 0x09, nsid=0, cdw=(0x05, 1 << 16, 0, 0, 0, 0))[0] == 0x400b
    assert d.submit(0, 0x09, nsid=1, cdw=(0x05 | 1 << 31, 1 << 16, 0, 0, 0, 0))[0] == 0x410d
    assert d.submit(0, 0x09, nsid=1, cdw=(0x0b, 0, 0, 0, 0, 0))[0] == 0x410f
    assert d.submit(0, 0x09, nsid=0xffffffff, cdw=(0x05, 1 << 16, 0, 0, 0, 0))[0] == 0
    assert d.submit(0, 0x0a, nsid=1, cdw=(0x05, 0, 0, 0, 0, 0)) == (0, 1 << 16)
    assert d.read(7, 1)[0] == 0x4287
    assert d.submit(1, 0x01, nsid=1, prp1=DATA, cdw=(7, 0, 0, 0, 0, 0))[0] == 0
    assert d.read(7, 1)[0] == 0


# One read a second, in the drive's own limits or in a throttle node below its format.
READ_THROTTLES = {
    "drive": "-drive if=none,id=d0,format=raw,file={disk},throttling.iops-read=1",
    "node": "-object throttle-group,id=tg0,x-iops-read=1 -blockdev driver=file,node-name=f0,filename={disk} "
            "-blockdev driver=throttle,node-name=t0,throttle-group=tg0,file=f0 -blockdev driver=raw,node-name=d0,file=t0",
}


@pytest.mark.parametrize("throttle", READ_THROTTLES)
def test_format_nvm_lets_the_commands_in_flight_finish_first(launch, tmp_path, throttle):
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes([0x5a]) * (2048 * 512))
    # Reads past the first wait for the throttle.
    vm = launch(f"-M virt -cpu cortex-a57 -m 256M -nodefaults {READ_THROTTLES[throttle].format(disk=disk)} "
                "-device nvme,id=nv,drive=d0,serial=fmt", ztest=True)
    z = vm.ztest
    config = next(ECAM + (devfn << 12) for devfn in range(0, 256, 8) if z.readl(ECAM + (devfn << 12)) == 0x0010_1b36)
    z.writel(config + 0x10, BAR | 0x4)
    z.writel(config + 0x14, 0)
    z.writew(config + 0x04, 0x6)
    d = Driver(z)
    d.enable()
    d.create_io_queues()
    assert d.read(0, 1) == (0, bytes([0x5a]) * 512)
    # The next read waits in the throttle while the namespace is formatted to 4 KiB blocks.
    z.write(d.iocq + 16, bytes(16))
    z.write(d.iosq + 64, struct.pack("<BBHI8xQQQ6I", 0x02, 0, 0x77, 1, 0, d.data, 0, 8, 0, 0, 0, 0, 0))
    z.writel(BAR + 0x1008, 2)
    assert d.submit(0, 0x80, nsid=1, cdw=(0x4, 0, 0, 0, 0, 0))[0] == 0
    # By the time the format has completed, the read has too, with the blocks as they were.
    cid, status = struct.unpack_from("<HH", z.read(d.iocq + 16, 16), 12)
    assert (cid, status & 1, status >> 1) == (0x77, 1, 0)
    assert z.read(d.data, 512) == bytes([0x5a]) * 512
    assert disk.read_bytes() == bytes(2048 * 512)


# ---- Subsystems ----

SUBSYS_BASE = "-M virt -cpu cortex-a57 -m 256M -nodefaults -display none"


def identify(d, cns, nsid=0, cntid=0):
    status, _ = d.submit(0, 0x06, nsid=nsid, prp1=d.data, cdw=(cns | cntid << 16, 0, 0, 0, 0, 0))
    return status, d.z.read(d.data, 4096)


def id_list(data, width):
    if width == 2:
        count = struct.unpack_from("<H", data)[0]
        return list(struct.unpack_from(f"<{count}H", data, 2))
    return [n for n in struct.unpack_from("<1024I", data) if n]


def active(d):
    return id_list(identify(d, 0x02)[1], 4)


def attachment(d, sel, nsid, *ids, numid=None):
    d.z.write(PRPS, struct.pack(f"<H{len(ids)}H", len(ids) if numid is None else numid, *ids).ljust(4096, b"\0"))
    return d.submit(0, 0x15, nsid=nsid, prp1=PRPS, cdw=(sel, 0, 0, 0, 0, 0))[0]


@pytest.fixture
def drivers(launch, tmp_path):
    disks = []
    for i, name in enumerate("abc"):
        disk = tmp_path / f"{name}.img"
        disk.write_bytes(bytes([0x11 * (i + 1)]) * (512 * 64))
        disks.append(f"-drive if=none,id={name},format=raw,file={disk}")
    vm = launch(SUBSYS_BASE, *disks, "-device nvme-subsys,id=subsys0",
                "-device nvme,id=c0,serial=shared,subsys=subsys0,max_ioqpairs=4",
                "-device nvme,id=c1,serial=shared,subsys=subsys0,max_ioqpairs=4",
                "-device nvme-ns,bus=c0,drive=a",  # shared: both controllers
                "-device nvme-ns,bus=c1,drive=b,shared=off",  # only the controller it was plugged into
                "-device nvme-ns,bus=c0,drive=c,detached=on", ztest=True)
    z = vm.ztest
    configs = [ECAM + (devfn << 12) for devfn in range(0, 256, 8) if z.readl(ECAM + (devfn << 12)) == 0x0010_1b36]
    assert len(configs) == 2
    result = []
    for i, config in enumerate(configs):
        bar = BAR + i * 0x10_0000
        z.writel(config + 0x10, bar | 0x4)
        z.writel(config + 0x14, 0)
        z.writew(config + 0x04, 0x6)
        d = Driver(z, bar=bar, memory=i * 0x10_0000)
        d.enable()
        result.append(d)
    return result


def test_controllers_share_the_subsystem_and_its_namespaces(drivers):
    c0, c1 = drivers
    for cntlid, d in enumerate(drivers):
        status, data = identify(d, 0x01)
        assert status == 0
        assert struct.unpack_from("<H", data, 78)[0] == cntlid
        assert data[76] & 0x02
        assert data[768:1024].rstrip(b"\0") == b"nqn.2019-08.org.zova:subsys0"
    # The first free identifiers in the subsystem: 1 shared, 2 private to the second controller, 3 detached.
    assert active(c0) == [1]
    assert active(c1) == [1, 2]
    assert id_list(identify(c0, 0x10)[1], 4) == [1, 2, 3]
    # Identify of an allocated namespace that is not attached: its data, where the active form has zeroes.
    assert identify(c0, 0x00, nsid=3)[1] == bytes(4096)
    assert struct.unpack_from("<Q", identify(c0, 0x11, nsid=3)[1])[0] == 64
    assert id_list(identify(c0, 0x12, nsid=1)[1], 2) == [0, 1]
    assert id_list(identify(c0, 0x12, nsid=2)[1], 2) == [1]
    assert id_list(identify(c0, 0x13, cntid=1)[1], 2) == [1]
    assert identify(c0, 0x12, nsid=4)[0] == 0x4002
    # Without virtual functions every queue and vector is the controller's own.
    caps = identify(c1, 0x14)[1]
    assert (struct.unpack_from("<HHB", caps), struct.unpack_from("<HH", caps, 42), struct.unpack_from("<H", caps, 74)) \
        == ((1, 0, 3), (5, 1), (65,))
    assert identify(c1, 0x15) == (0, bytes(4096))


def test_namespace_attachment(drivers):
    c0, c1 = drivers
    assert attachment(c0, 0, 3, 0) == 0
    assert active(c0) == [1, 3]
    c0.create_io_queues()
    status, _ = c0.submit(1, 0x02, nsid=3, prp1=c0.data, cdw=(0, 0, 0, 0, 0, 0))
    assert (status, c0.z.read(c0.data, 512)) == (0, b"\x33" * 512)
    assert attachment(c0, 0, 3, 0) == 0x4118
    # A private namespace attached elsewhere stays where it is.
    assert attachment(c0, 0, 2, 0) == 0x4119
    assert attachment(c0, 1, 1, 1) == 0
    assert active(c1) == [2]
    assert attachment(c0, 1, 1, 1) == 0x411a
    # Entries before a bad one stay applied.
    assert attachment(c0, 0, 1, 1, 7) == 0x411c
    assert active(c1) == [1, 2]
    # The second controller hears of its changed namespace, once.
    status, _ = c1.submit(0, 0x02, nsid=0xffffffff, prp1=c1.data, cdw=(0x04 | 1023 << 16, 0, 0, 0, 0, 0))
    assert status == 0 and id_list(c1.z.read(c1.data, 4096), 4) == [1]
    for sel, nsid, ids, numid, status in [
        (2, 1, (0,), None, 0x4002),
        (0, 0, (0,), None, 0x400b),
        (0, 0xffffffff, (0,), None, 0x4002),
        (0, 4, (0,), None, 0x4002),
        (0, 2, (), 0, 0x411c),
    ]:
        assert attachment(c0, sel, nsid, *ids, numid=numid) == status


class HeldReads:
    """A newstyle NBD server of `size` zeroed bytes that, once `hold` is set, answers a read only when `release` is
    set; `held` tells that such a read has come. It serves until the `with` block that holds it ends."""

    def __init__(self, path, size=1 << 20):
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(path)
        self.listener.listen(1)
        self.size = size
        self.hold, self.held, self.release = threading.Event(), threading.Event(), threading.Event()
        self.conn = None
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.release.set()
        stop_serving([self.listener, self.conn], [self.thread])

    def recv(self, n):
        data = b""
        while len(data) < n:
            if not (piece := self.conn.recv(n - len(data))):
                raise EOFError
            data += piece
        return data

    def serve(self):
        reply = 0x0003E889045565A9
        try:
            self.conn = self.listener.accept()[0]
            self.conn.sendall(struct.pack(">QQH", 0x4E42444D41474943, 0x49484156454F5054, 3))
            self.recv(4)
            while True:
                _, option, length = struct.unpack(">QII", self.recv(16))
                self.recv(length)
                if option == 7:  # GO: the export's size and flags (flush), then done.
                    info = struct.pack(">HQH", 0, self.size, 1 | 4)
                    self.conn.sendall(struct.pack(">QIII", reply, option, 3, len(info)) + info)
                    self.conn.sendall(struct.pack(">QIII", reply, option, 1, 0))
                    break
                self.conn.sendall(struct.pack(">QIII", reply, option, 0x80000001, 0))  # refused
            while True:
                _, _, command, handle, _, length = struct.unpack(">IHHQQI", self.recv(28))
                if command == 2:  # disconnect
                    break
                if command == 1:  # write: its data is dropped
                    self.recv(length)
                if command == 0 and self.hold.is_set():
                    self.held.set()
                    self.release.wait()
                self.conn.sendall(struct.pack(">IIQ", 0x67446698, 0, handle) + (bytes(length) if command == 0 else b""))
        except (EOFError, OSError):
            pass


def test_a_reset_waits_for_the_commands_of_a_namespace_detached_under_them(tmp_path):
    """The namespace's server holds a read until the reset has begun to wait for it: a reset that did not wait
    would answer while the read is still held."""
    sock, trace = str(tmp_path / "nbd.sock"), tmp_path / "trace.log"
    with HeldReads(sock) as server, \
            Vm(SUBSYS_BASE, f"-blockdev driver=nbd,node-name=a,server.type=unix,server.path={sock}",
               "-device nvme-subsys,id=s -device nvme,id=c0,serial=x,subsys=s -device nvme-ns,bus=c0,drive=a",
               f"-trace pci_nvme_drain_ns -D {trace}", ztest=True) as vm:
        # The machine ends before the server: a read still held would keep it from ending.
        try:
            z = vm.ztest
            config = next(ECAM + (devfn << 12) for devfn in range(0, 256, 8)
                          if z.readl(ECAM + (devfn << 12)) == 0x0010_1b36)
            z.writel(config + 0x10, BAR | 0x4)
            z.writel(config + 0x14, 0)
            z.writew(config + 0x04, 0x6)
            d = Driver(z)
            d.enable()
            d.create_io_queues()
            # A read goes to the namespace, detached while the server holds the read; then the controller is reset.
            z.write(d.data, b"\xaa" * 512)
            z.write(d.iosq, struct.pack("<BBHI8xQQQ6I", 0x02, 0, 0x77, 1, 0, d.data, 0, 0, 0, 0, 0, 0, 0))
            server.hold.set()
            z.writel(BAR + 0x1008, 1)
            wait_until(server.held.is_set, "the read did not reach the server")
            assert attachment(d, 1, 1, 0) == 0
            # The machine's own reset drained the namespace once already.
            drains = trace.read_text().count("pci_nvme_drain_ns nsid 1\n")
            z.send(f"writel {BAR + 0x14:#x} 0x0\n")

            def draining():
                assert b"OK" not in z.take_waiting(), "the reset ended while the read it had to wait for was held"
                return trace.read_text().count("pci_nvme_drain_ns nsid 1\n") > drains

            wait_until(draining, "the reset did not wait for the detached namespace")
            server.release.set()
            assert z.read_line() == "OK"
            # The reset waited for the read, which has moved its data.
            assert z.readl(BAR + 0x1c) & 1 == 0 and z.read(d.data, 512) == bytes(512)
            assert vm.zmp("query-status")["status"] == "running"
            d.enable()
            assert identify(d, 0x10)[0] == 0
        finally:
            server.release.set()


@pytest.mark.parametrize("devices, message", [
    ("-device nvme,serial=x,subsys=s -device nvme,serial=y,subsys=s", "invalid controller serial"),
    ("-drive if=none,id=d,format=raw,file={disk} -device nvme,serial=x,subsys=s,drive=d",
     "subsystem support is unavailable with legacy namespace ('drive' property)"),
    ("-drive if=none,id=d,format=raw,file={disk} -drive if=none,id=e,format=raw,file={disk}.2"
     " -device nvme,id=c0,serial=x,subsys=s -device nvme,id=c1,serial=x,subsys=s"
     " -device nvme-ns,bus=c0,drive=d,nsid=5 -device nvme-ns,bus=c1,drive=e,nsid=5",
     "namespace id '5' already allocated"),
    ("-device nvme,serial=x,sriov_max_vfs=2", "subsystem is required for the use of SR-IOV"),
    ("-device nvme,serial=x,subsys=s,sriov_max_vfs=128", "sriov_max_vfs must be between 0 and 127"),
    ("-device nvme,serial=x,subsys=s,sriov_max_vfs=2,cmb_size_mb=1", "CMB is not supported with SR-IOV"),
    ("-object memory-backend-ram,id=pm,size=1M -device nvme,serial=x,subsys=s,sriov_max_vfs=2,pmrdev=pm",
     "PMR is not supported with SR-IOV"),
    ("-device nvme,serial=x,subsys=s,sriov_max_vfs=2,sriov_vq_flexible=4",
     "both sriov_vq_flexible and sriov_vi_flexible must be set for the use of SR-IOV"),
    ("-device nvme,serial=x,subsys=s,sriov_max_vfs=2,sriov_vq_flexible=3,sriov_vi_flexible=2",
     "sriov_vq_flexible must be greater than or equal to 4 (sriov_max_vfs * 2)"),
    ("-device nvme,serial=x,subsys=s,sriov_max_vfs=2,sriov_vq_flexible=4,sriov_vi_flexible=2,max_ioqpairs=5",
     "(max_ioqpairs - sriov_vq_flexible) must be greater than or equal to 2"),
    ("-device nvme,serial=x,subsys=s,sriov_max_vfs=2,sriov_vq_flexible=4,sriov_vi_flexible=1",
     "sriov_vi_flexible must be greater than or equal to 2 (sriov_max_vfs)"),
    ("-device nvme,serial=x,subsys=s,sriov_max_vfs=2,sriov_vq_flexible=4,sriov_vi_flexible=2,msix_qsize=2",
     "(msix_qsize - sriov_vi_flexible) must be greater than or equal to 1"),
    ("-device nvme,serial=x,subsys=s,sriov_max_vfs=2,sriov_vq_flexible=4,sriov_vi_flexible=2,sriov_max_vq_per_vf=1",
     "sriov_max_vq_per_vf must meet: (sriov_max_vq_per_vf - 1) % 1 == 0 and sriov_max_vq_per_vf >= 2"),
])
def test_subsystem_refusals(tmp_path, devices, message):
    disk = tmp_path / "disk.img"
    for image in (disk, tmp_path / "disk.img.2"):
        image.write_bytes(bytes(512 * 64))
    result = run_zova(SUBSYS_BASE, "-device nvme-subsys,id=s", devices.format(disk=disk))
    assert result.returncode != 0
    assert message in result.stderr


def test_doorbells_through_event_notifiers(tmp_path):
    disk = tmp_path / "disk.img"
    disk.write_bytes(b"".join(bytes([i % 251]) * 512 for i in range(2048)))
    trace = tmp_path / "trace.log"
    with Vm(f"-M virt -cpu cortex-a57 -m 256M -nodefaults -drive if=none,id=d0,format=raw,file={disk}"
            " -device nvme,drive=d0,serial=evt,max_ioqpairs=4,ioeventfd=on"
            f" -trace pci_nvme_mmio_doorbell_sq -trace pci_nvme_mmio_doorbell_cq -D {trace}", ztest=True) as vm:
        z = vm.ztest
        config = next(ECAM + (devfn << 12) for devfn in range(0, 256, 8)
                      if z.readl(ECAM + (devfn << 12)) == 0x0010_1b36)
        z.writel(config + 0x10, BAR | 0x4)
        z.writel(config + 0x14, 0)
        z.writew(config + 0x04, 0x6)
        d = Driver(z)
        d.enable()
        shadow, events = RAM + 0x20_0000, RAM + 0x20_1000
        z.write(shadow, bytes(4096))
        z.write(events, bytes(4096))
        # Queues made before and after the buffer is configured both take notifiers; deleting one drops it.
        d.create_io_queues()
        assert d.submit(0, 0x7c, prp1=shadow, prp2=events)[0] == 0
        # The buffer set up again keeps the notifiers the queues have: no more descriptors are opened.
        descriptors = lambda: len(os.listdir(f"/proc/{vm.process.pid}/fd"))
        held = descriptors()
        for _ in range(3):
            assert d.submit(0, 0x7c, prp1=shadow, prp2=events)[0] == 0
        assert descriptors() == held
        d.shadow = shadow
        for _ in range(2):
            # More commands than the queues hold, so that both wrap around.
            for i in range(40):
                status, data = d.read(i, 2)
                assert status == 0 and data == disk.read_bytes()[i * 512:(i + 2) * 512]
            assert d.submit(0, 0x00, cdw=(1, 0, 0, 0, 0, 0))[0] == 0
            assert d.submit(0, 0x04, cdw=(1, 0, 0, 0, 0, 0))[0] == 0
            d.tails[1] = d.heads[1] = 0
            d.phases[1] = 1
            z.write(shadow + 8, bytes(8))
            d.create_io_queues()
    # The admin queue's doorbells reach the registers; the I/O queue's went to the notifiers only.
    log = trace.read_text()
    assert "sqid 0 " in log and "cqid 0 " in log
    assert "sqid 1 " not in log and "cqid 1 " not in log


# ---- SR-IOV ----

VF_BAR = 0x1010_0000
SRIOV = 0x120


@pytest.fixture
def sriov(launch, tmp_path):
    disk = tmp_path / "disk.img"
    disk.write_bytes(b"".join(bytes([i % 251]) * 512 for i in range(256)))
    vm = launch(SUBSYS_BASE, f"-drive if=none,id=d0,format=raw,file={disk} -device nvme-subsys,id=s",
                "-device nvme,id=pf,serial=sriov,subsys=s,max_ioqpairs=6,msix_qsize=4,sriov_max_vfs=2,"
                "sriov_vq_flexible=4,sriov_vi_flexible=2 -device nvme-ns,bus=pf,drive=d0", ztest=True)
    z = vm.ztest
    config = next(ECAM + (devfn << 12) for devfn in range(0, 256, 8)
                  if z.readl(ECAM + (devfn << 12)) == 0x0010_1b36)
    z.writel(config + 0x10, BAR | 0x4)
    z.writel(config + 0x14, 0)
    z.writew(config + 0x04, 0x6)
    z.writel(config + SRIOV + 0x24, VF_BAR | 0x4)
    z.writel(config + SRIOV + 0x28, 0)
    vm.config, vm.disk = config, disk
    pf = Driver(z)
    pf.enable()
    return vm, pf


def virt_mngmt(d, act, cntlid, rt=0, nr=0):
    return d.submit(0, 0x1c, cdw=(act | rt << 8 | cntlid << 16, nr, 0, 0, 0, 0))


def secondaries(d, cntid=0):
    data = identify(d, 0x15, cntid=cntid)[1]
    return [struct.unpack_from("<HHBxxxHHH", data, 32 + 32 * i) for i in range(data[0])]


def test_virtual_functions_and_their_secondary_controllers(sriov):
    vm, pf = sriov
    z = vm.ztest
    # The capabilities: ARI, then SR-IOV with two virtual functions of the controller's own device.
    assert z.readl(vm.config + 0x100) & 0xffff == 0x000e
    assert z.readl(vm.config + SRIOV) & 0xffff == 0x0010
    assert struct.unpack("<HH", z.read(vm.config + SRIOV + 0x0c, 4)) == (2, 2)
    assert struct.unpack("<HH", z.read(vm.config + SRIOV + 0x14, 4)) == (1, 1)
    assert z.readw(vm.config + SRIOV + 0x1a) == 0x0010
    # Resources: 3 private queue pairs and 2 vectors, 4 and 2 flexible; each secondary may take 2 and 1.
    caps = identify(pf, 0x14)[1]
    assert struct.unpack_from("<HHB", caps) == (0, 0, 3)
    assert struct.unpack_from("<IIHHHH", caps, 32) == (4, 0, 4, 3, 2, 1)
    assert struct.unpack_from("<IIHHHH", caps, 64) == (2, 0, 2, 2, 1, 1)
    # The subsystem keeps identifiers 1 and 2 for them.
    assert secondaries(pf) == [(1, 0, 0, 1, 0, 0), (2, 0, 0, 2, 0, 0)]
    assert secondaries(pf, cntid=2) == [(2, 0, 0, 2, 0, 0)]
    assert secondaries(pf, cntid=3) == []
    # The flexible resources are all the primary controller's: nothing left to assign.
    assert virt_mngmt(pf, 0x8, 1, 0, 2)[0] == 0x4122
    assert virt_mngmt(pf, 0x1, 1, 0, 0)[0] == 0x411f
    assert virt_mngmt(pf, 0x1, 0, 0, 5)[0] == 0x4121
    assert virt_mngmt(pf, 0x1, 0, 0, 0) == (0, 0)
    assert virt_mngmt(pf, 0x1, 0, 1, 0) == (0, 0)
    # Taken back at the next function reset: the primary then has 3 queue pairs and 2 vectors of its own.
    z.writew(vm.config + 0x88, z.readw(vm.config + 0x88) | 0x8000)
    for offset, value in ((0x10, BAR | 0x4), (0x14, 0), (SRIOV + 0x24, VF_BAR | 0x4), (SRIOV + 0x28, 0)):
        z.writel(vm.config + offset, value)
    z.writew(vm.config + 0x04, 0x6)
    pf.enable()
    assert struct.unpack_from("<IIHH", identify(pf, 0x14)[1], 32)[2] == 0
    assert pf.submit(0, 0x09, cdw=(0x07, 0x00ff_00ff, 0, 0, 0, 0)) == (0, 0x0001_0001)
    # The MSI-X table shows the two vectors it has now.
    cap = z.readb(vm.config + 0x34)
    while z.readb(vm.config + cap) != 0x11:
        cap = z.readb(vm.config + cap + 1)
    assert z.readw(vm.config + cap + 2) & 0x7ff == 1
    for act, cntlid, rt, nr, status in [
        (0x8, 1, 2, 1, 0x4122),  # no third kind of resource
        (0x8, 3, 0, 2, 0x411f),  # no such secondary
        (0x8, 1, 0, 3, 0x4121),  # more than a secondary may have
        (0x9, 1, 0, 0, 0x4120),  # nothing assigned yet
        (0x9, 5, 0, 0, 0x411f),
        (0x3, 1, 0, 0, 0x4002),
    ]:
        assert virt_mngmt(pf, act, cntlid, rt, nr)[0] == status
    assert virt_mngmt(pf, 0x8, 1, 0, 2) == (0, 2)
    assert virt_mngmt(pf, 0x8, 1, 1, 1) == (0, 1)
    assert virt_mngmt(pf, 0x8, 2, 0, 1) == (0, 1)
    # Online needs the virtual function to exist.
    assert virt_mngmt(pf, 0x9, 1)[0] == 0x4120
    z.writew(vm.config + SRIOV + 0x10, 2)
    z.writew(vm.config + SRIOV + 0x08, 0x9)
    vf_config = vm.config + 0x1000
    assert z.readl(vf_config) == 0xffff_ffff
    z.writew(vf_config + 0x04, 0x6)
    # Offline, the virtual function shows only its status, and that says it failed.
    assert (z.readl(VF_BAR + 0x1c), z.readq(VF_BAR)) == (2, 0)
    z.writel(VF_BAR + 0x14, 0x0046_0001)
    assert z.readl(VF_BAR + 0x14) == 0
    assert virt_mngmt(pf, 0x9, 1) == (0, 0)
    assert virt_mngmt(pf, 0x8, 1, 0, 1)[0] == 0x4120  # not while online
    assert virt_mngmt(pf, 0x9, 2)[0] == 0x4120  # one queue pair is not enough
    assert secondaries(pf)[0] == (1, 0, 1, 1, 2, 1)
    assert struct.unpack_from("<II", identify(pf, 0x14)[1], 32) == (4, 3)
    # Online: a controller of its own, with one I/O queue pair and the shared namespace.
    assert z.readl(VF_BAR + 0x1c) == 0 and z.readq(VF_BAR) & 0xffff == 0x7ff
    vf = Driver(z, bar=VF_BAR, memory=0x10_0000)
    vf.enable()
    status, data = identify(vf, 0x01)
    assert status == 0 and struct.unpack_from("<H", data, 78)[0] == 1
    caps = identify(vf, 0x14)[1]
    assert (struct.unpack_from("<H", caps, 42), struct.unpack_from("<H", caps, 74)) == ((2,), (1,))
    assert vf.submit(0, 0x09, cdw=(0x07, 0x00ff_00ff, 0, 0, 0, 0)) == (0, 0)
    vf.create_io_queues()
    status, data = vf.read(3, 8)
    assert status == 0 and data == vm.disk.read_bytes()[3 * 512:11 * 512]
    assert id_list(identify(pf, 0x13)[1], 2) == [0, 1, 2]
    # Offline again: its resources go back and it fails.
    assert virt_mngmt(pf, 0x7, 1) == (0, 0)
    assert z.readl(VF_BAR + 0x1c) == 2
    assert secondaries(pf)[0] == (1, 0, 0, 1, 0, 0)
    assert struct.unpack_from("<II", identify(pf, 0x14)[1], 32) == (4, 1)
    # Clearing VF Enable takes every secondary offline.
    assert virt_mngmt(pf, 0x8, 1, 0, 2)[0] == 0
    assert virt_mngmt(pf, 0x8, 1, 1, 1)[0] == 0
    assert virt_mngmt(pf, 0x9, 1)[0] == 0
    z.writew(vm.config + SRIOV + 0x08, 0x0)
    assert secondaries(pf) == [(1, 0, 0, 1, 0, 0), (2, 0, 0, 2, 0, 0)]
    assert z.readl(vf_config) == 0xffff_ffff and z.readl(VF_BAR + 0x1c) == 0xffff_ffff


def test_clearing_vf_enable_walks_only_the_secondary_controllers_there_are(sriov):
    vm, pf = sriov
    z = vm.ztest
    # NumVFs takes any 16-bit value while VF Enable is clear; a write of the control register then takes the two
    # secondaries offline and reads nothing past their list.
    z.writew(vm.config + SRIOV + 0x10, 0xffff)
    z.writew(vm.config + SRIOV + 0x08, 0x0)
    assert secondaries(pf) == [(1, 0, 0, 1, 0, 0), (2, 0, 0, 2, 0, 0)]
    assert vm.zmp("query-status")["status"] == "running"


CMB = 0x1020_0000
PMR = 0x1040_0000


def memory_controller(launch, tmp_path, options):
    """A controller with BAR 0 at BAR, BAR 2 at CMB and BAR 4 at PMR, decoding and bus mastering."""
    disk = tmp_path / "disk.img"
    disk.write_bytes(b"".join(bytes([i % 251]) * 512 for i in range(2048)))
    vm = launch(f"-M virt -cpu cortex-a57 -m 256M -nodefaults -drive if=none,id=d0,format=raw,file={disk} {options}",
                ztest=True)
    z = vm.ztest
    config = find_function(z, 0x0010_1b36, "controller")
    for bar, address in ((0, BAR), (2, CMB), (4, PMR)):
        z.writel(config + 0x10 + bar * 4, address)
        z.writel(config + 0x14 + bar * 4, 0)
    z.writew(config + 0x04, 0x6)
    vm.disk = disk
    vm.config = config
    return vm


def test_controller_memory_buffer_holds_queues_and_data(launch, tmp_path):
    vm = memory_controller(launch, tmp_path, "-device nvme,drive=d0,serial=cmb,max_ioqpairs=4,cmb_size_mb=1")
    z = vm.ztest
    assert z.readq(BAR) >> 57 & 1 == 1
    # BAR 2: a 64-bit prefetchable memory BAR of the buffer's size.
    assert z.readl(vm.config + 0x18) & 0xf == 0xc
    assert z.readl(BAR + 0x38) == z.readl(BAR + 0x3c) == 0
    z.writeq(BAR + 0x50, 1)
    assert (z.readl(BAR + 0x38), z.readl(BAR + 0x3c)) == (0x62, 0x21d | 1 << 12)
    # A base address whose buffer would pass the end of the address space is refused.
    z.writel(BAR + 0x54, 0xffff_ffff)
    z.writel(BAR + 0x50, 0xfff0_1000 | 3)
    assert z.readl(BAR + 0x58) & 1 == 1
    # Clearing CRE hides the buffer's registers again.
    z.writel(BAR + 0x54, 0)
    z.writel(BAR + 0x50, 0)
    assert z.readl(BAR + 0x3c) == 0
    z.writeq(BAR + 0x50, CMB | 3)
    assert z.readq(BAR + 0x50) == CMB | 3
    z.writeq(CMB + 0x8_0000, 0x1122_3344_5566_7788)
    assert z.readl(CMB + 0x8_0004) == 0x1122_3344 and z.readb(CMB + 0x8_0001) == 0x77
    d = Driver(z)
    d.enable()
    # The I/O submission queue and the data buffer in the controller memory buffer.
    d.iosq, d.data = CMB, CMB + 0x1_0000
    d.create_io_queues()
    status, data = d.read(5, 16)
    assert status == 0 and data == vm.disk.read_bytes()[5 * 512:21 * 512]
    # A list of PRPs that starts in the buffer goes on in the buffer; one that leaves it is refused.
    z.write(CMB + 0x2_0000, struct.pack("<QQ", CMB + 0x3_0000, CMB + 0x4_0000))
    assert d.submit(1, 0x02, nsid=1, prp1=CMB + 0x2_1000, prp2=CMB + 0x2_0000, cdw=(0, 0, 23, 0, 0, 0))[0] == 0
    assert z.read(CMB + 0x4_0000, 4096) == vm.disk.read_bytes()[16 * 512:24 * 512]
    assert d.submit(1, 0x02, nsid=1, prp1=CMB + 0x2_1000, prp2=DATA, cdw=(0, 0, 15, 0, 0, 0))[0] == 0x4012
    assert d.submit(1, 0x02, nsid=1, prp1=DATA, prp2=CMB + 0x2_0000, cdw=(0, 0, 15, 0, 0, 0))[0] == 0x4012
    # A write from the buffer reaches the disk.
    z.write(CMB + 0x5_0000, bytes([0xa5]) * 512)
    assert d.submit(1, 0x01, nsid=1, prp1=CMB + 0x5_0000, cdw=(100, 0, 0, 0, 0, 0))[0] == 0
    assert d.submit(1, 0x00, nsid=1)[0] == 0
    assert vm.disk.read_bytes()[100 * 512:101 * 512] == bytes([0xa5]) * 512


def test_legacy_buffer_is_enabled_at_its_bar(launch, tmp_path):
    vm = memory_controller(launch, tmp_path,
                           "-device nvme,drive=d0,serial=cmb,max_ioqpairs=4,cmb_size_mb=2,legacy-cmb=on")
    z = vm.ztest
    assert (z.readl(BAR + 0x38), z.readl(BAR + 0x3c)) == (0x62, 0x21d | 2 << 12)
    d = Driver(z)
    d.enable()
    d.data = CMB + 0x10_0000
    d.create_io_queues()
    status, data = d.read(0, 8)
    assert status == 0 and data == vm.disk.read_bytes()[:8 * 512]


def test_persistent_memory_region(launch, tmp_path):
    region = tmp_path / "pmr"
    vm = memory_controller(launch, tmp_path,
                           f"-object memory-backend-file,id=pm,share=on,mem-path={region},size=1M"
                           " -device nvme,drive=d0,serial=pmr,max_ioqpairs=4,pmrdev=pm")
    z = vm.ztest
    assert z.readq(BAR) >> 56 & 1 == 1
    assert z.readl(BAR + 0xe00) == 0x0100_0898
    # The region's registers other than the control and the base address are read-only.
    for offset in (0xe00, 0xe08, 0xe0c, 0xe10):
        z.writel(BAR + offset, 0xffff_ffff)
    assert z.readl(BAR + 0xe00) == 0x0100_0898 and z.readl(BAR + 0xe08) == 0
    # Hidden until enabled; disabling it again makes it not ready.
    assert z.readl(PMR) == 0xffff_ffff
    z.writel(BAR + 0xe04, 1)
    z.writel(PMR + 0x100, 0xcafe_f00d)
    assert z.readl(PMR + 0x100) == 0xcafe_f00d
    z.writel(BAR + 0xe04, 0)
    assert z.readl(BAR + 0xe08) == 0x100 and z.readl(PMR + 0x100) == 0xffff_ffff
    z.writel(BAR + 0xe04, 1)
    assert z.readl(BAR + 0xe08) == 0
    # A base address that wraps is refused.
    z.writel(BAR + 0xe18, 0xffff_ffff)
    z.writel(BAR + 0xe14, 0xfff0_1000 | 2)
    assert z.readl(BAR + 0xe08) & 0x1000
    z.writel(BAR + 0xe18, 0)
    z.writel(BAR + 0xe14, PMR | 2)
    d = Driver(z)
    d.enable()
    d.data = PMR + 0x1_0000
    d.create_io_queues()
    status, data = d.read(7, 8)
    assert status == 0 and data == vm.disk.read_bytes()[7 * 512:15 * 512]
    assert d.submit(1, 0x02, nsid=1, prp1=PMR + 0x1_0000, prp2=DATA, cdw=(0, 0, 15, 0, 0, 0))[0] == 0x4012
    # Reading the status is the write barrier: the file then holds what the controller wrote.
    z.readl(BAR + 0xe08)
    assert region.read_bytes()[0x1_0000:0x1_1000] == vm.disk.read_bytes()[7 * 512:15 * 512]
    assert region.read_bytes()[0x100:0x104] == struct.pack("<I", 0xcafe_f00d)


@pytest.mark.parametrize("seed", range(3))
def test_a_hostile_guest_with_memory_windows(launch, tmp_path, seed):
    """Windows moved, enabled and disabled under queues and data pointers that straddle their edges."""
    vm = memory_controller(launch, tmp_path,
                           "-object memory-backend-ram,id=pm,size=1M"
                           " -device nvme,drive=d0,serial=w,max_ioqpairs=4,cmb_size_mb=1,pmrdev=pm")
    z = vm.ztest
    rng = random.Random(seed)
    d = Driver(z)
    d.enable()
    edges = [CMB, CMB + 0xf_f000, CMB + 0xf_fff8, CMB + 0x10_0000 - 0x800, PMR, PMR + 0xf_fff0, PMR - 0x800,
             DATA, 0xffff_ffff_ffff_f000]
    for _ in range(300):
        choice = rng.randrange(5)
        if choice == 0:
            z.writel(BAR + 0x54, rng.choice([0, 0, 0xffff_ffff]))
            z.writel(BAR + 0x50, rng.choice([CMB, PMR, 0xfff0_0000, 0]) | rng.randrange(4))
        elif choice == 1:
            z.writel(BAR + 0xe04, rng.randrange(2))
            z.writel(BAR + 0xe18, rng.choice([0, 0, 0xffff_ffff]))
            z.writel(BAR + 0xe14, rng.choice([PMR, CMB, 0xfff0_0000]) | rng.choice([0, 2]))
        elif choice == 2:
            # Queues in the windows and across their ends.
            command = struct.pack("<BBHI8xQQQ6I", rng.choice([0x01, 0x05, 0x00, 0x04]), 0, 1, 1, 0,
                                  rng.choice(edges), 0, 1 | rng.randrange(256) << 16, 1 | rng.randrange(2) << 16,
                                  0, 0, 0, 0)
            z.write(ASQ + rng.randrange(16) * 64, command)
            z.writel(BAR + 0x1000, rng.randrange(16))
        elif choice == 3:
            # Reads and writes whose PRPs and SGLs start near the edges, from the admin and I/O queues.
            opcode = rng.choice([0x01, 0x02, 0x06, 0x02])
            flags = rng.choice([0, 0x40])
            command = struct.pack("<BBHI8xQQQ6I", opcode, flags, 2, 1, 0, rng.choice(edges),
                                  rng.choice(edges) if flags == 0 else 0x1000 | rng.randrange(2) << 32,
                                  0, 0, rng.randrange(16), 0, 0, 0)
            z.write(rng.choice([ASQ, IOSQ, CMB]) + rng.randrange(16) * 64, command)
            z.writel(BAR + 0x1000 + rng.randrange(2) * 8, rng.randrange(16))
        else:
            z.writel(rng.choice([CMB, PMR]) + rng.randrange(0x10_0000) & ~3, rng.getrandbits(32))
    d.enable()
    z.writeq(BAR + 0x50, 0)
    assert d.submit(0, 0x06, prp1=DATA, cdw=(1, 0, 0, 0, 0, 0))[0] == 0
    d.create_io_queues()
    status, data = d.read(0, 8)
    assert status == 0 and data == vm.disk.read_bytes()[:8 * 512]


@pytest.mark.parametrize("options, message", [
    ("-object memory-backend-ram,id=pm,size=3M -device nvme,serial=x,pmrdev=pm",
     "pmr backend size needs to be power of 2 in size"),
    ("-object memory-backend-ram,id=pm,size=1M -device nvme,serial=x,pmrdev=pm -device nvme,serial=y,pmrdev=pm",
     "can't use already busy memdev: pm"),
])
def test_persistent_memory_region_refusals(options, message):
    result = run_zova(f"-M virt -nodefaults {options}", timeout=30)
    assert result.returncode != 0 and message in result.stderr


@pytest.mark.parametrize("list_offset, status", [(0, 0), (0xFF8, 0), (0xFF9, 0x4013), (0xFFC, 0x4013), (4, 0x4013)])
def test_a_prp_list_pointer_is_on_an_entry(vm, list_offset, status):
    z = vm.ztest
    d = Driver(z)
    d.enable()
    d.create_io_queues()
    # Three pages: PRP1, then a list for the other two; a list at the end of its page chains to the next page.
    entries = struct.pack("<QQ", DATA + 0x1000, DATA + 0x2000)
    z.write(PRPS, bytes(0x2000))
    if list_offset == 0xFF8:
        z.write(PRPS + 0xFF8, struct.pack("<Q", PRPS + 0x1000))
        z.write(PRPS + 0x1000, entries)
    else:
        z.write(PRPS + (list_offset & ~7), entries)
    z.write(DATA, bytes(0x3000))
    assert d.submit(1, 0x02, nsid=1, prp1=DATA, prp2=PRPS + list_offset, cdw=(0, 0, 23, 0, 0, 0))[0] == status
    if status == 0:
        assert z.read(DATA, 0x3000) == vm.disk.read_bytes()[:0x3000]


def test_a_completion_queue_over_the_controllers_own_registers(vm):
    """Completion entries aimed at the register window are refused, not written onto CC: the controller reports
    a fatal status and stays enabled."""
    z = vm.ztest
    d = Driver(z)
    d.enable()
    assert d.submit(0, 0x05, prp1=BAR, cdw=(1 | 15 << 16, 1, 0, 0, 0, 0))[0] == 0
    assert d.submit(0, 0x01, prp1=IOSQ, cdw=(1 | 15 << 16, 1 | 1 << 16, 0, 0, 0, 0))[0] == 0
    cc = z.readl(BAR + 0x14)
    for i in range(2):
        d.cid += 1
        z.write(IOSQ + i * 64, struct.pack("<BBHI8xQQQ6I", 0x00, 0, d.cid, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0))
    z.writel(BAR + 0x1008, 2)
    wait_until(lambda: z.readl(BAR + 0x1C) & 2, "no fatal status", timeout=30, interval=0.001)
    assert z.readl(BAR + 0x14) == cc


def test_head_doorbells_on_an_empty_queue_leave_the_pin_interrupt_working(vm):
    z = vm.ztest
    config = next(ECAM + (devfn << 12) for devfn in range(0, 256, 8) if z.readl(ECAM + (devfn << 12)) == 0x0010_1b36)

    def intx():
        return bool(z.readw(config + 0x06) & 0x08)

    d = Driver(z)
    d.enable()
    # The admin completion queue is empty: these doorbells change nothing.
    for _ in range(3):
        z.writel(BAR + 0x1004, d.heads[0])
    assert not intx()
    # A completion raises the line, and taking it lowers the line again.
    d.cid += 1
    z.write(ASQ + d.tails[0] * 64, struct.pack("<BBHI8xQQQ6I", 0x06, 0, d.cid, 0, 0, DATA, 0, 1, 0, 0, 0, 0, 0))
    d.tails[0] += 1
    z.writel(BAR + 0x1000, d.tails[0])
    wait_until(intx, "no interrupt", timeout=30, interval=0.001)
    z.writel(BAR + 0x1004, d.heads[0] + 1)
    assert not intx()


def test_the_pin_interrupt_stays_raised_while_another_queue_holds_entries(vm):
    """Queues with pin interrupts share vector 0: taking the entries of one leaves the line raised while another
    still holds some."""
    z = vm.ztest
    config = next(ECAM + (devfn << 12) for devfn in range(0, 256, 8) if z.readl(ECAM + (devfn << 12)) == 0x0010_1b36)

    def intx():
        return bool(z.readw(config + 0x06) & 0x08)

    d = Driver(z)
    d.enable()
    z.write(d.iocq, bytes(16 * 16))
    assert d.submit(0, 0x05, prp1=d.iocq, cdw=(1 | 15 << 16, 3, 0, 0, 0, 0))[0] == 0
    assert d.submit(0, 0x01, prp1=d.iosq, cdw=(1 | 15 << 16, 1 | 1 << 16, 0, 0, 0, 0))[0] == 0
    assert not intx()
    # A read completes on the I/O queue, and the driver leaves its entry there for now.
    d.cid += 1
    z.write(d.iosq, struct.pack("<BBHI8xQQQ6I", 0x02, 0, d.cid, 1, 0, d.data, 0, 0, 0, 0, 0, 0, 0))
    z.writel(BAR + 0x1008, 1)
    wait_until(lambda: z.readw(d.iocq + 14) & 1, "no completion", timeout=30, interval=0.001)
    assert intx()
    # An admin command taken in full leaves the line up; taking the read's entry lowers it.
    assert d.submit(0, 0x06, prp1=d.data, cdw=(1, 0, 0, 0, 0, 0))[0] == 0
    assert intx()
    z.writel(BAR + 0x100C, 1)
    assert not intx()


@pytest.mark.parametrize("ioeventfd", ["off", "on"])
def test_read_data_that_runs_onto_the_controllers_own_registers(launch, tmp_path, ioeventfd):
    """A read whose data block begins below the register window and runs on over CC: the copy from the block
    layer's completion is refused where it reaches the registers, rather than disabling the controller, whose
    reset would wait for the very read that is completing."""
    disk = tmp_path / "disk.img"
    disk.write_bytes(b"".join(bytes([i % 251]) * 512 for i in range(64)))
    vm = launch(f"-M virt -cpu cortex-a57 -m 256M -nodefaults -drive if=none,id=d0,format=raw,file={disk}"
                f" -device nvme,drive=d0,serial=own,max_ioqpairs=2,ioeventfd={ioeventfd} -d guest_errors",
                ztest=True)
    z = vm.ztest
    config = next(ECAM + (devfn << 12) for devfn in range(0, 256, 8) if z.readl(ECAM + (devfn << 12)) == 0x0010_1b36)
    z.writel(config + 0x10, BAR | 0x4)
    z.writel(config + 0x14, 0)
    z.writew(config + 0x04, 0x6)
    d = Driver(z)
    d.enable()
    d.create_io_queues()
    cc = z.readl(BAR + 0x14)
    d.cid += 1
    # Block 0 is zeros, and its second half lands on the registers from CAP to past CC.
    z.write(IOSQ + d.tails[1] * 64, struct.pack("<BBHI8xQQQ6I", 0x02, 0x40, d.cid, 1, 0, BAR - 0x100, 512, 0, 0, 0,
                                                0, 0, 0))
    d.tails[1] += 1
    z.writel(BAR + 0x1008, d.tails[1])
    d.complete(1)
    assert z.readl(BAR + 0x14) == cc
    assert z.readl(BAR + 0x1c) & 3 == 1  # ready, no fatal status
    assert "Blocked re-entrant access" in vm.output
    status, data = d.read(5, 2)
    assert status == 0 and data == disk.read_bytes()[5 * 512:7 * 512]
    print(f"peak resident memory: {vm.peak_memory() >> 20} MiB")


def test_a_queue_made_for_a_high_vector_completes_once_msix_is_disabled(vm):
    """A completion queue made while MSI-X was on, for a vector that the pin-based interrupt has no bit for: once
    the guest turns MSI-X off, its completions are still posted and the controller goes on working."""
    z = vm.ztest
    config = next(ECAM + (devfn << 12) for devfn in range(0, 256, 8) if z.readl(ECAM + (devfn << 12)) == 0x0010_1b36)
    cap = z.readb(config + 0x34)
    while z.readb(config + cap) != 0x11:
        cap = z.readb(config + cap + 1)
    control = z.readw(config + cap + 2)
    d = Driver(z)
    d.enable()
    z.writew(config + cap + 2, control | 0x8000)
    z.write(IOCQ, bytes(16 * 16))
    assert d.submit(0, 0x05, prp1=IOCQ, cdw=(1 | 15 << 16, 1 | 1 << 1 | 40 << 16, 0, 0, 0, 0))[0] == 0
    assert d.submit(0, 0x01, prp1=IOSQ, cdw=(1 | 15 << 16, 1 | 1 << 16, 0, 0, 0, 0))[0] == 0
    z.writew(config + cap + 2, control)
    for _ in range(2):
        status, data = d.read(0, 8)
        assert status == 0 and data == vm.disk.read_bytes()[:8 * 512]
    assert d.submit(0, 0x06, prp1=DATA, cdw=(1, 0, 0, 0, 0, 0))[0] == 0
