"""Snapshots of a running Debian guest into its zcow2 disk: savevm, loadvm in the same and in a new process, delvm,
the checks that refuse a snapshot before anything changes, and device state saved to a file."""

import os
import sys
from pathlib import Path

import pytest

from harness.channels import ZmpError
from harness.guests import LinuxVm, guest_image
from harness.vm import Vm

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "unit" / "host" / "block"))
import zcow2_image  # noqa: E402

VIRT = "-M virt -cpu cortex-a57 -m 256M"
# The guest fills a file in RAM and the first MiB of its disk, and keeps the digests of both.
FILL = ("dd if=/dev/urandom of=/root/mem bs=1M count=16 2>/dev/null && sha256sum /root/mem > /root/mem.sum && "
        "dd if=/dev/urandom of=/dev/vda bs=1M count=1 oflag=direct 2>/dev/null && echo before > /root/marker")
DISK_SUM = "dd if=/dev/vda bs=1M count=1 iflag=direct 2>/dev/null | sha256sum"
# What changes after the snapshot: the disk, the file in RAM and the marker.
CHANGE = ("dd if=/dev/urandom of=/dev/vda bs=1M count=1 oflag=direct 2>/dev/null && "
          "dd if=/dev/urandom of=/root/mem bs=1M count=16 2>/dev/null && echo after > /root/marker")


@pytest.fixture(scope="module")
def image():
    return guest_image(modules=["virtio_pci", "virtio_blk"])


@pytest.fixture
def disk(tmp_path):
    path = tmp_path / "disk.zcow2"
    zcow2_image.write_image(path, size=64 << 20)
    return path


def drive(disk):
    return f"-drive file={disk},format=zcow2,if=none,id=disk0 -device virtio-blk-pci,drive=disk0"


def check_as_saved(vm, disk_sum):
    """The guest answers on its console, and RAM and disk are as they were when the snapshot was taken."""
    assert vm.run("cat /root/marker") == "before"
    assert vm.run("sha256sum -cs /root/mem.sum && echo same") == "same"
    assert vm.run(DISK_SUM) == disk_sum


def snapshot_names(vm):
    return [line.split()[1] for line in vm.zmp.human("info snapshots").splitlines()[2:]]


def test_savevm_and_loadvm_bring_back_memory_disk_and_console(image, disk):
    with LinuxVm(VIRT, drive(disk), image=image) as vm:
        vm.run(FILL)
        disk_sum = vm.run(DISK_SUM)
        assert vm.zmp.human("savevm first") == ""
        assert vm.zmp("query-status")["status"] == "running"
        vm.run(CHANGE)
        assert vm.run(DISK_SUM) != disk_sum
        assert vm.zmp.human("loadvm first") == ""
        assert vm.zmp("query-status")["status"] == "running"
        check_as_saved(vm, disk_sum)

        # A second savevm of that name replaces the snapshot; one without a name is named after the time.
        vm.run(CHANGE)
        assert vm.zmp.human("savevm first") == ""
        assert vm.zmp.human("savevm") == ""
        names = snapshot_names(vm)
        assert names.count("first") == 1 and len(names) == 2
        assert len(names[1]) == len("vm-20261228205330") and names[1].startswith("vm-") and names[1][3:].isdigit()
        assert vm.zmp.human("delvm first") == ""
        assert snapshot_names(vm) == names[1:]
        # A failed loadvm changes nothing, and leaves the guest stopped for whoever asked.
        assert "Snapshot 'first' does not exist in one or more devices" in vm.zmp.human("loadvm first")
        assert vm.zmp("query-status")["status"] == "restore-vm"
        vm.zmp("cont")
        assert vm.run("cat /root/marker") == "after"

        vm.run("echo before > /root/marker && sha256sum /root/mem > /root/mem.sum")
        disk_sum = vm.run(DISK_SUM)
        assert vm.zmp.human("savevm again") == ""
        vm.zmp("quit")
    # A new process starts from the snapshot and goes on where it was taken.
    with LinuxVm(VIRT, drive(disk), "-loadvm again", image=image, boot=False) as vm:
        assert vm.zmp("query-status")["status"] == "running"
        check_as_saved(vm, disk_sum)


