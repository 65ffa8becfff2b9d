"""Virtio disks under Debian's own drivers: an ext4 file system made and written in the guest must pass the host's
e2fsck and hold the same data, over every transport and ring layout; disks also come and go while the guest runs."""

import hashlib
import json
import random
import re
import shlex

import pytest

from harness.ext4 import host_check, host_file, write_ext4
from harness.guests import LinuxVm, guest_image

MODULES = ["virtio_pci", "virtio_mmio", "virtio_blk", "crc32c_generic", "ext4"]
VIRT = "-M virt -cpu cortex-a57 -m 512M"


@pytest.fixture(scope="module")
def image():
    return guest_image(packages=["e2fsprogs"], modules=MODULES)


@pytest.fixture
def disk(tmp_path):
    path = tmp_path / "disk.img"
    with path.open("wb") as f:
        f.truncate(64 << 20)
    return path


@pytest.mark.parametrize("device", [
    pytest.param("-device virtio-blk-pci,drive=disk0", id="pci-transitional"),
    pytest.param("-device pcie-root-port,id=rp,chassis=1 -device virtio-blk-pci,drive=disk0,bus=rp", id="pci-modern"),
    pytest.param("-device virtio-blk-pci,drive=disk0,disable-modern=on", id="pci-legacy"),
    pytest.param("-device pcie-root-port,id=rp,chassis=1 -device virtio-blk-pci,drive=disk0,bus=rp,packed=on",
                 id="pci-packed"),
    pytest.param("-device virtio-blk-pci,drive=disk0,num-queues=4,queue-size=64", id="pci-multiqueue"),
    pytest.param("-object iothread,id=io0 -device virtio-blk-pci,drive=disk0,iothread=io0", id="pci-iothread"),
    pytest.param("-device virtio-blk-pci,drive=disk0,ioeventfd=off", id="pci-no-ioeventfd"),
    pytest.param("-device virtio-blk-device,drive=disk0", id="mmio-legacy"),
    pytest.param("-global virtio-mmio.force-legacy=false -device virtio-blk-device,drive=disk0,packed=on",
                 id="mmio-modern-packed"),
])
def test_ext4_written_in_the_guest_passes_the_hosts_check(image, disk, device):
    with LinuxVm(f"{VIRT} -blockdev driver=file,filename={disk},node-name=disk0 {device}", image=image) as vm:
        assert vm.run("cat /sys/block/vda/size") == str(64 << 11)
        digest = write_ext4(vm, "/dev/vda")
        log = vm.run("dmesg")
        assert not re.search(r"I/O error|Oops|WARNING:|BUG:", log), log[-3000:]
        # No fallback to the register path: the dataplane, and with it the IOThread, took the queues.
        assert vm.output == ""
    host_check(disk)
    data = host_file(disk, "/data")
    assert hashlib.sha256(data).hexdigest() == digest
    assert host_file(disk, "/tree/17") == b"file 17\n"


def test_configuration_seen_by_the_guest(image, disk):
    options = "-device virtio-blk-pci,drive=disk0,serial=ZOVA-SERIAL-0123,logical_block_size=4096," \
              "physical_block_size=4096,num-queues=2"
    with LinuxVm(f"{VIRT} -smp 2 -blockdev driver=file,filename={disk},node-name=disk0,discard=unmap {options}",
                 image=image) as vm:
        assert vm.run("cat /sys/block/vda/serial") == "ZOVA-SERIAL-0123"
        assert vm.run("cat /sys/block/vda/queue/logical_block_size") == "4096"
        assert vm.run("ls /sys/block/vda/mq | wc -l") == "2"
        # Discards reach the image.
        vm.run("printf 'zova' | dd of=/dev/vda bs=4096 seek=5 conv=notrunc 2>/dev/null && sync")
        assert disk.read_bytes()[5 * 4096:5 * 4096 + 4] == b"zova"
        vm.run("blkdiscard -o 20480 -l 4096 /dev/vda")
        assert disk.read_bytes()[5 * 4096:5 * 4096 + 4] == bytes(4)


