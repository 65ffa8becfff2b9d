"""A host directory as a writable FAT disk under Debian's own FAT driver: what the guest creates, appends,
renames, moves and deletes reaches the host directory once the guest's view is consistent, and what must not
change cannot."""

import hashlib
import os

import pytest

from harness import Vm, run_zova
from harness.guests import LinuxVm, guest_image

MOUNT = "mount -t vfat /dev/vda1 /mnt"


def tree(root):
    return sorted(str(p.relative_to(root)) + ("/" if p.is_dir() else "") for p in root.rglob("*"))


@pytest.fixture
def host(tmp_path):
    root = tmp_path / "shared"
    (root / "sub" / "deep").mkdir(parents=True)
    (root / "trash").mkdir()
    (root / "old.txt").write_text("hello\n")
    (root / "gone.txt").write_text("bye\n")
    (root / "sub" / "in.txt").write_text("inner\n")
    (root / "sub" / "deep" / "d.txt").write_text("deep\n")
    (root / "trash" / "t1").write_text("t\n")
    (root / "ro.txt").write_text("ro\n")
    os.chmod(root / "ro.txt", 0o444)
    yield root
    os.chmod(root / "ro.txt", 0o644)


def test_guest_changes_reach_the_host_directory(host):
    image = guest_image(modules=["virtio_pci", "virtio_blk", "vfat", "nls_cp437", "nls_ascii"])
    drive = f"-drive file=fat:rw:{host},if=none,id=d0,format=raw -device virtio-blk-pci,drive=d0"
    with LinuxVm(f"-M virt -cpu cortex-a57 -m 512M {drive}", image=image) as vm:
        vm.run(f"mkdir -p /mnt && {MOUNT}")
        vm.run("echo new data > /mnt/created.txt && echo more >> /mnt/old.txt && "
               "mv /mnt/sub/in.txt /mnt/sub/renamed.txt && rm /mnt/gone.txt && mkdir /mnt/newdir && "
               "echo x > /mnt/newdir/f && echo Long Name > '/mnt/Mixed Case Name.txt' && "
               "dd if=/dev/urandom of=/mnt/big.bin bs=1k count=100 2>/dev/null && sync")
        guest_sum = vm.run("md5sum /mnt/big.bin").split()[0]
        # A host file without write permission cannot be changed.
        vm.run("echo x >> /mnt/ro.txt; sync", check=False)
        vm.run("umount /mnt")
        assert tree(host) == ["Mixed Case Name.txt", "big.bin", "created.txt", "newdir/", "newdir/f", "old.txt",
                              "ro.txt", "sub/", "sub/deep/", "sub/deep/d.txt", "sub/renamed.txt", "trash/",
                              "trash/t1"]
        assert (host / "created.txt").read_text() == "new data\n"
        assert (host / "old.txt").read_text() == "hello\nmore\n"
        assert (host / "Mixed Case Name.txt").read_text() == "Long Name\n"
        assert (host / "newdir" / "f").read_text() == "x\n"
        assert hashlib.md5((host / "big.bin").read_bytes()).hexdigest() == guest_sum
        assert (host / "ro.txt").read_text() == "ro\n"

        # After a commit the disk is whole again: a second round sees the first and changes it further.
        vm.run(MOUNT)
        assert vm.run("cat /mnt/old.txt /mnt/sub/deep/d.txt") == "hello\nmore\ndeep"
        vm.run("mv /mnt/sub /mnt/moved && rm -r /mnt/trash && echo rewritten > /mnt/old.txt && sync && umount /mnt")
        assert tree(host) == ["Mixed Case Name.txt", "big.bin", "created.txt", "moved/", "moved/deep/",
                              "moved/deep/d.txt", "moved/renamed.txt", "newdir/", "newdir/f", "old.txt", "ro.txt"]
        assert (host / "old.txt").read_text() == "rewritten\n"
        vm.run(MOUNT)
        assert vm.run("cat /mnt/moved/renamed.txt /mnt/moved/deep/d.txt") == "inner\ndeep"
        vm.run("umount /mnt")


