"""virtio-gpu-pci through the test protocol: a small driver that creates resources, fills them, shows them
on a scanout and moves the cursor, and commands a hostile guest sends, which get error answers."""

import os
import pathlib
import struct

import pytest

from harness import run_zova
from harness.waiting import step_until

ECAM = 0x40_1000_0000
BAR = 0x1000_0000
RAM = 0x4000_0000
RAM_SIZE = 128 << 20
RINGS = RAM + 0x10_0000
BUFFERS = RAM + 0x20_0000
IMAGE = RAM + 0x40_0000
QUEUE_SIZE = 16
UART = 0x0900_0000

OK_NODATA, OK_DISPLAY_INFO, OK_EDID = 0x1100, 0x1101, 0x1104
ERR_UNSPEC, ERR_OUT_OF_MEMORY, ERR_SCANOUT, ERR_RESOURCE, ERR_PARAMETER = 0x1200, 0x1201, 0x1202, 0x1203, 0x1205
B8G8R8X8 = 2


def header(kind, flags=0, fence=0, ctx=0):
    return struct.pack("<IIQIB3x", kind, flags, fence, ctx, 0)


def create_2d(res, width, height, fmt=B8G8R8X8):
    return header(0x101) + struct.pack("<IIII", res, fmt, width, height)


def unref(res):
    return header(0x102) + struct.pack("<II", res, 0)


def set_scanout(scanout, res, x, y, w, h):
    return header(0x103) + struct.pack("<IIIIII", x, y, w, h, scanout, res)


def flush(res, x, y, w, h):
    return header(0x104) + struct.pack("<IIIIII", x, y, w, h, res, 0)


def transfer(res, x, y, w, h, offset=0):
    return header(0x105) + struct.pack("<IIIIQII", x, y, w, h, offset, res, 0)


def attach(res, *entries):
    return header(0x106) + struct.pack("<II", res, len(entries)) + b"".join(
        struct.pack("<QII", addr, length, 0) for addr, length in entries)


def cursor(kind, scanout, x, y, res=0, hot_x=0, hot_y=0):
    return header(kind) + struct.pack("<IIIIIIII", scanout, x, y, 0, res, hot_x, hot_y, 0)


