"""bochs-display on the virt board's PCI Express bus: its registers, the modes a guest programs and what a
screen dump shows of the framebuffer."""

import struct

import pytest

from harness import run_zova
from harness.pci import find_function

VRAM = 0x1000_0000
MMIO = 0x1200_0000
VBE = MMIO + 0x500
QEXT = MMIO + 0x600
XRES, YRES, BPP, ENABLE, VIRT_WIDTH, X_OFFSET, Y_OFFSET = 1, 2, 3, 4, 6, 8, 9


def start(launch, options=""):
    vm = launch(f"-M virt -cpu cortex-a57 -m 128M -nodefaults -device bochs-display{options}", ztest=True)
    z = vm.ztest
    vm.config = find_function(z, 0x1111_1234, "bochs-display")
    z.writel(vm.config + 0x10, VRAM)
    z.writel(vm.config + 0x18, MMIO)
    z.writew(vm.config + 0x04, 0x2)
    return vm


@pytest.fixture
def vm(launch):
    return start(launch)


def vbe(z, index, value=None):
    if value is None:
        return z.readw(VBE + 2 * index)
    z.writew(VBE + 2 * index, value)


def set_mode(z, width, height, bpp, extra=None):
    """Enables a mode; `extra` sets the virtual width and the offsets, which are 0 otherwise."""
    vbe(z, ENABLE, 0)
    registers = {VIRT_WIDTH: 0, X_OFFSET: 0, Y_OFFSET: 0, **(extra or {})}
    for index, value in ((XRES, width), (YRES, height), (BPP, bpp), *registers.items()):
        vbe(z, index, value)
    vbe(z, ENABLE, 1)


def screendump(vm, tmp_path):
    target = tmp_path / "shot.ppm"
    assert vm.zmp("screendump", filename=str(target)) == {}
    magic, size, depth, pixels = target.read_bytes().split(b"\n", 3)
    assert (magic, depth) == (b"P6", b"255")
    width, height = map(int, size.split())
    assert len(pixels) == width * height * 3
    return width, height, pixels


def pixel(shot, x, y):
    width, _, pixels = shot
    return tuple(pixels[3 * (y * width + x):3 * (y * width + x) + 3])


def test_registers(vm):
    z = vm.ztest
    assert z.readl(vm.config + 0x08) == 0x0380_0002
    assert vbe(z, 0) == 0xb0c5
    assert vbe(z, 10) == 256  # 16 MiB in 64 KiB units
    # The registers keep whatever they are given; past them there is nothing.
    vbe(z, XRES, 12345)
    assert vbe(z, XRES) == 12345
    vbe(z, 11, 7)
    assert vbe(z, 11) == 0xffff
    vbe(z, 10, 7)
    assert vbe(z, 10) == 256
    assert z.readb(VBE + 2) == 12345 & 0xff
    assert z.readl(VBE + 2) == 12345
    # The extended registers: their size and the framebuffer's byte order.
    assert z.readl(QEXT) == 8
    assert z.readl(QEXT + 4) == 0x1e1e1e1e
    z.writel(QEXT + 4, 0x12345678)
    assert z.readl(QEXT + 4) == 0x1e1e1e1e
    z.writel(QEXT + 4, 0xbebebebe)
    assert z.readl(QEXT + 4) == 0xbebebebe
    # The EDID blob, read-only, and all ones where BAR 2 has nothing.
    assert z.read(MMIO, 8) == b"\x00\xff\xff\xff\xff\xff\xff\x00"
    assert z.readb(MMIO + 126) == 1
    z.writel(MMIO, 0)
    assert z.readl(MMIO) == 0xffffff00
    assert z.readl(MMIO + 0x800) == 0xffffffff
    assert z.readw(MMIO + 0x1000 - 2) == 0xffff


def test_modes_and_dirty_lines(vm, tmp_path):
    z = vm.ztest
    z.write(VRAM, b"".join(struct.pack("<I", (x & 0xff) << 16 | (y & 0xff) << 8 | 0x40) for y in range(64)
                           for x in range(80)))
    # Virtual width 80: lines are 320 bytes apart.
    set_mode(z, 64, 64, 32, {VIRT_WIDTH: 80})
    shot = screendump(vm, tmp_path)
    assert shot[:2] == (64, 64)
    assert [pixel(shot, x, y) for x, y in ((0, 0), (63, 0), (5, 63))] == [(0, 0, 0x40), (63, 0, 0x40), (5, 63, 0x40)]

    # A write to the frame shows at the next refresh.
    z.writel(VRAM + 320 * 10 + 4 * 3, 0x00ff0000)
    assert pixel(screendump(vm, tmp_path), 3, 10) == (0xff, 0, 0)

    # 24 bits per pixel, too small a mode, offsets past the end of VRAM, or 16-bit lines that are no whole
    # number of words: the picture stays.
    for width, height, bpp, extra in ((64, 64, 24, {}), (63, 64, 32, {}), (64, 32, 32, {}),
                                      (65, 64, 16, {}), (64, 64, 16, {VIRT_WIDTH: 67}),
                                      (1024, 1024, 32, {Y_OFFSET: 4096 - 1023}),
                                      (1024, 1024, 32, {X_OFFSET: 1, Y_OFFSET: 3072})):
        set_mode(z, width, height, bpp, extra)
        assert screendump(vm, tmp_path)[:2] == (64, 64), (width, height, bpp, extra)

    # A virtual width below the x resolution is ignored, and the offsets move the frame.
    set_mode(z, 80, 64, 32, {VIRT_WIDTH: 16, Y_OFFSET: 1})
    shot = screendump(vm, tmp_path)
    assert shot[:2] == (80, 64)
    assert pixel(shot, 7, 0) == (7, 1, 0x40)

    # Swapping the byte order of the framebuffer: the same word, read the other way round.
    z.writel(QEXT + 4, 0xbebebebe)
    z.writel(VRAM + 320, 0x11223300)
    assert pixel(screendump(vm, tmp_path), 0, 0) == (0x33, 0x22, 0x11)
    z.writel(QEXT + 4, 0x1e1e1e1e)
    assert pixel(screendump(vm, tmp_path), 0, 0) == (0x22, 0x33, 0x00)

    # 16 bits per pixel.
    z.writew(VRAM, 0xf800)
    z.writew(VRAM + 2, 0x001f)
    set_mode(z, 64, 64, 16)
    shot = screendump(vm, tmp_path)
    assert shot[:2] == (64, 64)
    assert (pixel(shot, 0, 0), pixel(shot, 1, 0)) == ((0xff, 0, 0), (0, 0, 0xff))


def test_video_memory_sizes(launch):
    vm = start(launch, ",vgamem=5M,edid=off")
    assert vbe(vm.ztest, 10) == 128
    assert vm.ztest.readl(MMIO) == 0xffffffff
    for size, message in (("3M", "bochs-display: video memory too small"),
                          ("257M", "bochs-display: video memory too big")):
        result = run_zova(f"-M virt -nodefaults -display none -S -device bochs-display,vgamem={size}")
        assert result.returncode == 1
        assert message in result.stderr, result.stderr
