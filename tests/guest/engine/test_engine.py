"""The execution engine from inside a bare-metal program: self-modifying code, a small translation cache and
deterministic runs with counted instructions."""

import re
import shutil
import subprocess
import tempfile

from pathlib import Path

import pytest
from harness.guests import (GUEST_DIR, LinuxVm, build_assembly, build_guest, check_in_regions, guest_image, in_regions,
                            page, random_words_flags, region_code, regions_formed, run_on_host, run_while_working, span,
                            symbols, wait_for_random_words)
from harness.vm import Vm, run_zova
from harness.waiting import wait_until

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")

LOAD_ADDRESS = 0x100000


@pytest.fixture(scope="module")
def program(tmp_path_factory):
    return build_guest(tmp_path_factory.mktemp("engine"), "engine/engine.c", base=LOAD_ADDRESS)


def run_zova_in_regions(spans, *options, timeout=120, covers=()):
    """run_zova, which also checks that regions formed in each of `spans`, and that one region covered each of
    `covers`, where `options` turn the second tier on."""
    tracing = in_regions(options, spans, covers)
    result = run_zova(*options, *tracing, timeout=timeout)
    if tracing and result.returncode == 0:
        check_in_regions(result.stderr, spans, covers)
    return result


def run_bare(program, *options, regions=(), covers=()):
    """Runs a bare-metal program, loaded into a board of RAM alone and writing to semihosting's console, to its end,
    with `options` besides; fails unless it ends well, or where the options turn the second tier on and no region
    formed in one of `regions` (see check_regions), or none covered one of `covers` (see check_covered). Returns the
    CompletedProcess."""
    result = run_zova_in_regions(regions, "-M none -cpu max -m 16M -nodefaults -display none -chardev stdio,id=out",
                                 "-semihosting-config enable=on,target=native,chardev=out",
                                 f"-device loader,file={program},cpu-num=0", *options, covers=covers)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    return result


def run_virt(program, cpu, *options, timeout=120, regions=()):
    """Runs a bare-metal program as the kernel of the virt board, with `options` besides, to its end: fails unless it
    ends well, and as run_bare does for `regions`, and returns what it wrote to semihosting's console."""
    result = run_zova_in_regions(regions, f"-M virt -cpu {cpu} -m 64M -nodefaults -display none", *options,
                                 "-chardev stdio,id=out -semihosting-config enable=on,target=native,chardev=out",
                                 f"-kernel {program}", timeout=timeout)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    return result.stdout


def run_virt_while_working(program, cpu, *options, regions=(), covers=()):
    """As run_virt, for a program whose CPUs wait for each other: for as long as its `work` goes on, however seldom a
    loaded host runs their threads (see run_while_working), and as run_bare does for `regions` and `covers`."""
    tracing = in_regions(options, regions, covers)
    with tempfile.TemporaryDirectory() as folder:
        # The log goes to a file of its own: on the errors' stream it would break into the console's lines.
        log = Path(folder) / "log"
        status, output = run_while_working(
            symbols(program)["work"], f"-M virt -cpu {cpu} -m 64M -nodefaults", *options,
            *(tracing + ["-D", str(log)] if tracing else []),
            "-chardev stdio,id=out -semihosting-config enable=on,target=native,chardev=out", f"-kernel {program}")
        assert status == 0, output[-6000:]
        if tracing:
            check_in_regions(log.read_text(errors="replace"), regions, covers)
    return output


def run(program, *options):
    """Runs the program of engine.c, which must pass its checks; where the options turn the second tier on, in regions
    that formed in its nested calls, its interpreter's dispatch loop and the loops of main."""
    result = run_bare(program, *options,
                      regions=[span(program, "nested"), span(program, "dispatch_code"), span(program, "main")])
    assert "engine checks passed" in result.stdout
    return result


# The 1 MiB cache holds only some of the program's blocks, so it is flushed while they run.
@pytest.mark.parametrize("options", [["-accel", "tcg"], ["-accel", "tcg,tb-size=1"], ["-singlestep"],
                                     ["-accel", "tcg,region-threshold=8"]])
def test_rewritten_code_takes_effect(program, options):
    run(program, *options)


# An interpreter's dispatch, a BR to one of 64 handlers in an order that seldom repeats, and the calls and returns
# of its handlers, compute what the host computes; so do opcodes past the table now and then, whose default way goes
# round the dispatch's loop within its region, seldom for each entry, writing what the common way only reads.
@pytest.mark.parametrize("options", [["-accel", "tcg"], ["-accel", "tcg,region-threshold=8"], ["-icount", "shift=0"]])
@pytest.mark.parametrize("flags", [(), ("-DPAST_TABLE=4",)], ids=["in-table", "past-table"])
def test_a_dispatch_loop_computes_what_the_host_does(tmp_path, options, flags):
    program = build_guest(tmp_path, "engine/dispatch.c", base=LOAD_ADDRESS, flags=flags)
    # The dispatch and its handlers, in regions where the tier is on.
    assert run_bare(program, *options, regions=[span(program, "interpret")]).stdout == run_on_host(
        "engine/dispatch.c", flags=flags)


def test_stores_to_translated_code_are_traced_until_its_page_is_dirty(program):
    page = symbols(program)["page_code"]
    result = run(program, "-trace 'memory_notdirty_*'")
    lines = [line for line in result.stderr.splitlines() if line.startswith("memory_notdirty")]
    # The board's RAM starts at 0, so the guest's address is the RAM offset too.
    assert f"memory_notdirty_write_access {page:#x} ram_addr {page:#x} size 4" in lines
    assert f"memory_notdirty_set_dirty {page:#x}" in lines
    for previous, line in zip(lines, lines[1:]):
        if line.startswith("memory_notdirty_set_dirty"):
            address = line.split()[1]
            assert previous.startswith(f"memory_notdirty_write_access {address} ram_addr {address} ")


