"""Block nodes from outside: -blockdev, blockdev-add and blockdev-del, and the node listings."""

import os
import re

import pytest

from harness import Vm, run_zova
from harness.channels import ZmpError
from harness.images import make_image, run_job, zova_io

MACHINE = "-M none -nodefaults"


@pytest.fixture
def image(tmp_path):
    path = tmp_path / "disk.img"
    path.write_bytes(b"\0" * 1024 * 1024)
    return path


def nodes(vm):
    return {node["node-name"]: node for node in vm.zmp("query-named-block-nodes")}


def test_blockdev_option_opens_nodes_in_order(image):
    with Vm(MACHINE, f"-blockdev driver=file,node-name=proto,filename={image}",
            '-blockdev \'{"driver":"raw","node-name":"fmt","file":"proto","read-only":true}\'',
            "-blockdev null-co,node-name=nothing,size=4096,read-zeroes=on", zmp="stdio") as vm:
        listed = nodes(vm)
        assert listed["proto"]["drv"] == "file" and listed["proto"]["file"] == str(image)
        assert listed["proto"]["image"]["virtual-size"] == 1024 * 1024
        assert listed["fmt"]["drv"] == "raw" and listed["fmt"]["ro"] is True
        assert listed["fmt"]["image"]["format"] == "raw"
        assert listed["nothing"]["image"]["virtual-size"] == 4096
        assert listed["nothing"]["cache"] == {"writeback": True, "direct": False, "no-flush": False}
        # The raw node uses the file node, so it cannot go first.
        with pytest.raises(ZmpError, match="Block device proto is in use"):
            vm.zmp("blockdev-del", node_name="proto")
        vm.zmp("blockdev-del", node_name="fmt")
        vm.zmp("blockdev-del", node_name="proto")
        assert set(nodes(vm)) == {"nothing"}
        assert vm.zmp("query-block") == []


@pytest.mark.parametrize("read_only", [True, False])
def test_a_file_node_from_a_descriptor_set_lets_its_copies_go(image, read_only):
    """A client without access to the host's files passes the image; the set ends once the node has gone."""
    with Vm(MACHINE, "-S") as vm:
        # One descriptor for each access that the node may open the file with, as such a client gives.
        fdset = None
        for access in (os.O_RDONLY, os.O_RDWR):
            passed = os.open(image, access)
            try:
                request = {"execute": "add-fd", "arguments": {} if fdset is None else {"fdset-id": fdset}}
                fdset = vm.zmp.request(request, fds=[passed])["return"]["fdset-id"]
            finally:
                os.close(passed)
        vm.zmp("blockdev-add", driver="raw", node_name="fmt", read_only=read_only,
               file={"driver": "file", "filename": f"/dev/fdset/{fdset}"})
        assert nodes(vm)["fmt"]["image"]["virtual-size"] == 1024 * 1024
        vm.zmp("blockdev-del", node_name="fmt")
        vm.zmp("cont")
        vm.zmp("remove-fd", fdset_id=fdset)
        assert all(s["fdset-id"] != fdset for s in vm.zmp("query-fdsets"))


@pytest.mark.parametrize("option, message", [
    ("driver=file,node-name=n0,filename=/nonexistent/disk", "Could not open '/nonexistent/disk'"),
    ("driver=null-co", "'node-name' must be specified for the root node"),
    ("driver=null-co,node-name=1x", "Invalid node-name: '1x'"),
    ("driver=nope,node-name=n0", "nope"),
    ("driver=null-co,node-name=n0,size=-1", "Parameter 'size' expects a non-negative number below 2^64"),
])
def test_bad_blockdev_option_stops_start_up(option, message):
    result = run_zova(MACHINE, "-display none", "-blockdev", option)
    assert result.returncode == 1
    assert message in result.stderr


