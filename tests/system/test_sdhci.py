"""An SD card behind sdhci-pci on the virt board, under Debian's own drivers: the guest finds the card, reads what
the host put on it, writes single and multi-block runs by DMA, and the host finds them in the image."""

import hashlib
import os
import re

import pytest

from harness.guests import LinuxVm, guest_image
from harness.waiting import wait_until

MODULES = ["sdhci_pci", "mmc_block"]
VIRT = "-M virt -cpu cortex-a57 -m 512M"
CARD_SIZE = 4 << 30  # high capacity


@pytest.fixture(scope="module")
def image():
    return guest_image(modules=MODULES)


def wait_for_card(vm):
    # The node can appear before the disk opens (which then fails with "No such device or address").
    vm.run_until("true 2>/dev/null </dev/mmcblk0", lambda: f"the card never opened\n{vm.run('dmesg | tail -30')}")


@pytest.mark.parametrize("size", [64 << 20, 2 << 30], ids=["64M", "2G"])
def test_a_standard_capacity_card_shows_its_size_and_data(image, tmp_path, size):
    # Cards of 2 GiB or less describe themselves in the older layout, which gives the size in other units.
    card = tmp_path / "card.img"
    host_data = os.urandom(64 << 10)
    with card.open("wb") as f:
        f.truncate(size)
        f.seek(size - len(host_data))
        f.write(host_data)
    with LinuxVm(f"{VIRT} -drive if=none,id=card0,format=raw,file={card} -device sdhci-pci "
                 "-device sd-card,drive=card0", image=image) as vm:
        wait_for_card(vm)
        assert vm.run("cat /sys/block/mmcblk0/size") == str(size // 512)
        blocks = len(host_data) // 512
        assert vm.run(f"dd if=/dev/mmcblk0 bs=512 skip={size // 512 - blocks} count={blocks} iflag=direct "
                      "2>/dev/null | sha256sum").split()[0] == hashlib.sha256(host_data).hexdigest()


@pytest.mark.parametrize("capareg, engine", [
    ("0x057834B4", "ADMA"),      # ADMA2 with 32-bit descriptors
    ("0x157834B4", "ADMA 64-bit"),  # and with the 64-bit system bus, 12-byte descriptors
    ("0x056034B4", "DMA"),       # SDMA alone
], ids=["adma2", "adma2-64", "sdma"])
def test_the_guest_reads_and_writes_the_card(image, tmp_path, capareg, engine):
    card = tmp_path / "card.img"
    host_data = os.urandom(256 << 10)
    with card.open("wb") as f:
        f.truncate(CARD_SIZE)
        f.seek(1 << 20)
        f.write(host_data)
    with LinuxVm(f"{VIRT} -drive if=none,id=card0,format=raw,file={card} -device sdhci-pci,capareg={capareg} "
                 "-device sd-card,drive=card0",
                 image=image) as vm:
        wait_for_card(vm)
        assert vm.run("cat /sys/block/mmcblk0/size") == str(CARD_SIZE // 512)
        # What the host wrote, read in one large request and in single blocks.
        digest = hashlib.sha256(host_data).hexdigest()
        assert vm.run("dd if=/dev/mmcblk0 bs=256k skip=4 count=1 iflag=direct 2>/dev/null | sha256sum").split()[0] \
            == digest
        assert vm.run("dd if=/dev/mmcblk0 bs=512 skip=2048 count=512 iflag=direct 2>/dev/null | sha256sum") \
            .split()[0] == digest
        # The guest writes a multi-block run and a single block, and reads them back past its cache.
        vm.run("dd if=/dev/urandom of=/tmp/run bs=128k count=3 2>/dev/null")
        written = vm.run("sha256sum /tmp/run").split()[0]
        vm.run("dd if=/tmp/run of=/dev/mmcblk0 bs=128k seek=80 oflag=direct conv=fsync 2>/dev/null", timeout=120)
        vm.run("printf 'zova-sdhci-single-block' | dd of=/dev/mmcblk0 bs=512 seek=7 conv=sync,fsync oflag=direct "
               "2>/dev/null")
        vm.run("echo 3 > /proc/sys/vm/drop_caches")
        assert vm.run("dd if=/dev/mmcblk0 bs=128k skip=80 count=3 iflag=direct 2>/dev/null | sha256sum").split()[0] \
            == written
        log = vm.run("dmesg")
        assert re.search(r"mmc0: new .*SD.* card", log), log[-3000:]
        assert f"using {engine}\n" in log, log[-3000:]
        assert not re.search(r"I/O error|Oops|WARNING:|BUG:|timeout|error -", log), log[-3000:]
        vm.run("sync")
    with card.open("rb") as f:
        f.seek(80 * (128 << 10))
        assert hashlib.sha256(f.read(3 * (128 << 10))).hexdigest() == written
        f.seek(7 * 512)
        assert f.read(512) == b"zova-sdhci-single-block" + bytes(512 - 23)


def test_the_card_works_after_the_machine_moves(image, tmp_path):
    """Migration carries the controller's registers and its function's configuration: the destination's guest goes
    on reading and writing the card, which both machines share."""
    card = tmp_path / "card.img"
    with card.open("wb") as f:
        f.truncate(CARD_SIZE)
    machine = (f"{VIRT} -drive if=none,id=card0,format=raw,file={card} -device sdhci-pci "
               "-device sd-card,drive=card0")
    uri = f"unix:{tmp_path / 'migration'}"
    block_sum = "dd if=/dev/mmcblk0 bs=64k skip=16 count=4 iflag=direct 2>/dev/null | sha256sum"
    with LinuxVm(machine, image=image) as source:
        wait_for_card(source)
        source.run("dd if=/dev/urandom of=/dev/mmcblk0 bs=64k seek=16 count=4 oflag=direct 2>/dev/null")
        written = source.run(block_sum)
        destination = LinuxVm(machine, f"-incoming {uri}", image=image, boot=False)
        source.zmp("migrate", uri=uri)
        status = wait_until(lambda: (s := source.zmp("query-migrate").get("status")) in ("completed", "failed") and s,
                            lambda: source.zmp("query-migrate"), timeout=40)
        assert status == "completed", source.output
    with destination:
        wait_until(lambda: destination.zmp("query-status")["status"] == "running", "the destination never ran",
                   timeout=60)
        assert destination.run(block_sum) == written
        destination.run("dd if=/dev/zero of=/dev/mmcblk0 bs=64k seek=16 count=4 oflag=direct 2>/dev/null")
        assert destination.run(block_sum) != written
        log = destination.run("dmesg")
        assert not re.search(r"I/O error|Oops|WARNING:|BUG:|timeout|error -", log), log[-3000:]
    with card.open("rb") as f:
        f.seek(16 << 16)
        assert f.read(4 << 16) == bytes(4 << 16)


def test_a_system_bus_controller_of_version_3_on_the_versal_board(tmp_path):
    """The Versal board's own tree places two version-3 controllers with 64-bit DMA; Debian's platform driver runs
    the card of the first one."""
    image = guest_image("arm64", modules=["sdhci-of-arasan", "mmc_block"])
    card = tmp_path / "card.img"
    with card.open("wb") as f:
        f.write(b"BOOT")
        f.truncate(CARD_SIZE)
    with LinuxVm(f"-M xlnx-versal-virt -m 1G -drive if=sd,index=0,format=raw,file={card}", image=image,
                 append="console=ttyAMA0") as vm:
        # Linux numbers the hosts in the order they come up; the one with the card holds it.
        vm.run_until("ls /dev/mmcblk? >/dev/null 2>&1", "the card never came")
        disk = vm.run("ls /dev/mmcblk?")
        vm.run_until(f"true 2>/dev/null <{disk}", "the card never opened")
        assert vm.run(f"head -c 4 {disk}") == "BOOT"
        vm.run(f"printf 'versal-card' | dd of={disk} bs=512 seek=9 conv=sync,fsync oflag=direct 2>/dev/null")
        vm.run("echo 3 > /proc/sys/vm/drop_caches")
        assert vm.run(f"dd if={disk} bs=512 skip=9 count=1 iflag=direct 2>/dev/null | head -c 11") == "versal-card"
        log = vm.run("dmesg")
        assert "using ADMA 64-bit" in log and re.search(r"mmc\d: new .*SDHC card", log), log[-3000:]
        assert not re.search(r"I/O error|Oops|WARNING:|BUG:|error -", log), log[-3000:]
    with card.open("rb") as f:
        f.seek(9 * 512)
        assert f.read(512) == b"versal-card" + bytes(512 - 11)
