"""The interrupt controllers of the virt board from bare-metal programs."""

import shutil

import pytest
from harness.guests import build_guest
from harness.vm import run_zova

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")


def run_program(tmp_path, source, gic_version, accel, cpu="cortex-a57"):
    program = build_guest(tmp_path, source, "gic/vectors_aarch64.S")
    result = run_zova(f"-M virt,gic-version={gic_version} -cpu {cpu} -smp 2 -m 128M -nodefaults -display none -accel {accel}",
                      "-chardev stdio,id=out -semihosting-config enable=on,target=native,chardev=out",
                      f"-kernel {program}", timeout=60)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    return result.stdout


@pytest.mark.parametrize("accel", ["tcg", "tcg,thread=single"])
def test_gicv3_cpu_interface_routing_and_lpis(tmp_path, accel):
    assert "gicv3 checks passed" in run_program(tmp_path, "gic/gicv3.c", 3, accel)


@pytest.mark.parametrize("accel", ["tcg", "tcg,thread=single"])
def test_gicv2_cpu_interface_and_targets(tmp_path, accel):
    assert "gicv2 checks passed" in run_program(tmp_path, "gic/gicv2.c", 2, accel)
