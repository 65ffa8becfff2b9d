"""The debugger stub, driven by the real gdb and by hand over a raw socket."""

import re
import shutil
import socket
import time
from pathlib import Path

import pytest
from harness.guests import build_assembly, build_guest, check_covered, check_regions, span, symbols
from harness.ports import listening_process, on_free_port
from harness.vm import ZOVA, run_zova
from harness.waiting import communicate, exit_status, receive, run, wait_until

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc") or not shutil.which("gdb-multiarch"),
                                reason="needs the cross compiler and gdb-multiarch")

LOAD_ADDRESS = 0x100000


def start_zova(*arguments):
    """Starts zova with `arguments` and its stub on a free port, and returns the port and the process once zova
    listens there."""
    return listening_process(lambda port: [ZOVA, *arguments, "-gdb", f"tcp:127.0.0.1:{port}"],
                             "the stub did not listen")


def connect(port, process):
    """Connects once the stub listens."""
    def attempt():
        try:
            return socket.create_connection(("127.0.0.1", port))
        except ConnectionRefusedError:
            assert process.poll() is None, "zova ended before its stub listened"
            return None

    return wait_until(attempt, "the stub did not listen", pids=[process.pid])


def start_stub(tmp_path, arch="aarch64", cpu="max", source="gdbstub/target.c", extra=()):
    program = build_guest(tmp_path, source, arch=arch, base=LOAD_ADDRESS)
    port, process = start_zova(*f"-M none -cpu {cpu} -m 16M -nodefaults -display none -S".split(),
                               "-device", f"loader,file={program},cpu-num=0", *extra)
    connect(port, process).close()
    return program, port, process


def stop(process):
    """Ends zova, and returns its output and its errors."""
    if process.poll() is None:
        process.kill()
    return communicate(process)


def tracing_regions(accel):
    """The options that trace where regions form, where the `accel` turns the second tier on."""
    return ["-trace", "region_form"] if "region-threshold" in accel else []


def exited(process):
    """Zova's exit status, once it has ended by itself."""
    return exit_status(process, "zova did not exit")


@pytest.fixture
def stub(tmp_path):
    started = start_stub(tmp_path)
    yield started
    stop(started[2])


GDB_SCRIPT = """\
set pagination off
target remote tcp:127.0.0.1:{port}
info threads
break bump
continue
print counter
continue
print counter
delete
watch watched
continue
print watched
delete
stepi
set $x5 = 0x1234
print/x $x5
set var counter = 100
print counter
x/2wx &counter
monitor info status
kill
"""


def run_gdb(program, port, process, tmp_path, script):
    """What gdb printed as it ran `script` against the stub of zova's `process`."""
    path = tmp_path / "script.gdb"
    path.write_text(script.format(port=port))
    result = run(["gdb-multiarch", "-nx", "-batch", "-x", path, program], "gdb did not finish its script",
                 pids=[process.pid])
    return result.stdout + result.stderr


def test_gdb_breaks_watches_steps_and_runs_monitor_commands(stub, tmp_path):
    program, port, process = stub
    out = run_gdb(program, port, process, tmp_path, GDB_SCRIPT)
    assert "Thread 1.1 (CPU#0 [halted ])" in out, out
    assert "Breakpoint 1, bump ()" in out, out
    assert "$1 = 0\n" in out and "$2 = 1\n" in out, out
    assert "Hardware watchpoint 2: watched" in out and "New value = 42" in out, out
    assert "$3 = 42\n" in out, out
    assert "$4 = 0x1234\n" in out and "$5 = 100\n" in out, out
    assert "<counter>:\t0x00000064\t0x00000000" in out, out
    assert "VM status: paused (debug)" in out, out
    assert exited(process) == 0
    assert "Terminated via GDBstub" in process.stderr.read()


TWO_CPUS_SCRIPT = """\
set pagination off
target remote tcp:127.0.0.1:{port}
info threads
thread 2
print/x $sp
thread 1
break bump
continue
print counter
info threads
kill
"""


