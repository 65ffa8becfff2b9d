"""vmcoreinfo: the firmware configuration file that a guest writes its note's place into, and the limits on
creating the device."""

import struct

import pytest

from harness import run_zova

FW_CFG = 0x0902_0000
CTL, DMA = FW_CFG + 8, FW_CFG + 16
RAM = 0x4000_0000

READ, SELECT, WRITE = 0x02, 0x08, 0x10


def dma(z, control, length, address, block=RAM):
    z.write(block, struct.pack(">IIQ", control, length, address))
    z.writeq(DMA, int.from_bytes(block.to_bytes(8, "little"), "big"))
    return struct.unpack(">I", z.read(block, 4))[0]


def directory(z):
    """The file directory, read by DMA."""
    assert dma(z, 0x19 << 16 | SELECT | READ, 4, RAM + 0x1000) == 0
    count = struct.unpack(">I", z.read(RAM + 0x1000, 4))[0]
    assert dma(z, READ, 64 * count, RAM + 0x1000) == 0
    files = {}
    for index in range(count):
        entry = z.read(RAM + 0x1000 + 64 * index, 64)
        size, key = struct.unpack(">IH", entry[:6])
        files[entry[8:].rstrip(b"\0").decode()] = (key, size)
    return files


@pytest.fixture
def vm(launch):
    return launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -device vmcoreinfo", ztest=True)


def read_file(z, key):
    assert dma(z, key << 16 | SELECT | READ, 16, RAM + 0x100) == 0
    return struct.unpack("<HHIQ", z.read(RAM + 0x100, 16))


def test_file_is_written_by_the_guest_and_cleared_by_reset(vm):
    z = vm.ztest
    key, size = directory(z)["etc/vmcoreinfo"]
    assert size == 16
    assert read_file(z, key) == (1, 0, 0, 0)
    z.write(RAM + 0x100, struct.pack("<HHIQ", 1, 1, 0x1234, 0x4800_0000))
    assert dma(z, key << 16 | SELECT | WRITE, 16, RAM + 0x100) == 0
    assert read_file(z, key) == (1, 1, 0x1234, 0x4800_0000)
    # A partial write lands too.
    z.write(RAM + 0x100, struct.pack("<HHI", 1, 1, 0x99))
    assert dma(z, key << 16 | SELECT | WRITE, 8, RAM + 0x100) == 0
    assert read_file(z, key) == (1, 1, 0x99, 0x4800_0000)

    vm.zmp("system_reset")
    assert vm.zmp.wait_event("RESET")
    assert read_file(z, key) == (1, 0, 0, 0)


@pytest.mark.parametrize("options, message", [
    ("-M virt -device vmcoreinfo -device vmcoreinfo", "at most one vmcoreinfo device is permitted"),
    ("-M mps2-an385 -device vmcoreinfo", "vmcoreinfo device requires fw_cfg with DMA"),
])
def test_realize_errors(options, message):
    result = run_zova("-display none -nodefaults", options)
    assert result.returncode == 1
    assert message in result.stderr
