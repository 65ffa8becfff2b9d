"""Jobs from the monitor: image creation and amendment, the job commands and their events."""

import json

import pytest

from harness import Vm
from harness.channels import ZmpError
from harness.images import make_image, run_job, zova_io

MACHINE = "-M none -nodefaults"


def test_blockdev_create_makes_images_that_open(tmp_path):
    path = tmp_path / "new.zcow2"
    raw = tmp_path / "new.raw"
    with Vm(MACHINE, zmp="stdio") as vm:
        seen, info = run_job(vm, "blockdev-create", "mkfile",
                             options={"driver": "file", "filename": str(path), "size": 0})
        assert seen == ["created", "running", "waiting", "pending", "concluded"]
        assert info["type"] == "create" and "error" not in info
        assert info["current-progress"] == info["total-progress"] == 1
        vm.zmp("blockdev-add", driver="file", node_name="proto", filename=str(path))
        run_job(vm, "blockdev-create", "mkimg",
                options={"driver": "zcow2", "file": "proto", "size": 64 * 1024 * 1024, "cluster-size": 65536})
        vm.zmp("blockdev-add", driver="zcow2", node_name="img", file="proto")
        node = next(n for n in vm.zmp("query-named-block-nodes") if n["node-name"] == "img")
        assert node["image"]["virtual-size"] == 64 * 1024 * 1024
        assert node["image"]["format-specific"]["data"]["compat"] == "1.1"

        # Amending runs as a job of its own; the node must use the driver named.
        seen, info = run_job(vm, "x-blockdev-amend", "amend", node_name="img", options={"driver": "zcow2"})
        assert info["type"] == "amend" and seen[-1] == "concluded" and "error" not in info
        with pytest.raises(ZmpError, match="doesn't support changing the block driver"):
            vm.zmp("x-blockdev-amend", job_id="amend2", node_name="proto", options={"driver": "zcow2"})

        run_job(vm, "blockdev-create", "mkraw",
                options={"driver": "file", "filename": str(raw), "size": 1024 * 1024})
        vm.zmp("blockdev-add", driver="raw", node_name="r",
               file={"driver": "file", "filename": str(raw)})
        node = next(n for n in vm.zmp("query-named-block-nodes") if n["node-name"] == "r")
        assert node["image"]["virtual-size"] == 1024 * 1024


@pytest.mark.parametrize("command", ["quit", "stop"])
def test_quit_or_stop_at_once_after_blockdev_create_leaves_a_whole_image(tmp_path, command):
    # Both flush and drain every node while the job may still be opening the new image.
    paths = [tmp_path / f"new{i}.zcow2" for i in range(6)]
    for path in paths:
        path.write_bytes(b"")
        with Vm(MACHINE, zmp="stdio") as vm:
            vm.zmp("blockdev-add", driver="file", node_name="proto", filename=str(path))
            vm.zmp("blockdev-create", job_id="mk", options={"driver": "zcow2", "file": "proto", "size": 64 << 20})
            vm.zmp(command)
            if command == "quit":
                assert vm.wait() == 0
                continue
            while vm.zmp.wait_event("JOB_STATUS_CHANGE", id="mk")["status"] != "concluded":
                pass
            assert "error" not in next(job for job in vm.zmp("query-jobs") if job["id"] == "mk")
            vm.zmp("cont")
    with Vm(MACHINE, zmp="stdio") as vm:
        for i, path in enumerate(paths):
            vm.zmp("blockdev-add", driver="zcow2", node_name=f"img{i}", file={"driver": "file", "filename": str(path)})
            node = next(n for n in vm.zmp("query-named-block-nodes") if n["node-name"] == f"img{i}")
            assert node["image"]["virtual-size"] == 64 << 20


def test_failed_creation_reports_its_error_and_ids_are_checked(tmp_path):
    with Vm(MACHINE, zmp="stdio") as vm:
        seen, info = run_job(vm, "blockdev-create", "bad",
                             options={"driver": "file", "filename": str(tmp_path / "no" / "such"), "size": 0})
        assert seen == ["created", "running", "aborting", "concluded"]
        assert "Could not create" in info["error"] or "No such file" in info["error"]
        with pytest.raises(ZmpError, match="Invalid job ID '1x'"):
            vm.zmp("blockdev-create", job_id="1x", options={"driver": "file", "filename": "x", "size": 0})
        with pytest.raises(ZmpError, match="Job not found"):
            vm.zmp("job-dismiss", id="bad")
        with pytest.raises(ZmpError, match="Driver does not support blockdev-create"):
            vm.zmp("blockdev-create", job_id="j", options={"driver": "null-co"})
        assert vm.zmp("query-jobs") == []
        assert vm.zmp("query-block-jobs") == []


