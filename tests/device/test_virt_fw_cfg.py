"""The virt board's firmware configuration device and flash banks, through the test protocol."""

import re
import struct

import pytest

FW_CFG = 0x0902_0000
DATA, CTL, DMA = FW_CFG, FW_CFG + 8, FW_CFG + 16
RAM = 0x4000_0000
FLASH1 = 0x0400_0000


def swap16(value):
    return int.from_bytes(value.to_bytes(2, "little"), "big")


def swap64(value):
    return int.from_bytes(value.to_bytes(8, "little"), "big")


def select(z, key):
    z.writew(CTL, swap16(key))  # The register is big-endian.


def read_item(z, key, length):
    select(z, key)
    return bytes(z.readb(DATA) for _ in range(length))


def dma(z, control, length, address, block=RAM):
    z.write(block, struct.pack(">IIQ", control, length, address))
    z.writeq(DMA, swap64(block))
    return struct.unpack(">I", z.read(block, 4))[0]


def directory(z):
    select(z, 0x19)
    raw = bytes(z.readb(DATA) for _ in range(4))
    count = struct.unpack(">I", raw)[0]
    files = {}
    for _ in range(count):
        entry = bytes(z.readb(DATA) for _ in range(64))
        size, key = struct.unpack(">IH", entry[:6])
        files[entry[8:].rstrip(b"\0").decode()] = (key, size)
    return files


@pytest.fixture
def vm(launch, tmp_path):
    blob = tmp_path / "blob"
    blob.write_bytes(bytes(range(256)) * 3)
    loop = tmp_path / "loop"
    loop.write_bytes(struct.pack(">Q", RAM))
    return launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -serial null",
                  "-fw_cfg name=opt/b,string=second -fw_cfg name=opt/a,string=first",
                  f"-fw_cfg opt/blob,file={blob} -fw_cfg opt/loop,file={loop}", zmp=False, ztest=True)


def test_fixed_items_and_registers(vm):
    z = vm.ztest
    assert read_item(z, 0x00, 4) == b"ZOVA"
    assert read_item(z, 0x01, 4) == struct.pack("<I", 3)  # registers and DMA
    assert read_item(z, 0x05, 2) == struct.pack("<H", 1)
    # The bit that names the write channel is ignored; an architecture-local key has nothing behind it.
    assert read_item(z, 0x4000, 4) == b"ZOVA"
    assert read_item(z, 0x8000, 4) == bytes(4)
    # A wide read gives the bytes in order, then zeros past the end of the item.
    select(z, 0x00)
    assert z.readq(DATA).to_bytes(8, "little") == b"ZOVA\0\0\0\0"
    assert z.readq(DATA) == 0
    assert z.readq(DMA).to_bytes(8, "little") == b"ZOVA CFG"
    assert z.readl(DMA + 4).to_bytes(4, "little") == b" CFG"


def test_directory_is_sorted_and_files_read_by_dma(vm):
    z = vm.ztest
    files = directory(z)
    names = list(files)
    assert names == sorted(names)
    assert {"opt/a", "opt/b", "opt/blob", "bootorder", "etc/boot-fail-wait"} <= set(names)
    assert [files[n][0] for n in names] == list(range(0x20, 0x20 + len(names)))
    key, size = files["opt/blob"]
    assert size == 768
    # A read longer than the rest of the item delivers the rest, then zeros, and succeeds.
    z.write(RAM + 0x1000, b"\xff" * 1024)
    assert dma(z, key << 16 | 0x08 | 0x02, 1024, RAM + 0x1000) == 0
    assert z.read(RAM + 0x1000, 1024) == bytes(range(256)) * 3 + bytes(256)
    key, _ = files["opt/a"]
    assert dma(z, key << 16 | 0x08, 0, 0) == 0  # select only
    assert dma(z, 0x04, 2, 0) == 0  # skip
    assert dma(z, 0x02, 3, RAM + 0x2000) == 0
    assert z.read(RAM + 0x2000, 3) == b"rst"
    assert read_item(z, 0x19, 0) == b""


