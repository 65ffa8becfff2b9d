"""The CXL type-3 memory device on the virt board's PCI Express bus, driven as a driver does: its DVSECs and
component registers in BAR 0, its mailbox in BAR 2, and its CDAT read entry by entry over data object
exchange."""

import struct
import pytest

ECAM = 0x40_1000_0000
COMPONENT = 0x1000_0000  # BAR 0, 64 KiB
DEVICE = 0x1001_0000     # BAR 2
MAILBOX = DEVICE + 0x88
CACHE_MEM = COMPONENT + 0x1000
MiB = 1 << 20


def find(z, ident):
    for devfn in range(0, 256):
        if z.readl(ECAM + (devfn << 12)) == ident:
            return ECAM + (devfn << 12)
    pytest.fail(f"no function {ident:#x}")


@pytest.fixture
def vm(launch, tmp_path):
    vm = launch("-M virt -cpu cortex-a57 -m 256M -nodefaults",
                "-object memory-backend-ram,id=cxl-mem,size=256M -object memory-backend-ram,id=lsa,size=64K",
                "-device cxl-type3,id=mem0,memdev=cxl-mem,lsa=lsa", ztest=True)
    z = vm.ztest
    vm.config = find(z, 0x0D93_8086)
    map_bars(z, vm.config)
    return vm


def map_bars(z, config):
    z.writel(config + 0x10, COMPONENT)
    z.writel(config + 0x14, 0)
    z.writel(config + 0x18, DEVICE)
    z.writel(config + 0x1C, 0)
    z.writew(config + 0x04, 0x2)


def mailbox(z, opcode, data=b""):
    if data:
        z.write(MAILBOX + 0x20, data)
    z.writeq(MAILBOX + 0x08, opcode | len(data) << 16)
    z.writel(MAILBOX + 0x04, 1)  # doorbell
    assert z.readl(MAILBOX + 0x04) & 1 == 0
    code = z.readq(MAILBOX + 0x10) >> 32
    command = z.readq(MAILBOX + 0x08)
    assert command & 0xFFFF == 0
    length = (command >> 16) & 0xFFFFF
    return code, z.read(MAILBOX + 0x20, length) if length else b""


def test_identity_dvsecs_and_capabilities(vm):
    z, config = vm.ztest, vm.config
    assert z.readl(config + 0x08) >> 8 == 0x050210  # CXL memory device
    # Without a serial number the DVSECs start at 0x100: device, register locator, GPF.
    header = z.readl(config + 0x100)
    assert header & 0xFFFF == 0x23 and z.readl(config + 0x104) == 0x1E98 | 1 << 16 | 0x38 << 20
    assert z.readw(config + 0x108) == 0
    assert z.readl(config + 0x100 + 0x1C) == 0x1000_004B and z.readl(config + 0x100 + 0x18) == 0
    locator = 0x100 + 0x38
    assert z.readw(config + locator + 8) == 8
    assert z.readl(config + locator + 0x0C) == 0x100 and z.readl(config + locator + 0x14) == 0x302
    # The device capability array and the mailbox capabilities.
    assert z.readq(DEVICE) == 3 << 32 | 1 << 16
    assert z.readq(DEVICE + 0x20) == 0x88 << 32 | 2 | 1 << 16 and z.readq(DEVICE + 0x28) == 0x820
    assert z.readq(DEVICE + 0x8A8) == 0x14
    assert z.readl(MAILBOX) == 11
    # Component registers: a type-3 device has RAS, link and HDM decoder capabilities.
    assert z.readl(CACHE_MEM) == 3 << 24 | 0x110001
    assert [z.readl(CACHE_MEM + 4 * i) for i in (1, 2, 3)] == [0x08020002, 0x0D820004, 0x11010005]


def test_component_register_masks_and_commit(vm):
    z = vm.ztest
    z.writel(CACHE_MEM + 0x84, 0x3FFFF)
    assert z.readl(CACHE_MEM + 0x84) == 0x1CFFF
    z.writel(CACHE_MEM + 0x130, 0x231)  # granularity 1, ways 3, commit
    assert z.readl(CACHE_MEM + 0x130) == 0x431
    z.writel(CACHE_MEM + 0x130, 0x31)  # clearing commit leaves committed
    assert z.readl(CACHE_MEM + 0x130) == 0x431
    z.writel(CACHE_MEM + 0x120, 0x1234_5678)
    assert z.readl(CACHE_MEM + 0x120) == 0x1000_0000
    assert z.readq(CACHE_MEM + 0x120) == 0  # 8-byte accesses are not implemented


