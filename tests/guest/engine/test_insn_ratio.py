"""scripts/insn-ratio: its count of guest instructions from the log of translated code and a window of stepped host
instructions, on a small recorded trace and on a loop whose instructions are known."""

import importlib.machinery
import importlib.util
import shutil
import struct
import subprocess
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

from harness.patience import Patience

ROOT = Path(__file__).resolve().parents[3]


def load_tool():
    loader = importlib.machinery.SourceFileLoader("insn_ratio", str(ROOT / "scripts/insn-ratio"))
    spec = importlib.util.spec_from_loader("insn_ratio", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


tool = load_tool()

# Shared code; a user block of five guest instructions in two runs (ldr, add, mov, str; nop), of which the mov has
# no host code of its own and counts with the str, whose main line is at 0x1000, the landing of returns to it at
# 0xff0 and slow paths at 0x6000; and a kernel block of one instruction that loops to itself, whose slow paths follow
# its main line. Each dump is of 16 bytes, and the shared code's of 256.
NOPS = "OBJD-H: " + "90" * 16
LOG = f"""\
PROLOGUE: [size=256]
0x00000500:  
{NOPS}

----------------
IN: f
0x0000000000400000:  
OBJD-T: 810240f92100028b000080d2
0x0000000000400010:  
OBJD-T: 600200f91f2003d5

OUT: [size=96]
  -- landing
0x00000ff0:  
{NOPS}
  -- guest addr 0x0000000000000000 + tb prologue
0x00001000:  
{NOPS}
  -- guest addr 0x0000000000000004
0x00001010:  
{NOPS}
  -- guest addr 0x0000000000000010
0x00001020:  
{NOPS}
  -- guest addr 0x0000000000000014
0x00001030:  
{NOPS}
  -- tb slow paths + alignment
0x00006000:  
{NOPS}
  data: [size=16]
0x00006010:  .quad  0x0000000000000000
0x00006018:  .quad  0x0000000000000000

----------------
IN: loop
0xffff800000001000:  
OBJD-T: 00000014

OUT: [size=32]
  -- guest addr 0x0000000000000000 + tb prologue
0x00002000:  
{NOPS}
  -- tb slow paths + alignment
0x00002010:  
{NOPS}

"""

HELPER = 0x7000  # A function of zova's that translated code calls, 0x100 bytes long.
PRINT = 0x8000  # The C library's, which writes the log.


class FakeSymbols:
    def function(self, address):
        if HELPER <= address < HELPER + 0x100:
            return "helper", address == HELPER
        if PRINT <= address < PRINT + 0x100:
            return "fprintf@@GLIBC_2.2.5", address == PRINT
        return None


@pytest.fixture(scope="module")
def code_map(tmp_path_factory):
    log = tmp_path_factory.mktemp("insn-ratio") / "log"
    log.write_text(LOG)
    code_map = tool.CodeMap()
    assert tool.read_log(log, code_map) == len(LOG)
    return code_map


@pytest.mark.parametrize("addresses, guest, kinds", [
    # Straight through the block: the instruction without host code counts with the next one.
    ([0x1000, 0x1005, 0x1010, 0x1020, 0x1025, 0x1030], 5, {tool.MAIN_LINES: 6}),
    # Entered past the test for exit requests, as a chained jump enters, the first instruction still counts.
    ([0x1008, 0x1010], 2, {tool.MAIN_LINES: 2}),
    # A slow path, through shared code, back to its instruction's return point: counted once.
    ([0x1010, 0x1012, 0x6005, 0x550, 0x551, 0x1014, 0x1020], 3,
     {tool.MAIN_LINES: 4, tool.TAILS: 1, tool.SHARED: 2}),
    # A helper called from the main line, and back.
    ([0x1010, 0x1015, HELPER, HELPER + 4, HELPER + 9, 0x1016, 0x1020], 3, {tool.MAIN_LINES: 4, tool.HELPERS: 3}),
    # Called from a slow path.
    ([0x1010, 0x6005, HELPER, HELPER + 4, 0x1016], 1, {tool.MAIN_LINES: 2, tool.TAILS: 1, tool.TAIL_CALLS: 2}),
    # Left for the main loop, which returns into the middle of its function, and back into the block.
    ([0x1030, 0x6005, 0x560, HELPER + 0x20, HELPER + 0x24, 0x1000], 2,
     {tool.MAIN_LINES: 2, tool.TAILS: 1, tool.SHARED: 1, tool.MAIN_LOOP: 2}),
    # A block of one instruction that goes round itself: each round counts, from its lower address.
    ([0x2000, 0x2008, 0x200c, 0x2000, 0x2008, 0x2008, 0x2008, 0x2000], 3, {tool.MAIN_LINES: 6}),
    # A return's landing, and on into its block.
    ([0x0ff0, 0x0ff8, 0x1000, 0x1010], 2, {tool.LANDINGS: 2, tool.MAIN_LINES: 2}),
    # Code that the log does not have.
    ([0x1000, 0x9000, 0x1010], 2, {tool.MAIN_LINES: 2, tool.UNKNOWN: 1}),
])
def test_a_recorded_window_counts_each_guest_instruction_once(code_map, addresses, guest, kinds):
    counts = tool.count_window(addresses, code_map, FakeSymbols())
    assert (counts.guest, dict(counts.kinds)) == (guest, kinds)
    assert counts.host + counts.repeats == len(addresses)
    kernel = sum(1 for a, b in zip([None, *addresses], addresses) if a != b and 0x2000 <= b < 0x2010)
    assert counts.guest_kernel == (guest if kernel else 0)


def test_the_main_lines_host_instructions_go_to_the_kind_of_guest_instruction_that_they_are(code_map):
    counts = tool.count_window([0x1000, 0x1005, 0x1010, 0x1020, 0x1025, 0x1030], code_map, FakeSymbols())
    assert counts.guest_classes == {tool.ACCESSES: 2, tool.ARITHMETIC: 2, tool.BRANCHES: 1}
    assert counts.host_classes == {tool.ACCESSES: 4, tool.ARITHMETIC: 1, tool.BRANCHES: 1}


SHARED_PART = f"shared code: {tool.SHARED}"  # A log's shared code without names is one part.


@pytest.mark.parametrize("addresses, ways", [
    # A load's slow path through shared code and back, the tail's instructions before and after it one way.
    ([0x1000, 0x1002, 0x6005, 0x550, 0x551, 0x6008, 0x1004, 0x1010], {("loads and stores", SHARED_PART): [2, 1]}),
    # Out of the tail into another block, as a side exit's chained jump goes.
    ([0x1030, 0x6005, 0x6006, 0x2000], {("system instruction", "another block"): [2, 1]}),
    # A call of a helper from the tail, and two ways out of one block.
    ([0x1010, 0x6005, HELPER, HELPER + 4, 0x1016, 0x1030, 0x600a, 0x1034],
     {("integer arithmetic", "a call of helper"): [1, 1], ("system instruction", "its main line"): [1, 1]}),
    # A tail that the window ends in.
    ([0x1030, 0x6005], {("system instruction", "the window's end"): [1, 1]}),
])
def test_each_way_through_a_blocks_slow_paths_counts_where_it_left_the_main_line_and_where_it_led(
        code_map, addresses, ways):
    counts = tool.count_window(addresses, code_map, FakeSymbols())
    assert dict(counts.tail_ways) == ways
    assert sum(host for host, _ in counts.tail_ways.values()) == counts.kinds[tool.TAILS]
    # Each starts where the host entered the tail, and names the block's instruction that it left.
    starts = [address for before, address in zip([None, *addresses], addresses)
              if code_map.find(address)[0] == tool.TAILS and (before is None or code_map.find(before)[0] != tool.TAILS)]
    sites = {(start, left, then): counted for (_, _, start, left, then), counted in counts.tail_sites.items()}
    assert sorted(sites) == sorted((start, *way) for start, way in zip(starts, ways))
    assert all(sites[(start, *way)] == ways[way] for start, way in zip(starts, ways))


def test_the_shared_code_is_counted_by_its_named_parts(tmp_path):
    log = tmp_path / "log"
    log.write_text(f"PROLOGUE: [size=40]\n  -- way in\n0x00000500:  \n{NOPS}\n  -- victim swap\n0x00000510:  \n"
                   f"{NOPS}\n0x00000520:  .quad  0x0000000000000000\n\n")
    code_map = tool.CodeMap()
    tool.read_log(log, code_map)
    assert code_map.shared == [(0x500, 0x510, "way in"), (0x510, 0x528, "victim swap")]
    counts = tool.count_window([0x500, 0x504, 0x510, 0x515, 0x527], code_map, FakeSymbols())
    assert counts.functions[tool.SHARED] == {"way in": 2, "victim swap": 3}


def test_what_writes_the_log_is_left_out_until_it_returns(code_map):
    addresses = [0x1030, 0x560, HELPER + 0x20, PRINT, PRINT + 4, HELPER + 0x40, PRINT + 8, HELPER + 0x24, 0x1000]
    stacks = [0x200, 0x200, 0x200, 0x1f8, 0x1f0, 0x1e8, 0x1f0, 0x200, 0x200]
    counts = tool.count_window(addresses, code_map, FakeSymbols(), stacks)
    assert (counts.logging, counts.host, counts.guest) == (4, 5, 2)
    assert counts.kinds[tool.MAIN_LOOP] == 2


def test_a_block_logged_again_where_another_was_takes_its_place(tmp_path):
    log = tmp_path / "log"
    log.write_text(LOG)
    code_map = tool.CodeMap()
    end = tool.read_log(log, code_map)
    # The buffer flushed: a block of one instruction now starts in the middle of the old one.
    with log.open("a") as more:
        more.write("IN: g\n0x0000000000500000:  \nOBJD-T: 1f2003d5\n\nOUT: [size=64]\n"
                   "  -- guest addr 0x0000000000000000 + tb prologue\n0x00001020:  \nOBJD-H: " + "90" * 64 + "\n\n")
    tool.read_log(log, code_map, end)
    assert code_map.find(0x1000)[0] is None
    kind, block, slot = code_map.find(0x1030)
    assert (kind, block.pc, slot) == (tool.MAIN_LINES, 0x500000, 0)
    assert code_map.find(0x2000)[1].pc == 0xffff800000001000


def test_the_code_after_the_last_instruction_and_the_cold_code_are_both_the_blocks_tail(tmp_path):
    log = tmp_path / "log"
    log.write_text("IN: h\n0x0000000000600000:  \nOBJD-T: 1f2003d5\n\nOUT: [size=48]\n"
                   f"  -- guest addr 0x0000000000000000 + tb prologue\n0x00003000:  \n{NOPS}\n"
                   f"  -- tb slow paths + alignment\n0x00003010:  \n{NOPS}\n0x00009000:  \n{NOPS}\n\n")
    code_map = tool.CodeMap()
    tool.read_log(log, code_map)
    assert [code_map.find(address)[0] for address in (0x3005, 0x3015, 0x9005, 0x9015)] == \
        [tool.MAIN_LINES, tool.TAILS, tool.TAILS, None]


def test_a_block_not_yet_whole_at_the_end_of_what_was_read_is_left_for_later(tmp_path):
    log = tmp_path / "log"
    log.write_text(LOG)
    cut = LOG.index("  -- guest addr 0x0000000000000014")
    code_map = tool.CodeMap()
    tool.read_log(log, code_map, 0, cut)
    assert code_map.find(0x1000)[0] is None
    tool.read_log(log, code_map, 0)
    assert code_map.find(0x1000)[0] == tool.MAIN_LINES


def test_the_loop_expectation_counts_the_extra_instructions_of_every_eighth_round():
    assert tool.loop_expected(0, 8) == 8 * 17 + 2
    assert tool.loop_expected(7, 9) == 2 * 17 + 2
    assert tool.loop_expected(9, 15) == 6 * 17


def ptrace_allowed():
    scope = Path("/proc/sys/kernel/yama/ptrace_scope")
    return not scope.exists() or scope.read_text().strip() == "0"


# The windows are stepped in zova while the loop runs: the count from the log must match the rounds that the loop
# itself counted, which the host reads from the guest's RAM before and after each window. A window of a release
# build holds about 1,800 guest instructions, of an asan build about 450.
@pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc") or not shutil.which("cc"),
                    reason="needs the cross compiler and a host compiler")
