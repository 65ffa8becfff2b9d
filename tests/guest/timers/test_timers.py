"""The generic timers and the performance counters, in a bare-metal program on the empty board.

The program ends the emulator through PSCI when all its checks passed, and otherwise only switches its CPU off."""

import shutil
from pathlib import Path

import pytest
from harness.guests import build_assembly, run_until_power_off
from harness.vm import run_zova

HERE = Path(__file__).parent
pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")


@pytest.mark.parametrize("model", ["cortex-a57", "max"])
def test_timers_and_counters_at_each_level(tmp_path, model):
    run_until_power_off(build_assembly(tmp_path, HERE / "aarch64.S", "armv8.4-a"), model)


# The interrupt of each timer's line, by the order of the CPU's lines: the EL1 physical, the virtual, the EL2
# physical, the Secure EL1 physical, the EL2 virtual, and the Secure EL2 physical and virtual timers.
TIMER_INTERRUPTS = [30, 27, 26, 29, 28, 20, 19]


# The boards, with the GIC that each CPU's lines reach, and where their RAM is.
LINE_BOARDS = {
    "virt-gicv3": ("-M virt,gic-version=3,secure=on,virtualization=on", 0x40100000),
    "virt-gicv2": ("-M virt,gic-version=2,secure=on,virtualization=on", 0x40100000),
    # The Cortex-A15 MPCore's GIC, which a CPU of the user's choice reaches as well.
    "vexpress-a15": ("-M vexpress-a15", 0x80100000),
}


@pytest.mark.parametrize("board", LINE_BOARDS)
@pytest.mark.parametrize("model, timers", [("max", 7), ("cortex-a57", 4), ("neoverse-n1", 5)])
def test_each_timer_line_reaches_the_interrupt_controller(tmp_path, board, model, timers):
    """gic_lines.S fires each timer that the CPU has: its interrupt is raised at the controller, and no other."""
    machine, base = LINE_BOARDS[board]
    program = build_assembly(tmp_path, HERE / "gic_lines.S", base=base)
    result = run_until_power_off(program, model, "-trace gicv3_redist_set_irq -trace gic_set_irq",
                                 machine=f"{machine} -m 64M")
    raised = set()
    for line in result.stderr.splitlines():
        if line.startswith("gicv3_redist_set_irq") and line.endswith("level changed to 1"):
            raised.add(int(line.split()[5]))
        elif line.startswith("gic_set_irq") and line.split()[4] == "1":
            raised.add(int(line.split()[2]))
    assert raised == set(TIMER_INTERRUPTS[:timers])


def test_a_cpu_switched_on_again_leaves_its_timer_lines_low(tmp_path):
    """power_on_again.S resets CPU 1, which its timer's interrupt reaches, by switching it off and on through PSCI: the
    interrupt controller, which that reset does not touch, sees the timer's line go down."""
    program = build_assembly(tmp_path, HERE / "power_on_again.S", base=0x40080000)
    result = run_zova("-M virt,gic-version=3 -cpu cortex-a57 -smp 2 -m 64M -nodefaults -display none",
                      f"-kernel {program} -trace gicv3_redist_set_irq")
    assert result.returncode == 0, result.stderr[-3000:]
    changes = [line.rsplit(" ", 1)[1] for line in result.stderr.splitlines()
               if line.startswith("gicv3_redist_set_irq GICv3 redistributor 0x1 interrupt 27 ")]
    assert changes == ["1", "0"]