# Code read for a block that never came to be, a Thumb instruction that its second half's fetch aborts in, leaves its
# page as any page without blocks: the first store there gives the others their fast path back.
@pytest.mark.skipif(not shutil.which("arm-none-eabi-gcc"), reason="needs the bare-metal cross compiler")
def test_stores_after_a_translation_that_ended_in_a_fault_soon_take_the_fast_path(tmp_path):
    program = build_assembly(tmp_path, GUEST_DIR / "engine/unfinished_translation.S", "armv7-a", arch="arm")
    result = run_zova("-M none -m 16M -nodefaults -display none -cpu cortex-a15 -semihosting-config enable=on",
                      f"-device loader,file={program},cpu-num=0", "-trace 'memory_notdirty_*'", timeout=30)
    assert result.returncode == 0, f"step {result.returncode} failed"
    # The stores' address, in the page of the instruction's first half whatever the page size.
    stored = [line for line in result.stderr.splitlines() if line.startswith("memory_notdirty") and " 0xffff00" in line]
    assert stored == ["memory_notdirty_write_access 0xffff00 ram_addr 0xffff00 size 4",
                      "memory_notdirty_set_dirty 0xffff00"]


def test_runs_with_counted_instructions_are_identical(program):
    first = run(program, "-icount shift=0").stdout
    assert run(program, "-icount shift=0").stdout == first


# The rewritten code includes a loop that one CPU goes round while another rewrites it: a block chained round its own
# loop must be unchained from itself, and a region's loop within itself, chained to nothing, must be left.
@pytest.mark.parametrize("accel", ["tcg", "tcg,thread=single", "tcg,region-threshold=8",
                                   "tcg,thread=single,region-threshold=8"])
def test_atomics_add_up_and_rewritten_code_reaches_other_cpus(tmp_path, accel):
    cpus = 4
    program = build_guest(tmp_path, "engine/smp.c", flags=[f"-DCPUS={cpus}"], base=0x40100000)
    # The loop of six instructions that CPU 0 goes round until CPU 1 rewrites it, in the region of the loop before it
    # (write_spin_loop).
    spin = symbols(program)["shared_code"] + 512 * 4
    output = run_virt_while_working(program, "neoverse-n1", f"-smp {cpus} -accel {accel}", regions=[(spin, spin + 12)],
                                    covers=[(spin + 4, spin + 36)])
    assert f"smp checks passed on {cpus} CPUs" in output


# System calls that every CPU makes at once through the same code and vector, each entered from its block: with one
# thread for each CPU and with one for all, and counted.
@pytest.mark.parametrize("accel", ["tcg", "tcg,thread=single", "tcg,thread=single -icount shift=0"])
def test_system_calls_on_several_cpus_each_reach_their_own_vector(tmp_path, accel):
    cpus = 4
    program = build_guest(tmp_path, "engine/system_calls.c", flags=[f"-DCPUS={cpus}"], base=0x40100000)
    output = run_virt(program, "cortex-a57", f"-smp {cpus} -accel {accel}", timeout=60)
    assert f"system call checks passed on {cpus} CPUs" in output


# Another CPU's store into a loop's code falls at any point of the loop's translation: just after the vCPU that goes
# round the loop has left the block that the store invalidated, it may read the code again before the store is made.
# Each round waits for the other CPU's thread twice, so the test waits on the rounds.
def test_code_rewritten_while_another_cpu_goes_round_it_takes_effect(tmp_path):
    program = build_guest(tmp_path, "engine/rewrite_race.c", base=0x40100000)
    assert "rewrite race checks passed" in run_virt_while_working(program, "neoverse-n1", "-smp 2")


# Another CPU's store into code that a vCPU translates for the first time on its page, past a branch that the vCPU
# takes, so that it runs none of the code while the store may be in flight: once the store is made, the code runs new.
# Also where the code lies on the page that the block runs on into through a B. The rounds wait for the other CPU's
# thread, so the test waits on them.
@pytest.mark.parametrize("accel", ["tcg", "tcg,region-threshold=2"])
@pytest.mark.parametrize("flags", [(), ("-DRUN_ON",)], ids=["first-page", "run-on-page"])
def test_code_rewritten_while_another_cpu_first_translates_it_takes_effect(tmp_path, accel, flags):
    program = build_guest(tmp_path, "engine/first_translation_race.c", base=0x40100000, flags=flags)
    assert "first translation race checks passed" in run_virt_while_working(program, "neoverse-n1",
                                                                            f"-smp 2 -accel {accel}")


# A block that goes round itself stores the registers that its rounds write only where it leaves; another CPU makes it
# leave between rounds, with broadcast flushes and with stores into its code, and the loop's counts still come out.
@pytest.mark.parametrize("accel", ["tcg", "tcg,thread=single"])
def test_a_loop_left_between_rounds_goes_on_from_exact_registers(tmp_path, accel):
    program = build_guest(tmp_path, "engine/loop_exits.c", base=0x40100000)
    assert "loop exit checks passed" in run_virt(program, "cortex-a57", f"-smp 2 -accel {accel}")


# A loop of returns alone, each served by an entry that the ring of return predictions still holds, leaves at exit
# requests: another CPU's broadcast flushes wait for it, and with one thread for all CPUs the other CPU runs only once
# it has left.
@pytest.mark.parametrize("accel", ["tcg", "tcg,thread=single"])
def test_a_loop_of_returns_that_the_ring_serves_leaves_at_exit_requests(tmp_path, accel):
    program = build_guest(tmp_path, "engine/return_spin.c", base=0x40100000)
    assert "return spin checks passed" in run_virt(program, "cortex-a57", f"-smp 2 -accel {accel}")


# A call's return, whose code another CPU rewrites while the call is out, runs the new code: with one thread for each
# CPU and with one for all, and in regions.
@pytest.mark.parametrize("accel", ["tcg", "tcg,thread=single", "tcg,region-threshold=2"])
def test_a_return_runs_the_code_that_another_cpu_wrote_there_during_the_call(tmp_path, accel):
    program = build_guest(tmp_path, "engine/return_race.c", base=0x40100000)
    assert "return race checks passed" in run_virt(program, "cortex-a57", f"-smp 2 -accel {accel}",
                                                   regions=[page(symbols(program)["return_site_code"])])


@pytest.mark.parametrize("threshold", [0, 2, 8])
def test_regions_compute_what_their_blocks_do_and_follow_rewritten_code(tmp_path, threshold):
    program = build_guest(tmp_path, "engine/regions.c", "engine/resume_vectors.S", base=LOAD_ADDRESS)
    # The five words of code that the program rewrites, both ways of their branch in one region.
    code = symbols(program)["page_code"]
    result = run_bare(program, f"-accel tcg,region-threshold={threshold}", regions=[span(program, "region_sum")],
                      covers=[(code, code + 20)])
    assert "region checks passed" in result.stdout