def test_mailbox_commands(vm):
    z = vm.ztest
    code, out = mailbox(z, 0x4000)
    assert code == 0 and len(out) == 0x43
    assert out[:16] == b"KTRX VERSION 00\0"
    assert struct.unpack_from("<QQQ", out, 0x10) == (1, 0, 1) and struct.unpack_from("<I", out, 0x38) == (65536,)
    assert mailbox(z, 0x4000, b"\0" * 4)[0] == 0x16
    assert mailbox(z, 0x4500) == (3, b"")
    code, out = mailbox(z, 0x4100)
    assert code == 0 and struct.unpack("<QQQQ", out) == (0, 1, 0, 0)
    code, out = mailbox(z, 0x0200)
    assert code == 0 and out[:3] == b"\2\x09\0" and out[0x10:0x20] == b"KTRX VERSION 0\0\0"
    assert mailbox(z, 0x0100, b"\0") == (0, bytes(32))
    assert mailbox(z, 0x0101, b"\1\2\3") == (0, b"\1\2\3")

    # The command effects log lists the 13 commands, in opcode order.
    code, out = mailbox(z, 0x0400)
    uuid = bytes.fromhex("0da9c0b5bf414b788f7996b1623b3f17")
    assert code == 0 and out == struct.pack("<H6x", 1) + uuid + struct.pack("<I", 52)
    code, log = mailbox(z, 0x0401, uuid + struct.pack("<II", 0, 52))
    entries = [struct.unpack_from("<HH", log, i) for i in range(0, 52, 4)]
    assert entries[0] == (0x0100, 0) and entries[1] == (0x0101, 0x10) and entries[-1] == (0x4103, 0x06)
    # A refused command has no output, whatever its input was.
    assert mailbox(z, 0x0401, bytes(16) + struct.pack("<II", 0, 4)) == (3, b"")
    assert mailbox(z, 0x0401, uuid + struct.pack("<II", 2040, 16)) == (2, b"")
    vm.zmp("system_reset")
    map_bars(z, vm.config)
    assert mailbox(z, 0x0400)[1][24:] == struct.pack("<I", 52)

    # The label storage area.
    assert mailbox(z, 0x4103, struct.pack("<II", 100, 0) + b"label") == (0, b"")
    assert mailbox(z, 0x4102, struct.pack("<II", 98, 9)) == (0, b"\0\0label\0\0")
    assert mailbox(z, 0x4102, struct.pack("<II", 65530, 8))[0] == 2
    assert mailbox(z, 0x4103, struct.pack("<II", 65534, 0) + b"abc")[0] == 2
    assert mailbox(z, 0x4103, b"\1\2\3")[0] == 2
    assert mailbox(z, 0x4103) == (0, b"")
    # A length beyond the payload area is refused before any command reads it.
    z.writeq(MAILBOX + 0x08, 0x4103 | 0xFFFF << 16)
    z.writel(MAILBOX + 0x04, 1)
    assert z.readq(MAILBOX + 0x10) >> 32 == 0x16


def test_timestamp_follows_the_virtual_clock(vm):
    z = vm.ztest
    assert mailbox(z, 0x0300) == (0, bytes(8))
    assert mailbox(z, 0x0301, struct.pack("<Q", 1000)) == (0, b"")
    z.clock_step(5_000_000)
    assert mailbox(z, 0x0300) == (0, struct.pack("<Q", 5_001_000))


def doe_entries(z, config, doe):
    """Reads every CDAT entry, as software does, through the DOE mailboxes."""
    entries, handle = [], 0
    while handle != 0xFFFF:
        for dword in (0x0002_1E98, 3, handle << 16):
            z.writel(config + doe + 16, dword)
        z.writel(config + doe + 8, 1 << 31)  # go
        assert z.readl(config + doe + 12) & (1 << 31)  # data object ready
        response = []
        while z.readl(config + doe + 12) & (1 << 31):
            response.append(z.readl(config + doe + 20))
            z.writel(config + doe + 20, 0)
        assert response[0] == 0x0002_1E98 and response[1] == len(response)
        handle = response[2] >> 16
        entries.append(struct.pack(f"<{len(response) - 3}I", *response[3:]))
    return entries


