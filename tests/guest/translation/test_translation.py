"""Address translation for software and TLB maintenance, in a bare-metal program on the empty board.

The program ends the emulator through PSCI when all its checks passed, and otherwise only switches its CPU off."""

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


def build(tmp_path):
    obj, program = tmp_path / "program.o", tmp_path / "program.elf"
    subprocess.run(["aarch64-linux-gnu-gcc", "-march=armv8.4-a", "-c", HERE / "aarch64.S", "-o", obj], check=True)
    subprocess.run(["aarch64-linux-gnu-ld", "-N", f"-Ttext={LOAD_ADDRESS:#x}", "--no-warn-rwx-segments", obj, "-o",
                    program], check=True)
    return program


@pytest.mark.parametrize("model", ["cortex-a57", "max"])
def test_translation_results_and_tlb_maintenance(tmp_path, model):
    program = build(tmp_path)
    try:
        result = run_zova("-M none -m 16M -nodefaults -display none -d int", f"-cpu {model},psci-conduit=1",
                          f"-device loader,file={program},cpu-num=0", timeout=RUN_LIMIT)
    except subprocess.TimeoutExpired as stopped:
        log = stopped.stderr or ""
        pytest.fail("a check failed, and the program switched its CPU off; the exceptions it took:\n"
                    + (log if isinstance(log, str) else log.decode(errors="replace"))[-4000:])
    assert result.returncode == 0, result.stderr[-4000:]
    assert result.stderr.rstrip().endswith("...handled as PSCI call"), result.stderr[-2000:]
