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


def notes_of_core(core):
    """The notes of an ELF core's note segment, as (name, descriptor) pairs."""
    phoff, = struct.unpack_from("<Q", core, 32)
    ptype, _, offset, _, _, filesz, _, _ = struct.unpack_from("<IIQQQQQQ", core, phoff)
    assert ptype == 4
    notes, at = [], offset
    while at < offset + filesz:
        name_size, desc_size, _ = struct.unpack_from("<III", core, at)
        name = core[at + 12:at + 12 + name_size].rstrip(b"\0")
        desc_at = at + 12 + (name_size + 3 & ~3)
        notes.append((name, core[desc_at:desc_at + desc_size]))
        at = desc_at + (desc_size + 3 & ~3)
    return notes


def flattened_to_file(stream):
    out, at = bytearray(), 4096
    while True:
        offset, size = struct.unpack_from(">qq", stream, at)
        at += 16
        if offset == -1:
            return bytes(out)
        out.extend(bytes(max(0, offset + size - len(out))))
        out[offset:offset + size] = stream[at:at + size]
        at += size


def test_dumps_carry_the_guests_note(vm, tmp_path):
    z = vm.ztest
    key, _ = directory(z)["etc/vmcoreinfo"]
    text = b"OSRELEASE=6.1.0\nNUMBER(PHYS_OFFSET)=0x40000000\nKERNELOFFSET=0\n"
    note = struct.pack("<III", 11, len(text), 0) + b"VMCOREINFO\0\0" + text + bytes(-len(text) % 4)
    z.write(RAM + 0x20000, note)
    z.write(RAM + 0x100, struct.pack("<HHIQ", 1, 1, len(note), RAM + 0x20000))
    assert dma(z, key << 16 | SELECT | WRITE, 16, RAM + 0x100) == 0

    core, kdump = tmp_path / "guest.core", tmp_path / "guest.kdump"
    vm.zmp("dump-guest-memory", paging=False, protocol=f"file:{core}")
    vm.zmp("dump-guest-memory", paging=False, protocol=f"file:{kdump}", format="kdump-zlib")
    # The guest's note comes last, after the vCPU's own.
    notes = notes_of_core(core.read_bytes())
    assert notes[0][0] == b"CORE" and notes[-1] == (b"VMCOREINFO", text)
    # The kdump sub-header points at the note's text, and takes where RAM starts from it.
    file = flattened_to_file(kdump.read_bytes())
    page = struct.unpack_from("<I", file, 8 + 4 + 6 * 65 + 22 + 4)[0]
    phys_base, = struct.unpack_from("<Q", file, page)
    offset_vmcoreinfo, size_vmcoreinfo = struct.unpack_from("<QQ", file, page + 32)
    assert (phys_base, size_vmcoreinfo) == (0x40000000, len(text))
    assert file[offset_vmcoreinfo:offset_vmcoreinfo + len(text)] == text


@pytest.mark.parametrize("size, paddr, warning", [
    (2 << 20, RAM + 0x20000, "guest note size is invalid: 2097152"),
    (8, RAM + 0x20000, "guest note size is invalid: 8"),
    (64, RAM + 0x30000, "Invalid guest note header"),
])
def test_a_bad_note_is_only_a_warning(vm, tmp_path, size, paddr, warning):
    z = vm.ztest
    key, _ = directory(z)["etc/vmcoreinfo"]
    z.write(RAM + 0x30000, struct.pack("<III", 4096, 4, 0))  # a name larger than the note
    z.write(RAM + 0x100, struct.pack("<HHIQ", 1, 1, size, paddr))
    assert dma(z, key << 16 | SELECT | WRITE, 16, RAM + 0x100) == 0
    core = tmp_path / "guest.core"
    vm.zmp("dump-guest-memory", paging=False, protocol=f"file:{core}")
    assert [name for name, _ in notes_of_core(core.read_bytes())][-1] != b"VMCOREINFO"
    assert warning in vm.output


def test_a_dump_before_the_guest_wrote_its_note_says_so(vm, tmp_path):
    core = tmp_path / "guest.core"
    vm.zmp("dump-guest-memory", paging=False, protocol=f"file:{core}")
    assert core.stat().st_size > 0
    assert "guest note is not present" in vm.output
