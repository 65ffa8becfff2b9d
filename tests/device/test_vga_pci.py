"""The PCI VGA cards on the virt board: identity and BARs, the register BAR with the VGA, VBE and extended
registers, the legacy ports in PCI I/O space, VBE modes at every depth as a screen dump shows them, and
the saved state."""

import struct

import pytest

from harness import run_zova
from harness.waiting import wait_until

ECAM = 0x40_1000_0000
PIO = 0x3eff_0000
VRAM = 0x1000_0000
MMIO = 0x1200_0000
VGAREGS = MMIO + 0x400
VBE = MMIO + 0x500
QEXT = MMIO + 0x600
XRES, YRES, BPP, ENABLE, BANK, VIRT_WIDTH, VIRT_HEIGHT, X_OFFSET, Y_OFFSET = 1, 2, 3, 4, 5, 6, 7, 8, 9
MACHINE = "-M virt -cpu cortex-a57 -m 128M -nodefaults"


def find(z, ident=0x1111_1234):
    for devfn in range(0, 256, 8):
        if z.readl(ECAM + (devfn << 12)) == ident:
            return ECAM + (devfn << 12)
    pytest.fail("no VGA card on the bus")


def start(launch, card="VGA", options="", extra=""):
    vm = launch(f"{MACHINE} -device {card}{options} {extra}", ztest=True)
    z = vm.ztest
    vm.config = find(z)
    z.writel(vm.config + 0x10, VRAM)
    z.writel(vm.config + 0x18, MMIO)
    z.writew(vm.config + 0x04, 0x3)  # I/O and memory decoding
    return vm


@pytest.fixture
def vm(launch):
    return start(launch)


def vbe(z, index, value=None):
    if value is None:
        return z.readw(VBE + 2 * index)
    z.writew(VBE + 2 * index, value)


def set_mode(z, width, height, bpp, noclear=True):
    """Enables a VBE mode, and the display through the attribute controller's index register, as drivers do."""
    vbe(z, ENABLE, 0)
    for index, value in ((XRES, width), (YRES, height), (BPP, bpp)):
        vbe(z, index, value)
    vbe(z, ENABLE, 0xc1 if noclear else 0x41)
    z.readb(VGAREGS + 0x1a)
    z.writeb(VGAREGS + 0x00, 0x20)


def bar_size(z, config, bar):
    offset = 0x10 + 4 * bar
    old = z.readl(config + offset)
    z.writel(config + offset, 0xffff_ffff)
    value = z.readl(config + offset)
    z.writel(config + offset, old)
    return 0 if value == 0 else (~(value & ~0xf) & 0xffff_ffff) + 1


def screendump(vm, tmp_path):
    target = tmp_path / "shot.ppm"
    assert vm.zmp("screendump", filename=str(target)) == {}
    magic, size, depth, pixels = target.read_bytes().split(b"\n", 3)
    assert (magic, depth) == (b"P6", b"255")
    width, height = map(int, size.split())
    return width, height, pixels


def pixel(shot, x, y):
    width, _, pixels = shot
    return tuple(pixels[3 * (y * width + x):3 * (y * width + x) + 3])


def test_identity_and_bars(launch):
    vm = start(launch)
    z = vm.ztest
    assert z.readl(vm.config + 0x08) == 0x0300_0002  # VGA compatible, revision 2 with the extended registers
    assert bar_size(z, vm.config, 0) == 16 << 20
    assert z.readl(vm.config + 0x10) & 0xf == 0x8  # prefetchable memory
    assert bar_size(z, vm.config, 2) == 4096

    for options, vram, bar2, revision in ((",vgamem_mb=5", 8 << 20, 4096, 2),
                                          (",mmio=off", 16 << 20, 0, 0),
                                          (",zova-extended-regs=off", 16 << 20, 4096, 0)):
        other = launch(f"{MACHINE} -device VGA{options}", ztest=True)
        config = find(other.ztest)
        assert bar_size(other.ztest, config, 0) == vram, options
        assert bar_size(other.ztest, config, 2) == bar2, options
        assert other.ztest.readb(config + 0x08) == revision, options

    secondary = launch(f"{MACHINE} -device secondary-vga", ztest=True)
    config = find(secondary.ztest)
    assert secondary.ztest.readl(config + 0x08) == 0x0380_0002
    assert bar_size(secondary.ztest, config, 2) == 4096


