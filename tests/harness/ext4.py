"""An ext4 file system that a Linux guest makes on its disk, and the host's tools that read the disk's image."""

import subprocess


def write_ext4(vm, device, drop_caches=False):
    """Makes a file system on the guest's disk, fills a file and a directory tree, and returns the file's digest.
    With `drop_caches`, the guest's caches are dropped before it reads the file back, which then comes from the
    disk."""
    vm.run(f"mkfs.ext4 -q -E lazy_itable_init=0 {device}", timeout=120)
    vm.run(f"mount -t ext4 {device} /mnt")
    vm.run("dd if=/dev/urandom of=/mnt/data bs=64k count=96 2>/dev/null", timeout=120)
    vm.run("mkdir -p /mnt/tree && for i in $(seq 40); do echo file $i > /mnt/tree/$i; done")
    digest = vm.run("sha256sum /mnt/data").split()[0]
    vm.run("umount /mnt && sync", timeout=60)
    # What the guest reads back after a fresh mount is what it wrote.
    vm.run(("echo 3 > /proc/sys/vm/drop_caches; " if drop_caches else "") + f"mount -t ext4 -o ro {device} /mnt")
    assert vm.run("sha256sum /mnt/data").split()[0] == digest
    vm.run("umount /mnt")
    return digest


def host_file(disk, name):
    """The bytes of a file of the image, as the host's tools read them."""
    target = disk.parent / "dumped"
    subprocess.run(["/usr/sbin/debugfs", "-R", f"dump {name} {target}", disk], capture_output=True, check=True)
    return target.read_bytes()


def host_check(disk):
    """Checks the image's file system with the host's tools, which must find it clean."""
    result = subprocess.run(["/usr/sbin/e2fsck", "-fn", disk], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
