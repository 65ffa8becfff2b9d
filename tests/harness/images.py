"""Disk images made through the monitor, and the monitor's own I/O on block nodes."""

import errno

import pytest


def run_job(vm, command, job_id, **arguments):
    vm.zmp(command, job_id=job_id, **arguments)
    seen = []
    while not seen or seen[-1] != "concluded":
        seen.append(vm.zmp.wait_event("JOB_STATUS_CHANGE", id=job_id)["status"])
    info = next(job for job in vm.zmp("query-jobs") if job["id"] == job_id)
    vm.zmp("job-dismiss", id=job_id)
    assert vm.zmp.wait_event("JOB_STATUS_CHANGE", id=job_id)["status"] == "null"
    return seen, info


def zova_io(vm, node, command):
    return vm.zmp.human(f'zova-io {node} "{command}"')


def make_image(vm, tmp_path, name, backing=None, size=4 * 1024 * 1024):
    path = tmp_path / f"{name}.zcow2"
    run_job(vm, "blockdev-create", f"mk-{name}-file", options={"driver": "file", "filename": str(path), "size": 0})
    vm.zmp("blockdev-add", driver="file", node_name=f"{name}-file", filename=str(path))
    options = {"driver": "zcow2", "file": f"{name}-file", "size": size}
    if backing:
        options.update({"backing-file": str(tmp_path / f"{backing}.zcow2"), "backing-fmt": "zcow2"})
    run_job(vm, "blockdev-create", f"mk-{name}", options=options)
    vm.zmp("blockdev-del", node_name=f"{name}-file")
    return path


def read_range(path, offset, length):
    """`length` bytes of the file at `path` from `offset`. Cards and disks are often sparse files of gigabytes, which
    a test must not read whole."""
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(length)


def sparse_file(path, size):
    """A file of `size` bytes that holds no data yet; a case whose file system cannot hold one that large is
    skipped, not failed."""
    with open(path, "wb") as f:
        try:
            f.truncate(size)
        except OSError as e:
            if e.errno != errno.EFBIG:
                raise
            pytest.skip(f"the file system of {path.parent} cannot hold a file of {size} bytes")
