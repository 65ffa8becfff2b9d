"""A disk and a CD drive on an ICH9 AHCI controller, under Debian's own ahci driver: the guest identifies both,
makes a file system on the disk that keeps its data across a remount and a drop of its caches, and reads an
ISO 9660 image from the CD drive, whole and through the file system."""

import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess

import pytest

from harness.guests import LinuxVm, guest_image
from harness.waiting import wait_until

MODULES = ["ahci", "sd_mod", "sr_mod", "isofs", "crc32c_generic", "ext4"]
VIRT = "-M virt -cpu cortex-a57 -m 512M"


@pytest.fixture(scope="module")
def image():
    return guest_image(packages=["e2fsprogs"], modules=MODULES)


def make_iso(tmp_path, payload):
    if not shutil.which("xorriso"):
        pytest.skip("xorriso is needed to make the CD image")
    tree = tmp_path / "tree"
    tree.mkdir()
    (tree / "payload.bin").write_bytes(payload)
    iso = tmp_path / "cd.iso"
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-V", "ZOVACD", "-o", str(iso), str(tree)], check=True)
    return iso


def block_device(vm, model):
    """The guest's block device whose ATA model text is `model`."""
    out = vm.run("for d in /sys/block/sd* /sys/block/sr*; do [ -e $d ] && echo $(basename $d) $(cat $d/device/model);"
                 " done; true")
    for line in out.splitlines():
        name, _, text = line.partition(" ")
        if text.strip() == model:
            return name
    pytest.fail(f"no {model} among {out!r}")


def test_disk_and_cd_on_ich9(image, tmp_path):
    disk = tmp_path / "disk.img"
    with disk.open("wb") as f:
        f.truncate(64 << 20)
    payload = os.urandom(700 << 10)
    iso = make_iso(tmp_path, payload)
    args = (f"{VIRT} -device ich9-ahci,id=ahci "
            f"-blockdev driver=file,filename={disk},node-name=disk0 "
            "-device ide-hd,drive=disk0,bus=ahci.0,serial=AHCIDISK "
            f"-blockdev driver=file,filename={iso},node-name=cd0,read-only=on -device ide-cd,drive=cd0,bus=ahci.1")
    with LinuxVm(args, image=image) as vm:
        hd = block_device(vm, "ZOVA HARDDISK")
        sr = block_device(vm, "ZOVA DVD-ROM")
        assert hd.startswith("sd") and sr.startswith("sr")
        assert vm.run(f"cat /sys/block/{hd}/size") == str(64 << 11)
        # Native command queuing is in use with the depth that IDENTIFY reports.
        assert vm.run(f"cat /sys/block/{hd}/device/queue_depth") == "32"
        vm.run(f"mkfs.ext4 -q -E lazy_itable_init=0 /dev/{hd}", timeout=120)
        vm.run(f"mount -t ext4 /dev/{hd} /mnt")
        vm.run("dd if=/dev/urandom of=/mnt/data bs=64k count=64 2>/dev/null", timeout=120)
        digest = vm.run("sha256sum /mnt/data").split()[0]
        vm.run("umount /mnt && echo 3 > /proc/sys/vm/drop_caches")
        vm.run(f"mount -t ext4 -o ro /dev/{hd} /mnt")
        assert vm.run("sha256sum /mnt/data").split()[0] == digest
        vm.run("umount /mnt")
        # The whole CD image as the drive reads it, and the file in it through the ISO file system.
        assert vm.run(f"dd if=/dev/{sr} bs=2048 2>/dev/null | sha256sum").split()[0] == \
            hashlib.sha256(iso.read_bytes()).hexdigest()
        vm.run(f"mount -t iso9660 -o ro /dev/{sr} /mnt")
        assert vm.run("sha256sum /mnt/payload.bin").split()[0] == hashlib.sha256(payload).hexdigest()
        vm.run("umount /mnt")
        log = vm.run("dmesg")
        assert not re.search(r"Oops|WARNING:|BUG:|failed command|exception Emask", log), log[-3000:]


def test_a_failed_queued_write_waits_for_the_machine_to_run_again(image, tmp_path):
    """With werror=stop a failed write stops the machine and is issued again, from its queued command, on cont."""
    disk = tmp_path / "disk.img"
    with disk.open("wb") as f:
        f.truncate(16 << 20)
    failing = json.dumps({"driver": "blkdebug", "node-name": "d0", "image": {"driver": "file", "filename": str(disk)},
                          "inject-error": [{"event": "none", "iotype": "write", "once": True, "immediately": True}]})
    args = (f"{VIRT} -device ich9-ahci,id=ahci -blockdev {shlex.quote(failing)} "
            "-device ide-hd,drive=d0,bus=ahci.0,werror=stop")
    with LinuxVm(args, image=image) as vm:
        hd = block_device(vm, "ZOVA HARDDISK")
        vm.serial.send(f"echo queued | dd of=/dev/{hd} oflag=direct conv=sync bs=4096 2>/dev/null; echo wrote=$?\n")
        vm.zmp.wait_event("BLOCK_IO_ERROR", timeout=60)
        assert vm.zmp("query-status")["status"] == "io-error"
        assert disk.read_bytes()[:7] != b"queued\n"
        vm.zmp("cont")
        vm.serial.expect("wrote=0", timeout=60)
        assert not re.search(r"failed command|exception Emask", vm.run("dmesg")), vm.run("dmesg")[-2000:]
    assert disk.read_bytes()[:7] == b"queued\n"


def test_a_held_queued_write_moves_with_the_guest(image, tmp_path):
    """The halted queued command travels in the port's state, and the destination issues it when it runs."""
    disk = tmp_path / "disk.img"
    with disk.open("wb") as f:
        f.truncate(16 << 20)
    failing = json.dumps({"driver": "blkdebug", "node-name": "d0", "image": {"driver": "file", "filename": str(disk)},
                          "inject-error": [{"event": "none", "iotype": "write", "once": True, "immediately": True}]})
    controller = "-device ich9-ahci,id=ahci -device ide-hd,drive=d0,bus=ahci.0,werror=stop"
    uri = f"unix:{tmp_path / 'migration'}"
    with LinuxVm(f"{VIRT} -blockdev {shlex.quote(failing)} {controller}", image=image) as source:
        hd = block_device(source, "ZOVA HARDDISK")
        source.serial.send(f"echo moved | dd of=/dev/{hd} oflag=direct conv=sync bs=4096 2>/dev/null; echo wrote=$?\n")
        source.zmp.wait_event("BLOCK_IO_ERROR", timeout=60)
        destination = LinuxVm(f"{VIRT} -blockdev driver=file,filename={disk},node-name=d0 {controller}",
                              f"-incoming {uri}", image=image, boot=False)
        with destination:
            source.zmp("migrate", uri=uri)
            wait_until(lambda: destination.zmp("query-migrate").get("status") in {"completed", "failed"}, timeout=60,
                       interval=0.1)
            assert destination.zmp("query-migrate")["status"] == "completed", destination.output
            assert disk.read_bytes()[:6] != b"moved\n"
            destination.zmp("cont")
            destination.serial.expect("wrote=0", timeout=60)
    assert disk.read_bytes()[:6] == b"moved\n"
