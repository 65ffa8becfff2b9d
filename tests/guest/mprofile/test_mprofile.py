"""Cortex-M programs built with the C library, on the MPS2 boards: semihosting, the UART, exceptions and lockup."""

import re
import shutil
import subprocess

import pytest
from harness.ports import listening_process
from harness.guests import GUEST_DIR, build_assembly, random_words_flags, wait_for_random_words
from harness.vm import ZOVA, Vm, run_zova
from harness import waiting

pytestmark = pytest.mark.skipif(not shutil.which("arm-none-eabi-gcc"), reason="needs the bare-metal cross compiler")

HERE = GUEST_DIR / "mprofile"


def build(tmp_path, *sources, cpu="cortex-m3", flags=(), link=("-Wl,--section-start=.vectors=0",)):
    program = tmp_path / (sources[0].split("/")[-1].removesuffix(".c") + ".elf")
    subprocess.run(["arm-none-eabi-gcc", f"-mcpu={cpu}", "-mthumb", *flags, "-O1", "-g", "--specs=rdimon.specs",
                    *(str(GUEST_DIR / s) for s in sources), *link, "-o", str(program)], check=True)
    return program


def secure_link(stack_top):
    """Boards whose CPU starts in Secure state, with its vector table at 0x10000000."""
    return (f"-DSTACK_TOP={stack_top:#x}", "-Wl,--section-start=.vectors=0x10000000", "-Wl,-Ttext-segment=0x10000400",
            "-Wl,-z,max-page-size=0x400", "-Wl,--no-warn-rwx-segments")


def run(program, *arguments, board="mps2-an385"):
    return run_zova(f"-M {board} -nodefaults -display none -kernel {program}", *arguments)


@pytest.mark.parametrize("board, cpu, stack_top", [
    ("mps2-an385", "cortex-m3", None), ("mps2-an386", "cortex-m4", None), ("mps2-an500", "cortex-m7", None),
    ("mps2-an511", "cortex-m3", None),
    # The secure view of the subsystem's SRAM: one bank of 32 KiB, or four.
    ("mps2-an505", "cortex-m33", 0x30008000), ("mps2-an521", "cortex-m33", 0x30020000),
    # Vectors and code in the instruction TCM at 0, the stack at the top of the data TCM.
    ("mps3-an547", "cortex-m55", 0x20080000)])
def test_a_c_library_program_on_each_board(tmp_path, board, cpu, stack_top):
    # The start-up code takes its stack, heap and arguments from semihosting calls.
    if board == "mps3-an547":
        link = (f"-DSTACK_TOP={stack_top:#x}", "-Wl,--section-start=.vectors=0")
    else:
        link = secure_link(stack_top) if stack_top else ("-Wl,--section-start=.vectors=0",)
    program = build(tmp_path, "semihosting/libc_program.c", "mprofile/vectors.c", cpu=cpu, link=link)
    output = tmp_path / "out.txt"
    result = run(program, f"-semihosting-config enable=on,target=native,arg=prog,arg={output},arg=world",
                 board=board)
    assert result.returncode == 7, result.stdout + result.stderr
    assert result.stdout == f"argc=3 [prog] [{output}] [world]\nread back: hello world\n"
    assert output.read_text() == "hello world\n"


@pytest.mark.parametrize("board", ["mps2-an505", "mps2-an521", "mps3-an524"])
def test_the_c_library_finds_its_heap_behind_a_protection_controller(tmp_path, board):
    # No stack of the program's own: the start-up code takes the one that semihosting reports, in the RAM that
    # the board's memory protection controllers let the Secure CPU reach.
    link = ("-Wl,--section-start=.vectors=0x10000000", "-Wl,-Ttext-segment=0x10000400", "-Wl,-z,max-page-size=0x400",
            "-Wl,--no-warn-rwx-segments")
    program = build(tmp_path, "semihosting/libc_program.c", "mprofile/vectors.c", cpu="cortex-m33", link=link)
    output = tmp_path / "out.txt"
    result = run(program, f"-semihosting-config enable=on,target=native,arg=prog,arg={output},arg=world",
                 board=board)
    assert result.returncode == 7, result.stdout + result.stderr
    assert result.stdout == f"argc=3 [prog] [{output}] [world]\nread back: hello world\n"