def test_zova_io_reads_writes_and_maps_an_image(tmp_path):
    with Vm(MACHINE, zmp="stdio") as vm:
        path = make_image(vm, tmp_path, "img")
        vm.zmp("blockdev-add", driver="zcow2", node_name="img", file={"driver": "file", "filename": str(path)})
        out = zova_io(vm, "img", "write -P 0x5a 64k 64k")
        assert "wrote 65536/65536 bytes at offset 65536" in out
        assert "read 65536/65536 bytes at offset 65536" in zova_io(vm, "img", "r -P 0x5a 64k 64k")
        assert "Pattern verification failed at offset 0, 512 bytes" in zova_io(vm, "img", "read -P 0x5a 0 512")
        assert zova_io(vm, "img", "map") == (
            "64 KiB (0x10000) bytes not allocated at offset 0 bytes (0x0)\n"
            "64 KiB (0x10000) bytes     allocated at offset 64 KiB (0x10000)\n"
            "3.875 MiB (0x3e0000) bytes not allocated at offset 128 KiB (0x20000)\n")
        assert zova_io(vm, "img", "alloc 0 128k") == "65536/131072 bytes allocated at offset 0 bytes\n"
        info = zova_io(vm, "img", "info")
        assert info.startswith("format name: zcow2\ncluster size: 64 KiB\nvm state offset: 512 MiB\n")
        assert "Format specific information:" in info
        assert zova_io(vm, "img", "length") == "4 MiB\n"
        assert "bad argument count 1 to read, expected at least 2 arguments" in zova_io(vm, "img", "read 0")
        assert 'command "frob" not found' in zova_io(vm, "img", "frob")
        assert "length cannot exceed 2147483136 without -n, given 4G" in zova_io(vm, "img", "write 0 4G")
        # Reopened read-only the node refuses writes; read-write again, it takes them.
        zova_io(vm, "img", "reopen -r")
        assert "Block node is read-only" in zova_io(vm, "img", "write 0 512")
        zova_io(vm, "img", "reopen -w")
        assert "wrote 512/512" in zova_io(vm, "img", "write 0 512")
        # Without a debugging filter nothing ever stops at a breakpoint, so waiting for one fails at once.
        assert "Operation not supported" in zova_io(vm, "img", "wait_break tag")


@pytest.mark.parametrize("reopen", [
    ["reopen -r", "reopen -w"],
    # A read-only reopen that fails gives the permissions back at once.
    ["reopen -r -o no-such-option=1"],
])
def test_a_device_writes_again_after_zova_io_reopens_its_drive(tmp_path, reopen):
    # The second flash of the virt board writes what the guest programs back to its drive.
    path = tmp_path / "flash.raw"
    with open(path, "wb") as image:
        image.truncate(64 << 20)
    with Vm("-M virt -nodefaults", f"-drive if=pflash,unit=1,id=fl1,file={path},format=raw", ztest=True) as vm:
        for command in reopen:
            zova_io(vm, "fl1", command)
        # Program one word in each of the two chips of the bank.
        vm.ztest.writel(0x04000000, 0x00400040)
        vm.ztest.writel(0x04000000, 0x12345678)
        vm.ztest.writel(0x04000000, 0x00ff00ff)
        assert vm.ztest.readl(0x04000000) == 0x12345678
    with open(path, "rb") as image:
        assert image.read(4) == bytes.fromhex("78563412")


def test_zova_io_on_an_empty_drive_reports_the_missing_medium():
    with Vm(MACHINE, "-drive if=none,id=e0", zmp="stdio") as vm:
        for command in ("info", "map", "alloc 0", "break write_aio t", "wait_break t"):
            assert "No medium found" in zova_io(vm, "e0", command)
        assert "write failed: No medium found" in zova_io(vm, "e0", "write 0 512")