class Gpu:
    """Just enough of a modern virtio PCI driver: both queues, polled."""

    def __init__(self, z):
        self.z = z
        for devfn in range(0, 256, 8):
            if z.readl(ECAM + (devfn << 12)) == 0x1050_1af4:
                self.config = ECAM + (devfn << 12)
                break
        else:
            pytest.fail("no virtio-gpu-pci on the bus")
        caps = {}
        pointer = z.readb(self.config + 0x34)
        while pointer:
            if z.readb(self.config + pointer) == 0x09:
                kind, bar = z.readb(self.config + pointer + 3), z.readb(self.config + pointer + 4)
                caps[kind] = (bar, z.readl(self.config + pointer + 8), pointer)
            pointer = z.readb(self.config + pointer + 1)
        bar = caps[1][0]
        z.writel(self.config + 0x10 + 4 * bar, BAR)
        z.writel(self.config + 0x14 + 4 * bar, 0)
        z.writew(self.config + 0x04, 0x6)
        self.common = BAR + caps[1][1]
        self.notify = BAR + caps[2][1]
        self.multiplier = z.readl(self.config + caps[2][2] + 16)
        self.device = BAR + caps[4][1]
        self.used_seen = {0: 0, 1: 0}
        self.avail = {0: 0, 1: 0}
        self.buffer = BUFFERS
        self.size = QUEUE_SIZE

    def start(self, features=0x2, size=QUEUE_SIZE):
        z, c = self.z, self.common
        self.size = size
        self.used_seen = {0: 0, 1: 0}
        self.avail = {0: 0, 1: 0}
        z.writeb(c + 20, 0)
        z.writeb(c + 20, 0x3)
        z.writel(c + 8, 0)
        z.writel(c + 12, features)
        z.writel(c + 8, 1)
        z.writel(c + 12, 1)  # VIRTIO_F_VERSION_1
        z.writeb(c + 20, 0xb)
        assert z.readb(c + 20) & 0x8
        for q in (0, 1):
            z.writew(c + 22, q)
            z.writew(c + 24, size)
            base = RINGS + q * 0x4000
            z.write(base, bytes(0x4000))
            z.writeq(c + 32, base)
            z.writeq(c + 40, base + 0x1000)
            z.writeq(c + 48, base + 0x2000)
            z.writew(c + 28, 1)
            self.notify_off = getattr(self, "notify_off", {})
            self.notify_off[q] = z.readw(c + 30)
        z.writeb(c + 20, 0xf)

    def submit(self, q, out, in_len):
        """Sends `out` in one descriptor and an `in_len`-byte buffer in another; returns what was written."""
        z = self.z
        base = RINGS + q * 0x4000
        slot = self.avail[q] % (self.size // 2)  # two descriptors a request
        out_addr, in_addr = self.buffer, self.buffer + 0x8000
        self.buffer = BUFFERS + (self.buffer - BUFFERS + 0x10000) % 0x10_0000
        z.write(out_addr, out)
        chain = [(out_addr, len(out), 0)] + ([(in_addr, in_len, 2)] if in_len else [])
        for i, (addr, length, flags) in enumerate(chain):
            more = i + 1 < len(chain)
            z.write(base + 16 * (2 * slot + i), struct.pack("<QIHH", addr, length, flags | more, 2 * slot + i + 1))
        z.writew(base + 0x1000 + 4 + 2 * (self.avail[q] % self.size), 2 * slot)
        self.avail[q] += 1
        z.writew(base + 0x1000 + 2, self.avail[q] & 0xffff)
        z.writew(self.notify + self.notify_off[q] * self.multiplier, q)
        return in_addr

    def wait_used(self, q):
        z = self.z
        base = RINGS + q * 0x4000
        step_until(z, lambda: z.readw(base + 0x2000 + 2) != self.used_seen[q], f"queue {q} gave nothing back",
                   steps=1000)
        slot = self.used_seen[q] % self.size
        self.used_seen[q] += 1
        return struct.unpack("<II", z.read(base + 0x2000 + 4 + 8 * slot, 8))

    def command(self, out, in_len=24):
        in_addr = self.submit(0, out, in_len)
        _, written = self.wait_used(0)
        data = self.z.read(in_addr, written) if written else b""
        return data

    def ctrl(self, out):
        """The response type of a command answered with a header."""
        data = self.command(out)
        return struct.unpack("<I", data[:4])[0]


@pytest.fixture
def vm(launch):
    return launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -device virtio-gpu-pci,id=gpu,max_outputs=2,max_hostmem=1M "
                  "-d guest_errors", ztest=True)


def screendump(vm, tmp_path, head=None):
    target = tmp_path / "shot.ppm"
    arguments = {"filename": str(target)}
    if head is not None:
        arguments.update(device="gpu", head=head)
    assert vm.zmp("screendump", **arguments) == {}
    magic, size, depth, pixels = target.read_bytes().split(b"\n", 3)
    assert (magic, depth) == (b"P6", b"255")
    return tuple(map(int, size.split())), pixels


def test_config_and_display_information(vm):
    gpu = Gpu(vm.ztest)
    z = gpu.z
    assert z.readl(gpu.config + 0x08) >> 8 == 0x038000
    gpu.start()
    # events_read, events_clear, num_scanouts, num_capsets
    assert [z.readl(gpu.device + 4 * i) for i in range(4)] == [0, 0, 2, 0]
    info = gpu.command(header(0x100), 408)
    assert struct.unpack("<I", info[:4])[0] == OK_DISPLAY_INFO
    modes = [struct.unpack("<IIIIII", info[24 + 24 * i:48 + 24 * i]) for i in range(16)]
    assert modes[0] == (0, 0, 1280, 800, 1, 0)
    assert all(mode == (0,) * 6 for mode in modes[1:])

    edid = gpu.command(header(0x10a) + struct.pack("<II", 0, 0), 1056)
    assert struct.unpack("<II", edid[:4] + edid[24:28]) == (OK_EDID, 1024)
    assert edid[32:40] == b"\x00\xff\xff\xff\xff\xff\xff\x00"
    assert gpu.ctrl(header(0x10a) + struct.pack("<II", 2, 0)) == ERR_PARAMETER
    # A fenced command gets its fence and context back.
    reply = gpu.command(header(0x108, flags=1, fence=0x1234, ctx=7))
    assert struct.unpack("<IIQI", reply[:20]) == (ERR_UNSPEC, 1, 0x1234, 7)