@pytest.mark.parametrize("board, vectors, sram", [("musca-a", 0x10200000, 0x00000000),
                                                  ("musca-b1", 0x10000000, 0x0a400000)])
def test_a_c_library_program_runs_from_the_flash_of_a_musca_board(tmp_path, board, vectors, sram):
    # Vectors and text in the flash, data in the board's SRAM behind its protection controller: the largest RAM the
    # Secure CPU reaches, so the heap that semihosting reports lies beyond the program's data.
    link = (f"-Wl,--section-start=.vectors={vectors:#x}", f"-Wl,-Ttext-segment={vectors + 0x400:#x}",
            f"-Wl,-Tdata={sram:#x}", "-Wl,-z,max-page-size=0x400", "-Wl,--no-warn-rwx-segments")
    program = build(tmp_path, "semihosting/libc_program.c", "mprofile/vectors.c", cpu="cortex-m33", link=link)
    output = tmp_path / "out.txt"
    result = run(program, f"-semihosting-config enable=on,target=native,arg=prog,arg={output},arg=world",
                 board=board)
    assert result.returncode == 7, result.stdout + result.stderr
    assert result.stdout == f"argc=3 [prog] [{output}] [world]\nread back: hello world\n"
    assert output.read_text() == "hello world\n"


@pytest.mark.parametrize("board, vectors", [("musca-a", 0x10200000), ("musca-b1", 0x10000000)])
def test_a_program_runs_from_the_flash_of_a_musca_board(tmp_path, board, vectors):
    # Linked at the secure alias of the flash, where the board's initial vector table address points.
    program = tmp_path / "bare.elf"
    subprocess.run(["arm-none-eabi-gcc", "-mcpu=cortex-m33", "-mthumb", "-O1", "-nostdlib", "-ffreestanding",
                    str(HERE / "bare.c"), f"-Wl,--section-start=.vectors={vectors:#x}",
                    f"-Wl,-Ttext={vectors + 0x100:#x}", "-Wl,-e,reset", "-o", str(program)], check=True)
    result = run(program, "-semihosting", board=board)
    assert result.returncode == 3, result.stdout + result.stderr
    assert "hello from the flash\n" in result.stderr  # the semihosting console, without a chardev of its own


def test_a_lockup_stops_the_cpu_and_not_the_machine(tmp_path):
    program = build(tmp_path, "mprofile/lockup.c")
    with Vm(f"-M mps2-an385 -nodefaults -semihosting -kernel {program} -S") as vm:
        reason = "Lockup: can't escalate 3 to HardFault (current priority -1)"
        vm.zmp("cont")
        for again in (False, True):  # A reset starts the program again, and it locks up again.
            if again:
                vm.zmp("system_reset")
            assert vm.zmp.wait_event("CPU_LOCKUP") == {"cpu-index": 0, "reason": reason}
            assert vm.zmp("query-status")["status"] == "running"
            # The CPU waits at the lockup address, still in its HardFault handler.
            registers = vm.zmp.human("info registers")
            assert "R15=effffffe" in registers and "XPSR=" in registers and " handler" in registers
        assert vm.output.count("before the fault\nin HardFault\n") == 2 and "not reached" not in vm.output


def test_the_nvic_traces_each_escalation_to_hardfault(tmp_path):
    program = build(tmp_path, "mprofile/lockup.c")
    with Vm(f"-M mps2-an385 -nodefaults -semihosting -kernel {program} -S", "-trace 'nvic_escalate_*'") as vm:
        vm.zmp("cont")
        vm.zmp.wait_event("CPU_LOCKUP")
        # A UsageFault while UsageFault is disabled, then one in the HardFault handler, whose priority is higher.
        assert ("before the fault\n"
                "nvic_escalate_disabled NVIC escalating irq 6 to HardFault: disabled\n"
                "in HardFault\n"
                "nvic_escalate_prio NVIC escalating irq 6 to HardFault: insufficient priority 0 >= -1\n") in vm.output


