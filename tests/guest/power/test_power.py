"""Power control through the built-in PSCI firmware, from a bare-metal program on several CPUs."""

import shutil

import pytest
from harness.guests import build_guest
from harness.vm import run_zova

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")


# Seven CPUs start the eighth at once, round after round, on threads of their own and taking turns on one.
@pytest.mark.parametrize("accel", ["tcg", "tcg,thread=single"])
def test_of_simultaneous_starts_of_a_cpu_one_is_accepted(tmp_path, accel):
    cpus, rounds = 8, 100
    program = build_guest(tmp_path, "power/cpu_on_race.c", flags=[f"-DCPUS={cpus}", f"-DROUNDS={rounds}"],
                          base=0x40100000)
    result = run_zova(f"-M virt -cpu cortex-a57 -smp {cpus} -m 64M -nodefaults -display none -accel {accel}",
                      "-chardev stdio,id=out -semihosting-config enable=on,target=native,chardev=out",
                      f"-kernel {program}")
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert "cpu_on checks passed" in result.stdout
