"""NVMe disks under Debian's own driver: the guest finds the controller and its namespace, makes a file system,
writes and reads it back, also across a controller reset, and the host sees the same data."""

import hashlib
import re
import struct
import sys
from pathlib import Path

import pytest

from harness import run_zova
from harness.ext4 import host_check, host_file, write_ext4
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


def no_errors(vm):
    log = vm.run("dmesg")
    assert not re.search(r"I/O error|Oops|WARNING:|BUG:|timeout", log), log[-3000:]


def test_ext4_on_an_nvme_namespace_survives_a_controller_reset(image, tmp_path):
    disk = make_disk(tmp_path / "disk.img")
    # The driver configures the shadow doorbell buffer, so the I/O queues' doorbells go through event notifiers.
    with LinuxVm(f"{VIRT} -drive if=none,id=d0,format=raw,file={disk} -device nvme,drive=d0,serial=zv0042,ioeventfd=on"
                 " -trace pci_nvme_dbbuf_config", image=image) as vm:
        assert vm.run("cat /sys/block/nvme0n1/size") == str(64 << 11)
        # The identify data as the driver shows it.
        assert vm.run("cat /sys/class/nvme/nvme0/serial").strip() == "zv0042"
        assert vm.run("cat /sys/class/nvme/nvme0/model").strip() == "ZOVA NVMe Ctrl"
        assert vm.run("cat /sys/class/nvme/nvme0/firmware_rev").strip() == "7.2.0"
        assert vm.run("cat /sys/class/nvme/nvme0/subsysnqn") == "nqn.2019-08.org.zova:zv0042"
        digest = write_ext4(vm, "/dev/nvme0n1")
        # A reset tears down every queue; the driver builds them again and the data is still there.
        vm.run("echo 1 > /sys/class/nvme/nvme0/reset_controller")
        vm.run_until("[ $(cat /sys/class/nvme/nvme0/state) = live ]", "the controller never went live")
        assert vm.run("cat /sys/class/nvme/nvme0/state") == "live"
        vm.run("mount -t ext4 -o ro /dev/nvme0n1 /mnt")
        assert vm.run("sha256sum /mnt/data").split()[0] == digest
        vm.run("umount /mnt")
        no_errors(vm)
        assert vm.output.count("pci_nvme_dbbuf_config") == 2
    host_check(disk)
    assert hashlib.sha256(host_file(disk, "/data")).hexdigest() == digest
    assert host_file(disk, "/tree/17") == b"file 17\n"


def test_several_namespaces_on_raw_and_zcow2_images(image, tmp_path):
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "unit" / "host" / "block"))
    import zcow2_image

    legacy = make_disk(tmp_path / "legacy.img", 16 << 20)
    raw = make_disk(tmp_path / "raw.img")
    zcow2 = tmp_path / "disk.zcow2"
    zcow2_image.write_image(zcow2, size=64 << 20)
    with LinuxVm(f"{VIRT} -drive if=none,id=d0,format=raw,file={legacy}"
                 f" -blockdev driver=file,filename={zcow2},node-name=f1 -blockdev driver=zcow2,file=f1,node-name=d1"
                 f" -drive if=none,id=d2,format=raw,file={raw}"
                 " -device nvme,id=nv0,drive=d0,serial=multi"
                 " -device nvme-ns,bus=nv0,drive=d1,eui64=0x1122334455667788"
                 " -device nvme-ns,bus=nv0,drive=d2,nsid=5,logical_block_size=4096,physical_block_size=4096",
                 image=image) as vm:
        disks = {}
        for name in vm.run("ls /sys/block").split():
            if name.startswith("nvme"):
                disks[int(vm.run(f"cat /sys/block/{name}/nsid"))] = name
        assert sorted(disks) == [1, 2, 5]
        assert vm.run(f"cat /sys/block/{disks[1]}/size") == str(16 << 11)
        # The driver ignores the identifiers of this controller and names each namespace after its own number.
        assert vm.run(f"cat /sys/block/{disks[5]}/wwid").endswith("-00000005")
        assert vm.run(f"cat /sys/block/{disks[5]}/queue/logical_block_size") == "4096"
        zdigest = write_ext4(vm, f"/dev/{disks[2]}")
        digest = write_ext4(vm, f"/dev/{disks[5]}")
        vm.run("echo 1 > /sys/class/nvme/nvme0/reset_controller")
        vm.run_until("[ $(cat /sys/class/nvme/nvme0/state) = live ]", "the controller never went live")
        for nsid, expected in ((2, zdigest), (5, digest)):
            vm.run(f"mount -t ext4 -o ro /dev/{disks[nsid]} /mnt")
            assert vm.run("sha256sum /mnt/data").split()[0] == expected
            vm.run("umount /mnt")
        no_errors(vm)
    host_check(raw)
    assert hashlib.sha256(host_file(raw, "/data")).hexdigest() == digest


