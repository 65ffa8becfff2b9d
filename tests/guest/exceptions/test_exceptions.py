"""Exception entry, routing and return, in a bare-metal program on the empty board.

The program ends the emulator through PSCI when all its checks passed, and otherwise through semihosting, with the
number of the failed step as the exit status."""

import shutil
from pathlib import Path

import pytest
from harness.guests import build_assembly, check_in_regions, in_regions, span, symbols
from harness.vm import run_zova

HERE = Path(__file__).parent
pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")


@pytest.mark.parametrize("model", ["cortex-a57", "cortex-a53", "max", "a64fx"])
def test_entry_routing_and_return_at_each_level(tmp_path, model):
    check_entry_routing_and_return(tmp_path, model)


def test_entry_routing_and_return_when_counted(tmp_path):
    """A counted run takes a system call from the main loop, where every other run enters it from its block."""
    check_entry_routing_and_return(tmp_path, "max", "-icount shift=0")


def check_entry_routing_and_return(tmp_path, model, *options):
    program = build_assembly(tmp_path, HERE / "aarch64.S")
    result = run_zova("-M none -m 16M -nodefaults -display none -d int", *options,
                      "-semihosting-config enable=on,userspace=on", f"-cpu {model},psci-conduit=1",
                      f"-device loader,file={program},cpu-num=0")
    assert result.returncode == 0, f"step {result.returncode} failed; the exceptions taken:\n{result.stderr[-4000:]}"
    # The last call is the PSCI one that ended the run, from EL1.
    assert result.stderr.rstrip().endswith("...handled as PSCI call"), result.stderr[-2000:]


@pytest.mark.skipif(not shutil.which("arm-none-eabi-gcc"), reason="needs the bare-metal cross compiler")
@pytest.mark.parametrize("model", ["cortex-a15", "cortex-a7", "cortex-a9", "cortex-a8"])
def test_external_aborts_reach_monitor_mode_from_every_mode(tmp_path, model):
    program = build_assembly(tmp_path, HERE / "aarch32.S", "armv7ve", arch="arm")
    result = run_zova("-M none -m 16M -nodefaults -display none -d int",
                      "-semihosting-config enable=on,userspace=on", f"-cpu {model}",
                      f"-device loader,file={program},cpu-num=0", timeout=30)
    assert result.returncode == 0, f"step {result.returncode} failed; the exceptions taken:\n{result.stderr[-4000:]}"


def test_entry_and_return_set_the_pstate_controls_as_the_architecture_says(tmp_path):
    """PAN, UAO, DIT, SSBS and TCO on entry to EL1 and EL2, in and out of the host regime and from AArch32, and on
    return; the BTYPE that a breakpoint instruction saves; and the illegal returns to a higher level and, under TGE,
    to EL1."""
    program = build_assembly(tmp_path, HERE / "pstate.S", "armv8.5-a+memtag", base=0x40100000)
    # The virt board, whose tag memory lets max keep MTE, and with it TCO.
    result = run_zova("-M virt,secure=on,virtualization=on,mte=on -m 256M -nodefaults -display none -d int",
                      "-semihosting-config enable=on,userspace=on", "-cpu max",
                      f"-device loader,file={program},cpu-num=0")
    assert result.returncode == 0, f"step {result.returncode} failed; the exceptions taken:\n{result.stderr[-4000:]}"


@pytest.mark.parametrize("model", ["max", "cortex-a57"])
def test_aarch32_el0_exceptions_have_their_syndromes_at_an_aarch64_el1(tmp_path, model):
    """BKPT, SVC and UDF of both lengths, hardware breakpoints, watchpoints, a software step and an alignment fault
    of AArch32 EL0, each with its whole syndrome, IL among it, its return address and its fault address; the timer,
    counter and PMU traps that CNTKCTL_EL1 and PMUSERENR_EL0 take to EL1; what TGE takes to EL2 with EL1 in AArch32,
    an alignment fault in EL2's own format among it; and, where the model has VHE, the traps that the host regime
    takes to EL2."""
    program = build_assembly(tmp_path, HERE / "aarch32_el0.S")
    result = run_zova("-M none -m 16M -nodefaults -display none -d int",
                      "-semihosting-config enable=on,userspace=on", f"-cpu {model}",
                      f"-device loader,file={program},cpu-num=0")
    assert result.returncode == 0, f"step {result.returncode} failed; the exceptions taken:\n{result.stderr[-4000:]}"


