"""The Raspberry Pi boards: Debian's Linux on the 2B and 3B with their own device trees, the SD host, RNG, thermal
sensor and power manager as Linux's drivers use them, and the board's start-up checks."""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

from harness.guests import LinuxVm, build_assembly, guest_image
from harness.images import read_range
from harness.vm import Vm, run_zova
from harness.waiting import wait_until

MODULES = ["bcm2835", "bcm2835-rng", "bcm2835_thermal", "bcm2835_wdt"]


def device_tree(image, name):
    """A tree from the kernel package that the guest's kernel comes from."""
    package = Path(image / "kernel").resolve().parent.parent
    return next(package.glob(f"usr/lib/linux-image-*/{name}"))


def sd_host_log(vm):
    """The SD host driver's part of the guest's kernel log, for a failure. Its "timeout waiting for hardware
    interrupt" is the driver's own: it gives up on a request that has not ended after 10 s of the guest's time, which
    runs on while zova is held up."""
    return "the SD host driver's log:\n" + vm.run("dmesg | grep -i -e mmc -e sdhost | tail -20")


@pytest.fixture
def card(tmp_path):
    # Sparse and above 2 GiB, so that the card is high-capacity; its first sector is marked.
    image = tmp_path / "sd.img"
    with image.open("wb") as f:
        f.write(b"BOOT")
        f.truncate(4 << 30)
    return image


@pytest.mark.parametrize("machine, arch, tree, console, serial_index", [
    ("raspi2b", "armhf", "bcm2836-rpi-2-b.dtb", "ttyAMA0", 0),
    ("raspi3b", "arm64", "broadcom/bcm2837-rpi-3-b.dtb", "ttyS1", 1),
])
def test_linux_uses_the_soc_devices(card, machine, arch, tree, console, serial_index):
    image = guest_image(arch, modules=MODULES)
    options = f"-M {machine} -m 1G -dtb {device_tree(image, tree)} -drive if=sd,format=raw,file={card}"
    with LinuxVm(options, image=image, append=f"console={console} rdinit=/init", serial_index=serial_index,
                 zmp=False) as vm:
        assert vm.run("grep -c ^processor /proc/cpuinfo") == "4"
        # The video RAM at the top of the 1 GiB is not the kernel's.
        assert "00000000-3bffffff : System RAM" in vm.run("cat /proc/iomem")
        # The firmware revision, read through the property channel, is a date.
        assert "Attached to firmware from 1970-01-05T00:12:17" in vm.run("dmesg")
        # The sensor's constant reading of 719, through the driver's conversion for this chip (an offset of 412
        # or 407 degrees, less 0.538 a step).
        assert int(vm.run("cat /sys/class/thermal/thermal_zone0/temp")) in (412000 - 538 * 719, 407000 - 538 * 719)
        words = vm.run("head -c 32 /dev/hwrng | od -An -tx4").split()
        assert len(words) == 8 and len(set(words)) == 8
        # The SD host carries a read and a write of the card, by the driver's DMA.
        # The node can appear before the disk opens (which then fails with "No such device or address").
        vm.run("until true 2>/dev/null </dev/mmcblk0; do sleep 0.1; done")
        # Should the read or the write fail, the driver's kernel log says what it met.
        first = vm.run("head -c 4 /dev/mmcblk0")
        assert first == "BOOT", sd_host_log(vm)
        status = vm.run("printf 'card write' | dd of=/dev/mmcblk0 bs=512 seek=7 conv=sync,fsync 2>/dev/null; echo $?")
        assert status == "0", sd_host_log(vm)
        # The power manager's halt pattern powers the machine off.
        vm.serial.send("poweroff -f\n")
        assert vm.wait(60) == 0
    assert read_range(card, 7 * 512, 10) == b"card write"


def test_machine_checks(tmp_path):
    for options, message in [("-M raspi2b -m 512M", "Invalid RAM size, should be 1 GiB"),
                             ("-M raspi3ap -m 1G", "Invalid RAM size, should be 512 MiB"),
                             (f"-M raspi3b -bios {tmp_path / 'missing'}", "Failed to load firmware from"),
                             ("-M raspi0 -smp 2", "Invalid SMP CPUs 2")]:
        result = run_zova(f"{options} -nodefaults -display none", timeout=30)
        assert result.returncode == 1 and message in result.stderr, (options, result.stderr)
    result = run_zova("-M help")
    for line in ["raspi0               Raspberry Pi Zero (revision 1.2)",
                 "raspi1ap             Raspberry Pi A+ (revision 1.1)",
                 "raspi2b              Raspberry Pi 2B (revision 1.1)",
                 "raspi3ap             Raspberry Pi 3A+ (revision 1.0)",
                 "raspi3b              Raspberry Pi 3B (revision 1.2)"]:
        assert line in result.stdout


def test_cores_above_enabled_cpus_stay_off():
    image = guest_image("armhf")
    options = f"-M raspi2b -m 1G -global bcm2836.enabled-cpus=2 -dtb {device_tree(image, 'bcm2836-rpi-2-b.dtb')}"
    with LinuxVm(options, image=image, append="console=ttyAMA0 rdinit=/init", zmp=False) as vm:
        assert "CPU2: failed to come online" in vm.serial.text
        assert vm.run("grep -c ^processor /proc/cpuinfo") == "2"


@pytest.mark.skipif(not shutil.which("arm-none-eabi-gcc"), reason="needs the cross compiler")
def test_cores_waiting_for_their_start_address_pause_between_reads_of_their_mailbox(tmp_path):
    # A read of the mailbox takes the big lock. Three cores that read it without a pause kept the boot core from the
    # lock for most of a Linux boot, which took ten times as long on a busy host. The boot core of this image marks
    # a span of 1/128 s of its own timer and waits meanwhile; an image that is not ELF boots as a kernel would, so
    # the others wait in the stub. With instructions counted, one a nanosecond, the cores take turns on one thread
    # and the guest's time is the instructions they run: the span is some 7,800,000 instructions of the waiting
    # cores, whatever the host's speed or load.
    program = build_assembly(tmp_path, Path(__file__).parents[1] / "guest/boards/raspi_parked.S", "armv7-a", arch="arm",
                             base=0x10000)
    image = tmp_path / "parked.bin"
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", program, image], check=True)
    mailbox = re.compile(r"^memory_region_ops_read cpu ([123]) .* addr 0x400000(dc|ec|fc) ", re.M)
    mark = re.compile(r"^memory_region_ops_write cpu 0 .* addr 0x3f201000 ", re.M)
    most = 1000

    def span():
        # What the cores read between the two marks, or since the first while the second has yet to come.
        output = vm.output
        marks = [match.end() for match in mark.finditer(output)][:2]
        counts = {cpu: 0 for cpu in "123"}
        if marks:
            for match in mailbox.finditer(output, marks[0], marks[1] if len(marks) == 2 else len(output)):
                counts[match[1]] += 1
        return len(marks), counts

    def finished():
        marks, counts = span()
        return marks == 2 or max(counts.values()) >= most

    with Vm(f"-M raspi2b -m 1G -nodefaults -icount shift=0 -kernel {image}",
            "-trace memory_region_ops_read -trace memory_region_ops_write") as vm:
        wait_until(finished, lambda: f"the boot core did not mark the end of its span: {span()}")
        marks, counts = span()
    # Without the pause a core reads its mailbox every five instructions or so, 1,000 times in the first 15,000 of
    # the span; with it, once in about 130,000, some twenty times in the whole span.
    assert marks == 2 and max(counts.values()) < most, counts
    assert all(counts.values()), f"not every core read its mailbox within the span: {counts}"