def test_controller_memory_buffer_under_the_guest_driver(image, tmp_path):
    disk = make_disk(tmp_path / "disk.img")
    with LinuxVm(f"{VIRT} -drive if=none,id=d0,format=raw,file={disk}"
                 " -device nvme,drive=d0,serial=cmb0,cmb_size_mb=16", image=image) as vm:
        function = vm.run("basename $(readlink /sys/class/nvme/nvme0/device)")
        resources = vm.run(f"cat /sys/bus/pci/devices/{function}/resource").splitlines()
        start, end, flags = (int(field, 16) for field in resources[2].split())
        # BAR 2: 16 MiB of 64-bit prefetchable memory.
        assert end - start + 1 == 16 << 20 and flags & 0x2200 == 0x2200
        digest = write_ext4(vm, "/dev/nvme0n1")
        no_errors(vm)
        # This guest's kernel cannot hand the buffer out for peer DMA, so the driver enabled its registers, read
        # them and turned it off again. Once the driver lets the function go, the guest programs it by hand.
        vm.run(f"echo {function} > /sys/bus/pci/drivers/nvme/unbind")
        vm.run(f"echo 1 > /sys/bus/pci/devices/{function}/enable")
        bar0 = int(vm.run(f"cat /sys/bus/pci/devices/{function}/resource").splitlines()[0].split()[0], 16)
        register = lambda offset: int(vm.run(f"devmem {bar0 + offset:#x} 32"), 16)
        assert (register(0x38), register(0x3c)) == (0, 0)
        vm.run(f"devmem {bar0 + 0x50:#x} 32 1")
        assert (register(0x38), register(0x3c)) == (0x62, 0x21d | 16 << 12)
        vm.run(f"devmem {bar0 + 0x54:#x} 32 {start >> 32:#x} && devmem {bar0 + 0x50:#x} 32 {start & 0xffffffff | 3:#x}")
        assert register(0x50) | register(0x54) << 32 == start | 3 and register(0x58) == 0
        vm.run(f"devmem {start + 0x1000:#x} 32 0x5a5aa5a5")
        assert int(vm.run(f"devmem {start + 0x1000:#x} 32"), 16) == 0x5a5aa5a5
    host_check(disk)
    assert hashlib.sha256(host_file(disk, "/data")).hexdigest() == digest