def test_gdb_lists_and_switches_between_two_cpus(tmp_path):
    program = build_guest(tmp_path, "gdbstub/target.c", base=0x40100000)
    port, process = start_zova(*"-M virt -cpu cortex-a57 -smp 2 -m 64M -nodefaults -display none -S".split(),
                               "-kernel", str(program))
    try:
        connect(port, process).close()
        out = run_gdb(program, port, process, tmp_path, TWO_CPUS_SCRIPT)
        assert re.search(r"Thread 1\.1 \(CPU#0 \[\w+ *\]\)", out), out
        assert re.search(r"Thread 1\.2 \(CPU#1 \[\w+ *\]\)", out), out
        assert "[Switching to thread 2 (Thread 1.2)]" in out, out
        assert "Breakpoint 1, bump ()" in out and "$2 = 0\n" in out, out
        assert exited(process) == 0
    finally:
        stop(process)


ATOMICS_SCRIPT = """\
set pagination off
target remote tcp:127.0.0.1:{port}
awatch watched
continue
print counter
delete
rwatch watched
continue
print counter
kill
"""


def test_watchpoints_stop_atomic_instructions(tmp_path):
    # With two vCPUs the atomic instruction runs as one host operation, which must check the watchpoints as well:
    # an access watchpoint, and a read watchpoint alone on its page.
    program = build_guest(tmp_path, "gdbstub/atomics.c", flags=["-march=armv8.1-a"], base=0x40100000)
    port, process = start_zova(*"-M virt -cpu max -smp 2 -m 64M -nodefaults -display none -S".split(),
                               "-kernel", str(program))
    try:
        connect(port, process).close()
        out = run_gdb(program, port, process, tmp_path, ATOMICS_SCRIPT)
        assert "Hardware access (read/write) watchpoint 1: watched" in out and "$1 = 3\n" in out, out
        assert "Hardware read watchpoint 2: watched" in out and "$2 = 5\n" in out, out
    finally:
        stop(process)

AARCH32_SCRIPT = """\
set pagination off
target remote tcp:127.0.0.1:{port}
info threads
print/x $cpsr
break bump
continue
print counter
delete
watch watched
continue
print watched
delete
stepi
set $r5 = 0x1234
print/x $r5
print/x $d3
set var counter = 7
x/1wx &counter
monitor info status
detach
"""


def test_gdb_on_an_aarch32_cpu(tmp_path):
    program, port, process = start_stub(tmp_path, "arm", "cortex-a15")
    try:
        out = run_gdb(program, port, process, tmp_path, AARCH32_SCRIPT)
        assert "Thread 1.1 (CPU#0 [halted ])" in out, out
        assert re.search(r"\$1 = 0x[0-9a-f]*1d3\n", out), out  # supervisor mode, interrupts masked: the reset state
        assert "Breakpoint 1, bump ()" in out and "$2 = 0\n" in out, out
        assert "Hardware watchpoint 2: watched" in out and "New value = 42" in out and "$3 = 42\n" in out, out
        assert "$4 = 0x1234\n" in out and "u64 = 0x" in out, out
        assert "<counter>:\t0x00000007" in out, out
        assert "VM status: paused" in out, out
        assert "(process 1) detached]" in out, out
    finally:
        stop(process)


def test_semihosting_calls_are_served_by_gdb(tmp_path):
    program, port, process = start_stub(tmp_path, source="gdbstub/hello.c",
                                        extra=["-semihosting-config", "enable=on,target=gdb"])
    try:
        out = run_gdb(program, port, process, tmp_path, "target remote tcp:127.0.0.1:{port}\ncontinue\n")
        assert "hello through the debugger\n" in out, out
        assert "exited with code 03" in out, out
        assert exited(process) == 3
    finally:
        stop(process)


