"""The N800 and N810 tablets' own wiring through the test protocol: the CBUS to the Retu and Tahvo companion chips,
bit-banged through the third GPIO module as the kernel's CBUS driver does it, with the clock on line 66, the data on
line 65 and the select on line 64."""


import pytest

GPIO3 = 0x4801C000  # lines 64 to 95
GPIO_OE, GPIO_DATAIN, GPIO_DATAOUT = 0x34, 0x38, 0x3C
SEL, DAT, CLK = 1 << 0, 1 << 1, 1 << 2
RETU, TAHVO = 1, 2


class Cbus:
    """Transfers of a 9-bit address cycle (chip, read bit, register) and a 16-bit value, most significant bit
    first, each bit taken on the rising clock while select is low."""

    def __init__(self, z):
        self.z = z
        self.outputs(SEL | CLK | DAT)
        self.lines(SEL)

    def outputs(self, mask):
        self.z.writel(GPIO3 + GPIO_OE, 0xFFFFFFFF & ~mask)

    def lines(self, levels):
        self.z.writel(GPIO3 + GPIO_DATAOUT, levels)

    def send(self, value, bits):
        for n in range(bits - 1, -1, -1):
            data = DAT if value >> n & 1 else 0
            self.lines(data)
            self.lines(data | CLK)

    def address(self, chip, register, read):
        self.lines(SEL)
        self.lines(0)
        self.send(chip << 6 | int(read) << 5 | register, 9)

    def write(self, chip, register, value):
        self.address(chip, register, False)
        self.send(value, 16)
        self.lines(SEL)

    def read(self, chip, register):
        self.address(chip, register, True)
        self.outputs(SEL | CLK)  # the chip drives the data line now
        value = 0
        for _ in range(16):
            self.lines(0)
            self.lines(CLK)
            value = value << 1 | bool(self.z.readl(GPIO3 + GPIO_DATAIN) & DAT)
        self.outputs(SEL | CLK | DAT)
        self.lines(SEL)
        return value


@pytest.mark.parametrize("board", ["n800", "n810"])
def test_cbus_reaches_both_companion_chips(launch, board):
    bus = Cbus(launch(f"-M {board} -nodefaults", zmp=False, ztest=True).ztest)
    # Retu's second charger control word and Tahvo's backlight level hold what was written.
    bus.write(RETU, 0x0E, 0xA5C3)
    assert bus.read(RETU, 0x0E) == 0xA5C3
    bus.write(TAHVO, 0x05, 0x0055)
    assert bus.read(TAHVO, 0x05) == 0x0055
