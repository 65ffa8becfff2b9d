#!/usr/bin/env python3
"""Writes seeds of the SD host controllers that a board has, which a run of a few minutes does not take as far as
the card by itself: each brings the card to the transfer state as a driver does, then reads and writes blocks
through the controller's FIFO or its DMA. Run it from anywhere after changing the device target's operations, a
configuration or a board's map, with the fuzz program built (it finds each controller's window); what it writes is
committed."""

from pathlib import Path

from device_ops import Program, Windows

HERE = Path(__file__).resolve().parent

DISK = bytes((i * 7 + 3) & 0xFF for i in range(512))
RCA = 0x0001 << 16


def card_init(cmd):
    """The identification of a card as a driver does it, the host's command function given: its index, argument
    and response (0 none, 1 R1, 2 R2, 3 R3, 6 R6, in the MMC hosts' numbering)."""
    cmd(0, 0, 0)
    cmd(8, 0x1AA, 1)
    cmd(55, 0, 1)
    cmd(41, 0x00FF8000, 3)  # a voltage window: the card powers up at once
    cmd(2, 0, 2)
    cmd(3, RCA, 6)  # the card takes the address of the argument's top half
    cmd(7, RCA, 1)
    cmd(16, 512, 1)


def sdhci(window, dma):
    """A standard host: an SDMA read of eight blocks and an SDMA write of four, or a block read through the port."""
    p = Program(window)
    p.disk(DISK)
    response = {0: 0, 1: 2, 2: 1, 3: 2, 6: 2}  # none, 48 bits, 136 bits

    def cmd(index, arg, rsp, flags=0, mode=0):
        p.write(0x08, arg)
        p.write(0x0C, mode | (index << 8 | response[rsp] | flags) << 16)
        p.read(0x30)
        p.write(0x30, 0xFFFFFFFF)

    p.write(0x2C, 0x0007, 2)  # the clocks
    p.write(0x34, 0xFFFFFEFF)  # every status
    p.write(0x28, 0x0F00)  # 3.3 V and bus power
    card_init(cmd)
    if dma:
        p.write_ram_address(0x00, 0x100000)
        p.write(0x04, 0x7200 | 8 << 16)
        cmd(18, 0, 1, 0x20, 0x37)  # data; DMA, block count, Auto CMD12, read, multiple
        p.step(1_000_000)
        p.write_ram_address(0x00, 0x200000)
        p.write(0x04, 0x7200 | 4 << 16)
        cmd(25, 8 * 512, 1, 0x20, 0x27)
        p.step(1_000_000)
    else:
        p.write(0x04, 0x0200 | 1 << 16)
        cmd(17, 512, 1, 0x20, 0x12)
        for _ in range(128):
            p.read(0x20)
        cmd(13, RCA, 1)
    return bytes(p.bytes)


def omap_mmc(window):
    """The OMAP host: two blocks read and one written through its FIFO of 16-bit words."""
    p = Program(window)
    p.disk(DISK)

    def cmd(index, arg, rsp, kind=0, read=0):
        p.write(0x04, arg & 0xFFFF, 2)
        p.write(0x08, arg >> 16, 2)
        p.write(0x00, index | rsp << 8 | kind << 12 | read << 15, 2)
        p.read(0x10, 2)
        p.write(0x10, 0xFFFF, 2)

    p.write(0x0C, 0x0800, 2)  # power up
    card_init(cmd)
    p.write(0x24, 511, 2)
    p.write(0x28, 1, 2)
    cmd(18, 0, 1, 3, 1)
    for _ in range(512):
        p.read(0x20, 2)
    cmd(12, 0, 1)
    p.write(0x28, 0, 2)
    cmd(24, 4 * 512, 1, 3, 0)
    for i in range(256):
        p.write(0x20, 0x0101 * (i & 0xFF), 2)
    cmd(13, RCA, 1)
    return bytes(p.bytes)


def pxa2xx_mmci(window):
    """The PXA2xx host: two blocks read and one written through its byte FIFOs."""
    p = Program(window)
    p.disk(DISK)

    def cmd(index, arg, rsp, data=0):
        p.write(0x30, index)
        p.write(0x34, arg >> 16)
        p.write(0x38, arg & 0xFFFF)
        p.write(0x10, (1 if rsp else 0) | data)
        p.write(0x00, 2)  # the clock starts, and the command goes with it
        p.read(0x04)

    card_init(cmd)
    p.write(0x1C, 512)
    p.write(0x20, 2)
    cmd(18, 0, 1, 4)
    for _ in range(1024):
        p.read(0x40, 1)
    cmd(12, 0, 1)
    p.write(0x20, 1)
    cmd(24, 4 * 512, 1, 4 | 8)
    for i in range(512):
        p.write(0x44, i & 0xFF, 1)
    cmd(13, RCA, 1)
    return bytes(p.bytes)


# Each configuration, and the window of its controller with the card: the first standard host's, or the OMAP1's
# controller at its address on the SoC.
ASPEED, NPCM, S3C = (Windows(config).named("sdhci") for config in ("aspeed-sdhci", "npcm7xx-sdhci", "s3c-sdhci"))
SEEDS = {
    "aspeed-sdhci": {"card-sdma": sdhci(ASPEED, True), "card-port": sdhci(ASPEED, False)},
    "npcm7xx-sdhci": {"card-sdma": sdhci(NPCM, True), "card-port": sdhci(NPCM, False)},
    "s3c-sdhci": {"card-sdma": sdhci(S3C, True), "card-port": sdhci(S3C, False)},
    "omap-mmc": {"card-fifo": omap_mmc(Windows("omap-mmc").at(0xFFFB7800))},
    "omap2-mmc": {"card-fifo": omap_mmc(Windows("omap2-mmc").named("omap.mmc"))},
    "pxa2xx-mmci": {"card-fifo": pxa2xx_mmci(Windows("pxa2xx-mmci").named("pxa2xx-mmci"))},
}

for config, seeds in SEEDS.items():
    folder = HERE / "seeds" / config
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data)
