"""Host directories shared with Debian's Linux over virtio 9P: file work under each security model, extended
attributes, a big directory, and what the host keeps for the mapped models."""

import os

import pytest

from harness.guests import LinuxVm, guest_image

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