@pytest.mark.skipif(not ptrace_allowed(), reason="needs to trace a process that is not its child")
def test_the_windows_of_a_known_loop_count_its_instructions(tmp_path):
    results = tool.measure_loop(SimpleNamespace(windows=2, steps=60_000), tmp_path)
    assert len(results) == 2
    for counts, expected in results:
        # Steps that the log's writing and the rounds of REP instructions took are not counted; a window whose three
        # counts fall short of its steps ended early.
        assert counts.host > 55_000, (f"{counts.host} steps counted, {counts.logging} writing the log, "
                                      f"{counts.repeats} rounds of REP, of 60,000")
        # The counter moves once a round: at each end, the window may hold part of a round that it leaves out.
        assert abs(counts.guest - expected) <= 2 * 19, (counts.guest, expected)
        # Each round's access across two pages takes its slow path, and its CRC a helper.
        assert counts.kinds[tool.TAIL_CALLS] and counts.kinds[tool.HELPERS]


# The stepper on a program of threads that spin, sleep, wait on a lock that a stopped thread holds, and start and
# end: windows that stop the stepped thread in its long sleep cannot step and end as blocked, the others step while
# threads come and go. After each, the program must go on: a trap of a step left in the thread's queue when it is let
# go would end it.
@pytest.mark.skipif(not shutil.which("cc"), reason="needs a host compiler")
@pytest.mark.skipif(not ptrace_allowed(), reason="needs to trace a process that is not its child")
def test_windows_that_block_or_step_leave_the_stepped_program_running(tmp_path):
    program = tmp_path / "threads"
    subprocess.run(["cc", "-O2", "-pthread", "-o", program, ROOT / "tests/guest/engine/stepped_threads.c"],
                   check=True)
    state = tmp_path / "state"
    state.write_bytes(bytes(16))
    process = subprocess.Popen([program, state])
    stepper = tool.Stepper(tool.build_stepper(tmp_path))

    def rounds_and_thread():
        return struct.unpack("<QQ", state.read_bytes()[:16])

    def wait_for_round(accept):
        """Waits for the stepped thread to finish a round that `accept` takes, with the program alive."""
        seen = rounds_and_thread()[0]
        patience = Patience(60, [process.pid])
        while True:
            assert process.poll() is None, f"the program ended with {process.returncode}"
            now = rounds_and_thread()[0]
            if now != seen and accept(now):
                return
            seen = now
            assert not patience.expired(), f"the stepped thread made no round, {patience.why()}"
            time.sleep(0.002)

    reasons = []
    try:
        wait_for_round(lambda _: True)
        tid = rounds_and_thread()[1]
        for n in range(6):
            # After a round whose number is 3 modulo 4 the thread starts its long sleep; after one that is 0, it
            # has three rounds of work and of the lock before the next.
            asleep = n % 2 == 0
            wait_for_round(lambda rounds: rounds % 4 == (3 if asleep else 0))
            if asleep:
                time.sleep(0.05)
            assert stepper.command(f"stop {process.pid}")[0] == "stopped"
            answer = stepper.command(f"step {tid} 3000 {tmp_path / 'window'}")
            assert stepper.command("resume") == ["resumed"]
            reasons.append(answer[2])
            assert answer[2] in ("done", "blocked"), answer
            # It goes on: two rounds, one of them past the sleep.
            wait_for_round(lambda _: True)
            wait_for_round(lambda _: True)
        assert "blocked" in reasons, reasons
    finally:
        stepper.close()
        process.kill()
        process.wait()
