"""Self-checking programs for the AdvSIMD instructions, whose expected results come from models of the lanes
written from the architecture's definitions, or from the scalar instructions; on a CPU with SVE they check the bits
above 128 of each result too."""

import shutil
import sys
from pathlib import Path

import pytest
from harness import build_guest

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
