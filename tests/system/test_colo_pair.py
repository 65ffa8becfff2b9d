"""A COLO pair of two processes on loopback: the primary's disk writes reach the secondary's disk through the
replication driver, checkpoints come periodically and when the guests' packets differ, and the secondary carries
on alone with its disk intact once the primary is gone."""

import signal
import socket
import struct
from pathlib import Path

import pytest

from harness import Vm
from harness.channels import TIMEOUT, ZmpError
from harness.guests import GUEST_DIR, build_assembly
from harness.images import make_image, zova_io
from harness.packets import CLIENT, GUEST, ipv4_frame
from harness.ports import INCOMING, incoming_uri
from harness.waiting import wait_until

MACHINE = "-M virt -cpu cortex-a57 -m 64M -nodefaults"


def node_of(vm, name):
    return next(n for n in vm.zmp("query-named-block-nodes") if n["node-name"] == name)


def framed(data):
    return struct.pack(">I", len(data)) + data


def udp(payload):
    return ipv4_frame(GUEST, CLIENT, 17, struct.pack(">HHHH", 53, 53, 8 + len(payload), 0) + payload)


def secondary_disks(vm, tmp_path):
    """The secondary disk, exported for the primary's writes, under a hidden and an active image."""
    disk = tmp_path / "secondary.raw"
    disk.write_bytes(bytes(4 << 20))
    vm.zmp("blockdev-add", driver="raw", node_name="secondary", file={"driver": "file", "filename": str(disk)})
    vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": str(tmp_path / "nbd.sock")}})
    vm.zmp("block-export-add", type="nbd", id="primary-writes", node_name="secondary", writable=True)
    # An incoming machine's nodes are inactive: the images are made elsewhere.
    with Vm("-M none -nodefaults", zmp="stdio") as maker:
        hidden, active = make_image(maker, tmp_path, "hidden"), make_image(maker, tmp_path, "active")
    vm.zmp("blockdev-add", driver="zcow2", node_name="hidden", file={"driver": "file", "filename": str(hidden)},
           backing="secondary")
    vm.zmp("blockdev-add", driver="zcow2", node_name="active", file={"driver": "file", "filename": str(active)},
           backing="hidden")
    vm.zmp("blockdev-add", driver="replication", node_name="rep", mode="secondary", top_id="rep", file="active")


def test_pair_checkpoints_compares_and_fails_over(tmp_path):
    secondary = Vm(MACHINE, "-incoming", INCOMING)
    compare_devices = {name: tmp_path / name for name in ["pri_in", "sec_in", "out"]}
    chardevs = [f"-chardev socket,id={name},path={path},server=on,wait=off" for name, path in compare_devices.items()]
    with secondary, Vm(MACHINE, "-object iothread,id=io0", *chardevs) as primary:
        uri = incoming_uri(secondary)
        secondary_disks(secondary, tmp_path)
        primary.zmp("blockdev-add", driver="replication", node_name="rep", mode="primary",
                    file={"driver": "nbd", "server": {"type": "unix", "path": str(tmp_path / "nbd.sock")},
                          "export": "secondary"})
        io = {}
        for name, path in compare_devices.items():
            io[name] = socket.socket(socket.AF_UNIX)
            io[name].connect(str(path))
        primary.zmp("object-add", {"zom-type": "colo-compare", "id": "cmp", "primary_in": "pri_in",
                                   "secondary_in": "sec_in", "outdev": "out", "iothread": "io0"})

        primary.zmp("migrate-set-capabilities", capabilities=[{"capability": "x-colo", "state": True}])
        # No periodic checkpoints at first: only packets that differ bring one.
        primary.zmp("migrate-set-parameters", **{"x-checkpoint-delay": 3600000})
        primary.zmp("migrate", uri=uri)
        secondary.zmp.wait_event("RESUME")
        while secondary.zmp("query-colo-status")["mode"] != "secondary":
            secondary.zmp.wait_event("RESUME")
        assert primary.zmp("query-colo-status") == {"mode": "primary", "last-mode": "none", "reason": "none"}
        io["pri_in"].sendall(framed(udp(b"mine")))
        io["sec_in"].sendall(framed(udp(b"your")))
        # The secondary stops and resumes at each checkpoint.
        secondary.zmp.wait_event("STOP")
        secondary.zmp.wait_event("RESUME")

        # A shorter period starts with a checkpoint, and more follow.
        primary.zmp("migrate-set-parameters", **{"x-checkpoint-delay": 100})
        for _ in range(3):
            secondary.zmp.wait_event("STOP")
            secondary.zmp.wait_event("RESUME")

        # The primary guest's disk writes go on to the secondary's disk, also those that the monitor makes while
        # checkpoints come one after another. The main loop waits for such a write with the big lock held: it must
        # not get the lock in the middle of a checkpoint, while the secondary waits for the rest of it, under its own
        # big lock, and serves no write.
        primary.zmp("migrate-set-parameters", **{"x-checkpoint-delay": 10})
        checkpoints = 0
        while checkpoints < 10:
            assert "wrote 65536/65536" in zova_io(primary, "rep", "write -P 0x5c 0 64k")
            secondary.zmp("query-status")
            checkpoints += sum(event["event"] == "STOP" for event in secondary.zmp.events)
            secondary.zmp.events.clear()

        primary.kill()
        secondary.zmp("x-colo-lost-heartbeat")
        assert secondary.zmp.wait_event("COLO_EXIT")["mode"] == "secondary"
        status = secondary.zmp("query-colo-status")
        assert status["mode"] == "none" and status["last-mode"] == "secondary"
        assert secondary.zmp("query-status")["status"] == "running"
        # The failover commits the active disk into the secondary disk in an internal job, which sends no
        # events; once it is done the replication node lets go of the hidden and secondary disks. (A read of the
        # node meanwhile would run in a nested loop that the commit's completion then waits for.)
        wait_until(lambda: "hidden disk" not in node_of(secondary, "rep")["file"],
                   "the failover's commit did not finish", timeout=TIMEOUT, interval=0.05)
        assert "read 65536/65536" in zova_io(secondary, "secondary", "read -P 0x5c 0 64k")
        for connection in io.values():
            connection.close()