def test_a_migration_after_a_failed_snapshot_load_is_refused(disk, tmp_path):
    with Vm(VIRT, drive(disk)) as vm:
        assert "Snapshot 'none' does not exist in one or more devices" in vm.zmp.human("loadvm none")
        assert vm.zmp("query-status")["status"] == "restore-vm"
        with pytest.raises(ZmpError, match="Can't migrate the vm that was stopped by a failed snapshot load"):
            vm.zmp("migrate", uri=f"exec:cat > {tmp_path / 'stream'}")
        assert vm.zmp("query-status")["status"] == "restore-vm"
        vm.zmp("cont")
        assert vm.zmp("query-status")["status"] == "running"


def test_refusals_change_nothing(image, disk, tmp_path):
    with Vm(VIRT, "-S", drive(disk)) as vm:
        assert vm.zmp.human("savevm kept") == ""
        # Multifd would need channels that only a migration makes.
        vm.zmp("migrate-set-capabilities", capabilities=[{"capability": "multifd", "state": True}])
        assert "multifd" in vm.zmp.human("savevm kept")
        assert "multifd" in vm.zmp.human("loadvm kept")
        vm.zmp("migrate-set-capabilities", capabilities=[{"capability": "multifd", "state": False},
                                                         {"capability": "events", "state": True}])
        # A running migration keeps the old snapshot of that name, and loadvm from reverting anything.
        vm.zmp("migrate-set-parameters", max_bandwidth=1 << 16)
        vm.zmp("migrate", uri=f"exec:cat > {tmp_path / 'stream'}")
        assert "There's a migration process in progress" in vm.zmp.human("savevm kept")
        assert "There's a migration process in progress" in vm.zmp.human("loadvm kept")
        vm.zmp("migrate_cancel")
        vm.zmp.wait_event("MIGRATION", status="cancelled")
        assert snapshot_names(vm) == ["kept"]
        assert "Snapshot 'none' does not exist in one or more devices" in vm.zmp.human("loadvm none")
        assert vm.zmp.human("loadvm kept") == ""
    with Vm(VIRT, "-S") as vm:
        assert "no block device can store vmstate for snapshot" in vm.zmp.human("savevm x")


def test_loadvm_finds_the_snapshot_by_its_name_not_an_id_equal_to_it(disk):
    def fill(pattern):
        assert "wrote" in vm.zmp.human(f'zova-io disk0 "write -P {pattern} 0 4k"')

    def holds(pattern):
        out = vm.zmp.human(f'zova-io disk0 "read -P {pattern} 0 4k"')
        return "read 4096/4096" in out and "Pattern verification failed" not in out

    # The board's default network card, which no driver has set up, takes its reset at each load.
    with Vm(VIRT, "-S", drive(disk)) as vm:
        fill("0xaa")
        assert vm.zmp.human("savevm first") == ""  # id 1
        fill("0xbb")
        assert vm.zmp.human("savevm 1") == ""  # id 2, named "1"
        fill("0xcc")
        assert vm.zmp.human("loadvm 1") == ""
        assert holds("0xbb")
        assert vm.zmp.human("loadvm first") == ""
        assert holds("0xaa")


def test_a_snapshot_with_the_dirty_bitmaps_capability_ends(disk):
    # The bitmaps' section sends nothing before its completion outside postcopy: it must not hold the save up.
    with Vm(VIRT, "-S", f"-drive file={disk},format=zcow2,if=none,id=disk0,node-name=node0") as vm:
        vm.zmp("block-dirty-bitmap-add", node="node0", name="b0")
        vm.zmp("migrate-set-capabilities", capabilities=[{"capability": "dirty-bitmaps", "state": True}])
        assert vm.zmp.human("savevm marked") == ""
        assert snapshot_names(vm) == ["marked"]


def run_job(vm, command, job_id, **arguments):
    """Runs a snapshot job to its end, and returns its error or None."""
    vm.zmp(command, job_id=job_id, **arguments)
    vm.zmp.wait_event("JOB_STATUS_CHANGE", id=job_id, status="concluded")
    job = next(job for job in vm.zmp("query-jobs") if job["id"] == job_id)
    assert job["type"] == command and job["current-progress"] == job["total-progress"] == 1
    vm.zmp("job-dismiss", id=job_id)
    return job.get("error")


