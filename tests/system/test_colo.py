"""COLO outside a pair: its commands, and the block replication driver on each side. The secondary's disks are
an active and a hidden image over the secondary disk, which the primary's writes reach through an export."""


import pytest

from harness import Vm
from harness.channels import TIMEOUT, ZmpError
from harness.images import make_image, zova_io
from harness.waiting import wait_until

MACHINE = "-M none -nodefaults"


def test_commands_outside_colo():
    with Vm(MACHINE, zmp="stdio") as vm:
        assert vm.zmp("query-colo-status") == {"mode": "none", "last-mode": "none", "reason": "none"}
        with pytest.raises(ZmpError, match="The feature 'colo' is not enabled"):
            vm.zmp("x-colo-lost-heartbeat")
        assert "The feature 'colo' is not enabled" in vm.zmp.human("x_colo_lost_heartbeat")
        with pytest.raises(ZmpError, match="Parameter 'failover' is only for stopping replication"):
            vm.zmp("xen-set-replication", enable=True, primary=True, failover=False)
        # Without a replicated disk everything succeeds and does nothing.
        assert vm.zmp("query-xen-replication-status") == {"error": False}
        vm.zmp("xen-colo-do-checkpoint")
        vm.zmp("xen-set-replication", enable=True, primary=False)
        vm.zmp("xen-set-replication", enable=False, primary=False)


def test_replication_open_errors(tmp_path):
    with Vm(MACHINE, zmp="stdio") as vm:
        vm.zmp("blockdev-add", driver="null-co", node_name="base")
        for options, message in [
            ({"mode": "secondary"}, "Missing the option top-id"),
            ({"mode": "primary", "top-id": "x"}, "The primary side does not support option top-id"),
        ]:
            with pytest.raises(ZmpError, match=message):
                vm.zmp("blockdev-add", driver="replication", node_name="rep", file="base", **options)


def test_primary_forwards_writes_and_refuses_reads(tmp_path):
    with Vm(MACHINE, zmp="stdio") as vm:
        path = make_image(vm, tmp_path, "disk")
        vm.zmp("blockdev-add", driver="replication", node_name="rep", mode="primary",
               file={"driver": "zcow2", "file": {"driver": "file", "filename": str(path)}})
        # Before replication starts nothing goes through.
        assert "Input/output error" in zova_io(vm, "rep", "write -P 0x11 0 64k")
        assert vm.zmp("query-xen-replication-status") == {"error": True, "desc": "Block replication is not running"}
        with pytest.raises(ZmpError, match="The parameter mode's value is invalid, needs 0, but got 1"):
            vm.zmp("xen-set-replication", enable=True, primary=False)
        vm.zmp("xen-set-replication", enable=True, primary=True)
        with pytest.raises(ZmpError, match="Block replication is running or done"):
            vm.zmp("xen-set-replication", enable=True, primary=True)
        assert "wrote 65536/65536" in zova_io(vm, "rep", "write -P 0x11 0 64k")
        assert "Input/output error" in zova_io(vm, "rep", "read 0 64k")
        assert vm.zmp("query-xen-replication-status") == {"error": False}
        vm.zmp("xen-set-replication", enable=False, primary=True)
        # Once done, a start is ignored.
        vm.zmp("xen-set-replication", enable=True, primary=True)


def secondary_chain(vm, tmp_path, hidden_backed=True):
    secondary = tmp_path / "secondary.raw"
    secondary.write_bytes(b"\x22" * (4 << 20))
    vm.zmp("blockdev-add", driver="raw", node_name="secondary",
           file={"driver": "file", "filename": str(secondary)})
    # The primary's writes arrive through an export of the secondary disk.
    vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": str(tmp_path / "nbd.sock")}})
    vm.zmp("block-export-add", type="nbd", id="primary-writes", node_name="secondary", writable=True)
    hidden = make_image(vm, tmp_path, "hidden")
    active = make_image(vm, tmp_path, "active")
    vm.zmp("blockdev-add", driver="zcow2", node_name="hidden", file={"driver": "file", "filename": str(hidden)},
           backing="secondary" if hidden_backed else None)
    vm.zmp("blockdev-add", driver="zcow2", node_name="active", file={"driver": "file", "filename": str(active)},
           backing="hidden")
    vm.zmp("blockdev-add", driver="replication", node_name="rep", mode="secondary", top_id="rep", file="active")
    vm.zmp("block-export-add", type="nbd", id="guest", node_name="rep", writable=True)


