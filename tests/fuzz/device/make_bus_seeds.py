#!/usr/bin/env python3
"""Writes seeds of the I2C and SSI devices behind a board's controller, which random register writes seldom take
through a whole transfer: each input addresses the device as a driver does, writes each register and reads it
back, or, for a flash, sends the commands of its families (identification, status, writes, erases, reads, the
4-byte and SFDP modes) between edges of its chip select. Some end with a reset of the machine in the middle of a
transfer. Run it from anywhere after changing the device target's operations or a configuration; what it writes is
committed."""

from pathlib import Path

from device_ops import Program

HERE = Path(__file__).resolve().parent

# The I2C controller's registers and command bits.
MSA, MCS, MDR, MCR = 0x00, 0x04, 0x08, 0x20
RUN, START, STOP = 0x01, 0x02, 0x04
MASTER_ENABLE = 0x10

# The SSI controller's.
CR0, CR1, DR = 0x00, 0x04, 0x08
EIGHT_BITS, ENABLE = 0x07, 0x02


class I2c(Program):
    """Transfers through the controller to the device at `address`."""

    def __init__(self, address):
        super().__init__(0)
        self.address = address
        self.write(MCR, MASTER_ENABLE, 1)

    def send(self, data, stop=True):
        self.write(MSA, self.address << 1, 1)
        for i, byte in enumerate(data):
            self.write(MDR, byte, 1)
            last = i == len(data) - 1
            self.write(MCS, (START if i == 0 else 0) | RUN | (STOP if last and stop else 0), 1)

    def receive(self, count):
        self.write(MSA, self.address << 1 | 1, 1)
        for i in range(count):
            self.write(MCS, (START if i == 0 else 0) | RUN | (STOP if i == count - 1 else 0), 1)
            self.read(MDR, 1)


def i2c_registers(address, registers):
    """Each register written with two bytes, then read back after a repeated start."""
    p = I2c(address)
    for r in registers:
        p.send([r, (r * 37 + 0x5A) & 0xFF, (r * 11 + 0xA5) & 0xFF])
        p.send([r], stop=False)
        p.receive(3)
    return bytes(p.bytes)


def i2c_reset_in_transfer(address):
    """A write left open and a read begun, with the machine reset between them and after; then the device is
    addressed again."""
    p = I2c(address)
    p.send([0x01, 0x60], stop=False)
    p.reset()
    p.write(MCR, MASTER_ENABLE, 1)
    p.send([0x00], stop=False)
    p.write(MSA, address << 1 | 1, 1)
    p.write(MCS, START | RUN, 1)
    p.reset()
    p.write(MCR, MASTER_ENABLE, 1)
    p.send([0x00], stop=False)
    p.receive(4)
    return bytes(p.bytes)


class Ssi(Program):
    """Words through the controller, eight bits each, the device selected by the input line `cs` (low) when it has
    one."""

    def __init__(self, cs=None):
        super().__init__(0)
        self.cs = cs
        self.write(CR0, EIGHT_BITS)
        self.write(CR1, ENABLE)

    def transfer(self, data, reads=0):
        if self.cs is not None:
            self.line(self.cs, 0)
        for byte in list(data) + [0] * reads:
            self.write(DR, byte)
            self.read(DR)
        if self.cs is not None:
            self.line(self.cs, 1)


ADDRESS = [0x00, 0x01, 0x00]
PAGE = list(range(0x10, 0x30))


def flash_commands(cs):
    """Identification, status and configuration, a page written and read back in the ways reads go, erases, the
    4-byte mode and the SFDP table."""
    p = Ssi(cs)
    p.transfer([0x9F], 6)  # JEDEC ID
    p.transfer([0x05], 2)  # status
    p.transfer([0x06])  # write enable
    p.transfer([0x01, 0x00, 0x00])  # status and configuration written
    p.transfer([0x06])
    p.transfer([0x02] + ADDRESS + PAGE)  # page program
    for command, dummies in ((0x03, 0), (0x0B, 1), (0x3B, 1), (0x6B, 1), (0xBB, 1), (0xEB, 3)):
        p.transfer([command] + ADDRESS + [0] * dummies, 16)
    p.transfer([0x06])
    p.transfer([0x20] + ADDRESS)  # a 4 KiB sector erased
    p.transfer([0x06])
    p.transfer([0xD8] + ADDRESS)  # a block erased
    p.transfer([0x35], 1)  # configuration
    p.transfer([0x15], 1)
    p.transfer([0xB7])  # 4-byte addresses
    p.transfer([0x06])
    p.transfer([0x12, 0x00] + ADDRESS + PAGE)
    p.transfer([0x13, 0x00] + ADDRESS, 16)
    p.transfer([0xE9])
    p.transfer([0x5A] + ADDRESS + [0], 32)  # SFDP
    p.transfer([0x66])  # reset
    p.transfer([0x99])
    p.transfer([0x06])
    p.transfer([0xC7])  # the chip erased
    p.transfer([0x05], 2)
    return bytes(p.bytes)


def flash_reset_in_transfer(cs):
    """A page program and a read cut short by a reset of the machine; then the flash is asked again."""
    p = Ssi(cs)
    p.transfer([0x06])
    p.line(cs, 0)
    for byte in [0x02] + ADDRESS + PAGE[:5]:
        p.write(DR, byte)
    p.reset()
    p.write(CR0, EIGHT_BITS)
    p.write(CR1, ENABLE)
    p.line(cs, 0)
    for byte in [0x0B] + ADDRESS:
        p.write(DR, byte)
        p.read(DR)
    p.reset()
    p.write(CR0, EIGHT_BITS)
    p.write(CR1, ENABLE)
    p.transfer([0x05], 2)
    p.transfer([0x03] + ADDRESS, 16)
    return bytes(p.bytes)


def ssi_bytes(cs):
    """Every byte value, three to a selection: the commands and operands of a converter or a display."""
    p = Ssi(cs)
    for b in range(0, 256, 3):
        p.transfer([b, (b + 1) & 0xFF, (b + 2) & 0xFF])
    return bytes(p.bytes)


# The I2C devices, with their addresses.
I2C = {name: 0x48 for name in [
    "tmp105", "tmp421", "tmp422", "tmp423", "ds1338", "m41t80", "emc1413", "emc1414", "dps310", "adm1272",
    "max34451", "max31785", "isl69259", "isl69260", "raa228000", "raa229004", "lsm303dlhc_mag", "pca9552", "pca9546",
    "pca9548", "max7310", "sii9022", "lm8323", "ssd0303", "twl92230", "wm8750"]}
I2C |= {"at24c-eeprom": 0x50, "i2c-ddc": 0x50}

# The flashes take their chip select from the second of their input lines (the first is write protection); the
# other SSI devices are selected throughout.
FLASHES = ["n25q128", "m25p80", "sst25vf016b", "mx25l25635e", "w25q256", "s25fl512s", "is25lp256", "at25df321a"]
OTHER_SSI = ["ads7846", "max1110", "max1111", "ssd0323", "corgi-ssp"]

SEEDS = {}
for name, address in I2C.items():
    SEEDS[name] = {
        "registers": i2c_registers(address, range(0x00, 0x80)),
        "registers-high": i2c_registers(address, range(0x80, 0x100)),
        "reset-in-transfer": i2c_reset_in_transfer(address),
    }
for name in FLASHES:
    SEEDS[name] = {"commands": flash_commands(1), "reset-in-transfer": flash_reset_in_transfer(1)}
for name in OTHER_SSI:
    SEEDS[name] = {"bytes": ssi_bytes(None)}

for config, seeds in SEEDS.items():
    folder = HERE / "seeds" / config
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data)