def test_snapshot_jobs(disk):
    with Vm(VIRT, "-S", f"-drive file={disk},format=zcow2,if=none,id=disk0,node-name=node0",
            "-device virtio-blk-pci,drive=disk0") as vm:
        where = {"devices": ["node0"]}
        assert run_job(vm, "snapshot-save", "save", tag="one", vmstate="node0", **where) is None
        assert snapshot_names(vm) == ["one"]
        # Unlike savevm, the job replaces nothing.
        assert run_job(vm, "snapshot-save", "again", tag="one", vmstate="node0", **where) == \
            "Snapshot 'one' already exists in one or more devices"
        assert run_job(vm, "snapshot-load", "load", tag="one", vmstate="node0", **where) is None
        assert vm.zmp("query-status")["status"] == "prelaunch"
        assert "does not exist" in run_job(vm, "snapshot-load", "missing", tag="two", vmstate="node0", **where)
        assert "No block device node 'nowhere'" in run_job(vm, "snapshot-delete", "bad", tag="one",
                                                           devices=["nowhere"])
        assert run_job(vm, "snapshot-delete", "delete", tag="one", **where) is None
        assert snapshot_names(vm) == []


def test_snapshot_jobs_stop_the_machine_while_a_vcpu_waits_for_its_flash(disk, tmp_path):
    """A vCPU that programs the flash waits for each write with the big lock held, serving the main context as it
    does. A job's save must not run inside that wait: there the machine cannot be stopped, and the snapshot would
    hold a guest caught in the middle of an instruction."""
    program = tmp_path / "flash_loop.bin"
    program.write_bytes(b"".join(word.to_bytes(4, "little") for word in (
        0xD2A08001,  # movz x1, #0x0400, lsl #16    the second flash bank
        0x52800802,  # movz w2, #0x40               word program
        0x52800003,  # movz w3, #0
        0xB9000022,  # 1: str w2, [x1]
        0xB9000023,  # str w3, [x1]
        0x11000463,  # add w3, w3, #1
        0x17FFFFFD,  # b 1b
    )))
    flash = tmp_path / "flash.img"
    flash.write_bytes(b"")
    os.truncate(flash, 64 << 20)
    jobs = 40
    with Vm(f"-M virt -cpu cortex-a57 -m 128M -nodefaults -drive if=pflash,unit=1,format=raw,file={flash}",
            f"-drive file={disk},format=zcow2,if=none,id=disk0,node-name=node0",
            f"-device loader,file={program},addr=0x41000000,cpu-num=0", "-trace runstate_set") as vm:
        for i in range(jobs):
            assert run_job(vm, "snapshot-save", f"save{i}", tag=f"s{i}", vmstate="node0", devices=["node0"]) is None
        assert vm.zmp("query-status")["status"] == "running"
        stops = vm.output.count("new_state 10 (save-vm)")
    assert stops == jobs, f"only {stops} of {jobs} saves stopped the machine"


def test_device_state_goes_to_a_file_and_back(tmp_path):
    state = tmp_path / "devices"
    with Vm(VIRT) as vm:
        vm.zmp("xen-save-devices-state", filename=str(state))
        # The guest runs on afterwards, with its disks still its own.
        assert vm.zmp("query-status")["status"] == "running"
        with pytest.raises(ZmpError, match="Cannot update device state while vm is running"):
            vm.zmp("xen-load-devices-state", filename=str(state))
        vm.zmp("stop")
        vm.zmp("xen-load-devices-state", filename=str(state))
        # Loading twice shows that the first load gave back what it registered.
        vm.zmp("xen-load-devices-state", filename=str(state))
        with pytest.raises(ZmpError, match="An IO error has occurred"):
            vm.zmp("xen-load-devices-state", filename="/dev/null")
        with pytest.raises(ZmpError, match="No such file or directory"):
            vm.zmp("xen-save-devices-state", filename=str(tmp_path / "missing" / "file"))
