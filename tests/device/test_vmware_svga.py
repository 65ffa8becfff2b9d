"""vmware-svga on the virt board: its registers through the index/value ports, the command FIFO with well-formed
and hostile commands, the framebuffer a screen dump shows, and the saved state."""

import socket
import struct

import pytest
from harness.channels import ZTest
from harness.ports import vnc_address, vnc_port
from harness.rfb_client import RfbClient
from harness.waiting import accept, wait_for_migration, wait_until

ECAM = 0x40_1000_0000
PIO = 0x3eff_0000
IO_BAR = 0x1000
VRAM = 0x1000_0000
FIFO = 0x1200_0000
MACHINE = "-M virt -cpu cortex-a57 -m 128M -nodefaults"

ID, ENABLE, WIDTH, HEIGHT, MAX_WIDTH, MAX_HEIGHT, DEPTH, BPP = range(8)
RED_MASK, GREEN_MASK, BLUE_MASK, BYTES_PER_LINE, FB_START = 9, 10, 11, 12, 13
VRAM_SIZE, FB_SIZE, CAPABILITIES, MEM_START, MEM_SIZE, CONFIG_DONE, SYNC = 15, 16, 17, 18, 19, 20, 21
CURSOR_ON, SCRATCH_SIZE, SCRATCH = 27, 29, 1792
MIN, MAX, NEXT, STOP = 0, 4, 8, 12


def find(z):
    for devfn in range(0, 256, 8):
        if z.readl(ECAM + (devfn << 12)) == 0x0405_15ad:
            return ECAM + (devfn << 12)
    pytest.fail("no vmware-svga on the bus")


def start(launch, tmp_path, options="", extra=""):
    """The test protocol on a socket of its own; the card reports FIFO errors as guest errors, logged to stderr."""
    path = tmp_path / f"ztest{len(list(tmp_path.glob('ztest*')))}"
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(path))
    listener.listen()
    vm = launch(f"{MACHINE} -device vmware-svga{options} -d guest_errors {extra}",
                f"-accel ztest -ztest unix:{path} -ztest-log none")
    connection = accept(listener, process=vm.process)
    listener.close()
    vm.ztest = z = ZTest(connection, vm.fail)
    vm.shots = tmp_path
    vm.config = find(z)
    z.writel(vm.config + 0x10, IO_BAR | 1)
    z.writel(vm.config + 0x14, VRAM)
    z.writel(vm.config + 0x18, FIFO)
    z.writew(vm.config + 0x04, 0x3)
    return vm


@pytest.fixture
def vm(launch, tmp_path):
    return start(launch, tmp_path, extra="-trace vmware_update_rect_delayed_flush")


def reg(z, index, value=None):
    z.writel(PIO + IO_BAR, index)
    if value is None:
        return z.readl(PIO + IO_BAR + 1)
    z.writel(PIO + IO_BAR + 1, value)


def svga_mode(vm, width=64, height=48):
    """Programs the mode and the FIFO; the next refresh, which a screen dump brings, switches the surface."""
    z = vm.ztest
    reg(z, WIDTH, width)
    reg(z, HEIGHT, height)
    reg(z, BPP, 32)
    reg(z, ENABLE, 1)
    z.writel(FIFO + MIN, 16)
    z.writel(FIFO + MAX, 0x10000)
    z.writel(FIFO + NEXT, 16)
    z.writel(FIFO + STOP, 16)
    reg(z, CONFIG_DONE, 1)
    screendump(vm, vm.shots)


def submit(z, words, sync=True, written=None):
    """Appends commands at NEXT; `written` words of them are announced (all by default)."""
    next_ = z.readl(FIFO + NEXT)
    z.write(FIFO + next_, struct.pack(f"<{len(words)}I", *words))
    z.writel(FIFO + NEXT, next_ + 4 * (len(words) if written is None else written))
    if sync:
        reg(z, SYNC, 1)
    return next_