def test_cdat_over_doe(vm):
    z = vm.ztest
    assert z.readl(vm.config + 0x190) & 0xFFFF == 0x2E
    entries = doe_entries(z, vm.config, 0x190)
    assert len(entries) == 7
    table = b"".join(entries)
    assert len(table) == 160 and sum(table) % 256 == 0
    assert struct.unpack_from("<IB", entries[0]) == (160, 2)
    dsmas = entries[1]
    assert dsmas[0] == 0 and dsmas[5] == 0x04 and struct.unpack_from("<QQ", dsmas, 8) == (0, 256 * MiB)
    assert [(e[6], struct.unpack_from("<QH", e, 8)) for e in entries[2:6]] == [
        (1, (10000, 15)), (2, (10000, 25)), (4, (1000, 16)), (5, (1000, 16))]
    assert entries[6][0] == 4 and struct.unpack_from("<QQ", entries[6], 8) == (0, 256 * MiB)


@pytest.mark.parametrize("contents, message", [
    (None, "CDAT: Unable to open file"),
    (b"", "CDAT: File read failed"),
    (b"\0" * 15, "CDAT: File too short"),
    (b"\0" * 16 + bytes([0, 0, 24, 0]) + b"\0" * 10, "CDAT: File length missmatch"),
    (b"\0" * 16 + bytes([6, 0, 8, 0]) + b"\0" * 4, "Type 6 is reserved"),
])
def test_cdat_file_errors(tmp_path, contents, message):
    from harness import run_zova
    path = tmp_path / "table.cdat"
    if contents is not None:
        path.write_bytes(contents)
    result = run_zova("-M virt -cpu cortex-a57 -nodefaults -display none",
                      "-object memory-backend-ram,id=m,size=256M -object memory-backend-ram,id=l,size=4K",
                      f"-device cxl-type3,memdev=m,lsa=l,cdat={path}")
    assert result.returncode == 1 and message in result.stderr, result.stderr


def test_cdat_file_is_served_as_it_is(launch, tmp_path):
    path = tmp_path / "table.cdat"
    dsis = bytes([3, 0, 8, 0, 1, 0, 0, 0])
    header = bytearray(struct.pack("<IB11x", 24, 2))
    header[5] = 0x55  # a wrong checksum is only a warning
    path.write_bytes(bytes(header) + dsis)
    vm = launch("-M virt -cpu cortex-a57 -m 256M -nodefaults",
                "-object memory-backend-ram,id=m,size=256M -object memory-backend-ram,id=l,size=4K",
                f"-device cxl-type3,memdev=m,lsa=l,cdat={path}", ztest=True)
    entries = doe_entries(vm.ztest, find(vm.ztest, 0x0D93_8086), 0x190)
    assert entries == [bytes(header), dsis]


@pytest.mark.parametrize("options, message", [
    ("lsa=l", "memdev property must be set"),
    ("memdev=m", "lsa property must be set"),
])
def test_realize_errors(options, message):
    from harness import run_zova
    result = run_zova("-M virt -cpu cortex-a57 -nodefaults -display none",
                      "-object memory-backend-ram,id=m,size=256M -object memory-backend-ram,id=l,size=4K",
                      f"-device cxl-type3,{options}")
    assert result.returncode == 1 and message in result.stderr, result.stderr


def test_label_storage_mapped_read_only_is_not_written(launch, tmp_path):
    """A label storage area on a file mapped read-only reads as the file holds it; a request to set it is refused
    and the file stays as it was."""
    path = tmp_path / "lsa.img"
    label = bytes(range(256)) * 256
    path.write_bytes(label)
    vm = launch("-M virt -cpu cortex-a57 -m 256M -nodefaults",
                "-object memory-backend-ram,id=cxl-mem,size=256M",
                f"-object memory-backend-file,id=lsa,mem-path={path},size=64K,readonly=on",
                "-device cxl-type3,id=mem0,memdev=cxl-mem,lsa=lsa", ztest=True)
    z = vm.ztest
    map_bars(z, find(z, 0x0D93_8086))
    assert mailbox(z, 0x4102, struct.pack("<II", 100, 5)) == (0, label[100:105])
    assert mailbox(z, 0x4103, struct.pack("<II", 100, 0) + b"label")[0] == 3
    assert mailbox(z, 0x4102, struct.pack("<II", 100, 5)) == (0, label[100:105])
    assert path.read_bytes() == label