@pytest.mark.parametrize("model", ["max", "cortex-a57"])
def test_software_steps_of_el0_say_what_they_stepped(tmp_path, model):
    """And with MDCR_EL2.TDE EL0's steps, breakpoint instructions of A64 and AArch32, hardware breakpoints and
    watchpoints go to EL2."""
    program = build_assembly(tmp_path, HERE / "step.S")
    result = run_zova("-M none -m 16M -nodefaults -display none -d int",
                      "-semihosting-config enable=on,userspace=on", f"-cpu {model}",
                      f"-device loader,file={program},cpu-num=0")
    assert result.returncode == 0, f"step {result.returncode} failed; the exceptions taken:\n{result.stderr[-4000:]}"


ARMV7 = ["cortex-a15", "cortex-a7", "cortex-a9", "cortex-a8"]


@pytest.mark.skipif(not shutil.which("arm-none-eabi-gcc"), reason="needs the bare-metal cross compiler")
@pytest.mark.parametrize("model", ARMV7 + ["max", "cortex-a57"])
def test_aarch32_exceptions_save_the_it_state_and_each_mode_keeps_its_registers(tmp_path, model):
    """The Thumb bit and IT state that SVC, an undefined instruction and the aborts save in the SPSR and that their
    returns restore; FIQ's r8-r12 and the SP, LR and SPSR of every mode through CPS, MSR, banked MRS and MSR and
    exception entry; and Hyp mode's ELR_hyp, SPSR_hyp and SP_hyp. On the ARMv8 models the program runs at an
    AArch32 EL1 under an AArch64 EL3, which has no Monitor mode."""
    if model in ARMV7:
        program = build_assembly(tmp_path, HERE / "aarch32_state.S", "armv7ve", arch="arm")
        machine, loaders = "-M none -m 16M", [f"-device loader,file={program},cpu-num=0"]
    else:
        program = build_assembly(tmp_path, HERE / "aarch32_state.S", "armv8-a", base=0x40100000, arch="arm",
                                 flags=["-Wa,--defsym,UNDER_AARCH64_EL3=1"])
        enter = build_assembly(tmp_path, HERE.parent / "sweep/enter_a32.S", base=0x40ff0000)
        machine, loaders = "-M virt,secure=on -m 256M", [f"-device loader,file={program}",
                                                         f"-device loader,file={enter},cpu-num=0"]
    result = run_zova(f"{machine} -nodefaults -display none -d int", "-semihosting-config enable=on,userspace=on",
                      f"-cpu {model}", *loaders, timeout=30)
    assert result.returncode == 0, f"step {result.returncode} failed; the exceptions taken:\n{result.stderr[-4000:]}"


