"""Vectorised programs built for SVE give what their host builds print, at several vector lengths.

The empty board runs each program with the CPU's vector-length property; the program turns SVE on with the
longest length that the CPU has."""

import shutil
import sys
from pathlib import Path

import pytest
from harness import build_guest, run_on_host

sys.path.insert(0, str(Path(__file__).parent.parent / "a64"))
from test_a64 import LOAD_ADDRESS, run_on_board  # noqa: E402

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")

# In 128-bit quadwords: 128, 384, 512 and 2048 bits.
LENGTHS = [1, 3, 4, 16]


def run(tmp_path, program, vq, cpu_options=""):
    """`cpu_options` are further properties of the CPU, each followed by a comma."""
    return run_on_board(tmp_path, program, cpu=f"max,sve-max-vq={vq},{cpu_options}".rstrip(","))


@pytest.fixture(scope="module")
def loops(tmp_path_factory):
    folder = tmp_path_factory.mktemp("sve")
    program = build_guest(folder, "sve/loops.c", "a64/console.c", "sve/enable.S",
                          flags=["-O3", "-march=armv8-a+sve"], base=LOAD_ADDRESS)
    return program, run_on_host("sve/loops.c")


@pytest.mark.parametrize("vq", LENGTHS, ids=[f"{128 * vq}" for vq in LENGTHS])
def test_vectorised_loops_match_the_host(tmp_path, loops, vq):
    program, expected = loops
    output, status = run(tmp_path, program, vq)
    assert status == 0, output[-4000:]
    assert output == expected


@pytest.fixture(scope="module")
def intrinsics(tmp_path_factory):
    folder = tmp_path_factory.mktemp("sve-intrinsics")
    return build_guest(folder, "sve/intrinsics.c", "a64/console.c", "sve/enable.S",
                       flags=["-O2", "-march=armv8-a+sve"], base=LOAD_ADDRESS)


@pytest.mark.parametrize("vq", LENGTHS, ids=[f"{128 * vq}" for vq in LENGTHS])
def test_intrinsics_match_scalar_code(tmp_path, intrinsics, vq):
    output, status = run(tmp_path, intrinsics, vq)
    assert status == 0, output[-4000:]
    assert output == f"ok {16 * vq}\n"