def test_a_stream_of_a_chain_an_iothread_serves_walks_it_from_there(tmp_path):
    # The job runs in the IOThread's context, and so do its walks down the chain, past filters.
    with Vm(MACHINE, "-object iothread,id=io0", zmp="stdio") as vm:
        base = make_image(vm, tmp_path, "base")
        vm.zmp("blockdev-add", driver="zcow2", node_name="base", file={"driver": "file", "filename": str(base)})
        assert "wrote" in zova_io(vm, "base", "write -P 0x11 0 1M")
        vm.zmp("blockdev-del", node_name="base")
        top = make_image(vm, tmp_path, "top", backing="base")
        vm.zmp("blockdev-add", driver="zcow2", node_name="top", file={"driver": "file", "filename": str(top)})
        vm.zmp("x-blockdev-set-iothread", node_name="top", iothread="io0")
        vm.zmp("block-stream", job_id="s", device="top")
        event = vm.zmp.wait_event("BLOCK_JOB_COMPLETED", device="s")
        assert "error" not in event
        vm.zmp("x-blockdev-set-iothread", node_name="top", iothread=None)
        assert next(n for n in vm.zmp("query-named-block-nodes") if n["node-name"] == "top")["backing_file_depth"] == 0
        assert "read 1048576/1048576" in zova_io(vm, "top", "read -P 0x11 0 1M")


def test_stream_and_commit_from_the_monitor_keep_the_data(tmp_path):
    with Vm(MACHINE, zmp="stdio") as vm:
        base = make_image(vm, tmp_path, "base")
        vm.zmp("blockdev-add", driver="zcow2", node_name="base", file={"driver": "file", "filename": str(base)})
        zova_io(vm, "base", "write -P 0x11 0 1M")
        vm.zmp("blockdev-del", node_name="base")
        mid = make_image(vm, tmp_path, "mid", backing="base")
        vm.zmp("blockdev-add", driver="zcow2", node_name="mid", file={"driver": "file", "filename": str(mid)})
        zova_io(vm, "mid", "write -P 0x22 256k 64k")
        vm.zmp("blockdev-del", node_name="mid")
        top = make_image(vm, tmp_path, "top", backing="mid")
        vm.zmp("blockdev-add", driver="zcow2", node_name="top", file={"driver": "file", "filename": str(top)})
        zova_io(vm, "top", "write -P 0x33 512k 64k")

        with pytest.raises(ZmpError, match="cannot commit an image into itself") as failure:
            vm.zmp("block-commit", device="top", top_node="top", base_node="top")
        with pytest.raises(ZmpError, match="Device 'nope' not found") as failure:
            vm.zmp("block-commit", device="nope")
        assert failure.value.error_class == "DeviceNotFound"
        with pytest.raises(ZmpError, match="'base' and 'bottom' cannot be specified at the same time"):
            vm.zmp("block-stream", device="top", base="x", bottom="y")

        # The middle goes into the base, and the top then names the base as its backing file.
        vm.zmp("block-commit", job_id="c", device="top", top=str(mid))
        done = vm.zmp.wait_event("BLOCK_JOB_COMPLETED", device="c")
        assert done["type"] == "commit" and "error" not in done
        node = next(n for n in vm.zmp("query-named-block-nodes", flat=True) if n["node-name"] == "top")
        assert node["backing_file"] == str(base)
        assert "read 65536/65536" in zova_io(vm, "top", "read -P 0x22 256k 64k")

        vm.zmp("block-stream", job_id="s", device="top")
        done = vm.zmp.wait_event("BLOCK_JOB_COMPLETED", device="s")
        assert done["type"] == "stream" and done["len"] == done["offset"] == 4 * 1024 * 1024
        assert "error" not in done
        node = next(n for n in vm.zmp("query-named-block-nodes", flat=True) if n["node-name"] == "top")
        assert "backing_file" not in node and "backing-image" not in node["image"]
        assert "read 262144/262144" in zova_io(vm, "top", "read -P 0x11 0 256k")
        assert "read 65536/65536" in zova_io(vm, "top", "read -P 0x22 256k 64k")
        assert "read 65536/65536" in zova_io(vm, "top", "read -P 0x33 512k 64k")
        assert vm.zmp.human("info block-jobs") == "No active jobs\n"
        assert "Device 'nope' not found" in vm.zmp.human("commit nope")


