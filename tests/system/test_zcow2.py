"""zcow2 images opened by zova itself: images written by a separate writer open, damaged ones fail cleanly."""

import sys
from pathlib import Path

import pytest

from harness import Vm, run_zova

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "unit" / "host" / "block"))
import zcow2_image  # noqa: E402

MACHINE = "-M none -nodefaults"

# Damage that the header checks catch: the node is never opened.
REFUSED = {
    "bad-magic": "Image is not in zcow2 format",
    "version-1": "Unsupported zcow2 version 1",
    "cluster-bits-30": "Unsupported cluster size: 2^30",
    "unknown-incompat": "Unsupported zcow2 feature(s): Unknown incompatible feature: 100000",
    "header-length-short": "zcow2 header too short",
    "l1-offset-unaligned": "Active L1 table offset invalid",
    "l1-size-huge": "Active L1 table too large",
    "l1-too-small": "L1 table is too small",
    "reftable-unaligned": "Reference count table offset invalid",
    "reftable-huge": "Reference count table too large",
    "snapshot-table-huge": "Snapshot table too large",
    "corrupt": "zcow2: Image is corrupt; cannot be opened read/write",
    "backing-name-outside": "Backing file name too long",
    "extension-too-long": "Header extension too large",
}


def blockdev(path, read_only=False):
    return (f'{{"driver": "zcow2", "node-name": "disk", "read-only": {str(read_only).lower()}, '
            f'"file": {{"driver": "file", "filename": "{path}"}}}}')


def test_an_image_from_the_separate_writer_opens(tmp_path):
    path = tmp_path / "valid.zcow2"
    zcow2_image.write_image(path, size=3 << 20)
    with Vm(MACHINE, f"-blockdev '{blockdev(path)}'", zmp="stdio") as vm:
        node = {n["node-name"]: n for n in vm.zmp("query-named-block-nodes")}["disk"]
        assert node["drv"] == "zcow2"
        assert node["image"]["virtual-size"] == 3 << 20
        specific = node["image"]["format-specific"]
        assert specific["type"] == "zcow2"
        assert specific["data"] == {"compat": "1.1", "compression-type": "zlib", "lazy-refcounts": False,
                                    "refcount-bits": 16, "corrupt": False, "extended-l2": False}
    # Closing the image leaves it as the reader expects: the first cluster of data is still there.
    disk = zcow2_image.Image(path.read_bytes()).disk()
    assert disk[:256] == bytes(range(256))
    assert disk[1 << 16:] == bytes(len(disk) - (1 << 16))


@pytest.mark.parametrize("damage, message", sorted(REFUSED.items()))
def test_a_damaged_image_is_refused_with_its_reason(tmp_path, damage, message):
    path = tmp_path / f"{damage}.zcow2"
    zcow2_image.write_image(path, mutate=zcow2_image.DAMAGES[damage])
    result = run_zova(MACHINE, "-display none", f"-blockdev '{blockdev(path)}'")
    assert result.returncode == 1
    assert message in result.stderr


@pytest.mark.parametrize("damage", sorted(set(zcow2_image.DAMAGES) - set(REFUSED)))
def test_an_image_damaged_inside_opens_read_only_without_a_crash(tmp_path, damage):
    path = tmp_path / f"{damage}.zcow2"
    zcow2_image.write_image(path, mutate=zcow2_image.DAMAGES[damage])
    before = path.read_bytes()
    with Vm(MACHINE, f"-blockdev '{blockdev(path, read_only=True)}'", zmp="stdio") as vm:
        assert "disk" in {n["node-name"] for n in vm.zmp("query-named-block-nodes")}
    # A read-only node writes nothing, not even to repair or to mark the image corrupt.
    assert path.read_bytes() == before


def test_snapshot_mode_puts_a_new_zcow2_overlay_over_the_disk(tmp_path):
    disk = tmp_path / "disk.raw"
    disk.write_bytes(b"\x5a" * (4 << 20))
    with Vm(MACHINE, f"-drive file={disk},format=raw,snapshot=on,if=none,id=d0", zmp="stdio") as vm:
        listed = vm.zmp("query-named-block-nodes")
        overlay = [n for n in listed if n["drv"] == "zcow2"]
        assert len(overlay) == 1
        assert overlay[0]["backing_file"] == str(disk)
        assert overlay[0]["image"]["virtual-size"] == 4 << 20
    assert disk.read_bytes() == b"\x5a" * (4 << 20)
