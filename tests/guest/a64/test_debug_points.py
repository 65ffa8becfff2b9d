"""debug_points.S checks itself: its run ends with status 0, or with the number of the step that failed."""

import shutil
from pathlib import Path

import pytest
from harness.guests import build_assembly
from harness.vm import run_zova

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")


# Also where the code that ran before the events were set was translated again as regions.
@pytest.mark.parametrize("accel", ["tcg", "tcg,region-threshold=2"])
def test_debug_events_on_a_later_instruction_of_a_run_find_the_earlier_ones_done(tmp_path, accel):
    program = build_assembly(tmp_path, Path(__file__).parent / "debug_points.S")
    result = run_zova(f"-M none -m 16M -accel {accel} -cpu max -nodefaults -display none -semihosting",
                      f"-device loader,file={program},cpu-num=0", timeout=30)
    assert result.returncode == 0, f"step {result.returncode} failed\n" + result.stdout + result.stderr
