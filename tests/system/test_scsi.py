"""SCSI disks and a CD-ROM drive on a virtio SCSI adapter, under Debian's own drivers: a file system made in the
guest holds its data, a CD image reads back whole, disks come and go while the guest runs, and a failing write
stops the machine until it is told to go on."""

import hashlib
import json
import os
import re
import shlex

import pytest

from harness.guests import LinuxVm, guest_image
from harness.waiting import wait_until

MODULES = ["virtio_pci", "virtio_scsi", "sd_mod", "sr_mod", "crc32c_generic", "ext4"]
VIRT = "-M virt -cpu cortex-a57 -m 512M"


@pytest.fixture(scope="module")
def image():
    return guest_image(packages=["e2fsprogs"], modules=MODULES)


def make_file(path, size, data=None):
    with path.open("wb") as f:
        if data is None:
            f.truncate(size)
        else:
            f.write(data)
    return path


def scsi_disks(vm):
    """The guest's SCSI block devices by their address, as host:channel:target:lun."""
    out = vm.run("for d in /sys/class/scsi_device/*; do echo $(basename $d) $(ls $d/device/block); done")
    return dict(line.split() for line in out.splitlines() if len(line.split()) == 2)


def test_disks_and_cd_on_the_adapter(image, tmp_path):
    disk = make_file(tmp_path / "disk.img", 64 << 20)
    cd_data = os.urandom(1 << 20)
    cd = make_file(tmp_path / "cd.iso", 0, cd_data)
    args = (f"{VIRT} -device virtio-scsi-pci,id=scsi0 "
            f"-blockdev driver=file,filename={disk},node-name=disk0,discard=unmap "
            "-device scsi-hd,drive=disk0,scsi-id=1,lun=0 "
            f"-blockdev driver=file,filename={cd},node-name=cd0,read-only=on -device scsi-cd,drive=cd0,scsi-id=2 ")
    with LinuxVm(args, image=image) as vm:
        devices = scsi_disks(vm)
        hd = next(dev for addr, dev in devices.items() if addr.endswith(":0:1:0"))
        sr = next(dev for addr, dev in devices.items() if addr.endswith(":0:2:0"))
        assert sr.startswith("sr")
        assert vm.run(f"cat /sys/block/{hd}/size") == str(64 << 11)
        assert vm.run(f"cat /sys/block/{hd}/device/model").strip() == "ZOVA HARDDISK"
        vm.run(f"mkfs.ext4 -q -E lazy_itable_init=0 /dev/{hd}", timeout=120)
        vm.run(f"mount -t ext4 /dev/{hd} /mnt")
        vm.run("dd if=/dev/urandom of=/mnt/data bs=64k count=64 2>/dev/null", timeout=120)
        digest = vm.run("sha256sum /mnt/data").split()[0]
        vm.run("umount /mnt && echo 3 > /proc/sys/vm/drop_caches")
        vm.run(f"mount -t ext4 -o ro /dev/{hd} /mnt")
        assert vm.run("sha256sum /mnt/data").split()[0] == digest
        vm.run("umount /mnt")
        # The guest turns the write cache off through the caching mode page, and on again.
        cache = f"/sys/block/{hd}/device/scsi_disk/*/cache_type"
        assert vm.run(f"cat {cache}") == "write back"
        vm.run(f"for f in {cache}; do echo 'write through' > $f; done")
        assert vm.run(f"cat {cache}") == "write through"
        vm.run(f"for f in {cache}; do echo 'write back' > $f; done")
        assert vm.run(f"cat {cache}") == "write back"
        # A discard reaches the image: the driver sends the range as UNMAP or as WRITE SAME with UNMAP, and the
        # file gives the blocks back, which the disk must do and not only answer GOOD.
        mode = vm.run(f"cat /sys/block/{hd}/device/scsi_disk/*/provisioning_mode")
        vm.run(f"dd if=/dev/urandom of=/dev/{hd} bs=1M count=4 seek=8 oflag=direct 2>/dev/null")
        allocated = disk.stat().st_blocks
        vm.run(f"blkdiscard -o {8 << 20} -l {4 << 20} /dev/{hd}")
        assert allocated - disk.stat().st_blocks >= (4 << 20) // 512, mode
        # The whole CD image, as the guest's drive reads it.
        assert vm.run(f"dd if=/dev/{sr} bs=2048 2>/dev/null | sha256sum").split()[0] == \
            hashlib.sha256(cd_data).hexdigest()
        # A write to the read-only medium is refused, not lost silently.
        assert vm.run(f"dd if=/dev/zero of=/dev/{sr} bs=2048 count=1 oflag=direct 2>&1; echo rc=$?",
                      check=False).endswith("rc=1")
        log = vm.run("dmesg")
        assert not re.search(r"Oops|WARNING:|BUG:", log), log[-3000:]


