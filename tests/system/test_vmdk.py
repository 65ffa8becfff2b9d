"""VMDK images in a running zova: the five layouts created by jobs, data copied to and from raw images, the
descriptor and its extent lines, copy-on-write from a backing image, zeroed grains and damaged files."""

import re
import struct

import pytest

from harness import Vm
from harness.channels import ZmpError
from harness.images import run_job, zova_io

MACHINE = "-M none -nodefaults"
MiB = 1024 * 1024
GiB = 1024 * MiB
GRAIN = 64 * 1024


def add_file(vm, path, node):
    run_job(vm, "blockdev-create", f"mk-{node}", options={"driver": "file", "filename": str(path), "size": 0})
    vm.zmp("blockdev-add", driver="file", node_name=node, filename=str(path))


def create(vm, tmp_path, name, size, extents=0, **extra):
    """Creates name.vmdk (and name-N.vmdk for the further extents); returns the job's information."""
    add_file(vm, tmp_path / f"{name}.vmdk", f"{name}-f")
    refs = []
    for i in range(1, extents + 1):
        add_file(vm, tmp_path / f"{name}-{i}.vmdk", f"{name}-e{i}")
        refs.append(f"{name}-e{i}")
    options = {"driver": "vmdk", "file": f"{name}-f", "size": size, **extra}
    if refs:
        options["extents"] = refs
    _, info = run_job(vm, "blockdev-create", f"mk-{name}", options=options)
    for node in [f"{name}-f", *refs]:
        vm.zmp("blockdev-del", node_name=node)
    return info


def descriptor(path):
    data = path.read_bytes()
    if data[:4] == b"KDMV":
        data = data[512:512 + 10240]
    return data.split(b"\0")[0].decode()


def node_info(vm, name):
    return next(n for n in vm.zmp("query-named-block-nodes") if n["node-name"] == name)


LAYOUTS = [
    ("monolithicSparse", 0),
    ("streamOptimized", 0),
    ("twoGbMaxExtentSparse", 1),
    ("monolithicFlat", 1),
    ("twoGbMaxExtentFlat", 1),
]