def test_read_only_disk_refuses_writes(image, disk):
    options = "-blockdev driver=file,filename={},node-name=disk0,read-only=on -device virtio-blk-pci,drive=disk0"
    with LinuxVm(f"{VIRT} {options.format(disk)}", image=image) as vm:
        assert vm.run("cat /sys/block/vda/ro") == "1"
        assert "Operation not permitted" in vm.run("dd if=/dev/zero of=/dev/vda count=1 2>&1", check=False)


def io_status(vm):
    return next(block for block in vm.zmp("query-block") if block.get("inserted", {}).get("node-name") == "d0")[
        "io-status"]


def test_a_write_that_fails_under_an_iothread_stops_the_machine_and_is_issued_again(image, disk):
    """The error action, the I/O status and the event run in the IOThread that completed the request."""
    failing = json.dumps({"driver": "blkdebug", "node-name": "d0", "image": {"driver": "file", "filename": str(disk)},
                          "inject-error": [{"event": "none", "iotype": "write", "once": True, "immediately": True}]})
    args = f"{VIRT} -object iothread,id=io0 -blockdev {shlex.quote(failing)} " \
           "-device virtio-blk-pci,drive=d0,iothread=io0,werror=stop"
    with LinuxVm(args, image=image) as vm:
        vm.serial.send("echo queued | dd of=/dev/vda oflag=direct conv=sync bs=4096 2>/dev/null; echo wrote=$?\n")
        event = vm.zmp.wait_event("BLOCK_IO_ERROR", timeout=60)
        assert event["action"] == "stop" and event["operation"] == "write"
        assert vm.zmp("query-status")["status"] == "io-error"
        assert io_status(vm) == "failed"
        vm.zmp("cont")
        vm.serial.expect("wrote=0", timeout=60)
        assert io_status(vm) == "ok"
    assert disk.read_bytes()[:7] == b"queued\n"


@pytest.mark.parametrize("extra", [{}, {"iothread": "io0"}], ids=["main-loop", "iothread"])
def test_disks_plug_and_unplug_while_the_guest_runs(image, disk, extra):
    bus = "rp"
    ports = "-device pcie-root-port,id=rp,chassis=1,slot=1 -object iothread,id=io0"
    with LinuxVm(f"{VIRT} {ports} -blockdev driver=file,filename={disk},node-name=disk0", image=image) as vm:
        vm.zmp("device_add", driver="virtio-blk-pci", id="hot", drive="disk0", bus=bus, **extra)
        vm.run_until("[ -e /sys/block/vda ]", "the disk never came", timeout=60)
        digest = write_ext4(vm, "/dev/vda")
        vm.zmp("device_del", id="hot")
        vm.zmp.wait_event("DEVICE_DELETED", device="hot", timeout=60)
        assert vm.run("[ -e /sys/block/vda ] && echo present || echo gone") == "gone"
        # The node is free again for a new disk.
        vm.zmp("device_add", driver="virtio-blk-pci", id="again", drive="disk0", bus=bus, **extra)
        vm.run_until("[ -e /sys/block/vda ]", "the disk never came", timeout=60)
    host_check(disk)
    assert hashlib.sha256(host_file(disk, "/data")).hexdigest() == digest


IOTHREAD_DISK = ("-object iothread,id=io0 -blockdev driver=file,filename={disk},node-name=f0 "
                 "-blockdev driver=raw,file=f0,node-name=n0 -device virtio-blk-pci,drive=n0,iothread=io0,num-queues=2")


