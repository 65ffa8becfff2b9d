"""A zoned NVMe namespace through the test protocol: the zone state machine with its open and active limits and the
automatic close, writes at the write pointer and appends that report where they landed, zones that fill at their
capacity, reads across zone boundaries, descriptor extensions, and the reports with their filters."""

import random
import struct
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_nvme import BAR, CC_ENABLE, DATA, ECAM, PRPS, Driver, map_controller  # noqa: E402

ZONE = 2048  # blocks of 512 bytes in a 1 MiB zone
CAP = 1536   # blocks of a zone's capacity
ZONES = 8
SEND, RECV, APPEND = 0x79, 0x7A, 0x7D
CLOSE, FINISH, OPEN, RESET, OFFLINE, SET_EXT = 1, 2, 3, 4, 5, 0x10
EMPTY, IOPEN, EOPEN, CLOSED, FULL = 1, 2, 3, 4, 0xE


@pytest.fixture
def zns(launch, tmp_path):
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(ZONES << 20))
    vm = launch(f"-M virt -cpu cortex-a57 -m 256M -nodefaults -drive if=none,id=d0,format=raw,file={disk} "
                "-device nvme,id=nv,serial=zoned,zoned.zasl=2 "
                "-device nvme-ns,bus=nv,drive=d0,zoned=on,zoned.zone_size=1M,zoned.zone_capacity=768K,"
                "zoned.max_open=2,zoned.max_active=3,zoned.descr_ext_size=64", ztest=True)
    z = vm.ztest
    map_controller(z)
    d = Driver(z)
    d.enable(CC_ENABLE | 6 << 4)  # every I/O command set
    d.create_io_queues()
    d.disk = disk
    return d


def send(d, action, slba=0, all_zones=False, prp1=0):
    return d.submit(1, SEND, nsid=1, prp1=prp1, cdw=(slba, 0, 0, action | int(all_zones) << 8, 0, 0))[0]


def write(d, slba, blocks, opcode=0x01):
    d.z.write(DATA, bytes([slba % 251 + 1]) * 512 * blocks)
    return d.submit(1, opcode, nsid=1, prp1=DATA, prp2=DATA + 0x1000, cdw=(slba, 0, blocks - 1, 0, 0, 0))


def report(d, slba=0, size=4096, action=0, state=0, partial=False):
    """The number of zones and (state, attributes, capacity, start, write pointer[, extension]) of each entry."""
    status, _ = d.submit(1, RECV, nsid=1, prp1=DATA, cdw=(slba, 0, size // 4 - 1,
                                                       action | state << 8 | int(partial) << 16, 0, 0))
    assert status == 0
    data = d.z.read(DATA, size)
    entry = 64 + (64 if action else 0)
    zones = []
    for offset in range(64, size - entry + 1, entry):
        zt, zs, za, zcap, zslba, wp = struct.unpack_from("<BBB5xQQQ", data, offset)
        if zt == 0:
            break
        zones.append((zs >> 4, za, zcap, zslba, wp) + ((data[offset + 64:offset + 128],) if action else ()))
    return struct.unpack_from("<Q", data)[0], zones


def state(d, zone):
    return report(d, zone * ZONE, 128)[1][0][0]


def test_identify_describes_the_zones(zns):
    d, z = zns, zns.z
    assert d.submit(0, 0x06, nsid=1, prp1=DATA, cdw=(0x05, 2 << 24, 0, 0, 0, 0))[0] == 0
    zoned = z.read(DATA, 4096)
    assert struct.unpack_from("<II", zoned, 4) == (2, 1)  # MAR and MOR are 0-based
    assert struct.unpack_from("<Q", zoned, 2816)[0] == ZONE and zoned[2816 + 8] == 1
    assert d.submit(0, 0x06, nsid=1, prp1=DATA, cdw=(0x00, 0, 0, 0, 0, 0))[0] == 0
    assert struct.unpack_from("<Q", z.read(DATA, 8))[0] == ZONES * ZONE
    assert d.submit(0, 0x06, prp1=DATA, cdw=(0x06, 2 << 24, 0, 0, 0, 0))[0] == 0
    assert z.read(DATA, 1)[0] == 2  # ZASL
    count, zones = report(d)
    assert count == ZONES
    assert zones[3] == (EMPTY, 0, CAP, 3 * ZONE, 3 * ZONE)