def test_blockdev_add_and_del(image):
    with Vm(MACHINE, zmp="stdio") as vm:
        vm.zmp("blockdev-add", driver="raw", node_name="disk0",
               file={"driver": "file", "filename": str(image), "node-name": "file0"})
        listed = nodes(vm)
        assert listed["disk0"]["ro"] is False and listed["file0"]["drv"] == "file"
        flat = vm.zmp("query-named-block-nodes", flat=True)
        assert all("backing-image" not in node["image"] for node in flat)

        with pytest.raises(ZmpError, match="Duplicate nodes with node-name='disk0'"):
            vm.zmp("blockdev-add", driver="null-co", node_name="disk0")
        with pytest.raises(ZmpError, match="Parameter 'size' expects a non-negative number below 2"):
            vm.zmp("blockdev-add", driver="null-co", node_name="disk1", size=-1)
        with pytest.raises(ZmpError, match="Cannot find device='ghost' nor node-name='ghost'"):
            vm.zmp("blockdev-add", driver="raw", node_name="disk1", file="ghost")
        assert "disk1" not in nodes(vm)
        with pytest.raises(ZmpError, match="Node file0 is not owned by the monitor"):
            vm.zmp("blockdev-del", node_name="file0")
        with pytest.raises(ZmpError, match="Failed to find node with node-name='ghost'"):
            vm.zmp("blockdev-del", node_name="ghost")
        vm.zmp("blockdev-del", node_name="disk0")
        assert "file0" not in nodes(vm) and "disk0" not in nodes(vm)


def test_blockdev_reopen_checks_its_entries():
    with Vm(MACHINE, "-blockdev null-co,node-name=n0", zmp="stdio") as vm:
        assert vm.zmp("blockdev-reopen", options=[]) == {}
        with pytest.raises(ZmpError, match="node-name not specified"):
            vm.zmp("blockdev-reopen", options=[{"driver": "null-co"}])
        with pytest.raises(ZmpError, match="Failed to find node with node-name='ghost'"):
            vm.zmp("blockdev-reopen", options=[{"driver": "null-co", "node-name": "ghost"}])


def test_drive_options_make_named_backends(image):
    with Vm(MACHINE, f"-drive file={image},format=raw,if=none,id=d0,werror=stop",
            "-drive if=none,id=empty", f"-drive file={image},format=raw,if=none,id=d1,readonly=on,iops=100,group=g",
            "-object throttle-group,id=tg0,x-iops-total=100", zmp="stdio") as vm:
        blocks = {info["device"]: info for info in vm.zmp("query-block")}
        assert set(blocks) == {"d0", "empty", "d1"}
        assert blocks["d0"]["inserted"]["drv"] == "raw" and blocks["d0"]["inserted"]["ro"] is False
        assert "inserted" not in blocks["empty"]
        assert blocks["d1"]["inserted"]["ro"] is True
        # The drive's node has a generated name, which cannot be taken by a new node.
        with pytest.raises(ZmpError, match="node-name=d0 is conflicting with a device id"):
            vm.zmp("blockdev-add", driver="null-co", node_name="d0")
        assert vm.zmp("zom-get", path="/objects/tg0", property="x-iops-total") == 100
        with pytest.raises(ZmpError, match="Property cannot be set after initialization"):
            vm.zmp("zom-set", path="/objects/tg0", property="x-iops-read", value=5)


def test_pflash_options_give_the_boards_flash_its_images(tmp_path):
    images = [tmp_path / f"flash{unit}.img" for unit in (0, 1)]
    for path in images:
        with path.open("wb") as flash:
            flash.truncate(64 << 20)  # as large as the board's flash
    with Vm("-M virt -nodefaults", *(f"-pflash {path}" for path in images), ztest=True) as vm:
        blocks = {info["device"]: info for info in vm.zmp("query-block")}
        for unit, path in enumerate(images):
            assert blocks[f"pflash{unit}"]["inserted"]["file"] == str(path)
            assert blocks[f"pflash{unit}"]["zdev"] == f"/machine/virt.flash{unit}"


@pytest.mark.parametrize("option, message", [
    ("file={image},format=raw,if=floppy", "machine type does not support if=floppy,bus=0,unit=0"),
    ("file={image},format=raw,if=ide,unit=5", "unit 5 too big (max is 1)"),
    ("file={image},format=nope", "Unknown driver 'nope'"),
])
def test_bad_drive_option_stops_start_up(image, option, message):
    result = run_zova(MACHINE, "-display none", "-drive", option.format(image=image))
    assert result.returncode == 1
    assert message in result.stderr


