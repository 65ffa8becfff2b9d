"""zed images in a running zova: creation, data copied to and from raw images, copy-on-write from a backing
file, zero clusters, the need-check flag and the repair at open, resizing and damaged headers."""

import struct

import pytest

from harness import Vm
from harness.channels import ZmpError
from harness.images import run_job, zova_io

MACHINE = "-M none -nodefaults"
MiB = 1024 * 1024
CLUSTER = 65536


def create(vm, path, size, **extra):
    run_job(vm, "blockdev-create", "mkfile", options={"driver": "file", "filename": str(path), "size": 0})
    vm.zmp("blockdev-add", driver="file", node_name="proto", filename=str(path))
    _, info = run_job(vm, "blockdev-create", "mkimg", options={"driver": "zed", "file": "proto", "size": size, **extra})
    vm.zmp("blockdev-del", node_name="proto")
    return info


def header(path):
    names = ("magic", "cluster_size", "table_size", "header_size", "features", "compat", "autoclear", "l1",
             "image_size", "backing_offset", "backing_size")
    return dict(zip(names, struct.unpack_from("<4sIII5QII", path.read_bytes())))


def l1_entry(path, index):
    h = header(path)
    return struct.unpack_from("<Q", path.read_bytes(), h["l1"] + 8 * index)[0]


def l2_entry(path, index):
    return struct.unpack_from("<Q", path.read_bytes(), l1_entry(path, 0) + 8 * index)[0]