def screendump(vm, tmp_path):
    target = tmp_path / "shot.ppm"
    assert vm.zmp("screendump", filename=str(target)) == {}
    magic, size, depth, pixels = target.read_bytes().split(b"\n", 3)
    width, height = map(int, size.split())
    return width, height, pixels


def pixel(shot, x, y):
    width, _, pixels = shot
    return tuple(pixels[3 * (y * width + x):3 * (y * width + x) + 3])


def wait_output(vm, text):
    wait_until(lambda: text in vm.output, lambda: vm.output, timeout=30, interval=0.02)


def test_identity_and_registers(vm):
    z = vm.ztest
    assert z.readl(vm.config + 0x08) == 0x0300_0000
    assert z.readl(vm.config + 0x2c) == 0x0405_15ad
    assert z.readb(vm.config + 0x0d) == 0x40  # the latency timer; reset clears the cache line size
    assert reg(z, ID) == 0x9000_0002
    reg(z, ID, 0x9000_0005)
    assert reg(z, ID) == 0x9000_0002
    reg(z, ID, 0x9000_0000)
    assert reg(z, ID) == 0x9000_0000
    assert [reg(z, i) for i in (MAX_WIDTH, MAX_HEIGHT, DEPTH, BPP)] == [2368, 1770, 24, 32]
    assert [reg(z, i) for i in (RED_MASK, GREEN_MASK, BLUE_MASK)] == [0xff0000, 0xff00, 0xff]
    assert [reg(z, i) for i in (FB_START, MEM_START, MEM_SIZE)] == [VRAM, FIFO, 0x10000]
    assert reg(z, VRAM_SIZE) == reg(z, FB_SIZE) == 16 << 20
    assert reg(z, CAPABILITIES) == 0x03  # no listener takes cursor images
    assert reg(z, SCRATCH_SIZE) == 0x8000
    # The size registers: a width above the limit is refused, 0 reads back the surface's.
    reg(z, WIDTH, 800)
    reg(z, WIDTH, 2369)
    assert reg(z, WIDTH) == 800
    assert reg(z, BYTES_PER_LINE) == 3200
    reg(z, WIDTH, 0)
    assert reg(z, WIDTH) == 640
    # Scratch registers, and those past them.
    reg(z, SCRATCH + 5, 0xdeadbeef)
    assert reg(z, SCRATCH + 5) == 0xdeadbeef
    assert reg(z, SCRATCH + 0x8000) == 0
    assert reg(z, 40) == 0
    # Other ports of the BAR.
    assert z.readl(PIO + IO_BAR + 4) == 0xffff_ffff


def test_fill_copy_and_update(vm, tmp_path):
    z = vm.ztest
    svga_mode(vm)
    # Rows of distinct colours, so that a copy in the wrong direction shows.
    z.write(VRAM, b"".join(struct.pack("<I", 0x10 * y) * 64 for y in range(48)))
    submit(z, [2, 0x00ff_0000, 1, 2, 3, 4])
    assert z.readl(FIFO + STOP) == z.readl(FIFO + NEXT)
    assert z.readl(VRAM + (2 * 64 + 1) * 4) == 0x00ff_0000
    assert z.readl(VRAM + (5 * 64 + 3) * 4) == 0x00ff_0000
    assert z.readl(VRAM + (2 * 64 + 4) * 4) == 0x20
    shot = screendump(vm, tmp_path)
    assert shot[:2] == (64, 48)
    assert pixel(shot, 1, 2) == (0xff, 0, 0)

    # Copy one row down, overlapping: the source rows 10-19 land whole on 11-20.
    submit(z, [3, 20, 10, 20, 11, 8, 10])
    for y in range(11, 21):
        assert z.readl(VRAM + (y * 64 + 20) * 4) == 0x10 * (y - 1), y
    # And one row up.
    submit(z, [3, 30, 11, 30, 10, 8, 10])
    for y in range(10, 20):
        assert z.readl(VRAM + (y * 64 + 30) * 4) == 0x10 * (y + 1), y

    # An update that has not been written whole stays in the FIFO, at its command word.
    start_ = submit(z, [1, 0, 0, 64, 48], written=4)
    assert z.readl(FIFO + STOP) == start_
    z.writel(FIFO + NEXT, start_ + 20)
    reg(z, SYNC, 1)
    assert z.readl(FIFO + STOP) == start_ + 20

    # Hostile rectangles are refused and reported, and their words consumed.
    submit(z, [2, 0xffffff, 60, 0, 5, 1])
    submit(z, [2, 0xffffff, 0, 0, 0x7fff_ffff, 0x7fff_ffff])
    submit(z, [3, 0, 0, 0xffff_fff0, 0, 10, 10])
    assert z.readl(FIFO + STOP) == z.readl(FIFO + NEXT)
    wait_output(vm, "vmsvga_fifo_run: Unknown command 0x02 in SVGA command FIFO")
    wait_output(vm, "vmsvga_fifo_run: Unknown command 0x03 in SVGA command FIFO")
    assert z.readl(VRAM + 60 * 4) == 0


