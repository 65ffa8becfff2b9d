"""Backup jobs and the copy-before-write filter they put above the source.

The guest side is an NBD export of the source, written with nbdcopy while the job runs."""

import os
import sys
from pathlib import Path
import shutil
import struct

import pytest

from harness import Vm
from harness.channels import ZmpError
from harness.images import make_image, zova_io
from harness.waiting import run

MACHINE = "-M none -nodefaults"
SIZE = 8 << 20
needs_nbdcopy = pytest.mark.skipif(not shutil.which("nbdcopy"), reason="needs nbdcopy")


@pytest.fixture
def disks(tmp_path):
    source, target, later = tmp_path / "src.img", tmp_path / "tgt.img", tmp_path / "later.img"
    source.write_bytes(os.urandom(SIZE))
    target.write_bytes(bytes(SIZE))
    later.write_bytes(os.urandom(SIZE))
    return source, target, later


def start(source, target, tmp_path, target_file=None):
    vm = Vm(MACHINE, zmp="stdio")
    vm.zmp("blockdev-add", driver="raw", node_name="src", file={"driver": "file", "filename": str(source)})
    vm.zmp("blockdev-add", driver="raw", node_name="tgt",
           file=target_file or {"driver": "file", "filename": str(target)})
    sock = str(tmp_path / "nbd.sock")
    vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": sock}})
    vm.zmp("block-export-add", type="nbd", id="e", node_name="src", writable=True)
    return vm, f"nbd+unix:///src?socket={sock}"


def nbdcopy(source, target):
    return run(["nbdcopy", source, target], f"nbdcopy {source} {target} did not finish", timeout=60)


@needs_nbdcopy
def test_backup_while_writes_go_on_keeps_the_moment_it_began(disks, tmp_path):
    source, target, later = disks
    before = source.read_bytes()
    vm, uri = start(source, target, tmp_path)
    with vm:
        # A byte a second: after its first chunk the job waits far longer than the writes take, so that the guest
        # overwrites clusters it has not copied yet and it is still there, however slow the host, when the limit
        # is lifted.
        vm.zmp("blockdev-backup", job_id="b", device="src", target="tgt", sync="full", speed=1)
        assert nbdcopy(str(later), uri).returncode == 0
        vm.zmp("block-job-set-speed", device="b", speed=0)
        event = vm.zmp.wait_event("BLOCK_JOB_COMPLETED", device="b")
        assert "error" not in event and event["offset"] == event["len"] == SIZE
        # The filter is gone again: only the user's nodes and their files remain.
        assert not [n for n in vm.zmp("query-named-block-nodes") if n["drv"] == "copy-before-write"]
        vm.zmp("nbd-server-stop")
    assert target.read_bytes() == before
    assert source.read_bytes() == later.read_bytes()


@needs_nbdcopy
def test_cancelled_backup_loses_no_guest_write(disks, tmp_path):
    source, target, later = disks
    vm, uri = start(source, target, tmp_path)
    with vm:
        vm.zmp("blockdev-backup", job_id="b", device="src", target="tgt", sync="full", speed=1 << 20)
        vm.zmp("block-job-cancel", device="b")
        vm.zmp.wait_event("BLOCK_JOB_CANCELLED", device="b")
        assert nbdcopy(str(later), uri).returncode == 0
        vm.zmp("nbd-server-stop")
    assert source.read_bytes() == later.read_bytes()


@needs_nbdcopy
@pytest.mark.parametrize("policy", ["ignore", "report"])
def test_injected_target_errors(disks, tmp_path, policy):
    source, target, later = disks
    before = source.read_bytes()
    failing = {"driver": "blkdebug", "image": {"driver": "file", "filename": str(target)},
               "inject-error": [{"event": "none", "iotype": "write", "once": True, "immediately": True}]}
    vm, uri = start(source, target, tmp_path, failing)
    with vm:
        vm.zmp("blockdev-backup", job_id="b", device="src", target="tgt", sync="full", on_target_error=policy)
        vm.zmp.wait_event("BLOCK_JOB_ERROR", device="b")
        event = vm.zmp.wait_event("BLOCK_JOB_COMPLETED", device="b")
        if policy == "ignore":
            # The failed clusters were copied again.
            assert "error" not in event
        else:
            assert event["error"]
        # Either way the guest's data is all there.
        assert nbdcopy(str(later), uri).returncode == 0
        vm.zmp("nbd-server-stop")
    assert source.read_bytes() == later.read_bytes()
    if policy == "ignore":
        assert target.read_bytes() == before