def test_drive_format_help_lists_formats():
    result = run_zova(MACHINE, "-display none", "-drive", "format=help")
    assert result.returncode == 0
    line = next(line for line in result.stdout.splitlines() if line.startswith("Supported formats: "))
    names = line.split(": ", 1)[1].split()
    # In byte order, each once.
    assert names == sorted(set(names))
    assert {"blkdebug", "copy-on-read", "file", "ftp", "ftps", "http", "https", "luks", "nbd", "null-aio", "null-co",
            "raw", "zcow2"} <= set(names)


def test_medium_and_limit_commands_on_a_drive(image):
    with Vm(MACHINE, f"-drive file={image},format=raw,if=none,id=d0", zmp="stdio") as vm:
        with pytest.raises(ZmpError, match="Need exactly one of 'device' and 'id'"):
            vm.zmp("eject")
        with pytest.raises(ZmpError, match="Device 'nope' not found"):
            vm.zmp("eject", device="nope")
        limits = {"device": "d0", "bps": 0, "bps_rd": 0, "bps_wr": 0, "iops": 100, "iops_rd": 0, "iops_wr": 0}
        vm.zmp("block_set_io_throttle", limits)
        with pytest.raises(ZmpError, match="iops_max"):
            vm.zmp("block_set_io_throttle", {**limits, "iops_max": 10})
        # A drive without device has no tray: eject takes the medium out at once.
        vm.zmp("eject", device="d0")
        assert "inserted" not in vm.zmp("query-block")[0]
        with pytest.raises(ZmpError, match="Device has no medium"):
            vm.zmp("block_set_io_throttle", {**limits, "iops": 0})
        vm.zmp("blockdev-change-medium", device="d0", filename=str(image), format="raw")
        assert vm.zmp("query-block")[0]["inserted"]["drv"] == "raw"


def test_node_commands(image, tmp_path):
    with Vm(MACHINE, f"-blockdev driver=file,node-name=f0,filename={image}",
            "-blockdev driver=raw,node-name=r0,file=f0", zmp="stdio") as vm:
        vm.zmp("block_resize", node_name="r0", size=2 * 1024 * 1024)
        assert image.stat().st_size == 2 * 1024 * 1024
        with pytest.raises(ZmpError, match="Parameter 'size' expects a >0 size"):
            vm.zmp("block_resize", node_name="r0", size=-1)
        graph = vm.zmp("x-debug-query-block-graph")
        names = {node["id"]: node["name"] for node in graph["nodes"]}
        edges = {(names[e["parent"]], names[e["child"]], e["name"]) for e in graph["edges"]}
        assert ("r0", "f0", "file") in edges
        with pytest.raises(ZmpError, match="not allowing backing file change on an image without a backing file"):
            vm.zmp("change-backing-file", device="r0", image_node_name="r0", backing_file="x")
        with pytest.raises(ZmpError, match="The parameters child and node are in conflict"):
            vm.zmp("x-blockdev-change", parent="r0", child="file", node="f0")
        with pytest.raises(ZmpError, match="Cannot find iothread nope"):
            vm.zmp("x-blockdev-set-iothread", node_name="r0", iothread="nope")
        with pytest.raises(ZmpError, match="Name or id must be provided"):
            vm.zmp("blockdev-snapshot-delete-internal-sync", device="r0")
        vm.zmp("blockdev-reopen", options=[])
        vm.zmp("blockdev-reopen", options=[{"driver": "raw", "node-name": "r0", "file": "f0", "read-only": True}])
        assert {n["node-name"]: n for n in vm.zmp("query-named-block-nodes")}["r0"]["ro"] is True


def test_an_internal_snapshot_is_described_alike_wherever_it_is_shown(tmp_path):
    with Vm(MACHINE, zmp="stdio") as vm:
        path = make_image(vm, tmp_path, "img")
    with Vm(MACHINE, f"-drive if=none,id=d0,node-name=img,format=zcow2,file={path}", zmp="stdio") as vm:
        vm.zmp("blockdev-snapshot-internal-sync", device="d0", name="s1")
        [listed] = nodes(vm)["img"]["image"]["snapshots"]
        assert listed["id"] == "1" and listed["name"] == "s1" and listed["vm-state-size"] == 0
        assert listed["date-sec"] > 0 and "icount" not in listed
        # The disk holds the machine's only snapshot, so the table of those on all disks shows it without its id.
        row = next(line for line in vm.zmp.human("info snapshots").splitlines() if " s1 " in line)
        assert row.split()[:2] == ["--", "s1"]
        assert vm.zmp("blockdev-snapshot-delete-internal-sync", device="d0", name="s1") == listed
        assert "snapshots" not in nodes(vm)["img"]["image"]