def two_ways_model(passes=40):
    """What engine/two_ways.c's loop leaves: its four registers and NZCV after its last comparison."""
    mask, state, words = (1 << 64) - 1, 0x2545f491, []
    for _ in range(4096):
        state ^= (state << 13) & 0xffffffff
        state ^= state >> 17
        state ^= (state << 5) & 0xffffffff
        words.append(state)
    a, b, carries, mix = 0, 0, 0, 1
    for _ in range(passes):
        for word in words:
            if word & 1:
                total = a + (word << 32)
                carry, a = total >> 64, total & mask
                negative = a >> 63
            else:
                carry, b = int(b >= word), (b - word) & mask
                negative = b >> 63
                mix ^= word
            carries = (carries + carry) & mask
            if word & 8:
                mix = (mix * 3 + negative) & mask
    total = a + b
    result = total & mask
    overflow = (~(a ^ b) & (a ^ result)) >> 63 & 1
    nzcv = (result >> 63) << 31 | (result == 0) << 30 | (total >> 64) << 29 | overflow << 28
    return "two ways: " + " ".join(f"{value:x}" for value in (a, b, carries, mix, nzcv))


# The loop's two ways each change registers and flags that the code after them reads: in a region the values go from
# one of its blocks to another in host registers, and the flags are worked out where they are read.
@pytest.mark.parametrize("threshold", [0, 2, 8])
def test_values_that_cross_a_regions_blocks_are_those_of_the_loop(tmp_path, threshold):
    program = build_guest(tmp_path, "engine/two_ways.c", base=LOAD_ADDRESS)
    result = run_bare(program, f"-accel tcg,region-threshold={threshold}",
                      covers=[span(program, "two_ways_round", "two_ways_pass_end")])
    assert result.stdout.strip() == two_ways_model()


def unknown_flags_model():
    """The hash that engine/unknown_flags.c prints: NZCV after ADDS, SUBS and ANDS of 64 and then 32 bits, and after
    comparisons whose operands are written again before the flags are read."""
    state, mask = 0x9e3779b97f4a7c15, (1 << 64) - 1

    def next_value():
        nonlocal state
        state ^= (state << 13) & mask
        state ^= state >> 7
        state ^= (state << 17) & mask
        return [state >> 60, ~(state >> 60) & mask,
                (state >> 62) << 62 | (state & 1) << 31 | (state >> 61 & 1) << 63, state][state % 4]

    def nzcv(result, bits, carry, overflow):
        return (result >> (bits - 1)) << 3 | (result == 0) << 2 | carry << 1 | overflow

    hash_value = 0xcbf29ce484222325
    for _ in range(3000):
        a, b = next_value(), next_value()
        flags = []
        for bits in (64, 32):
            top, width = 1 << (bits - 1), (1 << bits) - 1
            x, y = a & width, b & width
            total = x + y
            difference = (x - y) & width
            flags.append([nzcv(total & width, bits, total >> bits, int(bool(~(x ^ y) & (x ^ total) & top))),
                          nzcv(difference, bits, int(x >= y), int(bool((x ^ y) & (x ^ difference) & top))),
                          nzcv(x & y, bits, 0, 0)])
        (add64, sub64, and64), (add32, sub32, and32) = flags
        n, v = sub64 >> 3 & 1, sub64 & 1
        hi32 = (sub32 >> 1 & 1) & ~(sub32 >> 2) & 1
        # Then those that write an operand's register again before the flags are read, the last four with what a
        # condition in their own block said of them (LT, HI, VS, CS) above the flags.
        for value in (add64, sub64, and64, add32, sub32, and32, sub64, add32, sub64 | (n ^ v) << 4,
                      sub32 | hi32 << 4, add64 | (add64 & 1) << 4, add64 | (add64 >> 1 & 1) << 4):
            hash_value = ((hash_value ^ value) * 0x100000001b3) & mask
    return f"unknown flags: {hash_value:x}"


# Flags read in a block of their own, whose translation does not know what set them, in either tier.
@pytest.mark.parametrize("threshold", [0, 2])
def test_flags_read_after_a_jump_through_a_register_are_those_of_the_operation(tmp_path, threshold):
    program = build_guest(tmp_path, "engine/unknown_flags.c", base=LOAD_ADDRESS)
    result = run_bare(program, f"-accel tcg,region-threshold={threshold}", regions=[span(program, "flags_after")])
    assert result.stdout.strip() == unknown_flags_model()


def test_random_words_at_every_level_harm_nothing(tmp_path):
    program = build_assembly(tmp_path, Path(__file__).parent / "random_words.S", "armv9-a", random_words_flags())
    with Vm("-M none -cpu max -m 16M -nodefaults", f"-device loader,file={program},cpu-num=0") as vm:
        wait_for_random_words(vm, 0x7f0000, 4, width="g")


# Besides the usual run, short ones with seeds whose words looped on hardware too: one once moved the PC to its
# own address with an immediate operand, which is now out of an immediate's reach; the first word of the other
# set the vector base to the scratch area, and such writes now become NOPs.
@pytest.mark.skipif(not shutil.which("arm-none-eabi-gcc"), reason="needs the bare-metal cross compiler")
@pytest.mark.parametrize("words, seed", [(None, None), (6000, 0x752d0f11), (200, 0x0b73c4e7)])
def test_random_aarch32_words_in_both_instruction_sets_harm_nothing(tmp_path, words, seed):
    program = build_assembly(tmp_path, Path(__file__).parent / "random_words_a32.S",
                             flags=random_words_flags(words, seed), base=0x1c0100, arch="arm")
    with Vm("-M none -cpu cortex-a15 -m 64M -nodefaults", f"-device loader,file={program},cpu-num=0") as vm:
        wait_for_random_words(vm, 0x1c1100, 4, words=words)


@pytest.mark.parametrize("threshold", [0, 2])
def test_a_load_after_a_join_in_a_region_looks_its_page_up(tmp_path, threshold):
    program = build_guest(tmp_path, "engine/region_joins.c", "engine/resume_vectors.S", base=LOAD_ADDRESS)
    result = run_bare(program, f"-accel tcg,region-threshold={threshold}",
                      regions=[span(program, "joined_sum", "joined_resume")])
    assert "region join checks passed" in result.stdout