def wait_for_guest_writes(vm, count=2):
    """Waits until each writer of write_through_graph_changes has finished `count` more writes."""
    vm.run("a=$(cat /tmp/progress0 2>/dev/null || echo 0); b=$(cat /tmp/progress1 2>/dev/null || echo 0); "
           f"while [ $(cat /tmp/progress0 2>/dev/null || echo 0) -lt $((a + {count})) ] || "
           f"[ $(cat /tmp/progress1 2>/dev/null || echo 0) -lt $((b + {count})) ]; do "
           "[ -e /tmp/count0 ] || [ -e /tmp/count1 ] && break; sleep 0.05; done", timeout=120)


def write_through_graph_changes(image, disk, change):
    """Runs two guest writers of random 64 KiB blocks on two queues through the IOThread while `change(vm)` changes
    the graph under the device; then the disk must read back what the guest wrote, and the digest is returned."""
    region = 32 << 20
    with LinuxVm(f"{VIRT} -smp 2 {IOTHREAD_DISK.format(disk=disk)}", image=image) as vm:
        vm.run(f"head -c {region} /dev/zero > /tmp/shadow")
        # Each writer keeps a copy of what it wrote in its half.
        for half in range(2):
            vm.run(f"(i=0; while [ ! -e /tmp/stop ]; do b=$(( {half} * 256 + (i * 7) % 256 )); "
                   f"head -c 65536 /dev/urandom > /tmp/blk{half} && "
                   f"dd if=/tmp/blk{half} of=/dev/vda bs=64k seek=$b oflag=direct conv=notrunc status=none && "
                   f"dd if=/tmp/blk{half} of=/tmp/shadow bs=64k seek=$b conv=notrunc status=none || "
                   f"{{ echo failed > /tmp/count{half}; exit; }}; i=$((i + 1)); echo $i > /tmp/progress{half}; done; "
                   f"echo $i > /tmp/count{half}) > /dev/null 2>&1 & true")
        change(vm)
        vm.run("touch /tmp/stop; while [ ! -e /tmp/count0 ] || [ ! -e /tmp/count1 ]; do sleep 0.1; done", timeout=120)
        counts = [vm.run(f"cat /tmp/count{half}") for half in range(2)]
        assert all(count.isdigit() and int(count) > 0 for count in counts), counts
        vm.run(f"dd if=/dev/vda bs=1M count={region >> 20} iflag=direct status=none | cmp - /tmp/shadow")
        digest = vm.run("sha256sum /tmp/shadow").split()[0]
        log = vm.run("dmesg")
        assert not re.search(r"I/O error|Oops|WARNING:|BUG:", log), log[-3000:]
    return region, digest


def test_guest_writes_through_mirrors_completing_under_an_iothread_are_never_lost(image, disk, tmp_path):
    """Each completing mirror swaps the device's node inside a drained section while the guest keeps writing from
    two queues through the IOThread: a write that ran inside the section, on the node being left, would be
    missing from the image the device ends on."""
    targets = [tmp_path / f"target{i}.img" for i in range(10)]
    for target in targets:
        with target.open("wb") as f:
            f.truncate(64 << 20)

    def mirror(vm):
        source = "n0"
        for i, target in enumerate(targets):
            node = f"t{i}"
            vm.zmp("blockdev-add", driver="raw", node_name=node, file={"driver": "file", "filename": str(target)})
            vm.zmp("blockdev-mirror", job_id=f"m{i}", device=source, target=node, sync="full")
            vm.zmp.wait_event("BLOCK_JOB_READY", device=f"m{i}", timeout=120)
            wait_for_guest_writes(vm)
            vm.zmp("block-job-complete", device=f"m{i}")
            event = vm.zmp.wait_event("BLOCK_JOB_COMPLETED", device=f"m{i}", timeout=120)
            assert "error" not in event
            vm.zmp("blockdev-del", node_name=source)
            source = node

    region, digest = write_through_graph_changes(image, disk, mirror)
    with targets[-1].open("rb") as f:
        assert hashlib.sha256(f.read(region)).hexdigest() == digest


