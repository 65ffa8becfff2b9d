"""Jobs from the monitor: image creation and amendment, the job commands and their events."""

import pytest

from harness import Vm
from harness.channels import ZmpError

MACHINE = "-M none -nodefaults"


def run_job(vm, command, job_id, **arguments):
    vm.zmp(command, job_id=job_id, **arguments)
    seen = []
    while not seen or seen[-1] != "concluded":
        seen.append(vm.zmp.wait_event("JOB_STATUS_CHANGE", id=job_id)["status"])
    info = next(job for job in vm.zmp("query-jobs") if job["id"] == job_id)
    vm.zmp("job-dismiss", id=job_id)
    assert vm.zmp.wait_event("JOB_STATUS_CHANGE", id=job_id)["status"] == "null"
    return seen, info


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
