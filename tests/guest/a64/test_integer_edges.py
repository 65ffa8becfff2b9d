"""integer_edges.S and unprivileged.S check themselves: a run ends with status 0, or with the number of the step that
failed."""

import shutil
from pathlib import Path

import pytest
from harness.guests import build_assembly
from harness.vm import run_zova

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")

SOURCE = Path(__file__).parent / "integer_edges.S"


def run(program, machine, model):
    result = run_zova(f"{machine} -cpu {model} -nodefaults -display none -semihosting",
                      f"-device loader,file={program},cpu-num=0", timeout=30)
    assert result.returncode == 0, f"step {result.returncode} failed\n" + result.stdout + result.stderr


@pytest.mark.parametrize("model", ["max", "cortex-a57"])
def test_integer_results_accesses_and_unallocated_encodings_at_their_edges(tmp_path, model):
    run(build_assembly(tmp_path, SOURCE), "-M none -m 16M", model)


def test_the_same_where_other_vcpus_may_run(tmp_path):
    """A second possible CPU makes the blocks' atomic accesses the host's own, and pairs go through their helpers."""
    run(build_assembly(tmp_path, SOURCE, base=0x40100000), "-M virt,secure=on -smp 1,maxcpus=2 -m 64M", "max")


@pytest.mark.parametrize("model", ["max", "cortex-a57"])
def test_unprivileged_accesses_take_el0s_permissions_where_the_level_is_el0s_own(tmp_path, model):
    """unprivileged.S checks itself in the same way, at EL2 and at EL1 with the MMU on; where the model has them, with
    EL2 as EL0's host, and PAN and UAO."""
    run(build_assembly(tmp_path, Path(__file__).parent / "unprivileged.S"), "-M none -m 16M", model)