def bitmaps(vm, node):
    for n in vm.zmp("query-named-block-nodes", flat=True):
        if n["node-name"] == node:
            return {b["name"]: b["count"] for b in n.get("dirty-bitmaps", []) if "name" in b}
    raise KeyError(node)


def test_a_transaction_that_fails_part_way_leaves_no_trace(tmp_path):
    with Vm(MACHINE, zmp="stdio") as vm:
        path = make_image(vm, tmp_path, "img")
    # The images that the actions create are made quietly: nothing but replies reaches a monitor on stdio.
    with Vm(MACHINE, f"-drive if=none,id=d0,node-name=img,format=zcow2,file={path}", zmp="stdio") as vm:
        vm.zmp("block-dirty-bitmap-add", node="img", name="old")
        zova_io(vm, "img", "write 0 64k")
        assert bitmaps(vm, "img") == {"old": 65536}
        assert vm.zmp("transaction", actions=[]) == {}

        overlay = tmp_path / "overlay.zcow2"
        backup = tmp_path / "backup.zcow2"
        actions = [
            {"type": "block-dirty-bitmap-add", "data": {"node": "img", "name": "new"}},
            {"type": "block-dirty-bitmap-clear", "data": {"node": "img", "name": "old"}},
            {"type": "blockdev-snapshot-internal-sync", "data": {"device": "img", "name": "tsnap1"}},
            {"type": "drive-backup", "data": {"device": "img", "target": str(backup), "sync": "full",
                                              "job-id": "b"}},
            {"type": "blockdev-snapshot-sync", "data": {"node-name": "img", "snapshot-file": str(overlay),
                                                        "snapshot-node-name": "ov"}},
            {"type": "abort", "data": {}},
        ]
        with pytest.raises(ZmpError, match="Transaction aborted using Abort action"):
            vm.zmp("transaction", actions=actions)
        # The bitmaps, the snapshot, the job and the overlay are gone again.
        assert bitmaps(vm, "img") == {"old": 65536}
        assert "ov" not in {n["node-name"] for n in vm.zmp("query-named-block-nodes", flat=True)}
        assert "tsnap1" not in vm.zmp.human("info snapshots")
        assert vm.zmp("query-jobs") == []
        node = next(n for n in vm.zmp("query-named-block-nodes", flat=True) if n["node-name"] == "img")
        assert node["ro"] is False and "snapshots" not in node["image"]

        with pytest.raises(ZmpError, match="Action 'block-dirty-bitmap-add' does not support Transaction property "
                                           "completion-mode = grouped"):
            vm.zmp("transaction", actions=actions[:1], properties={"completion-mode": "grouped"})
        with pytest.raises(ZmpError, match="New overlay node-name missing"):
            vm.zmp("blockdev-snapshot-sync", node_name="img", snapshot_file=str(overlay))

        # Without the abort they all take effect.
        vm.zmp("transaction", actions=actions[:-1])
        assert bitmaps(vm, "img") == {"new": 0, "old": 0}
        assert vm.zmp.wait_event("BLOCK_JOB_COMPLETED", device="b")["type"] == "backup"
        listed = {n["node-name"]: n for n in vm.zmp("query-named-block-nodes", flat=True)}
        assert listed["ov"]["image"]["format"] == "zcow2"
        assert listed["ov"]["backing_file"] == str(path) and listed["img"]["ro"] is True
        assert vm.zmp("query-block")[0]["inserted"]["node-name"] == "ov"
        assert listed["img"]["image"]["snapshots"][0]["name"] == "tsnap1"

        # A grouped transaction whose backups were never started ends them at once when it fails.
        grouped = [{"type": "drive-backup", "data": {"device": "ov", "target": str(tmp_path / f"g{i}.zcow2"),
                                                     "sync": "full", "job-id": f"g{i}"}} for i in range(2)]
        with pytest.raises(ZmpError, match="Transaction aborted using Abort action"):
            vm.zmp("transaction", actions=grouped + [{"type": "abort", "data": {}}],
                   properties={"completion-mode": "grouped"})
        assert vm.zmp("query-jobs") == []

        # The human monitor's forms of the same actions.
        assert "Parameter 'snapshot-file' is missing" in vm.zmp.human("snapshot_blkdev d0")
        assert vm.zmp.human("snapshot_blkdev_internal d0 hsnap") == ""
        assert "hsnap" in vm.zmp.human("info snapshots")