# Each of the four calls through a register in the region's blocks keeps its own predictions, in the region's parts:
# rewriting a callee or turning the table round takes effect for every one of them.
@pytest.mark.parametrize("threshold", [0, 2, 8])
def test_each_call_of_a_region_follows_rewritten_and_moved_callees(tmp_path, threshold):
    program = build_guest(tmp_path, "engine/region_calls.c", base=LOAD_ADDRESS)
    result = run_bare(program, f"-accel tcg,region-threshold={threshold}", "-trace region_form")
    assert "region call checks passed" in result.stdout
    parts = [int(line.rsplit("parts:", 1)[1]) for line in result.stderr.splitlines() if line.startswith("region_form")]
    assert max(parts, default=0) >= (3 if threshold else 0)


# A run of double arithmetic whose test fails is done again one operation at a time; in a region that way leaves by
# a jump of its own, so that the main line keeps the run's results in vector registers.
@pytest.mark.parametrize("threshold", [0, 2, 8])
def test_runs_of_double_arithmetic_in_a_region_compute_what_the_host_does(tmp_path, threshold):
    program = build_guest(tmp_path, "engine/region_doubles.c", base=LOAD_ADDRESS)
    result = run_bare(program, f"-accel tcg,region-threshold={threshold}", regions=[span(program, "double_pass")])
    assert result.stdout == run_on_host("engine/region_doubles.c")


# A conditional branch just after a comparison that a run's bound settles, which other code of a region comes to with
# flags of its own, by a loop back to it and by a branch forwards that the region joins there: it tests those flags.
@pytest.mark.parametrize("threshold", [0, 2, 8])
def test_a_branch_that_a_comparison_settled_tests_the_flags_of_other_code_that_comes_to_it(tmp_path, threshold):
    program = build_assembly(tmp_path, GUEST_DIR / "engine/settled_flags.S")
    result = run_zova_in_regions([span(program, "loop_round", "loop_done"), span(program, "join_round", "join_done")],
                                 "-M none -cpu cortex-a57 -m 16M -nodefaults -display none",
                                 "-semihosting-config enable=on", f"-device loader,file={program},cpu-num=0",
                                 f"-accel tcg,region-threshold={threshold}", timeout=60)
    assert result.returncode == 0, f"step {result.returncode} failed"

# Accesses through one base before and after a comparison with zero of a double share their page's lookup where the
# block runs on at the conditional branch after it: each way of a branch that the comparison did not settle reads
# its own page, the other way moving the base to the next one.
@pytest.mark.parametrize("threshold", [0, 8])
def test_accesses_across_a_settled_branch_read_the_page_of_the_way_taken(tmp_path, threshold):
    program = build_assembly(tmp_path, GUEST_DIR / "engine/settled_window.S")
    result = run_zova("-M none -cpu cortex-a57 -m 16M -nodefaults -display none", "-semihosting-config enable=on",
                      f"-device loader,file={program},cpu-num=0", f"-accel tcg,region-threshold={threshold}",
                      timeout=60)
    assert result.returncode == 0, f"step {result.returncode} failed"

# Loads through one base share their page's lookup across a store at a register offset between them, which looks its
# own page up: where that store reaches a device that changes what the page reads as, the load after it reads what
# the device now gives.
@pytest.mark.parametrize("threshold", [0, 8])
def test_a_load_after_a_store_to_a_device_between_the_accesses_of_a_page_reads_what_the_device_gives(tmp_path,
                                                                                                    threshold):
    program = build_assembly(tmp_path, GUEST_DIR / "engine/flash_window.S", base=0x40100000)
    result = run_zova("-M virt -cpu cortex-a57 -m 64M -nodefaults -display none", "-semihosting-config enable=on",
                      f"-kernel {program}", f"-accel tcg,region-threshold={threshold}", timeout=60)
    assert result.returncode == 0, f"step {result.returncode} failed"

# A loop of exact products and sums takes the way of its runs one operation at a time every round, since nothing raises
# the inexact flag: in a region that way goes on in the region's copy of the code after the run, so the loop never
# leaves the region, and the block after the run is entered through the loop's lookups only until the first tier's way
# there is chained, however many rounds the program runs. A fault on the copy's store gives the exact state. Where the
# samples of hotness fall moves with every exit request, and on a busy host those come at other times: the block after
# the run may take one on one of its few entries by a lookup, and become a region too.
@pytest.mark.parametrize("threshold", [0, 8, 100])
def test_a_loop_of_exact_doubles_stays_in_its_region(tmp_path, threshold):
    program = build_guest(tmp_path, "engine/region_exact.c", "engine/resume_vectors.S", base=LOAD_ADDRESS)
    loop, store = (symbols(program)[name] for name in ("exact_loop", "exact_store"))
    result = run_bare(program, f"-accel tcg,region-threshold={threshold}", "-trace region_form -trace exec_tb")
    assert "exact region checks passed" in result.stdout
    # The program calls the loop 80 times, for up to 160 rounds each: a loop that left its region every round, or only
    # once in each call, would look that block up far more often.
    lookups = sum(line.split()[0] == "exec_tb" and line.endswith(f" pc={store:#x}")
                  for line in result.stderr.splitlines() if line)
    assert lookups <= 10, lookups
    formed = regions_formed(result.stderr)
    assert threshold == 0 or loop in formed, (hex(loop), formed)


# The region's copy of the code after a run of exact doubles goes on as far as the loop's branch back, however long that
# code is: the loop goes round within its region, and no block ever starts within that code, where a copy cut short
# would leave the region every round and make a hot block, and a region, of its own.
@pytest.mark.parametrize("threshold", [2, 8, 100])
def test_the_copy_after_a_run_goes_on_to_the_loops_branch(tmp_path, threshold):
    program = build_guest(tmp_path, "engine/region_copy.c", base=LOAD_ADDRESS)
    loop, tail, end = (symbols(program)[name] for name in ("long_tail_loop", "long_tail", "long_tail_end"))
    result = run_bare(program, f"-accel tcg,region-threshold={threshold}", covers=[(loop, end)])
    assert "long tail region checks passed" in result.stdout
    within = sorted(hex(pc) for pc in regions_formed(result.stderr) if tail < pc < end)
    assert not within, within