def test_a_call_that_gdb_serves_completes_on_the_cpu_that_made_it(tmp_path):
    program = build_guest(tmp_path, "gdbstub/two_callers.c", base=0x40100000)
    port, process = start_zova(*"-M virt -cpu cortex-a57 -smp 2 -m 64M -nodefaults -display none -S".split(),
                               "-kernel", str(program),
                               "-semihosting-config", "enable=on,target=gdb")
    try:
        connect(port, process).close()
        out = run_gdb(program, port, process, tmp_path, "target remote tcp:127.0.0.1:{port}\ncontinue\n")
        assert "written by the second cpu\n" in out, out
        assert "exited with code 05" in out, out
        assert exited(process) == 5
    finally:
        stop(process)


def test_the_monitor_starts_and_stops_the_server():
    def start(port):
        commands = f"gdbserver tcp:127.0.0.1:{port}\ngdbserver none\ngdbserver tcp:256.0.0.1:1\nquit\n"
        result = run_zova("-M none -cpu max -nodefaults -display none -S -monitor stdio", input=commands)
        assert f"Waiting for gdb connection on device 'tcp:127.0.0.1:{port}'" in result.stdout, result.stdout
        return result

    result = on_free_port(start)
    assert "Disabled gdbserver" in result.stdout, result.stdout
    assert "Could not open gdbserver on device 'tcp:256.0.0.1:1'" in result.stdout, result.stdout


def frame(payload):
    return b"$" + payload + b"#%02x" % (sum(payload) & 0xFF)


class Peer:
    def __init__(self, port, process):
        self.sock = connect(port, process)
        self.pid = process.pid
        self.buffer = b""

    def receive(self, what):
        chunk = receive(self.sock, what=f"the stub sent no {what!r} after {self.buffer!r}", pids=[self.pid])
        assert chunk, f"the stub closed the connection after {self.buffer!r}"
        self.buffer += chunk

    def read_until(self, marker):
        while marker not in self.buffer:
            self.receive(marker)
        head, _, self.buffer = self.buffer.partition(marker)
        return head

    def reply(self):
        """The next packet's payload, acknowledged."""
        self.read_until(b"$")
        payload = self.read_until(b"#")
        while len(self.buffer) < 2:
            self.receive(b"checksum")
        self.buffer = self.buffer[2:]
        self.sock.sendall(b"+")
        return payload

    def ask(self, payload):
        self.sock.sendall(frame(payload))
        assert self.read_until(b"+") == b""
        return self.reply()

    def go(self, packet):
        """Sends a packet that the stub answers only once the machine stops, a continue or a step."""
        self.sock.sendall(frame(packet))
        assert self.read_until(b"+") == b""

    def pause(self):
        """Stops the running machine by a byte, and returns the stop reply."""
        self.sock.sendall(b"\x03")
        reply = self.reply()
        assert reply.startswith(b"T02"), reply
        return reply

    def run_for(self, seconds):
        """Lets the machine run for about `seconds`, and stops it by a byte."""
        self.go(b"c")
        time.sleep(seconds)
        self.pause()

    def register(self, number):
        return int.from_bytes(bytes.fromhex(self.ask(b"p%x" % number).decode()), "little")


def described_peer(port, process):
    """A peer that has fetched the target description, as gdb does: the register numbers go by it."""
    peer = Peer(port, process)
    peer.ask(b"qXfer:features:read:target.xml:0,ffb")
    return peer


def start_assembly(tmp_path, source, *arguments, cpu="max", flags=()):
    """Builds the program `source` of the guest's debugger tests, and starts zova stopped with it loaded, its stub
    listening, and `arguments`; returns the program, the addresses of its symbols, the port and the process."""
    program = build_assembly(tmp_path, Path(__file__).parents[1] / "guest/gdbstub" / source, flags=flags,
                             base=LOAD_ADDRESS)
    port, process = start_zova(*f"-M none -cpu {cpu} -m 16M -nodefaults -display none -S".split(), "-device",
                               f"loader,file={program},cpu-num=0", *arguments)
    return program, symbols(program), port, process


