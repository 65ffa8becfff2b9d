"""The N800 and N810 tablets' own wiring through the test protocol: the CBUS to the Retu and Tahvo companion chips,
bit-banged through the third GPIO module as the kernel's CBUS driver does it, with the clock on line 66, the data on
line 65 and the select on line 64; and the display controller that the remote framebuffer interface feeds."""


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


DISPC, RFBI = 0x48050400, 0x48050800
FRAME = 0x80100000


def blizzard_reg(z, index, value):
    z.writel(RFBI + 0x4C, index)  # command cycle: select the register
    z.writel(RFBI + 0x50, value)  # data cycle


def screendump(vm, tmp_path):
    target = tmp_path / "shot.ppm"
    assert vm.zmp("screendump", filename=str(target)) == {}
    _, size, _, pixels = target.read_bytes().split(b"\n", 3)
    width, _ = map(int, size.split())
    return lambda x, y: tuple(pixels[3 * (y * width + x):3 * (y * width + x) + 3])


# The row increment of the graphics layer gives the pitch of the block the chip gets, in pixels: the layer's width
# plus half the increment less one. A backward pitch points the rows after the first before the frame, outside
# what the transfer hands over: those rows are not drawn, and the picture before the frame never shows.
@pytest.mark.parametrize("row_increment, drawn_rows", [(1, 4), (0xFFFFFFC1, 1)])
def test_rfbi_transfer_draws_only_rows_of_its_block(launch, tmp_path, row_increment, drawn_rows):
    vm = launch("-M n800 -nodefaults", ztest=True)
    z = vm.ztest
    z.write(FRAME - 32, bytes([0xFF]) * 32)  # white, just before the frame
    z.write(FRAME, bytes([0x00, 0xF8]) * 64)  # 16 x 4 red pixels at 5:6:5
    z.writel(RFBI + 0x40, 0x5)  # enabled, chip 0 selected
    # A 16 x 16 display, shown, taking 16-bit pixels into the window (0, 0)-(15, 3).
    for index, value in [(0x2A, 2), (0x2E, 16), (0x30, 0), (0x8C, 1), (0x68, 1)]:
        blizzard_reg(z, index, value)
    for start in (0x6C, 0x7C):
        for index, value in zip(range(start, start + 16, 2), [0, 0, 0, 0, 15, 0, 3, 0]):
            blizzard_reg(z, index, value)
    blizzard_reg(z, 0x8E, 0)  # the source: the transfer is set up
    z.writel(RFBI + 0x4C, 0x90)  # the memory data port takes the block
    z.writel(DISPC + 0x40, 1 << 11)  # the display controller feeds the interface
    z.writel(DISPC + 0x80, FRAME)
    z.writel(DISPC + 0x8C, 15)  # 16 pixels wide
    z.writel(DISPC + 0xAC, row_increment)
    z.writel(RFBI + 0x44, 64)
    z.writel(RFBI + 0x40, 0x15)  # start
    assert z.readl(DISPC + 0x18) & 1  # frame done
    pixel = screendump(vm, tmp_path)
    for y in range(4):
        expected = (0xF8, 0, 0) if y < drawn_rows else (0, 0, 0)
        assert [pixel(x, y) for x in (0, 15)] == [expected] * 2, y
