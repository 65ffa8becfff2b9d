"""The buffer of generated code against the vCPU threads that it is cut for: each thread that the machine may have,
plugged in or not, has a region of its own. A small buffer for many of them still runs them, and one too small says
what it needs."""

import re
import shutil

import pytest
from harness.guests import build_guest, run_while_working, symbols
from harness.vm import run_zova

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")

CPUS = 4


def smp_arguments(program, smp, accel):
    return (f"-M virt,gic-version=3 -cpu neoverse-n1 -smp {smp} -m 64M -nodefaults",
            f"-accel {accel} -chardev stdio,id=out -semihosting-config enable=on,target=native,chardev=out",
            f"-kernel {program}")


def run_smp_checks(program, smp, accel):
    return run_zova("-display none", *smp_arguments(program, smp, accel))


@pytest.fixture(scope="module")
def program(tmp_path_factory):
    return build_guest(tmp_path_factory.mktemp("smp"), "engine/smp.c", flags=[f"-DCPUS={CPUS}"], base=0x40100000)


# Atomics, a computed jump that all CPUs take and code that one rewrites while another runs it, in regions of 64 KiB,
# the first of which also holds the code that all blocks share, with the second tier too. The buffer fills again and
# again, and each flush waits for every CPU's thread: the test waits on the program's work.
@pytest.mark.parametrize("accel", ["tcg,tb-size=1", "tcg,tb-size=1,region-threshold=8"])
def test_a_small_buffer_for_many_vcpu_threads_runs_them(program, accel):
    status, output = run_while_working(symbols(program)["work"], *smp_arguments(program, f"{CPUS},maxcpus=16", accel))
    assert status == 0, output[-6000:]
    assert f"smp checks passed on {CPUS} CPUs" in output


# The size that it names is enough, whatever the size of the shared code that the first region holds.
@pytest.mark.parametrize("maxcpus, size", [(32, 1), (512, 1), (512, 8)])
def test_a_buffer_too_small_for_its_vcpu_threads_says_what_they_need(program, maxcpus, size):
    result = run_smp_checks(program, f"{CPUS},maxcpus={maxcpus}", f"tcg,tb-size={size}")
    assert result.returncode == 1, result.stdout[-3000:] + result.stderr[-3000:]
    needed = re.fullmatch(rf"\S+: -accel tcg,tb-size={size}: a jit buffer of {size << 20} bytes is too small for "
                          rf"{maxcpus} vCPU threads: tb-size must be (\d+) or more\n", result.stderr)
    assert needed, result.stderr
    least = int(needed[1])
    assert least > size
    result = run_smp_checks(program, f"{CPUS},maxcpus={maxcpus}", f"tcg,tb-size={least - 1}")
    assert f"tb-size must be {least} or more" in result.stderr
    result = run_smp_checks(program, f"{CPUS},maxcpus={maxcpus}", f"tcg,tb-size={least}")
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert f"smp checks passed on {CPUS} CPUs" in result.stdout
