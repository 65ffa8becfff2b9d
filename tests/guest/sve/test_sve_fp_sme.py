"""Vectorised floating-point programs and SVE2 intrinsics give what their host builds print at several vector
lengths, and a bare-metal SME program checks streaming mode, tile moves and outer products against scalar code, and
that code rewritten by vector and tile-slice stores runs as rewritten."""

import shutil
import sys
from pathlib import Path

import pytest
from harness import build_guest, run_on_host

sys.path.insert(0, str(Path(__file__).parent))
from test_sve import LENGTHS, LOAD_ADDRESS, run  # noqa: E402

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")

# (program, what the guest build adds to the common flags)
PROGRAMS = {
    "float": ("sve/float.c", ["-O3", "-march=armv8-a+sve"]),
    "sve2": ("sve/sve2.c", ["-march=armv9-a+sve2+sve2-bitperm"]),
}


@pytest.fixture(scope="module", params=sorted(PROGRAMS))
def program(request, tmp_path_factory):
    source, flags = PROGRAMS[request.param]
    folder = tmp_path_factory.mktemp(request.param)
    built = build_guest(folder, source, "a64/console.c", "sve/enable.S", flags=flags, base=LOAD_ADDRESS)
    return built, run_on_host(source)


@pytest.mark.parametrize("vq", LENGTHS, ids=[f"{128 * vq}" for vq in LENGTHS])
def test_program_matches_the_host(tmp_path, program, vq):
    built, expected = program
    output, status = run(tmp_path, built, vq)
    assert status == 0, output[-4000:]
    assert output == expected


# Streaming vector lengths in bits, which SME has only as powers of two.
STREAMING_LENGTHS = [128, 512, 2048]


@pytest.mark.parametrize("bits", STREAMING_LENGTHS)
def test_sme_program_checks_itself(tmp_path, bits):
    built = build_guest(tmp_path, "sve/sme.c", "a64/console.c", flags=["-march=armv9-a", "-fno-tree-vectorize"],
                        base=LOAD_ADDRESS)
    output, status = run(tmp_path, built, 4, f"sme{bits}=on,")
    assert status == 0, output[-4000:]
    assert output == f"sme ok, {bits // 8}-byte streaming vectors\n"