def test_backup_refusals(disks, tmp_path):
    source, target, _ = disks
    vm, _ = start(source, target, tmp_path)
    with vm:
        for arguments, message in [
            ({"target": "src"}, "Source and target cannot be the same"),
            ({"target": "tgt", "x_perf": {"max-chunk": 4096}},
             r"Required max-chunk \(4096\) is less than backup cluster size \(65536\)"),
            ({"target": "tgt", "x_perf": {"max-workers": 0}}, "max-workers must be between 1 and 2147483647"),
        ]:
            with pytest.raises(ZmpError, match=message):
                vm.zmp("blockdev-backup", job_id="b", device="src", sync="full", **arguments)
        # Nothing is left behind by the refusals.
        assert not [n for n in vm.zmp("query-named-block-nodes") if n["drv"] == "copy-before-write"]


def test_a_backup_of_an_overlay_that_only_its_transaction_made(disks, tmp_path):
    # Nothing uses the node that the overlay goes on, so once the transaction ends only the backup holds the
    # overlay, and the overlay goes with the backup's filter.
    source, target, _ = disks
    with Vm(MACHINE, zmp="stdio") as vm:
        vm.zmp("blockdev-add", driver="raw", node_name="src", file={"driver": "file", "filename": str(source)})
        before = sorted(n["node-name"] for n in vm.zmp("query-named-block-nodes"))
        vm.zmp("transaction", actions=[
            {"type": "blockdev-snapshot-sync", "data": {"node-name": "src", "snapshot-node-name": "over",
                                                        "snapshot-file": str(tmp_path / "over.zcow2"),
                                                        "format": "zcow2"}},
            {"type": "drive-backup", "data": {"job-id": "b", "device": "over", "target": str(target),
                                              "format": "raw", "mode": "existing", "sync": "full"}},
        ])
        while vm.zmp.wait_event("JOB_STATUS_CHANGE", id="b")["status"] != "null":
            pass
        assert sorted(n["node-name"] for n in vm.zmp("query-named-block-nodes")) == before
    assert target.read_bytes() == source.read_bytes()


@needs_nbdcopy
def test_fleecing_view_keeps_the_old_data_while_the_guest_writes(disks, tmp_path):
    source, target, later = disks
    before = source.read_bytes()
    sock = str(tmp_path / "nbd.sock")
    with Vm(MACHINE, zmp="stdio") as vm:
        vm.zmp("blockdev-add", driver="raw", node_name="src", file={"driver": "file", "filename": str(source)})
        vm.zmp("blockdev-add", driver="raw", node_name="tgt", file={"driver": "file", "filename": str(target)})
        vm.zmp("blockdev-add", driver="copy-before-write", node_name="cbw", file="src", target="tgt")
        vm.zmp("blockdev-add", driver="snapshot-access", node_name="view", file="cbw")
        vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": sock}})
        vm.zmp("block-export-add", type="nbd", id="guest", node_name="cbw", writable=True)
        vm.zmp("block-export-add", type="nbd", id="view", node_name="view")
        assert nbdcopy(str(later), f"nbd+unix:///cbw?socket={sock}").returncode == 0
        copy = tmp_path / "view.img"
        # Parallel reads of the view, some of the same ranges.
        assert nbdcopy(f"nbd+unix:///view?socket={sock}", str(copy)).returncode == 0
        assert copy.read_bytes() == before
        # A write through the view is refused.
        result = nbdcopy(str(later), f"nbd+unix:///view?socket={sock}")
        assert result.returncode != 0
        vm.zmp("nbd-server-stop")
    assert source.read_bytes() == later.read_bytes()


@needs_nbdcopy
def test_throttle_and_compress_filters_pass_the_data(disks, tmp_path):
    source, target, later = disks
    sock = str(tmp_path / "nbd.sock")
    with Vm(MACHINE, "-object throttle-group,id=tg0,x-bps-total=67108864", zmp="stdio") as vm:
        vm.zmp("blockdev-add", driver="raw", node_name="src", file={"driver": "file", "filename": str(source)})
        with pytest.raises(ZmpError, match="Throttle group 'nope' does not exist"):
            vm.zmp("blockdev-add", driver="throttle", node_name="t", file="src", throttle_group="nope")
        vm.zmp("blockdev-add", driver="throttle", node_name="t", file="src", throttle_group="tg0")
        with pytest.raises(ZmpError, match="Compression is not supported for underlying format: raw"):
            vm.zmp("blockdev-add", driver="compress", node_name="c", file="src")
        vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": sock}})
        vm.zmp("block-export-add", type="nbd", id="t", node_name="t", writable=True)
        assert nbdcopy(str(later), f"nbd+unix:///t?socket={sock}").returncode == 0
        vm.zmp("block-export-del", id="t")
        vm.zmp.wait_event("BLOCK_EXPORT_DELETED", id="t")
        vm.zmp("blockdev-del", node_name="t")
    assert source.read_bytes() == later.read_bytes()