def test_a_changed_backing_file_keeps_the_format_of_the_backing_node(tmp_path):
    # A zcow2 image over a raw file: the new name is stored with the raw format of the node that backs it.
    base = tmp_path / "base.raw"
    base.write_bytes(b"\x5a" * 4 * 1024 * 1024)
    moved = tmp_path / "moved.raw"
    moved.write_bytes(base.read_bytes())
    top = tmp_path / "top.zcow2"
    with Vm(MACHINE, zmp="stdio") as vm:
        run_job(vm, "blockdev-create", "mk-file", options={"driver": "file", "filename": str(top), "size": 0})
        vm.zmp("blockdev-add", driver="file", node_name="top-file", filename=str(top))
        run_job(vm, "blockdev-create", "mk-top", options={"driver": "zcow2", "file": "top-file", "size": 4 << 20,
                                                         "backing-file": str(base), "backing-fmt": "raw"})
        vm.zmp("blockdev-add", driver="zcow2", node_name="top", file="top-file")
        vm.zmp("change-backing-file", device="top", image_node_name="top", backing_file=str(moved))
        vm.zmp("blockdev-del", node_name="top")
        vm.zmp("blockdev-add", driver="zcow2", node_name="top", file="top-file")
        listed = nodes(vm)
        assert listed["top"]["image"]["backing-filename"] == str(moved)
        assert listed["top"]["image"]["backing-filename-format"] == "raw"
        assert listed["top"]["backing_file_depth"] == 1
        assert "5a 5a  ZZ" in zova_io(vm, "top", "read -v 0 2")


@pytest.mark.parametrize("backing, fmt, driver, refusal", [
    ("fat:{shared}", "vvfat", "vvfat", "Backing format 'vvfat' is not an image format"),
    ("null-co://", "null-co", "null-co", "Backing format 'null-co' is not an image format"),
    ("fat:{shared}", None, "vvfat",
     "Backing file 'fat:{shared}' names the protocol 'fat', which an image may not choose"),
])
def test_a_backing_file_stored_in_an_image_must_name_an_image_or_a_plain_file(tmp_path, backing, fmt, driver,
                                                                              refusal):
    # The image names a host folder shown as a disk, or a protocol node, by its backing format or its name.
    shared = tmp_path / "shared"
    shared.mkdir()
    top = tmp_path / "top.zcow2"
    options = {"driver": "zcow2", "file": "top-file", "size": 1 << 20, "backing-file": backing.format(shared=shared)}
    if fmt:
        options["backing-fmt"] = fmt
    with Vm(MACHINE, zmp="stdio") as vm:
        run_job(vm, "blockdev-create", "mk-file", options={"driver": "file", "filename": str(top), "size": 0})
        vm.zmp("blockdev-add", driver="file", node_name="top-file", filename=str(top))
        run_job(vm, "blockdev-create", "mk-top", options=options)
    result = run_zova(MACHINE, "-display none", "-drive", f"file={top},format=zcow2,if=none,id=d0")
    assert result.returncode == 1
    assert "Could not open backing file: " + refusal.format(shared=shared) in result.stderr
    # What the user names for the backing file stays theirs to choose.
    with Vm(MACHINE, "-drive", f"file={top},format=zcow2,if=none,id=d0,backing.driver={driver},read-only=on",
            zmp="stdio") as vm:
        listed = nodes(vm)
        assert [node["drv"] for node in listed.values() if node["drv"] == driver] == [driver]


def test_statistics_and_limits_are_reported(image):
    with Vm(MACHINE, f"-drive file={image},format=raw,if=none,id=d0,bps=4096,stats-intervals.0=60",
            "-drive if=none,id=hidden", zmp="stdio") as vm:
        inserted = {b["device"]: b for b in vm.zmp("query-block")}["d0"]["inserted"]
        assert inserted["bps"] == 4096 and inserted["group"] == "d0"
        # Only the limits that are set are shown.
        assert "bps_max" not in inserted and "iops_max" not in inserted
        stats = {s["device"]: s for s in vm.zmp("query-blockstats")}
        assert set(stats) == {"d0", "hidden"}
        d0 = stats["d0"]
        assert d0["stats"]["rd_operations"] == 0 and d0["stats"]["account_invalid"] is True
        assert [t["interval_length"] for t in d0["stats"]["timed_stats"]] == [60]
        assert d0["parent"]["node-name"] != d0["node-name"]
        nodes = vm.zmp("query-blockstats", query_nodes=True)
        assert all("device" not in s for s in nodes)