def test_guest_writes_through_snapshots_committed_under_an_iothread_are_never_lost(image, disk, tmp_path):
    """Each round puts a new overlay above the device's node and commits it back down, which drops the overlay
    from the backing chain inside a drained section, while the guest keeps writing through the IOThread: a write
    left in the overlay, or run on it inside the section, would be missing from the disk underneath."""
    def snapshot_and_commit(vm):
        for i in range(10):
            overlay = tmp_path / f"overlay{i}.zcow2"
            vm.zmp("blockdev-snapshot-sync", node_name="n0", snapshot_file=str(overlay), snapshot_node_name=f"o{i}",
                   format="zcow2")
            # Writes land in the overlay, and more while the commit copies them down.
            wait_for_guest_writes(vm)
            vm.zmp("block-commit", job_id=f"c{i}", device=f"o{i}")
            vm.zmp.wait_event("BLOCK_JOB_READY", device=f"c{i}", timeout=120)
            wait_for_guest_writes(vm)
            vm.zmp("block-job-complete", device=f"c{i}")
            event = vm.zmp.wait_event("BLOCK_JOB_COMPLETED", device=f"c{i}", timeout=120)
            assert "error" not in event
            # The device is back on its own node, which takes writes again, and the overlay is gone.
            inserted = next(b["inserted"] for b in vm.zmp("query-block") if "inserted" in b)
            assert inserted["node-name"] == "n0" and not inserted["ro"]
            assert f"o{i}" not in {n["node-name"] for n in vm.zmp("query-named-block-nodes", flat=True)}

    region, digest = write_through_graph_changes(image, disk, snapshot_and_commit)
    with disk.open("rb") as f:
        assert hashlib.sha256(f.read(region)).hexdigest() == digest


def snapshot(vm, folder, name, node):
    vm.zmp("blockdev-snapshot-sync", node_name=node, snapshot_file=str(folder / f"{name}.zcow2"),
           snapshot_node_name=name, format="zcow2")


def finish(vm, job, event="BLOCK_JOB_COMPLETED"):
    data = vm.zmp.wait_event(event, device=job, timeout=120)
    assert "error" not in data, data


def commit_down(vm, job, top):
    """Commits the active overlay `top` into the disk's own node, with guest writes while it copies."""
    vm.zmp("block-commit", job_id=job, device=top)
    vm.zmp.wait_event("BLOCK_JOB_READY", device=job, timeout=120)
    wait_for_guest_writes(vm)
    vm.zmp("block-job-complete", device=job)
    finish(vm, job)


def raw_target(vm, folder, name):
    path = folder / f"{name}.img"
    with path.open("wb") as f:
        f.truncate(64 << 20)
    vm.zmp("blockdev-add", driver="raw", node_name=name, file={"driver": "file", "filename": str(path)})


def active_commit_cancelled_then_completed(vm, folder, i):
    snapshot(vm, folder, f"o{i}", "n0")
    wait_for_guest_writes(vm)
    vm.zmp("block-commit", job_id=f"x{i}", device=f"o{i}")
    vm.zmp.wait_event("BLOCK_JOB_READY", device=f"x{i}", timeout=120)
    wait_for_guest_writes(vm)
    # Cancelled once ready, the commit leaves the overlay where it is.
    vm.zmp("block-job-cancel", device=f"x{i}")
    finish(vm, f"x{i}")
    wait_for_guest_writes(vm)
    commit_down(vm, f"c{i}", f"o{i}")


def intermediate_commit(vm, folder, i):
    # The middle of three goes into the bottom, and leaves the chain while the top takes writes.
    snapshot(vm, folder, f"m{i}", "n0")
    wait_for_guest_writes(vm)
    snapshot(vm, folder, f"o{i}", f"m{i}")
    wait_for_guest_writes(vm)
    vm.zmp("block-commit", job_id=f"x{i}", device=f"o{i}", top_node=f"m{i}", base_node="n0")
    finish(vm, f"x{i}")
    commit_down(vm, f"c{i}", f"o{i}")