def test_malformed_packets_cost_an_error_reply_at_most(stub):
    _, port, process = stub
    peer = Peer(port, process)
    # Framing faults: garbage, a wrong checksum and bad checksum digits are answered at the framing level only.
    peer.sock.sendall(b"xyz" + b"$?#00")
    assert peer.read_until(b"-") == b""
    for payload, expected in [
        (b"m0,801", b"E22"),
        (b"M100000,4:0102", b"E22"),
        (b"mzz", b""),
        (b"Z5,1000,4", b""),
        (b"Z100000000,1000,4", b""),  # no software breakpoint, whatever its low bits
        (b"z100000000,1000,4", b""),
        (b"Hc99", b"E22"),
        (b"Hg-1", b"OK"),
        (b"Tzz", b"E22"),
        (b"p1", b""),  # no target description fetched yet
        (b"vCont;x", b""),
        (b"vCont;c:pzz.1", b"E22"),
        (b"qRcmd,123", b"E01"),
        (b"b", b"E22"),
        (b"\x01\x02", b""),
        (b"qXfer:features:read:nothing.xml:0,10", b"E00"),
        (b"qzova.sstepbits", b"ENABLE=1,NOIRQ=2,NOTIMER=4"),
    ]:
        assert peer.ask(payload) == expected, payload
    # A payload compressed with run-length encoding: "m100000,4" spelled with a repeat of the zeros.
    assert len(peer.ask(b"m10*!,4")) == 8
    # An overlong packet is dropped; the stub still answers the next one.
    peer.sock.sendall(b"$" + b"a" * 5000 + b"#00")
    assert peer.ask(b"qAttached") == b"1"
    # The register that is in no set writes nothing and says so.
    peer.ask(b"qXfer:features:read:target.xml:0,ffb")
    assert peer.ask(b"P9999=00") == b"E14"
    # Register numbers that are negative as an int, or wrap to a real one, name no register.
    for number in [b"ffffffff", b"80000000", b"100000000", b"ffffffffffffffff"]:
        assert peer.ask(b"p" + number) == b"E14", number
        assert peer.ask(b"P" + number + b"=" + b"11" * 8) == b"E14", number
    assert peer.ask(b"p0") != b"E14"
    assert peer.ask(b"p20") != b""
    assert process.poll() is None


def test_a_byte_while_running_stops_the_machine(stub):
    _, port, process = stub
    peer = Peer(port, process)
    assert peer.ask(b"?").startswith(b"T05thread:01;")
    peer.go(b"c")
    assert peer.pause() == b"T02thread:01;"
    assert peer.ask(b"qfThreadInfo") == b"m01"
    assert peer.ask(b"qsThreadInfo") == b"l"
    assert peer.ask(b"D") == b"OK"
    assert process.poll() is None


def stop_reply_pc(peer):
    """The pc where the machine stopped, as the stop reply and the register read tell it."""
    reply = peer.reply()
    assert reply.startswith(b"T05"), reply
    return peer.register(0x20)


def run_to(peer, address, name):
    """Sets a breakpoint on the symbol `name`, runs the machine to it, and removes it."""
    point = b"%x,4" % address[name]
    assert peer.ask(b"Z0," + point) == b"OK"
    peer.go(b"c")
    assert stop_reply_pc(peer) == address[name], name
    assert peer.ask(b"z0," + point) == b"OK"