def test_throttle_groups_of_any_name_are_made_for_drives(image):
    limits = {"bps": 4096, "bps_rd": 0, "bps_wr": 0, "iops": 0, "iops_rd": 0, "iops_wr": 0}
    with Vm(MACHINE, f"-drive file={image},format=raw,if=none,id=d0",
            f"-drive file={image},format=raw,if=none,id=d1,readonly=on,file.locking=off", zmp="stdio") as vm:
        for group in ["", "a/b", "d1"]:
            vm.zmp("block_set_io_throttle", {**limits, "device": "d0", "group": group})
            vm.zmp("block_set_io_throttle", {**limits, "device": "d1", "group": group})
            assert [b["inserted"]["group"] for b in vm.zmp("query-block")] == [group, group]
        assert "wrote 512/512" in zova_io(vm, "d0", "write 0 512")


def test_human_monitor_block_commands(image):
    with Vm(MACHINE, f"-drive file={image},format=raw,if=none,id=d0", "-drive if=none,id=cd0,media=cdrom",
            zmp="stdio") as vm:
        def hmp(line):
            return vm.zmp("human-monitor-command", command_line=line).replace("\r\n", "\n")

        lines = hmp("info block").splitlines()
        assert lines[0].startswith("d0 (") and lines[0].endswith(f": {image} (raw)")
        assert "    Cache mode:       writeback" in lines
        assert "cd0: [not inserted]" in lines
        assert "    Removable device: not locked, tray closed" in lines
        assert hmp("info block d0").startswith("d0 (")
        assert "rd_bytes=0" in hmp("info blockstats")
        assert "Images:\nimage: " in hmp("info block -v d0")
        assert hmp("drive_add 0 if=none,id=d1,file=" + str(image) + ",format=raw") == "OK\n"
        assert "d1 (" in hmp("info block")
        hmp("drive_del d1")
        assert "d1" not in hmp("info block")
        assert "Device 'nope' not found" in hmp("drive_del nope")
        assert hmp("block_resize d0 2M") == ""
        assert image.stat().st_size == 2 * 1024 * 1024
        hmp("eject d0")
        assert "d0: [not inserted]" in hmp("info block")


@pytest.mark.parametrize("command, message", [
    ("read -b 512 511", "511 is not a sector-aligned value for 'count'"),
    ("read -b 1 512", "1 is not a sector-aligned value for 'offset'"),
    ("write -b 512 511", "511 is not a sector-aligned value for 'count'"),
    ("write -c 1 512", "1 is not a sector-aligned value for 'offset'"),
])
def test_zova_io_saved_state_and_compressed_ranges_are_whole_sectors(tmp_path, command, message):
    disk = tmp_path / "d.raw"
    disk.write_bytes(bytes(1 << 20))
    with Vm(MACHINE, zmp="stdio") as vm:
        vm.zmp("blockdev-add", driver="raw", node_name="d", file={"driver": "file", "filename": str(disk)})
        assert zova_io(vm, "d", command).strip() == message
    assert disk.read_bytes() == bytes(1 << 20)


def test_zova_io_on_a_node_of_an_iothread_with_writes_in_flight(tmp_path):
    """The command's temporary backend goes, and aio_flush waits for every request, while the I/O thread finishes
    the node's writes under its own context."""
    disk = tmp_path / "d.raw"
    disk.write_bytes(bytes(8 << 20))
    for _ in range(6):
        with Vm(MACHINE, zmp="stdio") as vm:
            vm.zmp("object-add", zom_type="iothread", id="io0")
            vm.zmp("blockdev-add", driver="raw", node_name="d", file={"driver": "file", "filename": str(disk)})
            vm.zmp("x-blockdev-set-iothread", node_name="d", iothread="io0")
            for i in range(20):
                zova_io(vm, "d", f"aio_write -P {i} 0 4194304")
                vm.zmp.request({"execute": "human-monitor-command",
                                "arguments": {"command-line": 'zova-io d "aio_flush"'}}, timeout=10)
                assert zova_io(vm, "d", f"read -P {i} 0 4194304").startswith("read 4194304/4194304 bytes")