def test_an_empty_flash_locks_up(tmp_path):
    # Vectors of zeros: a PC of 0 without the Thumb bit faults at once, and so does the HardFault handler.
    with Vm("-M microbit -nodefaults -S") as vm:
        vm.zmp("cont")
        assert vm.zmp.wait_event("CPU_LOCKUP")["reason"].startswith("Lockup: can't escalate 3 to HardFault")
        assert vm.zmp("query-status") == {"status": "running", "singlestep": False, "running": True}


def test_exceptions_keep_their_priorities(tmp_path):
    program = build(tmp_path, "mprofile/exceptions.c")
    uart = tmp_path / "uart0.txt"
    result = run(program, "-semihosting", f"-serial file:{uart}")
    assert result.returncode == 5, result.stdout + result.stderr
    assert uart.read_text() == "uart0 says hello\n"
    # SVC; SysTick, preempted by the external interrupt; then PendSV once SysTick returned.
    assert result.stdout == "order: 11 15 16 151 152 14\n"


# The lines that the frames program prints on every Cortex-M with the Main extension: the stacked registers and
# xPSR (bit 9 for the padding word), EXC_RETURN for the main stack, the process stack and a nested exception, a
# tail-chain on the same frame, and the fault status registers as the architecture defines their bits.
FRAMES = [
    "aligned: exception 11 exc_return fffffff9 frame 32 below sp, registers 1, return address 1, xpsr 81000000, "
    "restored 1, sp kept 1",
    "padded: exception 11 exc_return fffffff9 frame 36 below sp, registers 1, return address 1, xpsr 81000200, "
    "restored 1, sp kept 1",
    "process stack: exception 11 exc_return fffffffd frame 32 below sp, registers 1, return address 1, "
    "xpsr 81000000, restored 1, sp kept 1",
    "process stack frame in its stack 1",
    "nested: 2 entries, 11 then 6, exc_return fffffff1, stacked ipsr 11, cfsr 00010000",
    "chained: 2 entries, 11 then 14, exc_return fffffff9, same frame 1, stacked r0 600d, restored r0 600d",
    "undefined: 1 entries, exception 6, cfsr 00010000, hfsr 00000000",  # UNDEFINSTR
    # INVSTATE at the target, wherever it lies: no A32 instruction runs, and no PC alignment fault is taken.
    "invalid state: 1 entries, exception 6, cfsr 00020000, at target 1, t 0",
    "invalid state, halfword: 1 entries, exception 6, cfsr 00020000, at target 1, t 0",
    "divide by zero: 1 entries, exception 6, cfsr 02000000, hfsr 00000000",  # DIVBYZERO
    "unaligned word: 1 entries, exception 6, cfsr 01000000, hfsr 00000000",  # UNALIGNED
    "unaligned pair: 1 entries, exception 6, cfsr 01000000, hfsr 00000000",
    "no coprocessor: 1 entries, exception 6, cfsr 00080000, hfsr 00000000",  # NOCP
    "bus error: 1 entries, exception 5, cfsr 00008200, hfsr 00000000, bfar 1",  # PRECISERR, BFARVALID
    "forced bus error: 1 entries, exception 3, cfsr 00008200, hfsr 40000000, bfar 1",  # and FORCED
    "fetch bus error: 1 entries, exception 5, cfsr 00000100, hfsr 00000000",  # IBUSERR
    "fetch execute never: 1 entries, exception 4, cfsr 00000001, hfsr 00000000",  # IACCVIOL
    # STKERR, with no frame stored and none to read; the SVC is tail-chained from the BusFault's return.
    "stacking bus error: 2 entries, 5 then 11, cfsr 00001000, exc_return fffffffd then fffffffd, frame 20 below psp, "
    "returned r0 600d",
    "return to the wrong mode: 2 entries, 11 then 6, cfsr 00040000, exc_return fffffff9, same frame 1, "
    "stacked ipsr 11, restored r0 600d",  # INVPC
    "return with zero high bits: 1 entries, restored r0 600d",
    "invalid return: 2 entries, 11 then 6, cfsr 00040000, restored r0 600d",  # INVPC
    # IT state 0x14 (the instruction after the SVC) and 0x0c (the load itself); the returns run the rest of the block
    # under its conditions.
    "it svc: 1 entries, stacked it 1400, skipped 0, run 1",
    "it load: 1 entries, exception 5, stacked it 0c00, skipped 0, run 1, loaded 1",
]