def test_fifo_checks_and_queue(vm):
    z = vm.ztest
    svga_mode(vm)
    # Too little room between MIN and MAX: nothing is processed.
    z.writel(FIFO + MAX, 16 + 8192)
    submit(z, [2, 0x00ff_00ff, 0, 0, 1, 1])
    assert z.readl(FIFO + STOP) == 16
    assert z.readl(VRAM) == 0
    z.writel(FIFO + MAX, 0x10000)
    reg(z, SYNC, 1)
    assert z.readl(VRAM) == 0x00ff_00ff

    # 513 updates: the redraw queue is flushed once on the way.
    submit(z, [1, 0, 0, 1, 1] * 513)
    assert z.readl(FIFO + STOP) == z.readl(FIFO + NEXT)
    wait_output(vm, "vmware_update_rect_delayed_flush")

    # A 64 x 64 cursor at depth 32 is taken, 65 x 64 refused with its words consumed.
    submit(z, [19, 1, 0, 0, 64, 64, 1, 32] + [0] * (128 + 4096))
    assert z.readl(FIFO + STOP) == z.readl(FIFO + NEXT)
    assert "Unknown command 0x13" not in vm.output
    submit(z, [19, 1, 0, 0, 65, 64, 1, 32] + [0] * (3 * 64 + 65 * 64))
    assert z.readl(FIFO + STOP) == z.readl(FIFO + NEXT)
    wait_output(vm, "Unknown command 0x13")

    # Depth other than 32 stops the FIFO until the driver configures it again.
    reg(z, BPP, 16)
    assert reg(z, CONFIG_DONE) == 0
    stop = submit(z, [2, 0x1234, 0, 0, 1, 1])
    assert z.readl(FIFO + STOP) == stop


def test_mode_larger_than_vram_is_not_shown(launch, tmp_path):
    vm = start(launch, tmp_path, ",vgamem_mb=1")
    z = vm.ztest
    svga_mode(vm, 2368, 1770)
    submit(z, [2, 0x00ff_0000, 2000, 1000, 10, 10])
    assert screendump(vm, tmp_path)[:2] != (2368, 1770)
    assert z.readl(FIFO + STOP) == z.readl(FIFO + NEXT)


def test_saved_state(launch, tmp_path):
    vm = start(launch, tmp_path)
    z = vm.ztest
    svga_mode(vm)
    reg(z, SCRATCH + 7, 0x1234_5678)
    reg(z, 23, 0x5000_0001)  # guest id
    submit(z, [2, 0x0000_ff00, 0, 0, 2, 2])
    stream = tmp_path / "stream"
    vm.zmp("stop")
    vm.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_for_migration(vm, timeout=60)
    destination = launch(f"{MACHINE} -device vmware-svga", f"-incoming 'exec:cat {stream}'", ztest=True)
    destination.shots = tmp_path
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    z = destination.ztest
    assert [reg(z, i) for i in (ENABLE, CONFIG_DONE, WIDTH, HEIGHT, SCRATCH + 7, 23)] == \
        [1, 1, 64, 48, 0x1234_5678, 0x5000_0001]
    shot = screendump(destination, tmp_path)
    assert shot[:2] == (64, 48)
    assert pixel(shot, 1, 1) == (0, 0xff, 0)
    # The FIFO goes on from where it was.
    submit(z, [2, 0x00ff_0000, 3, 3, 1, 1])
    assert z.readl(VRAM + (3 * 64 + 3) * 4) == 0x00ff_0000