def test_zone_states_and_resources(zns):
    d = zns
    assert write(d, 0, 1)[0] == 0
    assert write(d, 5, 1)[0] == 0x41BC  # not at the write pointer
    assert report(d, 0, 128)[1][0][:5] == (IOPEN, 0, CAP, 0, 1)
    assert write(d, ZONE, 1)[0] == 0
    # Opening a third zone at the open limit closes the oldest implicitly opened one.
    assert send(d, OPEN, 2 * ZONE) == 0
    assert [state(d, i) for i in range(3)] == [CLOSED, IOPEN, EOPEN]
    # Three zones are active: a fourth cannot start.
    assert write(d, 3 * ZONE, 1)[0] == 0x41BD
    assert send(d, FINISH, ZONE) == 0
    _, [(zs, _, _, _, wp)] = report(d, ZONE, 128)
    assert (zs, wp) == (FULL, 2**64 - 1)
    assert write(d, ZONE + 1, 1)[0] == 0x41B9
    assert send(d, OFFLINE, 0) == 0x41BF
    assert send(d, 0x42, 0) == 0x4002
    assert send(d, OPEN, 1) == 0x4002  # not a zone start
    assert send(d, OPEN, ZONES * ZONE) == 0x4080
    # Close all, then finish all: closed and opened zones fill, empty ones stay.
    assert send(d, CLOSE, all_zones=True) == 0
    assert state(d, 2) == CLOSED
    assert send(d, FINISH, all_zones=True) == 0
    assert [state(d, i) for i in range(4)] == [FULL, FULL, FULL, EMPTY]
    assert send(d, RESET, all_zones=True) == 0
    assert report(d, state=EMPTY)[0] == ZONES
    assert d.read(0, 1) == (0, bytes(512))


def test_appends_and_a_zone_that_fills(zns):
    d = zns
    assert write(d, 4 * ZONE, 2, APPEND) == (0, 4 * ZONE)
    assert write(d, 4 * ZONE, 2, APPEND) == (0, 4 * ZONE + 2)
    assert write(d, 4 * ZONE + 2, 1, APPEND)[0] == 0x4002  # not at the zone start
    # Over the append size limit of four pages.
    assert d.submit(1, APPEND, nsid=1, prp1=DATA, cdw=(4 * ZONE, 0, 39, 0, 0, 0))[0] == 0x4002
    assert d.disk.read_bytes()[(4 * ZONE + 2) * 512:(4 * ZONE + 3) * 512] == bytes([4 * ZONE % 251 + 1]) * 512
    # Writes up to the capacity fill the zone; one beyond it is refused.
    lba = 4 * ZONE + 4
    while lba < 4 * ZONE + CAP - 8:
        blocks = min(16, 4 * ZONE + CAP - 8 - lba)
        assert write(d, lba, blocks)[0] == 0
        lba += blocks
    assert write(d, lba, 16)[0] == 0x41B8
    assert write(d, lba, 8)[0] == 0
    assert state(d, 4) == FULL
    # Past the capacity but inside the zone reads; across the zone's end it does not.
    assert d.read(4 * ZONE + CAP + 10, 1)[0] == 0
    assert d.read(5 * ZONE - 1, 2)[0] == 0x41B8


def test_extensions_filters_and_partial_reports(zns):
    d, z = zns, zns.z
    z.write(DATA + 0x2000, bytes(range(64)))
    assert send(d, SET_EXT, 6 * ZONE, prp1=DATA + 0x2000) == 0
    assert send(d, SET_EXT, 6 * ZONE, prp1=DATA + 0x2000) == 0x41BF  # only an empty zone takes one
    count, zones = report(d, action=1, state=CLOSED)
    assert count == 1 and zones[0][0] == CLOSED and zones[0][1] & 0x80 and zones[0][5] == bytes(range(64))
    assert report(d, state=CLOSED)[0] == 1
    # A 64-byte buffer holds only the header; a partial report counts what fits.
    assert report(d, size=64)[0] == ZONES
    assert report(d, size=64, partial=True)[0] == 0
    assert report(d, size=192, partial=True)[0] == 2
    assert report(d, slba=2 * ZONE, size=192)[0] == ZONES - 2
    status, _ = d.submit(1, RECV, nsid=1, prp1=DATA, cdw=(0, 0, 15, 0x08 << 8, 0, 0))
    assert status == 0x4002  # no such filter
    # Reset gives the zone back: empty again, its extension no longer valid.
    assert send(d, RESET, 6 * ZONE) == 0
    assert report(d, 6 * ZONE, 128)[1][0][:2] == (EMPTY, 0)


def test_zone_commands_need_every_command_set(zns):
    d = zns
    d.enable()  # the NVM command set only
    d.create_io_queues()
    assert send(d, OPEN, 0) == 0x4001
    assert write(d, 0, 1)[0] == 0
    assert write(d, 3, 1)[0] == 0x41BC  # the zones still hold