@pytest.mark.skipif(not shutil.which("arm-none-eabi-gcc"), reason="needs the bare-metal cross compiler")
@pytest.mark.parametrize("model", ["cortex-a15", "cortex-a7", "max", "cortex-a57"])
def test_aarch32_user_mode_traps_to_hyp_mode_under_tge(tmp_path, model):
    """Supervisor calls, an undefined instruction and the aborts of User mode under HCR.TGE at the Hyp Trap vector,
    with HSR in Hyp mode's own format, the return address, SPSR_hyp, the fault addresses and the masks and instruction
    set of the handler; on ARMv8, where the program starts in Hyp mode under an AArch64 EL3, an ERET to a mode that
    Hyp mode cannot return to, which leaves PSTATE.IL set for the next instruction."""
    if model.startswith("cortex-a") and model != "cortex-a57":
        program = build_assembly(tmp_path, HERE / "aarch32_hyp.S", "armv7ve", arch="arm",
                                 flags=["-Wa,--defsym,IL=0"])
        machine, loaders = "-M none -m 16M", [f"-device loader,file={program},cpu-num=0"]
    else:
        program = build_assembly(tmp_path, HERE / "aarch32_hyp.S", "armv8-a", base=0x40100000, arch="arm",
                                 flags=["-Wa,--defsym,IN_HYP=1", f"-Wa,--defsym,IL={1 << 25}"])
        enter = build_assembly(tmp_path, HERE.parent / "sweep/enter_a32.S", base=0x40ff0000,
                               flags=["-Wa,--defsym,HYP=1"])
        machine, loaders = "-M virt,secure=on,virtualization=on -m 256M", [
            f"-device loader,file={program}", f"-device loader,file={enter},cpu-num=0"]
    result = run_zova(f"{machine} -nodefaults -display none -d int", "-semihosting-config enable=on,userspace=on",
                      f"-cpu {model}", *loaders, timeout=30)
    assert result.returncode == 0, f"step {result.returncode} failed; the exceptions taken:\n{result.stderr[-4000:]}"


@pytest.mark.parametrize("model", ["max", "cortex-a57"])
def test_system_calls_reach_their_vectors_through_breakpoints_and_steps(tmp_path, model):
    """Rounds of the same system calls to EL1, to EL2 under a host kernel and from a page's last word; a hardware
    breakpoint on the vector, which EL2 takes before the vector runs; a software step of the call; a handler that
    rewrites its caller's code; a vector that cannot be fetched. A counted run takes the calls from the main loop,
    any other from their blocks: both log the same exceptions."""
    program = build_assembly(tmp_path, HERE / "svc_vector.S")
    logs = []
    for options in ([], ["-icount", "shift=0"]):
        result = run_zova("-M none -m 16M -nodefaults -display none -d int", *options,
                          "-semihosting-config enable=on,userspace=on", f"-cpu {model}",
                          f"-device loader,file={program},cpu-num=0")
        assert result.returncode == 0, f"step {result.returncode} failed:\n{result.stderr[-4000:]}"
        logs.append(result.stderr)
    assert logs[0] == logs[1]


@pytest.mark.parametrize("model", ["max", "cortex-a57"])
def test_an_interrupt_that_an_unmask_lets_in_is_taken_before_the_next_instruction(tmp_path, model):
    """A virtual IRQ pending while masked, taken after DAIFClr of I, DAIFClr of all four masks, MSR DAIF of a register
    and an unmask after a mask, each time with the next instruction's address as its return address; masks and
    unmasks with nothing pending, which go on within one block; and the software step that an unmask of debug
    exceptions begins under MDSCR_EL1.SS. A counted run takes the interrupts from the main loop, any other from the
    unmask's block: both log the same exceptions."""
    program = build_assembly(tmp_path, HERE / "unmask.S")
    logs = []
    for options in (["-d", "int,in_asm"], ["-d", "int", "-icount", "shift=0"]):
        log = tmp_path / "log.txt"
        result = run_zova("-M none -m 16M -nodefaults -display none", *options, "-D", log,
                          "-semihosting-config enable=on,userspace=on", f"-cpu {model}",
                          f"-device loader,file={program},cpu-num=0")
        text = log.read_text()
        assert result.returncode == 0, f"step {result.returncode} failed; the exceptions taken:\n{text[-4000:]}"
        logs.append([line for line in text.splitlines() if line.startswith(("Taking exception", "..."))])
        if "in_asm" in options[1]:
            blocks = translated_ranges(text)
    assert logs[0] == logs[1]
    assert sum(line.startswith("Taking exception 14") for line in logs[0]) == 4
    addresses = symbols(program)
    first, last = addresses["one_block"], addresses["one_block_end"]
    assert any(start <= first and last < end for start, end in blocks), \
        f"no block from {first:#x} to {last:#x}: {[(hex(s), hex(e)) for s, e in blocks]}"