def test_bitmap_actions_whose_preparation_fails_undo_nothing(tmp_path):
    with Vm(MACHINE, zmp="stdio") as vm:
        path = make_image(vm, tmp_path, "img")
    with Vm(MACHINE, f"-drive if=none,id=d0,node-name=img,format=zcow2,file={path}", zmp="stdio") as vm:
        vm.zmp("block-dirty-bitmap-add", node="img", name="on")
        missing = {"node": "img", "name": "missing"}
        for action in ({"type": "block-dirty-bitmap-remove", "data": missing},
                       {"type": "block-dirty-bitmap-clear", "data": missing},
                       {"type": "block-dirty-bitmap-enable", "data": missing},
                       {"type": "block-dirty-bitmap-disable", "data": missing},
                       {"type": "block-dirty-bitmap-merge",
                        "data": {"node": "img", "target": "missing", "bitmaps": ["on"]}}):
            with pytest.raises(ZmpError, match="Dirty bitmap 'missing' not found"):
                vm.zmp("transaction", actions=[action])
        listed = vm.zmp("query-block")[0]["inserted"]["dirty-bitmaps"]
        assert [(b["name"], b["recording"]) for b in listed] == [("on", True)]


def test_committing_the_active_layer_waits_for_completion(tmp_path):
    with Vm(MACHINE, zmp="stdio") as vm:
        make_image(vm, tmp_path, "base")
        top = make_image(vm, tmp_path, "top", backing="base")
        vm.zmp("blockdev-add", driver="zcow2", node_name="top", file={"driver": "file", "filename": str(top)},
               backing={"driver": "zcow2", "node-name": "base",
                        "file": {"driver": "file", "filename": str(tmp_path / "base.zcow2")}})
        zova_io(vm, "top", "write -P 0x44 1M 64k")
        with pytest.raises(ZmpError, match="'backing-file' specified, but 'top' is the active layer"):
            vm.zmp("block-commit", device="top", backing_file="x")
        # A node without a backend has no device name to lend the job.
        with pytest.raises(ZmpError, match="Invalid job ID ''"):
            vm.zmp("block-commit", device="top")
        vm.zmp("block-commit", device="top", job_id="ac")
        ready = vm.zmp.wait_event("BLOCK_JOB_READY", device="ac")
        assert ready["type"] == "commit"
        vm.zmp("block-job-complete", device="ac")
        assert "error" not in vm.zmp.wait_event("BLOCK_JOB_COMPLETED", device="ac")
        assert "read 65536/65536" in zova_io(vm, "base", "read -P 0x44 1M 64k")


def test_a_job_cancelled_in_an_iothread_keeps_its_nodes_there_until_it_ends(tmp_path):
    # A job cancelled by force does not pause for a drain; moving its nodes meanwhile is refused, never fatal.
    with Vm(MACHINE, "-object iothread,id=io0", zmp="stdio") as vm:
        make_image(vm, tmp_path, "base", size=16 << 20)
        top = make_image(vm, tmp_path, "top", backing="base", size=16 << 20)
        vm.zmp("blockdev-add", driver="zcow2", node_name="top", file={"driver": "file", "filename": str(top)},
               backing={"driver": "zcow2", "node-name": "base",
                        "file": {"driver": "file", "filename": str(tmp_path / "base.zcow2")}})
        zova_io(vm, "top", "write -P 0x5a 0 8M")
        refused = 0
        for i in range(20):
            vm.zmp("x-blockdev-set-iothread", node_name="top", iothread="io0", force=True)
            vm.zmp("block-commit", job_id=f"c{i}", device="top", speed=1 << 20)
            # The move goes in one write with the cancel, so that zova takes it while the job is still finishing:
            # sent once the cancel has been answered, it comes after the job has ended whenever the host is busy.
            cancel = {"execute": "block-job-cancel", "arguments": {"device": f"c{i}", "force": True}}
            move = {"execute": "x-blockdev-set-iothread",
                    "arguments": {"node-name": "top", "iothread": None, "force": True}}
            vm.zmp.send(f"{json.dumps(cancel)}\n{json.dumps(move)}\n".encode())
            assert vm.zmp.message() == {"return": {}}
            if "error" in (answer := vm.zmp.message()):
                assert answer["error"]["desc"] == f"Cannot change the iothread of commit job 'c{i}' while it finishes"
                refused += 1
            vm.zmp.wait_event("BLOCK_JOB_CANCELLED", device=f"c{i}")
        assert refused > 0
        vm.zmp("x-blockdev-set-iothread", node_name="top", iothread=None, force=True)
        assert "read 8388608/8388608" in zova_io(vm, "top", "read -P 0x5a 0 8M")


