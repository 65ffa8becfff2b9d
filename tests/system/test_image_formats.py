"""The image formats other than zcow2 in a running zova: creation jobs, probing by content, data through the
node, the migration blocker of the writable formats and the read-only ones falling back to read-only."""

import subprocess

import pytest

from harness import Vm
from harness.channels import ZmpError
from harness.images import run_job, zova_io

MACHINE = "-M none -nodefaults"
MiB = 1024 * 1024

# Format, creation options beyond "file" and "size", and how the blocker names the format.
CREATABLE = [
    ("vdi", {}, "vdi"),
    ("vdi", {"preallocation": "metadata"}, "vdi"),
    ("vpc", {"force-size": True}, "vpc"),
    ("vpc", {"subformat": "fixed", "force-size": True}, "vpc"),
    ("vhdx", {}, "vhdx"),
    ("zcow", {}, "zcow"),
    ("parallels", {"cluster-size": 65536}, "Parallels"),
    ("vmdk", {}, "vmdk"),
    ("vmdk", {"subformat": "streamOptimized"}, "vmdk"),
    ("vmdk", {"zeroed-grain": True, "hwversion": "6"}, "vmdk"),
]


def create(vm, tmp_path, driver, extra, size=8 * MiB):
    path = tmp_path / f"disk.{driver}"
    run_job(vm, "blockdev-create", "mkfile", options={"driver": "file", "filename": str(path), "size": 0})
    vm.zmp("blockdev-add", driver="file", node_name="proto", filename=str(path))
    run_job(vm, "blockdev-create", "mkimg", options={"driver": driver, "file": "proto", "size": size, **extra})
    vm.zmp("blockdev-del", node_name="proto")
    return path


@pytest.mark.parametrize("driver, extra, shown", CREATABLE, ids=lambda v: str(v) if isinstance(v, str) else None)
def test_a_created_image_is_probed_holds_data_and_blocks_migration(tmp_path, driver, extra, shown):
    with Vm(MACHINE, zmp="stdio") as vm:
        path = create(vm, tmp_path, driver, extra)
    fixed_vpc = driver == "vpc" and extra.get("subformat") == "fixed"
    # A fixed VHD starts with the raw disk, so only its name tells it apart.
    drive = f"file={path},if=none,id=d0,node-name=disk" + (",format=vpc" if fixed_vpc else "")
    with Vm(MACHINE, f"-drive {drive}", zmp="stdio") as vm:
        node = next(n for n in vm.zmp("query-named-block-nodes") if n["node-name"] == "disk")
        assert node["drv"] == driver
        assert node["image"]["virtual-size"] == 8 * MiB
        assert "wrote 65536/65536" in zova_io(vm, "d0", "write -P 0x5a 1M 64k")
        assert "read 65536/65536" in zova_io(vm, "d0", "read -P 0x5a 1M 64k")
        assert "read 4096/4096" in zova_io(vm, "d0", "read -P 0 0 4k")
        with pytest.raises(ZmpError, match=f"The {shown} format used by node 'disk' does not support live migration"):
            vm.zmp("migrate", uri="exec:cat > /dev/null")
    # What was written is there after closing and opening again.
    with Vm(MACHINE, f"-drive {drive},readonly=on", zmp="stdio") as vm:
        assert "read 65536/65536" in zova_io(vm, "d0", "read -P 0x5a 1M 64k")


def test_an_encrypted_zcow_image_is_refused(tmp_path):
    with Vm(MACHINE, "-object secret,id=sec0,data=pass", zmp="stdio") as vm:
        path = create(vm, tmp_path, "zcow", {"encrypt": {"format": "zcow", "key-secret": "sec0"}})
        with pytest.raises(ZmpError, match="Use of AES-CBC encrypted zcow images is no longer supported"):
            vm.zmp("blockdev-add", driver="zcow", node_name="z",
                   file={"driver": "file", "filename": str(path)})


def test_a_cloop_image_of_the_host_tool_opens_read_only(tmp_path):
    data = b"\x5a" * 65536 + bytes(65536) + b"\xa5" * 65536
    (tmp_path / "input").write_bytes(data)
    image = tmp_path / "disk.cloop"
    subprocess.run(["create_compressed_fs", "-q", "-t", "1", "-B", "65536", str(tmp_path / "input"), str(image)],
                   check=True, capture_output=True)
    with Vm(MACHINE, f"-drive file={image},if=none,id=d0,node-name=disk", zmp="stdio") as vm:
        node = next(n for n in vm.zmp("query-named-block-nodes") if n["node-name"] == "disk")
        assert node["drv"] == "cloop" and node["ro"]
        assert "read 512/512" in zova_io(vm, "d0", "read -P 0x5a 0 512")
        assert "read 4096/4096" in zova_io(vm, "d0", "read -P 0xa5 130k 4k")
        # Read-only images never block migration.
        vm.zmp("migrate", uri="exec:cat > /dev/null")
