"""Exception entry, routing and return, in a bare-metal program on the empty board.

The program ends the emulator through PSCI when all its checks passed, and otherwise through semihosting, with the
number of the failed step as the exit status."""

import shutil
import subprocess
from pathlib import Path

import pytest
from harness.vm import run_zova

HERE = Path(__file__).parent
TOOLS = ["aarch64-linux-gnu-gcc", "aarch64-linux-gnu-ld"]
pytestmark = pytest.mark.skipif(not all(map(shutil.which, TOOLS)), reason="needs the cross compiler")

LOAD_ADDRESS = 0x100000


def build(tmp_path, source):
    obj, program = tmp_path / "program.o", tmp_path / "program.elf"
    subprocess.run(["aarch64-linux-gnu-gcc", "-c", HERE / source, "-o", obj], check=True)
    subprocess.run(["aarch64-linux-gnu-ld", "-N", f"-Ttext={LOAD_ADDRESS:#x}", "--no-warn-rwx-segments", obj, "-o",
                    program], check=True)
    return program


@pytest.mark.parametrize("model", ["cortex-a57", "cortex-a53", "max"])
def test_entry_routing_and_return_at_each_level(tmp_path, model):
    program = build(tmp_path, "aarch64.S")
    result = run_zova("-M none -m 16M -nodefaults -display none -d int",
                      "-semihosting-config enable=on,userspace=on", f"-cpu {model},psci-conduit=1",
                      f"-device loader,file={program},cpu-num=0")
    assert result.returncode == 0, f"step {result.returncode} failed; the exceptions taken:\n{result.stderr[-4000:]}"
    # The last call is the PSCI one that ended the run, from EL1.
    assert result.stderr.rstrip().endswith("...handled as PSCI call"), result.stderr[-2000:]
