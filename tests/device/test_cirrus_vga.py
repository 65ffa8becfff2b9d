"""cirrus-vga on the virt board: the register file with its extensions and hidden DAC, the linear window, the
bit-blit engine with each raster operation and with hostile rectangles, CPU-to-video blits, the hardware
cursor in a screen dump, and the saved state."""

import struct

import pytest

from harness import run_zova
from harness.pci import find_function
from harness.waiting import wait_for_migration, wait_until

PIO = 0x3eff_0000
LFB = 0x1000_0000
MMIO = 0x1400_0000
BLT = MMIO + 0x100
MACHINE = "-M virt -cpu cortex-a57 -m 128M -nodefaults"

# Offsets of the blitter registers in the register block.
BGCOLOR, FGCOLOR, WIDTH, HEIGHT, DPITCH, SPITCH, DADDR, SADDR = 0x00, 0x04, 0x08, 0x0a, 0x0c, 0x0e, 0x10, 0x14
WRITEMASK, MODE, ROP, MODEEXT, TRANSP, STATUS = 0x17, 0x18, 0x1a, 0x1b, 0x1c, 0x40


def find(z):
    return find_function(z, 0x00b8_1013, "cirrus-vga")


def start(launch, options="", extra=""):
    vm = launch(f"{MACHINE} -device cirrus-vga{options} {extra}", ztest=True)
    z = vm.ztest
    vm.config = find(z)
    z.writel(vm.config + 0x10, LFB)
    z.writel(vm.config + 0x14, MMIO)
    z.writew(vm.config + 0x04, 0x3)
    z.writeb(PIO + 0x3c2, 0x01)  # colour block
    return vm


@pytest.fixture
def vm(launch):
    return start(launch)


def sr(z, index, value=None):
    z.writeb(PIO + 0x3c4, index)
    if value is None:
        return z.readb(PIO + 0x3c5)
    z.writeb(PIO + 0x3c5, value)


def gr(z, index, value=None):
    z.writeb(PIO + 0x3ce, index)
    if value is None:
        return z.readb(PIO + 0x3cf)
    z.writeb(PIO + 0x3cf, value)


def cr(z, index, value=None):
    z.writeb(PIO + 0x3d4, index)
    if value is None:
        return z.readb(PIO + 0x3d5)
    z.writeb(PIO + 0x3d5, value)