def test_virtual_functions_under_the_guest_driver(tmp_path):
    image = guest_image(packages=["pciutils", "nvme-cli"], modules=MODULES)
    disk = tmp_path / "disk.img"
    disk.write_bytes(b"".join(bytes([i % 251]) * 512 for i in range(2048)))
    with LinuxVm(f"{VIRT} -drive if=none,id=d0,format=raw,file={disk} -device nvme-subsys,id=s"
                 " -device nvme,id=pf,serial=sriov,subsys=s,max_ioqpairs=6,msix_qsize=4,sriov_max_vfs=2,"
                 "sriov_vq_flexible=4,sriov_vi_flexible=2 -device nvme-ns,bus=pf,drive=d0", image=image) as vm:
        function = vm.run("basename $(readlink /sys/class/nvme/nvme0/device)")
        device = f"/sys/bus/pci/devices/{function}"
        assert vm.run(f"cat {device}/sriov_totalvfs") == "2"
        lspci = vm.run(f"lspci -vvv -s {function}")
        assert "Single Root I/O Virtualization (SR-IOV)" in lspci and "Total VFs: 2" in lspci, lspci
        assert "Alternative Routing-ID Interpretation (ARI)" in lspci, lspci
        # The primary controller gives up its flexible resources, which takes effect at its next function reset.
        vm.run("nvme virt-mgmt /dev/nvme0 --cntlid=0 --rt=0 --nr=0 --act=1")
        vm.run("nvme virt-mgmt /dev/nvme0 --cntlid=0 --rt=1 --nr=0 --act=1")
        vm.run(f"echo 1 > {device}/reset")
        wait_live(vm, "nvme0")
        caps = vm.run("nvme primary-ctrl-caps /dev/nvme0")
        assert re.search(r"^vqrfap\s*: 0$", caps, re.M) and re.search(r"^virfap\s*: 0$", caps, re.M), caps
        # The driver is kept off the new functions until their secondary controllers are online.
        vm.run(f"echo 0 > {device}/sriov_drivers_autoprobe && echo 2 > {device}/sriov_numvfs")
        vfs = [vm.run(f"basename $(readlink {device}/virtfn{i})") for i in range(2)]
        assert "Initial VFs: 2, Total VFs: 2, Number of VFs: 2" in vm.run(f"lspci -vvv -s {function}")
        secondary = vm.run("nvme list-secondary /dev/nvme0")
        assert re.findall(r"SCID\s*:.*:\s*(0x\w+)", secondary) == ["0x0001", "0x0002"], secondary
        vm.run("nvme virt-mgmt /dev/nvme0 --cntlid=1 --rt=0 --nr=2 --act=8")
        vm.run("nvme virt-mgmt /dev/nvme0 --cntlid=1 --rt=1 --nr=1 --act=8")
        vm.run("nvme virt-mgmt /dev/nvme0 --cntlid=1 --act=9")
        assert "(Online)" in vm.run("nvme list-secondary /dev/nvme0")
        vm.run(f"echo nvme > /sys/bus/pci/devices/{vfs[0]}/driver_override")
        vm.run(f"echo {vfs[0]} > /sys/bus/pci/drivers/nvme/bind")
        controller = vm.run(f"ls /sys/bus/pci/devices/{vfs[0]}/nvme")
        wait_live(vm, controller)
        assert vm.run(f"cat /sys/class/nvme/{controller}/cntlid") == "1"
        # The shared namespace has a path through each function; taking turns, reads through both give the disk.
        path = vm.run(f"cd /sys/class/nvme/{controller} && ls -d nvme*c*n1")
        vm.run("echo round-robin > /sys/class/nvme-subsystem/nvme-subsys0/iopolicy")
        digest = hashlib.sha256(disk.read_bytes()).hexdigest()
        for _ in range(2):
            assert vm.run("dd if=/dev/nvme0n1 bs=4k count=256 iflag=direct 2>/dev/null | sha256sum").split()[0] \
                == digest
        assert int(vm.run(f"cat /sys/class/nvme/{controller}/{path}/stat").split()[0]) > 0
        # Unbound and taken offline, the function's resources go back to the primary controller.
        vm.run(f"echo {vfs[0]} > /sys/bus/pci/drivers/nvme/unbind")
        vm.run("nvme virt-mgmt /dev/nvme0 --cntlid=1 --act=7")
        assert "(Online)" not in vm.run("nvme list-secondary /dev/nvme0")
        vm.run(f"echo 0 > {device}/sriov_numvfs")
        assert vm.run(f"ls {device} | grep -c virtfn || true") == "0"


def wait_live(vm, controller):
    vm.run_until(f"[ \"$(cat /sys/class/nvme/{controller}/state)\" = live ]", f"{controller} never went live")
    assert vm.run(f"cat /sys/class/nvme/{controller}/state") == "live"


