"""AArch32 programs built by the cross compiler, run on the empty board, print what their host builds print.

Each program is built at -O0 and -O3 and for several architecture levels, so that the compiler picks different
instructions for the same source. Output and the exit status go through semihosting, whose characters reach the standard error."""

import re
import shutil
import subprocess

import pytest
from harness import GUEST_DIR, LinuxVm, Vm, build_guest, guest_image, run_on_host
from harness.channels import TIMEOUT
from harness.guests import build_assembly
from harness.vm import run_zova
from harness.waiting import wait_until

pytestmark = pytest.mark.skipif(not shutil.which("arm-none-eabi-gcc"), reason="needs the cross compiler")

LOAD_ADDRESS = 0x100000
# Without VFPv4 and ARMv8 the floating-point program leaves out what would call the library.
NO_FMA = ["-DWITHOUT_FMA", "-DWITHOUT_ROUNDING"]
# (program in tests/guest, the CPU, what both builds define, what the guest build adds to the common flags)
BUILDS = [
    ("a32/integer.c", "cortex-a15", [], ["-marm", "-march=armv5te", "-mfloat-abi=soft"]),
    ("a32/integer.c", "cortex-a15", [], ["-marm", "-march=armv6", "-mfloat-abi=soft"]),
    ("a32/integer.c", "cortex-a15", [], ["-mthumb", "-march=armv5te", "-mfloat-abi=soft"]),
    ("a32/integer.c", "cortex-a15", [], ["-mthumb", "-march=armv6", "-mfloat-abi=soft"]),
    ("a32/integer.c", "cortex-a15", [], ["-marm", "-march=armv7-a", "-mfloat-abi=soft"]),
    ("a32/integer.c", "cortex-a15", [], ["-mthumb", "-march=armv7-a", "-mfloat-abi=soft"]),
    ("a32/integer.c", "cortex-a15", [], ["-marm", "-march=armv8-a", "-mfloat-abi=soft"]),
    ("a32/integer.c", "cortex-a15", [], ["-mthumb", "-march=armv8-a", "-mfloat-abi=soft"]),
    # The DSP instructions of ARMv5TE, and from ARMv6 the parallel ones, in both instruction sets.
    ("a32/dsp.c", "cortex-a15", [], ["-marm", "-march=armv5te", "-mfloat-abi=soft"]),
    ("a32/dsp.c", "cortex-a15", ["-DWITH_SIMD32"], ["-marm", "-march=armv6", "-mfloat-abi=soft"]),
    ("a32/dsp.c", "cortex-a15", ["-DWITH_SIMD32"], ["-mthumb", "-march=armv7-a", "-mfloat-abi=soft"]),
    ("a32/dsp.c", "cortex-a15", ["-DWITH_SIMD32"], ["-mthumb", "-march=armv8-a", "-mfloat-abi=soft"]),
    # The DSP accumulator of XScale.
    ("a32/xscale.c", "pxa255", [], ["-marm", "-mcpu=xscale", "-mfloat-abi=soft"]),
    # iwMMXt, against a model of the unit.
    ("a32/xscale.c", "pxa270", ["-DWITH_IWMMXT"], ["-marm", "-mcpu=iwmmxt2", "-mfloat-abi=soft"]),
    ("a32/xscale.c", "pxa270-c5", ["-DWITH_IWMMXT"], ["-marm", "-march=iwmmxt", "-mfloat-abi=soft"]),
    # VFPv2 on a core of its time, VFPv3 with 16 doubles, and VFPv4 with its fused multiply-adds.
    ("a64/float.c", "arm926", NO_FMA, ["-marm", "-march=armv5te+fp", "-mfloat-abi=hard"]),
    ("a64/float.c", "cortex-a15", NO_FMA, ["-mthumb", "-march=armv7-a+fp", "-mfloat-abi=hard"]),
    ("a64/float.c", "cortex-a15", ["-DWITHOUT_ROUNDING"], ["-marm", "-march=armv7ve+vfpv4", "-mfloat-abi=hard"]),
    ("a64/float.c", "cortex-a15", ["-DWITHOUT_ROUNDING"], ["-mthumb", "-march=armv7ve+vfpv4", "-mfloat-abi=hard"]),
    # Neon, which the compiler also uses for the scalar code of these.
    ("a64/float.c", "cortex-a15", ["-DWITHOUT_ROUNDING"], ["-mthumb", "-march=armv7ve+simd", "-mfloat-abi=hard"]),
    ("a64/vector.c", "cortex-a15", [], ["-marm", "-march=armv7-a+simd", "-mfloat-abi=hard"]),
    ("a64/vector.c", "cortex-a15", [], ["-mthumb", "-march=armv7ve+simd", "-mfloat-abi=hard"]),
    ("a32/shuffle.c", "cortex-a15", [], ["-marm", "-march=armv7-a+simd", "-mfloat-abi=hard"]),
    ("a32/shuffle.c", "cortex-a15", [], ["-mthumb", "-march=armv7ve+simd", "-mfloat-abi=hard"]),
]