@pytest.mark.parametrize("options", [[], ["-accel", "tcg,region-threshold=2"], ["-icount", "shift=0"]])
def test_unmasks_in_hot_loops_leave_with_the_state_of_their_round(tmp_path, options):
    """Loops that unmask each round, with nothing pending, with a fault after the unmask, and with an IRQ pending that
    each unmask lets in, some with more unmasks in a round than a block goes on after: the counts, flags and return
    addresses are exact, in blocks, in regions and counted."""
    program = build_assembly(tmp_path, HERE / "unmask_loop.S")
    log = tmp_path / "log.txt"
    # Each loop of one unmask is within a region, where it unmasks, faults and takes its IRQs; regions form in those
    # of six, which go on past the unmasks that one translation goes on after.
    loops = [span(program, name, name.replace("loop", "done")) for name in ("quiet_loop", "fault_loop", "clear_loop",
                                                                            "msr_loop")]
    rounds_of_six = [span(program, f"six_unmasks_{taken}", f"six_unmasks_done_{taken}") for taken in (0, 1)]
    tracing = in_regions(options, rounds_of_six, loops, logged=["int"])
    result = run_zova("-M none -m 16M -nodefaults -display none -d int", *options, *tracing, "-D", log,
                      "-semihosting-config enable=on,userspace=on", "-cpu max",
                      f"-device loader,file={program},cpu-num=0")
    assert result.returncode == 0, f"step {result.returncode} failed; the exceptions taken:\n{log.read_text()[-4000:]}"
    if tracing:
        check_in_regions(log.read_text(), rounds_of_six, loops)


def test_unmasks_in_hot_loops_replay_as_recorded(tmp_path):
    """A recorded run of the loops, and its replay, pass their checks and take the same exceptions."""
    program = build_assembly(tmp_path, HERE / "unmask_loop.S")
    logs = []
    for mode in ("record", "replay"):
        log = tmp_path / f"{mode}.txt"
        result = run_zova("-M none -m 16M -nodefaults -display none -d int", "-D", log,
                          f"-icount shift=auto,rr={mode},rrfile={tmp_path / 'events'}",
                          "-semihosting-config enable=on,userspace=on", "-cpu max",
                          f"-device loader,file={program},cpu-num=0")
        text = log.read_text()
        assert result.returncode == 0, f"{mode}: step {result.returncode} failed; the exceptions taken:\n{text[-4000:]}"
        logs.append([line for line in text.splitlines() if line.startswith(("Taking exception", "..."))])
    assert logs[0] == logs[1]


def translated_ranges(log):
    """The guest addresses of each block that a log of `-d in_asm` shows, as (start, end) of each run of words."""
    ranges = []
    for block in log.split("IN:")[1:]:
        start = address = None
        for line in block.splitlines():
            if line.startswith("0x") and line.rstrip().endswith(":"):
                if start is not None:
                    ranges.append((start, address))
                start = address = int(line.split(":")[0], 16)
            elif line.startswith("OBJD-T:") and address is not None:
                address += len(line.split(":", 1)[1].strip()) // 2
        if start is not None:
            ranges.append((start, address))
    return ranges


@pytest.mark.parametrize("cpu, flags", [("max", []),
                                        ("max,has_el2=off,has_el3=off", ["-Wa,--defsym,ONLY_EL1=1"])])
def test_key_registers_trap_to_the_levels_whose_controls_say_so(tmp_path, cpu, flags):
    """The pointer authentication keys at EL1, Secure EL1, EL2 with and without a host kernel and EL3, under each
    of HCR_EL2.APK and SCR_EL3.APK; and at EL1 of a CPU with neither EL2 nor EL3, where nothing traps them."""
    program = build_assembly(tmp_path, HERE / "key_access.S", "armv8.3-a", flags=flags)
    result = run_zova("-M none -m 16M -nodefaults -display none -d int",
                      "-semihosting-config enable=on,userspace=on", f"-cpu {cpu}",
                      f"-device loader,file={program},cpu-num=0")
    assert result.returncode == 0, f"step {result.returncode} failed; the exceptions taken:\n{result.stderr[-4000:]}"
