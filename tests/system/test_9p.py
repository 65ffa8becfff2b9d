"""Host directories shared with Debian's Linux over virtio 9P: file work under each security model, extended
attributes, a big directory, and what the host keeps for the mapped models."""

import os
import time

import pytest

from harness import run_zova
from harness.channels import ZmpError
from harness.guests import LinuxVm, guest_image
from harness.fs_proxy_helper import ProxyHelper
from harness.waiting import wait_for_migration

MODULES = ["virtio_pci", "9pnet_virtio", "9p"]


def share(vm, tag="share", options=""):
    vm.run("mkdir -p /mnt")
    vm.run(f"mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144{options} {tag} /mnt")


def machine(export, model, extra=""):
    return (f"-M virt -cpu cortex-a57 -m 512M -nic none "
            f"-fsdev local,id=fs0,path={export},security_model={model}{extra} "
            f"-device virtio-9p-pci,fsdev=fs0,mount_tag=share")


@pytest.mark.parametrize("model", ["passthrough", "mapped-xattr", "mapped-file", "none"])
def test_file_work_under_each_security_model(tmp_path, model):
    export = tmp_path / "export"
    export.mkdir()
    (export / "from-host").write_text("host data\n")
    with LinuxVm(machine(export, model), image=guest_image(modules=MODULES)) as vm:
        share(vm)
        assert vm.run("cat /mnt/from-host") == "host data"
        vm.run("echo guest data > /mnt/new && mkdir /mnt/dir && mv /mnt/new /mnt/dir/moved")
        vm.run("ln /mnt/dir/moved /mnt/hard && ln -s dir/moved /mnt/soft")
        assert vm.run("cat /mnt/soft") == "guest data"
        assert vm.run("stat -c %h /mnt/hard") == "2"
        vm.run("dd if=/dev/zero of=/mnt/big bs=64k count=40 2>/dev/null && sync")
        assert vm.run("stat -c %s /mnt/big") == str(40 * 65536)
        vm.run("chmod 0640 /mnt/hard")
        assert vm.run("stat -c %a /mnt/hard") == "640"
        vm.run("rm /mnt/hard && rmdir /mnt/dir 2>/dev/null; true")
        assert (export / "dir" / "moved").read_text() == "guest data\n"
        assert (export / "big").stat().st_size == 40 * 65536
        if model in ("mapped-xattr", "mapped-file"):
            # The guest's link is a host file holding the target; its mode lives in the metadata.
            assert not (export / "soft").is_symlink()
            assert (export / "soft").read_text() == "dir/moved"
            # So do the owners that the guest gives, and its device nodes.
            vm.run("chown 1000:1001 /mnt/dir/moved && mknod /mnt/tty c 4 64")
            assert vm.run("stat -c '%u %g' /mnt/dir/moved") == "1000 1001"
            assert vm.run("stat -c '%F %t %T' /mnt/tty") == "character special file 4 40"
            assert (export / "dir" / "moved").stat().st_uid == os.getuid()
            assert (export / "tty").is_file()
            if model == "mapped-xattr":
                assert os.getxattr(export / "dir" / "moved", "user.zedivo.uid") == (1000).to_bytes(4, "little")
        else:
            assert os.readlink(export / "soft") == "dir/moved"
            assert oct((export / "dir" / "moved").stat().st_mode & 0o777) == "0o640"
        if model == "mapped-file":
            assert (export / ".zedivo_metadata").is_dir()
            assert ".zedivo_metadata" not in vm.run("ls -a /mnt")


def test_big_directory_xattrs_and_escapes(tmp_path):
    export = tmp_path / "export"
    export.mkdir()
    outside = tmp_path / "outside"
    outside.write_text("secret\n")
    os.symlink(outside, export / "escape")
    os.symlink("..", export / "up")
    with LinuxVm(machine(export, "mapped-xattr"), image=guest_image(packages=["attr"], modules=MODULES)) as vm:
        share(vm)
        vm.run("mkdir /mnt/many && cd /mnt/many && for i in $(seq 1 600); do : > file-$i; done; cd /")
        assert vm.run("ls /mnt/many | wc -l") == "600"
        assert len(os.listdir(export / "many")) == 600
        # A host link is followed only by the guest, which sees it as a link and resolves it itself.
        assert vm.run("cat /mnt/escape", check=False) != "secret"
        assert vm.run("ls /mnt/up/", check=False).split() != sorted(os.listdir(tmp_path))
        vm.run("cd /mnt/../.. && pwd")
        vm.run("setfattr -n user.colour -v blue /mnt/many/file-1")
        assert vm.run("getfattr --absolute-names --only-values -n user.colour /mnt/many/file-1") == "blue"
        assert "user.colour" in vm.run("getfattr --absolute-names -d /mnt/many/file-1")
        assert "user.zedivo" not in vm.run("getfattr --absolute-names -d -m - /mnt/many/file-1")
        vm.run("setfattr -x user.colour /mnt/many/file-1")
        assert "colour" not in vm.run("getfattr --absolute-names -d /mnt/many/file-1")