def test_zova_io_aio_flush_waits_for_a_job_in_the_same_iothread(tmp_path):
    """Draining every node from the command lets the I/O thread, whose context the command holds, finish the
    mirror job's requests there."""
    source, target = tmp_path / "s.raw", tmp_path / "t.raw"
    for path in (source, target):
        path.write_bytes(bytes(32 << 20))
    for _ in range(3):
        with Vm(MACHINE, zmp="stdio") as vm:
            vm.zmp("object-add", zom_type="iothread", id="io0")
            for node, path in (("s", source), ("t", target)):
                vm.zmp("blockdev-add", driver="raw", node_name=node, file={"driver": "file", "filename": str(path)})
                vm.zmp("x-blockdev-set-iothread", node_name=node, iothread="io0")
            vm.zmp("blockdev-mirror", job_id="j", device="s", target="t", sync="full")
            for _ in range(10):
                vm.zmp.request({"execute": "human-monitor-command",
                                "arguments": {"command-line": 'zova-io s "aio_flush"'}}, timeout=10)
            vm.zmp("job-cancel", id="j")


@pytest.mark.parametrize("command", ["blockdev-mirror", "blockdev-backup"])
def test_a_job_moves_its_target_out_of_an_iothread(tmp_path, command):
    """The command holds no lock of the target's I/O thread; moving the target to the source's context must not
    give one up."""
    source, target = tmp_path / "s.raw", tmp_path / "t.raw"
    source.write_bytes(b"\x5a" * (4 << 20))
    target.write_bytes(bytes(4 << 20))
    with Vm(MACHINE, zmp="stdio") as vm:
        vm.zmp("object-add", zom_type="iothread", id="io0")
        for node, path in (("s", source), ("t", target)):
            vm.zmp("blockdev-add", driver="raw", node_name=node, file={"driver": "file", "filename": str(path)})
        vm.zmp("x-blockdev-set-iothread", node_name="t", iothread="io0")
        vm.zmp(command, job_id="j", device="s", target="t", sync="full")
        status = None
        while status not in ("ready", "concluded"):
            status = vm.zmp.wait_event("JOB_STATUS_CHANGE", id="j")["status"]
        if status == "ready":
            vm.zmp("job-complete", id="j")
            vm.zmp.wait_event("JOB_STATUS_CHANGE", id="j", status="concluded")
    assert target.read_bytes() == source.read_bytes()


def test_dirty_bitmap_commands(image):
    with Vm(MACHINE, f"-blockdev driver=file,node-name=f0,filename={image}", zmp="stdio") as vm:
        with pytest.raises(ZmpError, match="Granularity must be power of 2 and at least 512"):
            vm.zmp("block-dirty-bitmap-add", node="f0", name="b", granularity=1000)
        vm.zmp("block-dirty-bitmap-add", node="f0", name="b", granularity=512)
        vm.zmp("block-dirty-bitmap-add", node="f0", name="c", disabled=True)
        bitmaps = {b["name"]: b for b in nodes(vm)["f0"]["dirty-bitmaps"]}
        assert bitmaps["b"]["granularity"] == 512 and bitmaps["b"]["recording"] is True
        assert bitmaps["c"]["granularity"] == 65536 and bitmaps["c"]["recording"] is False
        with pytest.raises(ZmpError, match="Dirty bitmap 'nope' not found"):
            vm.zmp("block-dirty-bitmap-merge", node="f0", target="b", bitmaps=["c", "nope"])
        vm.zmp("block-dirty-bitmap-merge", node="f0", target="b", bitmaps=["c", {"node": "f0", "name": "c"}])
        digest = vm.zmp("x-debug-block-dirty-bitmap-sha256", node="f0", name="b")["sha256"]
        assert len(digest) == 64
        vm.zmp("block-dirty-bitmap-clear", node="f0", name="b")
        vm.zmp("block-dirty-bitmap-enable", node="f0", name="c")
        vm.zmp("block-dirty-bitmap-remove", node="f0", name="b")
        assert [b["name"] for b in nodes(vm)["f0"]["dirty-bitmaps"]] == ["c"]