def test_resource_on_a_scanout(vm, tmp_path):
    gpu = Gpu(vm.ztest)
    z = gpu.z
    gpu.start()
    pixels = b"".join(struct.pack("<I", (x * 8) << 16 | (y * 8) << 8 | 0x80) for y in range(32) for x in range(32))
    z.write(IMAGE, pixels)
    assert gpu.ctrl(create_2d(5, 32, 32)) == OK_NODATA
    assert gpu.ctrl(create_2d(5, 64, 64)) == ERR_RESOURCE
    # The backing in two pieces, with room after the image.
    assert gpu.ctrl(attach(5, (IMAGE, 2048), (IMAGE + 2048, 2048 + 4096))) == OK_NODATA
    assert gpu.ctrl(attach(5, (IMAGE, 4096))) == ERR_UNSPEC
    assert gpu.ctrl(transfer(5, 0, 0, 32, 1)) == OK_NODATA  # one row of the full width moves the whole image
    assert gpu.ctrl(set_scanout(0, 5, 0, 0, 15, 20)) == ERR_PARAMETER
    assert gpu.ctrl(set_scanout(0, 5, 0, 0, 32, 32)) == OK_NODATA
    assert gpu.ctrl(flush(5, 0, 0, 32, 32)) == OK_NODATA
    expected = b"".join(bytes([(x * 8), (y * 8), 0x80]) for y in range(32) for x in range(32))
    assert screendump(vm, tmp_path) == ((32, 32), expected)

    # A part of the image from an offset into the backing.
    z.write(IMAGE + 4096, struct.pack("<I", 0x00ff00ff) * 4)
    assert gpu.ctrl(transfer(5, 2, 3, 4, 1, offset=4096)) == OK_NODATA
    size, shot = screendump(vm, tmp_path)
    assert shot[3 * (3 * 32 + 2):3 * (3 * 32 + 6)] == b"\xff\x00\xff" * 4
    assert shot[3 * (3 * 32 + 6):3 * (3 * 32 + 7)] == expected[3 * (3 * 32 + 6):3 * (3 * 32 + 7)]

    # A sub-rectangle on the second scanout, then the resource goes and both show the placeholder.
    assert gpu.ctrl(set_scanout(1, 5, 8, 8, 16, 16)) == OK_NODATA
    size, shot = screendump(vm, tmp_path, head=1)
    assert size == (16, 16)
    assert shot[:3] == expected[3 * (8 * 32 + 8):3 * (8 * 32 + 8) + 3]
    assert gpu.ctrl(unref(5)) == OK_NODATA
    assert gpu.ctrl(unref(5)) == ERR_RESOURCE
    # The placeholder keeps the size of what it replaces.
    assert screendump(vm, tmp_path)[1] != expected
    assert screendump(vm, tmp_path, head=1)[1] != shot

    # The cursor queue: an update and a move come back with nothing written.
    gpu.ctrl(create_2d(9, 64, 64))
    gpu.submit(1, cursor(0x300, 0, 10, 20, res=9, hot_x=3, hot_y=4), 0)
    assert gpu.wait_used(1)[1] == 0
    gpu.submit(1, cursor(0x301, 3, 1, 1), 0)  # no such scanout: ignored
    assert gpu.wait_used(1)[1] == 0
    gpu.submit(1, header(0x300), 0)  # too short
    assert gpu.wait_used(1)[1] == 0
    assert "cursor size incorrect 24 vs 56" in vm.output


