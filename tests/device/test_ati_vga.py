"""ati-vga on the virt board: the models, the register file with its byte-wise and indirect accesses, the mode
switch into a VBE mode, the cursor registers, the vertical-blank status and the 2D engine's fills and copies,
including rectangles that would leave video memory."""

import struct

import pytest

from harness import run_zova
from harness.ports import vnc_address, vnc_port
from harness.rfb_client import RfbClient

ECAM = 0x40_1000_0000
VRAM = 0x1000_0000
MMIO = 0x1200_0000
MACHINE = "-M virt -cpu cortex-a57 -m 128M -nodefaults"

MM_INDEX, MM_DATA, BIOS_SCRATCH, GEN_INT_CNTL, GEN_INT_STATUS = 0x00, 0x04, 0x10, 0x40, 0x44
CRTC_GEN_CNTL, DAC_CNTL, PALETTE_INDEX, PALETTE_DATA, CONFIG_MEMSIZE = 0x50, 0x58, 0xb0, 0xb4, 0xf8
CRTC_H_TOTAL_DISP, CRTC_V_TOTAL_DISP, CRTC_PITCH = 0x200, 0x208, 0x22c
CUR_OFFSET, CUR_HORZ_VERT_POSN = 0x260, 0x264
DST_OFFSET, DST_PITCH, DST_X, DST_Y, SRC_X, SRC_Y = 0x1404, 0x1408, 0x141c, 0x1420, 0x1414, 0x1418
SRC_Y_X, DST_Y_X, DST_HEIGHT_WIDTH, DP_BRUSH_FRGD_CLR = 0x1434, 0x1438, 0x143c, 0x147c
DP_CNTL, DP_DATATYPE, DP_MIX, DEFAULT_OFFSET, DEFAULT_PITCH = 0x16c0, 0x16c4, 0x16c8, 0x16e0, 0x16e4


def find(z):
    for devfn in range(0, 256, 8):
        if z.readw(ECAM + (devfn << 12)) == 0x1002:
            return ECAM + (devfn << 12)
    pytest.fail("no ati-vga on the bus")


def start(launch, options=""):
    vm = launch(f"{MACHINE} -device ati-vga{options}", ztest=True)
    z = vm.ztest
    vm.config = find(z)
    z.writel(vm.config + 0x10, VRAM)
    z.writel(vm.config + 0x18, MMIO)
    z.writew(vm.config + 0x04, 0x3)
    return vm


@pytest.fixture
def vm(launch):
    return start(launch)


def rd(z, reg, size=4):
    return {1: z.readb, 2: z.readw, 4: z.readl}[size](MMIO + reg)


def wr(z, reg, value, size=4):
    {1: z.writeb, 2: z.writew, 4: z.writel}[size](MMIO + reg, value)


def screendump(vm, tmp_path):
    target = tmp_path / "shot.ppm"
    assert vm.zmp("screendump", filename=str(target)) == {}
    magic, size, depth, pixels = target.read_bytes().split(b"\n", 3)
    width, height = map(int, size.split())
    return width, height, pixels


def pixel(shot, x, y):
    width, _, pixels = shot
    return tuple(pixels[3 * (y * width + x):3 * (y * width + x) + 3])


def test_models(launch):
    for options, device, warning in (("", 0x5046, None),
                                     (",model=rv100,vgamem_mb=8", 0x5159, "Too small video memory for device id"),
                                     (",model=mach64,x-device-id=0x5159", 0x5159,
                                      "Unknown ATI VGA model name, using default rage128p")):
        vm = start(launch, options)
        assert vm.ztest.readw(vm.config + 2) == device, options
        if device == 0x5159:
            assert rd(vm.ztest, CONFIG_MEMSIZE) == 16 << 20
        if warning:
            assert warning in vm.output
    result = run_zova(f"{MACHINE} -display none -S -device ati-vga,x-device-id=0x1234")
    assert result.returncode == 1
    assert "Unknown ATI VGA device id, only 0x5046 and 0x5159 are supported" in result.stderr, result.stderr


