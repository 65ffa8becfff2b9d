"""Vector-extension programs on the Cortex-M55 of mps3-an547: they print what their plain C form prints on the host."""

import shutil
import subprocess

import pytest
from harness.guests import GUEST_DIR
from harness.vm import run_zova

pytestmark = pytest.mark.skipif(not shutil.which("arm-none-eabi-gcc") or not shutil.which("gcc"),
                                reason="needs the bare-metal cross compiler and a host compiler")

HERE = GUEST_DIR / "mprofile"


def build(tmp_path, source, level, *wraps):
    """A program with the vector table of vectors.c, in the instruction TCM at 0 with the stack at the top of the
    data TCM, whose start-up enables the vector unit."""
    program = tmp_path / (source.removesuffix(".c") + ".elf")
    subprocess.run(["arm-none-eabi-gcc", "-mcpu=cortex-m55", "-mthumb", "-mfloat-abi=hard", level,
                    "-ffp-contract=off", "--specs=rdimon.specs", "-DSTACK_TOP=0x20080000", str(HERE / source),
                    str(HERE / "vectors.c"),
                    str(HERE / "mve_start.c"), *(f"-Wl,--wrap={symbol}" for symbol in ("_start", *wraps)),
                    "-Wl,--section-start=.vectors=0", "-o", str(program)], check=True)
    return program


def run(program):
    return run_zova(f"-M mps3-an547 -nodefaults -display none -semihosting -kernel {program}")


@pytest.mark.parametrize("level", ["-O0", "-O1", "-O3"])
def test_vector_code_matches_the_host(tmp_path, level):
    host = tmp_path / "host"
    subprocess.run(["gcc", "-O2", "-ffp-contract=off", str(HERE / "mve_programs.c"), "-o", str(host), "-lm"],
                   check=True)
    expected = subprocess.run([str(host)], check=True, capture_output=True, text=True).stdout
    result = run(build(tmp_path, "mve_programs.c", level))
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == expected
    assert len(expected.splitlines()) == 10


def test_a_faulting_gather_keeps_its_addresses(tmp_path):
    # The third element's address faults: the first two are loaded, and Qm keeps the addresses the instruction
    # restarts from.
    result = run(build(tmp_path, "mve_fault.c", "-O1", "_exit"))
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == "addresses fffffffc 0 effffffc 4\nloaded 11 22\n"


def test_a_return_to_vldm_with_beats_done_runs_it_and_the_next_whole(tmp_path):
    program = tmp_path / "mve_eci.elf"
    subprocess.run(["arm-none-eabi-gcc", "-mcpu=cortex-m55", "-mthumb", "-mfloat-abi=hard", "-O1",
                    "--specs=rdimon.specs", "-DSTACK_TOP=0x20080000", str(HERE / "mve_eci.c"),
                    str(HERE / "mve_start.c"), "-Wl,--wrap=_start", "-Wl,--section-start=.vectors=0", "-o",
                    str(program)], check=True)
    result = run(program)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == [f"eci {eci}: loaded 1 2 3 4, then 7 7 7 7" for eci in (1, 5)]
