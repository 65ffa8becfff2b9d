"""The generic loader device, with images that the cross binutils and mkimage make, read back through the test
protocol."""

import shutil
import struct
import subprocess

import pytest

TOOLS = ["aarch64-linux-gnu-as", "aarch64-linux-gnu-ld", "aarch64-linux-gnu-objcopy", "mkimage", "gzip"]
pytestmark = pytest.mark.skipif(not all(map(shutil.which, TOOLS)), reason="needs the cross binutils and mkimage")

PROGRAM = ".globl _start\n_start:\n movz x1, #0xbeef\n b _start\n.data\n.quad 0x0123456789abcdef\n"


@pytest.fixture
def images(tmp_path):
    (tmp_path / "prog.s").write_text(PROGRAM)

    def run(command):
        subprocess.run(command, shell=True, check=True, cwd=tmp_path, capture_output=True)

    run("aarch64-linux-gnu-as prog.s -o prog.o && "
        "aarch64-linux-gnu-ld -N -Ttext=0x100000 -Tdata=0x101000 prog.o -o prog.elf && "
        "aarch64-linux-gnu-objcopy -O binary -j .text prog.elf text.bin && "
        "aarch64-linux-gnu-objcopy -O ihex --change-addresses=0x200000 prog.elf prog.hex && "
        "gzip -k -n text.bin && "
        "mkimage -A arm64 -O linux -T kernel -C gzip -a 0x500000 -e 0x500000 -d text.bin.gz prog.uimg")
    return tmp_path


def loaded(launch, *devices):
    arguments = ["-M none -m 16M -nodefaults"] + [f"-device loader,{device}" for device in devices]
    return launch(*arguments, zmp=False, ztest=True).ztest


def test_elf_hex_uimage_and_raw(launch, images):
    text = (images / "text.bin").read_bytes()
    z = loaded(launch, f"file={images / 'prog.elf'}", f"file={images / 'prog.uimg'}",
               f"file={images / 'prog.hex'}", f"file={images / 'text.bin'},addr=0x400000,force-raw=on")
    for address in (0x100000, 0x300000, 0x400000, 0x500000):
        assert z.read(address, len(text)) == text, hex(address)
    assert z.readq(0x101000) == 0x0123456789abcdef
    assert z.readq(0x301000) == 0x0123456789abcdef


@pytest.mark.parametrize("options, expected", [
    ("data=0x12345678,data-len=4", bytes([0x78, 0x56, 0x34, 0x12, 0])),
    # Big-endian: the bytes of a short value come from the upper part of data.
    ("data=0x12345678,data-len=4,data-be=on", bytes(5)),
    ("data=0x1234567800000000,data-len=4,data-be=on", bytes([0x12, 0x34, 0x56, 0x78, 0])),
])
def test_values(launch, options, expected):
    z = loaded(launch, f"addr=0x4000,{options}")
    assert z.read(0x4000, 5) == expected


def test_images_come_back_at_every_reset(launch, images):
    (images / "bss.s").write_text(PROGRAM + ".bss\n.skip 64\n")
    subprocess.run("aarch64-linux-gnu-as bss.s -o bss.o && "
                   "aarch64-linux-gnu-ld -N -Ttext=0x100000 -Tdata=0x101000 bss.o -o bss.elf",
                   shell=True, check=True, cwd=images, capture_output=True)
    vm = launch(f"-M none -m 16M -nodefaults -device loader,file={images / 'bss.elf'}", ztest=True)
    z = vm.ztest
    z.writeq(0x101000, 1)
    z.writeq(0x101020, 2)
    vm.zmp("system_reset")
    vm.zmp.wait_event("RESET")
    assert z.readq(0x101000) == 0x0123456789abcdef
    assert z.readq(0x101020) == 0


def test_zero_fill_far_beyond_ram_passes_over_device_windows(launch, images):
    """A segment whose zero-filled part reaches across the board's large PCIe windows starts at once: only RAM
    takes the zeros."""
    subprocess.run("aarch64-linux-gnu-as prog.s -o prog.o && "
                   "aarch64-linux-gnu-ld -N -Ttext=0x40200000 -Tdata=0x40201000 prog.o -o far.elf",
                   shell=True, check=True, cwd=images, capture_output=True)
    elf = bytearray((images / "far.elf").read_bytes())
    phoff, = struct.unpack_from("<Q", elf, 32)
    phnum, = struct.unpack_from("<H", elf, 56)
    for i in range(phnum):
        at = phoff + 56 * i
        if struct.unpack_from("<I", elf, at)[0] == 1:
            struct.pack_into("<Q", elf, at + 40, 1 << 40)  # p_memsz: a terabyte
    (images / "far.elf").write_bytes(bytes(elf))
    vm = launch(f"-M virt -cpu cortex-a57 -nodefaults -device loader,file={images / 'far.elf'}", ztest=True)
    z = vm.ztest
    assert z.readq(0x40201000) == 0x0123456789abcdef
    z.writeq(0x40201008, 5)
    vm.zmp("system_reset")
    vm.zmp.wait_event("RESET")
    assert z.readq(0x40201008) == 0
