"""The error-injection filter that the copy jobs are tested with, and mirror jobs.

Nodes are read and written from outside through the built-in NBD server, with nbdcopy."""

import os
import shutil
import subprocess

import pytest

from harness import Vm
from harness.channels import ZmpError

MACHINE = "-M none -nodefaults"
needs_nbdcopy = pytest.mark.skipif(not shutil.which("nbdcopy"), reason="needs nbdcopy")


def export(vm, tmp_path, node, writable=True):
    sock = str(tmp_path / f"{node}.sock")
    if not vm.zmp("query-block-exports"):
        vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": str(tmp_path / "nbd.sock")}})
    vm.zmp("block-export-add", type="nbd", id=f"e-{node}", node_name=node, writable=writable)
    return f"nbd+unix:///{node}?socket={tmp_path / 'nbd.sock'}"


def nbdcopy(source, target):
    return subprocess.run(["nbdcopy", source, target], capture_output=True, text=True, timeout=60)


@pytest.fixture
def image(tmp_path):
    path = tmp_path / "disk.img"
    path.write_bytes(os.urandom(1 << 20))
    return path


@needs_nbdcopy
def test_injected_errors_fail_the_chosen_requests(image, tmp_path):
    with Vm(MACHINE, zmp="stdio") as vm:
        vm.zmp("blockdev-add", driver="blkdebug", node_name="dbg", image={"driver": "file", "filename": str(image)},
               inject_error=[{"event": "none", "iotype": "write", "errno": 28}])
        uri = export(vm, tmp_path, "dbg")
        copy = tmp_path / "copy.img"
        assert nbdcopy(uri, str(copy)).returncode == 0
        assert copy.read_bytes() == image.read_bytes()
        result = nbdcopy(str(copy), uri)
        assert result.returncode != 0 and "No space left on device" in result.stderr


@needs_nbdcopy
def test_a_once_rule_fails_one_request(image, tmp_path):
    with Vm(MACHINE, zmp="stdio") as vm:
        vm.zmp("blockdev-add", driver="blkdebug", node_name="dbg", image={"driver": "file", "filename": str(image)},
               inject_error=[{"event": "none", "iotype": "read", "once": True, "immediately": True}])
        uri = export(vm, tmp_path, "dbg")
        copy = tmp_path / "copy.img"
        assert nbdcopy(uri, str(copy)).returncode != 0
        assert nbdcopy(uri, str(copy)).returncode == 0
        assert copy.read_bytes() == image.read_bytes()


@pytest.mark.parametrize("limits, message", [
    ({"align": 3}, "align 3"),
    ({"align": 512, "max_transfer": 1000}, "max-transfer 1000"),
    ({"align": 512, "opt_discard": 4096, "max_discard": 6144}, "max-discard 6144"),
])
def test_limits_that_cannot_be_met(image, limits, message):
    with Vm(MACHINE, zmp="stdio") as vm:
        with pytest.raises(ZmpError, match=f"Cannot meet constraints with {message}"):
            vm.zmp("blockdev-add", driver="blkdebug", node_name="dbg",
                   image={"driver": "file", "filename": str(image)}, **limits)


def test_config_file_rules(image, tmp_path):
    config = tmp_path / "rules.conf"
    config.write_text('[inject-error]\nevent = "none"\niotype = "flush"\nerrno = "5"\n\n'
                      '[set-state]\nevent = "none"\nstate = "1"\nnew_state = "2"\n')
    with Vm(MACHINE, f"-drive if=none,id=d0,file=blkdebug:{config}:{image},format=raw", zmp="stdio") as vm:
        node = vm.zmp("query-block")[0]["inserted"]
        assert node["image"]["virtual-size"] == 1 << 20
    with Vm(MACHINE, zmp="stdio") as vm:
        with pytest.raises(ZmpError, match="Could not read blkdebug config file"):
            vm.zmp("blockdev-add", driver="blkdebug", node_name="dbg", config=str(tmp_path / "none.conf"),
                   image={"driver": "file", "filename": str(image)})