def dump(vm, offset, length):
    out = vm.zmp.human(f'zova-io d0 "read -v {offset} {length}"')
    return bytes(int(b, 16) for line in out.splitlines() if line[:8].isalnum() and line[8:10] == ": "
                 for b in line[10:58].split())


def test_boot_sector_and_reserved_sectors(tmp_path, tmp_path_factory):
    with Vm(f"-M none -nodefaults -drive file=fat:rw:{tmp_path},if=none,id=d0,format=raw", zmp="stdio") as vm:
        boot = dump(vm, 63 * 512, 512)
        assert boot[3:11] == b"MSWIN4.1" and len(boot) == 512
        # Only the byte that marks the volume dirty may change. The sector to write is kept out of the shared folder.
        dirty = tmp_path_factory.mktemp("sector") / "dirty.bin"
        dirty.write_bytes(boot[:37] + b"\x01" + boot[38:])
        assert "wrote 512/512" in vm.zmp.human(f'zova-io d0 "write -s {dirty} {63 * 512} 512"')
        assert dump(vm, 63 * 512, 512) == boot[:37] + b"\x01" + boot[38:]
        for offset in (63 * 512, 0, 8 * 512):  # the boot sector, the partition table, the gap before the FAT
            assert "Operation not permitted" in vm.zmp.human(f'zova-io d0 "write -P 0x55 {offset} 512"')
        assert dump(vm, 63 * 512, 512)[3:11] == b"MSWIN4.1"


def test_rw_on_a_read_only_drive_is_refused(tmp_path):
    result = run_zova(f"-M virt -display none -nodefaults -S -drive file=fat:rw:{tmp_path},if=none,id=d0,"
                      "format=raw,readonly=on")
    assert result.returncode != 0
    assert "Unable to set VVFAT to 'rw' when drive is read-only" in result.stderr


@pytest.mark.parametrize("cluster", [0xFFEE, 0xFFF6])
def test_entries_naming_clusters_past_the_disk_leave_the_directory_alone(tmp_path, cluster):
    # A directory entry, and a chain from a FAT entry, name clusters that the disk does not have: the view
    # is inconsistent, nothing reaches the host, and the drive keeps working.
    shared = tmp_path / "shared"
    shared.mkdir()
    (shared / "a.txt").write_text("a\n")
    with Vm(f"-M none -nodefaults -drive file=fat:rw:{shared},if=none,id=d0,format=raw", zmp="stdio") as vm:
        boot = dump(vm, 63 * 512, 512)
        per_cluster = boot[13]
        reserved = int.from_bytes(boot[14:16], "little")
        fats = boot[16]
        per_fat = int.from_bytes(boot[22:24], "little")
        fat = (63 + reserved) * 512
        root = fat + fats * per_fat * 512
        entries = dump(vm, root, 512)
        free = next(i for i in range(0, 512, 32) if entries[i] == 0)
        entry = b"EVIL    TXT" + bytes([0x20]) + bytes(14) + cluster.to_bytes(2, "little") + \
            (2 * per_cluster * 512).to_bytes(4, "little")
        patched = tmp_path / "root.bin"
        patched.write_bytes(entries[:free] + entry + entries[free + 32:])
        assert "wrote 512/512" in vm.zmp.human(f'zova-io d0 "write -s {patched} {root} 512"')
        # A file in a valid cluster whose chain goes on past the disk.
        fat_sector = dump(vm, fat, 512)
        chained = tmp_path / "fat.bin"
        chained.write_bytes(fat_sector[:2 * 5] + cluster.to_bytes(2, "little") + fat_sector[2 * 6:])
        entry = b"CHAIN   TXT" + bytes([0x20]) + bytes(14) + (5).to_bytes(2, "little") + \
            (2 * per_cluster * 512).to_bytes(4, "little")
        patched.write_bytes(entries[:free] + entry + entries[free + 32:])
        vm.zmp.human(f'zova-io d0 "write -s {chained} {fat} 512"')
        vm.zmp.human(f'zova-io d0 "write -s {patched} {root} 512"')
        assert "read 512/512" in vm.zmp.human(f'zova-io d0 "read {root} 512"')
    assert sorted(p.name for p in shared.iterdir()) == ["a.txt"]
