"""Page tables of one and two stages, their faults, the update of descriptors and debug exceptions, in bare-metal
programs on the empty board.

Each program ends the emulator through PSCI when all its checks passed, and otherwise only switches its CPU off."""

import shutil
import subprocess
from pathlib import Path

import pytest
from harness.vm import run_zova

HERE = Path(__file__).parent
TOOLS = ["aarch64-linux-gnu-gcc", "aarch64-linux-gnu-ld"]
pytestmark = pytest.mark.skipif(not all(map(shutil.which, TOOLS)), reason="needs the cross compiler")

LOAD_ADDRESS = 0x100000
# Far more than a passing run needs.
RUN_LIMIT = 30


def build(tmp_path, source, flags=()):
    obj, program = tmp_path / "program.o", tmp_path / "program.elf"
    subprocess.run(["aarch64-linux-gnu-gcc", "-march=armv8.3-a", *flags, "-c", HERE / source, "-o", obj], check=True)
    subprocess.run(["aarch64-linux-gnu-ld", "-N", f"-Ttext={LOAD_ADDRESS:#x}", "--no-warn-rwx-segments", obj, "-o",
                    program], check=True)
    return program


def run(program, model):
    try:
        result = run_zova("-M none -m 16M -nodefaults -display none -d int", f"-cpu {model},psci-conduit=1",
                          f"-device loader,file={program},cpu-num=0", timeout=RUN_LIMIT)
    except subprocess.TimeoutExpired as stopped:
        log = stopped.stderr or ""
        pytest.fail("a check failed, and the program switched its CPU off; the exceptions it took:\n"
                    + (log if isinstance(log, str) else log.decode(errors="replace"))[-4000:])
    assert result.returncode == 0, result.stderr[-4000:]
    assert result.stderr.rstrip().endswith("...handled as PSCI call"), result.stderr[-2000:]


# The cortex-a57 has no hardware management of the access flag, so it runs the checks up to there.
@pytest.mark.parametrize("model", ["cortex-a57", "max"])
def test_walks_faults_and_descriptor_updates(tmp_path, model):
    run(build(tmp_path, "aarch64.S"), model)


@pytest.mark.parametrize("granule", [16, 64])
def test_walks_of_the_larger_granules(tmp_path, granule):
    run(build(tmp_path, "granules.S", [f"-Wa,--defsym,GRANULE={granule}"]), "max")


def test_two_stages_pointer_authentication_trap_and_debug_exceptions(tmp_path):
    run(build(tmp_path, "two_stage.S"), "max")