def preallocated_image(tmp_path):
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "unit" / "host" / "block"))
    import zcow2_image  # noqa: E402
    path = tmp_path / "grow.zcow2"
    zcow2_image.write_image(path, size=SIZE)
    return path


@needs_nbdcopy
def test_preallocate_grows_ahead_and_cuts_back(tmp_path, disks):
    _, _, later = disks
    image = preallocated_image(tmp_path)
    start_size = image.stat().st_size
    sock = str(tmp_path / "nbd.sock")
    with Vm(MACHINE, zmp="stdio") as vm:
        with pytest.raises(ZmpError, match="prealloc-align parameter of preallocate filter is not aligned to 512"):
            vm.zmp("blockdev-add", driver="preallocate", node_name="p", prealloc_align=1000,
                   file={"driver": "file", "filename": str(image)})
        vm.zmp("blockdev-add", driver="zcow2", node_name="img",
               file={"driver": "preallocate", "node-name": "p", "file": {"driver": "file", "filename": str(image)}})
        vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": sock}})
        vm.zmp("block-export-add", type="nbd", id="e", node_name="img", writable=True)
        assert nbdcopy(str(later), f"nbd+unix:///img?socket={sock}").returncode == 0
        # The file runs well ahead of the data the image put in it.
        grown = image.stat().st_size
        assert grown >= start_size + (128 << 20)
        node = next(n for n in vm.zmp("query-named-block-nodes") if n["node-name"] == "p")
        assert node["image"]["virtual-size"] < grown - (64 << 20)
        copy = tmp_path / "copy.img"
        assert nbdcopy(f"nbd+unix:///img?socket={sock}", str(copy)).returncode == 0
        assert copy.read_bytes() == later.read_bytes()
        vm.zmp("block-export-del", id="e")
        vm.zmp.wait_event("BLOCK_EXPORT_DELETED", id="e")
        vm.zmp("blockdev-del", node_name="img")
    # Closed: cut back to the data.
    assert image.stat().st_size < grown - (64 << 20)


@needs_nbdcopy
def test_blkverify_ends_the_process_on_a_difference(tmp_path):
    reference, test = tmp_path / "ref.img", tmp_path / "test.img"
    data = bytearray(os.urandom(1 << 20))
    reference.write_bytes(data)
    data[4101] ^= 0xff
    test.write_bytes(data)
    sock = str(tmp_path / "nbd.sock")
    vm = Vm(MACHINE, f"-drive if=none,id=v0,format=raw,file=blkverify:{reference}:{test}", zmp="stdio")
    vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": sock}})
    vm.zmp("nbd-server-add", device="v0")
    run(["nbdcopy", f"nbd+unix:///v0?socket={sock}", tmp_path / "copy.img"], "the copy did not end", timeout=60,
        pids=[vm.process.pid])
    assert vm.wait() == 1
    assert "contents mismatch at offset 4101" in vm.output
    assert "blkverify: read offset=0 bytes=" in vm.output


def test_write_log_records_requests_in_order(tmp_path):
    from tests.system.test_nbd import Peer

    data, log = tmp_path / "data.img", tmp_path / "log.img"
    data.write_bytes(bytes(1 << 20))
    log.write_bytes(b"")
    sock = str(tmp_path / "nbd.sock")

    def logged(**options):
        return {"driver": "blklogwrites", "node-name": "lw", "file": {"driver": "file", "filename": str(data)},
                "log": {"driver": "file", "filename": str(log)}, **options}

    with Vm(MACHINE, zmp="stdio") as vm:
        with pytest.raises(ZmpError, match="Invalid log sector size 16"):
            vm.zmp("blockdev-add", **logged(**{"log-sector-size": 16}))
        vm.zmp("blockdev-add", **logged())
        vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": sock}})
        vm.zmp("block-export-add", type="nbd", id="e", node_name="lw", writable=True)
        peer = Peer(sock)
        peer.greet()
        peer.go(name=b"lw")
        payload = os.urandom(4096)
        peer.request(1, 8192, 4096, handle=1, data=payload)
        assert peer.simple_reply() == (0, 1)
        peer.request(3, 0, 0, handle=2)
        assert peer.simple_reply() == (0, 2)
        vm.zmp("nbd-server-stop")
        vm.zmp("blockdev-del", node_name="lw")
        raw = log.read_bytes()
        # Super block, the write's entry and data, then the flush entry.
        assert struct.unpack("<QQQI", raw[:28]) == (0x6A736677736872, 1, 2, 512)
        assert struct.unpack("<QQQQ", raw[512:544]) == (16, 8, 0, 0)
        assert raw[1024:1024 + 4096] == payload
        assert struct.unpack("<QQQQ", raw[5120:5152]) == (0, 0, 1, 0)
        # Appending goes on behind the flush entry.
        vm.zmp("blockdev-add", **logged(**{"log-append": True}))
        vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": sock}})
        vm.zmp("block-export-add", type="nbd", id="e", node_name="lw", writable=True)
        peer = Peer(sock)
        peer.greet()
        peer.go(name=b"lw")
        peer.request(1, 0, 512, handle=3, data=bytes(512))
        assert peer.simple_reply() == (0, 3)
        peer.request(3, 0, 0, handle=4)
        assert peer.simple_reply() == (0, 4)
        raw = log.read_bytes()
        assert struct.unpack("<QQQQ", raw[11 * 512:11 * 512 + 32]) == (0, 1, 0, 0)
        assert struct.unpack("<QQQQ", raw[13 * 512:13 * 512 + 32]) == (0, 0, 1, 0)
        assert struct.unpack("<QQQI", raw[:28])[2] == 4


