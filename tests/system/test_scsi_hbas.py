"""SCSI host adapters under Debian's own drivers on the virt board: the guest finds a disk behind each adapter,
and what it writes there reaches the image and reads back the same."""

import hashlib
import os
import re

import pytest

from harness import run_zova
from harness.guests import LinuxVm, guest_image

VIRT = "-M virt -cpu cortex-a57 -m 512M"
ADAPTERS = {
    "lsi53c895a": ["sym53c8xx"],
    "megasas": ["megaraid_sas"],
    "megasas-gen2": ["megaraid_sas"],
    "megasas-gen2,use_jbod=on": ["megaraid_sas"],
    "mptsas1068": ["mptsas"],
}
# The SAS adapter names its disks by their world wide name; the guest's driver passes over a disk without one.
DISK_OPTIONS = {"mptsas1068": ",wwn=0x5000c50015ea71ac"}
# The firmware numbers a drive (target << 8) | LUN, and the guest's driver keeps only drive numbers below 256 as
# disks of its own: in JBOD mode the disk is at target 0.
SCSI_ID = {"megasas-gen2,use_jbod=on": 0}


@pytest.fixture(scope="module")
def image():
    modules = ["sd_mod"] + sorted({m for mods in ADAPTERS.values() for m in mods})
    return guest_image(modules=modules)


def disk_behind(vm, driver):
    """The block device of the guest's only disk on the adapter that `driver` drives, once the driver has found it
    (a SAS adapter's drivers find their disks after probing)."""
    vm.run_until("ls /sys/block | grep -q sd", "no disk came")
    out = vm.run("for b in /sys/block/sd*; do h=$(readlink -f $b/device | grep -o 'host[0-9]*' | head -1); "
                 "echo $(cat /sys/class/scsi_host/$h/proc_name) $(basename $b); done")
    for line in out.splitlines():
        words = line.split()
        if len(words) == 2 and words[0].startswith(driver[:3]):
            return words[1]
    raise AssertionError(f"no disk behind {driver}: {out}")


@pytest.mark.parametrize("adapter", sorted(ADAPTERS))
def test_guest_reads_and_writes_a_disk(image, tmp_path, adapter):
    check_disk_io(VIRT, image, tmp_path, adapter, ADAPTERS[adapter][0])


def check_disk_io(machine, image, tmp_path, adapter, driver):
    size = 32 << 20
    disk = tmp_path / "disk.img"
    disk.write_bytes(b"")
    os.truncate(disk, size)
    args = (f"{machine} -device {adapter},id=hba "
            f"-blockdev driver=file,filename={disk},node-name=d0 -device scsi-hd,drive=d0,bus=hba.0,scsi-id={SCSI_ID.get(adapter, 2)}"
            f"{DISK_OPTIONS.get(adapter, '')}")
    with LinuxVm(args, image=image) as vm:
        dev = disk_behind(vm, driver)
        assert vm.run(f"cat /sys/block/{dev}/size") == str(size // 512)
        # Random data written in large and small requests, read back past the page cache.
        vm.run("dd if=/dev/urandom of=/tmp/data bs=64k count=48 2>/dev/null")
        digest = vm.run("sha256sum /tmp/data").split()[0]
        vm.run(f"dd if=/tmp/data of=/dev/{dev} bs=64k seek=16 oflag=direct 2>/dev/null")
        vm.run(f"dd if=/tmp/data of=/dev/{dev} bs=512 count=7 seek=3 oflag=direct 2>/dev/null")
        assert vm.run(f"dd if=/dev/{dev} bs=64k skip=16 count=48 iflag=direct 2>/dev/null | sha256sum").split()[0] \
            == digest
        # Four writers at once keep several commands queued on the adapter, then four readers do.
        vm.run("for i in 1 2 3 4; do dd if=/dev/urandom of=/tmp/part$i bs=64k count=16 2>/dev/null; done")
        parts = [vm.run(f"sha256sum /tmp/part{i}").split()[0] for i in range(1, 5)]
        vm.run(f"for i in 1 2 3 4; do dd if=/tmp/part$i of=/dev/{dev} bs=4k seek=$((i * 1024)) oflag=direct "
               "2>/dev/null & done; wait", timeout=120)
        vm.run(f"for i in 1 2 3 4; do dd if=/dev/{dev} of=/tmp/back$i bs=4k skip=$((i * 1024)) count=256 "
               "iflag=direct 2>/dev/null & done; wait", timeout=120)
        assert [vm.run(f"sha256sum /tmp/back{i}").split()[0] for i in range(1, 5)] == parts
        vm.run("sync")
        data = disk.read_bytes()
        assert hashlib.sha256(data[16 << 16:(16 + 48) << 16]).hexdigest() == digest
        assert data[3 * 512:10 * 512] == data[16 << 16:(16 << 16) + 7 * 512]
        log = vm.run("dmesg")
        assert not re.search(r"Oops|WARNING:|BUG:|timing out command|aborting command", log), log[-3000:]


@pytest.mark.parametrize("device, drive, message", [
    ("scsi-generic", "", "drive property not set"),
    ("scsi-generic", ",drive=d0", "cannot get SG_IO version number: Operation not supported\nIs this a SCSI device?"),
    ("scsi-generic", ",drive=d1", "Device doesn't support drive option werror"),
    ("scsi-generic", ",drive=d2", "Device doesn't support drive option rerror"),
    ("scsi-block", "", "drive property not set"),
    ("scsi-block", ",drive=d0", "cannot get SG_IO version number: Operation not supported\nIs this a SCSI device?"),
    ("scsi-block", ",drive=d1,rotation_rate=7200", "warning: rotation_rate is specified for scsi-block but is not "
     "implemented. This option is deprecated and will be removed in a future version"),
])
def test_pass_through_refuses_what_is_no_scsi_device(tmp_path, device, drive, message):
    image = tmp_path / "disk.img"
    image.write_bytes(bytes(1 << 20))
    result = run_zova(f"{VIRT} -nodefaults -display none -device virtio-scsi-pci,id=s "
                      f"-drive if=none,id=d0,file={image},format=raw,file.locking=off "
                      f"-drive if=none,id=d1,file={image},format=raw,werror=stop,file.locking=off "
                      f"-drive if=none,id=d2,file={image},format=raw,rerror=stop,file.locking=off "
                      f"-device {device},bus=s.0{drive}")
    assert result.returncode == 1
    assert f"-device {device},bus=s.0{drive}: {message}" in result.stderr