# Also with the loops translated again as regions, which go round within themselves.
@pytest.mark.parametrize("accel", ["tcg", "tcg,region-threshold=2"])
def test_breakpoints_set_while_running_stop_jumps_that_went_there_before(tmp_path, accel):
    # The machine is paused by a byte, not stopped at a breakpoint, so the blocks and their predictions stay as they
    # were; each breakpoint is then set where only a jump to a computed address, a return or a chained direct jump
    # leads: the call to another page, then on that page a branch to a block that goes round its own start, a place
    # within that block, and a block's side exit; then a handler that a dispatch loop's jump leads to one time in four.
    program, address, port, process = start_assembly(tmp_path, "computed_jumps.S", "-accel", accel,
                                                     *tracing_regions(accel))
    try:
        peer = described_peer(port, process)
        for name in ("callee", "returned", "caller", "spin", "spin_test", "call_callee", "handler2"):
            # The loop runs until it has gone round a hundred times more, each adding 41 to x0, however slowly the
            # host runs it: its jumps have been taken often enough by then to be chained and predicted.
            start = peer.register(0)

            def warm():
                peer.run_for(0.05)
                return peer.register(0) - start >= 41 * 100

            wait_until(warm, f"the loop did not go round before {name}", timeout=60, interval=0, pids=[process.pid])
            run_to(peer, address, name)
        assert peer.ask(b"D") == b"OK"
    finally:
        _, trace = stop(process)
    if tracing_regions(accel):
        check_regions(trace, [span(program, "loop", "caller"), span(program, "spin", "call_callee"),
                              span(program, "dispatch", "handlers")])


# A loop that goes round within a region, its head not the region's first instruction, stops for the debugger between
# two rounds, and at a breakpoint set within it while the machine stood.
@pytest.mark.parametrize("accel", ["tcg", "tcg,region-threshold=2"])
def test_a_loop_within_a_region_stops_for_the_debugger_and_at_a_breakpoint_set_into_it(tmp_path, accel):
    tracing = ["-d", "in_asm", *tracing_regions(accel)] if tracing_regions(accel) else []
    program, address, port, process = start_assembly(tmp_path, "region_loop.S", "-accel", accel, *tracing)
    try:
        peer = described_peer(port, process)

        def counted():
            peer.run_for(0)
            return peer.register(0) > 0

        wait_until(counted, "the loop did not count", timeout=60, interval=0, pids=[process.pid])
        run_to(peer, address, "spin_point")
        assert peer.ask(b"D") == b"OK"
    finally:
        _, trace = stop(process)
    if tracing:
        # The first loop's region took the second in whole.
        check_regions(trace, [span(program, "warm", "spin")])
        check_covered(trace, [span(program, "spin", "spin_end")])


def test_a_breakpoint_stops_a_jump_that_kept_its_target_as_a_second_prediction(tmp_path):
    # The jump has gone to two targets in turn and then leaves one of them for a third, while the breakpoint that was
    # set on it at `warm` stands: the jump back there stops at the breakpoint. The machine is paused by a byte, not
    # stopped at a breakpoint, which would drop the blocks and their predictions.
    program, address, port, process = start_assembly(tmp_path, "left_target.S")
    try:
        peer = described_peer(port, process)
        # Paused soon after it runs, until it stands at its wait; each pause that does not find it there lets it run a
        # little longer the next time, since a build whose vCPU runs slowly beside the debugger's requests may
        # otherwise be paused before it has run at all.
        pc = None
        run = 0.0

        def waiting():
            nonlocal pc, run
            peer.run_for(run)
            pc = peer.register(0x20)
            run = min(run + 0.005, 0.1)
            return address["warm"] <= pc < address["warm_end"]

        wait_until(waiting, lambda: f"the guest stopped at {pc:#x}", timeout=30, interval=0, pids=[process.pid])
        assert peer.ask(b"Z0,%x,4" % address["left"]) == b"OK"
        assert peer.ask(b"P9=0100000000000000") == b"OK"
        peer.go(b"c")
        assert stop_reply_pc(peer) == address["left"]
        assert peer.ask(b"D") == b"OK"
    finally:
        stop(process)


def test_a_breakpoint_and_a_step_reach_a_call_whose_chained_jump_followed_it_late(tmp_path):
    # The call goes to many targets first, so that its chained jump follows its last target only once the call has
    # settled there; the machine is paused by a byte once it has, and the breakpoint set on that target, then on the
    # call, from which a step goes to the target.
    program, address, port, process = start_assembly(tmp_path, "settled_call.S")
    try:
        peer = described_peer(port, process)
        # Paused and continued until the call has gone to `settled` many times.
        while peer.register(19) < 20000:
            peer.run_for(0.1)
        for name in ("settled", "call"):
            run_to(peer, address, name)
        peer.go(b"s")
        assert stop_reply_pc(peer) == address["settled"]
        assert peer.ask(b"D") == b"OK"
    finally:
        stop(process)


