"""The vduse-blk export through the monitor: its option checks, and what a host without VDUSE answers."""

import os

import pytest

from harness import Vm
from harness.channels import ZmpError

MACHINE = "-M none -nodefaults"


@pytest.fixture
def vm(tmp_path):
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(1 << 20))
    with Vm(MACHINE, f"-blockdev driver=file,node-name=disk,filename={disk}", zmp="stdio") as vm:
        yield vm


def add(vm, **options):
    vm.zmp("block-export-add", type="vduse-blk", id="v0", node_name="disk", writable=True, **options)


@pytest.mark.parametrize("options, message", [
    ({"num_queues": 0}, "num-queues must be greater than 0"),
    ({"queue_size": 3}, "queue-size is invalid"),
    ({"queue_size": 2048}, "queue-size is invalid"),
    ({"logical_block_size": 1000}, "it's not a power of 2"),
])
def test_options_are_checked(vm, options, message):
    with pytest.raises(ZmpError, match=message):
        add(vm, name="vd0", **options)
    assert vm.zmp("query-block-exports") == []


@pytest.mark.skipif(os.path.exists("/dev/vduse/control"), reason="the host has VDUSE")
def test_without_vduse_the_export_fails_and_the_node_stays_usable(vm):
    with pytest.raises(ZmpError, match="failed to create vduse device"):
        add(vm, name="vd0")
    assert "Failed to open /dev/vduse/control: No such file or directory" in vm.output
    assert vm.zmp("query-block-exports") == []
    # Nothing of the failed export holds the node.
    vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": str(vm.folder / "nbd.sock")}})
    vm.zmp("block-export-add", type="nbd", id="n0", node_name="disk", writable=True)
    assert [e["id"] for e in vm.zmp("query-block-exports")] == ["n0"]
