"""Debian's Linux, 64-bit and 32-bit, counts instructions for its clock and keeps the performance monitors on."""

from harness.guests import LinuxVm, guest_image


def test_linux_boots_with_instruction_counting_and_the_pmu_on():
    # The kernel enables and disables the counters while it boots; every such write reads the counts.
    with LinuxVm("-M virt -cpu cortex-a57 -m 256M -nodefaults -icount shift=auto") as vm:
        assert vm.run("echo counted") == "counted"


def test_armhf_linux_boots_with_instruction_counting():
    # A 32-bit kernel returns from its exceptions through the CPSR, and each change of mode touches the counters.
    with LinuxVm("-M virt -cpu cortex-a15 -m 1G -icount shift=auto", image=guest_image("armhf")) as vm:
        assert vm.run("echo counted") == "counted"
