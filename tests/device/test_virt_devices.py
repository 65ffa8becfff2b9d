"""The virt board's PL011 and PL031 through the test protocol."""

import threading
import time

import pytest

UART = 0x0900_0000
RTC = 0x0901_0000
GIC_SPI_BASE = 32
MACHINE = "-M virt -cpu cortex-a57 -m 128M -nodefaults -serial null -rtc clock=vm"


@pytest.fixture
def vm(launch):
    return launch(MACHINE, zmp=False, ztest=True)


def test_uart_identification_and_flags(vm):
    z = vm.ztest
    assert [z.readl(UART + 0xfe0 + 4 * i) for i in range(8)] == [0x11, 0x10, 0x14, 0x00, 0x0d, 0xf0, 0x05, 0xb1]
    assert z.readl(UART + 0x18) == 0x90  # TXFE and RXFE
    assert z.readl(UART + 0x30) == 0x300
    assert z.readl(UART + 0x34) == 0x12
    z.writel(UART + 0x24, 13)
    z.writel(UART + 0x28, 1)
    assert (z.readl(UART + 0x24), z.readl(UART + 0x28)) == (13, 1)


def test_uart_transmit_interrupt_until_cleared(vm):
    z = vm.ztest
    z.writel(UART + 0x38, 0x20)
    z.writel(UART + 0x00, ord("x"))
    assert z.readl(UART + 0x3c) & 0x20
    assert z.readl(UART + 0x40) == 0x20
    z.writel(UART + 0x44, 0x20)
    assert z.readl(UART + 0x40) == 0


def test_uart_holds_what_a_peer_that_stops_reading_cannot_take(launch):
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults", serial=True, ztest=True)
    z = vm.ztest
    fr, txff, txfe, busy = UART + 0x18, 0x20, 0x80, 0x08
    z.writel(UART + 0x2c, 0x10)  # FEN: a transmit FIFO of 16
    z.writel(UART + 0x38, 0x20)
    # Nothing is read: the socket fills, and then the FIFO.
    for _ in range(100000):
        z.writel(UART, ord("A"))
        if z.readl(fr) & txff:
            break
    assert z.readl(fr) & (txff | txfe | busy) == txff | busy
    assert not z.readl(UART + 0x3c) & 0x20  # a full FIFO asks for nothing more
    assert vm.zmp("query-status")["status"] == "running"
    # Once the peer reads, the FIFO drains to it, and the transmit interrupt says so.
    while not z.readl(fr) & txfe:
        vm.serial.expect("A")
    assert z.readl(fr) & (txff | busy) == 0 and z.readl(UART + 0x3c) & 0x20
    assert set(vm.serial.received) == {ord("A")} and len(vm.serial.received) > 16


def test_uart_asks_for_no_more_than_its_fifo_holds(launch):
    """A driver that writes half a FIFO at each transmit interrupt, without looking at the flags, loses nothing:
    the interrupt holds only while no more than the trigger level (half, as reset leaves IFLS) waits."""
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults", serial=True, ztest=True)
    z = vm.ztest
    fr, ris, busy, tx_interrupt = UART + 0x18, UART + 0x3c, 0x08, 0x20
    z.writel(UART + 0x2c, 0x10)  # FEN: a transmit FIFO of 16
    z.writel(UART + 0x38, tx_interrupt)
    # Nothing is read: the socket fills, until a byte waits in the FIFO.
    sent = 0
    while not z.readl(fr) & busy:
        z.writel(UART, ord("A"))
        sent += 1
        assert sent < 100000
    batches = 0
    while z.readl(ris) & tx_interrupt and batches < 8:
        for _ in range(8):
            z.writel(UART, ord("B"))
        batches += 1
    assert batches < 8
    # Once the peer reads, every byte written arrives.
    while len(vm.serial.received) < sent + 8 * batches:
        vm.serial.expect("B")
    assert vm.serial.received.count(ord("B")) == 8 * batches


