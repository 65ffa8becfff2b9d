"""A plugin built against the installed header counts a bare-metal program's instructions."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest
from harness.guests import build_assembly
from harness.vm import ZOVA, run_zova

HERE = Path(__file__).parent
pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")


def test_sample_plugin_counts_instructions(tmp_path):
    prefix = tmp_path / "installed"
    subprocess.run(["cmake", "--install", Path(ZOVA).parent, "--prefix", prefix], check=True, capture_output=True)
    plugin = tmp_path / "insn_count.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-Wall", "-Werror", f"-I{prefix}/include", HERE / "insn_count.c",
                    "-o", plugin], check=True)
    program = build_assembly(tmp_path, HERE / "count.S")
    result = run_zova("-M none -cpu max,psci-conduit=1 -m 16M -nodefaults -display none -d plugin",
                      f"-plugin {plugin}", f"-device loader,file={program},cpu-num=0")
    assert result.returncode == 0, result.stderr[-3000:]
    assert "instructions: 2004\n" in result.stderr