@pytest.mark.parametrize("command, answer", [
    (create_2d(0, 16, 16), ERR_RESOURCE),
    (create_2d(1, 16, 16, fmt=99), ERR_PARAMETER),
    (create_2d(1, 512, 512), ERR_OUT_OF_MEMORY),  # exactly 1 MiB: the limit is exclusive
    (create_2d(1, 0xffff_ffff, 0xffff_ffff), ERR_OUT_OF_MEMORY),
    (create_2d(1, 0x4000_0001, 2), ERR_OUT_OF_MEMORY),
    (attach(77, (IMAGE, 4096)), ERR_RESOURCE),
    (header(0x106) + struct.pack("<II", 3, 16385), ERR_UNSPEC),
    (header(0x106) + struct.pack("<II", 3, 4), ERR_UNSPEC),  # entries missing
    (attach(3, (RAM + RAM_SIZE, 4096)), ERR_UNSPEC),  # outside RAM
    (attach(3, (0xffff_ffff_ffff_f000, 0x2000)), ERR_UNSPEC),
    (attach(3, (IMAGE, 0)), ERR_UNSPEC),
    (attach(3, (UART, 4096)), ERR_UNSPEC),  # a device's registers
    (attach(3, (IMAGE, 4096), (UART, 4096)), ERR_UNSPEC),
    (transfer(3, 0, 0, 16, 16), ERR_UNSPEC),  # no backing
    (set_scanout(2, 3, 0, 0, 16, 16), ERR_SCANOUT),
    (set_scanout(0, 3, 0, 0, 16, 16), ERR_UNSPEC),
    (set_scanout(0, 78, 0, 0, 16, 16), ERR_RESOURCE),
    (flush(3, 1, 0, 16, 16), ERR_PARAMETER),
    (flush(3, 0xffff_fff0, 0, 0x20, 16), ERR_PARAMETER),
    (flush(78, 0, 0, 1, 1), ERR_RESOURCE),
    (unref(78), ERR_RESOURCE),
    (header(0x107) + struct.pack("<II", 3, 0), ERR_UNSPEC),  # detach without backing
    (header(0x109), ERR_UNSPEC),
    (header(0x300), ERR_UNSPEC),
    (header(0x1100), ERR_UNSPEC),
    # Commands cut short after their header.
    *((header(kind), ERR_PARAMETER) for kind in (0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107, 0x10a)),
    (create_2d(1, 16, 16)[:-4], ERR_PARAMETER),
    # 4 GiB, which counted in 32 bits is nothing.
    (create_2d(1, 32768, 32768), ERR_OUT_OF_MEMORY),
    (create_2d(1, 0x2000_0000, 0x2000_0000), ERR_OUT_OF_MEMORY),
    # Blob resources are off.
    (header(0x10c) + struct.pack("<IIIIQQ", 8, 1, 0, 1, 0, 4096) + struct.pack("<QII", IMAGE, 4096, 0),
     ERR_PARAMETER),
    (header(0x10d) + bytes(72), ERR_PARAMETER),
])
def test_hostile_commands_get_errors(vm, command, answer):
    gpu = Gpu(vm.ztest)
    gpu.start()
    assert gpu.ctrl(create_2d(3, 16, 16)) == OK_NODATA
    assert gpu.ctrl(command) == answer
    # The device still works.
    assert gpu.ctrl(attach(3, (IMAGE, 1024))) == OK_NODATA
    assert gpu.ctrl(transfer(3, 0xffff_fff0, 0, 0x20, 1)) == ERR_PARAMETER
    assert gpu.ctrl(transfer(3, 0, 15, 16, 1, offset=0xffff_ffff_ffff_ff00)) == OK_NODATA
    assert gpu.ctrl(set_scanout(0, 3, 0, 0, 16, 16)) == OK_NODATA


def test_short_commands_are_answered(vm):
    # A command shorter than its header is answered with an error at once: held for a flush that never comes,
    # a ring's worth of them would leave the driver no descriptors to send anything else.
    gpu = Gpu(vm.ztest)
    gpu.start()
    for _ in range(2 * QUEUE_SIZE):
        reply = gpu.command(struct.pack("<II", 0x100, 1))  # type and the fence flag, no more
        assert struct.unpack("<IIQI", reply[:20]) == (ERR_PARAMETER, 0, 0, 0)
    assert gpu.command(b"\x01", 24)[:4] == struct.pack("<I", ERR_PARAMETER)
    assert "command size incorrect 8 vs 24" in vm.output
    assert "command size incorrect 1 vs 24" in vm.output
    assert gpu.ctrl(header(0x100)) == OK_DISPLAY_INFO