@pytest.mark.parametrize("options, message", [
    ("-device nvme", "serial property not set"),
    ("-device nvme,serial=a,max_ioqpairs=0", "max_ioqpairs must be between 1 and 65535"),
    ("-device nvme,serial=a,msix_qsize=2049", "msix_qsize must be between 1 and 2048"),
    ("-device nvme,serial=a,vsl=0", "vsl must be non-zero"),
    ("-device nvme,serial=a,mdts=3,zoned.zasl=4", "zoned.zasl (Zone Append Size Limit) must be less than or equal"),
    ("-device nvme,serial=a,id=n -device nvme-ns,bus=n", "block backend not configured"),
    ("-blockdev driver=null-co,node-name=d -blockdev driver=null-co,node-name=e"
     " -device nvme,serial=a,id=n,drive=d"
     " -device nvme-ns,bus=n,drive=e,nsid=1", "namespace id '1' already allocated"),
    ("-blockdev driver=null-co,node-name=e -device nvme,serial=a,id=n -device nvme-ns,bus=n,drive=e,nsid=257", "invalid namespace id (must be between 0 and 256)"),
    ("-blockdev driver=null-co,node-name=e -device nvme,serial=a,id=n -device nvme-ns,bus=n,drive=e,zoned=on,"
     "zoned.zrwas=16K", "a zone random write area needs logical_block_size"),
    ("-blockdev driver=null-co,node-name=e -device nvme,serial=a,id=n -device nvme-ns,bus=n,drive=e,zoned=on,"
     "logical_block_size=4096,zoned.zrwas=16K,zoned.zrwafg=512", "must be a multiple of the logical block size"),
    ("-blockdev driver=null-co,node-name=e,size=1048576 -device nvme,serial=a,id=n -device nvme-ns,bus=n,drive=e,"
     "zoned=on", "insufficient drive capacity, must be at least the size of one zone"),
    ("-blockdev driver=null-co,node-name=e -device nvme,serial=a,id=n -device nvme-ns,bus=n,drive=e,zoned=on,"
     "zoned.max_active=2,zoned.max_open=3", "max_open_zones (3) exceeds max_active_zones (2)"),
])
def test_configurations_that_are_refused(options, message):
    result = run_zova(f"{VIRT} -nodefaults -display none {options}")
    assert result.returncode == 1
    assert message in result.stderr


def test_two_controllers_of_one_subsystem_share_a_namespace(image, tmp_path):
    disk = make_disk(tmp_path / "disk.img")
    with LinuxVm(f"{VIRT} -drive if=none,id=d0,format=raw,file={disk} -device nvme-subsys,id=subsys0,nqn=shelf"
                 " -device nvme,id=c0,serial=zv7,subsys=subsys0 -device nvme,id=c1,serial=zv7,subsys=subsys0"
                 " -device nvme-ns,bus=c0,drive=d0", image=image) as vm:
        for ctrl in ("nvme0", "nvme1"):
            assert vm.run(f"cat /sys/class/nvme/{ctrl}/subsysnqn") == "nqn.2019-08.org.zova:shelf"
        assert sorted(vm.run("cat /sys/class/nvme/nvme0/cntlid /sys/class/nvme/nvme1/cntlid").split()) == ["0", "1"]
        # Both controllers in one subsystem of the driver's, however soon each was probed.
        vm.run_until("ls /sys/class/nvme-subsystem/*/ | grep -q '^nvme[0-9]*n1$'", "the shared namespace never came")
        links = vm.run("ls -d /sys/class/nvme-subsystem/*/nvme0 /sys/class/nvme-subsystem/*/nvme1").split()
        assert len(links) == 2 and len({Path(link).parent for link in links}) == 1
        # The driver joins the two paths to the shared namespace into one disk.
        disks = vm.run(f"ls {Path(links[0]).parent} | grep '^nvme[0-9]*n1$'").split()
        assert len(disks) == 1
        digest = write_ext4(vm, f"/dev/{disks[0]}")
        no_errors(vm)
    host_check(disk)
    assert hashlib.sha256(host_file(disk, "/data")).hexdigest() == digest


