"""The RAM framebuffer on the virt board: records written through the firmware configuration device,
and what a screen dump shows of them."""

import struct

import pytest

FW_CFG = 0x0902_0000
CTL, DMA = FW_CFG + 8, FW_CFG + 16
RAM = 0x4000_0000
RAM_SIZE = 128 << 20
FRAME = RAM + 0x10_0000
XRGB8888 = int.from_bytes(b"XR24", "little")
RGB888 = int.from_bytes(b"RG24", "little")


def swap(value, size):
    return int.from_bytes(value.to_bytes(size, "little"), "big")


def dma(z, control, length, address, block=RAM):
    z.write(block, struct.pack(">IIQ", control, length, address))
    z.writeq(DMA, swap(block, 8))
    return struct.unpack(">I", z.read(block, 4))[0]


def ramfb_key(z):
    z.writew(CTL, swap(0x19, 2))
    count = struct.unpack(">I", dma_read(z, 4))[0]
    entries = dma_read(z, 64 * count)
    for i in range(count):
        size, key = struct.unpack(">IH", entries[64 * i:64 * i + 6])
        if entries[64 * i + 8:64 * i + 64].rstrip(b"\0") == b"etc/ramfb":
            assert size == 28
            return key
    raise AssertionError("no etc/ramfb")


def dma_read(z, length):
    assert dma(z, 0x02, length, RAM + 0x1000) == 0
    return z.read(RAM + 0x1000, length)


def configure(z, key, addr, fourcc, width, height, stride=0):
    z.write(RAM + 0x2000, struct.pack(">QIIIII", addr, fourcc, 0, width, height, stride))
    assert dma(z, key << 16 | 0x08 | 0x10, 28, RAM + 0x2000) == 0


def screendump(vm, tmp_path):
    target = tmp_path / "shot.ppm"
    assert vm.zmp("screendump", filename=str(target)) == {}
    data = target.read_bytes()
    magic, size, depth, pixels = data.split(b"\n", 3)
    assert (magic, depth) == (b"P6", b"255")
    width, height = map(int, size.split())
    assert len(pixels) == width * height * 3
    return width, height, pixels


def pattern(width, height):
    """An XRGB8888 frame whose every pixel differs, and its RGB bytes."""
    rgb = [((x * 4) & 0xff, (y * 8) & 0xff, (x + y) & 0xff) for y in range(height) for x in range(width)]
    frame = b"".join(struct.pack("<I", r << 16 | g << 8 | b) for r, g, b in rgb)
    return frame, bytes(c for pixel in rgb for c in pixel)


@pytest.fixture
def vm(launch):
    return launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -serial null -device ramfb", ztest=True)


def test_frame_shown_and_bad_records_ignored(vm, tmp_path):
    z = vm.ztest
    key = ramfb_key(z)
    frame, rgb = pattern(64, 32)
    z.write(FRAME, frame)
    configure(z, key, FRAME, XRGB8888, 64, 32)
    assert screendump(vm, tmp_path) == (64, 32, rgb)

    # Sizes out of range, an unknown format, memory beyond RAM, across into MMIO or wholly a device's registers (a
    # frame small enough for the bounce buffer that every device shares), and a stride that is no whole number of
    # words: each leaves the picture as it was.
    for addr, fourcc, width, height, stride in [
        (FRAME, XRGB8888, 15, 32, 0),
        (FRAME, XRGB8888, 64, 12001, 0),
        (FRAME, XRGB8888, 16001, 16, 0),
        (FRAME, 0x20202020, 64, 32, 0),
        (RAM + RAM_SIZE - 4096, XRGB8888, 64, 32, 0),
        (RAM - 4096, XRGB8888, 64, 32, 0),
        (0x0800_0000, XRGB8888, 16, 16, 0),
        (0xffff_ffff_ffff_0000, XRGB8888, 64, 32, 0),
        (FRAME, XRGB8888, 64, 32, 0xffff_fffc),
        (FRAME, XRGB8888, 64, 32, 258),
    ]:
        configure(z, key, addr, fourcc, width, height, stride)
        assert screendump(vm, tmp_path) == (64, 32, rgb), (hex(addr), width, height, stride)

    # The guest's later drawing shows at the next refresh without a new record.
    z.write(FRAME, struct.pack("<I", 0x00abcdef))
    assert screendump(vm, tmp_path)[2][:3] == b"\xab\xcd\xef"


def test_last_of_two_records_and_strides(vm, tmp_path):
    z = vm.ztest
    key = ramfb_key(z)
    frame, rgb = pattern(16, 16)
    # Lines 80 bytes apart; the gaps hold garbage that must not show.
    z.write(FRAME, b"".join(frame[64 * y:64 * y + 64] + b"\x55" * 16 for y in range(16)))
    configure(z, key, FRAME + 0x8000, XRGB8888, 32, 32)
    configure(z, key, FRAME, XRGB8888, 16, 16, 80)
    assert screendump(vm, tmp_path) == (16, 16, rgb)

    # 24-bit pixels with the stride left to the device: one red, one green, one blue.
    z.write(FRAME + 0x4000, bytes([0, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0]) + bytes(3 * (20 * 16 - 3)))
    configure(z, key, FRAME + 0x4000, RGB888, 20, 16)
    width, height, pixels = screendump(vm, tmp_path)
    assert (width, height) == (20, 16)
    assert pixels[:9] == bytes([0xff, 0, 0, 0, 0xff, 0, 0, 0, 0xff])
    assert pixels[9:] == bytes(len(pixels) - 9)
    # With 17 of them a line is no whole number of words, which a surface cannot have.
    configure(z, key, FRAME, RGB888, 17, 16)
    assert screendump(vm, tmp_path)[:2] == (20, 16)