@pytest.mark.parametrize("board, cpu, stack_top, unmapped_code, features", [
    ("mps2-an385", "cortex-m3", None, None, ""), ("mps2-an386", "cortex-m4", None, None, ""),
    ("mps2-an500", "cortex-m7", None, None, ""), ("mps2-an505", "cortex-m33", 0x30008000, 0x3f000000, ""),
    ("mps3-an547", "cortex-m55", 0x20080000, 0x3f000000, ""),
    # What the user switches off stays off, also where the board hands its CPUs their features itself.
    ("mps2-an386", "cortex-m4", None, None, "dsp=off"),
    ("mps2-an505", "cortex-m33", 0x30008000, 0x3f000000, "dsp=off"),
    ("mps2-an505", "cortex-m33", 0x30008000, 0x3f000000, "vfp=off")])
def test_exception_frames_exc_return_and_fault_status(tmp_path, board, cpu, stack_top, unmapped_code, features):
    if board == "mps3-an547":
        link = (f"-DSTACK_TOP={stack_top:#x}", "-Wl,--section-start=.vectors=0")
    else:
        link = secure_link(stack_top) if stack_top else ("-Wl,--section-start=.vectors=0",)
    defines = (f"-DUNMAPPED_CODE={unmapped_code:#x}",) if unmapped_code else ()
    # The C library of Armv7E-M runs DSP instructions of its own; without them, the Armv7-M one.
    program = build(tmp_path, "mprofile/frames.c", cpu="cortex-m3" if (cpu, features) == ("cortex-m4", "dsp=off") else cpu,
                    flags=defines, link=link)
    result = run(program, "-semihosting", *([f"-cpu {cpu},{features}"] if features else []), board=board)
    assert result.returncode == 5, result.stdout + result.stderr
    # Armv8-M: a frame below PSPLIM stores nothing and leaves PSP at the limit; the UsageFault STKOF comes first, and
    # the SVC stays pending.
    # The instructions that each model has run; the others are undefined (UNDEFINSTR), or, on the Cortex-M3, which has
    # no FP unit, a NOCP UsageFault. The DSP extension, then the FP unit's double and single precision and the
    # instructions that Armv8 added to it, then Armv8-M's.
    faults = {"cortex-m3": (16, 4, 4, 4, 5), "cortex-m4": (0, 4, 0, 4, 5), "cortex-m7": (0, 0, 0, 0, 5),
              "cortex-m33": (0, 4, 0, 0, 0), "cortex-m55": (0, 0, 0, 0, 0)}[cpu]
    if features == "dsp=off":
        faults = (16,) + faults[1:]
    elif features == "vfp=off":
        faults = faults[:1] + (4, 4, 4) + faults[4:]
    undefined, no_fp = "00010000", "00080000"
    fp_fault = no_fp if cpu == "cortex-m3" or features == "vfp=off" else undefined
    groups = [("dsp", undefined), ("double", fp_fault), ("single", fp_fault), ("armv8 fp", fp_fault),
              ("armv8-m", undefined)]
    forms = [f"{name} forms: {count} entries, cfsr {status if count else '00000000'}"
             for (name, status), count in zip(groups, faults)]
    v8 = ["stacking mpu fault: 2 entries, 4 then 11, cfsr 00000010, exc_return fffffffd then fffffffd, "
          "frame 20 below psp, returned r0 600d",  # MSTKERR
          "stack limit: cfsr 00100000, psp at its limit 1, stored 0, svc pending 1"]
    assert result.stdout.splitlines() == FRAMES + forms + (v8 if cpu in ("cortex-m33", "cortex-m55") else [])


def test_interrupts_inside_it_blocks_return_to_the_rest_of_the_block(tmp_path):
    # One instruction to a block, so that SysTick can fall between any two instructions of an IT block.
    program = build(tmp_path, "mprofile/it_interrupts.c")
    result = run(program, "-semihosting", "-singlestep")
    assert result.returncode == 4, result.stdout + result.stderr
    assert result.stdout.splitlines() == [
        "interrupts inside it blocks 1, every instruction that had to run ran 1, every one to skip skipped 1"]


