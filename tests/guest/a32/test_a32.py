"""AArch32 programs built by the cross compiler, run on the empty board, print what their host builds print.

Each program is built at -O0 and -O3 and for several architecture levels, so that the compiler picks different
instructions for the same source. Output and the exit status go through semihosting, whose characters reach the standard error."""

import shutil

import pytest
from harness import build_guest, run_on_host
from harness.vm import run_zova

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
