"""Reverse debugging of a replayed run with the real gdb: reverse-stepi and reverse-continue, and the replay's own
breakpoint and seek commands of the monitor."""

import re
import shutil
import sys
from pathlib import Path

import pytest
from harness.channels import TIMEOUT, ZmpError
from harness.guests import build_guest
from harness.ports import listening_process
from harness.vm import ZOVA, Vm, run_zova
from harness.waiting import communicate, run, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "unit" / "host" / "block"))
import zcow2_image  # noqa: E402
from test_gdbstub import Peer  # noqa: E402

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc") or not shutil.which("gdb-multiarch"),
                                reason="needs the cross compiler and gdb-multiarch")

VIRT = "-M virt -cpu max -m 128M -nodefaults -display none -semihosting-config enable=on"


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    folder = tmp_path_factory.mktemp("recorded")
    program = build_guest(folder, "replay/echo.c")
    log = folder / "echo.rr"
    result = run_zova(VIRT, "-serial stdio -kernel", program, f"-icount shift=auto,rr=record,rrfile={log}",
                      input="abq")
    assert result.returncode == 0, result.stderr
    return program, log


def snapshot_disk(tmp_path):
    path = tmp_path / "snapshots.zcow2"
    zcow2_image.write_image(path, size=16 << 20)
    return f"-drive file={path},format=zcow2,if=none,id=snapshots"


def replay_arguments(recorded, tmp_path):
    program, log = recorded
    return [VIRT, "-serial null -kernel", program, f"-icount shift=auto,rr=replay,rrfile={log}",
            snapshot_disk(tmp_path)]


GDB_SCRIPT = """\
set pagination off
target remote tcp:127.0.0.1:{port}
break main
continue
stepi
printf "after one %lx\\n", $pc
stepi
printf "after two %lx\\n", $pc
stepi
printf "after three %lx\\n", $pc
reverse-stepi
printf "back to %lx\\n", $pc
reverse-stepi
printf "back again to %lx\\n", $pc
reverse-continue
printf "continued back to %lx\\n", $pc
printf "main is %lx\\n", &main
kill
"""


def test_gdb_reverse_stepi_and_reverse_continue(recorded, tmp_path):
    arguments = " ".join(map(str, replay_arguments(recorded, tmp_path))).split()
    port, process = listening_process(lambda port: [ZOVA, *arguments, "-S", "-gdb", f"tcp:127.0.0.1:{port}"],
                                      "the stub did not listen")
    try:
        script = tmp_path / "script.gdb"
        script.write_text(GDB_SCRIPT.format(port=port))
        result = run(["gdb-multiarch", "-nx", "-batch", "-x", script, recorded[0]], "gdb did not finish its script",
                     pids=[process.pid])
        out = result.stdout + result.stderr
        pcs = {name: re.search(rf"{name} ([0-9a-f]+)\n", out) for name in
               ("after one", "after two", "after three", "back to", "back again to", "continued back to", "main is")}
        assert all(pcs.values()), out
        pc = {name: match[1] for name, match in pcs.items()}
        assert pc["back to"] == pc["after two"] and pc["back again to"] == pc["after one"], out
        assert pc["continued back to"] == pc["main is"], out
    finally:
        if process.poll() is None:
            process.kill()
        communicate(process)


def test_backward_packets_without_a_direction_are_refused(recorded, tmp_path):
    arguments = " ".join(map(str, replay_arguments(recorded, tmp_path))).split()
    port, process = listening_process(lambda port: [ZOVA, *arguments, "-S", "-gdb", f"tcp:127.0.0.1:{port}"],
                                      "the stub did not listen")
    try:
        peer = Peer(port, process)
        assert b"ReverseStep+" in peer.ask(b"qSupported")
        for payload in [b"b", b"bx"]:
            assert peer.ask(payload) == b"", payload
        assert peer.ask(b"qAttached") == b"1"
        assert process.poll() is None
    finally:
        if process.poll() is None:
            process.kill()
        communicate(process)