def test_a_breakpoint_and_a_step_reach_the_vector_of_a_system_call(tmp_path):
    # The calls are made many times over first, each entered from its own block, which goes on straight to the
    # vector's; the machine is paused by a byte, and the breakpoint set on the vector, then on the call, from which
    # a step goes to the vector.
    program, address, port, process = start_assembly(tmp_path, "system_calls.S")
    try:
        peer = described_peer(port, process)
        while peer.register(19) < 20000:
            peer.run_for(0.1)
        for name in ("vector", "call"):
            run_to(peer, address, name)
        runs = peer.register(20)
        peer.go(b"s")
        assert stop_reply_pc(peer) == address["vector"]
        assert peer.register(20) == runs
        peer.go(b"s")
        assert stop_reply_pc(peer) == address["vector"] + 4
        assert peer.register(20) == runs + 1
        assert peer.ask(b"D") == b"OK"
    finally:
        stop(process)


def test_a_breakpoint_set_while_a_call_is_pending_stops_its_return(tmp_path):
    # The call's return goes to the landing that the call handed on, which it was chained to long before; the machine
    # is paused by a byte while the callee runs, and the breakpoint set where the call returns to.
    program, address, port, process = start_assembly(tmp_path, "pending_return.S")
    try:
        peer = described_peer(port, process)
        pc = calls = None
        run = 0.0

        def in_callee():
            # Paused soon after it runs, until it stands in the callee once the call has returned a few times, the
            # first of which chained the call to its landing. Where a pause finds no call more than the last, the
            # next lets the guest run a little longer: a build whose vCPU runs slowly beside the debugger's requests
            # may otherwise be paused before it has run at all. What ends the wait is the guest's calls.
            nonlocal pc, calls, run
            before = calls
            peer.run_for(run)
            pc = peer.register(32)
            calls = peer.register(19)
            if calls == before:
                run = min(run + 0.005, 0.1)
            return calls >= 4 and address["callee"] <= pc < address["callee"] + 16

        for _ in range(3):
            wait_until(in_callee, lambda: f"the guest stopped at {pc:#x} after {calls} calls", timeout=60,
                       interval=0, pids=[process.pid])
            run_to(peer, address, "returned")
        assert peer.ask(b"D") == b"OK"
    finally:
        stop(process)


@pytest.mark.parametrize("call", ["direct", "computed"])
@pytest.mark.parametrize("point", ["breakpoint", "watchpoint"])
def test_points_set_in_one_address_space_stop_another_that_maps_them_elsewhere(tmp_path, point, call):
    # The machine is paused by a byte while the guest waits in space B, and the point is set there: a breakpoint on
    # the routine or a read watchpoint on the word, which both spaces map to pages of their own. Space A then runs
    # its call, chained or predicted before, and its read, through entries of its own that its TLB kept.
    flags = ["-Wa,--defsym,COMPUTED=1"] if call == "computed" else []
    program, address, port, process = start_assembly(tmp_path, "two_spaces.S", cpu="max,psci-conduit=1", flags=flags)
    try:
        peer = described_peer(port, process)
        # The guest reaches its wait in its own time, later on a busy host: it is paused until it stands there.
        pc = None

        def waiting():
            nonlocal pc
            peer.run_for(0.3)
            pc = peer.register(0x20)
            return address["wait"] <= pc < address["wait_end"]

        wait_until(waiting, lambda: f"the guest stopped at {pc:#x}", timeout=30, interval=0, pids=[process.pid])

        code, data = address["VA_CODE"], address["VA_DATA"]
        where = b"0,%x,4" % code if point == "breakpoint" else b"3,%x,8" % data
        assert peer.ask(b"Z" + where) == b"OK"
        assert peer.ask(b"M%x,8:0100000000000000" % address["RELEASE"]) == b"OK"
        peer.go(b"c")
        if point == "breakpoint":
            assert stop_reply_pc(peer) == code
        else:
            assert b";rwatch:%016x;" % data in peer.reply()
        assert peer.ask(b"z" + where) == b"OK"
        peer.go(b"c")
        assert peer.reply() == b"W00"
        assert exited(process) == 0
    finally:
        stop(process)