def stream_cancelled_and_completed(vm, folder, i):
    # The chain is copied into the top through a filter put above it; cancelled, the filter goes; completed, the
    # middle goes too.
    snapshot(vm, folder, f"m{i}", "n0")
    wait_for_guest_writes(vm)
    snapshot(vm, folder, f"o{i}", f"m{i}")
    vm.zmp("block-stream", job_id=f"y{i}", device=f"o{i}", speed=1 << 20)
    wait_for_guest_writes(vm)
    vm.zmp("block-job-cancel", device=f"y{i}")
    finish(vm, f"y{i}", "BLOCK_JOB_CANCELLED")
    vm.zmp("block-stream", job_id=f"x{i}", device=f"o{i}", base_node="n0")
    wait_for_guest_writes(vm)
    finish(vm, f"x{i}")
    commit_down(vm, f"c{i}", f"o{i}")


def backup_completed_and_cancelled(vm, folder, i):
    # A copy-before-write filter goes above the disk's node for the job's life.
    raw_target(vm, folder, f"b{i}")
    vm.zmp("blockdev-backup", job_id=f"x{i}", device="n0", target=f"b{i}", sync="full")
    wait_for_guest_writes(vm)
    finish(vm, f"x{i}")
    vm.zmp("blockdev-backup", job_id=f"y{i}", device="n0", target=f"b{i}", sync="full", speed=1 << 20)
    wait_for_guest_writes(vm)
    vm.zmp("block-job-cancel", device=f"y{i}")
    finish(vm, f"y{i}", "BLOCK_JOB_CANCELLED")
    vm.zmp("blockdev-del", node_name=f"b{i}")


def mirror_cancelled_before_and_after_ready(vm, folder, i):
    raw_target(vm, folder, f"t{i}")
    vm.zmp("blockdev-mirror", job_id=f"x{i}", device="n0", target=f"t{i}", sync="full", speed=1 << 20)
    wait_for_guest_writes(vm)
    vm.zmp("block-job-cancel", device=f"x{i}")
    finish(vm, f"x{i}", "BLOCK_JOB_CANCELLED")
    vm.zmp("blockdev-mirror", job_id=f"y{i}", device="n0", target=f"t{i}", sync="full")
    vm.zmp.wait_event("BLOCK_JOB_READY", device=f"y{i}", timeout=120)
    wait_for_guest_writes(vm)
    vm.zmp("block-job-cancel", device=f"y{i}")
    finish(vm, f"y{i}")
    vm.zmp("blockdev-del", node_name=f"t{i}")


@pytest.mark.parametrize("job", [active_commit_cancelled_then_completed, intermediate_commit,
                                 stream_cancelled_and_completed, backup_completed_and_cancelled,
                                 mirror_cancelled_before_and_after_ready],
                         ids=lambda job: job.__name__)
def test_guest_writes_through_jobs_that_end_under_an_iothread_are_never_lost(image, disk, tmp_path, job):
    """Each job, whether it completes or is cancelled, changes the graph above or below the device's node in a
    drained section at its end while the guest writes through the IOThread; each ends with the device back on the
    disk's own node, which must then hold everything the guest wrote."""
    # Data above the region that the guest writes gives the copying jobs something to do, so that a cancel can
    # come before a mirror is ready or a backup done.
    rest = random.Random(1).randbytes(32 << 20)
    with disk.open("r+b") as f:
        f.seek(32 << 20)
        f.write(rest)

    def rounds(vm):
        for i in range(5):
            job(vm, tmp_path, i)
            inserted = next(b["inserted"] for b in vm.zmp("query-block") if "inserted" in b)
            assert inserted["node-name"] == "n0" and not inserted["ro"]
            assert vm.zmp("query-jobs") == []

    region, digest = write_through_graph_changes(image, disk, rounds)
    with disk.open("rb") as f:
        assert hashlib.sha256(f.read(region)).hexdigest() == digest
        assert f.read() == rest