def test_a_failover_on_the_secondary_says_why_its_stream_ended():
    # A pair without disks or packets to compare, and no checkpoint but the first: the secondary waits for the next
    # request when it is told to take over, while the primary still runs.
    with Vm(MACHINE, "-incoming", INCOMING) as secondary, Vm(MACHINE) as primary:
        primary.zmp("migrate-set-capabilities", capabilities=[{"capability": "x-colo", "state": True}])
        primary.zmp("migrate-set-parameters", **{"x-checkpoint-delay": 3600000})
        primary.zmp("migrate", uri=incoming_uri(secondary))
        # The primary stops for the migration's end, and runs again once the secondary said that it is ready.
        primary.zmp.wait_event("STOP")
        primary.zmp.wait_event("RESUME")
        secondary.zmp("x-colo-lost-heartbeat")
        assert secondary.zmp.wait_event("COLO_EXIT") == {"mode": "secondary", "reason": "request"}
        assert secondary.zmp("query-status")["status"] == "running"
        # The loop that waited on the stream reports the failover that ended it, not what the ended stream reads as.
        wait_until(lambda: "Can't receive COLO message" in secondary.output, lambda: secondary.output,
                   timeout=TIMEOUT, interval=0.05)
        assert "zova: Can't receive COLO message: Stream shut down for a COLO failover\n" in secondary.output, \
            secondary.output
        assert "Input/output error" not in secondary.output


def test_the_primary_quits_while_it_takes_checkpoints():
    with Vm(MACHINE, "-incoming", INCOMING) as secondary, Vm(MACHINE) as primary:
        primary.zmp("migrate-set-capabilities", capabilities=[{"capability": "x-colo", "state": True}])
        primary.zmp("migrate-set-parameters", **{"x-checkpoint-delay": 10})
        primary.zmp("migrate", uri=incoming_uri(secondary))
        for _ in range(3):
            secondary.zmp.wait_event("STOP")
            secondary.zmp.wait_event("RESUME")
        primary.zmp("quit")
        assert primary.wait() == 0, primary.output[-2000:]


def test_a_secondary_whose_primary_died_in_a_checkpoint_refuses_a_migration_until_it_takes_over(tmp_path):
    # The primary dies as soon as the secondary stopped for a checkpoint, which leaves the secondary in "colo" unless
    # the checkpoint was quicker; a new pair tries again then.
    for _ in range(50):
        with Vm(MACHINE, "-incoming", INCOMING) as secondary, Vm(MACHINE) as primary:
            primary.zmp("migrate-set-capabilities", capabilities=[{"capability": "x-colo", "state": True}])
            primary.zmp("migrate-set-parameters", **{"x-checkpoint-delay": 10})
            primary.zmp("migrate", uri=incoming_uri(secondary))
            secondary.zmp.wait_event("RESUME")
            secondary.zmp.wait_event("STOP")
            primary.kill()
            secondary.zmp.wait_event("COLO_EXIT")
            if secondary.zmp("query-status")["status"] != "colo":
                continue
            with pytest.raises(ZmpError, match="Can't migrate the vm that is in COLO until it fails over"):
                secondary.zmp("migrate", uri=f"unix:{tmp_path / 'elsewhere.sock'}")
            secondary.zmp("x-colo-lost-heartbeat")
            wait_until(lambda: secondary.zmp("query-colo-status")["mode"] == "none", "the failover did not end")
            assert secondary.zmp("query-status")["status"] == "running"
            return
    pytest.fail("the secondary was never caught in a checkpoint")


