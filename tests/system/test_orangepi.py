"""The Orange Pi PC: Debian's Linux with the board's own device tree, using the SD host, the security ID and the
secondary cores; a boot loader started from the card as the chip's boot ROM does; and the board's checks."""

import shutil
import subprocess
from pathlib import Path

import pytest

from harness.guests import LinuxVm, guest_image
from harness.images import read_range
from harness.vm import Vm, run_zova

# A boot loader that says where it runs from on UART0 and stops.
BOOT_LOADER = """
    .arm
    ldr   r0, =0x01c28000
    adr   r1, message
1:  ldrb  r2, [r1], #1
    cmp   r2, #0
    strne r2, [r0]
    bne   1b
2:  wfi
    b     2b
message:
    .asciz "started from SRAM A1\\n"
"""


def device_tree(image, name):
    package = Path(image / "kernel").resolve().parent.parent
    return next(package.glob(f"usr/lib/linux-image-*/{name}"))


def make_card(path, boot_loader=b""):
    # Sparse and above 2 GiB, so that the card is high-capacity; the boot loader sits 8 KiB in.
    with path.open("wb") as f:
        f.write(b"BOOT")
        f.seek(8192)
        f.write(boot_loader)
        f.truncate(4 << 30)
    return path


def test_linux_uses_the_soc_devices(tmp_path):
    card = make_card(tmp_path / "sd.img")
    image = guest_image("armhf", modules=["sunxi-mmc", "nvmem_sunxi_sid"])
    options = (f"-M orangepi-pc -dtb {device_tree(image, 'sun8i-h3-orangepi-pc.dtb')}"
               f" -drive if=sd,format=raw,file={card}")
    with LinuxVm(options, image=image, append="console=ttyS0,115200 rdinit=/init", zmp=False) as vm:
        # The secondaries start through PSCI and the CPU configuration block.
        assert vm.run("grep -c ^processor /proc/cpuinfo") == "4"
        # The default security ID with the H3's prefix, as the driver reads it in 32-bit words.
        assert vm.run("od -An -tx4 -N16 /sys/bus/nvmem/devices/sunxi-sid0/nvmem").split() == [
            "02c00081", "11112222", "33330000", "44556677"]
        vm.run("until true 2>/dev/null </dev/mmcblk0; do sleep 0.1; done")
        assert vm.run("head -c 4 /dev/mmcblk0") == "BOOT"
        vm.run("printf 'card write' | dd of=/dev/mmcblk0 bs=512 seek=7 conv=sync,fsync 2>/dev/null")
    assert read_range(card, 7 * 512, 10) == b"card write"


@pytest.mark.skipif(not shutil.which("arm-linux-gnueabihf-as"), reason="needs the cross assembler")
def test_boot_rom_starts_the_card_boot_loader(tmp_path):
    source, obj, binary = tmp_path / "boot.S", tmp_path / "boot.o", tmp_path / "boot.bin"
    source.write_text(BOOT_LOADER)
    subprocess.run(["arm-linux-gnueabihf-as", "-march=armv7-a", source, "-o", obj], check=True)
    subprocess.run(["arm-linux-gnueabihf-objcopy", "-O", "binary", obj, binary], check=True)
    card = make_card(tmp_path / "sd.img", binary.read_bytes())
    with Vm(f"-M orangepi-pc -nodefaults -drive if=sd,format=raw,file={card}", zmp=False, serial=True) as vm:
        vm.serial.expect("started from SRAM A1\n")


def test_boot_rom_needs_a_card_with_a_medium(tmp_path):
    # An SD drive without a medium boots nothing and reads nothing; the first core runs the empty SRAM.
    with Vm("-M orangepi-pc -nodefaults -drive if=sd,id=card", zmp=True) as vm:
        assert vm.zmp("query-status")["status"] == "running"
    # A card too short for the boot loader's place cannot be read: the start-up ends.
    short = tmp_path / "short.img"
    short.write_bytes(b"\0" * 4096)
    result = run_zova(f"-M orangepi-pc -nodefaults -display none -drive if=sd,format=raw,file={short}", timeout=30)
    assert result.returncode == 1 and "allwinner_h3_bootrom_setup: failed to read BlockBackend data" in result.stderr, \
        result.stderr


def test_machine_checks(tmp_path):
    for options, message in [("-m 512M", "This machine can only be used with 1GiB of RAM"),
                             ("-cpu cortex-a15", "This board can only be used with cortex-a7 CPU"),
                             (f"-bios {tmp_path / 'fw'}", "BIOS not supported for this machine"),
                             ("-smp 2", "Invalid SMP CPUs 2")]:
        result = run_zova(f"-M orangepi-pc {options} -nodefaults -display none", timeout=30)
        assert result.returncode == 1 and message in result.stderr, (options, result.stderr)
    # A security ID of its own without the prefix only warns, and the machine starts.
    with Vm("-M orangepi-pc -nodefaults -S -global allwinner-sid.identifier=11111111-2222-3333-4444-555555555555",
            zmp=True) as vm:
        vm.zmp("query-status")
        assert "Security Identifier value does not include H3 prefix" in vm.output