def test_hot_plug_and_removal(image, tmp_path):
    disk = make_file(tmp_path / "disk.img", 16 << 20)
    args = f"{VIRT} -device virtio-scsi-pci,id=scsi0 -blockdev driver=file,filename={disk},node-name=disk0"
    with LinuxVm(args, image=image) as vm:
        assert scsi_disks(vm) == {}
        vm.zmp("device_add", driver="scsi-hd", id="hd0", drive="disk0", bus="scsi0.0", scsi_id=3)
        # The adapter's event makes the guest scan the new target.
        vm.run_until("ls /sys/class/scsi_device | grep -q ':0:3:0'", "the disk at :0:3:0 never came", timeout=60)
        dev = next(dev for addr, dev in scsi_disks(vm).items() if addr.endswith(":0:3:0"))
        assert vm.run(f"cat /sys/block/{dev}/size") == str(16 << 11)
        vm.run(f"echo hello | dd of=/dev/{dev} oflag=direct conv=sync bs=512 2>/dev/null")
        vm.zmp("device_del", id="hd0")
        vm.zmp.wait_event("DEVICE_DELETED", device="hd0", timeout=60)
        vm.run_until("! ls /sys/class/scsi_device | grep -q ':0:3:0'", "the disk at :0:3:0 never went", timeout=60)
        assert scsi_disks(vm) == {}
        # The node is free again for another disk.
        vm.zmp("device_add", driver="scsi-hd", id="hd1", drive="disk0", bus="scsi0.0", scsi_id=4)
        vm.run_until("ls /sys/class/scsi_device | grep -q ':0:4:0'", "the disk at :0:4:0 never came", timeout=60)
    assert disk.read_bytes()[:6] == b"hello\n"


def test_write_error_stops_and_resumes_the_guest(image, tmp_path):
    disk = make_file(tmp_path / "disk.img", 16 << 20)
    with LinuxVm(f"{VIRT} -device virtio-scsi-pci,id=scsi0", image=image) as vm:
        vm.zmp("blockdev-add", driver="blkdebug", node_name="dbg0",
               image={"driver": "file", "filename": str(disk)},
               inject_error=[{"event": "none", "iotype": "write", "once": True, "immediately": True}])
        vm.zmp("device_add", driver="scsi-hd", id="hd0", drive="dbg0", bus="scsi0.0", scsi_id=0, werror="stop")
        vm.run_until("ls /sys/class/scsi_device | grep -q ':0:0:0'", "the disk at :0:0:0 never came", timeout=60)
        dev = next(iter(scsi_disks(vm).values()))
        vm.serial.send(f"echo data | dd of=/dev/{dev} oflag=direct conv=sync bs=512 2>/dev/null; echo wrote=$?\n")
        event = vm.zmp.wait_event("BLOCK_IO_ERROR", timeout=60)
        assert event["action"] == "stop" and event["operation"] == "write"
        assert vm.zmp("query-status")["status"] == "io-error"
        # Running again retries the write, which the filter lets through this time.
        vm.zmp("cont")
        vm.serial.expect("wrote=0", timeout=60)
        vm.run("true")
    assert disk.read_bytes()[:5] == b"data\n"


def test_a_write_held_by_the_error_policy_moves_with_the_guest(image, tmp_path):
    """The stopped request travels in the disk's state, and the destination retries it when it runs."""
    disk = make_file(tmp_path / "disk.img", 16 << 20)
    failing = json.dumps({"driver": "blkdebug", "node-name": "d0", "image": {"driver": "file", "filename": str(disk)},
                          "inject-error": [{"event": "none", "iotype": "write", "once": True, "immediately": True}]})
    adapter = "-device virtio-scsi-pci,id=scsi0 -device scsi-hd,drive=d0,id=hd0,scsi-id=0,werror=stop"
    uri = f"unix:{tmp_path / 'migration'}"
    with LinuxVm(f"{VIRT} -blockdev {shlex.quote(failing)} {adapter}", image=image) as source:
        dev = next(iter(scsi_disks(source).values()))
        source.serial.send(f"echo moved | dd of=/dev/{dev} oflag=direct conv=sync bs=512 2>/dev/null; echo wrote=$?\n")
        source.zmp.wait_event("BLOCK_IO_ERROR", timeout=60)
        destination = LinuxVm(f"{VIRT} -blockdev driver=file,filename={disk},node-name=d0 {adapter}",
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


@pytest.fixture(scope="module")
def reset_image():
    return guest_image(packages=["sg3-utils"], modules=["virtio_mmio", "virtio_pci", "virtio_scsi", "sd_mod"])


@pytest.mark.parametrize("adapter", ["-global virtio-mmio.force-legacy=false -device virtio-scsi-device,id=scsi0",
                                     "-device virtio-scsi-pci,id=scsi0,ioeventfd=off"])
def test_error_handler_resets_without_ioeventfd(reset_image, tmp_path, adapter):
    """The resets of Linux's error handler go through the control queue, which the guest's notify serves itself."""
    data = os.urandom(1 << 20)
    disk = make_file(tmp_path / "disk.img", 0, data + bytes((16 << 20) - len(data)))
    args = f"{VIRT} {adapter} -blockdev driver=file,filename={disk},node-name=disk0 -device scsi-hd,drive=disk0,scsi-id=1"
    with LinuxVm(args, image=reset_image) as vm:
        hd = next(dev for addr, dev in scsi_disks(vm).items() if addr.endswith(":0:1:0"))
        # A logical unit reset, the first step of the error handler, twice.
        for _ in range(2):
            vm.run(f"sg_reset -d /dev/{hd}", timeout=60)
        assert vm.run(f"dd if=/dev/{hd} bs=64k count=16 iflag=direct 2>/dev/null | sha256sum").split()[0] == \
            hashlib.sha256(data).hexdigest()
        log = vm.run("dmesg")
        assert not re.search(r"Oops|WARNING:|BUG:", log), log[-3000:]
