"""The device target's operations, as the seed scripts write them: an input is the bytes of a Program. An
operation names its register window by the window's index among the configuration's, which `Windows` finds from the
window's region or address, as the fuzz program lists them."""

import os
import struct
import subprocess
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]

# The operations, in the target's order; an operation byte is taken modulo their number.
(WRITE, READ, WRITE_RAM_ADDRESS, FILL, FILL_RAM_ADDRESSES, LINE, CLOCK_STEP, CHAR_INPUT, NET_INPUT,
 PCI_CONFIG_WRITE, PCI_CONFIG_READ, COUNT) = range(12)
WIDTH_CODE = {1: 0, 2: 1, 4: 2, 8: 3}


def op_byte(op, code):
    """The operation byte of `op` whose bits 4 and up give `code`: the access width, a line's level, or a clock
    step's shift."""
    for b in range(256):
        if b % COUNT == op and (b >> 4 == code if op == CLOCK_STEP else (b >> 4) & 3 == code):
            return b
    raise ValueError((op, code))


# A line operation whose top three bits are set resets the machine.
RESET = next(b for b in range(0xE0, 0x100) if b % COUNT == LINE)


class Program:
    """The operations of one input. `window` is the index of a register window among the configuration's."""

    def __init__(self, window):
        self.window = window
        self.bytes = bytearray()

    def write(self, offset, value, width=4):
        self.bytes += bytes([op_byte(WRITE, WIDTH_CODE[width]), self.window]) + struct.pack("<I", offset)
        self.bytes += value.to_bytes(width, "little")

    def read(self, offset, width=4):
        self.bytes += bytes([op_byte(READ, WIDTH_CODE[width]), self.window]) + struct.pack("<I", offset)

    def write_ram_address(self, offset, ram_offset):
        self.bytes += bytes([op_byte(WRITE_RAM_ADDRESS, 2), self.window]) + struct.pack("<II", offset, ram_offset)

    def fill(self, ram_offset, pattern):
        """RAM from `ram_offset` filled with one copy of `pattern`, of 1 to 32 bytes."""
        self.bytes += bytes([op_byte(FILL, 0)]) + struct.pack("<IHB", ram_offset, len(pattern), len(pattern) - 1)
        self.bytes += pattern

    def put(self, ram_offset, data, zeros=False):
        """`data` placed in RAM from `ram_offset`, a fill for every 32 bytes of it; those all zero are left out unless
        `zeros` asks for them, where the data replaces what an earlier operation placed there."""
        for at in range(0, len(data), 32):
            chunk = data[at:at + 32]
            if zeros or any(chunk):
                self.fill(ram_offset + at, chunk)

    def line(self, index, level):
        """The level of one of the configuration's input lines, by its index among them."""
        self.bytes += bytes([op_byte(LINE, 1 if level else 0), index])

    def reset(self):
        self.bytes += bytes([RESET])

    def step(self, ns):
        code = next(c for c in range(16) if ns >> (2 * c) < 1 << 16)
        self.bytes += bytes([op_byte(CLOCK_STEP, code)]) + struct.pack("<H", ns >> (2 * code))

    def disk(self, data):
        self.bytes += bytes([op_byte(CHAR_INPUT, 3)]) + struct.pack("<H", len(data)) + data

    def receive(self, data):
        """Bytes from "fuzz-chr", as many as the serial port takes."""
        self.bytes += bytes([op_byte(CHAR_INPUT, 0), len(data)]) + data


class MappedProgram(Program):
    """A program whose reads and writes name the register by its address, in whichever of the configuration's
    windows holds it."""

    def __init__(self, windows):
        super().__init__(0)
        self.windows = windows

    def write(self, address, value, width=4):
        self.window, base = self.windows.at(address), self.windows.base_of(address)
        super().write(address - base, value, width)

    def read(self, address, width=4):
        self.window, base = self.windows.at(address), self.windows.base_of(address)
        super().read(address - base, width)


class Windows:
    """The register windows of a device configuration, in the order in which an operation's window byte picks them,
    as the fuzz program (ZOVA_FUZZ_PROGRAM, or the fuzz build's) lists them at start-up: so that a seed finds its
    window by what it is, wherever a change of the board's map puts it."""

    def __init__(self, config):
        program = os.environ.get("ZOVA_FUZZ_PROGRAM", str(ROOT / "build" / "fuzz" / "zova-fuzz"))
        env = dict(os.environ, ZOVA_FUZZ_TARGET="device-" + config, ZOVA_FUZZ_WINDOWS="1")
        with tempfile.TemporaryDirectory() as empty:
            run = subprocess.run([program, "-runs=0", empty], env=env, capture_output=True, text=True)
        if run.returncode != 0:
            raise RuntimeError(f"device-{config}: the fuzz program failed:\n{run.stderr}")
        # "window INDEX BASE SIZE TYPE REGION", the region's name being the rest of the line.
        self.config = config
        self.windows = []
        # "ram BASE SIZE TYPE REGION": the RAM that the inputs' addresses in RAM fall in, from its base.
        self.ram = None
        for line in run.stdout.splitlines():
            if line.startswith("ram "):
                _, base, size, _ = line.split(" ", 3)
                self.ram = (int(base, 16), int(size, 16))
            if line.startswith("window "):
                _, index, base, size, owner, region = line.split(" ", 5)
                assert int(index) == len(self.windows)
                self.windows.append((int(base, 16), int(size, 16), owner, region))
        if not self.windows:
            raise RuntimeError(f"device-{config}: the fuzz program listed no register windows")

    def named(self, region):
        """The index of the first window of the region of that name."""
        for index, window in enumerate(self.windows):
            if window[3] == region:
                return index
        raise LookupError(f"device-{self.config}: no register window of a region '{region}'")

    def at(self, address):
        """The index of the window that holds the address."""
        for index, (base, size, _, _) in enumerate(self.windows):
            if base <= address < base + size:
                return index
        raise LookupError(f"device-{self.config}: no register window at {address:#x}")

    def base_of(self, address):
        """Where the window that holds the address begins."""
        return self.windows[self.at(address)][0]

    def base(self, index):
        return self.windows[index][0]