def test_replay_break_and_seek_from_the_monitor(recorded, tmp_path):
    with Vm(*replay_arguments(recorded, tmp_path), "-S") as vm:
        assert vm.zmp("query-replay")["mode"] == "play"
        vm.zmp.human("savevm start")
        vm.zmp("replay-break", icount=400)
        vm.zmp("cont")
        vm.zmp.wait_event("STOP")
        assert vm.zmp("query-replay")["icount"] == 400
        with pytest.raises(ZmpError, match="cannot set breakpoint at the instruction in the past"):
            vm.zmp("replay-break", icount=10)
        # Backwards goes by way of the snapshot taken at the start.
        vm.zmp("replay-seek", icount=123)
        vm.zmp.wait_event("STOP")
        assert vm.zmp("query-replay")["icount"] == 123
        vm.zmp("replay-seek", icount=300)
        vm.zmp.wait_event("STOP")
        assert vm.zmp("query-replay")["icount"] == 300
        info = vm.zmp.human("info replay")
        assert re.match(r"Replaying execution '.*echo\.rr': instruction count = 300", info)


def test_a_breakpoint_left_behind_by_a_snapshot_load_is_dropped(recorded, tmp_path):
    with Vm(*replay_arguments(recorded, tmp_path), "-S") as vm:
        vm.zmp.human("savevm start")
        vm.zmp("replay-break", icount=400)
        vm.zmp("cont")
        vm.zmp.wait_event("STOP")
        vm.zmp.human("savevm later")
        vm.zmp("replay-seek", icount=123)
        vm.zmp.wait_event("STOP")
        vm.zmp("replay-break", icount=300)
        # Loading the later snapshot jumps past the breakpoint: it goes, and the run carries on to the guest's end.
        vm.zmp.human("loadvm later")
        assert vm.zmp("query-replay")["icount"] == 400
        vm.zmp("cont")
        assert vm.wait() == 0, vm.output


def test_seeking_needs_a_reset_after_a_shutdown(recorded, tmp_path):
    program, _ = recorded
    log = tmp_path / "shutdown.rr"
    # A reset asked for with -no-reboot shuts down, and -no-shutdown keeps the process in that state; the shutdown
    # is in the log, so the replay reaches that state too.
    stay = "-S -no-reboot -no-shutdown"
    with Vm(VIRT, "-serial null -kernel", program, f"-icount shift=auto,rr=record,rrfile={log}", stay) as vm:
        vm.zmp("cont")
        vm.zmp("system_reset")
        vm.zmp.wait_event("SHUTDOWN")
    with Vm(VIRT, "-serial null -kernel", program, f"-icount shift=auto,rr=replay,rrfile={log}",
            snapshot_disk(tmp_path), stay) as vm:
        vm.zmp.human("savevm start")
        vm.zmp("cont")
        vm.zmp.wait_event("SHUTDOWN")
        # The event comes as the shutdown is asked for; the main loop stops the machine after it.
        wait_until(lambda: vm.zmp("query-status")["status"] == "shutdown", lambda: vm.zmp("query-status"),
                   timeout=TIMEOUT)
        with pytest.raises(ZmpError, match="the machine must be reset before replay can seek"):
            vm.zmp("replay-seek", icount=10)
        assert vm.zmp("query-status")["status"] == "shutdown"


def test_replay_commands_outside_play_mode():
    with Vm(VIRT) as vm:
        assert vm.zmp("query-replay") == {"mode": "none", "icount": 0}
        with pytest.raises(ZmpError, match="setting the breakpoint is allowed only in play mode"):
            vm.zmp("replay-break", icount=10)
        with pytest.raises(ZmpError, match="replay breakpoints are allowed only in play mode"):
            vm.zmp("replay-delete-break")
        with pytest.raises(ZmpError, match="replay must be enabled to seek"):
            vm.zmp("replay-seek", icount=10)
        info = vm.zmp.human("info replay")
        assert info.strip() == "Record/replay is not active"
