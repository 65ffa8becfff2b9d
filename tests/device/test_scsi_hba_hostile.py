"""Hostile guests against the SCSI host adapters: random SCRIPTS programs, descriptors, frames, requests and
register writes, with pointers into RAM, into nothing and into the adapters' own registers. Each machine must
keep answering and its adapter must still run a good command afterwards."""

import random
import struct

import pytest

from device import test_scsi_esp as esp
from device import test_scsi_lsi as lsi
from device import test_scsi_megasas as mfi
from device import test_scsi_mptsas as mpt
from device import test_scsi_pvscsi as pv

SEEDS = range(4)


def addresses(rng, *regions):
    """A pointer a guest might write: into one of the regions, nowhere, or anywhere."""
    choice = rng.random()
    if choice < 0.7:
        return rng.choice(regions) + rng.randrange(0, 0x1000, 4)
    if choice < 0.85:
        return rng.getrandbits(32)
    return 0


def noise(rng, size, *regions):
    words = [addresses(rng, *regions) if rng.random() < 0.3 else rng.getrandbits(32) for _ in range(size // 4)]
    return struct.pack(f"<{len(words)}I", *words)


@pytest.mark.parametrize("seed", SEEDS)
def test_lsi_random_scripts(launch, tmp_path, seed):
    z = lsi.start(launch, tmp_path)
    rng = random.Random(seed)
    regions = (lsi.SCRIPT, lsi.TABLE, lsi.BUF, lsi.BAR1, lsi.BAR2)
    for _ in range(20):
        z.write(lsi.SCRIPT, noise(rng, 0x400, *regions))
        z.write(lsi.TABLE, noise(rng, 0x400, *regions))
        z.writel(lsi.BAR1 + 0x10, lsi.TABLE)  # DSA
        z.writeb(lsi.BAR1 + rng.choice([0x14, 0x38, 0x3B, 0x40, 0x41, 0x57]), rng.getrandbits(8))
        z.writel(lsi.BAR1 + lsi.DSP, lsi.SCRIPT + rng.randrange(0, 0x100, 8))
        z.readb(lsi.BAR1 + 0x42)
        z.readb(lsi.BAR1 + 0x0C)
    # A software reset, then a good INQUIRY.
    z.writeb(lsi.BAR1 + lsi.ISTAT0, 0x40)
    z.writeb(lsi.BAR1 + lsi.ISTAT0, 0)
    z.write(lsi.TABLE, b"\x80" + bytes(15) + bytes([0x12, 0, 0, 0, 36, 0]))
    z.write(lsi.BUF, bytes(64))
    lsi.run(z, 0x4002_0008, lsi.SCRIPT + 0x100, 0x0600_0001, lsi.TABLE, 0x0200_0006, lsi.TABLE + 16,
            0x0100_0024, lsi.BUF, 0x0300_0001, lsi.BUF + 40, 0x0700_0001, lsi.BUF + 41, *lsi.interrupt(0x600D))
    assert z.readl(lsi.BAR1 + lsi.DSPS) == 0x600D and z.read(lsi.BUF + 8, 4) == b"ZOVA"


@pytest.mark.parametrize("seed", SEEDS)
def test_pvscsi_random_descriptors(launch, tmp_path, seed):
    z, _, _ = pv.start(launch, tmp_path)
    rng = random.Random(seed)
    regions = (pv.DATA, pv.SGL, pv.SENSE, pv.RINGS_STATE, pv.BAR0)
    for _ in range(10):
        assert pv.setup_rings(z, req_pages=rng.randrange(1, 4), cmp_pages=1) == 0
        descriptors = bytearray(noise(rng, 128 * 32, *regions))
        for i in range(32):
            # Mostly plausible targets, flags and CDB lengths, so that requests get far.
            descriptors[i * 128 + 67] = rng.choice([3, 3, 3, 0, 64, 200])
            descriptors[i * 128 + 56] = rng.choice([6, 10, 16, 0, 255])
            descriptors[i * 128 + 36] = rng.getrandbits(5)
            descriptors[i * 128 + 40] = rng.choice([0x28, 0x2A, 0x12, 0x00, 0x25, rng.getrandbits(8)])
        z.write(pv.REQ_RING, bytes(descriptors))
        z.write(pv.SGL, noise(rng, 0x1000, *regions))
        z.writel(pv.RINGS_STATE, rng.randrange(0, 40))
        z.writel(pv.BAR0 + pv.KICK_RW, 0)
        z.writel(pv.BAR0 + rng.choice([pv.COMMAND, pv.COMMAND_DATA]), rng.getrandbits(4))
    z.writel(pv.BAR0 + pv.COMMAND, 1)  # adapter reset
    assert pv.setup_rings(z) == 0
    [done] = pv.submit(z, pv.descriptor(7, bytes([0x12, 0, 0, 0, 36, 0]), flags=pv.TO_HOST, addr=pv.DATA,
                                        length=36))
    assert done[0] == 7 and z.read(pv.DATA + 8, 4) == b"ZOVA"


@pytest.mark.parametrize("seed", SEEDS)
def test_megasas_random_frames(launch, tmp_path, seed):
    z, _ = mfi.start(launch, tmp_path)
    z.writel(mfi.BAR0 + mfi.OMSK, 0)
    assert mfi.init(z) == 0
    rng = random.Random(seed)
    regions = (mfi.BUF, mfi.SENSE, mfi.FRAMES, mfi.REPLY, mfi.BAR0)
    for i in range(40):
        frame = bytearray(noise(rng, 256, *regions))
        frame[0] = rng.choice([1, 2, 3, 4, 5, 5, 5, 6, rng.getrandbits(8)])
        frame[4] = rng.choice([0, 0, 1, 64, 255])
        frame[7] = rng.choice([0, 1, 2, 128, 129, 255])
        if frame[0] == 5:
            frame[24:28] = struct.pack("<I", rng.choice([0x01010000, 0x02010000, 0x02020000, 0x03010000,
                                                         0x03020000, 0x04010000, 0x01040500, 0x08010200]))
        z.write(mfi.FRAMES + 0x800 * (i % 16), bytes(frame))
        z.writel(mfi.BAR0 + mfi.IQP, mfi.FRAMES + 0x800 * (i % 16))
    z.writel(mfi.BAR0 + mfi.OMSK, 0xFFFFFFFF)  # which resets the firmware
    z.writel(mfi.BAR0 + mfi.OMSK, 0)
    assert mfi.init(z) == 0
    assert mfi.post(z, mfi.scsi(mfi.PD_SCSI, bytes([0x12, 0, 0, 0, 36, 0]), [(mfi.BUF, 36)], data_len=36)) == 0
    assert z.read(mfi.BUF + 8, 4) == b"ZOVA"


@pytest.mark.parametrize("seed", SEEDS)
def test_mptsas_random_requests(launch, tmp_path, seed):
    z, _ = mpt.start(launch, tmp_path)
    mpt.ioc_init(z)
    rng = random.Random(seed)
    regions = (mpt.BUF, mpt.SENSE, mpt.SGL, mpt.REQUESTS, mpt.BAR1)
    for i in range(40):
        request = bytearray(noise(rng, 128, *regions))
        request[3] = rng.choice([0, 0, 0, 1, 4, 5, 7, rng.getrandbits(8)])
        request[0] = rng.choice([2, 2, 0, 8, 255])
        request[2] = rng.choice([0, 0, 14, 31, 255])
        request[4] = rng.choice([6, 10, 16, 255])
        z.write(mpt.REQUESTS + 0x100 * (i % 16), bytes(request))
        z.write(mpt.SGL, noise(rng, 0x100, *regions))
        z.writel(mpt.BAR1 + mpt.REQUEST_FIFO, mpt.REQUESTS + 0x100 * (i % 16))
        z.writel(mpt.BAR1 + mpt.REPLY_FIFO, mpt.REPLIES + 0x100 * (i % 8))
        z.readl(mpt.BAR1 + mpt.REPLY_FIFO)
    z.writel(mpt.BAR1 + 0x00, 0x4000_0000)  # message unit reset
    mpt.ioc_init(z)
    read10 = bytes([0x12, 0, 0, 0, 36, 0])
    value = mpt.post(z, mpt.scsi_io(9, read10, mpt.simple(mpt.BUF, 36, 0xC1), length=36))
    assert value == 9 or mpt.full_reply(z, value)[12] == 2
    assert z.read(mpt.BUF + 8, 4) == b"ZOVA"


@pytest.mark.parametrize("seed", SEEDS)
def test_esp_random_register_writes(launch, tmp_path, seed):
    z, _, _ = esp.start(launch, tmp_path, "am53c974")
    rng = random.Random(seed)
    for _ in range(400):
        offset = rng.choice([esp.TCLO, esp.TCMID, esp.FIFO, esp.CMD, esp.BUSID, esp.TCHI, esp.DMA_CMD,
                             esp.DMA_STC, esp.DMA_SPA, esp.SBAC])
        if offset == esp.CMD:
            value = rng.choice([0x01, 0x02, 0x03, 0x10, 0x11, 0x12, 0x18, 0x41, 0x42, 0x43, 0x44, 0x45,
                                0x90, 0x91, 0xC1, 0xC2, 0xC3, rng.getrandbits(8)])
            z.writeb(esp.IO + offset, value)
        elif offset >= esp.DMA_CMD:
            z.writel(esp.IO + offset, addresses(rng, esp.BUF, esp.CDB) if offset == esp.DMA_SPA
                     else rng.getrandbits(8) if offset == esp.DMA_STC else rng.getrandbits(32) & 0x83)
        else:
            z.writeb(esp.IO + offset, rng.choice([2, rng.getrandbits(8)]) if offset == esp.BUSID
                     else rng.getrandbits(8))
        if rng.random() < 0.3:
            z.readb(esp.IO + rng.choice([esp.FIFO, esp.INTR, esp.STAT, esp.FLAGS]))
    # A chip reset, then a good INQUIRY.
    z.writel(esp.IO + esp.SBAC, 0)
    esp.esp_command(z, 0x02)
    z.readb(esp.IO + esp.INTR)
    z.write(esp.CDB, bytes([0x80, 0x12, 0, 0, 0, 36, 0]))
    z.writeb(esp.IO + esp.BUSID, 2)
    esp.dma(z, esp.CDB, 7, 0)
    esp.esp_command(z, 0xC2, 7)
    esp.dma(z, esp.BUF, 36, esp.FROM_TARGET)
    esp.esp_command(z, 0x90, 36)
    assert z.read(esp.BUF + 8, 4) == b"ZOVA"