def mode(z, width, height, sr07=0x01, pitch=None):
    """An SVGA mode of `width` x `height` with the depth that SR07 selects; `pitch` in bytes."""
    bytes_pp = {0x01: 1, 0x05: 3, 0x09: 4}.get(sr07, 2)
    pitch = pitch or width * bytes_pp
    sr(z, 0x07, sr07)
    gr(z, 0x05, 0x40)
    gr(z, 0x06, 0x01)
    cr(z, 0x11, 0x00)
    cr(z, 0x01, width // 8 - 1)
    cr(z, 0x12, (height - 1) & 0xff)
    cr(z, 0x07, 0x10 | ((height - 1) >> 7 & 0x02) | ((height - 1) >> 3 & 0x40))
    cr(z, 0x09, 0x40)
    cr(z, 0x13, (pitch // 8) & 0xff)
    cr(z, 0x1b, (pitch // 8) >> 4 & 0x10)
    cr(z, 0x17, 0xc3)
    cr(z, 0x18, 0xff)
    z.readb(PIO + 0x3da)
    z.writeb(PIO + 0x3c0, 0x20)


def blit(z, width, height, dpitch, spitch, daddr, saddr=0, mode_=0, rop=0x0d, modeext=0, writemask=0):
    regs = [(WIDTH, width - 1, 2), (HEIGHT, height - 1, 2), (DPITCH, dpitch, 2), (SPITCH, spitch, 2),
            (SADDR, saddr, 3), (MODE, mode_, 1), (ROP, rop, 1), (MODEEXT, modeext, 1), (WRITEMASK, writemask, 1),
            (DADDR, daddr, 3)]
    for offset, value, size in regs:
        for i in range(size):
            z.writeb(BLT + offset + i, (value >> (8 * i)) & 0xff)
    z.writeb(BLT + STATUS, 0x02)


def screendump(vm, tmp_path):
    target = tmp_path / "shot.ppm"
    assert vm.zmp("screendump", filename=str(target)) == {}
    magic, size, depth, pixels = target.read_bytes().split(b"\n", 3)
    width, height = map(int, size.split())
    return width, height, pixels


def pixel(shot, x, y):
    width, _, pixels = shot
    return tuple(pixels[3 * (y * width + x):3 * (y * width + x) + 3])


def test_identity_and_register_file(vm):
    z = vm.ztest
    assert z.readl(vm.config + 0x08) == 0x0300_0000
    # The extension unlock register.
    sr(z, 0x06, 0x92)
    assert sr(z, 0x06) == 0x12
    sr(z, 0x06, 0x16)
    assert sr(z, 0x06) == 0x0f
    # The cursor position takes bits 0-2 from the index.
    sr(z, 0xb0, 0x40)
    assert sr(z, 0x10) == 0x40
    # GR00 reads back whole; GR21 keeps 5 bits; GR18 is read-only.
    gr(z, 0x00, 0xab)
    assert gr(z, 0x00) == 0xab
    gr(z, 0x21, 0xff)
    assert gr(z, 0x21) == 0x1f
    gr(z, 0x18, 0x00)
    assert gr(z, 0x18) == 0x0f
    # Registers without a function read what they hold and ignore writes; past the blitter's there are none.
    gr(z, 0x0c, 0x12)
    assert gr(z, 0x0c) == 0x00
    assert gr(z, 0x3a) == 0xff
    # The part id, and a read of the mono block while the colour one is selected.
    assert cr(z, 0x27) == 0xb8
    assert z.readb(PIO + 0x3b5) == 0xff
    # CRTC protection leaves only bit 4 of CR07.
    cr(z, 0x07, 0x00)
    cr(z, 0x11, 0x80)
    cr(z, 0x07, 0xff)
    assert cr(z, 0x07) == 0x10
    cr(z, 0x11, 0x00)
    # The memory size and the register block through BAR 1.
    assert sr(z, 0x15) == 0x04
    z.writeb(MMIO + 0x0e, 0x09)  # GR index and data through the remapped ports
    z.writeb(MMIO + 0x0f, 0x5a)
    assert gr(z, 0x09) == 0x5a
    assert z.readb(MMIO + 0x30) == 0  # past the ports


def test_hidden_dac(vm):
    z = vm.ztest
    z.writeb(PIO + 0x3c6, 0x01)  # ignored after reset
    z.readb(PIO + 0x3c8)
    assert [z.readb(PIO + 0x3c6) for _ in range(5)] == [0xff] * 4 + [0x00]
    z.readb(PIO + 0x3c8)
    for _ in range(4):
        z.readb(PIO + 0x3c6)
    z.writeb(PIO + 0x3c6, 0x01)
    z.readb(PIO + 0x3c8)
    assert [z.readb(PIO + 0x3c6) for _ in range(5)] == [0xff] * 4 + [0x01]


def test_hidden_palette(vm):
    z = vm.ztest
    # With SR12 bit 1 the DAC data port reaches the 16 entries of the hidden palette, by the low index bits.
    sr(z, 0x12, 0x02)
    z.writeb(PIO + 0x3c8, 0x1f)
    for c in (1, 2, 3):
        z.writeb(PIO + 0x3c9, c)
    z.writeb(PIO + 0x3c7, 0x0f)
    assert [z.readb(PIO + 0x3c9) for _ in range(3)] == [1, 2, 3]
    sr(z, 0x12, 0x00)
    z.writeb(PIO + 0x3c7, 0x1f)
    assert [z.readb(PIO + 0x3c9) for _ in range(3)] == [0, 0, 0]
    z.writeb(PIO + 0x3c7, 0x0f)
    assert [z.readb(PIO + 0x3c9) for _ in range(3)] == [0, 0, 0]


def test_modes_in_the_screen_dump(vm, tmp_path):
    z = vm.ztest
    mode(z, 64, 32, 0x09)
    z.write(LFB, struct.pack("<I", 0x00123456) * 64 * 32)
    shot = screendump(vm, tmp_path)
    assert shot[:2] == (64, 32)
    assert pixel(shot, 10, 10) == (0x12, 0x34, 0x56)
    # 16 bits a pixel once the hidden DAC says so; 15 before.
    mode(z, 64, 32, 0x07)
    z.write(LFB, struct.pack("<H", 0xf800) * 64 * 32)
    assert pixel(screendump(vm, tmp_path), 0, 0) == (0xf0, 0x00, 0x00)  # drawn by the card as 1:5:5:5
    z.readb(PIO + 0x3c8)
    for _ in range(4):
        z.readb(PIO + 0x3c6)
    z.writeb(PIO + 0x3c6, 0x01)
    assert pixel(screendump(vm, tmp_path), 0, 0) == (0xff, 0x00, 0x00)  # shared as 5:6:5


def vram(z, addr, length):
    return z.read(LFB + addr, length)


ROPS = {0x00: lambda s, d: 0, 0x05: lambda s, d: s & d, 0x06: lambda s, d: d, 0x09: lambda s, d: s & ~d & 0xff,
        0x0b: lambda s, d: ~d & 0xff, 0x0d: lambda s, d: s, 0x0e: lambda s, d: 0xff,
        0x50: lambda s, d: ~s & d & 0xff, 0x59: lambda s, d: s ^ d, 0x6d: lambda s, d: s | d,
        0x90: lambda s, d: (~s | ~d) & 0xff, 0x95: lambda s, d: ~(s ^ d) & 0xff,
        0xad: lambda s, d: (s | ~d) & 0xff, 0xd0: lambda s, d: ~s & 0xff, 0xd6: lambda s, d: (~s | d) & 0xff,
        0xda: lambda s, d: ~s & ~d & 0xff, 0x33: lambda s, d: d}


def test_raster_operations_on_copies(vm):
    z = vm.ztest
    mode(z, 64, 32)
    src = bytes(range(0, 256, 7))[:32]
    dst = bytes((i * 37 + 11) & 0xff for i in range(32))
    for rop, op in ROPS.items():
        z.write(LFB + 0x1000, src)
        z.write(LFB + 0x2000, dst)
        blit(z, 16, 2, 16, 16, 0x2000, 0x1000, rop=rop)
        assert z.readb(BLT + STATUS) & 0x13 == 0
        assert vram(z, 0x2000, 32) == bytes(op(s, d) for s, d in zip(src, dst)), hex(rop)


def test_fills_expansions_and_patterns(vm):
    z = vm.ztest
    mode(z, 64, 32)
    # Solid fill at 8 bpp: 2 lines of 100 bytes with a pitch of 1024.
    z.write(LFB + 0x10000, bytes(2048))
    z.writeb(BLT + FGCOLOR, 0x5a)
    blit(z, 100, 2, 1024, 0, 0x10000, mode_=0xc0, modeext=0x04)
    assert vram(z, 0x10000, 101) == b"\x5a" * 100 + b"\x00"
    assert vram(z, 0x10000 + 1024, 101) == b"\x5a" * 100 + b"\x00"
    assert z.readb(BLT + STATUS) & 0x13 == 0

    # Colour expansion at 16 bpp, one pixel skipped: source bits 0xc0 give the foreground to pixel 1 only.
    z.write(LFB + 0x20000, bytes(32))
    z.writeb(LFB + 0x30000, 0xc0)
    for offset, value in ((BGCOLOR, 0x11), (0x01, 0x22), (FGCOLOR, 0x33), (0x05, 0x44)):
        z.writeb(BLT + offset, value)
    blit(z, 16, 1, 32, 1, 0x20000, 0x30000, mode_=0x90, writemask=1)
    assert vram(z, 0x20000, 16) == b"\x00\x00" + b"\x33\x44" + b"\x11\x22" * 6

    # Transparent expansion, inverted: background where the bits are 0.
    z.write(LFB + 0x20000, bytes(8))
    z.writeb(LFB + 0x30000, 0xf0)
    z.writeb(BLT + BGCOLOR, 0x77)
    blit(z, 8, 1, 8, 1, 0x20000, 0x30000, mode_=0x88, modeext=0x02)
    assert vram(z, 0x20000, 8) == bytes(4) + b"\x77" * 4

    # Pattern fill at 8 bpp with three bytes skipped. A pattern in video memory starts at its 64-byte
    # boundary, so at its first line.
    pattern = bytes(range(64))
    z.write(LFB + 0x40000, pattern)
    z.write(LFB + 0x20000, bytes(16))
    blit(z, 8, 2, 8, 8, 0x20000, 0x40000 + 3, mode_=0x40, writemask=3)
    assert vram(z, 0x20000, 16) == bytes(3) + pattern[3:8] + bytes(3) + pattern[11:16]

    # A pattern at 16 bpp is read from the address rounded down to its size.
    mode(z, 64, 32, 0x07)
    z.write(LFB + 0x1200, bytes(range(128)))
    z.write(LFB + 0x20000, bytes(4))
    blit(z, 4, 1, 4, 4, 0x20000, 0x1234 & ~7, mode_=0x50)
    assert vram(z, 0x20000, 4) == bytes(range(4))


def test_transparent_expansions_at_24_bpp_skip_bytes(vm):
    z = vm.ztest
    mode(z, 64, 32)
    for offset, value in ((FGCOLOR, 0x33), (FGCOLOR + 1, 0x44), (FGCOLOR + 2, 0x55)):
        z.writeb(BLT + offset, value)
    fg, kept = b"\x33\x44\x55", b"\xee" * 3
    # The skip counts bytes at 24 bpp: 3 of them leave out pixel 0, and bit 6 of the source is pixel 1's.
    z.write(LFB + 0x20000, b"\xee" * 12)
    z.writeb(LFB + 0x30000, 0xa0)
    blit(z, 12, 1, 12, 1, 0x20000, 0x30000, mode_=0xa8, writemask=3)
    assert vram(z, 0x20000, 12) == kept + kept + fg + kept
    # 24 bytes are 8 pixels: a whole source byte is skipped, and pixel 8 is bit 7 of the next.
    z.write(LFB + 0x20000, b"\xee" * 36)
    z.write(LFB + 0x30000, b"\x00\x80")
    blit(z, 36, 1, 36, 2, 0x20000, 0x30000, mode_=0xa8, writemask=24)
    assert vram(z, 0x20000, 36) == kept * 8 + fg + kept * 3
    # From a pattern, a byte for each line.
    z.write(LFB + 0x20000, b"\xee" * 24)
    z.write(LFB + 0x40000, bytes([0xa0, 0x50]) + bytes(6))
    blit(z, 12, 2, 12, 8, 0x20000, 0x40000, mode_=0xe8, writemask=3)
    assert vram(z, 0x20000, 24) == kept + kept + fg + kept + kept + fg + kept + fg


def test_hostile_blits_are_refused(vm):
    z = vm.ztest
    mode(z, 64, 32)
    size = 4 << 20
    z.write(LFB + size - 16, b"\x01" * 16)
    z.writeb(BLT + FGCOLOR, 0xee)
    # A fill that ends exactly at the end of video memory is taken; one byte further is refused.
    blit(z, 16, 1, 16, 0, size - 16, mode_=0xc0, modeext=0x04)
    assert vram(z, size - 16, 16) == b"\xee" * 16
    z.write(LFB, b"\x01" * 16)
    for width, height, dpitch, daddr in ((16, 2, 16, size - 31), (8192, 8192, 8191, 0), (16, 1, 0, 0),
                                         (8192, 2, 0x1fff, size - 8192)):
        blit(z, width, height, dpitch, 0, daddr, mode_=0xc0, modeext=0x04)
        assert z.readb(BLT + STATUS) & 0x13 == 0
        assert vram(z, 0, 16) == b"\x01" * 16
    # Backwards, starting below the start of memory.
    blit(z, 16, 4, 16, 16, 10, 10, mode_=0x01)
    # Copies with a source past the end, or a source pitch of 0.
    blit(z, 64, 64, 64, 64, 0, size - 64)
    blit(z, 16, 2, 16, 0, 0, 0x100)
    assert vram(z, 0, 16) == b"\x01" * 16
    # The refused kinds.
    for mode_ in (0x06, 0x02, 0x28):
        blit(z, 16, 1, 16, 16, 0, 0x100, mode_=mode_)
        assert z.readb(BLT + STATUS) & 0x13 == 0
    assert vram(z, 0, 16) == b"\x01" * 16
    assert "memory-to-memory copy requested" not in vm.output  # an unimplemented-feature message, off by default


def test_cpu_to_video(vm):
    z = vm.ztest
    mode(z, 64, 32)
    z.write(LFB + 0x8000, bytes(64 * 3))
    # 10 bytes wide, 3 lines: 12 bytes a line, written into the linear window.
    blit(z, 10, 3, 64, 0, 0x8000, mode_=0x04)
    assert z.readb(BLT + STATUS) & 0x01
    data = bytes(range(1, 37))
    for i, byte in enumerate(data[:12]):
        z.writeb(LFB + 0x100000 + i, byte)
    assert vram(z, 0x8000, 12) == data[:10] + bytes(2)
    for i, byte in enumerate(data[12:]):
        z.writeb(LFB + i, byte)
    assert z.readb(BLT + STATUS) & 0x01 == 0
    assert vram(z, 0x8000 + 64, 10) == data[12:22]
    assert vram(z, 0x8000 + 128, 10) == data[24:34]
    # The window is plain memory again.
    z.writeb(LFB + 0x9000, 0x42)
    assert z.readb(LFB + 0x9000) == 0x42

    # A pattern colour expansion from the CPU takes 8 bytes, then draws the whole rectangle.
    z.write(LFB + 0xa000, bytes(16))
    z.writeb(BLT + FGCOLOR, 0xff)
    z.writeb(BLT + BGCOLOR, 0x00)
    blit(z, 8, 2, 8, 0, 0xa000, mode_=0xc4)
    for byte in (0x80, 0x01, 0, 0, 0, 0, 0, 0):
        z.writeb(LFB, byte)
    assert vram(z, 0xa000, 16) == b"\xff" + bytes(7) + bytes(7) + b"\xff"


def test_blitter_off(launch):
    vm = start(launch, ",blitter=off")
    z = vm.ztest
    z.write(LFB, bytes(16))
    z.writeb(BLT + FGCOLOR, 0x5a)
    blit(z, 16, 1, 16, 0, 0, mode_=0xc0, modeext=0x04)
    assert z.readb(BLT + STATUS) == 0
    assert vram(z, 0, 16) == bytes(16)


def show_cursor(z):
    """A 128 x 64 picture at 32 bits of grey 0x40 with a 32 x 32 cursor at (16, 8)."""
    mode(z, 128, 64, 0x09)
    z.write(LFB, struct.pack("<I", 0x00404040) * 128 * 64)
    # Colours 0 and 1 in the hidden palette.
    sr(z, 0x12, 0x02)
    z.writeb(PIO + 0x3c8, 0)
    for c in (0x20, 0x10, 0x01):
        z.writeb(PIO + 0x3c9, c)
    z.writeb(PIO + 0x3c8, 15)
    for c in (0x3f, 0x3f, 0x3f):
        z.writeb(PIO + 0x3c9, c)
    # A 32 x 32 pattern at 16 KiB below 4 MiB: line 0 pixels 0-7 colour 1, 8-15 colour 0, 16-23 inverted.
    base = (4 << 20) - 16 * 1024
    z.write(LFB + base, bytes(256))
    z.write(LFB + base, b"\xff\x00\xff\x00")
    z.write(LFB + base + 128, b"\xff\xff\x00\x00")
    sr(z, 0x13, 0x00)
    sr(z, 0x10, 2)  # x 16
    sr(z, 0x11, 1)  # y 8
    sr(z, 0x12, 0x01)


def test_hardware_cursor(vm, tmp_path):
    z = vm.ztest
    show_cursor(z)
    shot = screendump(vm, tmp_path)
    assert pixel(shot, 16, 8) == (0xff, 0xff, 0xff)
    assert pixel(shot, 24, 8) == (0x80, 0x40, 0x07)
    assert pixel(shot, 32, 8) == (0xbf, 0xbf, 0xbf)
    assert pixel(shot, 40, 8) == (0x40, 0x40, 0x40)
    assert pixel(shot, 16, 9) == (0x40, 0x40, 0x40)
    # Hidden: the lines it covered are drawn again without it.
    sr(z, 0x12, 0x00)
    assert pixel(screendump(vm, tmp_path), 16, 8) == (0x40, 0x40, 0x40)


def test_saved_state(launch, tmp_path):
    vm = start(launch)
    z = vm.ztest
    mode(z, 64, 32)
    gr(z, 0x00, 0xab)
    gr(z, 0x09, 0x12)
    z.readb(PIO + 0x3c8)
    for _ in range(4):
        z.readb(PIO + 0x3c6)
    z.writeb(PIO + 0x3c6, 0x01)
    stream = tmp_path / "stream"
    vm.zmp("stop")
    vm.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_for_migration(vm, timeout=60)
    destination = launch(f"{MACHINE} -device cirrus-vga", f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    z = destination.ztest
    assert [gr(z, 0x00), gr(z, 0x09), sr(z, 0x07), cr(z, 0x01)] == [0xab, 0x12, 0x01, 7]
    z.readb(PIO + 0x3c8)
    assert [z.readb(PIO + 0x3c6) for _ in range(5)][-1] == 0x01


def test_cursor_after_migration(launch, tmp_path):
    vm = start(launch)
    show_cursor(vm.ztest)
    assert pixel(screendump(vm, tmp_path), 32, 8) == (0xbf, 0xbf, 0xbf)
    stream = tmp_path / "stream"
    vm.zmp("stop")
    vm.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_for_migration(vm, timeout=60)
    destination = launch(f"{MACHINE} -device cirrus-vga", f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    # The shown cursor is drawn on the destination too: its inverting pixels show whatever the palette holds.
    assert pixel(screendump(destination, tmp_path), 32, 8) == (0xbf, 0xbf, 0xbf)
    assert pixel(screendump(destination, tmp_path), 32, 9) == (0x40, 0x40, 0x40)


def test_video_memory_sizes():
    for size in (2, 32):
        result = run_zova(f"{MACHINE} -display none -S -device cirrus-vga,vgamem_mb={size}")
        assert result.returncode == 1
        assert f"Invalid cirrus_vga ram size '{size}'" in result.stderr, result.stderr


def test_linear_window_paths(launch):
    vm = start(launch, ",vgamem_mb=16")
    z = vm.ztest
    mode(z, 64, 32)
    # Write mode 5, 8-bit form: the foreground shadow where a bit is set, the background where not.
    gr(z, 0x00, 0x11)
    gr(z, 0x01, 0xee)
    gr(z, 0x0b, 0x04)
    gr(z, 0x05, 0x45)
    z.writeb(LFB + 0x100, 0xa5)
    assert vram_direct(z, 0x100, 8) == bytes([0xee, 0x11, 0xee, 0x11, 0x11, 0xee, 0x11, 0xee])
    # Mode 4 leaves the clear bits alone.
    gr(z, 0x05, 0x44)
    z.writeb(LFB + 0x100, 0x0f)
    assert vram_direct(z, 0x100, 8) == bytes([0xee, 0x11, 0xee, 0x11, 0xee, 0xee, 0xee, 0xee])
    # The 16-bit form writes two bytes a pixel, the second from GR11.
    gr(z, 0x11, 0x77)
    gr(z, 0x0b, 0x14)
    z.writeb(LFB + 0x20, 0x80)  # scaled by 16: at 0x200
    assert vram_direct(z, 0x200, 4) == b"\xee\x77\x00\x00"
    # Addresses scaled by 8.
    gr(z, 0x05, 0x40)
    gr(z, 0x0b, 0x02)
    z.writeb(LFB + 0x41, 0x5a)
    assert vram_direct(z, 0x208, 1) == b"\x5a"
    gr(z, 0x0b, 0x00)
    # With SR17 = 0x44 the top 256 bytes of every 4 MiB of the window are the blitter registers.
    sr(z, 0x17, 0x44)
    for base in (0x3fff00, 0x7fff00, 0xbfff00, 0xffff00):
        z.writeb(LFB + base + 0x08, 0x34)  # width, low byte
        assert gr(z, 0x20) == 0x34
        assert z.readb(LFB + base + 0x40) == gr(z, 0x31)
        gr(z, 0x20, 0)
    sr(z, 0x17, 0x00)
    assert z.readb(LFB + 0x3fff08) == 0x00  # plain memory again


def vram_direct(z, addr, length):
    """Video memory as the chip's plain window shows it, whatever the write mode is."""
    saved = gr(z, 0x0b), gr(z, 0x05)
    gr(z, 0x0b, 0x00)
    gr(z, 0x05, 0x40)
    data = z.read(LFB + addr, length)
    gr(z, 0x0b, saved[0])
    gr(z, 0x05, saved[1])
    return data


def test_doubled_width_at_the_end_of_video_memory(vm, tmp_path):
    """A 32-bit mode with the planar shift mode and double-width dots is drawn by the card, not shown as it is,
    since the doubled lines would run past the end of video memory."""
    z = vm.ztest
    mode(z, 64, 32, 0x09)
    start = ((4 << 20) - 64 * 4 * 32) // 4
    cr(z, 0x0c, (start >> 8) & 0xff)
    cr(z, 0x0d, start & 0xff)
    cr(z, 0x1b, (cr(z, 0x1b) & ~0x0d) | ((start >> 16) & 1) | (((start >> 17) & 3) << 2))
    cr(z, 0x1d, ((start >> 19) & 1) << 7)
    z.write(LFB + start * 4, struct.pack("<I", 0x00ff_0000) * 64 * 32)
    sr(z, 0x01, 0x08)
    gr(z, 0x05, 0x00)
    shot = screendump(vm, tmp_path)
    assert shot[:2] == (128, 32)
    # Through the 16-colour palette, which is black after reset, rather than as red 32-bit pixels.
    assert pixel(shot, 0, 0) == (0, 0, 0)


def test_random_blits_stay_inside_video_memory(launch):
    """Blits with random registers, the transfer windows fed with random bytes: the card keeps running, and
    what lies past the chip's 4 MiB of an 8 MiB card is never written."""
    import random
    vm = start(launch, ",vgamem_mb=8")
    z = vm.ztest
    mode(z, 64, 32)
    rng = random.Random(5446)
    guard = LFB + (4 << 20)
    z.write(guard, b"\xa5" * 4096)
    for _ in range(300):
        for offset in (WIDTH, WIDTH + 1, HEIGHT, HEIGHT + 1, DPITCH, DPITCH + 1, SPITCH, SPITCH + 1, SADDR,
                       SADDR + 1, SADDR + 2, WRITEMASK, TRANSP, BGCOLOR, FGCOLOR, DADDR, DADDR + 1):
            z.writeb(BLT + offset, rng.randrange(256))
        z.writeb(BLT + MODE, rng.randrange(256))
        z.writeb(BLT + ROP, rng.choice(list(ROPS)))
        z.writeb(BLT + MODEEXT, rng.randrange(8))
        z.writeb(BLT + DADDR + 2, rng.randrange(64))
        z.writeb(BLT + STATUS, 0x02)
        if z.readb(BLT + STATUS) & 0x01:
            # A transfer from the CPU waits: feed it some bytes, then maybe abort it.
            for _ in range(rng.randrange(64)):
                z.writeb(LFB + rng.randrange(4 << 20), rng.randrange(256))
            if rng.randrange(2):
                z.writeb(BLT + STATUS, 0x04)
                z.writeb(BLT + STATUS, 0x00)
    # With no transfer waiting the window is video memory itself again, past the chip's 4 MiB too.
    z.writeb(BLT + STATUS, 0x04)
    z.writeb(BLT + STATUS, 0x00)
    assert z.read(guard, 4096) == b"\xa5" * 4096


def test_cga_line_addressing(vm, tmp_path):
    """An 8-bit mode with CGA line addressing reads odd lines from 0x4000 bytes on, beyond the lines that its
    line offset gives; a change there is redrawn at the next refresh."""
    z = vm.ztest
    mode(z, 64, 8)
    cr(z, 0x17, 0x00)
    z.writeb(PIO + 0x3c8, 1)
    for c in (0x3f, 0x00, 0x00):
        z.writeb(PIO + 0x3c9, c)
    screendump(vm, tmp_path)
    z.writeb(LFB + 0x4000, 1)
    shot = screendump(vm, tmp_path)
    assert pixel(shot, 0, 1) == (0xff, 0, 0)
    assert pixel(shot, 0, 0) == (0, 0, 0)