# A loop that counts down with a flag-setting subtraction of a constant and goes round by way of code after its
# region's end stores what it must, and keeps the flags of its last round, in its region as in its block; a fault in
# the middle of a round gives the exact state.
@pytest.mark.parametrize("threshold", [0, 8, 100])
def test_a_counted_loop_of_stores_in_a_region_keeps_its_flags_exact(tmp_path, threshold):
    program = build_guest(tmp_path, "engine/region_zeroing.c", "engine/resume_vectors.S", base=LOAD_ADDRESS)
    loop = symbols(program)["fill_loop"]
    result = run_bare(program, f"-accel tcg,region-threshold={threshold}", "-trace region_form")
    assert "zeroing region checks passed" in result.stdout
    formed = regions_formed(result.stderr)
    assert threshold == 0 or loop in formed, (hex(loop), formed)


# A loop of double arithmetic beyond the windows of its runs' tests is translated again to test its results, in a
# block and in a region, and each rewrite of its code takes effect in that translation, which is then made again.
@pytest.mark.parametrize("threshold", [0, 8])
def test_runs_translated_again_to_test_their_results_follow_rewritten_code(tmp_path, threshold):
    program = build_guest(tmp_path, "engine/double_variant.c", base=LOAD_ADDRESS)
    code = symbols(program)["page_code"]
    result = run_bare(program, f"-accel tcg,region-threshold={threshold}",
                      "-trace variant_form -trace memory_notdirty_write_access")
    assert "double variant checks passed" in result.stdout
    # Each of the nine rounds' code is translated afresh, and comes to test its results: the loop's block, or a region
    # formed from the block after its run, which takes the loop in too. A round's rewrite of the code, which is
    # translated, starts the next round.
    rounds = [0]
    for line in result.stderr.splitlines():
        fields = line.split()
        if fields[:1] == ["memory_notdirty_write_access"] and int(fields[1], 16) // 4096 == code // 4096:
            rounds.append(0)
        elif fields[:1] == ["variant_form"] and code <= int(fields[3].removeprefix("pc:"), 16) < code + 32:
            rounds[-1] += fields[4] == "bits:0x1"
    assert len(rounds) == 9 and all(rounds), (rounds, result.stderr[-3000:])


# A block's count of entries that runs out only after longer than a tenth of a second of the vCPU's own time starts
# again: the function entered a third of a second apart, the vCPU asleep in between, becomes a region only once it is
# called many times in a row. The vCPU's own time is what it ran and slept, so that however long a loaded host keeps
# it off its CPUs, a hot block's count does not start again.
# A count starts where the block is translated, so a sample at the function's first call would find it hot at once.
# At a threshold of 16 the samples are at least 8 entries apart, and the timer's interrupt that wakes the vCPU asks it
# to leave, which sets the next sample that far off: the function, a few blocks after each wake, takes no sample while
# it is entered seldom, and its first sample comes in the calls in a row, after the window, and starts its count
# again. At a threshold of 2 a sample could fall on the first call, wherever the host's threads had made requests.
def test_code_entered_seldom_stays_in_the_first_tier_until_it_runs_often(tmp_path):
    program = build_guest(tmp_path, "engine/region_slow.c", base=0x40100000)
    pc = symbols(program)["slow_step"]
    result = run_zova("-M virt -cpu cortex-a57 -m 64M -nodefaults -display none -accel tcg,region-threshold=16",
                      "-chardev stdio,id=out -semihosting-config enable=on,target=native,chardev=out",
                      f"-kernel {program} -trace region_form -trace region_count_restarted", timeout=60)
    assert "slow region checks passed" in result.stdout, result.stdout[-3000:]
    events = [line.split()[0] for line in result.stderr.splitlines() if f" pc:{pc:#x} " in line]
    assert "region_form" in events and "region_count_restarted" in events[:events.index("region_form")], events


# At a threshold of 1,024 or more, hotness is sampled by the CPU time of the vCPU's thread, at the next test for exit
# requests after each tick of its timer: a loop that goes round itself and a function called through a register are
# still found, as long as the vCPU runs in a mode that regions serve, and compute in their regions what they did
# before. On a busy host the timer fires far less often than its period, so the program takes turns of both until the
# test has seen them formed, or, where none may form, has done as much work as 64 turns.
@pytest.mark.parametrize("options, forms", [("-accel tcg,region-threshold=4096", True),
                                            ("-accel tcg,region-threshold=4096,thread=single", True),
                                            ("-icount shift=0 -accel tcg,region-threshold=4096", False)])
def test_code_entered_often_is_sampled_hot_above_the_spacing_of_the_samples(tmp_path, options, forms):
    program = build_guest(tmp_path, "engine/region_sampled.c", base=LOAD_ADDRESS)
    addresses = symbols(program)
    starts = {addresses["sum_down_loop"], addresses["sampled_step"]}
    assert len(starts) == 2
    with Vm("-M none -cpu max -m 16M -nodefaults -chardev stdio,id=out",
            "-semihosting-config enable=on,target=native,chardev=out", options,
            f"-device loader,file={program},cpu-num=0", "-trace region_form") as vm:

        def running():
            # A failed check ends the program; so does running out of turns.
            if vm.process.poll() is not None:
                vm.fail("the program ended")

        def turns():
            running()
            # The board's RAM starts at 0, so the guest's address is the RAM address too.
            return int(vm.zmp.human(f"xp /1gx {addresses['sampled_turns']:#x}").split()[-1], 16)

        def formed():
            running()
            return regions_formed(vm.output)

        if forms:
            wait_until(lambda: starts <= formed(),
                       lambda: vm.stalled(f"formed {sorted(map(hex, formed()))} after {turns()} turns"))
            # Turns that ran wholly in the regions check their results too.
            since = turns()
            wait_until(lambda: turns() >= since + 2, lambda: vm.stalled(f"stuck after {turns()} turns"))
        else:
            wait_until(lambda: turns() >= 64, lambda: vm.stalled(f"stuck after {turns()} turns"))
            assert not formed()


