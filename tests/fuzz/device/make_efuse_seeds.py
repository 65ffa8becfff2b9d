#!/usr/bin/env python3
"""Writes seeds of the Xilinx SoCs' eFUSE controllers and battery-backed RAM (`xlnx-zynqmp-efuse`,
`xlnx-versal-efuse`), whose programming random register writes do not reach: it takes the unlock key in the lock
register, and the battery-backed RAM a magic word in its programming mode register. Each input unlocks the
controller, enables programming and burns bits across its arrays and rows (the key rows, the locked rows, past the
store), reads rows back, allowed and denied, loads the cache, checks the AES keys' CRCs, takes and clears the
interrupts and locks the controller again; the battery-backed RAM is programmed, checked and zeroised, then locked.
Run it from anywhere after changing the device target's operations or a board's map, with the fuzz program built (it
finds the windows by name); what it writes is committed."""

from pathlib import Path

from device_ops import Program, Windows

HERE = Path(__file__).resolve().parent

WR_UNLOCK_KEY = 0xDF0D
WR_LOCK, CFG, STATUS, PGM_ADDR, RD_ADDR, RD_DATA = 0x00, 0x04, 0x08, 0x0C, 0x10, 0x14
ISR, IMR, IER, IDR, CACHE_LOAD, PGM_LOCK, AES_CRC = 0x30, 0x34, 0x38, 0x3C, 0x40, 0x44, 0x48
CFG_PGM_EN = 1 << 1

BBRAM_STATUS, BBRAM_CTRL, PGM_MODE, BBRAM_AES_CRC, BBRAM_0 = 0x00, 0x04, 0x08, 0x0C, 0x10
BBRAM_ISR, BBRAM_IMR, BBRAM_IER, BBRAM_IDR, BBRAM_MSW_LOCK = 0x38, 0x3C, 0x40, 0x44, 0x4C
PGM_MAGIC = 0x975ABC2B


def efuse_program(p, addresses, reads, crcs):
    p.write(IER, 0xF)
    p.write(WR_LOCK, 0x1234)  # a wrong key keeps it locked
    p.write(PGM_ADDR, addresses[0])
    p.write(WR_LOCK, WR_UNLOCK_KEY)
    p.read(WR_LOCK)
    p.write(PGM_ADDR, addresses[0])  # programming not enabled yet
    p.write(CFG, CFG_PGM_EN)
    for address in addresses:
        p.write(PGM_ADDR, address)
        p.read(ISR)
        p.write(ISR, 0xF)
    p.write(CFG, 0)
    for address in reads:
        p.write(RD_ADDR, address)
        p.read(RD_DATA)
        p.read(ISR)
    p.write(CACHE_LOAD, 1)
    p.read(STATUS)
    for crc in crcs:
        p.write(AES_CRC, crc)
        p.read(STATUS)
    p.write(IDR, 0xF)
    p.write(ISR, 0xF)
    p.write(WR_LOCK, 1)
    p.write(CFG, CFG_PGM_EN)
    p.write(PGM_ADDR, addresses[-1])  # locked again
    p.read(ISR)


def zynqmp_efuse(windows):
    p = Program(windows.named("xlnx,zynqmp-efuse"))
    # An address is the array (bits 12:11), the row (bits 10:5) and the column: array 0's user, AES key and PPK
    # rows, the secure control row, the PUF's arrays 2 and 3 and the array 1 that does not exist, and bits above.
    programs = [(0 << 11) | (8 << 5) | 3, (24 << 5) | 0, (31 << 5) | 31, (22 << 5) | 1, (21 << 5) | 30,
                (2 << 11) | (5 << 5) | 7, (3 << 11) | (63 << 5) | 31, (1 << 11) | 1, 1 << 13, (63 << 5) | 31]
    reads = [(8 << 5), (0 << 5), (16 << 5), (24 << 5), (2 << 11) | (5 << 5), (1 << 11), (3 << 11) | (63 << 5), 1 << 14]
    efuse_program(p, programs, reads, [0, 0xFFFFFFFF, 0x12345678])
    p.write(PGM_LOCK, 1)
    p.reset()
    p.read(WR_LOCK)
    p.write(RD_ADDR, 8 << 5)
    p.read(RD_DATA)
    seeds = {"program-and-read": bytes(p.bytes)}

    p = Program(windows.named("xlnx,bbram-ctrl"))
    bbram(p)
    seeds["bbram"] = bytes(p.bytes)
    return seeds


def versal_efuse(windows):
    p = Program(windows.named("xlnx,versal-efuse"))
    # An address is the page (bits 16:13), the row (bits 12:5) and the column: the factory test bits, the read-
    # protected key rows, the program-locked rows, the PUF syndrome lock, the last row of the store and past it.
    programs = [28, (1 << 5) | 2, (12 << 5), (35 << 5) | 31, (44 << 5) | 4, (43 << 5) | 16, (1 << 13) | 29,
                (2 << 13) | (255 << 5) | 31, 1 << 17, (60 << 5) | 5]
    reads = [0, 1 << 5, 12 << 5, 36 << 5, 44 << 5, 1 << 13, 1 << 17, 60 << 5]
    efuse_program(p, programs, reads, [0, 0xFFFFFFFF])
    for crc_register in (0x4C, 0x50):
        p.write(crc_register, 0)
        p.write(crc_register, 0xCAFEF00D)
        p.read(STATUS)
    cache = windows.named("xlnx,pmc-efuse-cache")
    for offset in (0x0, 0x60, 0xB0, 0x100, 0xBFC):
        p.window = cache
        p.read(offset)
    p.window = windows.named("xlnx,versal-efuse")
    p.reset()
    p.read(STATUS)
    seeds = {"program-and-read": bytes(p.bytes)}

    p = Program(windows.named("xlnx,bbram-ctrl"))
    bbram(p)
    seeds["bbram"] = bytes(p.bytes)
    return seeds


def bbram(p):
    p.write(BBRAM_IER, 1)
    p.write(BBRAM_0, 0x11111111)  # refused: not in programming mode
    p.write(PGM_MODE, 0x1)
    p.write(PGM_MODE, PGM_MAGIC)
    p.read(BBRAM_STATUS)
    for n in range(9):
        p.write(BBRAM_0 + 4 * n, 0x01020304 * (n + 1))
        p.read(BBRAM_0 + 4 * n)
    for crc in (0, 0xFFFFFFFF):
        p.write(BBRAM_AES_CRC, crc)
        p.read(BBRAM_STATUS)
    p.write(BBRAM_CTRL, 1)  # zeroise
    p.read(BBRAM_STATUS)
    p.read(BBRAM_ISR)
    p.write(BBRAM_ISR, 1)
    p.write(BBRAM_MSW_LOCK, 1)
    p.write(BBRAM_8, 0x5A5A5A5A)
    p.write(BBRAM_MSW_LOCK, 0)
    p.write(BBRAM_IDR, 1)
    p.reset()
    p.read(BBRAM_STATUS)


BBRAM_8 = BBRAM_0 + 8 * 4


def main():
    for config, make in (("xlnx-zynqmp-efuse", zynqmp_efuse), ("xlnx-versal-efuse", versal_efuse)):
        folder = HERE / "seeds" / config
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in make(Windows(config)).items():
            (folder / name).write_bytes(data)


main()