def test_backings_have_a_budget_of_host_memory(launch):
    # Each piece of a backing costs the host a mapping, however small the resource: without a budget, a guest
    # attaching thousands of entries to resource after resource of one pixel makes the device grow without end.
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -device virtio-gpu-pci,max_hostmem=64K -d guest_errors",
                ztest=True)
    gpu = Gpu(vm.ztest)
    gpu.start()
    entries = [(IMAGE, 4)] * 1000
    answers = []
    for res in range(1, 5):
        assert gpu.ctrl(create_2d(res, 1, 1)) == OK_NODATA
        answers.append(gpu.ctrl(attach(res, *entries)))
    assert answers == [OK_NODATA, OK_NODATA, ERR_UNSPEC, ERR_UNSPEC]
    assert "no host memory left for a backing of 1000 pieces" in vm.output
    # What a resource held goes back to the budget with it.
    assert gpu.ctrl(unref(1)) == OK_NODATA
    assert gpu.ctrl(attach(3, *entries)) == OK_NODATA
    assert gpu.ctrl(attach(4, *entries)) == ERR_UNSPEC
    # So does a detached backing's, and everything at a reset.
    assert gpu.ctrl(header(0x107) + struct.pack("<II", 2, 0)) == OK_NODATA
    assert gpu.ctrl(attach(4, *entries)) == OK_NODATA
    gpu.z.writeb(gpu.common + 20, 0)
    gpu.start()
    for res in (1, 2):
        assert gpu.ctrl(create_2d(res, 1, 1)) == OK_NODATA
        assert gpu.ctrl(attach(res, *entries)) == OK_NODATA
    # Resources of a pixel, whose images come to nothing against the budget, run out of it too.
    answers = [gpu.ctrl(create_2d(res, 1, 1)) for res in range(3, 1003)]
    assert ERR_OUT_OF_MEMORY in answers
    assert set(answers[:answers.index(ERR_OUT_OF_MEMORY)]) == {OK_NODATA}


def wait_migrated(vm):
    def ended():
        status = vm.zmp("query-migrate").get("status")
        return status if status in ("completed", "failed") else None

    return step_until(vm.ztest, ended, "the migration did not end")