# A loop's head that the region's translation came to before the branch back to it, through a branch that it ran on
# through or from the code before it, is a start of the region's blocks: the way round stays in the region, and the
# code after the head knows nothing of what came before it, such as the form of the flags that it reads.
@pytest.mark.parametrize("threshold", [0, 2, 8])
def test_loops_back_to_code_translated_earlier_compute_what_c_does(tmp_path, threshold):
    program = build_guest(tmp_path, "engine/region_heads.c", base=LOAD_ADDRESS)
    addresses = symbols(program)
    starts = {name: addresses[name] for name in ("ran_on_loop", "fallen_into_loop", "carried_loop")}
    result = run_bare(program, f"-accel tcg,region-threshold={threshold}", "-trace region_form")
    assert "region head checks passed" in result.stdout
    formed = regions_formed(result.stderr)
    assert threshold == 0 or set(starts.values()) <= formed, (starts, formed)


# A loop entered in the middle, whose test lies before its top, as a compressor's search along a chain is: the region
# runs on into the loop's top and translates the test after it, whose way round goes back to the top. It computes what
# the same search in C does, and a fault on the chain's load in the middle of a search gives the exact state.
@pytest.mark.parametrize("threshold", [0, 8, 100])
def test_a_loop_whose_test_lies_before_its_top_computes_what_c_does_in_a_region(tmp_path, threshold):
    program = build_guest(tmp_path, "engine/region_chain.c", "engine/resume_vectors.S", base=LOAD_ADDRESS)
    search = symbols(program)["chain_search"]
    result = run_bare(program, f"-accel tcg,region-threshold={threshold}", "-trace region_form")
    assert "chain region checks passed" in result.stdout
    formed = regions_formed(result.stderr)
    assert threshold == 0 or any(search <= pc < search + 0x40 for pc in formed), (hex(search), formed)


# A loop entered at its test, which lies after its top, where the region comes to the test first: the loop's way round,
# translated after it, goes on through a copy of the test and back to its top, so that the test's code is in the region
# twice. It computes what the same search in C does, and a fault on the test's load in the copy gives the exact state.
@pytest.mark.parametrize("threshold", [0, 8, 100])
def test_a_loop_entered_at_its_test_goes_round_through_a_copy_of_it(tmp_path, threshold):
    program = build_guest(tmp_path, "engine/region_rotate.c", "engine/resume_vectors.S", base=LOAD_ADDRESS)
    addresses = symbols(program)
    search, test = addresses["chain_search"], addresses["chain_test"]
    result = run_bare(program, f"-accel tcg,region-threshold={threshold}", "-trace region_form -d in_asm")
    assert "rotated region checks passed" in result.stdout
    if threshold:
        # The way round from the top through the test's branch back, and the test once more where the region came to
        # it first.
        body = (search + 8, test + 12)
        rotated = [pc for pc, runs in region_code(result.stderr)
                   if any(first <= body[0] and body[1] <= last for first, last in runs)
                   and any(first == test and test + 12 <= last for first, last in runs)]
        assert rotated, region_code(result.stderr)


# A jump whose chaining stopped following its target from page to page, once its target's block was replaced, no
# longer calls for a chaining at every jump to the page that it was last chained under.
def test_a_jump_that_stopped_chaining_goes_on_without_the_lookup(tmp_path):
    program = build_guest(tmp_path, "engine/prediction_closed.c", base=LOAD_ADDRESS)
    result = run_bare(program, "-trace exec_prediction_chain")
    assert "prediction checks passed" in result.stdout
    chainings = sum(line.startswith("exec_prediction_chain") for line in result.stderr.splitlines())
    # Its runs after the rewrite are 2,000 calls each.
    assert chainings < 200, chainings


# Jumps, calls and returns whose targets' pages have been checked for them follow a move of those pages that only a
# flush of the page that moved announces, also where flushes of other pages came between, and on another CPU that
# goes round a jump there: with one thread for all CPUs, whose blocks check a target's page once, and with one each;
# and with the call's chained jump past the moves that follow each new target at once.
@pytest.mark.parametrize("spend", [0, 1])
@pytest.mark.parametrize("cpus, accel", [(1, "tcg"), (1, "tcg,region-threshold=2"), (2, "tcg,thread=single"),
                                         (2, "tcg")])
def test_predictions_follow_a_move_of_their_targets_page(tmp_path, cpus, accel, spend):
    program = build_guest(tmp_path, "engine/prediction_flush.c", flags=[f"-DCPUS={cpus}", f"-DSPEND_MOVES={spend}"],
                          base=0x40100000)
    # The targets' pages lie in a window of their own.
    output = run_virt(program, "cortex-a57", f"-smp {cpus} -accel {accel}", timeout=60,
                      regions=[(0x8000_0000, 0x8010_0000)])
    assert f"prediction flush checks passed on {cpus} CPUs" in output


# Loads and stores of two pages that take turns in one slot of the TLB, on one CPU, while the other CPU moves one of
# them and invalidates it by page, by address space and whole: with one thread for each CPU and with one for all.
@pytest.mark.parametrize("accel", ["tcg", "tcg,thread=single"])
def test_pages_that_take_turns_in_a_slot_follow_another_cpus_flush(tmp_path, accel):
    program = build_guest(tmp_path, "engine/victim_flush.c", base=0x40100000)
    assert "victim flush checks passed" in run_virt(program, "cortex-a57", f"-smp 2 -accel {accel}")


# A loop that one CPU goes round in a region, reading a page, at a head in the region's middle, while the other CPU
# moves the page and invalidates it on every CPU: by page, by page at the last level, by address space and whole. One
# region must cover the count before the loop and the loop, wherever it formed.
@pytest.mark.parametrize("threshold", [2, 8])
def test_a_loop_in_a_region_reads_the_new_page_soon_after_another_cpus_flush(tmp_path, threshold):
    program = build_guest(tmp_path, "engine/region_flush.c", base=0x40100000)
    output = run_virt_while_working(program, "cortex-a57", f"-smp 2 -accel tcg,region-threshold={threshold}",
                                    covers=[span(program, "read_countdown", "read_out")])
    assert "region flush checks passed" in output


# Two pages that take turns in a slot, each coming back from the victims, around: an access across a page's edge whose
# second page is among the victims, a page unmapped while among them and an alignment that an access to one does not
# meet, which fault with the registers before the access, a watchpoint on one, and one moved between two turns.
def test_accesses_around_pages_that_take_turns_in_a_slot(tmp_path):
    program = build_guest(tmp_path, "engine/victim_edges.c", "engine/resume_vectors.S", base=0x40100000)
    assert "victim edge checks passed" in run_virt(program, "cortex-a57")