def test_cursor_capabilities_follow_the_listener(launch, tmp_path):
    vm = start(launch, tmp_path, extra=f"-vnc unix:{tmp_path}/vnc")
    assert reg(vm.ztest, CAPABILITIES) == 0xe3


def test_random_fifo_commands(launch, tmp_path):
    """Commands of every code with random arguments, and control words the driver got wrong: the card keeps
    running and STOP stays inside the FIFO."""
    import random
    vm = start(launch, tmp_path, ",vgamem_mb=2")
    z = vm.ztest
    svga_mode(vm, 320, 200)
    rng = random.Random(405)
    codes = [0, 1, 2, 3, 13, 14, 19, 22, 24, 25, 26, 27, 28, 29, 30, 99]
    for round_ in range(40):
        words = []
        for _ in range(rng.randrange(1, 20)):
            code = rng.choice(codes)
            args = [rng.choice((0, 1, 7, 64, 256, 2368, 0x7fff_ffff, 0xffff_ffff, rng.randrange(1 << 32)))
                    for _ in range(rng.randrange(0, 12))]
            words += [code] + args
        next_ = z.readl(FIFO + NEXT)
        if next_ + 4 * len(words) >= 0x10000:
            z.writel(FIFO + NEXT, 16)
            z.writel(FIFO + STOP, 16)
        submit(z, words)
        if round_ % 10 == 9:
            # Control words out of line: misaligned, past the end, STOP beyond MAX.
            for word, value in ((MIN, 18), (MAX, 0x20000), (STOP, 0xfff8), (NEXT, 0x10004)):
                saved = z.readl(FIFO + word)
                z.writel(FIFO + word, value)
                reg(z, SYNC, 1)
                z.writel(FIFO + word, saved)
            z.writel(FIFO + MAX, 0x8000)
            z.writel(FIFO + STOP, 0x9000)
            reg(z, SYNC, 1)
            assert 16 <= z.readl(FIFO + STOP) < 0x10000
            z.writel(FIFO + MAX, 0x10000)
            z.writel(FIFO + NEXT, 16)
            z.writel(FIFO + STOP, 16)
        stop = z.readl(FIFO + STOP)
        assert 16 <= stop < 0x10000 and stop % 4 == 0
    assert screendump(vm, tmp_path)[:2] == (320, 200)


def test_monochrome_cursor_reaches_the_client(launch, tmp_path):
    vm = start(launch, tmp_path, extra=f"-vnc {vnc_address()}")
    z = vm.ztest
    svga_mode(vm)
    client = RfbClient(vnc_port(vm))
    # 16 x 2 at depth 1, rows padded to 32 bits. Row 0: pixels 0-3 white, 4-7 black, 8-15 transparent;
    # row 1: 0-7 transparent, 8-11 black, 12-15 white. The hot spot is (3, 1).
    and_mask = [0x0000_ff00, 0x0000_00ff]
    xor_image = [0x0000_00f0, 0x0000_0f00]
    submit(z, [19, 7, 3, 1, 16, 2, 1, 1] + and_mask + xor_image)
    hot_x, hot_y, w, h, pixels, mask = client.next_cursor()
    assert (hot_x, hot_y, w, h) == (3, 1, 16, 2)
    assert mask == b"\xff\x00\x00\xff"
    assert [p & 0xffffff for p in pixels[0:8]] == [0xffffff] * 4 + [0] * 4
    assert [p & 0xffffff for p in pixels[24:32]] == [0] * 4 + [0xffffff] * 4
    client.close()
