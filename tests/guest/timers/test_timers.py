"""The generic timers and the performance counters, in a bare-metal program on the empty board.

The program ends the emulator through PSCI when all its checks passed, and otherwise only switches its CPU off."""

import shutil
from pathlib import Path

import pytest
from harness.guests import build_assembly, run_until_power_off

HERE = Path(__file__).parent
pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")


@pytest.mark.parametrize("model", ["cortex-a57", "max"])
def test_timers_and_counters_at_each_level(tmp_path, model):
    run_until_power_off(build_assembly(tmp_path, HERE / "aarch64.S", "armv8.4-a"), model)
