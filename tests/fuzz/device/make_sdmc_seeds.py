#!/usr/bin/env python3
"""Writes seeds of the Aspeed SDRAM controllers (`aspeed-sdmc` on the AST2600 board, whose seeds serve `aspeed-sdmc-ast2500` as well), whose
registers stay locked until the protection register is written with its key, which random writes do not hit. Each
input unlocks the controller as a boot loader does and writes its configuration, its PHY training status and its
ECC test, reads every register back, and locks it again: with a wrong key, with the key that locks it until a reset
(the AST2600's), and across a reset of the machine. Run it from anywhere after changing the device target's
operations or the board's map, with the fuzz program built (it finds the windows by address); what it writes is
committed."""

from pathlib import Path

from device_ops import MappedProgram, Windows

HERE = Path(__file__).resolve().parent

SDMC = 0x1E6E0000
PROT, CONF, STATUS1, ECC_TEST_CTRL = 0x00, 0x04, 0x60, 0x70
UNLOCK_KEY, HARDLOCK_KEY = 0xAE516222, 0xBCEAFFFE
# Registers that the AST2600 leaves writable while it is locked.
UNPROTECTED = (0x50, 0x6C, 0x74, 0x78, 0x7C, 0x88, 0x8C, 0xB4)
PHY_STATUS, PHY_EYES = 0x400, (0x450, 0x468, 0x47C)


def configure(windows):
    """Unlocked, configured with each size code and training and ECC bits, every register read, and locked."""
    p = MappedProgram(windows)
    p.write(SDMC + CONF, 0xFFFFFFFF)  # refused: locked
    p.write(SDMC + PROT, UNLOCK_KEY)
    p.read(SDMC + PROT)
    for conf in (0x0, 0x1, 0x2, 0x3, 0xFFFFFFFF, 0x0FF03FB3):
        p.write(SDMC + CONF, conf)
        p.read(SDMC + CONF)
    for value in (0x1, 0xFFFFFFFF, 0x0):
        p.write(SDMC + STATUS1, value)
        p.read(SDMC + STATUS1)
    for value in (0x1, 0x3000, 0xFFFFFFFF):
        p.write(SDMC + ECC_TEST_CTRL, value)
        p.read(SDMC + ECC_TEST_CTRL)
    for offset in range(0, 0x500, 4):
        p.read(SDMC + offset)
    p.write(SDMC + PHY_STATUS, 0)
    for eye in PHY_EYES:
        p.write(SDMC + eye, 0)
    p.write(SDMC + PROT, 0x12345678)  # a wrong key locks it
    p.write(SDMC + CONF, 0)
    p.read(SDMC + CONF)
    return bytes(p.bytes)


def locks(windows):
    """The writable registers of a locked controller, the key that locks it until a reset, and the reset."""
    p = MappedProgram(windows)
    for offset in UNPROTECTED:
        p.write(SDMC + offset, 0xA5A5A5A5)
        p.read(SDMC + offset)
    p.write(SDMC + PROT, UNLOCK_KEY)
    p.write(SDMC + 0x10, 0x11111111)
    p.write(SDMC + PROT, HARDLOCK_KEY)
    p.read(SDMC + PROT)
    p.write(SDMC + PROT, UNLOCK_KEY)  # refused until the reset
    p.write(SDMC + CONF, 0x3)
    p.read(SDMC + CONF)
    p.reset()
    p.read(SDMC + PROT)
    p.write(SDMC + PROT, UNLOCK_KEY)
    p.write(SDMC + CONF, 0x2)
    p.read(SDMC + CONF)
    return bytes(p.bytes)


def main():
    windows = Windows("aspeed-sdmc")
    folder = HERE / "seeds" / "aspeed-sdmc"
    folder.mkdir(parents=True, exist_ok=True)
    for name, make in (("configure", configure), ("locks", locks)):
        (folder / name).write_bytes(make(windows))


main()