@pytest.mark.parametrize("lcr", [0x00, 0x10], ids=["fifo-off", "fifo-on"])
def test_uart_loses_nothing_that_a_driver_writes_past_a_full_fifo(launch, lcr):
    """A driver for the SBSA UART writes 16 bytes at each transmit interrupt, whatever FEN says: what does not fit in
    the FIFO waits for the peer rather than being lost."""
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults", serial=True, ztest=True)
    z = vm.ztest
    fr, txff = UART + 0x18, 0x20
    z.writel(UART + 0x2c, lcr)
    # Nothing is read: the socket fills, and then the FIFO.
    sent = 0
    while not z.readl(fr) & txff:
        z.writel(UART, ord("A"))
        sent += 1
        assert sent < 100000
    # The writes past it wait for the peer, which is this test: they run beside its reads.
    writer = threading.Thread(target=lambda: [z.writel(UART, ord("B")) for _ in range(16)])
    writer.start()
    try:
        while vm.serial.received.count(ord("B")) < 16:
            vm.serial.expect("B")
    finally:
        writer.join()
    assert vm.serial.received == b"A" * sent + b"B" * 16


def test_rtc_counts_host_time_and_matches(launch):
    # The counter starts from the host's time as the machine is made, however long a busy host takes to make it; on
    # the virtual clock it moves only when the test steps it.
    before = int(time.time())
    z = launch(MACHINE, zmp=False, ztest=True).ztest
    assert [z.readl(RTC + 0xfe0 + 4 * i) for i in range(8)] == [0x31, 0x10, 0x14, 0x00, 0x0d, 0xf0, 0x05, 0xb1]
    assert before <= z.readl(RTC) <= int(time.time())
    z.writel(RTC + 0x08, 0x1000_0000)
    count = z.readl(RTC)
    assert 0x1000_0000 <= count <= 0x1000_0000 + 5
    z.writel(RTC + 0x10, 1)
    # A match value at the current count raises the alarm at once.
    z.writel(RTC + 0x04, z.readl(RTC))
    assert z.readl(RTC + 0x14) == 1
    assert z.readl(RTC + 0x18) == 1
    z.writel(RTC + 0x1c, 1)
    assert z.readl(RTC + 0x14) == 0
    # A match two seconds ahead fires when the clock gets there.
    z.writel(RTC + 0x04, z.readl(RTC) + 2)
    z.clock_step(1_000_000_000)
    assert z.readl(RTC + 0x14) == 0
    z.clock_step(1_000_000_000)
    assert z.readl(RTC + 0x14) == 1
    assert z.readl(RTC + 0x0c) == 1


GPIO = 0x0903_0000


def test_gpio_lines_and_the_power_key(launch):
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -serial null", ztest=True)
    z = vm.ztest
    assert [z.readl(GPIO + 0xfd0 + 4 * i) for i in range(12)] == [0, 0, 0, 0, 0x61, 0x10, 0x04, 0, 0x0d, 0xf0,
                                                                    0x05, 0xb1]
    # Address-masked data: only output lines inside the mask change.
    z.writel(GPIO + 0x400, 0x0f)
    z.writel(GPIO + (0x03 << 2), 0xff)
    assert z.readl(GPIO + (0xff << 2)) == 0x03
    z.writel(GPIO + 0x000, 0xff)  # mask 0
    assert z.readl(GPIO + (0xff << 2)) == 0x03
    z.writel(GPIO + 0x400, 0)
    # A rising edge on line 3, which the power key drives for 100 ms when the machine is asked to power down.
    z.writel(GPIO + 0x40c, 0x08)
    z.writel(GPIO + 0x410, 0x08)
    vm.zmp("system_powerdown")
    assert z.readl(GPIO + 0x414) == 0x08
    assert z.readl(GPIO + (0x08 << 2)) == 0x08
    z.writel(GPIO + 0x41c, 0x08)
    assert z.readl(GPIO + 0x418) == 0
    z.clock_step(100_000_000)
    assert z.readl(GPIO + (0x08 << 2)) == 0
    assert z.readl(GPIO + 0x414) == 0
