"""Self-checking programs for the AdvSIMD and FP instructions, whose expected results come from models of the lanes
written from the architecture's definitions, or from the scalar instructions; on a CPU with SVE they check the bits
above 128 of each result too."""

import shutil
import sys
from pathlib import Path

import pytest
from harness import build_guest
from harness.guests import build_assembly
from harness.vm import run_zova

sys.path.insert(0, str(Path(__file__).parent))
from test_a64 import LOAD_ADDRESS, run_on_board  # noqa: E402

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")


# simd_shifts.c: shifts, saturating arithmetic, doubling multiplies, narrowing and reductions; simd_structures.c: the
# structure loads and stores, the table lookups, permutes and element moves; simd_float.c: the vector arithmetic of
# singles and doubles against the scalar instructions, lane by lane.
@pytest.mark.parametrize("source", ["simd_shifts.c", "simd_structures.c", "simd_float.c"])
@pytest.mark.parametrize("cpu", ["cortex-a57", "max,sve-max-vq=4"])
def test_lanes_match_the_model(tmp_path, source, cpu):
    # The model stays scalar: the compiler must not vectorise it with the instructions under test.
    program = build_guest(tmp_path, f"a64/{source}", "a64/console.c", "sve/enable.S",
                          flags=["-O1", "-fno-tree-vectorize"], base=LOAD_ADDRESS)
    output, status = run_on_board(tmp_path, program, cpu)
    assert status == 0, output[-4000:]
    assert output.startswith("0 differ"), output[-4000:]


@pytest.mark.parametrize("accel", ["tcg", "tcg,region-threshold=2"])
def test_a_run_of_doubles_reads_what_any_other_instruction_wrote_to_its_register(tmp_path, accel):
    """held_doubles.S exits with the number of the check that failed, or 0, in blocks and in regions."""
    program = build_assembly(tmp_path, Path(__file__).parent / "held_doubles.S")
    result = run_zova("-M none -m 16M -nodefaults -display none -semihosting", f"-accel {accel}",
                      "-cpu max,sve-max-vq=4", f"-device loader,file={program},cpu-num=0", timeout=30)
    assert result.returncode == 0, f"check {result.returncode} failed\n" + result.stdout + result.stderr


def test_fccmp_leaves_its_flags_for_the_next_block_whichever_way_its_condition_went(tmp_path):
    """fccmp_flags.S exits with the number of the check that failed, or 0."""
    program = build_assembly(tmp_path, Path(__file__).parent / "fccmp_flags.S")
    result = run_zova("-M none -m 16M -nodefaults -display none -semihosting", "-cpu max",
                      f"-device loader,file={program},cpu-num=0", timeout=30)
    assert result.returncode == 0, f"check {result.returncode} failed\n" + result.stdout + result.stderr