def test_an_image_grows_its_file_while_a_bitmap_of_the_file_is_exported(image, tmp_path):
    # The image allocates behind its file's end, and the file node's bitmap, held by the export, grows with it.
    with Vm(MACHINE, f"-blockdev driver=file,node-name=other,filename={image}", zmp="stdio") as vm:
        make_image(vm, tmp_path, "img")
        vm.zmp("blockdev-add", driver="file", node_name="img-file", filename=str(tmp_path / "img.zcow2"))
        vm.zmp("blockdev-add", driver="zcow2", node_name="img", file="img-file")
        vm.zmp("block-dirty-bitmap-add", node="img-file", name="b")
        vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": str(tmp_path / "nbd.sock")}})
        vm.zmp("block-export-add", type="nbd", id="e", node_name="other", bitmaps=[{"node": "img-file", "name": "b"}])
        old_size = nodes(vm)["img-file"]["image"]["virtual-size"]
        assert "wrote 1048576/1048576" in zova_io(vm, "img", "write -P 0x5a 0 1M")
        listed = nodes(vm)["img-file"]
        assert listed["image"]["virtual-size"] > old_size
        [bitmap] = listed["dirty-bitmaps"]
        assert bitmap["busy"] is True and bitmap["count"] >= 1024 * 1024


def test_a_write_that_fails_behind_the_file_end_marks_nothing_behind_it(tmp_path):
    # The image allocates behind its file's end, where the host has no room left.
    with Vm(MACHINE, zmp="stdio") as vm:
        path = make_image(vm, tmp_path, "img")
        vm.zmp("blockdev-add", driver="zcow2", node_name="img",
               file={"driver": "blkdebug", "node-name": "full", "image": {"driver": "file", "filename": str(path)},
                     "inject-error": [{"event": "none", "iotype": "write", "errno": 28}]})
        vm.zmp("block-dirty-bitmap-add", node="full", name="b")
        assert "No space left on device" in zova_io(vm, "img", "write -P 0x5a 0 1M")
        # What failed inside the file may have changed it; nothing behind its end is counted.
        full = nodes(vm)["full"]
        assert full["dirty-bitmaps"][0]["count"] <= full["image"]["virtual-size"]


def test_a_node_of_exabytes_refuses_bitmaps_too_fine_for_it():
    huge = "-blockdev null-co,node-name={},size=4611686018427387904"
    with Vm(MACHINE, huge.format("h"), huge.format("h2"), zmp="stdio") as vm:
        message = "Granularity 65536 is too fine for a node of 4611686018427387904 bytes"
        for command, arguments in [
            ("block-dirty-bitmap-add", {"node": "h", "name": "b"}),
            ("blockdev-mirror", {"job_id": "m", "device": "h", "target": "h2", "sync": "full"}),
            ("blockdev-backup", {"job_id": "k", "device": "h", "target": "h2", "sync": "full"}),
        ]:
            with pytest.raises(ZmpError, match=message):
                vm.zmp(command, **arguments)
        assert vm.zmp("query-jobs") == [] and "dirty-bitmaps" not in nodes(vm)["h"]


def test_host_devices_open_with_their_own_driver(image):
    with Vm(MACHINE, zmp="stdio") as vm:
        vm.zmp("blockdev-add", driver="host_device", node_name="dev", filename="/dev/null")
        assert nodes(vm)["dev"]["drv"] == "host_device"
        with pytest.raises(ZmpError, match=f"'host_device' driver requires '{image}' to be either a character or "
                                           "block device"):
            vm.zmp("blockdev-add", driver="host_device", node_name="bad", filename=str(image))
        with pytest.raises(ZmpError, match="'file' driver requires '/dev/null' to be a regular file"):
            vm.zmp("blockdev-add", driver="file", node_name="bad", filename="/dev/null")


def without_pointers(lines):
    """The lines with each pointer replaced by a name that keeps them apart: P1 for the first one seen, and so on."""
    names = {}
    return [re.sub(r"\b0x[0-9a-f]{8,12}\b", lambda m: names.setdefault(m[0], f"P{len(names) + 1}"),
                   line) for line in lines]