@pytest.mark.parametrize("debugged", ["primary", "secondary"])
def test_a_machine_that_its_debugger_stopped_stays_stopped_through_the_checkpoints(tmp_path, debugged):
    """The checkpoints go on while the debugger holds either machine, and leave it as the debugger left it."""
    gdb = tmp_path / "gdb.sock"
    stub = ["-gdb", f"unix:{gdb},server=on,wait=off"]
    with Vm(MACHINE, "-incoming", INCOMING, *(stub if debugged == "secondary" else [])) as secondary, \
            Vm(MACHINE, *(stub if debugged == "primary" else [])) as primary:
        primary.zmp("migrate-set-capabilities", capabilities=[{"capability": "x-colo", "state": True}])
        primary.zmp("migrate-set-parameters", **{"x-checkpoint-delay": 3600000})
        primary.zmp("migrate", uri=incoming_uri(secondary))
        primary.zmp.wait_event("STOP")
        primary.zmp.wait_event("RESUME")
        # The debugger takes the machine, which pauses it, and steps one instruction: the machine stops for it.
        held, other = (primary, secondary) if debugged == "primary" else (secondary, primary)
        debugger = socket.socket(socket.AF_UNIX)
        debugger.connect(str(gdb))
        step = b"s"
        debugger.sendall(b"$" + step + b"#%02x" % (sum(step) & 0xFF))
        wait_until(lambda: held.zmp("query-status")["status"] == "debug", "the step did not stop the machine")
        other.zmp.events.clear()
        primary.zmp("migrate-set-parameters", **{"x-checkpoint-delay": 100})
        for _ in range(2):
            other.zmp.wait_event("STOP")
            other.zmp.wait_event("RESUME")
        assert held.zmp("query-status")["status"] == "debug"
        assert held.zmp("query-colo-status")["mode"] == debugged
        debugger.close()


def test_the_primary_quits_while_a_stalled_secondary_holds_up_a_checkpoint():
    """The primary waits for the secondary's answer to a checkpoint's request when it is told to quit: it ends all
    the same, and its exit does not wait for the secondary."""
    with Vm(MACHINE, "-incoming", INCOMING) as secondary, Vm(MACHINE, "-trace colo_send_message") as primary:
        primary.zmp("migrate-set-capabilities", capabilities=[{"capability": "x-colo", "state": True}])
        primary.zmp("migrate-set-parameters", **{"x-checkpoint-delay": 3600000})
        primary.zmp("migrate", uri=incoming_uri(secondary))
        primary.zmp.wait_event("STOP")
        primary.zmp.wait_event("RESUME")
        secondary.process.send_signal(signal.SIGSTOP)
        try:
            stat = Path(f"/proc/{secondary.process.pid}/stat")
            wait_until(lambda: stat.read_text().rsplit(")", 1)[1].split()[0] == "T", "the secondary did not stop")
            # A new delay asks for a checkpoint at once.
            primary.zmp("migrate-set-parameters", **{"x-checkpoint-delay": 3600000})
            wait_until(lambda: "Send 'checkpoint-request' message" in primary.output, lambda: primary.output[-2000:])
            primary.zmp("quit")
            assert primary.wait() == 0, primary.output[-2000:]
        finally:
            secondary.process.send_signal(signal.SIGCONT)


def test_checkpoints_of_a_guest_that_keeps_writing_its_memory_load(tmp_path):
    """The first checkpoint's memory follows the migration that started COLO on the same stream, whose end the
    secondary's loader took as the end of its last block: the checkpoint names its first page's block again, and
    the secondary loads it and the ones after it."""
    program = build_assembly(tmp_path, GUEST_DIR / "colo/dirty_pages.S", base=0x40080000)
    machine = "-M virt -cpu cortex-a57 -m 128M -nodefaults"
    with Vm(machine, "-incoming", INCOMING) as secondary, \
            Vm(machine, "-kernel", program, "-trace colo_receive_message") as primary:
        primary.zmp("migrate-set-capabilities", capabilities=[{"capability": "x-colo", "state": True}])
        primary.zmp("migrate-set-parameters", **{"x-checkpoint-delay": 200, "downtime-limit": 2000000,
                                                 "max-bandwidth": 1 << 40})
        primary.zmp("migrate", uri=incoming_uri(secondary))
        loaded = "Receive 'vmstate-loaded' message"
        wait_until(lambda: primary.output.count(loaded) >= 3,
                   lambda: (secondary.output[-2000:], primary.output[-2000:]))
        assert "Illegal RAM offset" not in secondary.output, secondary.output[-2000:]
        assert secondary.zmp("query-colo-status")["mode"] == "secondary"
