"""NVMe disks under Debian's own driver: the guest finds the controller and its namespace, makes a file system,
writes and reads it back, also across a controller reset, and the host sees the same data."""

import hashlib
import re
import subprocess

import pytest

from harness.guests import LinuxVm, guest_image

MODULES = ["nvme_core", "nvme", "crc32c_generic", "ext4"]
VIRT = "-M virt -cpu cortex-a57 -m 512M"


@pytest.fixture(scope="module")
def image():
    return guest_image(packages=["e2fsprogs"], modules=MODULES)


def make_disk(path, size=64 << 20):
    with path.open("wb") as f:
        f.truncate(size)
    return path


def host_file(disk, name):
    target = disk.parent / "dumped"
    subprocess.run(["/usr/sbin/debugfs", "-R", f"dump {name} {target}", disk], capture_output=True, check=True)
    return target.read_bytes()


def host_check(disk):
    result = subprocess.run(["/usr/sbin/e2fsck", "-fn", disk], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def write_ext4(vm, device):
    """Makes a file system on the guest's disk, fills a file and a tree, and returns the file's digest."""
    vm.run(f"mkfs.ext4 -q -E lazy_itable_init=0 {device}", timeout=120)
    vm.run(f"mount -t ext4 {device} /mnt")
    vm.run("dd if=/dev/urandom of=/mnt/data bs=64k count=96 2>/dev/null", timeout=120)
    vm.run("mkdir -p /mnt/tree && for i in $(seq 40); do echo file $i > /mnt/tree/$i; done")
    digest = vm.run("sha256sum /mnt/data").split()[0]
    vm.run("umount /mnt && sync", timeout=60)
    vm.run(f"mount -t ext4 -o ro {device} /mnt")
    assert vm.run("sha256sum /mnt/data").split()[0] == digest
    vm.run("umount /mnt")
    return digest


def no_errors(vm):
    log = vm.run("dmesg")
    assert not re.search(r"I/O error|Oops|WARNING:|BUG:|timeout", log), log[-3000:]


def test_ext4_on_an_nvme_namespace_survives_a_controller_reset(image, tmp_path):
    disk = make_disk(tmp_path / "disk.img")
    with LinuxVm(f"{VIRT} -drive if=none,id=d0,format=raw,file={disk} -device nvme,drive=d0,serial=zv0042",
                 image=image) as vm:
        assert vm.run("cat /sys/block/nvme0n1/size") == str(64 << 11)
        # The identify data as the driver shows it.
        assert vm.run("cat /sys/class/nvme/nvme0/serial").strip() == "zv0042"
        assert vm.run("cat /sys/class/nvme/nvme0/model").strip() == "ZOVA NVMe Ctrl"
        assert vm.run("cat /sys/class/nvme/nvme0/firmware_rev").strip() == "7.2.0"
        assert vm.run("cat /sys/class/nvme/nvme0/subsysnqn") == "nqn.2019-08.org.zova:zv0042"
        digest = write_ext4(vm, "/dev/nvme0n1")
        # A reset tears down every queue; the driver builds them again and the data is still there.
        vm.run("echo 1 > /sys/class/nvme/nvme0/reset_controller")
        vm.run("for i in $(seq 100); do [ $(cat /sys/class/nvme/nvme0/state) = live ] && break; sleep 0.1; done")
        assert vm.run("cat /sys/class/nvme/nvme0/state") == "live"
        vm.run("mount -t ext4 -o ro /dev/nvme0n1 /mnt")
        assert vm.run("sha256sum /mnt/data").split()[0] == digest
        vm.run("umount /mnt")
        no_errors(vm)
    host_check(disk)
    assert hashlib.sha256(host_file(disk, "/data")).hexdigest() == digest
    assert host_file(disk, "/tree/17") == b"file 17\n"