@needs_nbdcopy
def test_quorum_votes_and_rewrites_the_odd_replica(tmp_path):
    data = os.urandom(1 << 20)
    replicas = [tmp_path / f"r{i}.img" for i in range(3)]
    for path in replicas:
        path.write_bytes(data)
    odd = bytearray(data)
    odd[70000] ^= 0x55
    replicas[2].write_bytes(odd)
    sock = str(tmp_path / "nbd.sock")
    children = [{"driver": "raw", "node-name": f"c{i}", "file": {"driver": "file", "filename": str(path)}}
                for i, path in enumerate(replicas)]
    with Vm(MACHINE, zmp="stdio") as vm:
        with pytest.raises(ZmpError, match="threshold may not exceed children count"):
            vm.zmp("blockdev-add", driver="quorum", node_name="q", vote_threshold=4, children=children)
        vm.zmp("blockdev-add", driver="quorum", node_name="q", vote_threshold=2, rewrite_corrupted=True,
               children=children)
        vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": sock}})
        vm.zmp("block-export-add", type="nbd", id="q", node_name="q")
        copy = tmp_path / "copy.img"
        assert nbdcopy(f"nbd+unix:///q?socket={sock}", str(copy)).returncode == 0
        assert copy.read_bytes() == data
        bad = vm.zmp.wait_event("QUORUM_REPORT_BAD", timeout=20)
        assert bad["node-name"] == "c2" and bad["type"] == "read" and "error" not in bad
        vm.zmp("nbd-server-stop")
    # The odd replica now holds the majority's data.
    assert replicas[2].read_bytes() == data


@pytest.mark.parametrize("then", ["stream", "write"])
def test_a_stream_or_a_write_as_a_backup_ends_keeps_both_whole(tmp_path, then):
    # The stream, or the monitor's own writer, drains the chain while the backup job finishes and drops its
    # filter above the same node.
    with Vm(MACHINE, zmp="stdio") as vm:
        make_image(vm, tmp_path, "base")
        top = make_image(vm, tmp_path, "top", backing="base")
        target = make_image(vm, tmp_path, "tgt")
        vm.zmp("blockdev-add", driver="zcow2", node_name="top", file={"driver": "file", "filename": str(top)})
        vm.zmp("blockdev-add", driver="zcow2", node_name="tgt", file={"driver": "file", "filename": str(target)})
        assert "wrote" in zova_io(vm, "top", "write -P 0x17 0 1M")
        vm.zmp("blockdev-backup", job_id="b", device="top", target="tgt", sync="full")
        jobs = {"b"}
        if then == "stream":
            vm.zmp("block-stream", job_id="s", device="top")
            jobs.add("s")
        else:
            # Refused while the filter is there, as it must see every write; taken once it has gone.
            out = zova_io(vm, "top", "write -P 0x18 1M 64k")
            assert "wrote 65536/65536" in out or "Permission conflict" in out
        ended = set()
        while ended != jobs:
            event = vm.zmp.wait_event("JOB_STATUS_CHANGE")
            if event["status"] == "null":
                ended.add(event["id"])
        assert not [n for n in vm.zmp("query-named-block-nodes") if n["drv"] == "copy-before-write"]
        assert "read 1048576/1048576" in zova_io(vm, "tgt", "read -P 0x17 0 1M")
        # With the filter gone, a writer of its own may use the node again.
        assert "wrote 65536/65536" in zova_io(vm, "top", "write -P 0x18 0 64k")
