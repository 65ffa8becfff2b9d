"""zcow2 images opened by zova itself: images written by a separate writer open, damaged ones fail cleanly."""

import struct
import sys
from pathlib import Path

import pytest

from harness import Vm, ZmpError, run_zova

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


def zova_io(vm, command):
    return vm.zmp.human(f'zova-io disk "{command}"')


def test_a_persistent_bitmap_survives_closing_and_reopening(tmp_path):
    path = tmp_path / "bitmaps.zcow2"
    zcow2_image.write_image(path, size=4 << 20)
    with Vm(MACHINE, f"-blockdev '{blockdev(path)}'", zmp="stdio") as vm:
        vm.zmp("block-dirty-bitmap-add", node="disk", name="b0", persistent=True, granularity=65536)
        vm.zmp("block-dirty-bitmap-add", node="disk", name="off", persistent=True, disabled=True)
        with pytest.raises(ZmpError, match="Bitmap already exists: b0"):
            vm.zmp("block-dirty-bitmap-add", node="disk", name="b0", persistent=True)
        assert "wrote" in zova_io(vm, "write -P 0x11 64k 64k")
        assert "wrote" in zova_io(vm, "write -P 0x22 3M 512")
    # Closing stores both: the enabled one with its two dirty granules, the disabled one empty.
    stored = zcow2_image.Image(path.read_bytes()).bitmaps()
    assert stored == {"b0": (zcow2_image.BME_AUTO, 65536, {1, 48}), "off": (0, 65536, set())}

    with Vm(MACHINE, f"-blockdev '{blockdev(path)}'", zmp="stdio") as vm:
        node = {n["node-name"]: n for n in vm.zmp("query-named-block-nodes")}["disk"]
        loaded = {b["name"]: b for b in node["dirty-bitmaps"]}
        assert loaded["b0"]["count"] == 2 * 65536 and loaded["b0"]["recording"] is True
        assert loaded["off"]["count"] == 0 and loaded["off"]["recording"] is False
        # Open for writing, the image marks the bitmaps in use.
        # The directory keeps the node's list order, newest first.
        assert node["image"]["format-specific"]["data"]["bitmaps"] == [
            {"name": "off", "granularity": 65536, "flags": ["in-use"]},
            {"name": "b0", "granularity": 65536, "flags": ["in-use", "auto"]}]
        assert zcow2_image.Image(path.read_bytes()).bitmaps()["b0"][0] == zcow2_image.BME_IN_USE | zcow2_image.BME_AUTO
        # Reopened read-only the bitmaps are stored; read-write again they are in use and record writes.
        zova_io(vm, "reopen -r")
        assert zcow2_image.Image(path.read_bytes()).bitmaps()["b0"] == (zcow2_image.BME_AUTO, 65536, {1, 48})
        zova_io(vm, "reopen -w")
        assert zcow2_image.Image(path.read_bytes()).bitmaps()["b0"][0] == zcow2_image.BME_IN_USE | zcow2_image.BME_AUTO
        assert "wrote" in zova_io(vm, "write -P 0x33 2M 4k")
    assert zcow2_image.Image(path.read_bytes()).bitmaps()["b0"][2] == {1, 32, 48}
    disk = zcow2_image.Image(path.read_bytes()).disk()
    assert disk[64 << 10:128 << 10] == b"\x11" * (64 << 10) and disk[2 << 20:(2 << 20) + 4096] == b"\x33" * 4096

    # Read-only, the bitmaps load read-only and the image is left as it is.
    before = path.read_bytes()
    with Vm(MACHINE, f"-blockdev '{blockdev(path, read_only=True)}'", zmp="stdio") as vm:
        node = {n["node-name"]: n for n in vm.zmp("query-named-block-nodes")}["disk"]
        assert {b["name"]: b["count"] for b in node["dirty-bitmaps"]} == {"b0": 3 * 65536, "off": 0}
    assert path.read_bytes() == before


def test_a_bitmap_left_in_use_loads_inconsistent_and_blocks_a_resize(tmp_path):
    path = tmp_path / "resize.zcow2"
    zcow2_image.write_image(path, size=4 << 20)
    with Vm(MACHINE, f"-blockdev '{blockdev(path)}'", zmp="stdio") as vm:
        vm.zmp("block-dirty-bitmap-add", node="disk", name="b0", persistent=True)
    # A crash leaves the in-use flag set: the stored bits are stale.
    data = bytearray(path.read_bytes())
    image = zcow2_image.Image(bytes(data))
    _, _, _, dir_offset = struct.unpack_from(">IIQQ", dict(image.extensions())[zcow2_image.EXT_BITMAPS], 0)
    data[dir_offset + 15] |= zcow2_image.BME_IN_USE
    path.write_bytes(bytes(data))
    with Vm(MACHINE, f"-blockdev '{blockdev(path)}'", zmp="stdio") as vm:
        node = {n["node-name"]: n for n in vm.zmp("query-named-block-nodes")}["disk"]
        assert [(b["name"], b["inconsistent"], b["recording"]) for b in node["dirty-bitmaps"]] == [("b0", True, False)]
        with pytest.raises(ZmpError, match="inconsistent"):
            vm.zmp("block_resize", node_name="disk", size=8 << 20)
        vm.zmp("block-dirty-bitmap-remove", node="disk", name="b0")
        vm.zmp("block_resize", node_name="disk", size=8 << 20)
    image = zcow2_image.Image(path.read_bytes())
    assert image.size == 8 << 20 and image.bitmaps() == {}


def test_zova_io_says_why_a_number_does_not_parse():
    with Vm(MACHINE, "-blockdev driver=null-co,node-name=disk,size=1048576", zmp="stdio") as vm:
        cases = [
            ("read 1x 512", "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- 1x"),
            ("write -P 1 0 99999999999999999999", "Parsing error: argument too large -- 99999999999999999999"),
            ("discard 0 zz", "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- zz"),
            ("aio_read 1q 512", "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- 1q"),
            ("readv 0 512 1j", "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- 1j"),
        ]
        for command, message in cases:
            assert message in zova_io(vm, command), command
        assert "read 512/512 bytes" in zova_io(vm, "read 0 512")



def past_the_end_l2(image, cs):
    # The L1 entry says the table may be changed in place at 1 TiB; the file ends long before it.
    struct.pack_into(">Q", image, 3 * cs, (1 << 40) | zcow2_image.OFLAG_COPIED)


@pytest.mark.parametrize("request_kind", ["write", "snapshot"])
def test_an_l2_table_past_the_end_of_the_file_marks_the_image_corrupt(tmp_path, request_kind):
    path = tmp_path / f"{request_kind}.zcow2"
    zcow2_image.write_image(path, mutate=past_the_end_l2)
    size = path.stat().st_size
    with Vm(MACHINE, f"-blockdev '{blockdev(path)}'", zmp="stdio") as vm:
        if request_kind == "snapshot":
            with pytest.raises(ZmpError) as raised:
                vm.zmp("blockdev-snapshot-internal-sync", device="disk", name="s1")
            said = str(raised.value)
        else:
            said = zova_io(vm, "write -P 0x11 0 4k")
        assert "Input/output error" in said
    # Nothing was written at the table's offset (a failed snapshot leaves its copy of the L1 table behind),
    # and the image is marked corrupt.
    assert path.stat().st_size <= size + (1 << 16)
    assert struct.unpack_from(">Q", path.read_bytes(), 72)[0] == 2
