"""The interrupt controllers of the virt board from bare-metal programs."""

import re
import shutil
from pathlib import Path

import pytest
from harness.guests import build_assembly, build_guest
from harness.vm import Vm, run_zova
from harness.waiting import wait_until

HERE = Path(__file__).parent

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")


def run_program(tmp_path, source, gic_version, accel, cpu="cortex-a57", options=(), machine="",
                vectors=("gic/vectors_aarch64.S",)):
    program = build_guest(tmp_path, source, *vectors)
    result = run_zova(f"-M virt,gic-version={gic_version}{machine} -cpu {cpu} -smp 2 -m 128M -nodefaults -display none -accel {accel}",
                      "-chardev stdio,id=out -semihosting-config enable=on,target=native,chardev=out",
                      f"-kernel {program}", *options, timeout=60)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    return result


@pytest.mark.parametrize("accel", ["tcg", "tcg,thread=single"])
def test_gicv3_cpu_interface_routing_and_lpis(tmp_path, accel):
    assert "gicv3 checks passed" in run_program(tmp_path, "gic/gicv3.c", 3, accel).stdout


@pytest.mark.parametrize("accel", ["tcg", "tcg,thread=single"])
def test_gicv2_cpu_interface_and_targets(tmp_path, accel):
    assert "gicv2 checks passed" in run_program(tmp_path, "gic/gicv2.c", 2, accel).stdout


@pytest.mark.parametrize("accel", ["tcg", "tcg,thread=single"])
def test_interrupts_between_cpus_reach_a_masked_a_running_and_a_sleeping_cpu(tmp_path, accel):
    assert "between-cpus checks passed" in run_program(tmp_path, "gic/between_cpus.c", 2, accel).stdout


def test_gicv3_maintenance_line_drops_when_a_cpu_reset_ends_its_request(tmp_path):
    result = run_program(tmp_path, "gic/maintenance_reset.c", 3, "tcg", machine=",virtualization=on",
                         vectors=())
    assert "maintenance reset checks passed" in result.stdout


def traced(tmp_path, source, gic_version, events):
    result = run_program(tmp_path, source, gic_version, "tcg", options=[f"-trace '{event}'" for event in events])
    return [line for line in result.stderr.splitlines() if line.startswith("gic")]


def test_gicv3_traces_name_the_register_the_cpu_and_the_interrupt(tmp_path):
    lines = traced(tmp_path, "gic/gicv3.c", 3, ["gicv3_icc_*", "gicv3_redist_*", "gicv3_dist_write", "gicv3_cpuif_set_irqs"])
    for cpu in (0, 1):
        for line in (f"gicv3_icc_pmr_write GICv3 ICC_PMR write cpu 0x{cpu} value 0xff",
                     f"gicv3_icc_bpr_write GICv3 ICC_BPR1 write cpu 0x{cpu} value 0x0",
                     f"gicv3_icc_igrpen_write GICv3 ICC_IGRPEN1 write cpu 0x{cpu} value 0x1",
                     # GICR_WAKER of the CPU's own redistributor, from non-secure EL1.
                     f"gicv3_redist_write GICv3 redistributor 0x{cpu} write: offset 0x14 data 0x4 size 4 secure 0"):
            assert line in lines
    assert "gicv3_dist_write GICv3 distributor write: offset 0x0 data 0x12 size 4 secure 0" in lines
    # The virtual timer's line, up and down.
    assert "gicv3_redist_set_irq GICv3 redistributor 0x0 interrupt 27 level changed to 1" in lines
    assert "gicv3_redist_set_irq GICv3 redistributor 0x0 interrupt 27 level changed to 0" in lines
    # Each SGI that CPU 0 sends to itself is pended on its redistributor, signalled, acknowledged and ended.
    sent = [i for i, line in enumerate(lines) if re.fullmatch(
        r"gicv3_icc_generate_sgi GICv3 CPU i/f 0x0 generating SGI (\d+) IRM 0 target affinity 0x0xx targetlist 0x1",
        line)]
    assert sent
    for i in sent:
        sgi = lines[i].split()[7]
        pended = next(line for line in lines[i:] if line.startswith("gicv3_redist_send_sgi"))
        assert pended == f"gicv3_redist_send_sgi GICv3 redistributor 0x0 pending SGI {sgi}"
    acknowledged = [line.rsplit(" ", 1)[1] for line in lines if line.startswith("gicv3_icc_iar1_read")]
    ended = [line.rsplit(" ", 1)[1] for line in lines if line.startswith("gicv3_icc_eoir_write")]
    assert acknowledged and sorted(acknowledged) == sorted(ended)
    assert "gicv3_cpuif_set_irqs GICv3 CPU i/f 0x0 HPPI update: setting FIQ 0 IRQ 1" in lines


def test_gicv2_traces_name_the_register_the_cpu_and_the_interrupt(tmp_path):
    lines = traced(tmp_path, "gic/gicv2.c", 2, ["gic_*"])
    assert "gic_dist_write dist write at 0x00000000 size 4: 0x00000001" in lines
    # SGIs are enabled from reset: only the SPI's enable is a change.
    assert [line for line in lines if line.startswith("gic_enable_irq")] == ["gic_enable_irq irq 40 enabled"]
    assert "gic_cpu_write cpu 0 iface write at 0x00000004 0x000000ff" in lines
    # An SGI that CPU 0 sends itself through GICD_SGIR is signalled and acknowledged.
    sgir = [line for line in lines if line.startswith("gic_dist_write dist write at 0x00000f00 size 4: 0x0001")]
    assert sgir
    first = int(sgir[0][-4:], 16) & 0x3ff
    rest = lines[lines.index(sgir[0]):]
    assert "gic_update_set_irq cpu[0]: irq = 1" in rest
    assert f"gic_acknowledge_irq cpu 0 acknowledged irq {first}" in rest


# A guest that never leaves its interrupt controller: the loop that busy.S builds with the macro, and the controller.
BUSY_LOOPS = {
    "gicv3-acknowledge": ("ACK_SYSREG", 3),
    "gicv2-acknowledge": ("ACK_MMIO", 2),
    "timer-interrupt-never-acknowledged": ("TIMER_STORM", 3),
}


@pytest.mark.parametrize("loop", BUSY_LOOPS)
def test_a_guest_busy_on_its_interrupt_controller_can_be_stopped_and_run_again(tmp_path, loop):
    macro, gic_version = BUSY_LOOPS[loop]
    program = build_assembly(tmp_path, HERE / "busy.S", flags=[f"-D{macro}"], base=0x40100000)
    with Vm(f"-M virt,gic-version={gic_version},secure=on -cpu max -m 64M -nodefaults",
            f"-device loader,file={program},cpu-num=0") as vm:
        def count():
            return int(vm.zmp.human("xp /1gx 0x40200000").split()[-1], 16)

        for _ in range(3):
            before = count()
            wait_until(lambda: count() > before, "the guest's loop stood still")
            vm.zmp("stop")
            stopped = count()
            assert vm.zmp("query-status")["status"] == "paused"
            assert count() == stopped
            vm.zmp("cont")