def rep_children_dropped(vm):
    node = next(n for n in vm.zmp("query-named-block-nodes") if n["node-name"] == "rep")
    return "hidden disk" not in node["file"]


def test_secondary_needs_its_chain(tmp_path):
    with Vm(MACHINE, zmp="stdio") as vm:
        secondary_chain(vm, tmp_path, hidden_backed=False)
        with pytest.raises(ZmpError, match="Hidden disk doesn't have backing file"):
            vm.zmp("xen-set-replication", enable=True, primary=False)


def test_secondary_keeps_its_writes_apart_until_failover(tmp_path):
    with Vm(MACHINE, zmp="stdio") as vm:
        secondary_chain(vm, tmp_path)
        vm.zmp("xen-set-replication", enable=True, primary=False)
        # The secondary guest writes into the active disk, and reads its own data.
        assert "wrote 65536/65536" in zova_io(vm, "rep", "write -P 0x33 0 64k")
        assert "read 65536/65536" in zova_io(vm, "rep", "read -P 0x33 0 64k")
        assert "read 65536/65536" in zova_io(vm, "secondary", "read -P 0x22 0 64k")
        # A checkpoint empties the active and hidden disks: the secondary disk shows through again.
        vm.zmp("xen-colo-do-checkpoint")
        assert "read 65536/65536" in zova_io(vm, "rep", "read -P 0x22 0 64k")
        assert vm.zmp("query-xen-replication-status") == {"error": False}

        # At failover the secondary's own writes are committed into the secondary disk.
        assert "wrote 65536/65536" in zova_io(vm, "rep", "write -P 0x44 64k 64k")
        vm.zmp("xen-set-replication", enable=False, primary=False, failover=True)
        # The commit is an internal job, which sends no events. Once it is done, the replication node lets go of
        # the hidden and secondary disks. (Reading a node during the commit would read from a nested loop that
        # the commit's completion then waits for.)
        wait_until(lambda: rep_children_dropped(vm), "the failover's commit did not finish", timeout=TIMEOUT,
                   interval=0.05)
        assert "read 65536/65536" in zova_io(vm, "secondary", "read -P 0x44 64k 64k")
        assert vm.zmp("query-xen-replication-status") == {"error": False}


def test_a_stop_without_failover_drops_the_secondary_writes(tmp_path):
    with Vm(MACHINE, zmp="stdio") as vm:
        secondary_chain(vm, tmp_path)
        vm.zmp("xen-set-replication", enable=True, primary=False)
        assert "wrote 65536/65536" in zova_io(vm, "rep", "write -P 0x33 0 64k")
        # The stop ends replication as the last checkpoint would: the secondary disk shows through again.
        vm.zmp("xen-set-replication", enable=False, primary=False)
        assert "read 65536/65536" in zova_io(vm, "rep", "read -P 0x22 0 64k")
        assert vm.zmp("query-xen-replication-status") == {"error": False}
        # Once done, a start is ignored.
        vm.zmp("xen-set-replication", enable=True, primary=False)


def test_a_secondary_that_quits_while_it_replicates_stops_cleanly(tmp_path):
    with Vm(MACHINE, zmp="stdio") as vm:
        secondary_chain(vm, tmp_path)
        vm.zmp("xen-set-replication", enable=True, primary=False)
        assert "wrote 65536/65536" in zova_io(vm, "rep", "write -P 0x33 0 64k")
        vm.zmp("quit")
        assert vm.wait() == 0, vm.output
    assert (tmp_path / "secondary.raw").read_bytes()[:65536] == b"\x22" * 65536