def test_raw_to_zed_and_back_keeps_every_byte(tmp_path):
    size = 4 * MiB
    pattern = bytearray()
    for i in range(size // CLUSTER):
        pattern += bytes([i % 251 + 1]) * CLUSTER if i % 3 else bytes(CLUSTER)
    pattern[CLUSTER + 100:CLUSTER + 200] = bytes(100)
    source, target = tmp_path / "source.raw", tmp_path / "target.raw"
    source.write_bytes(bytes(pattern))
    target.write_bytes(bytes(size))
    image = tmp_path / "disk.zed"
    with Vm(MACHINE, zmp="stdio") as vm:
        assert "error" not in create(vm, image, size, **{"cluster-size": 4096, "table-size": 1})
        vm.zmp("blockdev-add", driver="raw", node_name="src", file={"driver": "file", "filename": str(source)})
        vm.zmp("blockdev-add", driver="zed", node_name="img", file={"driver": "file", "filename": str(image)})
        vm.zmp("blockdev-add", driver="raw", node_name="tgt", file={"driver": "file", "filename": str(target)})
        for job, device, to in (("in", "src", "img"), ("out", "img", "tgt")):
            vm.zmp("blockdev-backup", job_id=job, device=device, target=to, sync="full")
            event = vm.zmp.wait_event("BLOCK_JOB_COMPLETED", device=job)
            assert "error" not in event, event
        node = next(n for n in vm.zmp("query-named-block-nodes") if n["node-name"] == "img")
        assert node["drv"] == "zed" and node["image"]["cluster-size"] == 4096
        vm.zmp("blockdev-del", node_name="tgt")
    assert target.read_bytes() == bytes(pattern)
    assert header(image)["features"] & 2 == 0


def test_a_partial_write_copies_the_rest_of_the_cluster_from_the_backing_file(tmp_path):
    base = tmp_path / "base.raw"
    base.write_bytes(b"\x11" * (2 * MiB))
    image = tmp_path / "top.zed"
    with Vm(MACHINE, zmp="stdio") as vm:
        create(vm, image, 2 * MiB, **{"backing-file": str(base), "backing-fmt": "raw"})
    h = header(image)
    assert h["features"] == 1 | 4 and h["backing_offset"] == 64
    with Vm(MACHINE, f"-drive file={image},if=none,id=d0", zmp="stdio") as vm:
        assert "wrote 4096/4096" in zova_io(vm, "d0", f"write -P 0x22 {CLUSTER + 8192} 4k")
        # Nodes with a backing file never set the need-check flag.
        assert header(image)["features"] & 2 == 0
        assert "read 65536/65536" in zova_io(vm, "d0", "read -P 0x11 0 64k")
    base.write_bytes(b"\x33" * (2 * MiB))
    with Vm(MACHINE, f"-drive file={image},if=none,id=d0", zmp="stdio") as vm:
        # The written cluster holds a whole copy; the others still come from the (changed) base.
        assert "read 8192/8192" in zova_io(vm, "d0", f"read -P 0x11 {CLUSTER} 8k")
        assert "read 4096/4096" in zova_io(vm, "d0", f"read -P 0x22 {CLUSTER + 8192} 4k")
        assert "read 53248/53248" in zova_io(vm, "d0", f"read -P 0x11 {CLUSTER + 12288} 52k")
        assert "read 65536/65536" in zova_io(vm, "d0", "read -P 0x33 0 64k")


def test_zero_clusters_and_the_need_check_flag(tmp_path):
    base = tmp_path / "base.raw"
    base.write_bytes(b"\x44" * MiB)
    image = tmp_path / "z.zed"
    plain = tmp_path / "p.zed"
    with Vm(MACHINE, zmp="stdio") as vm:
        create(vm, image, MiB, **{"backing-file": str(base), "backing-fmt": "raw"})
        create(vm, plain, MiB)
    with Vm(MACHINE, f"-drive file={image},if=none,id=d0", zmp="stdio") as vm:
        assert "wrote 65536/65536" in zova_io(vm, "d0", f"write -z {CLUSTER} 64k")
        assert "wrote 65536/65536" in zova_io(vm, "d0", f"write -P 0x55 {2 * CLUSTER} 64k")
        assert "wrote 65536/65536" in zova_io(vm, "d0", f"write -z {2 * CLUSTER} 64k")
        # Not cluster-aligned: the block layer writes the zeros as data.
        assert "wrote 4096/4096" in zova_io(vm, "d0", f"write -z {3 * CLUSTER + 4096} 4k")
        # A zero cluster reads as zeros even with a backing file; an unallocated one reads the base.
        assert "read 65536/65536" in zova_io(vm, "d0", f"read -P 0 {CLUSTER} 64k")
        assert "read 65536/65536" in zova_io(vm, "d0", f"read -P 0 {2 * CLUSTER} 64k")
        assert "read 4096/4096" in zova_io(vm, "d0", f"read -P 0x44 {3 * CLUSTER} 4k")
        assert "read 65536/65536" in zova_io(vm, "d0", "read -P 0x44 0 64k")
    assert l2_entry(image, 1) == 1
    assert l2_entry(image, 2) > 1 and l2_entry(image, 3) > 1 and l2_entry(image, 0) == 0

    with Vm(MACHINE, f"-drive file={plain},if=none,id=d0", zmp="stdio") as vm:
        assert "wrote 4096/4096" in zova_io(vm, "d0", "write -P 0x66 4k 4k")
        # Set before the first allocating write, and kept while the guest clock stands still.
        assert header(plain)["features"] & 2
        assert "read 4096/4096" in zova_io(vm, "d0", "read -P 0 0 4k")
    # A clean close clears it.
    assert header(plain)["features"] & 2 == 0


def test_an_image_left_with_the_need_check_flag_is_repaired_at_open(tmp_path):
    image = tmp_path / "r.zed"
    with Vm(MACHINE, zmp="stdio") as vm:
        create(vm, image, 8 * MiB, **{"cluster-size": 4096, "table-size": 1})
    with Vm(MACHINE, f"-drive file={image},if=none,id=d0", zmp="stdio") as vm:
        assert "wrote 4096/4096" in zova_io(vm, "d0", "write -P 0x77 0 4k")
    data = bytearray(image.read_bytes())
    h = header(image)
    struct.pack_into("<Q", data, 16, h["features"] | 2)
    # With 4 KiB clusters one L2 table covers 2 MiB; L1 entry 1 now points far beyond the end of the file.
    struct.pack_into("<Q", data, h["l1"] + 8, 1 << 40)
    image.write_bytes(bytes(data))
    with Vm(MACHINE, f"-drive file={image},if=none,id=d0,readonly=on", zmp="stdio") as vm:
        # Read-only: no check, the damaged entry stays and reading through it fails.
        assert "read 4096/4096" not in zova_io(vm, "d0", "read 3M 4k")
    assert l1_entry(image, 1) == 1 << 40
    with Vm(MACHINE, f"-drive file={image},if=none,id=d0", zmp="stdio") as vm:
        assert "read 4096/4096" in zova_io(vm, "d0", "read -P 0x77 0 4k")
        assert "read 4096/4096" in zova_io(vm, "d0", "read -P 0 3M 4k")
    assert l1_entry(image, 1) == 0
    assert header(image)["features"] & 2 == 0


def test_resizing(tmp_path):
    image = tmp_path / "g.zed"
    with Vm(MACHINE, zmp="stdio") as vm:
        create(vm, image, MiB)
    with Vm(MACHINE, f"-drive file={image},if=none,id=d0,node-name=g", zmp="stdio") as vm:
        vm.zmp("block_resize", node_name="g", size=2 * MiB)
        with pytest.raises(ZmpError, match="Shrinking images is currently not supported"):
            vm.zmp("block_resize", node_name="g", size=MiB)
        assert "wrote 4096/4096" in zova_io(vm, "d0", f"write -P 0x12 {2 * MiB - 4096} 4k")
    assert header(image)["image_size"] == 2 * MiB


# Header field offset, format, value, the open's error.
DAMAGE = [
    (0, "<I", 0x12345678, "Image not in ZED format"),
    (16, "<Q", 9, "Unsupported ZED features: 8"),
    (4, "<I", 3000, "ZED cluster size is invalid"),
    (8, "<I", 3, "ZED table size is invalid"),
    (48, "<Q", 1000, "ZED image size is invalid"),
    (40, "<Q", 1 << 40, "ZED table offset is invalid"),
    (40, "<Q", 0, "ZED table offset is invalid"),
]


def test_damaged_headers_are_refused(tmp_path):
    with Vm(MACHINE, zmp="stdio") as vm:
        for i, (offset, fmt, value, message) in enumerate(DAMAGE):
            path = tmp_path / f"d{i}.zed"
            create(vm, path, MiB)
            data = bytearray(path.read_bytes())
            struct.pack_into(fmt, data, offset, value)
            path.write_bytes(bytes(data))
            with pytest.raises(ZmpError, match=message):
                vm.zmp("blockdev-add", driver="zed", node_name=f"n{i}", file={"driver": "file", "filename": str(path)})
        for extra, message in (({"cluster-size": 1000}, "ZED cluster size must be within range \\[4096, 67108864\\]"),
                               ({"table-size": 3}, "ZED table size must be within range \\[1, 16\\]")):
            info = create(vm, tmp_path / "bad.zed", MiB, **extra)
            assert pytest.importorskip("re").match(message, info["error"])
        vm.zmp("query-named-block-nodes")
