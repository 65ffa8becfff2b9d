"""A firmware of our own boots the virt board from flash and reads the firmware configuration device."""

import shutil
import subprocess
from pathlib import Path

import pytest

from harness.vm import run_zova

FIRMWARE = Path(__file__).parent / "firmware"

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")


@pytest.fixture(scope="module")
def firmware(tmp_path_factory):
    folder = tmp_path_factory.mktemp("firmware")
    elf, image = folder / "fw.elf", folder / "fw.bin"
    subprocess.run(["aarch64-linux-gnu-gcc", "-O1", "-ffreestanding", "-nostdlib", "-static", "-fno-pie",
                    "-no-pie", "-fno-stack-protector", "-mgeneral-regs-only", "-mstrict-align",
                    "-Wl,-Ttext=0,--build-id=none,--no-warn-rwx-segments", FIRMWARE / "start.S",
                    FIRMWARE / "fw.c", "-o", elf], check=True)
    subprocess.run(["aarch64-linux-gnu-objcopy", "-O", "binary", elf, image], check=True)
    return image


def boot(*arguments):
    result = run_zova("-M virt -cpu cortex-a57 -m 128M -nodefaults -display none -serial stdio",
                      "-fw_cfg name=opt/greeting,string=hello-from-the-host", *arguments, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_firmware_from_bios_reads_the_configuration_device(firmware):
    out = boot(f"-bios {firmware}")
    assert "signature ZOVA\n" in out
    assert "features 00000003\n" in out
    files = [line[5:] for line in out.splitlines() if line.startswith("file ")]
    assert "opt/greeting" in files and "bootorder" in files and files == sorted(files)
    assert "dma status 00000000\ngreeting hello-from-the-host\ndone\n" in out


@pytest.mark.parametrize("drive", [
    "-blockdev driver=file,filename={image},node-name=code,read-only=on -M pflash0=code",
    "-drive if=pflash,format=raw,file={image},readonly=on",
])
def test_firmware_from_a_flash_drive(firmware, tmp_path, drive):
    # The same program as the contents of the first bank, given as a block node or as a legacy drive.
    image = tmp_path / "code.img"
    data = firmware.read_bytes()
    image.write_bytes(data + b"\xff" * ((64 << 20) - len(data)))
    out = boot(drive.format(image=image))
    assert "greeting hello-from-the-host\ndone\n" in out


def test_bios_and_flash_drive_together_are_refused(firmware, tmp_path):
    image = tmp_path / "code.img"
    image.write_bytes(b"\xff" * (64 << 20))
    result = run_zova("-M virt -cpu cortex-a57 -nodefaults -display none", f"-bios {firmware}",
                      f"-blockdev driver=file,filename={image},node-name=code -M pflash0=code", timeout=30)
    assert result.returncode == 1
    assert "you cannot use both options at once" in result.stderr

