"""The PL022 SPI controller of the MPS2 boards through the test protocol: FIFOs, loop-back, status and interrupt."""

import pytest

SPI = 0x40025000
CR0, CR1, DR, SR, CPSR, IMSC, RIS, MIS, ICR = 0x00, 0x04, 0x08, 0x0C, 0x10, 0x14, 0x18, 0x1C, 0x20
TFE, TNF, RNE, RFF, BSY = 1, 2, 4, 8, 16
LBM, SSE = 1, 2
IRQ_LINE = 22


@pytest.fixture
def spi(launch):
    z = launch("-M mps2-an385 -nodefaults -nic none", zmp=False, ztest=True).ztest
    z("irq_intercept_in", "/machine/armv7m")
    return z


def test_identification_and_reset(spi):
    z = spi
    assert [z.readl(SPI + 0xFE0 + 4 * i) for i in range(8)] == [0x22, 0x10, 0x04, 0x00, 0x0D, 0xF0, 0x05, 0xB1]
    assert z.readl(SPI + SR) == TFE | TNF
    assert z.readl(SPI + RIS) == 0x08


def test_words_wait_until_the_port_is_enabled_and_loop_back(spi):
    z = spi
    z.writel(SPI + CR0, 7)  # 8-bit words
    z.writel(SPI + CR1, LBM)
    for value in range(0x100, 0x109):  # the ninth is lost
        z.writel(SPI + DR, value)
    assert z.readl(SPI + SR) == BSY  # full: TNF clear
    z.writel(SPI + CR1, LBM | SSE)
    assert z.readl(SPI + SR) == TFE | TNF | RNE | RFF
    assert [z.readl(SPI + DR) for _ in range(8)] == list(range(8))  # masked to 8 bits
    assert z.readl(SPI + DR) == 0  # empty
    assert z.readl(SPI + SR) == TFE | TNF


def test_a_full_receive_fifo_holds_the_transmit_words_back(spi):
    z = spi
    z.writel(SPI + CR0, 15)
    z.writel(SPI + CR1, LBM | SSE)
    for value in range(10):
        z.writel(SPI + DR, 0xA000 + value)
    assert z.readl(SPI + SR) & (RFF | BSY) == RFF | BSY
    # Each read frees a slot, into which the next waiting word goes at once.
    assert [z.readl(SPI + DR) for _ in range(10)] == [0xA000 + v for v in range(10)]


def test_without_peripherals_the_bus_answers_zero(spi):
    z = spi
    z.writel(SPI + CR0, 15)
    z.writel(SPI + CR1, SSE)
    z.writel(SPI + DR, 0x1234)
    assert z.readl(SPI + DR) == 0
    assert z.readl(SPI + SR) == TFE | TNF


def test_interrupt_follows_the_fifo_levels(spi):
    z = spi
    z.writel(SPI + CR0, 7)
    z.writel(SPI + CR1, LBM | SSE)
    z.writel(SPI + IMSC, 0x4)  # receive at least half full
    for value in range(3):
        z.writel(SPI + DR, value)
    assert not z.irq(IRQ_LINE)
    z.writel(SPI + DR, 3)
    assert z.irq(IRQ_LINE)
    assert z.readl(SPI + MIS) == 0x4
    z.readl(SPI + DR)
    assert not z.irq(IRQ_LINE)