def test_exception_frames_and_faults_of_armv6_m(tmp_path):
    # The micro:bit's Cortex-M0: code in its flash, data in its RAM, and no C library.
    program = tmp_path / "frames_v6m.elf"
    subprocess.run(["arm-none-eabi-gcc", "-mcpu=cortex-m0", "-mthumb", "-O1", "-g", "-nostdlib", "-ffreestanding",
                    str(HERE / "frames_v6m.c"), "-Wl,--section-start=.vectors=0", "-Wl,-Ttext-segment=0x400",
                    "-Wl,-z,max-page-size=0x400", "-Wl,-Tbss=0x20000000", "-Wl,--no-warn-rwx-segments", "-Wl,-e,0",
                    "-lgcc", "-o", str(program)], check=True)
    result = run_zova("-M microbit -display none -nodefaults", "-semihosting-config enable=on", "-kernel", program,
                      "-d int", timeout=30)
    assert result.returncode == 0, f"step {result.returncode} failed:\n{result.stderr[-3000:]}"


def test_nvic_traces_follow_each_exception_from_pending_to_complete(tmp_path):
    program = build(tmp_path, "mprofile/exceptions.c")
    result = run(program, "-semihosting", f"-serial file:{tmp_path / 'uart0.txt'}", "-trace 'nvic_*'")
    assert result.returncode == 5, result.stdout + result.stderr
    lines = result.stderr.splitlines()
    assert "nvic_sysreg_write NVIC sysreg write addr 0x400 data 0x40 size 1" in lines
    assert [line for line in lines if line.startswith("nvic_set_prio")] == [
        f"nvic_set_prio NVIC set irq {exception} secure-bank 0 priority {priority}"
        for exception, priority in ((11, 0x20), (16, 0x40), (15, 0x80), (14, 0xc0))]
    taken = [line for line in lines if line.startswith(("nvic_acknowledge_irq", "nvic_complete_irq"))]
    # SVC; SysTick, preempted by the external interrupt; then PendSV once SysTick returned.
    assert taken == [
        "nvic_acknowledge_irq NVIC acknowledge IRQ: 11 now active (prio 32)",
        "nvic_complete_irq NVIC complete IRQ 11 (secure 0)",
        "nvic_acknowledge_irq NVIC acknowledge IRQ: 15 now active (prio 128)",
        "nvic_acknowledge_irq NVIC acknowledge IRQ: 16 now active (prio 64)",
        "nvic_complete_irq NVIC complete IRQ 16 (secure 0)",
        "nvic_complete_irq NVIC complete IRQ 15 (secure 0)",
        "nvic_acknowledge_irq NVIC acknowledge IRQ: 14 now active (prio 192)",
        "nvic_complete_irq NVIC complete IRQ 14 (secure 0)"]
    for exception, priority in ((11, 32), (15, 128), (14, 192)):
        pended = f"nvic_set_pending NVIC set pending irq {exception} secure-bank 0 targets_secure 0 derived 0"
        assert f"{pended} (enabled: 1 priority {priority})" in lines
        chosen = lines.index(f"nvic_get_pending_irq_info NVIC next IRQ {exception}: targets_secure: 0")
        assert lines[chosen + 1] == f"nvic_acknowledge_irq NVIC acknowledge IRQ: {exception} now active (prio {priority})"
    # The line that the program pends through ISPR was chosen once it was the best pending exception.
    assert "nvic_recompute_state NVIC state recomputed: vectpending 16 vectpending_prio 64 exception_prio 128" in lines