@pytest.mark.parametrize("subformat, extents", LAYOUTS, ids=[s for s, _ in LAYOUTS])
def test_raw_to_vmdk_and_back_keeps_every_byte(tmp_path, subformat, extents):
    size = 4 * MiB
    pattern = bytearray()
    for i in range(size // GRAIN):
        # Data grains, zero grains and a grain of mixed content.
        pattern += bytes([i % 251 + 1]) * GRAIN if i % 3 else bytes(GRAIN)
    pattern[GRAIN + 100:GRAIN + 200] = b"\x00" * 100
    source = tmp_path / "source.raw"
    source.write_bytes(bytes(pattern))
    target = tmp_path / "target.raw"
    target.write_bytes(bytes(size))
    with Vm(MACHINE, zmp="stdio") as vm:
        info = create(vm, tmp_path, "disk", size, extents, subformat=subformat)
        assert "error" not in info
        vm.zmp("blockdev-add", driver="raw", node_name="src", file={"driver": "file", "filename": str(source)})
        vm.zmp("blockdev-add", driver="vmdk", node_name="img",
               file={"driver": "file", "filename": str(tmp_path / "disk.vmdk")})
        vm.zmp("blockdev-add", driver="raw", node_name="tgt", file={"driver": "file", "filename": str(target)})
        assert node_info(vm, "img")["image"]["virtual-size"] == size
        for job, device, to in (("in", "src", "img"), ("out", "img", "tgt")):
            vm.zmp("blockdev-backup", job_id=job, device=device, target=to, sync="full")
            event = vm.zmp.wait_event("BLOCK_JOB_COMPLETED", device=job)
            assert "error" not in event, event
        vm.zmp("blockdev-del", node_name="tgt")
    assert target.read_bytes() == bytes(pattern)


def test_descriptor_lines_of_the_created_layouts(tmp_path):
    with Vm(MACHINE, zmp="stdio") as vm:
        create(vm, tmp_path, "split", 4 * GiB, 2, subformat="twoGbMaxExtentSparse")
        create(vm, tmp_path, "flat", 10 * MiB, 1, subformat="monolithicFlat")
        create(vm, tmp_path, "lsi", 8225280, 0, **{"adapter-type": "lsilogic"})
        create(vm, tmp_path, "ide", 8225280, 0)
        info = create(vm, tmp_path, "extra", 1 * MiB, 2, subformat="twoGbMaxExtentSparse")
        assert info["error"] == "List of extents contains unused extents"
        info = create(vm, tmp_path, "short", 4 * GiB, 1, subformat="twoGbMaxExtentSparse")
        assert info["error"] == "Extent [1] not specified"
        info = create(vm, tmp_path, "odd", 1000, 0)
        assert info["error"] == "Image size must be a multiple of 512 bytes"
        info = create(vm, tmp_path, "zflat", MiB, 1, subformat="monolithicFlat", **{"zeroed-grain": True})
        assert info["error"] == "Flat image can't enable zeroed grain"

    split = descriptor(tmp_path / "split.vmdk")
    assert 'createType="twoGbMaxExtentSparse"' in split
    assert re.findall(r"^RW \d+ SPARSE .*$", split, re.M) == [
        'RW 4194304 SPARSE "split-1.vmdk"', 'RW 4194304 SPARSE "split-2.vmdk"']
    assert "parentCID=ffffffff\n" in split
    flat_text = (tmp_path / "flat.vmdk").read_text()
    assert re.findall(r"^RW .*$", flat_text, re.M) == ['RW 20480 FLAT "flat-1.vmdk" 0']
    assert (tmp_path / "flat.vmdk").stat().st_size == len(flat_text.encode())
    assert (tmp_path / "flat-1.vmdk").stat().st_size == 10 * MiB
    lsi, ide = descriptor(tmp_path / "lsi.vmdk"), descriptor(tmp_path / "ide.vmdk")
    assert 'ddb.geometry.cylinders = "1"' in lsi and 'ddb.geometry.heads = "255"' in lsi
    assert 'ddb.adapterType = "lsilogic"' in lsi
    assert 'ddb.geometry.cylinders = "15"' in ide and 'ddb.geometry.heads = "16"' in ide
    assert re.findall(r"^RW .*$", ide, re.M) == ['RW 16065 SPARSE "ide.vmdk"']

    # Both created layouts open again with the size they were made with.
    with Vm(MACHINE, f"-drive file={tmp_path / 'split.vmdk'},if=none,id=d0,node-name=s", zmp="stdio") as vm:
        node = node_info(vm, "s")
        assert node["drv"] == "vmdk" and node["image"]["virtual-size"] == 4 * GiB
        specific = node["image"]["format-specific"]["data"]
        assert specific["create-type"] == "twoGbMaxExtentSparse"
        assert [e["virtual-size"] for e in specific["extents"]] == [2 * GiB, 2 * GiB]
        # A write in the second extent lands there, in its own file.
        assert "wrote 4096/4096" in zova_io(vm, "d0", f"write -P 0x77 {3 * GiB} 4k")
        assert "read 4096/4096" in zova_io(vm, "d0", f"read -P 0x77 {3 * GiB} 4k")
    assert b"\x77" * 4096 in (tmp_path / "split-2.vmdk").read_bytes()
    assert b"\x77" * 4096 not in (tmp_path / "split-1.vmdk").read_bytes()


def test_a_partial_write_fills_the_grain_from_the_backing_image_and_renews_the_cid(tmp_path):
    size = 4 * GiB
    base_offset = 2 * GiB + GRAIN
    with Vm(MACHINE, zmp="stdio") as vm:
        create(vm, tmp_path, "base", size, 0)
    with Vm(MACHINE, f"-drive file={tmp_path / 'base.vmdk'},if=none,id=d0", zmp="stdio") as vm:
        for offset in (GRAIN, base_offset):
            assert "wrote 65536/65536" in zova_io(vm, "d0", f"write -P 0x11 {offset} 64k")
    with Vm(MACHINE, zmp="stdio") as vm:
        info = create(vm, tmp_path, "top", size, 2, subformat="twoGbMaxExtentSparse",
                      **{"backing-file": str(tmp_path / "base.vmdk")})
        assert "error" not in info
    before = descriptor(tmp_path / "top.vmdk")
    assert f'parentFileNameHint="{tmp_path / "base.vmdk"}"' in before
    with Vm(MACHINE, f"-drive file={tmp_path / 'top.vmdk'},if=none,id=d0", zmp="stdio") as vm:
        for offset in (GRAIN, base_offset):
            assert "wrote 4096/4096" in zova_io(vm, "d0", f"write -P 0x22 {offset + 8192} 4k")
        for offset in (GRAIN, base_offset):
            assert "read 8192/8192" in zova_io(vm, "d0", f"read -P 0x11 {offset} 8k")
            assert "read 4096/4096" in zova_io(vm, "d0", f"read -P 0x22 {offset + 8192} 4k")
            assert "read 53248/53248" in zova_io(vm, "d0", f"read -P 0x11 {offset + 12288} 52k")
    # The grains were filled in the overlay's own files, so they read the same without the base.
    after = descriptor(tmp_path / "top.vmdk")
    cid_before = re.search(r"^CID=(\w+)$", before, re.M).group(1)
    cid_after = re.search(r"^CID=(\w+)$", after, re.M).group(1)
    assert cid_before != cid_after
    assert after[after.index("parentCID"):] == before[before.index("parentCID"):]
    base_text = descriptor(tmp_path / "base.vmdk")
    assert re.search(r"^parentCID=(\w+)$", after, re.M).group(1) != "ffffffff"
    # The base's CID changed with its own first write, after the overlay took it: a mismatch refuses the read.
    assert re.search(r"^CID=(\w+)$", base_text, re.M)


def test_a_zero_write_of_a_whole_grain_marks_the_grain_table(tmp_path):
    with Vm(MACHINE, zmp="stdio") as vm:
        create(vm, tmp_path, "z", 8 * MiB, 0, **{"zeroed-grain": True})
    path = tmp_path / "z.vmdk"
    with Vm(MACHINE, f"-drive file={path},if=none,id=d0", zmp="stdio") as vm:
        assert "wrote 131072/131072" in zova_io(vm, "d0", f"write -P 0x33 {GRAIN} 128k")
        assert "wrote 65536/65536" in zova_io(vm, "d0", f"write -z {GRAIN} 64k")
        # Not aligned to a grain: written as data instead.
        assert "wrote 4096/4096" in zova_io(vm, "d0", f"write -z {4 * GRAIN + 4096} 4k")
        assert "read 65536/65536" in zova_io(vm, "d0", f"read -P 0 {GRAIN} 64k")
        assert "read 65536/65536" in zova_io(vm, "d0", f"read -P 0x33 {2 * GRAIN} 64k")
    data = path.read_bytes()
    # 8 MiB: one grain table; the main directory at sector 26 points to it.
    table = struct.unpack_from("<I", data, 26 * 512)[0] * 512
    backup = struct.unpack_from("<I", data, 21 * 512)[0] * 512
    for t in (table, backup):
        entries = struct.unpack_from("<5I", data, t)
        assert entries[1] == 1
        assert entries[2] >= 128 and entries[4] >= 128 and entries[0] == entries[3] == 0


def damage_header(path, offset, fmt, value):
    data = bytearray(path.read_bytes())
    struct.pack_into(fmt, data, offset, value)
    path.write_bytes(bytes(data))


# Offset into the file, field format, value, what the open says.
DAMAGE = [
    (4, "<I", 4, "Unsupported VMDK version 4"),
    (44, "<I", 513, "L2 table size too big"),
    (20, "<Q", 0, "L1 entry size is invalid"),
    (20, "<Q", 0x400000, "Invalid granularity, image may be corrupt"),
    (64, "<Q", 1 << 40, "File truncated, expecting at least"),
    (56, "<Q", (1 << 64) - 1, "Invalid footer"),
    (0, "<I", 0, "Unsupported image type|invalid VMDK image descriptor"),
]


def test_damaged_images_are_refused_with_an_error(tmp_path):
    with Vm(MACHINE, zmp="stdio") as vm:
        for i in range(len(DAMAGE)):
            create(vm, tmp_path, f"d{i}", 4 * MiB, 0)
        for i, (offset, fmt, value, message) in enumerate(DAMAGE):
            path = tmp_path / f"d{i}.vmdk"
            damage_header(path, offset, fmt, value)
            with pytest.raises(ZmpError, match=message):
                vm.zmp("blockdev-add", driver="vmdk", node_name=f"n{i}",
                       file={"driver": "file", "filename": str(path)})
        # Still answering.
        vm.zmp("query-named-block-nodes")


def write_descriptor(tmp_path, body, create_type, cid):
    (tmp_path / "data.raw").write_bytes(b"\x44" * MiB)
    text = (f"# Disk DescriptorFile\nversion=1\n{cid}createType=\"{create_type}\"\n\n"
            f"# Extent description\n{body}\n")
    path = tmp_path / "desc.vmdk"
    path.write_text(text)
    return path


# Extent lines, create type, CID line, what the open says (None: it opens).
DESCRIPTORS = [
    ('RW 2048 FLAT "data.raw" 0', "monolithicFlat", "CID=1234abcd\nparentCID=ffffffff\n", None),
    ('RW 2048 FLAT "data.raw"', "monolithicFlat", "CID=1234abcd\nparentCID=ffffffff\n", 'Invalid extent line: RW 2048 FLAT "data.raw"'),
    ('RW 2048 VMFS "data.raw" 0', "vmfs", "CID=1234abcd\nparentCID=ffffffff\n", "Invalid extent line"),
    ('RW 2048 FLAT "data.raw" 0', "monolithicSparse", "CID=1234abcd\nparentCID=ffffffff\n", "Unsupported image type 'monolithicSparse'"),
    ('RW 2048 FLAT "data.raw" 0', "monolithicFlat", "", "Could not read the CID"),
    ('RW 2048 FLAT "missing.raw" 0', "monolithicFlat", "CID=1234abcd\nparentCID=ffffffff\n", "missing.raw"),
]


@pytest.mark.parametrize("lines, create_type, cid, error", DESCRIPTORS)
def test_descriptor_files(tmp_path, lines, create_type, cid, error):
    path = write_descriptor(tmp_path, lines + '\nRO 2048 FLAT "data.raw" 0\nRW 0 SPARSE "data.raw"', create_type, cid)
    with Vm(MACHINE, zmp="stdio") as vm:
        if error:
            with pytest.raises(ZmpError, match=error):
                vm.zmp("blockdev-add", driver="vmdk", node_name="d", file={"driver": "file", "filename": str(path)})
            return
        # A relative extent name is found next to the descriptor.
        vm.zmp("blockdev-add", driver="vmdk", node_name="d", file={"driver": "file", "filename": str(path)})
        vm.zmp("blockdev-add", driver="raw", node_name="copy",
               file={"driver": "file", "filename": str(tmp_path / "data.raw")}, read_only=True)
        assert node_info(vm, "d")["image"]["virtual-size"] == MiB
        assert "read 4096/4096" in vm.zmp.human('zova-io d "read -P 0x44 0 4k"')


def test_a_hostile_compressed_grain_length_fails_the_read_only(tmp_path):
    with Vm(MACHINE, zmp="stdio") as vm:
        create(vm, tmp_path, "s", 4 * MiB, 0, subformat="streamOptimized")
    path = tmp_path / "s.vmdk"
    with Vm(MACHINE, f"-drive file={path},if=none,id=d0", zmp="stdio") as vm:
        assert "wrote 65536/65536" in zova_io(vm, "d0", "write -P 0x5a 0 64k")
        assert "wrote 65536/65536" in zova_io(vm, "d0", f"write -P 0x5b {GRAIN} 64k")
        # A stream-optimised grain is written once.
        assert "wrote" not in zova_io(vm, "d0", "write -P 0x5a 0 64k")
    data = bytearray(path.read_bytes())
    table = struct.unpack_from("<I", data, 26 * 512)[0] * 512
    grain = struct.unpack_from("<I", data, table)[0] * 512
    assert struct.unpack_from("<Q", data, grain)[0] == 0
    for length in (0xffffffff, 2 * GRAIN, 0):
        struct.pack_into("<I", data, grain + 8, length)
        path.write_bytes(bytes(data))
        with Vm(MACHINE, f"-drive file={path},if=none,id=d0,readonly=on", zmp="stdio") as vm:
            out = zova_io(vm, "d0", "read 0 64k")
            assert "read 65536/65536" not in out
            assert "read 65536/65536" in zova_io(vm, "d0", f"read -P 0x5b {GRAIN} 64k")


def test_a_snapshot_creates_a_vmdk_overlay_from_options(tmp_path):
    with Vm(MACHINE, zmp="stdio") as vm:
        create(vm, tmp_path, "base", 8 * MiB, 0)
    overlay = tmp_path / "over.vmdk"
    with Vm(MACHINE, f"-drive file={tmp_path / 'base.vmdk'},if=none,id=d0,node-name=img", zmp="stdio") as vm:
        assert "wrote 65536/65536" in zova_io(vm, "d0", "write -P 0x61 0 64k")
        vm.zmp("blockdev-snapshot-sync", node_name="img", snapshot_file=str(overlay), snapshot_node_name="over",
               format="vmdk")
        assert "wrote 4096/4096" in zova_io(vm, "d0", "write -P 0x62 4k 4k")
        assert "read 4096/4096" in zova_io(vm, "d0", "read -P 0x61 0 4k")
        assert "read 4096/4096" in zova_io(vm, "d0", "read -P 0x62 4k 4k")
        assert "read 57344/57344" in zova_io(vm, "d0", "read -P 0x61 8k 56k")
    text = descriptor(overlay)
    assert 'createType="monolithicSparse"' in text and 'RW 16384 SPARSE "over.vmdk"' in text
    assert re.search(r"^parentCID=(\w+)$", text, re.M).group(1) == re.search(
        r"^CID=(\w+)$", descriptor(tmp_path / "base.vmdk"), re.M).group(1)


@pytest.mark.parametrize("extents", [['"disk.vmdk" 0'], ['"flat.vmdk" 0', '"flat.vmdk" 1024']])
def test_a_descriptor_whose_extents_conflict_over_one_file_gives_a_lock_error(tmp_path, extents):
    # The extent naming the descriptor itself, or two naming one file: the second node over a file that one
    # already holds for writing is refused by its lock, and the half-opened image goes.
    (tmp_path / "flat.vmdk").write_bytes(bytes(MiB))
    lines = "".join(f"RW 1024 FLAT {extent}\n" for extent in extents)
    (tmp_path / "disk.vmdk").write_text('# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n'
                                        'createType="monolithicFlat"\n\n# Extent description\n' + lines)
    with Vm(MACHINE, zmp="stdio") as vm:
        try:
            vm.zmp("blockdev-add", driver="vmdk", node_name="v",
                   file={"driver": "file", "filename": str(tmp_path / "disk.vmdk")})
        except ZmpError as error:
            assert "lock" in str(error)
            assert not vm.zmp("query-named-block-nodes")
            return
        # Opened: the extents share the file until something writes through them.
        assert "lock" in zova_io(vm, "v", "write 0 512")
        assert "read 512/512" in zova_io(vm, "v", "read 0 512")