def test_a_breakpoint_stops_code_that_ran_at_another_address_before(tmp_path):
    # The breakpoint is set on the routine at X, after X ran once. The same pages then run at Y, where the caller's
    # call is chained to the routine, and X's call goes by that chained call, through the entry of its own that the
    # TLB kept.
    program, address, port, process = start_assembly(tmp_path, "aliases.S", cpu="max,psci-conduit=1")
    try:
        peer = described_peer(port, process)
        for name in ("first_done", "X_ROUTINE"):
            run_to(peer, address, name)
        peer.go(b"c")
        assert peer.reply() == b"W00"
        assert exited(process) == 0
    finally:
        stop(process)


# A loop whose block runs on through a B into another page, paused by a byte while it runs so that its blocks and their
# chained jumps stay as they were: a breakpoint on an instruction of that page past the B's target, and one on the
# target itself, each stop the loop there, with the registers of that point; from a breakpoint on the B, steps go to
# its target and on. In blocks, and with the loop translated again as a region, early and late.
@pytest.mark.parametrize("accel", ["tcg", "tcg,region-threshold=2", "tcg,region-threshold=100"])
def test_breakpoints_and_steps_reach_the_page_that_a_block_runs_on_into(tmp_path, accel):
    program, address, port, process = start_assembly(tmp_path, "run_on.S", "-accel", accel, *tracing_regions(accel))
    try:
        peer = described_peer(port, process)
        for name in ("other_add", "other"):
            # The loop runs until it has gone round a thousand times more, however slowly the host runs it: its
            # jumps have been taken often enough by then to be chained and predicted.
            start = peer.register(19)

            def warm():
                peer.run_for(0.05)
                return peer.register(19) - start >= 1000

            wait_until(warm, f"the loop did not go round before {name}", timeout=60, interval=0, pids=[process.pid])
            run_to(peer, address, name)
            # Before the other page's first instruction the first page has counted one round more; after it, both
            # the same, and x21 is still the last round's.
            x19, x20, x21 = peer.register(19), peer.register(20), peer.register(21)
            assert (x19 - x20, x21 - x20) == ((1, 3) if name == "other" else (0, 2)), (name, x19, x20, x21)
        run_to(peer, address, "branch")
        for name in ("other", "other_add"):
            peer.go(b"s")
            assert stop_reply_pc(peer) == address[name], name
        assert peer.register(19) == peer.register(20)
        assert peer.ask(b"D") == b"OK"
    finally:
        _, trace = stop(process)
    if tracing_regions(accel):
        check_regions(trace, [span(program, "loop", "branch")])


def test_an_exit_after_a_guest_panic_tells_gdb_its_status(tmp_path):
    source = Path(__file__).parent.parent / "guest" / "gdbstub" / "panic.S"
    program = build_assembly(tmp_path, source, base=0x40200000)  # above the device tree
    port, process = start_zova(*"-M virt -cpu cortex-a57 -m 128M -nodefaults -display none -S".split(),
                               "-device", "pvpanic-pci", "-action", "panic=exit-failure",
                               "-device", f"loader,file={program},cpu-num=0")
    try:
        peer = Peer(port, process)
        assert peer.ask(b"?").startswith(b"T05")
        peer.go(b"c")
        assert peer.reply() == b"W01"
        assert exited(process) == 1
    finally:
        stop(process)
