"""The source and destination channels of the Versal board's OSPI DMA, through the test protocol."""

from harness import Vm

SOURCE, DESTINATION = 0xf1011000, 0xf1011800
ADDR, SIZE, CTRL, INT_STATUS = 0x00, 0x04, 0x0c, 0x14
DONE = 1 << 1


def test_a_destination_that_writes_into_the_source_registers_leaves_the_source_running():
    """The source waits for the destination to have room; the destination, given some, writes what it is sent
    into the source's own control register, which starts the source again while it is sending."""
    with Vm("-M xlnx-versal-virt -nodefaults", ztest=True) as vm:
        t = vm.ztest
        t.writel(SOURCE + SIZE, 0x40)
        t.writel(DESTINATION + ADDR, SOURCE + CTRL)
        t.writel(DESTINATION + SIZE, 4)
        assert t.readl(DESTINATION + SIZE) == 0
        assert t.readl(DESTINATION + INT_STATUS) & DONE
        assert t.readl(SOURCE + SIZE) == 0x3c  # one word sent, and waiting for room for the rest
        t.writel(DESTINATION + ADDR, 0)
        t.writel(DESTINATION + SIZE, 0x3c)
        assert t.readl(SOURCE + SIZE) == 0
        assert t.readl(SOURCE + INT_STATUS) & DONE


def test_a_destination_that_writes_over_its_own_size_register_stops_there():
    """What the destination writes lands on its own SIZE register and ends its transfer early; the rest of the
    data it was handed is not counted against the new size."""
    with Vm("-M xlnx-versal-virt -nodefaults", ztest=True) as vm:
        t = vm.ztest
        t.writel(0x1000, 0)  # the word that becomes the destination's new SIZE
        t.writel(DESTINATION + ADDR, DESTINATION + SIZE)
        t.writel(DESTINATION + SIZE, 8)
        t.writel(SOURCE + ADDR, 0x1000)
        t.writel(SOURCE + SIZE, 0x40)
        assert t.readl(DESTINATION + SIZE) == 0
        assert t.readl(DESTINATION + INT_STATUS) & DONE
        assert t.readl(SOURCE + SIZE) != 0x40
