"""UARTs whose serial peer stops reading: the bytes that the socket cannot take wait in the UART's transmit FIFO,
whose status bits show it full so that a driver waits, the monitor goes on answering, and the bytes arrive once the
peer reads again."""

from dataclasses import dataclass, field

import pytest


@dataclass
class Uart:
    machine: str
    serial_index: int
    data: int
    status: int
    full: int  # status bits set while the transmit FIFO is full
    empty: int  # status bits set while it is empty
    depth: int
    setup: list = field(default_factory=list)
    read_status: str = "readl"


BCM2835_AUX = 0x3F215000
IMX25_UART1 = 0x43F90000

UARTS = {
    "bcm2835-aux": Uart("-M raspi2b -m 1G -nodefaults", 1, BCM2835_AUX + 0x40, BCM2835_AUX + 0x64, 0x20, 0x300, 8),
    # UTS: TXFULL and TXEMPTY.
    "imx.serial": Uart("-M imx25-pdk -nodefaults", 0, IMX25_UART1 + 0x40, IMX25_UART1 + 0xB4, 0x10, 0x40, 32),
}


@pytest.mark.parametrize("name", UARTS)
def test_a_peer_that_stops_reading_fills_the_fifo_and_not_the_monitor(launch, name):
    uart = UARTS[name]
    vm = launch(uart.machine, serial=True, serial_index=uart.serial_index, ztest=True)
    z = vm.ztest
    for address, value in uart.setup:
        z.writel(address, value)
    status = lambda: getattr(z, uart.read_status)(uart.status)
    # Nothing is read: the socket fills, and then the FIFO.
    for _ in range(200000):
        z.writel(uart.data, ord("A"))
        if status() & uart.full == uart.full:
            break
    assert status() & (uart.full | uart.empty) == uart.full
    assert vm.zmp("query-status")["status"] == "running"
    # Once the peer reads, the FIFO drains to it.
    while status() & uart.empty != uart.empty:
        vm.serial.expect("A")
    assert set(vm.serial.received) == {ord("A")} and len(vm.serial.received) > uart.depth