def test_special_registers_the_mpu_and_lazy_fp_stacking(tmp_path):
    program = build(tmp_path, "mprofile/system.c", cpu="cortex-m4", flags=("-mfloat-abi=softfp", "-mfpu=fpv4-sp-d16"))
    result = run(program, "-semihosting", board="mps2-an386")
    assert result.returncode == 3, result.stdout + result.stderr
    assert result.stdout.splitlines() == [
        "basepri 40",
        "basepri_max 40",
        "primask after cpsid 1",
        "faultmask after cpsid 1",
        "apsr flags 6",  # Z and C of an equal compare
        "control 2, on the process stack 1",
        "unprivileged: basepri 0 primask 0, control after svc 2",
        "mpu regions 8",
        # A data access violation with a valid address; the store did not happen.
        "memmanage faults 1 status 82 at guarded 1, value 5",
        "after the mpu is off 9",
        "aspen and lspen 3",
        # The frame has room for the FP registers, which are saved only when the handler first uses the FPU.
        "exc_return ffffffe9 fpcar set 1",
        "lspact before 1 after 0",
        "thread fp registers 11111111 22222222, saved at fpcar 11111111 22222222",
        "fpca 1",
        # MLSPERR, taken before the instruction with LSPACT still set; the instruction then preserves them after all.
        "lazy fp fault: memmanage faults 1 status 20, lspact then 1, fpcar in the guarded page 1",
        "lazy fp fault: lspact after 0, thread fp registers 33333333 44444444, saved at fpcar 33333333 44444444",
    ]


def test_the_second_cpu_of_an_sse_200_starts_when_released(tmp_path):
    program = build(tmp_path, "mprofile/dual_core.c", cpu="cortex-m33", link=secure_link(0x30008000)[1:])
    result = run(program, "-semihosting", board="mps2-an521")
    assert result.returncode == 2, result.stdout + result.stderr
    # The message-handling unit's doorbell pends interrupt 6 of the first CPU.
    assert result.stdout.splitlines() == ["first cpu 0", "second cpu waits 1", "second cpu 1", "doorbell 5 pending 1"]


def test_the_v8_mpu_refuses_stores_and_execution(tmp_path):
    program = build(tmp_path, "mprofile/mpu_v8.c", cpu="cortex-m33", link=secure_link(0x30008000)[1:])
    result = run(program, "-semihosting", board="mps2-an505")
    assert result.returncode == 8, result.stdout + result.stderr
    assert result.stdout.splitlines() == [
        "mpu regions 16",
        "store: faults 1 status 82 at guarded 1, value 5",  # a data access violation at a valid address
        "branch: faults 2 status 01",  # an instruction access violation
        "slide: faults 3 status 01",  # at the first instruction in the region that forbids execution
        "after the mpu is off 9",
    ]


def test_v8_1m_loops_selects_and_fp_context(tmp_path):
    program = build(tmp_path, "mprofile/v81m.c", "mprofile/vectors.c", cpu="cortex-m55",
                    flags=("-mfloat-abi=softfp",), link=("-DSTACK_TOP=0x20080000", "-Wl,--section-start=.vectors=0"))
    result = run(program, "-semihosting", board="mps3-an547")
    assert result.returncode == 6, result.stdout + result.stderr
    assert result.stdout.splitlines() == [
        "dls 3 12 300",  # the body runs once for each count
        "wls 100 105",  # a count of 0 skips the loop
        "csel 1145 1165",  # CSEL takes the first when greater; CSINC, CSINV and CSNEG alter the second
        "clrm 9",
        "fpscr_nzcvqc f8000000",
        "vscclrm 1",
    ]


def test_c11_atomics_of_a_v8_m_program(tmp_path):
    # The compiler makes the atomics into the exclusive load-acquire and store-release instructions of v8-M.
    program = build(tmp_path, "a32/ordered.c", "mprofile/vectors.c", cpu="cortex-m33", link=secure_link(0x30008000))
    result = run(program, "-semihosting", board="mps2-an505")
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == [
        "byte f0 10 1c 14", "half 1234 beef be00", "word 1 0 250 250 201", "ordered 4d 7788 99aabbcc",
        "exclusive 0 1 4e 7789 99aabbcd"]


