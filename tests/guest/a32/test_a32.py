"""AArch32 programs built by the cross compiler, run on the empty board, print what their host builds print.

Each program is built at -O0 and -O3 and for several architecture levels, so that the compiler picks different
instructions for the same source. Output and the exit status go through semihosting, whose characters reach the standard error."""

import shutil

import pytest
from harness import build_guest, run_on_host
from harness.vm import run_zova

pytestmark = pytest.mark.skipif(not shutil.which("arm-none-eabi-gcc"), reason="needs the cross compiler")

LOAD_ADDRESS = 0x100000
# (program, what the guest build adds to the common flags)
BUILDS = [
    ("integer.c", ["-marm", "-march=armv5te", "-mfloat-abi=soft"]),
    ("integer.c", ["-marm", "-march=armv6", "-mfloat-abi=soft"]),
    ("integer.c", ["-mthumb", "-march=armv5te", "-mfloat-abi=soft"]),
    ("integer.c", ["-mthumb", "-march=armv6", "-mfloat-abi=soft"]),
    ("integer.c", ["-marm", "-march=armv7-a", "-mfloat-abi=soft"]),
    ("integer.c", ["-mthumb", "-march=armv7-a", "-mfloat-abi=soft"]),
    ("integer.c", ["-marm", "-march=armv8-a", "-mfloat-abi=soft"]),
    ("integer.c", ["-mthumb", "-march=armv8-a", "-mfloat-abi=soft"]),
]


@pytest.mark.parametrize("optimization", ["-O0", "-O3"])
@pytest.mark.parametrize("source, flags", BUILDS, ids=[" ".join([source, *flags]) for source, flags in BUILDS])
def test_program_prints_what_its_host_build_prints(tmp_path, source, flags, optimization):
    expected = run_on_host(f"a32/{source}")
    program = build_guest(tmp_path, f"a32/{source}", arch="arm", flags=[optimization, *flags], base=LOAD_ADDRESS)
    result = run_zova("-M none -cpu cortex-a15 -m 16M -nodefaults -display none",
                      f"-device loader,file={program},cpu-num=0", "-semihosting-config enable=on,target=native")
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    # Semihosting writes characters to the standard error.
    assert result.stderr == expected
