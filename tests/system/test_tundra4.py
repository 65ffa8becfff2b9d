"""The Tundra4 board: a bare-metal program of our own, bare and behind the vendor header, and its SD card."""

import shutil
import subprocess
from pathlib import Path

import pytest

from harness.images import read_range
from harness.vm import Vm, run_zova

HERE = Path(__file__).parent / "tundra4"

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")


@pytest.fixture(scope="module")
def program(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tundra4")
    elf, image = folder / "fw.elf", folder / "fw.bin"
    subprocess.run(["aarch64-linux-gnu-gcc", "-O1", "-ffreestanding", "-nostdlib", "-static", "-fno-pie", "-no-pie",
                    "-fno-stack-protector", "-mgeneral-regs-only", "-mstrict-align",
                    "-Wl,-Ttext=0x9f000000,--build-id=none,--no-warn-rwx-segments", HERE / "start.S", HERE / "fw.c",
                    "-o", elf], check=True)
    subprocess.run(["aarch64-linux-gnu-objcopy", "-O", "binary", elf, image], check=True)
    tagged = folder / "fw.tagged"
    tagged.write_bytes(b"DHTB" + bytes(508) + image.read_bytes())
    return {"bare": image, "tagged": tagged}


@pytest.fixture
def card(tmp_path):
    # A sparse card of 4 GiB, so that it is high-capacity; its first sector is marked.
    image = tmp_path / "sd.img"
    with image.open("wb") as f:
        f.write(b"BOOT")
        f.truncate(4 << 30)
    return image


@pytest.mark.parametrize("form", ["bare", "tagged"])
def test_program_reports_the_board_and_echoes(program, card, form):
    with Vm("-M tundra4 -nodefaults", f"-bios {program[form]} -drive if=sd,format=raw,file={card}",
            zmp=False, serial=True) as vm:
        vm.serial.expect("echo ready\n")
        text = vm.serial.text
        expected = {
            "params word0": 0x43454E56, "params word2": 0x80000000, "params word8": 1,
            "ram banks": 1, "apsys runs": 1, "aongpt runs": 1,
            "adi read data": 0x48D1FFFF, "adi ctl": 0x400,
            "sd caps": 0x1E6D0080, "sd cmd8": 0x1AA, "sd acmd41 status": 0x10000,  # the host's time-out
            "sd ocr": 0xC0FFFF00, "sd rca": 1, "sd block0 word0": int.from_bytes(b"BOOT", "little"),
            "sd block7 round trip": 1, "sd status": 0x900,  # transfer state, ready for data
        }
        for name, value in expected.items():
            assert f"{name} 0x{value:016x}\n" in text, name
        # What is sent comes back whole.
        message = bytes(range(32, 127)).decode() * 8 + "<end>"
        vm.serial.send(message)
        vm.serial.expect("<end>")
        assert vm.serial.text.endswith("echo ready\n" + message)
        assert "firmware loaded from" in vm.output
    data = read_range(card, 7 * 512, 512)
    assert data == b"".join((0x5A000000 + i).to_bytes(4, "little") for i in range(128))


def test_machine_limits(program, tmp_path):
    for options, message in [("-m 1G", "Invalid RAM size, should be 0x80000000lx"),
                             ("-smp 4", "The min CPUs supported by machine 'tundra4' is 8"),
                             (f"-bios {tmp_path / 'missing'}", "Failed to load firmware from")]:
        result = run_zova(f"-M tundra4-machine -nodefaults -display none {options}", timeout=30)
        assert result.returncode == 1 and message in result.stderr, options


def cpio(files):
    """A new-format cpio archive of regular files, as the kernel unpacks an initial RAM disk."""
    out = bytearray()
    for number, (name, data) in enumerate([*files.items(), ("TRAILER!!!", b"")], 1):
        encoded = name.encode() + b"\0"
        mode = 0o100755 if data else 0
        fields = [number, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(encoded), 0]
        out += ("070701" + "".join(f"{value:08x}" for value in fields)).encode() + encoded
        out += bytes(-len(out) % 4) + data + bytes(-len(data) % 4)
    return bytes(out)


def test_linux_brings_up_all_cpus_and_powers_off(tmp_path):
    from harness.guests import guest_image
    image = guest_image()
    dtb, init = tmp_path / "tundra4.dtb", tmp_path / "init"
    subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", dtb, Path(__file__).parents[2] / "src/boards/koralt/tundra4.dts"],
                   check=True)
    subprocess.run(["aarch64-linux-gnu-gcc", "-O1", "-static", "-nostdlib", "-ffreestanding", "-fno-stack-protector",
                    HERE / "init.c", "-o", init], check=True)
    (tmp_path / "initrd").write_bytes(cpio({"init": init.read_bytes()}))
    # The program powers the machine off when it ran on all eight CPUs, and resets it otherwise.
    with Vm(f"-M tundra4 -nodefaults -kernel {image / 'kernel'} -initrd {tmp_path / 'initrd'} -dtb {dtb}",
            "-append rdinit=/init -no-reboot -no-shutdown") as vm:
        event = vm.zmp.wait_event("SHUTDOWN", timeout=120)
        assert event["reason"] == "guest-shutdown", event