def test_a_secure_program_calls_a_non_secure_one_and_back(tmp_path):
    # The secure image exports its gateway in an import library, which the non-secure image links with.
    secure, nonsecure, gateways = tmp_path / "secure.elf", tmp_path / "nonsecure.elf", tmp_path / "gateways.o"
    m33 = ["arm-none-eabi-gcc", "-mcpu=cortex-m33", "-mthumb", "-O1"]
    subprocess.run([*m33, "-mcmse", "--specs=rdimon.specs", str(HERE / "secure.c"), str(HERE / "secure_gateway.c"),
                    "-Wl,--section-start=.vectors=0x10000000", "-Wl,-Ttext-segment=0x10000400",
                    "-Wl,--section-start=.gnu.sgstubs=0x10100000", "-Wl,--no-warn-rwx-segments",
                    "-Wl,-z,max-page-size=0x400", "-Wl,--cmse-implib", f"-Wl,--out-implib={gateways}", "-o",
                    str(secure)], check=True)
    subprocess.run([*m33, "-nostdlib", "-ffreestanding", str(HERE / "nonsecure.c"), str(gateways),
                    "-Wl,-Ttext=0x00200000", "-Wl,-e,ns_function", "-o", str(nonsecure)], check=True)
    uart = tmp_path / "uart0.txt"
    result = run(secure, "-semihosting", f"-device loader,file={nonsecure}", f"-serial file:{uart}",
                 board="mps2-an505")
    assert result.returncode == 4, result.stdout + result.stderr
    assert result.stdout.splitlines() == [
        # (5 * 3 + 100) + 1; UART0 is still secure, so the peripheral protection controller refused the writes.
        "first call 116",
        "uart blocked 1",
        "after clear 0",
        "second call 122",
        "uart blocked 0",
        "tt: secure 1 region 1, non-secure 0 region 0",
    ]
    assert uart.read_text() == "hello from non-secure\n"


GDB_SCRIPT = """\
set confirm off
target remote 127.0.0.1:{port}
break main
continue
info registers pc xpsr
bt
continue
"""


def test_secure_faults_report_their_kind_and_address(tmp_path):
    link = (*secure_link(0x30008000), "-Wl,--section-start=.ns_code=0x00200000",
            "-Wl,--section-start=.nsc_code=0x10100000")
    program = build(tmp_path, "mprofile/secure_faults.c", cpu="cortex-m33", link=link)
    result = run(program, "-semihosting", board="mps2-an505")
    assert result.returncode == 6, result.stdout + result.stderr
    assert result.stdout.splitlines() == [
        # AUVIOL and SFARVALID, with the address in SFAR; the store did not happen.
        "non-secure load: 1 entries, exception 7, sfsr 48, sfar secret, from non-secure",
        "non-secure store: 1 entries, exception 7, sfsr 48, sfar secret, from non-secure",
        "secret kept 1",
        # INVEP: secure code that is not non-secure callable, and a non-secure callable word that is no SG.
        "non-secure call of secure code: 1 entries, exception 7, sfsr 01, from non-secure",
        "non-secure call of no gateway: 1 entries, exception 7, sfsr 01, from non-secure",
        "non-secure call of a gateway: 0 entries, result f",
        # INVER: a non-secure handler returned with EXC_RETURN.ES set; the return goes on as a non-secure one.
        "non-secure return claiming secure: 1 entries, exception 7, sfsr 04, from non-secure",
        "non-secure faultmask as the secure fault came 0",
        # INVTRAN, although secure code has read that page of non-secure code before.
        "secure branch to non-secure code: 1 entries, exception 7, sfsr 10, from secure",
        # S, NSRW, NSR, RW, R, SRVALID and SREGION.
        "tt non-secure 003e0000",
        "tt non-secure callable 004e0100",
        "tt secure 004c0000",
        # EXC_RETURN with S, DCRS, FTYPE and MODE; the frame FTYPE 1 signature, with r4 and r11 under it.
        "non-secure preemption: exc_return fffffff8, registers cleared 1, flags 00000000, restored 1, "
        "signature fefa125b, stacked r4 44444444 r11 bbbbbbbb",
        # INVIS, taken as a tail-chain from the SVC on its frame, with the EXC_RETURN value that claimed it.
        "return claiming a callee frame: 2 entries, exception 7, sfsr 02, exc_return ffffffd9",
        # VECTTBL, and FORCED as before v8.1-M. The HardFault targets Secure: DCRS is clear, and the stack holds the
        # callee-saved frame that the entry pushed for the non-secure target.
        "non-secure vector in secure memory: 1 entries, exception 3, hfsr 40000002, exc_return ffffffd9, "
        "first word fefa125b",
        # STKOF: nothing stored, MSP stopped at its limit, and the SVC still pending.
        "stack limit: cfsr 00100000, msp at its limit 1, stored 0, svc pending 1",
    ]