def test_a_zoned_namespace_under_the_guest_driver(image, tmp_path):
    """The guest's zoned block layer sees a host-managed disk with its zones, writes them sequentially, and its
    writes land where the host finds them; one that is not at the write pointer fails."""
    disk = make_disk(tmp_path / "zoned.img", 32 << 20)
    args = (f"{VIRT} -drive if=none,id=z0,format=raw,file={disk} -device nvme,id=nv,serial=zns "
            "-device nvme-ns,bus=nv,drive=z0,zoned=on,zoned.zone_size=4M,zoned.max_open=4,zoned.max_active=6")
    with LinuxVm(args, image=image) as vm:
        dev = vm.run("cd /sys/block && ls -d nvme*n1").strip()
        assert vm.run(f"cat /sys/block/{dev}/queue/zoned") == "host-managed"
        assert vm.run(f"cat /sys/block/{dev}/queue/nr_zones") == "8"
        assert vm.run(f"cat /sys/block/{dev}/queue/chunk_sectors") == str(4 << 11)
        # Sequential writes at the start of the second zone, then one that skips ahead.
        vm.run(f"dd if=/dev/urandom of=/tmp/data bs=64k count=4 2>/dev/null && "
               f"dd if=/tmp/data of=/dev/{dev} bs=64k seek=64 oflag=direct 2>/dev/null")
        digest = vm.run("sha256sum /tmp/data").split()[0]
        assert vm.run(f"dd if=/dev/{dev} bs=64k skip=64 count=4 iflag=direct 2>/dev/null | sha256sum").split()[0] \
            == digest
        out = vm.run(f"dd if=/tmp/data of=/dev/{dev} bs=64k count=1 seek=80 oflag=direct 2>&1; echo rc=$?",
                     check=False)
        assert out.endswith("rc=1"), out
        log = vm.run("dmesg")
        assert not re.search(r"Oops|WARNING:|BUG:", log), log[-3000:]
    assert hashlib.sha256(disk.read_bytes()[4 << 20:(4 << 20) + (256 << 10)]).hexdigest() == digest


@pytest.mark.parametrize("options, integrity", [
    ("ms=8,pi=1,pil=1", "T10-DIF-TYPE1-CRC"),
    ("ms=16,pi=1,pif=2,pil=1", "EXT-DIF-TYPE1-CRC64"),
])
def test_protection_information_under_the_guest_driver(image, tmp_path, options, integrity):
    """The guest's block integrity layer takes a type 1 namespace with the 16-bit or the 64-bit guard, computes
    and checks its own tuples against the ones the controller checks and stores, and a file system on it keeps
    its data."""
    disk = make_disk(tmp_path / "pi.img", 64 << 20)
    ms = 16 if "pif=2" in options else 8
    args = (f"{VIRT} -drive if=none,id=p0,format=raw,file={disk} -device nvme,id=nv,serial=pi "
            f"-device nvme-ns,bus=nv,drive=p0,{options}")
    with LinuxVm(args, image=image) as vm:
        dev = vm.run("cd /sys/block && ls -d nvme*n1").strip()
        assert vm.run(f"cat /sys/block/{dev}/integrity/format") == integrity
        assert vm.run(f"cat /sys/block/{dev}/size") == str((64 << 20) // (512 + ms))
        vm.run(f"dd if=/dev/urandom of=/tmp/data bs=64k count=16 2>/dev/null && "
               f"dd if=/tmp/data of=/dev/{dev} bs=64k oflag=direct 2>/dev/null")
        assert vm.run(f"dd if=/dev/{dev} bs=64k count=16 iflag=direct 2>/dev/null | cmp - /tmp/data && echo same") \
            == "same"
        vm.run(f"mkfs.ext4 -q -E nodiscard /dev/{dev} && mount /dev/{dev} /mnt && cp /tmp/data /mnt/data && "
               f"umount /mnt && echo 3 > /proc/sys/vm/drop_caches && mount -o ro /dev/{dev} /mnt", timeout=120)
        assert vm.run("cmp /mnt/data /tmp/data && echo same") == "same"
        vm.run("umount /mnt")
    # The tuple of block 1, stored after all the data: the guard that the guest computed over the data it wrote
    # and the block's address as its reference tag.
    blocks = (64 << 20) // (512 + ms)
    stored = disk.read_bytes()
    tuple_at = blocks * 512 + ms
    if ms == 8:
        guard, _, reftag = struct.unpack_from(">HHI", stored, tuple_at)
        assert (guard, reftag) == (crc16_t10dif(stored[512:1024]), 1)
    else:
        guard = struct.unpack_from(">Q", stored, tuple_at)[0]
        reftag = int.from_bytes(stored[tuple_at + 10:tuple_at + 16], "big")
        assert (guard, reftag) == (crc64_nvme(stored[512:1024]), 1)


def crc64_nvme(data):
    crc = (1 << 64) - 1
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x9A6C9329AC4BC9B5 if crc & 1 else crc >> 1
    return crc ^ ((1 << 64) - 1)


def crc16_t10dif(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x8BB7) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc
