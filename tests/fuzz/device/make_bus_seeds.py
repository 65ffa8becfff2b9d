#!/usr/bin/env python3
"""Writes seeds of the I2C and SSI devices behind a board's controller, which random register writes seldom take
through a whole transfer: each input addresses the device as a driver does, writes each register and reads it
back, or, for a flash, sends the commands of its families (identification, status, writes, erases, reads, the
4-byte and SFDP modes) between edges of its chip select. Some end with a reset of the machine in the middle of a
transfer. Run it from anywhere after changing the device target's operations, a configuration or a board's map, with
the fuzz program built (it finds the Aspeed controller's windows); what it writes is committed."""

from pathlib import Path

from device_ops import Program, Windows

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


# The Aspeed controller of the AST2600 board: its global registers, each bus's and the buffer pool, each a window of
# its own; the board's EEPROM is on bus 7, a sensor on bus 8.
ASPEED_WINDOWS = Windows("aspeed-i2c")
ASPEED_GLOBAL, ASPEED_POOL = ASPEED_WINDOWS.named("aspeed.i2c"), ASPEED_WINDOWS.named("aspeed.i2c-pool")
ASPEED_EEPROM, ASPEED_SENSOR = (7, 0x50), (8, 0x4D)
ASPEED_POOL_PART = 0x20  # of each bus, in the pool
ASPEED_DMA = 0x10000  # the DMA buffers, in DRAM
REG_MODE = 1 << 2
# The old layout's bus registers and command bits.
FUN_CTRL, INTR_CTRL, INTR_STS, CMD, POOL_CTRL, BYTE_BUF, DMA_ADDR, DMA_LEN = 0x00, 0x0C, 0x10, 0x14, 0x1C, 0x20, 0x24, 0x28
M_START, M_TX, M_RX, M_LAST, M_STOP = 0x01, 0x02, 0x08, 0x10, 0x20
TX_BUFF, RX_BUFF, TX_DMA, RX_DMA = 0x40, 0x80, 0x100, 0x200
# The new layout's.
NEW_BYTE_BUF, NEW_POOL_CTRL, NEW_INTR_CTRL, NEW_INTR_STS, NEW_CMD, NEW_DMA_LEN = 0x08, 0x0C, 0x10, 0x14, 0x18, 0x1C
NEW_DMA_TX_ADDR, NEW_DMA_RX_ADDR, NEW_DMA_LEN_STS = 0x30, 0x34, 0x48
PKT_OP = 1 << 16
TX_LEN_W1T, RX_LEN_W1T = 1 << 15, 1 << 31


class AspeedI2c(Program):
    """Transfers through one bus engine of the Aspeed controller, in the old register layout or the new."""

    def __init__(self, bus, address, new_layout=False):
        super().__init__(ASPEED_WINDOWS.named(f"aspeed.i2c.bus.{bus}"))
        self.bus, self.address, self.new = bus, address, new_layout
        self.on(ASPEED_GLOBAL, lambda: self.write(0x0C, REG_MODE if new_layout else 0))
        self.write(FUN_CTRL, 1)  # master
        self.write(NEW_INTR_CTRL if new_layout else INTR_CTRL, 0x7FFF)

    def on(self, window, action):
        """Runs `action` with another of the configuration's windows."""
        self.window, saved = window, self.window
        action()
        self.window = saved

    def command(self, bits):
        status = NEW_INTR_STS if self.new else INTR_STS
        self.write(NEW_CMD if self.new else CMD, bits)
        self.read(status)
        self.write(status, 0xFFFFFFFF)

    def byte(self, value, bits):
        self.write(NEW_BYTE_BUF if self.new else BYTE_BUF, value)
        self.command(bits)

    def send_bytes(self, data, stop=True):
        self.byte(self.address << 1, M_START | M_TX)
        for byte in data:
            self.byte(byte, M_TX)
        if stop:
            self.command(M_STOP)

    def receive_bytes(self, count):
        self.byte(self.address << 1 | 1, M_START | M_TX)
        for i in range(count):
            self.command(M_RX | (M_LAST if i == count - 1 else 0))
            self.read(NEW_BYTE_BUF if self.new else BYTE_BUF)
        self.command(M_STOP)

    def send_pool(self, data):
        """The address and the bytes from the bus's part of the pool."""
        frame = bytes([self.address << 1]) + bytes(data)
        self.on(ASPEED_POOL, lambda: [self.write(self.bus * ASPEED_POOL_PART + i, b, 1) for i, b in enumerate(frame)])
        self.write(NEW_POOL_CTRL if self.new else POOL_CTRL, (len(frame) - 1) << 8)
        self.command(M_START | M_TX | TX_BUFF | M_STOP)

    def receive_pool(self, count):
        self.write(NEW_POOL_CTRL if self.new else POOL_CTRL, (count - 1) << 16)
        self.byte(self.address << 1 | 1, M_START | M_RX | RX_BUFF | M_LAST | M_STOP)
        self.read(NEW_POOL_CTRL if self.new else POOL_CTRL)
        self.on(ASPEED_POOL, lambda: [self.read(self.bus * ASPEED_POOL_PART + i, 1) for i in range(count)])

    def send_dma(self, data, stop=True):
        frame = bytes([self.address << 1]) + bytes(data)
        self.fill(ASPEED_DMA, frame)
        if self.new:
            self.write(NEW_DMA_LEN, TX_LEN_W1T | (len(frame) - 1))
            self.write(NEW_DMA_TX_ADDR, ASPEED_DMA)
        else:
            self.write(DMA_ADDR, ASPEED_DMA)
            self.write(DMA_LEN, len(frame))
        self.command(M_START | M_TX | TX_DMA | (M_STOP if stop else 0))

    def receive_dma(self, count, stop=True):
        if self.new:
            self.write(NEW_DMA_LEN, RX_LEN_W1T | (count - 1) << 16)
            self.write(NEW_DMA_RX_ADDR, ASPEED_DMA + 0x100)
        else:
            self.write(DMA_ADDR, ASPEED_DMA + 0x100)
            self.write(DMA_LEN, count)
        self.byte(self.address << 1 | 1, M_START | M_RX | RX_DMA | M_LAST | (M_STOP if stop else 0))
        if self.new:
            self.read(NEW_DMA_LEN_STS)