def zoned_controller(launch, tmp_path, devices):
    """A driver, with its I/O queues, of a controller on a disk of `ZONES` MiB that `devices` describe."""
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(ZONES << 20))
    vm = launch(f"-M virt -cpu cortex-a57 -m 256M -nodefaults -drive if=none,id=d0,format=raw,file={disk} {devices}",
                ztest=True)
    z = vm.ztest
    config = next(ECAM + (devfn << 12) for devfn in range(0, 256, 8) if z.readl(ECAM + (devfn << 12)) == 0x0010_1b36)
    z.writel(config + 0x10, BAR | 0x4)
    z.writel(config + 0x14, 0)
    z.writew(config + 0x04, 0x6)
    d = Driver(z)
    d.enable(CC_ENABLE | 6 << 4)
    d.create_io_queues()
    return d


@pytest.fixture
def zrwa(launch, tmp_path):
    return zoned_controller(launch, tmp_path,
                            "-device nvme,id=nv,serial=zrwa -device nvme-ns,bus=nv,drive=d0,zoned=on,"
                            "logical_block_size=512,zoned.zone_size=1M,zoned.zrwas=16K,zoned.zrwafg=4K,zoned.numzrwa=1")


def test_a_report_beyond_the_zones_without_a_transfer_limit(launch, tmp_path):
    """With no transfer limit a report may ask for up to 16 GiB: the controller holds only the entries there are,
    and the host's buffer past them reads as zeroes."""
    d = zoned_controller(launch, tmp_path, "-device nvme,id=nv,serial=big,mdts=0 "
                                           "-device nvme-ns,bus=nv,drive=d0,zoned=on,zoned.zone_size=1M")
    d.z.write(DATA, b"\xaa" * 0x2000)
    status, _ = d.submit(1, RECV, nsid=1, prp1=DATA, prp2=DATA + 0x1000, cdw=(0, 0, 0x2000 // 4 - 1, 0, 0, 0))
    data = d.z.read(DATA, 0x2000)
    assert status == 0 and struct.unpack_from("<Q", data)[0] == ZONES
    assert data[64 + ZONES * 64:] == bytes(0x2000 - 64 - ZONES * 64)
    # The largest size there is, with a list pointer off its entries: refused, and the controller goes on.
    status, _ = d.submit(1, RECV, nsid=1, prp1=DATA, prp2=PRPS + 4, cdw=(0, 0, 0xffff_ffff, 0, 0, 0))
    assert status == 0x4013
    assert report(d, size=128)[0] == ZONES


def zrwa_open(d, slba):
    return d.submit(1, SEND, nsid=1, cdw=(slba, 0, 0, OPEN | 1 << 9, 0, 0))[0]


def zrwa_flush(d, elba):
    return d.submit(1, SEND, nsid=1, cdw=(elba, 0, 0, 0x11, 0, 0))[0]


def test_the_zone_random_write_area(zrwa):
    d = zrwa
    assert zrwa_open(d, 0) == 0
    assert report(d, 0, 128)[1][0][:2] == (EOPEN, 0x08)
    assert zrwa_open(d, ZONE) == 0x41B7  # the one resource is taken
    assert write(d, 0, 1, APPEND)[0] == 0x41B6  # no appends into a random write area
    # Anywhere within twice its size from the write pointer, in any order.
    assert write(d, 8, 8)[0] == 0 and write(d, 0, 8)[0] == 0
    assert write(d, 60, 8)[0] == 0x41BC  # beyond twice the area
    assert report(d, 0, 128)[1][0][4] == 0
    # Flushes commit whole granules from the write pointer.
    assert zrwa_flush(d, 4) == 0x4002
    assert zrwa_flush(d, 7) == 0
    assert report(d, 0, 128)[1][0][4] == 8
    assert zrwa_flush(d, 6) == 0x41B8  # behind the write pointer
    assert zrwa_flush(d, 8 + 32 + 1) == 0x41B8  # beyond the area
    # A write past the end of the area commits what it pushes out, in whole granules.
    assert write(d, 40, 4)[0] == 0
    assert report(d, 0, 128)[1][0][4] == 16
    # Finishing gives the resource back.
    assert send(d, FINISH, 0) == 0
    assert zrwa_open(d, ZONE) == 0


def test_shutdown_closes_what_was_written_and_empties_the_rest(zns):
    d = zns
    assert write(d, 0, 4)[0] == 0
    assert send(d, OPEN, ZONE) == 0
    assert [state(d, i) for i in range(2)] == [IOPEN, EOPEN]
    z = d.z
    z.writel(BAR + 0x14, CC_ENABLE | 6 << 4 | 1 << 14)  # normal shutdown
    assert z.readl(BAR + 0x1C) & 0xC == 0x8
    d.enable(CC_ENABLE | 6 << 4)
    d.create_io_queues()
    _, zones = report(d, 0, 64 * 3)
    assert [(zone[0], zone[4]) for zone in zones] == [(CLOSED, 4), (EMPTY, ZONE)]
    # The closed zone is still active: two more fit, the third does not.
    assert send(d, OPEN, ZONE) == 0 and send(d, OPEN, 2 * ZONE) == 0
    assert write(d, 3 * ZONE, 1)[0] == 0x41BD


@pytest.mark.parametrize("seed", range(3))
def test_random_zone_traffic_keeps_the_zone_model_whole(launch, tmp_path, seed):
    """Writes, appends and every zone action in any order, with limits and a random write area: the controller
    never loses count of its resources, and the zones it reports stay consistent."""
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(ZONES << 20))
    vm = launch(f"-M virt -cpu cortex-a57 -m 256M -nodefaults -drive if=none,id=d0,format=raw,file={disk} "
                "-device nvme,id=nv,serial=fuzz -device nvme-ns,bus=nv,drive=d0,zoned=on,logical_block_size=512,"
                "zoned.zone_size=1M,zoned.max_open=2,zoned.max_active=3,zoned.descr_ext_size=64,"
                "zoned.zrwas=16K,zoned.zrwafg=4K,zoned.numzrwa=2", ztest=True)
    z = vm.ztest
    config = next(ECAM + (devfn << 12) for devfn in range(0, 256, 8) if z.readl(ECAM + (devfn << 12)) == 0x0010_1b36)
    z.writel(config + 0x10, BAR | 0x4)
    z.writel(config + 0x14, 0)
    z.writew(config + 0x04, 0x6)
    d = Driver(z)
    d.enable(CC_ENABLE | 6 << 4)
    d.create_io_queues()
    rng = random.Random(seed)
    for _ in range(400):
        zone = rng.randrange(ZONES)
        slba = zone * ZONE + rng.choice([0, 0, rng.randrange(ZONE)])
        choice = rng.randrange(5)
        if choice == 0:
            write(d, slba, rng.randrange(1, 16), rng.choice([0x01, APPEND, 0x08]))
        elif choice == 1:
            action = rng.choice([CLOSE, FINISH, OPEN, RESET, OFFLINE, SET_EXT, 0x11, rng.randrange(256)])
            dw13 = action | rng.randrange(2) << 8 | rng.randrange(2) << 9
            d.submit(1, SEND, nsid=1, prp1=DATA, cdw=(slba, 0, 0, dw13, 0, 0))
        elif choice == 2:
            d.submit(1, RECV, nsid=1, prp1=DATA, cdw=(slba, 0, rng.randrange(1024), rng.getrandbits(17), 0, 0))
        elif choice == 3:
            d.read(slba, rng.randrange(1, 8))
        else:
            d.submit(1, 0x19, nsid=1, prp1=PRPS, cdw=(slba, 0, rng.randrange(4), 0, 0, 0))
    count, zones = report(d, size=64 * (ZONES + 1))
    assert count == ZONES
    opened = sum(zone[0] in (IOPEN, EOPEN) for zone in zones)
    active = opened + sum(zone[0] == CLOSED for zone in zones)
    assert opened <= 2 and active <= 3
    for zslba, zone in zip(range(0, ZONES * ZONE, ZONE), zones):
        assert zone[3] == zslba
        assert zone[0] in (FULL,) or zslba <= zone[4] <= zslba + CAP * 2
    # Resetting everything leaves every zone empty and the limits whole again.
    assert send(d, RESET, all_zones=True) == 0
    assert report(d, state=EMPTY)[0] == ZONES
    assert send(d, OPEN, 0) == 0 and send(d, OPEN, ZONE) == 0


def test_a_write_whose_data_cannot_be_fetched_keeps_the_zone_usable(zns):
    d = zns
    # Data "in" the controller's own registers cannot be fetched: the write fails, but its blocks are passed over
    # as those of a failed write are, so the next write at the write pointer is accepted.
    assert d.submit(1, 0x01, nsid=1, prp1=BAR, cdw=(0, 0, 1, 0, 0, 0))[0] == 0x4004
    _, [(zs, _, _, _, wp)] = report(d, 0, 128)
    assert (zs, wp) == (IOPEN, 2)
    assert write(d, 2, 1)[0] == 0