def test_resources_and_scanouts_move_with_the_machine(launch, tmp_path):
    options = "-M virt -cpu cortex-a57 -m 128M -nodefaults -device virtio-gpu-pci,id=gpu,max_outputs=2"
    source = launch(options, ztest=True)
    gpu = Gpu(source.ztest)
    gpu.start()
    z = source.ztest
    pixels = b"".join(struct.pack("<I", x << 16 | y << 8 | 0x33) for y in range(64) for x in range(64))
    z.write(IMAGE, pixels)
    for command in (create_2d(4, 64, 64), attach(4, (IMAGE, len(pixels))), transfer(4, 0, 0, 64, 64),
                    set_scanout(1, 4, 16, 16, 32, 32), create_2d(6, 64, 64)):
        assert gpu.ctrl(command) == OK_NODATA
    gpu.submit(1, cursor(0x300, 1, 5, 6, res=6, hot_x=1, hot_y=2), 0)
    gpu.wait_used(1)
    stream = tmp_path / "stream"
    source.zmp("stop")
    source.zmp("migrate", uri=f"exec:cat > {stream}")
    assert wait_migrated(source) == "completed"

    destination = launch(options, f"-incoming 'exec:cat {stream}'", ztest=True)
    assert wait_migrated(destination) == "completed"
    # The scanout shows its saved rectangle of the resource after loading, as before.
    size, shot = screendump(destination, tmp_path, head=1)
    assert size == (32, 32)
    assert shot == b"".join(bytes([x, y, 0x33]) for y in range(16, 48) for x in range(16, 48))
    moved = Gpu(destination.ztest)
    moved.used_seen, moved.avail = dict(gpu.used_seen), dict(gpu.avail)
    moved.notify_off = gpu.notify_off
    assert moved.ctrl(flush(4, 0, 0, 64, 64)) == OK_NODATA
    assert moved.ctrl(create_2d(4, 16, 16)) == ERR_RESOURCE
    assert moved.ctrl(unref(6)) == OK_NODATA

    # A saved rectangle that does not lie inside its resource fails the load.
    data = stream.read_bytes()
    at = data.index(struct.pack(">IIIII", 4, 32, 32, 16, 16))
    # So does a resource whose mapping count is more than any guest can attach.
    mappings = data.index(struct.pack(">IIIII", 4, 64, 64, B8G8R8X8, 1))
    # And so does a resource under an id that the stream gives again: resource 6's record, which comes first (the
    # newest), as a first 4. Loading it would leave every reference to 4 valid.
    newest = data.index(struct.pack(">IIIII", 6, 64, 64, B8G8R8X8, 0))
    # And so does a backing in a device's registers rather than RAM.
    backing = data.index(struct.pack(">IIIIIQI", 4, 64, 64, B8G8R8X8, 1, IMAGE, len(pixels)))
    # And so does a resource whose image is more than the budget leaves: the stream names its size before its
    # bytes, which need not follow.
    huge = data[:mappings + 4] + struct.pack(">II", 16384, 32767) + data[mappings + 12:]
    for damaged_data in (huge, huge[:mappings + 64],
                         data[:at + 12] + struct.pack(">II", 40, 16) + data[at + 20:],
                         data[:at + 12] + struct.pack(">II", 16, 0xffff_fff0) + data[at + 20:],
                         data[:mappings + 16] + struct.pack(">I", 0xffff_ffff) + data[mappings + 20:],
                         data[:newest] + struct.pack(">I", 4) + data[newest + 4:],
                         data[:backing + 20] + struct.pack(">QI", UART, 0x100) + data[backing + 32:]):
        damaged = tmp_path / "damaged"
        damaged.write_bytes(damaged_data)
        result = run_zova(options, "-display none -accel ztest -ztest null -incoming", f"'exec:cat {damaged}'")
        assert result.returncode == 1 and "load of migration failed" in result.stderr, result.stderr[-2000:]
    # The resources come back within the destination's own budget: the first of the two images of 16 KiB fits
    # 32 KiB, the second would reach it.
    result = run_zova(f"{options},max_hostmem=32K", "-display none -accel ztest -ztest null -incoming",
                      f"'exec:cat {stream}'")
    assert result.returncode == 1 and "load of migration failed" in result.stderr, result.stderr[-2000:]
    roomy = launch(f"{options},max_hostmem=64K", f"-incoming 'exec:cat {stream}'", ztest=True)
    assert wait_migrated(roomy) == "completed"


def test_blob_resources_need_udmabuf():
    result = run_zova("-M virt -nodefaults -display none -S -device virtio-gpu-pci,blob=on")
    assert result.returncode == 1
    assert "cannot enable blob resources without udmabuf" in result.stderr, result.stderr


