"""An IOThread that a block node, an export, a device or a packet comparison still works in refuses to be deleted,
and the node goes on serving requests there; once they have all left it, it is deleted as any other object."""

import pytest

from harness import Vm
from harness.channels import ZmpError
from harness.images import zova_io

NONE = "-M none -nodefaults"
VIRT = "-M virt -cpu cortex-a57 -m 128M -nodefaults -S -device pcie-root-port,id=rp,chassis=1"


def read_works(vm):
    assert zova_io(vm, "n0", "read 0 512").startswith("read 512/512 bytes")


def move_node(vm, _):
    vm.zmp("x-blockdev-set-iothread", node_name="n0", iothread="io0")
    return [lambda: vm.zmp("x-blockdev-set-iothread", node_name="n0", iothread=None)]


def move_node_then_delete_it(vm, _):
    vm.zmp("x-blockdev-set-iothread", node_name="n0", iothread="io0")
    return [lambda: vm.zmp("blockdev-del", node_name="n0")]


def export(vm, tmp_path):
    vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": str(tmp_path / "nbd.sock")}})
    # Fixed, so that the node stays in the thread while another user comes and goes.
    vm.zmp("block-export-add", type="nbd", id="e", node_name="n0", iothread="io0", fixed_iothread=True)
    read_works(vm)

    def delete_export():
        vm.zmp("block-export-del", id="e")
        vm.zmp.wait_event("BLOCK_EXPORT_DELETED", id="e")

    # With its last user gone, the node goes back to the main loop.
    return [delete_export]


def device(driver, **properties):
    def plug(vm, _):
        vm.zmp("device_add", driver=driver, id="dev", bus="rp", iothread="io0", **properties)

        def unplug():
            vm.zmp("device_del", id="dev")
            vm.zmp.wait_event("DEVICE_DELETED", device="dev")

        return [unplug]

    return plug


def colo_compare(vm, tmp_path):
    for name in ("pri", "sec", "out"):
        vm.zmp("chardev-add", id=name, backend={"type": "socket", "data": {
            "addr": {"type": "unix", "data": {"path": str(tmp_path / name)}}, "server": True, "wait": False}})
    vm.zmp("object-add", {"zom-type": "colo-compare", "id": "cmp", "primary_in": "pri", "secondary_in": "sec",
                          "outdev": "out", "iothread": "io0"})
    return [lambda: vm.zmp("object-del", id="cmp")]


CASES = [
    pytest.param(NONE, move_node, id="node-moved-in"),
    pytest.param(NONE, move_node_then_delete_it, id="node-deleted"),
    pytest.param(NONE, export, id="export"),
    pytest.param(VIRT, device("virtio-blk-pci", drive="n0"), id="virtio-blk"),
    pytest.param(VIRT, device("virtio-scsi-pci"), id="virtio-scsi"),
    pytest.param(VIRT, device("virtio-balloon-pci", free_page_hint=True), id="virtio-balloon"),
    pytest.param(NONE, colo_compare, id="colo-compare"),
]


@pytest.mark.parametrize("machine, use", CASES)
def test_an_iothread_in_use_refuses_deletion_until_released(machine, use, tmp_path):
    with Vm(machine, zmp="stdio") as vm:
        vm.zmp("object-add", zom_type="iothread", id="io0")
        vm.zmp("blockdev-add", driver="null-co", node_name="n0", size=1 << 20, read_zeroes=True)
        for release in use(vm, tmp_path):
            with pytest.raises(ZmpError, match="object 'io0' is in use, can not be deleted"):
                vm.zmp("object-del", id="io0")
            assert [thread["id"] for thread in vm.zmp("query-iothreads")] == ["io0"]
            release()
        vm.zmp("object-del", id="io0")
        assert vm.zmp("query-iothreads") == []
        if any(node["node-name"] == "n0" for node in vm.zmp("query-named-block-nodes")):
            read_works(vm)