def test_zcow2_traces_each_step_of_a_write_a_zero_write_and_a_copy_on_read(tmp_path):
    base = tmp_path / "base.raw"
    base.write_bytes(b"\x5a" * 4 * 1024 * 1024)
    with Vm(MACHINE, zmp="stdio") as vm:
        fresh = make_image(vm, tmp_path, "fresh")
        run_job(vm, "blockdev-create", "mk-file", options={"driver": "file", "filename": str(tmp_path / "top.zcow2"),
                                                           "size": 0})
        vm.zmp("blockdev-add", driver="file", node_name="top-file", filename=str(tmp_path / "top.zcow2"))
        run_job(vm, "blockdev-create", "mk-top", options={"driver": "zcow2", "file": "top-file", "size": 4 << 20,
                                                         "backing-file": str(base), "backing-fmt": "raw"})
    traces = ("-trace 'zcow2_*'", "-trace 'bdrv_co_p*'", "-trace bdrv_co_do_copy_on_readv")
    with Vm(MACHINE, f"-drive file={fresh},if=none,id=d0", f"-drive file={tmp_path / 'top.zcow2'},if=none,id=d1,"
            "copy-on-read=on", *traces, zmp="stdio") as vm:
        def steps(command, drive="d0"):
            start = len(vm.output.splitlines())
            zova_io(vm, drive, command)
            vm.zmp("query-status")
            # The metadata cache and the tasks are left out: their order follows the cache's state.
            return without_pointers(line for line in vm.output.splitlines()[start:]
                                    if line.startswith(("zcow2", "bdrv")) and "_cache_" not in line
                                    and not line.startswith("zcow2_add_task"))
        # A whole cluster of a new image: an L2 table first, then the cluster, with nothing to copy.
        write = steps("write -P 0x5a 1M 64k")
        assert write[0] == "bdrv_co_pwritev_part bs P1 offset 1048576 bytes 65536 flags 0x0"
        assert [line for line in write if line.startswith("zcow2")] == [
            "zcow2_writev_start_req co P2 offset 0x100000 bytes 65536",
            "zcow2_writev_start_part co P2",
            "zcow2_alloc_clusters_offset co P2 offset 0x100000 bytes 65536",
            "zcow2_handle_copied co P2 guest_offset 0x100000 host_offset 0xffffffffffffffff bytes 0x10000",
            "zcow2_l2_allocate bs P1 l1_index 0",
            "zcow2_l2_allocate_get_empty bs P1 l1_index 0",
            "zcow2_l2_allocate_write_l2 bs P1 l1_index 0",
            "zcow2_l2_allocate_write_l1 bs P1 l1_index 0",
            "zcow2_l2_allocate_done bs P1 l1_index 0 ret 0",
            "zcow2_handle_alloc co P2 guest_offset 0x100000 host_offset 0xffffffffffffffff bytes 0x10000",
            "zcow2_do_alloc_clusters_offset co P2 guest_offset 0x100000 host_offset 0xffffffffffffffff nb_clusters 1",
            "zcow2_cluster_alloc_phys co P2",
            "zcow2_writev_data co P2 offset 0x50000",
            "zcow2_cluster_link_l2 co P2 nb_clusters 1",
            "zcow2_writev_done_part co P2 cur_bytes 65536",
            "zcow2_writev_done_req co P2 ret 0"]
        # The file below gets the cluster's data where the allocation put it.
        assert "bdrv_co_pwritev_part bs P3 offset 327680 bytes 65536 flags 0x0" in write
        # Part of a new cluster with no backing file: the rest of it needs no copy.
        assert "zcow2_skip_cow co P2 offset 0x300000 nb_clusters 1" in steps("write -P 1 3M 4k")
        zeroes = steps("write -z 2M 64k")
        assert "zcow2_pwrite_zeroes_start_req co P2 offset 0x200000 bytes 65536" in zeroes
        assert "zcow2_pwrite_zeroes co P2 offset 0x200000 bytes 65536" in zeroes
        # A read of what only the backing file has copies its whole cluster up.
        assert "bdrv_co_do_copy_on_readv bs P1 offset 4096 bytes 512 cluster_offset 0 cluster_bytes 65536" in \
            steps("read -P 0x5a 4k 512", "d1")