def test_registers(launch):
    vm = start(launch)
    z = vm.ztest
    assert rd(z, CONFIG_MEMSIZE) == 16 << 20
    assert rd(z, 0xf00) == 0x5046_1002  # the configuration space mirror
    assert rd(z, 0xe40) == 64
    # Byte-wise access of a scratch register; the Rage 128 Pro has only four.
    wr(z, BIOS_SCRATCH, 0x11223344)
    wr(z, BIOS_SCRATCH + 1, 0xaa, 1)
    assert rd(z, BIOS_SCRATCH) == 0x1122aa44
    wr(z, BIOS_SCRATCH + 16, 0x55)
    assert rd(z, BIOS_SCRATCH + 16) == 0
    # Indirect access: video memory with bit 31, registers without.
    wr(z, MM_INDEX, 0x8000_0010)
    wr(z, MM_DATA, 0xcafef00d)
    assert z.readl(VRAM + 0x10) == 0xcafef00d
    wr(z, MM_DATA + 2, 0x77, 1)
    assert z.readb(VRAM + 0x10) == 0x77
    wr(z, MM_INDEX, 0x8000_0000 | ((16 << 20) - 4))
    wr(z, MM_DATA, 0x12345678)  # the last word
    assert z.readl(VRAM + (16 << 20) - 4) == 0x12345678
    wr(z, MM_INDEX, 0x8000_0000 | (16 << 20))
    wr(z, MM_DATA, 0x12345678)  # past the end: ignored, and reads give 0
    assert rd(z, MM_DATA) == 0
    wr(z, MM_INDEX, BIOS_SCRATCH)
    assert rd(z, MM_DATA) == 0x1122aa44
    # The palette, one colour in one write.
    wr(z, PALETTE_INDEX, 0x05)
    wr(z, PALETTE_DATA, 0x00112233)
    wr(z, PALETTE_INDEX, 0x05 << 16)
    assert [rd(z, PALETTE_DATA) for _ in range(3)] == [0x11, 0x22, 0x33]
    # The cursor lock shows in the top bit of the position.
    wr(z, CUR_HORZ_VERT_POSN, 0x8010_0020)
    assert rd(z, CUR_HORZ_VERT_POSN) == 0x8010_0020
    assert rd(z, CUR_HORZ_VERT_POSN + 3, 1) & 0x80
    wr(z, CUR_HORZ_VERT_POSN, 0x0010_0020)
    assert rd(z, CUR_OFFSET) & 0x8000_0000 == 0
    # The vertical-blank status is set at once and cleared by writing it.
    wr(z, GEN_INT_CNTL, 1)
    assert rd(z, GEN_INT_STATUS) & 1
    wr(z, GEN_INT_STATUS, 1)
    assert rd(z, GEN_INT_STATUS) & 1 == 0
    wr(z, GEN_INT_CNTL, 0)


def test_mode_switch(vm, tmp_path):
    z = vm.ztest
    z.write(VRAM, struct.pack("<I", 0x00abcdef) * 640 * 2)
    wr(z, CRTC_GEN_CNTL, (1 << 24) | (1 << 25) | 0x600)
    assert rd(z, CRTC_H_TOTAL_DISP) == 0x004f_0000
    assert rd(z, CRTC_V_TOTAL_DISP) == 0x01df_0000
    # The display shows once the attribute controller's display bit is set, as CRTC_EXT_CNTL does.
    wr(z, 0x54, 0)
    shot = screendump(vm, tmp_path)
    assert shot[:2] == (640, 480)
    assert pixel(shot, 3, 1) == (0xab, 0xcd, 0xef)


def setup_2d(z, bpp_code=6, pitch=80):
    wr(z, DP_DATATYPE, bpp_code)
    wr(z, DEFAULT_OFFSET, 0)
    wr(z, DEFAULT_PITCH, pitch)  # 8-pixel units on the Rage 128 Pro


def test_2d_fill_and_copy(vm):
    z = vm.ztest
    setup_2d(z)
    stride = 640 * 4
    # A brush fill of 20 x 5 at (5, 10), top to bottom.
    wr(z, DP_MIX, 0xf0 << 16)
    wr(z, DP_CNTL, 3)
    wr(z, DP_BRUSH_FRGD_CLR, 0x00ff_0000)
    wr(z, DST_Y_X, (10 << 16) | 5)
    wr(z, DST_HEIGHT_WIDTH, (5 << 16) | 20)
    assert z.readl(VRAM + 10 * stride + 5 * 4) == 0x00ff_0000
    assert z.readl(VRAM + 14 * stride + 24 * 4) == 0x00ff_0000
    assert z.readl(VRAM + 14 * stride + 25 * 4) == 0
    assert z.readl(VRAM + 15 * stride + 5 * 4) == 0
    assert (rd(z, DST_X), rd(z, DST_Y)) == (5, 15)

    # A copy right to left: destination x 99 and width 100 start at x 0, which stays.
    z.write(VRAM + 100 * stride, bytes(range(256)) * 2)
    wr(z, DP_MIX, 0xcc << 16)
    wr(z, DP_CNTL, 2)
    wr(z, SRC_Y_X, (100 << 16) | 99)
    wr(z, DST_Y_X, (200 << 16) | 99)
    wr(z, DST_HEIGHT_WIDTH, (1 << 16) | 100)
    assert z.read(VRAM + 200 * stride, 400) == (bytes(range(256)) * 2)[:400]
    assert rd(z, DST_X) == 0

    # An overlapping copy one pixel to the right, right to left, comes out whole.
    line = bytes(range(64))
    z.write(VRAM + 300 * stride, line)
    wr(z, SRC_Y_X, (300 << 16) | 15)
    wr(z, DST_Y_X, (300 << 16) | 16)
    wr(z, DP_CNTL, 2)
    wr(z, DST_HEIGHT_WIDTH, (1 << 16) | 16)
    assert z.read(VRAM + 300 * stride, 68) == line[:4] + line[:64]

    # Blackness fills with palette entry 0 as the guest wrote it.
    wr(z, PALETTE_INDEX, 0)
    wr(z, PALETTE_DATA, 0x00010203)
    wr(z, DP_MIX, 0x00 << 16)
    wr(z, DP_CNTL, 3)
    wr(z, DST_Y_X, (400 << 16) | 0)
    wr(z, DST_HEIGHT_WIDTH, (1 << 16) | 1)
    assert z.readl(VRAM + 400 * stride) == 0xff01_0203


