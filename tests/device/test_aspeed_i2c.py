"""The I2C controller of the AST2600, reached through the test protocol."""

DRAM = 0x8000_0000
BUS3 = 0x1e78_a200  # the bus engine of bus 3, in the old register layout
FUN_CTRL, INTR_CTRL, INTR_STS, CMD, DMA_ADDR, DMA_LEN = 0x00, 0x0c, 0x10, 0x14, 0x24, 0x28
MASTER_EN = 1 << 0
TX_ACK, NORMAL_STOP = 1 << 0, 1 << 4
M_START_CMD, M_TX_CMD, M_STOP_CMD, TX_DMA_EN = 1 << 0, 1 << 1, 1 << 5, 1 << 8
LED_TARGET = 0x61  # an LED driver on bus 3 of the rainier board


def test_a_dma_start_with_no_length_left_sends_nothing(launch):
    """A start whose address byte comes by DMA while the DMA length is 0 has no byte to fetch. The length stays 0
    rather than wrapping round, so the transmit that follows ends at once instead of running on for billions of
    bytes; the guest's mistake is logged."""
    vm = launch("-M rainier-bmc -nodefaults", "-d guest_errors", zmp=False, ztest=True)
    t = vm.ztest
    t.write(DRAM + 0x100, bytes([LED_TARGET << 1, 0x02, 0x55]))
    t.writel(BUS3 + FUN_CTRL, MASTER_EN)
    t.writel(BUS3 + DMA_ADDR, 0x100)
    assert t.readl(BUS3 + DMA_LEN) == 0
    # The register sweep's write: the status half first, then a command with start, transmit and stop by DMA.
    t.writeq(BUS3 + INTR_STS, 0xb75661bb_b40bd80d)
    assert t.readl(BUS3 + DMA_LEN) == 0
    assert t.readl(BUS3 + DMA_ADDR) == 0x100
    assert "aspeed_i2c_dma_read: DMA length is 0" in vm.output

    # With a length the same command fetches the address byte and then the data by DMA.
    t.writel(BUS3 + INTR_STS, 0xffff_ffff)
    t.writel(BUS3 + INTR_CTRL, TX_ACK | NORMAL_STOP)
    t.writel(BUS3 + DMA_LEN, 3)
    t.writel(BUS3 + CMD, M_START_CMD | M_TX_CMD | M_STOP_CMD | TX_DMA_EN)
    assert t.readl(BUS3 + DMA_LEN) == 0
    assert t.readl(BUS3 + DMA_ADDR) == 0x103
    assert t.readl(BUS3 + INTR_STS) == TX_ACK | NORMAL_STOP