# Returns, calls and jumps through a register to tagged addresses go to the untagged ones, and run there untagged,
# whether their predictions held the untagged address or not: with the upper range's tags ignored or not, and in
# regions.
@pytest.mark.parametrize("tbi1, accel", [(0, "tcg"), (1, "tcg"), (0, "tcg,region-threshold=2")])
def test_jumps_to_tagged_addresses_run_untagged(tmp_path, tbi1, accel):
    program = build_guest(tmp_path, "engine/tagged_jumps.c", flags=[f"-DTBI1={tbi1}"], base=0x40100000)
    output = run_virt(program, "cortex-a57", f"-accel {accel}", timeout=60,
                      regions=[span(program, "own_address"), span(program, "call_with_tag")])
    assert f"tagged jump checks passed with TBI1 {tbi1}" in output


# A call through a register on one CPU whose target another CPU maps other code at, under Linux, whose own flushes of
# the page must reach what the calling CPU's jump checked of it: with one thread for each CPU, whose blocks keep a mark
# of their own for each of them, and with one thread for all.
@pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the Linux cross compiler")
@pytest.mark.parametrize("accel", ["tcg", "tcg,thread=single"])
def test_a_call_follows_code_that_another_cpu_maps_at_its_target(tmp_path, accel):
    program = tmp_path / "remapped_target"
    subprocess.run(["aarch64-linux-gnu-gcc", "-static", "-O2", "-Wall", "-Werror", "-pthread",
                    GUEST_DIR / "engine/remapped_target.c", "-o", program], check=True, capture_output=True, text=True)
    with LinuxVm(f"-M virt -cpu cortex-a57 -smp 2 -m 1G -accel {accel}",
                 image=guest_image(files={"/bin/remapped_target": program})) as vm:
        assert vm.run("/bin/remapped_target", timeout=300).splitlines() == ["remapped targets passed"]


# A return at EL3, with the top byte ignored there, to the return address of a call that EL1 made in its upper range,
# which the call's prediction still holds: the return goes where EL3's rule has it, with the top byte cleared.
def test_a_return_at_another_level_untags_its_predicted_address(tmp_path):
    program = build_assembly(tmp_path, GUEST_DIR / "engine/return_across_levels.S")
    result = run_zova("-M none -cpu cortex-a57 -m 16M -nodefaults -display none -d int",
                      "-semihosting-config enable=on", f"-device loader,file={program},cpu-num=0", timeout=30)
    assert result.returncode == 0, f"step {result.returncode} failed; the exceptions taken:\n{result.stderr[-4000:]}"


# Returns to the instruction after a call, an FMOV, where the callee changed whether floating point traps: each goes
# to the block of its own key, not to the one that the call's prediction names, in blocks and in regions.
@pytest.mark.parametrize("accel", ["tcg", "tcg,region-threshold=2"])
def test_a_return_whose_callee_changed_its_key_runs_the_block_of_its_own(tmp_path, accel):
    program = build_assembly(tmp_path, GUEST_DIR / "engine/return_key_change.S")
    result = run_zova_in_regions([span(program, "enabled_round"), span(program, "trapped_round")],
                                 "-M none -cpu cortex-a57 -m 16M -nodefaults -display none",
                                 "-semihosting-config enable=on", f"-device loader,file={program},cpu-num=0",
                                 f"-accel {accel}", timeout=30)
    assert result.returncode == 0, f"step {result.returncode} failed"


# A flush of a page by address reaches the entries of every address space that the TLB keeps aside, the page's
# victims among them.
def test_a_flush_of_a_page_reaches_every_address_space(tmp_path):
    program = build_guest(tmp_path, "engine/space_page_flush.c", base=0x40100000)
    assert "space page flush checks passed" in run_virt(program, "cortex-a57", timeout=60)


# Chained direct jumps to another page follow the page where it maps now: after each kind of flush that reaches it,
# in two address spaces switched without a flush, from one page of code mapped at two addresses, and on one CPU
# while another maps the page elsewhere and flushes it by broadcast, with a thread for each CPU and one for all; and
# so do regions, and a vCPU counted by instructions.
# Built with TARGET_JUMPS, the B and the BL run on into the target's page, which returns by a jump to a register.
@pytest.mark.parametrize("jumps", [False, True])
@pytest.mark.parametrize("cpus, options", [(1, "-accel tcg"), (1, "-accel tcg,region-threshold=2"), (1, "-icount shift=0"),
                                           (2, "-accel tcg"), (2, "-accel tcg,thread=single")])
def test_chained_jumps_to_another_page_follow_where_it_maps(tmp_path, cpus, options, jumps):
    flags = [f"-DCPUS={cpus}"] + (["-DTARGET_JUMPS"] if jumps else [])
    program = build_guest(tmp_path, "engine/remapped_direct_target.c", flags=flags, base=0x40100000)
    # The callers' page and the target's, where the program maps them.
    output = run_virt(program, "cortex-a57", f"-smp {cpus} {options}", timeout=120, regions=[(0x800c_0000, 0x800c_2000)])
    assert f"remapped direct target checks passed on {cpus} CPUs" in output


# Blocks that run on through a B into another page, whose code returns by a jump to a register: a load and a store
# that fault there, an undefined instruction and a hardware breakpoint there each give the state that the same code
# gives entered by a jump to a register, and a loop of such blocks takes the virtual timer's interrupts, each at an
# instruction of the loop with the registers of that point. In blocks, in regions made early and late, and in blocks
# that other vCPUs may run at once.
@pytest.mark.parametrize("options", ["-accel tcg", "-accel tcg,region-threshold=2", "-accel tcg,region-threshold=100",
                                     "-smp 2"])
def test_exceptions_and_interrupts_in_code_run_on_into_another_page_are_exact(tmp_path, options):
    program = build_guest(tmp_path, "engine/run_on_state.c", base=0x40100000)
    callers = [span(program, name) for name in ("run_on_load", "run_on_store", "run_on_undefined", "run_on_watched")]
    assert "run on state checks passed" in run_virt(program, "cortex-a57", options, regions=callers)