def test_2d_refusals(vm):
    z = vm.ztest
    setup_2d(z)
    wr(z, DP_MIX, 0xf0 << 16)
    wr(z, DP_CNTL, 3)
    wr(z, DP_BRUSH_FRGD_CLR, 0xffff_ffff)
    stride = 640 * 4
    last_line = (16 << 20) // stride - 1
    # The last lines of video memory: one line fits, two do not.
    wr(z, DST_Y_X, (last_line << 16) | 0)
    wr(z, DST_HEIGHT_WIDTH, (1 << 16) | 8)
    assert z.readl(VRAM + last_line * stride) == 0xffff_ffff
    z.writel(VRAM + last_line * stride, 0)
    for y, h, w in ((last_line, 2, 8), (0x3fff, 1, 1), (0, 0x3fff, 0x3fff)):
        wr(z, DST_Y_X, (y << 16) | 0)
        wr(z, DST_HEIGHT_WIDTH, (h << 16) | w)
        assert z.readl(VRAM + last_line * stride) == 0
        assert z.readl(VRAM) == 0
    # Bottom to top from line 0 wraps to a huge start and is refused.
    wr(z, DP_CNTL, 1)
    wr(z, DST_Y_X, 0)
    wr(z, DST_HEIGHT_WIDTH, (4 << 16) | 4)
    assert z.readl(VRAM) == 0
    # No datatype, a zero pitch, an unknown operation.
    wr(z, DP_CNTL, 3)
    for setting in ((DP_DATATYPE, 0), (DEFAULT_PITCH, 0), (DP_MIX, 0x66 << 16)):
        setup_2d(z)
        wr(z, DP_MIX, 0xf0 << 16)
        wr(z, *setting)
        wr(z, DST_Y_X, 0)
        wr(z, DST_HEIGHT_WIDTH, (1 << 16) | 1)
        assert z.readl(VRAM) == 0, setting


class Ddc:
    """An I2C master on the card's DDC pins: GPIO_MONID on the Rage 128 Pro, GPIO_DVI_DDC on the Radeon."""

    def __init__(self, z, rage128):
        self.z = z
        self.reg, self.k, self.extra = (0x68, 1, 1 << 25) if rage128 else (0x64, 0, 0)

    def lines(self, scl, sda):
        k = self.k
        value = self.extra
        if not scl:
            value |= 1 << (k + 17)  # driven low
        if not sda:
            value |= 1 << (k + 16)
        wr(self.z, self.reg, value)
        return (rd(self.z, self.reg) >> (k + 8)) & 1

    def start(self):
        self.lines(1, 1)
        self.lines(1, 0)
        self.lines(0, 0)

    def stop(self):
        self.lines(0, 0)
        self.lines(1, 0)
        self.lines(1, 1)

    def write(self, byte):
        for bit in range(7, -1, -1):
            level = (byte >> bit) & 1
            self.lines(0, level)
            self.lines(1, level)
            self.lines(0, level)
        self.lines(0, 1)
        ack = self.lines(1, 1) == 0
        self.lines(0, 1)
        return ack

    def read(self, last):
        byte = 0
        for _ in range(8):
            self.lines(0, 1)
            byte = byte << 1 | self.lines(1, 1)
        self.lines(0, 1 if last else 0)
        self.lines(1, 1 if last else 0)
        self.lines(0, 1 if last else 0)
        return byte


@pytest.mark.parametrize("options, rage128", [("", True), (",model=rv100", False)])
def test_ddc_gives_the_edid(launch, options, rage128):
    vm = start(launch, options)
    ddc = Ddc(vm.ztest, rage128)
    ddc.start()
    assert ddc.write(0xa0)
    assert ddc.write(0x00)
    ddc.start()
    assert ddc.write(0xa1)
    header = bytes(ddc.read(last=i == 7) for i in range(8))
    ddc.stop()
    assert header == b"\x00\xff\xff\xff\xff\xff\xff\x00"