@pytest.mark.parametrize("arguments, message", [
    ("-fsdev synth,id=a,path=/tmp", "'path' is invalid for fsdriver 'synth'"),
    ("-fsdev local,path=/tmp,security_model=none", "fsdev: No id specified"),
    ("-fsdev nine,id=a", "fsdev: fsdriver nine not found"),
    ("-fsdev local,id=a,path=/tmp", "security_model property not set"),
    ("-zedivo local,path=/tmp,security_model=none", "Usage: -zedivo fsdriver,mount_tag=tag"),
    ("-fsdev local,id=a,path=/nonexistent-export,security_model=none -device virtio-9p-pci,fsdev=a,mount_tag=t",
     "cannot initialize fsdev 'a': failed to open '/nonexistent-export'"),
    ("-device virtio-9p-pci,fsdev=nothing,mount_tag=t", "9pfs device couldn't find fsdev with the id = nothing"),
    ("-fsdev synth,id=a -device virtio-9p-pci,fsdev=a", "fsdev with id a needs mount_tag arguments"),
    (f"-fsdev synth,id=a -device virtio-9p-pci,fsdev=a,mount_tag={'t' * 32}",
     "mount tag '" + "t" * 32 + "' (32 bytes) is longer than maximum (31 bytes)"),
])
def test_wrong_exports_give_one_line_and_status_1(arguments, message):
    result = run_zova("-M virt -cpu cortex-a57 -display none -nic none", arguments)
    assert result.returncode == 1, result.stderr
    assert message in result.stderr


def test_shorthand_read_only_export_blocks_migration(tmp_path):
    export = tmp_path / "export"
    export.mkdir()
    (export / "file").write_text("read me\n")
    options = (f"-M virt -cpu cortex-a57 -m 512M -nic none "
               f"-zedivo local,path={export},mount_tag=ro,security_model=none,readonly=on")
    with LinuxVm(options, image=guest_image(modules=MODULES)) as vm:
        # Nothing is mounted: the machine may move.
        assert vm.zmp("query-migrate") == {}
        share(vm, tag="ro")
        assert vm.run("cat /mnt/file") == "read me"
        assert "Read-only file system" in vm.run("echo x > /mnt/file 2>&1; echo x > /mnt/new 2>&1", check=False)
        assert (export / "file").read_text() == "read me\n"
        assert not (export / "new").exists()
        with pytest.raises(ZmpError, match=f"Migration is disabled when ZediVO export path '{export}' is mounted "
                                           "in the guest using mount_tag 'ro'"):
            vm.zmp("migrate", uri="exec:cat > /dev/null")
        # Unmounted, the export's fids are gone and so is the blocker.
        vm.run("umount /mnt")
        vm.zmp("migrate", uri="exec:cat > /dev/null")
        wait_for_migration(vm, timeout=60)


def test_read_throttle_slows_reads_only(tmp_path):
    export = tmp_path / "export"
    export.mkdir()
    (export / "big").write_bytes(os.urandom(3 << 20))
    throttle = ",throttling.bps-read=1048576"
    with LinuxVm(machine(export, "none", throttle), image=guest_image(modules=MODULES)) as vm:
        share(vm)
        # 3 MiB at 1 MiB a second cannot take less than about two seconds, whatever the machine's load.
        start = time.monotonic()
        vm.run("cat /mnt/big > /dev/null")
        assert time.monotonic() - start > 1.5
        vm.run("dd if=/dev/zero of=/mnt/written bs=1M count=3 2>/dev/null")
        assert (export / "written").stat().st_size == 3 << 20


def test_proxy_export_through_a_helper(tmp_path):
    export = tmp_path / "export"
    export.mkdir()
    (export / "from-host").write_text("host data\n")
    helper = ProxyHelper(export, tmp_path / "helper.sock")
    options = (f"-M virt -cpu cortex-a57 -m 512M -nic none -fsdev proxy,id=fs0,socket={tmp_path / 'helper.sock'} "
               f"-device virtio-9p-pci,fsdev=fs0,mount_tag=share")
    try:
        with LinuxVm(options, image=guest_image(modules=MODULES)) as vm:
            # The driver connected and removed the socket's name.
            assert not (tmp_path / "helper.sock").exists()
            share(vm)
            assert vm.run("cat /mnt/from-host") == "host data"
            vm.run("mkdir /mnt/d && echo guest data > /mnt/d/new && mv /mnt/d/new /mnt/d/moved && ln -s moved /mnt/d/l")
            vm.run("dd if=/dev/zero of=/mnt/big bs=64k count=16 2>/dev/null && chmod 0600 /mnt/big && sync")
            assert vm.run("cat /mnt/d/l") == "guest data"
            assert vm.run("ls /mnt/d").split() == ["l", "moved"]
            assert vm.run("stat -c '%s %a' /mnt/big") == f"{16 * 65536} 600"
            vm.run("rm /mnt/d/l /mnt/d/moved && rmdir /mnt/d")
        assert (export / "big").stat().st_size == 16 * 65536
        assert not (export / "d").exists()
        # Opening went through the helper's descriptors, and reading and writing did not.
        assert 2 in helper.requests and 3 in helper.requests and 8 in helper.requests
    finally:
        helper.close()