def test_register_bar(vm):
    z = vm.ztest
    # Two 16-bit VBE registers in one read: the id and the x resolution.
    assert z.readl(VBE) == 0x0000_b0c5
    assert vbe(z, 10) == 256
    vbe(z, 0, 0xb0c6)
    assert vbe(z, 0) == 0xb0c5
    vbe(z, 0, 0xb0c2)
    assert vbe(z, 0) == 0xb0c2
    # The extended registers, the EDID blob, and nothing elsewhere.
    assert z.readl(QEXT) == 8
    assert z.readl(QEXT + 4) == 0x1e1e1e1e
    assert z.read(MMIO, 8) == b"\x00\xff\xff\xff\xff\xff\xff\x00"
    assert z.readl(MMIO + 0x700) == 0xffff_ffff
    # A 16-bit write at 0x3d4 is the CRTC index and its value, once the colour block is selected.
    z.writeb(VGAREGS + 0x02, 0x01)  # misc output
    z.writew(VGAREGS + 0x14, 0x0a11)
    assert z.readb(VGAREGS + 0x14) == 0x11
    assert z.readb(VGAREGS + 0x15) == 0x0a
    # With the mono block selected, the colour block reads all ones and ignores writes.
    z.writeb(VGAREGS + 0x02, 0x00)
    assert z.readb(VGAREGS + 0x14) == 0xff
    # The legacy ports in PCI I/O space reach the same registers; the VBE ports are 16 bits wide.
    z.writeb(PIO + 0x3c2, 0x01)
    assert z.readb(PIO + 0x3d5) == 0x0a
    z.writew(PIO + 0x1ce, XRES)
    z.writew(PIO + 0x1d0, 640)
    assert vbe(z, XRES) == 640
    # The attribute flip-flop: 0x3da puts it back to the index phase.
    z.writeb(PIO + 0x3c0, 0x15)
    z.writeb(PIO + 0x3c0, 0x7f)  # past the registers: stores nothing, still toggles
    assert z.readb(PIO + 0x3c0) == 0x15
    z.writeb(PIO + 0x3c0, 0x10)
    assert z.readb(PIO + 0x3c0) == 0  # in the data phase
    z.writeb(PIO + 0x3c0, 0x33)
    z.writeb(PIO + 0x3c0, 0x11)
    z.readb(PIO + 0x3da)
    z.writeb(PIO + 0x3c0, 0x10)  # an index again after the status read
    assert z.readb(PIO + 0x3c1) == 0x33 & 0xef