@pytest.mark.parametrize("optimization", ["-O0", "-O3"])
@pytest.mark.parametrize("source, cpu, defines, flags", BUILDS,
                         ids=[" ".join([source, cpu, *defines, *flags]) for source, cpu, defines, flags in BUILDS])
def test_program_prints_what_its_host_build_prints(tmp_path, source, cpu, defines, flags, optimization):
    expected = run_on_host(source, flags=defines)
    program = build_guest(tmp_path, source, arch="arm", flags=[optimization, *defines, *flags],
                          base=LOAD_ADDRESS)
    result = run_zova(f"-M none -cpu {cpu} -m 16M -nodefaults -display none",
                      f"-device loader,file={program},cpu-num=0", "-semihosting-config enable=on,target=native")
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    # Semihosting writes characters to the standard error.
    assert result.stderr == expected


def test_thumb_loads_relative_to_the_pc(tmp_path):
    program = build_assembly(tmp_path, GUEST_DIR / "a32/literal_loads.S", base=LOAD_ADDRESS, arch="arm")
    with Vm("-M none -cpu cortex-a15 -m 16M -nodefaults", f"-device loader,file={program},cpu-num=0") as vm:
        result = wait_until(lambda: int(re.findall(r"0x([0-9a-f]+)", vm.zmp.human("xp /1wx 0x101000"))[-1], 16),
                            "the program went astray", timeout=TIMEOUT, interval=0.05)
        assert result == 0x600D, f"check {result} failed"


@pytest.mark.skipif(not shutil.which("arm-linux-gnueabihf-gcc"), reason="needs the Linux cross compiler")
def test_neon_additions_of_armv8_match_their_scalar_model(tmp_path):
    # Dot products, complex arithmetic, VFMAL, the matrix multiplies, BFloat16 and half precision, at EL0 in AArch32
    # state on the CPU that has them all, under the arm64 kernel; in both instruction sets.
    programs = {}
    for mode in ("-marm", "-mthumb"):
        program = tmp_path / f"neon_v8{mode}"
        subprocess.run(["arm-linux-gnueabihf-gcc", "-static", "-O2", "-Wall", "-Werror", mode, "-march=armv8.6-a",
                        "-mfpu=neon-fp-armv8", "-mfloat-abi=hard", "-mfp16-format=ieee", GUEST_DIR / "a32/neon_v8.c",
                        "-lm", "-o", program], check=True, capture_output=True, text=True)
        programs[f"/bin/neon_v8{mode}"] = program
    with LinuxVm("-M virt -cpu max -m 1G", image=guest_image(files=programs)) as vm:
        for path in programs:
            lines = vm.run(path).splitlines()
            assert len(lines) > 40 and all(line.endswith(" ok") for line in lines), "\n".join(lines)


# What tests/guest/a32/ordered.c prints, worked out by hand; A profile adds the last three lines.
ORDERED = ["byte f0 10 1c 14", "half 1234 beef be00", "word 1 0 250 250 201", "ordered 4d 7788 99aabbcc",
           "exclusive 0 1 4e 7789 99aabbcd"]
ORDERED_A_PROFILE = ["dword ffffffff 200000000", "pair 123456789abcdef 0 fedcba9889abcdef", "barrier 6"]


@pytest.mark.skipif(not shutil.which("arm-linux-gnueabihf-gcc"), reason="needs the Linux cross compiler")
def test_acquire_release_and_barriers_of_armv8_give_the_values_worked_out(tmp_path):
    # C11 atomics and each load-acquire and store-release, SB and PLI, at EL0 in AArch32 state, in both instruction
    # sets.
    programs = {}
    for mode in ("-marm", "-mthumb"):
        program = tmp_path / f"ordered{mode}"
        subprocess.run(["arm-linux-gnueabihf-gcc", "-static", "-O2", "-Wall", "-Werror", mode, "-march=armv8-a+simd",
                        GUEST_DIR / "a32/ordered.c", "-o", program], check=True, capture_output=True, text=True)
        programs[f"/bin/ordered{mode}"] = program
    with LinuxVm("-M virt -cpu max -m 1G", image=guest_image(files=programs)) as vm:
        for path in programs:
            assert vm.run(path).splitlines() == ORDERED + ORDERED_A_PROFILE, path


