"""A machine reset of the Raspberry Pi 2 clears what the GPU interrupt controller enabled, and so lowers the IRQ
that it gives the per-core block, which routes it to a core: a source that goes on asserting its line across the
reset reaches no core until it is enabled again."""

IC = 0x3F00B200
CONTROL = 0x40000000
SOURCE = 40  # a GPU source of the second word, which no device of this test drives

PENDING_2, ENABLE_2 = IC + 0x08, IC + 0x14
CORE0_TIMERS, CORE0_IRQ_SOURCES = CONTROL + 0x40, CONTROL + 0x60
GPU = 1 << 8  # the GPU controller's IRQ among a core's sources


def test_a_machine_reset_lowers_the_gpu_interrupt_it_disabled(launch):
    vm = launch("-M raspi2b -m 1G -nodefaults", ztest=True)
    z = vm.ztest
    z("set_irq_in", "/machine/soc/peripherals/ic", "gpu-irq", SOURCE, 1)
    z.writel(ENABLE_2, 1 << (SOURCE - 32))
    assert z.readl(PENDING_2) == 1 << (SOURCE - 32)
    assert z.readl(CORE0_IRQ_SOURCES) == GPU
    vm.zmp("system_reset")
    vm.zmp.wait_event("RESET")
    # The line is still high, and no longer enabled; a write makes the per-core block route its inputs again.
    assert z.readl(PENDING_2) == 0
    z.writel(CORE0_TIMERS, 0)
    assert z.readl(CORE0_IRQ_SOURCES) == 0
    # Enabled again, it arrives as before.
    z.writel(ENABLE_2, 1 << (SOURCE - 32))
    assert z.readl(CORE0_IRQ_SOURCES) == GPU