@pytest.mark.skipif(not shutil.which("gdb-multiarch"), reason="needs gdb-multiarch")
def test_gdb_debugs_a_cortex_m_program(tmp_path):
    program = build(tmp_path, "semihosting/libc_program.c", "mprofile/vectors.c")
    output = tmp_path / "out.txt"
    # zova listens on a port that was free, once it has started; on another if that one was taken meanwhile.
    port, process = listening_process(lambda port: [
        ZOVA, *"-M mps2-an385 -nodefaults -display none -S".split(), "-kernel", program, "-gdb",
        f"tcp:127.0.0.1:{port}", "-semihosting-config", f"enable=on,target=native,arg=prog,arg={output},arg=world"],
        "the debugger's stub never listened")
    try:
        script = tmp_path / "script.gdb"
        script.write_text(GDB_SCRIPT.format(port=port))
        result = waiting.run(["gdb-multiarch", "-nx", "-batch", "-x", script, program], "gdb did not finish its script",
                             pids=[process.pid])
        out = result.stdout + result.stderr
        assert "Breakpoint 1, main (argc=3" in out, out
        assert re.search(r"xpsr +0x[0-9a-f]*000000 ", out), out  # Thread mode: no exception number
        assert "#0  main (argc=3" in out, out
        assert "exited with code 07" in out, out
    finally:
        if process.poll() is None:
            process.kill()
        waiting.communicate(process)
    assert output.read_text() == "hello world\n"


def test_random_words_in_both_thread_modes_harm_nothing(tmp_path):
    program = build_assembly(tmp_path, HERE / "random_words.S", flags=random_words_flags(), base=0, arch="arm")
    with Vm(f"-M mps2-an386 -nodefaults -kernel {program}") as vm:
        wait_for_random_words(vm, 0x1f0000, 2)


def test_instructions_that_move_sp_below_its_limit_take_the_stack_fault(tmp_path):
    program = build(tmp_path, "mprofile/stack_limit.c", cpu="cortex-m33", link=secure_link(0x30008000))
    result = run(program, "-semihosting", board="mps2-an505")
    assert result.returncode == 0, result.stdout + result.stderr
    faulted = [f"{case}: 1 faults, stkof 1, sp +0" for case in (
        "sub_sp_t16", "sub_sp_t32", "subw_sp", "add_sp_register", "mov_sp", "mov_sp_t32", "push_many", "stmdb_sp",
        "str_pre", "ldr_post", "strd_pre")]
    assert result.stdout.splitlines() == [*faulted, "within_limit: 0 faults, stkof 0, sp -40",
                                          "pop_within: 0 faults, stkof 0, sp -4", "odd_sp: 0 faults, stkof 0, sp +0"]


def test_a_return_to_a_load_or_store_multiple_with_ici_bits_restarts_it(tmp_path):
    program = build(tmp_path, "mprofile/continued.c")
    result = run(program, "-semihosting")
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == ["ldm: sum 33", "ldm_wide: sum 33", "stm: sum 33", "push_pop: sum 33",
                                          "add: exception 6, invstate 1", "bkpt: exception 3, invstate 0"]


def test_hardfault_tells_a_breakpoint_from_a_forced_fault(tmp_path):
    program = build(tmp_path, "mprofile/debug_event.c")
    result = run(program, "-semihosting")
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == ["bkpt: exception 3, hfsr 80000000, dfsr 2",
                                          "udf: exception 3, hfsr 40000000, dfsr 0"]


def test_an_interrupt_its_own_stacking_withdraws_is_not_taken(tmp_path):
    program = build(tmp_path, "mprofile/withdrawn_interrupt.c")
    result = run(program, "-semihosting")
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == "handled 0\n"


def test_an_interrupt_its_callee_saved_stacking_withdraws_is_not_taken(tmp_path):
    program = build(tmp_path, "mprofile/withdrawn_secure_interrupt.c", cpu="cortex-m33", link=secure_link(0x30008000))
    result = run(program, "-semihosting", board="mps2-an505")
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == "still secure, line pending 0\n"