def test_zova_io_on_the_node_of_a_job_cancelled_in_an_iothread_answers(tmp_path):
    # The read waits while the job's nodes are drained, without holding the node busy: the job's exit, run while
    # the command waits, drains the node again.
    with Vm(MACHINE, "-object iothread,id=io0", zmp="stdio") as vm:
        make_image(vm, tmp_path, "base", size=16 << 20)
        top = make_image(vm, tmp_path, "top", backing="base", size=16 << 20)
        vm.zmp("blockdev-add", driver="zcow2", node_name="top", file={"driver": "file", "filename": str(top)},
               backing={"driver": "zcow2", "node-name": "base",
                        "file": {"driver": "file", "filename": str(tmp_path / "base.zcow2")}})
        zova_io(vm, "top", "write -P 0x5a 0 8M")
        for i in range(40):
            vm.zmp("x-blockdev-set-iothread", node_name="top", iothread="io0", force=True)
            vm.zmp("block-commit", job_id=f"c{i}", device="top", speed=1 << 20)
            vm.zmp("block-job-cancel", device=f"c{i}", force=True)
            reply = vm.zmp.request({"execute": "human-monitor-command",
                                    "arguments": {"command-line": 'zova-io top "read -P 0x5a 0 64k"'}}, timeout=15)
            assert reply["return"].startswith("read 65536/65536 bytes at offset 0")
            vm.zmp.wait_event("BLOCK_JOB_CANCELLED", device=f"c{i}")
        assert vm.zmp("query-block-jobs") == []
        assert "read 8388608/8388608" in zova_io(vm, "top", "read -P 0x5a 0 8M")


@pytest.mark.parametrize("backing", [False, True])
@pytest.mark.parametrize("filter_name", [None, "f"])
def test_a_concluded_stream_left_undismissed_leaves_no_filter_behind(tmp_path, backing, filter_name):
    # The job stays until dismissed; the filter it put in must be gone with it at once.
    with Vm(MACHINE, zmp="stdio") as vm:
        if backing:
            make_image(vm, tmp_path, "base")
        path = make_image(vm, tmp_path, "top", backing="base" if backing else None)
        vm.zmp("blockdev-add", driver="zcow2", node_name="top", file={"driver": "file", "filename": str(path)})
        extra = {"filter_node_name": filter_name} if filter_name else {}
        vm.zmp("block-stream", job_id="s", device="top", auto_dismiss=False, **extra)
        while vm.zmp.wait_event("JOB_STATUS_CHANGE", id="s")["status"] != "concluded":
            pass
        nodes = vm.zmp("query-named-block-nodes")
        assert not [n for n in nodes if n["drv"] == "copy-on-read" or n["node-name"] == "f"]
        assert "top" in [n["node-name"] for n in nodes]
        assert vm.zmp("query-jobs")[0]["status"] == "concluded"
        vm.zmp("job-dismiss", id="s")
        assert "wrote 512/512" in zova_io(vm, "top", "write 0 512")


def test_a_termination_signal_while_streams_end_ends_the_process_cleanly(tmp_path):
    # The signal may arrive while a job's last step waits for I/O; the process then ends from inside that
    # wait and must leave the finalizing job alone.
    for i in range(60):
        folder = tmp_path / str(i)
        folder.mkdir()
        with Vm(MACHINE, zmp="stdio") as vm:
            make_image(vm, folder, "base")
            make_image(vm, folder, "mid", backing="base")
            top = make_image(vm, folder, "top", backing="mid")
            vm.zmp("blockdev-add", driver="zcow2", node_name="top", file={"driver": "file", "filename": str(top)})
            zova_io(vm, "top", "write -P 1 0 512k")
            vm.zmp("block-stream", job_id="s", device="top", **({"speed": 65536} if i % 4 >= 2 else {}))
            vm.zmp("query-jobs")
            vm.process.terminate()
            assert vm.wait(60) in (0, -15), vm.output