# What tests/guest/a32/register_rules.c prints, worked out by hand: the PC read as the address + 8 in MLS (8 - 15),
# SMMUL (a quarter of it, times four), MUL (3 * 8 past three times the address), SMLALBB and SMLALD (its bottom
# halfword, sign-extended to 64 bits) and SMUAD (to 32), the memory hints passed over, D0 as the fourth register of
# the list with bytes 3, 7, 11 ... 31, MRRC's high word, and Thumb's loaded value and stored base, the PC read as the
# address + 4 in MUL.W (3 * 4) and SMUAD, and LDRT into the PC a branch.
REGISTER_RULES = ["mls -7", "smmul 8", "mul 24", "smlalbb 1 1", "smlald 1 1", "smuad 1", "hints",
                  "vld4 0f0b0703 1f1b1713", "mrrc 1", "ldr 22222222", "str 1 1", "mul.w 12", "smuad.w 1", "ldrt 1"]


@pytest.mark.skipif(not shutil.which("arm-linux-gnueabihf-gcc"), reason="needs the Linux cross compiler")
def test_unpredictable_register_choices_do_what_their_bodies_define(tmp_path):
    # At EL0 in AArch32 state on -cpu max, in both instruction sets.
    program = tmp_path / "register_rules"
    subprocess.run(["arm-linux-gnueabihf-gcc", "-static", "-O2", "-Wall", "-Werror", "-marm", "-march=armv8-a+simd",
                    "-mfpu=neon-fp-armv8", "-mfloat-abi=hard", GUEST_DIR / "a32/register_rules.c", "-o", program],
                   check=True, capture_output=True, text=True)
    with LinuxVm("-M virt -cpu max -m 1G", image=guest_image(files={"/bin/register_rules": program})) as vm:
        assert vm.run("/bin/register_rules").splitlines() == REGISTER_RULES


def test_a_double_load_into_its_base_that_faults_on_its_second_word_keeps_the_base(tmp_path):
    program = build_assembly(tmp_path, GUEST_DIR / "a32/dual_fault.S", "armv7-a", arch="arm")
    result = run_zova("-M none -cpu cortex-a9 -m 16M -nodefaults -display none -semihosting",
                      f"-device loader,file={program},cpu-num=0", timeout=30)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("model", ["cortex-a15", "cortex-a9"])
def test_a_conditional_system_register_read_leaves_the_pc_right_on_both_paths(tmp_path, model):
    program = build_assembly(tmp_path, GUEST_DIR / "a32/conditional_sysreg.S", "armv7-a", arch="arm")
    result = run_zova(f"-M none -cpu {model} -m 16M -nodefaults -display none -semihosting",
                      f"-device loader,file={program},cpu-num=0", timeout=30)
    assert result.returncode == 0, f"step {result.returncode} failed\n" + result.stdout + result.stderr


@pytest.mark.parametrize("model, group", [("cortex-a15", "DEBUG_V7"), ("cortex-a7", "DEBUG_V7"),
                                          ("arm1136", "PRE_V7"), ("arm926", "PRE_V7"), ("pxa270", "XSCALE"),
                                          ("sa1110", "STRONGARM"), ("ti925t", "OMAP")])
def test_registers_that_keep_nothing_read_as_zero(tmp_path, model, group):
    program = build_assembly(tmp_path, GUEST_DIR / "a32/read_as_zero.S", "armv7-a", arch="arm",
                             flags=[f"-D{group}"])
    result = run_zova(f"-M none -cpu {model} -m 16M -nodefaults -display none -semihosting",
                      f"-device loader,file={program},cpu-num=0", timeout=30)
    assert result.returncode == 0, f"step {result.returncode} failed\n" + result.stdout + result.stderr


def test_a_move_of_the_count_into_the_pc_under_instruction_counting_is_a_branch(tmp_path):
    program = build_assembly(tmp_path, GUEST_DIR / "a32/mrrc_pc.S", "armv7-a", arch="arm")
    result = run_zova("-M none -cpu cortex-a15 -m 16M -nodefaults -display none -semihosting -icount shift=0",
                      f"-device loader,file={program},cpu-num=0", timeout=30)
    assert result.returncode == 0, result.stdout + result.stderr