def test_guest_cursor_is_painted_into_the_frame(launch, tmp_path):
    vm = start(launch, ",guest_hwcursor=on")
    z = vm.ztest
    z.write(VRAM, struct.pack("<I", 0x00404040) * 640 * 16)
    # Row 0: pixels 0-3 colour 1, 4-5 unchanged, 6-7 inverted, the rest unchanged; row 1 colour 0.
    pattern = bytearray(16 * 64)
    pattern[0:8] = b"\x0f" + b"\xff" * 7
    pattern[8:16] = b"\xf3" + b"\x00" * 7
    cursor = 0x10_0000
    z.write(VRAM + cursor, bytes(pattern))
    wr(z, CUR_OFFSET, cursor)
    wr(z, CUR_HORZ_VERT_POSN, (16 << 16) | 8)
    wr(z, 0x26c, 0x0000ff)  # CUR_CLR0
    wr(z, 0x270, 0x00ff00)  # CUR_CLR1
    wr(z, CRTC_GEN_CNTL, (1 << 24) | (1 << 25) | (1 << 16) | 0x600)
    wr(z, 0x54, 0)
    shot = screendump(vm, tmp_path)
    assert shot[:2] == (640, 480)
    assert [pixel(shot, 16 + x, 8) for x in (0, 3, 4, 5, 6, 7, 8)] == \
        [(0, 0xff, 0)] * 2 + [(0x40, 0x40, 0x40)] * 2 + [(0xbf, 0xbf, 0xbf)] * 2 + [(0x40, 0x40, 0x40)]
    assert pixel(shot, 16, 9) == (0, 0, 0xff)
    assert pixel(shot, 16 + 63, 9) == (0, 0, 0xff)
    assert pixel(shot, 16 + 64, 9) == (0x40, 0x40, 0x40)
    # Switched off, the lines it covered are drawn without it.
    wr(z, CRTC_GEN_CNTL, (1 << 24) | (1 << 25) | 0x600)
    assert pixel(screendump(vm, tmp_path), 16, 9) == (0x40, 0x40, 0x40)


@pytest.mark.parametrize("options", ["", ",model=rv100"])
def test_random_2d_operations_stay_inside_video_memory(launch, options):
    """Copies and fills with random offsets, pitches, coordinates and directions: the card keeps running. In a
    sanitizer build an access outside video memory stops the process here."""
    import random
    vm = start(launch, options + ",vgamem_mb=16")
    z = vm.ztest
    rng = random.Random(0x5159)
    choices = (0, 1, 8, 0x3ff0, 0x3fff, 0xfff0_0000, 0xffff_ffff)
    for _ in range(300):
        for reg in (DST_OFFSET, DST_PITCH, 0x1428, 0x142c, SRC_Y_X, DST_Y_X, DEFAULT_OFFSET, DEFAULT_PITCH,
                    0x146c, 0x15ac, 0x15b0):
            wr(z, reg, rng.choice(choices + (rng.randrange(1 << 32),)))
        wr(z, DP_DATATYPE, rng.choice((2, 3, 4, 5, 6, 0, 7)))
        wr(z, DP_MIX, rng.choice((0xcc, 0xf0, 0x00, 0xff, 0x5a)) << 16)
        wr(z, DP_CNTL, rng.randrange(4))
        wr(z, DST_HEIGHT_WIDTH, rng.randrange(1 << 32))
    assert rd(z, 0xe40) == 64


def test_host_cursor_reaches_the_client(launch):
    vm = start(launch, f" -vnc {vnc_address()}")
    z = vm.ztest
    # 64 x 64, rows of 8 mask bytes then 8 colour bytes: row 0 has pixels 0-3 in colour 1, the rest clear.
    pattern = bytearray(b"\xff" * 8 + bytes(8)) * 64
    pattern[0] = 0x0f
    pattern[8] = 0xf0
    cursor = 0x10_0000
    z.write(VRAM + cursor, bytes(pattern))
    wr(z, 0x26c, 0x0000ff)  # CUR_CLR0
    wr(z, 0x270, 0xff0000)  # CUR_CLR1
    wr(z, CUR_OFFSET, cursor)
    client = RfbClient(vnc_port(vm))
    wr(z, CRTC_GEN_CNTL, 1 << 16)
    hot_x, hot_y, w, h, pixels, mask = client.next_cursor()
    assert (w, h) == (64, 64)
    assert mask[:8] == b"\xf0" + bytes(7)
    assert mask[8:] == bytes(8 * 63)
    assert [p & 0xffffff for p in pixels[:4]] == [0xff0000] * 4
    client.close()