# A block that runs on into another page: unmapped and flushed in the middle of a run of calls, the page's code gives
# an instruction abort at the B's target, also where the caller's block is translated while it is unmapped; mapped
# elsewhere, the code there runs; flushed unchanged, the calls go on. A jump to a register there sets BTYPE by
# whether its own page is guarded, not the caller's. With two CPUs, one calls while the other rewrites, moves or
# unmaps the page and flushes it by broadcast, with a thread for each CPU, whose blocks test the page at each run,
# and with one for both.
@pytest.mark.parametrize("cpus, options", [(1, "-accel tcg"), (1, "-accel tcg,region-threshold=2"),
                                           (1, "-accel tcg,region-threshold=100"), (2, "-accel tcg"),
                                           (2, "-accel tcg,region-threshold=2"), (2, "-accel tcg,thread=single")])
def test_code_run_on_into_another_page_follows_its_rewrites_and_mappings(tmp_path, cpus, options):
    program = build_guest(tmp_path, "engine/run_on_remap.c", flags=[f"-DCPUS={cpus}"], base=0x40100000)
    # The caller's page and the next, where the program maps them.
    output = run_virt(program, "max", f"-smp {cpus} {options}", timeout=120, regions=[(0x800c_0000, 0x800c_2000)])
    assert f"run on remap checks passed on {cpus} CPUs" in output


# A page whose guarded bit alone changes, flushed by address with its code as it was, is checked for branch targets
# as it is guarded now: as a call's target, and as the page that a caller's block runs on into or jumps to.
@pytest.mark.parametrize("accel", ["tcg", "tcg,region-threshold=2", "tcg,thread=single"])
def test_a_change_of_a_pages_guarded_bit_alone_takes_effect(tmp_path, accel):
    program = build_guest(tmp_path, "engine/guarded_flip.c", base=0x40100000)
    # The pages that the program maps from its first target on.
    assert "guarded flip checks passed" in run_virt(program, "max", f"-accel {accel}", timeout=60,
                                                    regions=[(0x800c_0000, 0x800c_4000)])


# Jumps chained into a page of a large block follow the block to where it maps now, once a flush of another page of
# the block has ended its translation, also where the TLB's slot of their target had gone to other pages before: a
# direct jump to another page and a call through a register, in blocks and in regions.
@pytest.mark.parametrize("accel", ["tcg", "tcg,region-threshold=2"])
def test_jumps_into_a_large_page_follow_it_after_a_flush_of_another_of_its_pages(tmp_path, accel):
    program = build_guest(tmp_path, "engine/large_page_remap.c", base=0x40100000)
    # The callers' page and the target's page in the large block, where the program maps them.
    assert "large page remap checks passed" in run_virt(program, "cortex-a57", f"-accel {accel}", timeout=60,
                                                        regions=[page(0x800c_0000), page(0x8020_5000)])


# Two CPUs on one thread whose target page of one chained direct jump maps to different code, the second one's turns
# beginning in a page of its own hardware breakpoint: each CPU runs its own code there.
@pytest.mark.parametrize("accel", ["tcg,thread=single", "tcg"])
def test_chained_jumps_follow_each_cpus_mapping_from_a_breakpoint_page(tmp_path, accel):
    program = build_guest(tmp_path, "engine/breakpoint_page_marks.c", base=0x40100000)
    assert "breakpoint page mark checks passed" in run_virt(program, "cortex-a57", f"-smp 2 -accel {accel}", timeout=120)


# A call hands its return the landing of the block after it, from its own code: the block rewritten while the call is
# pending, by the callee itself or by another CPU while the callee waits, is never entered through that landing, and
# the calls after it are chained again to the block that replaces it.
@pytest.mark.parametrize("cpus", [1, 2])
def test_a_return_runs_the_code_rewritten_while_its_call_was_pending(tmp_path, cpus):
    program = build_guest(tmp_path, "engine/return_landing.c", flags=[f"-DCPUS={cpus}"], base=0x40100000)
    assert f"return landing checks passed on {cpus} CPUs" in run_virt(program, "max", f"-smp {cpus}")


# A return that the ring does not serve takes its own prediction, chained off the main line: rewriting the code that
# it returns to, and returning elsewhere, takes effect, in blocks and in regions.
@pytest.mark.parametrize("accel", ["tcg", "tcg,region-threshold=2"])
def test_a_return_that_the_ring_does_not_serve_follows_its_rewritten_targets(tmp_path, accel):
    program = build_guest(tmp_path, "engine/return_unpredicted.c", base=0x40100000)
    targets = symbols(program)["targets"]
    assert "unpredicted return checks passed" in run_virt(program, "cortex-a57", f"-accel {accel}",
                                                          regions=[page(targets), page(targets + 0x1000)])


# A block whose store changes the memory map, which asks the vCPU to leave guest code at once, leaves by a side exit
# not chained yet: the jump is chained before the vCPU leaves, as it would be without the request, and the later calls
# take it chained. Left unchained, the jump would go through a lookup once more at the next call; where such requests
# come when the host's threads make them, that would be a lookup more or less from run to run.
@pytest.mark.parametrize("accel", ["tcg", "tcg,thread=single"])
def test_a_jump_that_leaves_where_an_exit_request_is_pending_is_chained(tmp_path, accel):
    program = build_guest(tmp_path, "engine/exit_at_jump.c", base=0x40100000)
    addresses = symbols(program)
    output = run_zova(f"-M virt -cpu cortex-a57 -m 64M -nodefaults -display none -accel {accel}",
                      "-chardev stdio,id=out -semihosting-config enable=on,target=native,chardev=out",
                      f"-kernel {program} -trace exec_tb -trace exec_tb_exit", timeout=60)
    assert "exit at jump checks passed" in output.stdout, output.stdout[-3000:]
    events = [line.split() for line in output.stderr.splitlines() if line.startswith("exec_tb")]
    calls = {fields[1] for fields in events
             if fields[0] == "exec_tb" and fields[2] == f"pc={addresses['remap_and_exit']:#x}"}
    # Every way out of the block but the test for exit requests, which leaves before its first instruction.
    exits = sum(fields[0] == "exec_tb_exit" and fields[1] in calls and fields[2] != "flags=0xf" for fields in events)
    lookups = sum(fields[0] == "exec_tb" and fields[2] == f"pc={addresses['exit_target']:#x}" for fields in events)
    assert calls and exits == 1, (exits, lookups)
