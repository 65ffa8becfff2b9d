"""The error-injection filter that the copy jobs are tested with, and mirror jobs.

Nodes are read and written from outside through the built-in NBD server, with nbdcopy."""

import os
import shutil
import subprocess

import pytest

from harness import Vm
from harness.channels import ZmpError
from harness.images import zova_io
from harness.waiting import exit_status, run

MACHINE = "-M none -nodefaults"
needs_nbdcopy = pytest.mark.skipif(not shutil.which("nbdcopy"), reason="needs nbdcopy")


def export(vm, tmp_path, node, writable=True):
    if not vm.zmp("query-block-exports"):
        vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": str(tmp_path / "nbd.sock")}})
    vm.zmp("block-export-add", type="nbd", id=f"e-{node}", node_name=node, writable=writable)
    return f"nbd+unix:///{node}?socket={tmp_path / 'nbd.sock'}"


def nbdcopy(source, target):
    return run(["nbdcopy", source, target], f"nbdcopy {source} {target} did not finish", timeout=60)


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


SIZE = 8 << 20


@pytest.fixture
def disks(tmp_path):
    source, target, data = tmp_path / "src.img", tmp_path / "tgt.img", tmp_path / "data.img"
    source.write_bytes(os.urandom(SIZE))
    target.write_bytes(bytes(SIZE))
    data.write_bytes(os.urandom(SIZE))
    return source, target, data


def start_vm(source, target, target_options=None):
    vm = Vm(MACHINE, zmp="stdio")
    vm.zmp("blockdev-add", driver="raw", node_name="src", file={"driver": "file", "filename": str(source)})
    vm.zmp("blockdev-add", driver="raw", node_name="tgt",
           file=target_options or {"driver": "file", "filename": str(target)})
    return vm


def job_ended(vm, job="m"):
    return vm.zmp.wait_event("BLOCK_JOB_COMPLETED", device=job)


@needs_nbdcopy
@pytest.mark.parametrize("copy_mode", ["background", "write-blocking"])
def test_mirror_while_writes_go_on_ends_with_the_right_bytes(disks, tmp_path, copy_mode):
    source, target, data = disks
    with start_vm(source, target) as vm:
        uri = export(vm, tmp_path, "src")
        # Slow, so that the guest-side writes below meet the copy in flight.
        vm.zmp("blockdev-mirror", job_id="m", device="src", target="tgt", sync="full", speed=4 << 20,
               copy_mode=copy_mode, granularity=65536)
        writer = subprocess.Popen(["nbdcopy", str(data), uri])
        assert exit_status(writer, "the writes through the export did not finish", 60, pids=[vm.process.pid]) == 0
        vm.zmp("block-job-set-speed", device="m", speed=0)
        vm.zmp.wait_event("BLOCK_JOB_READY", device="m")
        # Writes after ready reach the target too.
        patch = os.urandom(65536 + 512)
        with open(data, "r+b") as f:
            f.seek(12345)
            f.write(patch)
        assert nbdcopy(str(data), uri).returncode == 0
        vm.zmp("block-job-complete", device="m")
        event = job_ended(vm)
        assert "error" not in event and event["offset"] == event["len"]
        # The export now serves the target in the place of the source.
        copy = tmp_path / "copy.img"
        assert nbdcopy(uri, str(copy)).returncode == 0
        assert copy.read_bytes() == data.read_bytes()
    assert target.read_bytes() == data.read_bytes()


@needs_nbdcopy
def test_cancelling_a_ready_mirror_keeps_the_source(disks, tmp_path):
    source, target, data = disks
    with start_vm(source, target) as vm:
        uri = export(vm, tmp_path, "src")
        vm.zmp("blockdev-mirror", job_id="m", device="src", target="tgt", sync="full")
        vm.zmp.wait_event("BLOCK_JOB_READY", device="m")
        assert nbdcopy(str(data), uri).returncode == 0
        vm.zmp("block-job-cancel", device="m")
        event = vm.zmp.wait_event("BLOCK_JOB_COMPLETED", device="m")
        assert "error" not in event
        # Still the source behind the export, and the target a consistent copy of it.
        more = os.urandom(SIZE)
        data.write_bytes(more)
        assert nbdcopy(str(data), uri).returncode == 0
        vm.zmp("nbd-server-stop")
    assert source.read_bytes() == more
    assert target.read_bytes() != more


@needs_nbdcopy
def test_cancelling_before_ready_loses_nothing(disks, tmp_path):
    source, target, data = disks
    with start_vm(source, target) as vm:
        uri = export(vm, tmp_path, "src")
        vm.zmp("blockdev-mirror", job_id="m", device="src", target="tgt", sync="full", speed=1 << 20)
        vm.zmp("block-job-cancel", device="m")
        vm.zmp.wait_event("BLOCK_JOB_CANCELLED", device="m")
        assert nbdcopy(str(data), uri).returncode == 0
        vm.zmp("nbd-server-stop")
    assert source.read_bytes() == data.read_bytes()