def aspeed_byte_mode(new_layout):
    """The EEPROM written and read back a byte at a time, then the sensor's registers read."""
    p = AspeedI2c(*ASPEED_EEPROM, new_layout)
    p.send_bytes([0x00, 0x10, 0x5A, 0xA5, 0x3C, 0xC3])
    p.send_bytes([0x00, 0x10], stop=False)
    p.receive_bytes(4)
    sensor = AspeedI2c(*ASPEED_SENSOR, new_layout)
    for register in range(4):
        sensor.send_bytes([register], stop=False)
        sensor.receive_bytes(2)
    return bytes(p.bytes + sensor.bytes)


def aspeed_pool_and_dma(new_layout):
    """The EEPROM written and read through the bus's part of the pool, then by DMA, inside DRAM and at its end."""
    p = AspeedI2c(*ASPEED_EEPROM, new_layout)
    p.send_pool([0x00, 0x20] + list(range(8)))
    p.send_pool([0x00, 0x20])
    p.receive_pool(8)
    p.send_dma([0x00, 0x40] + list(range(0x80, 0xA0)))
    p.send_dma([0x00, 0x40])
    p.receive_dma(32)
    p.receive_dma(0x7FF if new_layout else 0xFFF)
    return bytes(p.bytes)


def aspeed_packet_mode():
    """The new layout's packet commands: the address in the command, the bytes by DMA."""
    p = AspeedI2c(*ASPEED_EEPROM, True)
    p.fill(ASPEED_DMA, bytes([0x00, 0x30, 1, 2, 3, 4]))
    p.write(NEW_DMA_LEN, TX_LEN_W1T | 5)
    p.write(NEW_DMA_TX_ADDR, ASPEED_DMA)
    p.command(PKT_OP | ASPEED_EEPROM[1] << 24 | M_START | M_TX | TX_DMA | M_STOP)
    p.write(NEW_DMA_LEN, RX_LEN_W1T | 3 << 16)
    p.write(NEW_DMA_RX_ADDR, ASPEED_DMA + 0x100)
    p.command(PKT_OP | ASPEED_EEPROM[1] << 24 | M_START | M_RX | RX_DMA | M_LAST | M_STOP)
    p.read(NEW_DMA_LEN_STS)
    # A packet to an address that nobody answers.
    p.command(PKT_OP | 0x11 << 24 | M_START | M_TX | M_STOP)
    return bytes(p.bytes)


def aspeed_reset_in_transfer():
    """A DMA receive and a byte transmit left open, the machine reset under each; then the EEPROM again."""
    p = AspeedI2c(*ASPEED_EEPROM)
    p.send_dma([0x00, 0x00], stop=False)
    p.receive_dma(64, stop=False)
    p.reset()
    q = AspeedI2c(*ASPEED_EEPROM, True)
    q.send_bytes([0x00], stop=False)
    q.reset()
    r = AspeedI2c(*ASPEED_EEPROM)
    r.send_bytes([0x00, 0x00], stop=False)
    r.receive_bytes(2)
    return bytes(p.bytes + q.bytes + r.bytes)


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

SEEDS["aspeed-i2c"] = {
    "byte-mode": aspeed_byte_mode(False),
    "byte-mode-new-layout": aspeed_byte_mode(True),
    "pool-and-dma": aspeed_pool_and_dma(False),
    "pool-and-dma-new-layout": aspeed_pool_and_dma(True),
    "packet-mode": aspeed_packet_mode(),
    "reset-in-transfer": aspeed_reset_in_transfer(),
}

for config, seeds in SEEDS.items():
    folder = HERE / "seeds" / config
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data)