def test_vbe_registers(vm):
    z = vm.ztest
    set_mode(z, 1, 0, 15)
    assert [vbe(z, i) for i in (XRES, YRES, BPP)] == [8, 1, 15]
    # 2 bytes a pixel for depth 15: the virtual height is what fits in 16 MiB.
    assert vbe(z, VIRT_HEIGHT) == min((16 << 20) // 16, 0xffff)
    set_mode(z, 1024, 768, 32)
    vbe(z, Y_OFFSET, 4000)  # past the end of video memory
    assert vbe(z, Y_OFFSET) == 0
    vbe(z, Y_OFFSET, 100)
    assert vbe(z, Y_OFFSET) == 100
    set_mode(z, 800, 600, 33)
    assert vbe(z, BPP) == 8
    # Bank numbers are masked by the size of video memory.
    vbe(z, BANK, 0x1ff)
    assert vbe(z, BANK) == 0xff
    # Reporting the capabilities.
    vbe(z, ENABLE, 0x02)
    assert [vbe(z, i) for i in (XRES, YRES, BPP)] == [16000, 12000, 32]
    vbe(z, ENABLE, 0)
    # Enabling clears the frame unless told not to.
    z.writel(VRAM, 0x12345678)
    set_mode(z, 64, 64, 32, noclear=True)
    assert z.readl(VRAM) == 0x12345678
    set_mode(z, 64, 64, 32, noclear=False)
    assert z.readl(VRAM) == 0


def rgb16(r, g, b):
    return (r >> 3) << 11 | (g >> 2) << 5 | b >> 3


def rgb15(r, g, b):
    return (r >> 3) << 10 | (g >> 3) << 5 | b >> 3


@pytest.mark.parametrize("bpp", [8, 15, 16, 24, 32])
def test_vbe_modes_show_in_the_screen_dump(vm, tmp_path, bpp):
    z = vm.ztest
    colours = [(0xf8, 0x00, 0x00), (0x00, 0xfc, 0x00), (0x00, 0x00, 0xf8), (0x80, 0x40, 0x20)]
    width, height = 64, 48
    if bpp == 8:
        # Palette entries 1-4 through the DAC, 6 bits a component.
        z.writeb(PIO + 0x3c8, 1)
        for r, g, b in colours:
            for c in (r, g, b):
                z.writeb(PIO + 0x3c9, c >> 2)
        expected = [((c >> 2) << 2 | ((c >> 2) & 1) * 3 for c in colour) for colour in colours]
        expected = [tuple(e) for e in expected]
        encode = [bytes([i + 1]) for i in range(4)]
    elif bpp in (15, 16):
        pack = rgb15 if bpp == 15 else rgb16
        encode = [struct.pack("<H", pack(*c)) for c in colours]
        if bpp == 15:
            # Drawn by the card, which leaves the low bits clear.
            expected = [(r & 0xf8, g & 0xf8, b & 0xf8) for r, g, b in colours]
        else:
            # Shared with the console as it is: the screen dump widens the components itself.
            def widen(c, bits):
                v = c >> (8 - bits)
                return (v << (8 - bits) | v >> (2 * bits - 8)) & 0xff
            expected = [(widen(r, 5), widen(g, 6), widen(b, 5)) for r, g, b in colours]
    elif bpp == 24:
        encode = [bytes([b, g, r]) for r, g, b in colours]
        expected = colours
    else:
        encode = [bytes([b, g, r, 0]) for r, g, b in colours]
        expected = colours
    bytes_pp = len(encode[0])
    # Colour of a pixel: by its quadrant.
    rows = []
    for y in range(height):
        rows.append(b"".join(encode[(y >= height // 2) * 2 + (x >= width // 2)] for x in range(width)))
    set_mode(z, width, height, bpp)
    z.write(VRAM, b"".join(rows))
    shot = screendump(vm, tmp_path)
    assert shot[:2] == (width, height)
    for (x, y), colour in zip(((0, 0), (width - 1, 0), (0, height - 1), (width - 1, height - 1)), expected):
        assert pixel(shot, x, y) == colour, (bpp, x, y)
    # A write shows at the next refresh.
    z.write(VRAM + (5 * width + 7) * bytes_pp, encode[3])
    assert pixel(screendump(vm, tmp_path), 7, 5) == expected[3]


# Panning: the picture starts at the offsets, whether the console shares video memory (32 bits) or the card draws
# it (a palette mode).
@pytest.mark.parametrize("bpp, marker, colour", [(8, b"\x01", (0xff, 0, 0)), (32, b"\x00\x00\xff\x00", (0xff, 0, 0))])
def test_vbe_offsets_move_the_picture(vm, tmp_path, bpp, marker, colour):
    z = vm.ztest
    z.writeb(PIO + 0x3c8, 1)
    for c in (0x3f, 0, 0):
        z.writeb(PIO + 0x3c9, c)
    width, height, bytes_pp = 64, 48, bpp // 8
    set_mode(z, width, height, bpp, noclear=False)
    vbe(z, X_OFFSET, 8)
    vbe(z, Y_OFFSET, 10)
    z.write(VRAM + (10 * width + 8) * bytes_pp, marker)
    shot = screendump(vm, tmp_path)
    assert pixel(shot, 0, 0) == colour
    assert pixel(shot, 8, 10) == (0, 0, 0)


def test_big_endian_framebuffer(vm, tmp_path):
    z = vm.ztest
    set_mode(z, 64, 64, 32)
    z.writel(VRAM, 0x11223344)
    assert pixel(screendump(vm, tmp_path), 0, 0) == (0x22, 0x33, 0x44)
    z.writel(QEXT + 4, 0xbebebebe)
    assert z.readl(QEXT + 4) == 0xbebebebe
    assert pixel(screendump(vm, tmp_path), 0, 0) == (0x33, 0x22, 0x11)
    z.writel(QEXT + 4, 0x12345678)  # neither value: ignored
    assert z.readl(QEXT + 4) == 0xbebebebe


def wait_for(vm, wanted):
    return wait_until(lambda: (s := vm.zmp("query-migrate").get("status")) in wanted and s,
                      lambda: vm.zmp("query-migrate"), timeout=60)


def test_saved_state(launch, tmp_path):
    vm = start(launch)
    z = vm.ztest
    z.writeb(PIO + 0x3c8, 7)
    for c in (0x3f, 0x20, 0x01):
        z.writeb(PIO + 0x3c9, c)
    set_mode(z, 64, 64, 8)
    z.write(VRAM, bytes([7]) * 64)
    z.writel(QEXT + 4, 0xbebebebe)
    before = screendump(vm, tmp_path)
    stream = tmp_path / "stream"
    vm.zmp("stop")
    vm.zmp("migrate", uri=f"exec:cat > {stream}")
    assert wait_for(vm, ("completed", "failed")) == "completed"

    destination = launch(f"{MACHINE} -device VGA", f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    z = destination.ztest
    assert [vbe(z, i) for i in (XRES, YRES, BPP, ENABLE)] == [64, 64, 8, 0xc1]
    assert z.readl(QEXT + 4) == 0xbebebebe
    z.writeb(PIO + 0x3c7, 7)
    assert [z.readb(PIO + 0x3c9) for _ in range(3)] == [0x3f, 0x20, 0x01]
    after = screendump(destination, tmp_path)
    assert after == before
    assert pixel(after, 0, 0) == (0xff, 0x80, 0x07)


def test_one_global_vga(tmp_path):
    result = run_zova(f"{MACHINE} -display none -S -device VGA,global-vmstate=on "
                      "-device VGA,global-vmstate=on")
    assert result.returncode == 1
    assert "Only one global VGA device can be used at a time" in result.stderr, result.stderr


def test_precise_retrace(launch):
    vm = start(launch, extra="-vga std,retrace=precise")
    z = vm.ztest
    z.writeb(PIO + 0x3c2, 0x01)  # colour block, 25.175 MHz, 8-dot characters
    # 100 characters a line, 10 lines a frame; vertical retrace on lines 5-7, horizontal on characters 80-86.
    for index, value in ((0x10, 5), (0x00, 95), (0x04, 80), (0x05, 5), (0x06, 8), (0x07, 0), (0x11, 1)):
        z.writeb(PIO + 0x3d4, index)
        z.writeb(PIO + 0x3d5, value)
    ticks_per_char = 1_000_000_000 // (25_175_000 // 8)
    now = z.clock_step(1)
    # Characters to stop at: inside and outside both retraces, and at their edges.
    for target, expected in ((83, 0x01), (79, 0x00), (86, 0x01), (87, 0x00), (500, 0x09), (799, 0x09),
                             (800, 0x00), (880, 0x01), (433, 0x00)):
        c = (now // ticks_per_char) % 1000
        now = z.clock_step((target - c) % 1000 * ticks_per_char + 1)
        assert (now // ticks_per_char) % 1000 == target
        assert z.readb(PIO + 0x3da) == expected, target
        assert z.readb(PIO + 0x3da) == expected  # no toggling between reads at one time