def test_dma_refusals(vm):
    z = vm.ztest
    key, _ = directory(z)["opt/a"]
    # A write into a read-only file fails.
    assert dma(z, key << 16 | 0x08 | 0x10, 2, RAM + 0x2000) == 1
    # A request that writes its own control block's address into the DMA register would start itself
    # again without end; the write is refused and the request fails.
    loop_key, _ = directory(z)["opt/loop"]
    assert dma(z, loop_key << 16 | 0x08 | 0x02, 8, DMA) == 1
    assert read_item(z, 0x00, 4) == b"ZOVA"


def test_flash_query_and_program(launch, tmp_path):
    image = tmp_path / "vars.img"
    image.write_bytes(b"\xff" * (64 << 20))
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -serial null",
                f"-blockdev driver=file,filename={image},node-name=vars -M pflash1=vars", zmp=False, ztest=True)
    z = vm.ztest
    assert z.readl(FLASH1) == 0xffffffff
    z.writel(FLASH1, 0x00980098)
    # The query data of both chips, one in each half.
    assert z.readl(FLASH1 + 0x40) == 0x00510051
    assert z.readl(FLASH1 + 0x27 * 4) == 0x00190019  # 2^25 bytes a chip
    z.writel(FLASH1, 0x00ff00ff)
    z.writel(FLASH1, 0x00900090)
    assert (z.readl(FLASH1), z.readl(FLASH1 + 4)) == (0x00890089, 0x00180018)
    # Write to buffer: four words, of which the guest puts the last one in the next buffer block.
    z.writel(FLASH1 + 0xff8, 0x00e800e8)
    z.writel(FLASH1 + 0xff8, 0x00030003)
    for offset, value in ((0xff8, 0x11111111), (0xffc, 0x22222222), (0x1000, 0x33333333), (0x1004, 0x44444444)):
        z.writel(FLASH1 + offset, value)
    z.writel(FLASH1, 0x00d000d0)
    assert z.readl(FLASH1) == 0x00800080  # the status of both chips
    z.writel(FLASH1, 0x00ff00ff)
    assert z.readl(FLASH1 + 0x1004) == 0x44444444
    # Every word of the sequence reached the image, also those outside the block of the last.
    data = image.read_bytes()[0xff8:0x1008]
    assert data == struct.pack("<4I", 0x11111111, 0x22222222, 0x33333333, 0x44444444)


@pytest.mark.parametrize("options, message", [
    ("gic-version=5", "Invalid gic-version value"),
    ("iommu=intel", "Invalid iommu value"),
    ("x-oem-id=SEVENCH", "User specified oem-id value is bigger than 6 bytes in size"),
    ("x-oem-table-id=NINECHARS", "User specified oem-table-id value is bigger than 8 bytes in size"),
])
def test_machine_property_errors(options, message):
    from harness.vm import run_zova
    result = run_zova(f"-M virt,{options} -cpu cortex-a57 -nodefaults -display none", timeout=30)
    assert result.returncode == 1 and message in result.stderr


def test_read_only_flash_reports_errors(launch, tmp_path):
    image = tmp_path / "code.img"
    image.write_bytes(b"\x11" * (64 << 20))
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -serial null",
                f"-blockdev driver=file,filename={image},node-name=code,read-only=on -M pflash0=code",
                zmp=False, ztest=True)
    z = vm.ztest
    assert z.readl(0) == 0x11111111
    z.writel(0x100, 0x00400040)  # program
    z.writel(0x100, 0x12345678)
    assert z.readl(0x100) == 0x00900090  # ready, with the program error, in both chips
    z.writel(0, 0x00500050)  # clear status
    z.writel(0, 0x00200020)  # erase
    z.writel(0, 0x00d000d0)
    assert z.readl(0) == 0x00a000a0
    z.writel(0, 0x00ff00ff)
    assert z.readl(0x100) == 0x11111111
    assert image.read_bytes()[:0x200] == b"\x11" * 0x200