def test_loads_and_stores_of_several_words_fault_where_the_address_is_not_word_aligned(tmp_path):
    program = build_assembly(tmp_path, GUEST_DIR / "a32/multiple_alignment.S", "armv7-a", arch="arm")
    result = run_zova("-M none -cpu cortex-a15 -m 16M -nodefaults -display none -semihosting",
                      f"-device loader,file={program},cpu-num=0", timeout=30)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("model, march", [("cortex-a15", "armv7-a"), ("cortex-a9", "armv7-a")])
def test_exclusive_accesses_fault_where_the_address_is_not_aligned_to_their_size(tmp_path, model, march):
    program = build_assembly(tmp_path, GUEST_DIR / "a32/exclusive_alignment.S", march, arch="arm")
    result = run_zova(f"-M none -cpu {model} -m 16M -nodefaults -display none -semihosting",
                      f"-device loader,file={program},cpu-num=0", timeout=30)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-as"), reason="needs the A64 cross assembler")
def test_aarch32_entry_and_return_set_pan_dit_and_ssbs_as_the_architecture_says(tmp_path):
    """In the AArch32 state of max, whose ID registers advertise PAN, DIT and SSBS, entered at EL1 from an AArch64
    EL3 by the sweep's entry code."""
    program = build_assembly(tmp_path, GUEST_DIR / "a32/pstate_entry.S", "armv8-a", base=0x40100000, arch="arm")
    enter = build_assembly(tmp_path, GUEST_DIR / "sweep/enter_a32.S", base=0x40ff0000)
    result = run_zova("-M virt,secure=on -m 256M -nodefaults -display none -d int",
                      "-semihosting-config enable=on,userspace=on", "-cpu max", f"-device loader,file={program}",
                      f"-device loader,file={enter},cpu-num=0", timeout=30)
    assert result.returncode == 0, f"step {result.returncode} failed; the exceptions taken:\n{result.stderr[-4000:]}"


@pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-as"), reason="needs the A64 cross assembler")
def test_debug_exceptions_of_user_and_svc_mode_report_their_event_and_method(tmp_path):
    program = build_assembly(tmp_path, GUEST_DIR / "a32/debug_entry.S", "armv8-a", base=0x40100000, arch="arm")
    enter = build_assembly(tmp_path, GUEST_DIR / "sweep/enter_a32.S", base=0x40ff0000)
    result = run_zova("-M virt,secure=on -m 256M -nodefaults -display none -d int",
                      "-semihosting-config enable=on,userspace=on", "-cpu max", f"-device loader,file={program}",
                      f"-device loader,file={enter},cpu-num=0", timeout=30)
    assert result.returncode == 0, f"step {result.returncode} failed; the exceptions taken:\n{result.stderr[-4000:]}"


@pytest.mark.skipif(not shutil.which("arm-none-eabi-gcc"), reason="needs the bare-metal cross compiler")
@pytest.mark.parametrize("model", ["cortex-a15", "cortex-a7", "cortex-a9", "max", "cortex-a57"])
def test_aborts_report_their_fault_status_and_address_in_both_table_formats(tmp_path, model):
    """DFSR, DFAR, IFSR and IFAR of each kind of fault, short and long descriptors (cortex-a9 has only the short
    ones); on the ARMv8 models at an AArch32 EL1 under an AArch64 EL3."""
    flags = ["-marm", "-mfloat-abi=soft"]
    if model in ("max", "cortex-a57"):
        program = build_guest(tmp_path, "a32/fault_status.c", arch="arm", flags=[*flags, "-march=armv8-a"],
                              base=0x40100000)
        enter = build_assembly(tmp_path, GUEST_DIR / "sweep/enter_a32.S", base=0x40ff0000)
        machine = ["-M virt,secure=on -m 256M", f"-device loader,file={program}",
                   f"-device loader,file={enter},cpu-num=0"]
    else:
        program = build_guest(tmp_path, "a32/fault_status.c", arch="arm", flags=[*flags, "-march=armv7ve"],
                              base=0x100000)
        machine = ["-M none -m 16M", f"-device loader,file={program},cpu-num=0"]
    result = run_zova(f"{machine[0]} -cpu {model} -nodefaults -display none", *machine[1:],
                      "-semihosting-config enable=on,userspace=on,target=native", timeout=30)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert "fault status checked" in result.stdout + result.stderr


@pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-as"), reason="needs the A64 cross assembler")
@pytest.mark.parametrize("model", ["cortex-a15", "cortex-a7", "cortex-a9", "cortex-a8", "max", "cortex-a57"])
def test_watchpoints_and_breakpoints_of_pl1_code_match_and_report_as_the_architecture_says(tmp_path, model):
    """Load/store control, byte address select, address mask, privilege control, a linked context and the OS lock;
    DFSR with WnR, DFAR and DBGDSCR of the data abort; breakpoints on the halfwords of Thumb code. The ARMv7 models
    run it in Secure Supervisor mode, at an AArch32 EL3; the ARMv8 ones at an AArch32 EL1 under an AArch64 EL3."""
    if model in ("max", "cortex-a57"):
        program = build_assembly(tmp_path, GUEST_DIR / "a32/watchpoints.S", "armv8-a", base=0x40100000, arch="arm",
                                 flags=["-Wa,--defsym,UNDER_AARCH64_EL3=1"])
        enter = build_assembly(tmp_path, GUEST_DIR / "sweep/enter_a32.S", base=0x40ff0000)
        machine = ["-M virt,secure=on -m 256M", f"-device loader,file={program}",
                   f"-device loader,file={enter},cpu-num=0"]
    else:
        program = build_assembly(tmp_path, GUEST_DIR / "a32/watchpoints.S", "armv7ve", arch="arm")
        machine = ["-M none -m 16M", f"-device loader,file={program},cpu-num=0"]
    result = run_zova(f"{machine[0]} -nodefaults -display none -d int", "-semihosting-config enable=on,userspace=on",
                      f"-cpu {model}", *machine[1:], timeout=30)
    assert result.returncode == 0, f"step {result.returncode} failed; the exceptions taken:\n{result.stderr[-4000:]}"


@pytest.mark.parametrize("model, march, flags", [("cortex-a15", "armv7-a", []), ("arm1136", "armv6", []),
                                                 ("arm926", "armv5te", ["-DBEFORE_V6"])])
def test_status_register_writes_keep_only_the_bits_the_cpu_implements(tmp_path, model, march, flags):
    program = build_assembly(tmp_path, GUEST_DIR / "a32/status_fields.S", march, arch="arm", flags=flags)
    result = run_zova(f"-M none -cpu {model} -m 16M -nodefaults -display none -semihosting",
                      f"-device loader,file={program},cpu-num=0", timeout=30)
    assert result.returncode == 0, f"step {result.returncode} failed\n" + result.stdout + result.stderr


@pytest.mark.parametrize("model, flags", [("cortex-a15", ["-DWITH_T32", "-DEXPECTED=0"]),
                                          ("arm946", ["-DEXPECTED=1"]), ("sa1110", ["-DEXPECTED=2"])])
def test_bx_and_bxj_run_where_the_cpu_has_them_and_are_undefined_where_not(tmp_path, model, flags):
    program = build_assembly(tmp_path, GUEST_DIR / "a32/branch_exchange.S", "armv7-a", arch="arm", flags=flags)
    result = run_zova(f"-M none -cpu {model} -m 16M -nodefaults -display none -semihosting",
                      f"-device loader,file={program},cpu-num=0", timeout=30)
    assert result.returncode == 0, f"step {result.returncode} failed\n" + result.stdout + result.stderr


def test_breakpoints_are_taken_whatever_their_it_condition_and_immediate(tmp_path):
    program = build_assembly(tmp_path, GUEST_DIR / "a32/it_breakpoint.S", "armv7-a", arch="arm")
    result = run_zova("-M none -cpu cortex-a15 -m 16M -nodefaults -display none -semihosting",
                      f"-device loader,file={program},cpu-num=0", timeout=30)
    assert result.returncode == 0, f"step {result.returncode} failed\n" + result.stdout + result.stderr


@pytest.mark.parametrize("model, flags", [("arm926", ["-DEXPECTED_BLX=1", "-DEXPECTED_UNDEFINED=2"]),
                                          ("ti925t", ["-DEXPECTED_BLX=0", "-DEXPECTED_UNDEFINED=3"])])
def test_a_thumb_branch_prefix_without_its_suffix_is_undefined_where_there_is_no_thumb2(tmp_path, model, flags):
    program = build_assembly(tmp_path, GUEST_DIR / "a32/thumb1_branch_pairs.S", "armv5te", arch="arm", flags=flags)
    result = run_zova(f"-M none -cpu {model} -m 16M -nodefaults -display none -semihosting",
                      f"-device loader,file={program},cpu-num=0", timeout=30)
    assert result.returncode == 0, f"step {result.returncode} failed\n" + result.stdout + result.stderr