def test_as_many_resources_as_the_budget_holds_are_found_by_their_ids(launch):
    """A guest may keep as many resources of one pixel as the budget holds, about a hundred thousand in 16 MiB. Each
    create looks its id up among them, and so does each command on a resource: every create up to the budget's end
    is answered, then each resource is found by a transfer and an unref, newest and oldest alike."""
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -device virtio-gpu-pci,max_hostmem=16M", ztest=True)
    gpu = Gpu(vm.ztest)
    gpu.start(size=256)
    z, base = gpu.z, RINGS
    per_batch = gpu.size // 2

    def batch(commands):
        """Sends up to `per_batch` commands at once and answers their response types."""
        out, answers = BUFFERS, BUFFERS + 0x10_0000
        z.write(out, b"".join(command.ljust(64, b"\0") for command in commands))
        descriptors = b"".join(
            struct.pack("<QIHH", out + 64 * i, len(command), 1, 2 * i + 1) +
            struct.pack("<QIHH", answers + 24 * i, 24, 2, 0) for i, command in enumerate(commands))
        z.write(base, descriptors)
        ring = bytearray(z.read(base + 0x1000 + 4, 2 * gpu.size))
        for i in range(len(commands)):
            struct.pack_into("<H", ring, 2 * ((gpu.avail[0] + i) % gpu.size), 2 * i)
        z.write(base + 0x1000 + 4, bytes(ring))
        gpu.avail[0] += len(commands)
        z.writew(base + 0x1000 + 2, gpu.avail[0] & 0xffff)
        z.writew(gpu.notify + gpu.notify_off[0] * gpu.multiplier, 0)
        step_until(z, lambda: z.readw(base + 0x2000 + 2) == gpu.avail[0] & 0xffff, "the commands were not answered",
                   steps=1000)
        gpu.used_seen[0] = gpu.avail[0]
        data = z.read(answers, 24 * len(commands))
        return [struct.unpack_from("<I", data, 24 * i)[0] for i in range(len(commands))]

    created = 0
    while True:
        answers = batch([create_2d(created + i + 1, 1, 1) for i in range(per_batch)])
        created += answers.count(OK_NODATA)
        if ERR_OUT_OF_MEMORY in answers:
            break
        assert set(answers) == {OK_NODATA}
    assert created > 50_000
    assert batch([create_2d(created, 1, 1)]) == [ERR_RESOURCE]
    for first in range(1, created + 1, per_batch):
        ids = range(first, min(first + per_batch, created + 1))
        assert set(batch([unref(res) for res in ids])) == {OK_NODATA}
    assert batch([unref(1)]) == [ERR_RESOURCE]
    assert gpu.ctrl(create_2d(1, 1, 1)) == OK_NODATA


def cpu_seconds(pid):
    """The host CPU time that process `pid` has taken so far, which a loaded host does not stretch as it does wall
    time."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_transfers_from_a_backing_of_many_pieces(launch, tmp_path):
    """A transfer copies row after row from the backing. Found from the first piece for every row, the rows of a tall
    resource over thousands of pieces kept the main loop for a minute on one command; each row is found from where
    the one before it was, and rows that straddle pieces, in any order of their addresses, still copy whole."""
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -device virtio-gpu-pci,max_hostmem=128M", ztest=True)
    gpu = Gpu(vm.ztest)
    gpu.start()
    z = gpu.z
    rows, pieces = 16 << 20, 16384
    assert gpu.ctrl(create_2d(1, 1, rows)) == OK_NODATA
    assert gpu.ctrl(attach(1, *((IMAGE + 4 * i, 4) for i in range(pieces)))) == OK_NODATA
    # From an offset past the backing's end nothing is copied, but every row is looked for: 16M rows, each of which
    # walked all 16384 pieces.
    before = cpu_seconds(z.pid)
    assert gpu.ctrl(transfer(1, 0, 0, 1, rows, offset=1 << 40)) == OK_NODATA
    assert cpu_seconds(z.pid) - before < 10
    assert gpu.ctrl(unref(1)) == OK_NODATA

    # 16 x 16 pixels over 64 pieces of 16 bytes, the last piece first in memory.
    backing = [0x10_0000 * (i // 16) + 0x100 * (i % 16) + 0x80 for i in range(256)]
    logical = b"".join(struct.pack("<I", p) for p in backing)
    for piece in range(64):
        z.write(IMAGE + 16 * (63 - piece), logical[16 * piece:16 * piece + 16])
    assert gpu.ctrl(create_2d(2, 16, 16)) == OK_NODATA
    assert gpu.ctrl(attach(2, *((IMAGE + 16 * (63 - piece), 16) for piece in range(64)))) == OK_NODATA
    # Rows of 12 pixels from 8 bytes in: each starts in the middle of a piece and spans four.
    assert gpu.ctrl(transfer(2, 2, 3, 12, 13, offset=8)) == OK_NODATA
    assert gpu.ctrl(set_scanout(0, 2, 0, 0, 16, 16)) == OK_NODATA
    image = [[0] * 16 for _ in range(16)]
    for h in range(13):
        for k in range(12):
            image[3 + h][2 + k] = backing[2 + 16 * h + k]
    expected = b"".join(bytes(((p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff)) for row in image for p in row)
    assert screendump(vm, tmp_path) == ((16, 16), expected)
