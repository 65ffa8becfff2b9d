"""Debian's Linux counts instructions for its clock and keeps the CPU's performance monitors on."""

from harness.guests import LinuxVm


def test_linux_boots_with_instruction_counting_and_the_pmu_on():
    # The kernel enables and disables the counters while it boots; every such write reads the counts.
    with LinuxVm("-M virt -cpu cortex-a57 -m 256M -nodefaults -icount shift=auto") as vm:
        assert vm.run("echo counted") == "counted"