@pytest.mark.parametrize("options, status, message", [
    ("-boot reboot-timeout=65536", 1, "reboot timeout is invalid,it should be a value between -1 and 65535"),
    ("-boot splash-time=70000", 1, "splash-time is invalid,it should be a value between 0 and 65535"),
    ("-fw_cfg name=opt/a,string=1 -fw_cfg name=opt/a,string=2", 1, "duplicate fw_cfg file name: opt/a"),
    ("-fw_cfg name=opt/a", 1, "name, plus exactly one of file, string and gen_id, are needed"),
    (" ".join(f"-fw_cfg name=opt/f{i:02},string=1" for i in range(40)), 1, "fw_cfg file directory is full: no room for"),
    (f"-fw_cfg name=opt/{'x' * 60},string=1", 1, "name too long (max. 55 char)"),
    ("-fw_cfg name=opt/a,file=/nonexistent", 1, "can't load /nonexistent"),
    ("-fw_cfg name=opt/a,file={huge}", 1, "file too big"),
    ("-bios {small} -kernel {huge}", 1, 'failed to load "{huge}": file too big'),
    ("-bios {small} -kernel {small} -initrd {huge}", 1, 'failed to load "{huge}": file too big'),
    # Splash problems do not stop the machine.
    ("-boot splash={huge}", 0, "failed to read splash file '{huge}': File too large"),
    ("-fw_cfg name=etc/mine,string=1", 0, "externally provided fw_cfg item names should be prefixed with \"opt/\""),
    ("-M none -fw_cfg name=opt/a,string=1", 1, "fw_cfg device not available"),
])
def test_configuration_option_errors(tmp_path, options, status, message):
    from harness.vm import run_zova
    # A sparse file one byte too long for an item's 32-bit length, which begins as a JPEG does, and a small one.
    huge, small = tmp_path / "huge", tmp_path / "small"
    with open(huge, "wb") as image:
        image.write(b"\xff\xd8")
        image.truncate(0xFFFF_FFFF)
    small.write_bytes(bytes(4096))
    options, message = (text.replace("{huge}", str(huge)).replace("{small}", str(small)) for text in (options, message))
    # Dumping the tree ends the run once the machine is made.
    machine = "" if options.startswith("-M") else f"-M virt,dumpdtb={tmp_path / 'virt.dtb'} -cpu cortex-a57"
    result = run_zova(f"{machine} {options} -nodefaults -display none", timeout=30)
    assert result.returncode == status and message in result.stderr, result.stderr


def test_items_are_traced_as_they_are_added_selected_and_read(launch, tmp_path):
    firmware, kernel = tmp_path / "firmware", tmp_path / "kernel"
    firmware.write_bytes(bytes(4096))
    kernel.write_bytes(bytes(1000))
    vm = launch("-M virt -cpu cortex-a57 -m 64M -nodefaults -S -fw_cfg name=opt/x,string=hello",
                f"-bios {firmware} -kernel {kernel} -append console=ttyAMA0", "-trace 'fw_cfg_*'", ztest=True)
    z = vm.ztest
    assert read_item(z, 0x01, 4) == struct.pack("<I", 3)
    vm.zmp("query-status")
    lines = vm.output.splitlines()
    device = next(line.split()[1] for line in lines if line.startswith("fw_cfg_add_file"))
    for line in ("fw_cfg_add_bytes key 0x0000 'signature', 4 bytes",
                 "fw_cfg_add_i16 key 0x0005 'nb_cpus', value 0x1",
                 "fw_cfg_add_i32 key 0x0001 'id', value 0x3",
                 "fw_cfg_add_i32 key 0x0008 'kernel_size', value 0x3e8",
                 "fw_cfg_add_bytes key 0x0011 'kernel_data', 1000 bytes",
                 "fw_cfg_add_i32 key 0x0014 'cmdline_size', value 0x10",
                 "fw_cfg_add_string key 0x0015 'cmdline_data', value 'console=ttyAMA0'",
                 f"fw_cfg_select {device} key 0x0001 'id', ret: 1",
                 f"fw_cfg_read {device} = 0x3"):
        assert line in lines
    assert any(re.fullmatch(rf"fw_cfg_add_file {device} #\d+: opt/x \(5 bytes\)", line) for line in lines)