@needs_nbdcopy
@pytest.mark.parametrize("policy", ["ignore", "report"])
def test_injected_target_errors(disks, tmp_path, policy):
    source, target, data = disks
    failing = {"driver": "blkdebug", "image": {"driver": "file", "filename": str(target)},
               "inject-error": [{"event": "none", "iotype": "write", "once": True, "immediately": True}]}
    with start_vm(source, target, failing) as vm:
        uri = export(vm, tmp_path, "src")
        vm.zmp("blockdev-mirror", job_id="m", device="src", target="tgt", sync="full", on_target_error=policy)
        if policy == "ignore":
            # The failed chunk stays dirty and is copied again.
            vm.zmp.wait_event("BLOCK_JOB_ERROR", device="m")
            vm.zmp.wait_event("BLOCK_JOB_READY", device="m")
            vm.zmp("block-job-complete", device="m")
            assert "error" not in job_ended(vm)
            assert target.read_bytes() == source.read_bytes()
        else:
            event = job_ended(vm)
            assert event["error"]
            # The source is untouched and still serves writes.
            assert nbdcopy(str(data), uri).returncode == 0
            vm.zmp("nbd-server-stop")
            assert source.read_bytes() == data.read_bytes()


def test_mirror_refusals(disks):
    source, target, _ = disks
    with start_vm(source, target) as vm:
        for arguments, message in [
            ({"target": "src"}, "Can't mirror node into itself"),
            ({"target": "tgt", "granularity": 256}, "a value in range \\[512B, 64MB\\]"),
            ({"target": "tgt", "granularity": 3000}, "a power of 2"),
            ({"target": "tgt", "buf_size": -1}, "Invalid parameter 'buf-size'"),
        ]:
            with pytest.raises(ZmpError, match=message):
                vm.zmp("blockdev-mirror", job_id="m", device="src", sync="full", **arguments)
        vm.zmp("blockdev-mirror", job_id="m", device="src", target="tgt", sync="full", speed=1)
        # Not ready yet.
        with pytest.raises(ZmpError, match="cannot accept command verb 'complete'|cannot be completed"):
            vm.zmp("block-job-complete", device="m")
        vm.zmp("block-job-cancel", device="m", force=True)
        vm.zmp.wait_event("BLOCK_JOB_CANCELLED", device="m")
        assert [n["node-name"] for n in vm.zmp("query-named-block-nodes") if n["node-name"] in ("src", "tgt")]


@needs_nbdcopy
def test_active_commit_writes_the_top_down_into_the_base(tmp_path):
    import sys
    from pathlib import Path
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "unit" / "host" / "block"))
    import zcow2_image  # noqa: E402

    base, top, data = tmp_path / "base.img", tmp_path / "top.zcow2", tmp_path / "data.img"
    base.write_bytes(os.urandom(1 << 20))
    zcow2_image.write_image(top, size=1 << 20)
    data.write_bytes(os.urandom(1 << 20))
    with Vm(MACHINE, zmp="stdio") as vm:
        vm.zmp("blockdev-add", driver="zcow2", node_name="top", file={"driver": "file", "filename": str(top)},
               backing={"driver": "raw", "node-name": "base", "file": {"driver": "file", "filename": str(base)}})
        uri = export(vm, tmp_path, "top")
        assert nbdcopy(str(data), uri).returncode == 0
        vm.zmp("block-commit", job_id="c", device="top")
        vm.zmp.wait_event("BLOCK_JOB_READY", device="c")
        vm.zmp("block-job-complete", device="c")
        event = vm.zmp.wait_event("BLOCK_JOB_COMPLETED", device="c")
        assert "error" not in event and event["type"] == "commit"
        # The export now reads the base, which holds everything.
        copy = tmp_path / "copy.img"
        assert nbdcopy(uri, str(copy)).returncode == 0
        assert copy.read_bytes() == data.read_bytes()
        vm.zmp("nbd-server-stop")
    assert base.read_bytes() == data.read_bytes()


def test_drive_mirror_into_a_new_image(disks, tmp_path):
    source, _, _ = disks
    new = tmp_path / "new.img"
    with Vm(MACHINE, f"-drive if=none,id=d0,format=raw,file={source}", zmp="stdio") as vm:
        with pytest.raises(ZmpError, match="a node-name must be provided when replacing a named node of the graph"):
            vm.zmp("drive-mirror", device="d0", target=str(new), sync="full", replaces="x")
        vm.zmp("drive-mirror", job_id="m", device="d0", target=str(new), format="raw", sync="full")
        vm.zmp.wait_event("BLOCK_JOB_READY", device="m")
        vm.zmp("block-job-complete", device="m")
        assert "error" not in vm.zmp.wait_event("BLOCK_JOB_COMPLETED", device="m")
        # The drive now works on the new image.
        assert vm.zmp("query-block")[0]["inserted"]["file"] == str(new)
    assert new.read_bytes() == source.read_bytes()


@pytest.mark.parametrize("copy_mode", ["background", "write-blocking"])
def test_writes_to_the_source_of_a_pending_mirror_complete_and_reach_the_target(disks, copy_mode):
    # With auto-finalize off the job waits in pending for the user, and the source must serve writes meanwhile.
    source, target, data = disks
    with start_vm(source, target) as vm:
        vm.zmp("blockdev-mirror", job_id="m", device="src", target="tgt", sync="full", auto_finalize=False,
               copy_mode=copy_mode, granularity=65536)
        vm.zmp.wait_event("BLOCK_JOB_READY", device="m")
        vm.zmp("job-complete", id="m")
        while vm.zmp.wait_event("JOB_STATUS_CHANGE", id="m")["status"] != "pending":
            pass
        # Not aligned to the granularity at either end.
        assert "wrote 70000/70000" in zova_io(vm, "src", "write -P 0x33 12345 70000")
        assert "wrote 512/512" in zova_io(vm, "src", "write -z 1m 512")
        vm.zmp("job-finalize", id="m")
        event = job_ended(vm)
        assert "error" not in event
    expected = bytearray(source.read_bytes())
    assert expected[12345:12345 + 70000] == b"\x33" * 70000
    assert target.read_bytes() == bytes(expected)
