"""Vectorised programs built for SVE give what their host builds print, at several vector lengths.

The empty board runs each program with the CPU's vector-length property; the program turns SVE on with the
longest length that the CPU has. A program of its own checks that byte loads from tagged memory fault on a pointer
of another tag."""

import shutil
import sys
from pathlib import Path

import pytest
from harness import build_guest, run_on_host
from harness.guests import build_assembly, check_regions, span
from harness.vm import run_zova

sys.path.insert(0, str(Path(__file__).parent.parent / "a64"))
from test_a64 import LOAD_ADDRESS, run_on_board  # noqa: E402

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")

# In 128-bit quadwords: 128, 384, 512 and 2048 bits.
LENGTHS = [1, 3, 4, 16]
HERE = Path(__file__).parent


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


# The functions of the program's loops.
LOOPS = ["arithmetic", "selects", "reductions", "widths", "memory"]


# The loops' WHILEs leave the flags that the branches closing them read, also where the blocks join into regions,
# whose loops go round without leaving them.
@pytest.mark.parametrize("vq", [1, 2, 4], ids=["128", "256", "512"])
def test_vectorised_loops_match_the_host_as_regions(tmp_path, loops, vq):
    program, expected = loops
    output, status = run_on_board(tmp_path, program, cpu=f"max,sve-max-vq={vq}", accel="tcg,region-threshold=2",
                                  events=["region_form"])
    assert status == 0, output[-4000:]
    assert output == expected
    check_regions((tmp_path / "trace").read_text(), [span(program, name) for name in LOOPS])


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


@pytest.mark.parametrize("vq", [1, 4], ids=["128", "512"])
def test_a_byte_load_from_tagged_memory_faults_on_any_active_byte_of_another_tag(tmp_path, vq):
    """LD1B of bytes at EL3 with tag checks that fault at once: the memory's own tag loads, another faults with a
    tag check fault each time, for every byte active or the first alone, and neither no active byte nor TCO does."""
    program = build_assembly(tmp_path, HERE / "tag_check.S", "armv8.5-a+memtag+sve", base=0x40100000)
    result = run_zova("-M virt,secure=on,mte=on -m 256M -nodefaults -display none -d int",
                      "-semihosting-config enable=on,userspace=on", f"-cpu max,sve-max-vq={vq}",
                      f"-device loader,file={program},cpu-num=0")
    assert result.returncode == 0, f"step {result.returncode} failed; the exceptions taken:\n{result.stderr[-4000:]}"


def test_each_level_has_the_vector_length_that_its_controls_and_those_above_set(tmp_path):
    """vector_lengths.S checks the length at EL3, Secure and Non-secure EL1 and Non-secure EL2, and exits with the
    number of the step that failed, or 0."""
    program = build_assembly(tmp_path, HERE / "vector_lengths.S", base=0x40100000)
    result = run_zova("-M virt,secure=on,virtualization=on -m 256M -nodefaults -display none -semihosting",
                      "-cpu max,sve-max-vq=4", f"-device loader,file={program},cpu-num=0", timeout=30)
    assert result.returncode == 0, f"step {result.returncode} failed\n" + result.stdout + result.stderr


def test_counts_and_immediates_saturate_and_extend_at_the_edges(tmp_path):
    """counts.S runs at EL3 with a vector of 64 bytes and exits with the number of the check that failed, or 0."""
    program = build_assembly(tmp_path, HERE / "counts.S")
    result = run_zova("-M none -m 16M -nodefaults -display none -semihosting", "-cpu max,sve-max-vq=4",
                      f"-device loader,file={program},cpu-num=0", timeout=30)
    assert result.returncode == 0, f"check {result.returncode} failed\n" + result.stdout + result.stderr
