"""UARTs whose serial peer stops reading: the bytes that the socket cannot take wait in the UART's transmit FIFO,
whose status bits show it full so that a driver waits, the monitor goes on answering, and the bytes arrive once the
peer reads again, or, saved with the machine's state, once it is loaded."""

from dataclasses import dataclass, field

import pytest
from harness.waiting import wait_for_migration, wait_until


@dataclass
class Uart:
    machine: str
    serial_index: int
    data: int
    full: tuple  # (register, bits, their value while the transmit FIFO is full)
    empty: tuple  # (register, bits, their value while it is empty)
    depth: int
    setup: list = field(default_factory=list)


BCM2835_AUX = 0x3F215000
IMX25_UART1 = 0x43F90000
EXYNOS_UART1 = 0x13810000
STM32_USART1 = 0x40011000
DIGIC_UART = 0xC0800000
KD7354A_UART0 = 0x70000000
PXA_FIR = 0x40800000
ZYNQ_UART0 = 0xE0000000

UARTS = {
    # The extra status register: no space available, and transmitter done.
    "bcm2835-aux": Uart("-M raspi2b -m 1G -nodefaults", 1, BCM2835_AUX + 0x40, (BCM2835_AUX + 0x64, 0x322, 0x20),
                        (BCM2835_AUX + 0x64, 0x322, 0x302), 8),
    # UTS: TXFULL and TXEMPTY.
    "imx.serial": Uart("-M imx25-pdk -nodefaults", 0, IMX25_UART1 + 0x40, (IMX25_UART1 + 0xB4, 0x50, 0x10),
                       (IMX25_UART1 + 0xB4, 0x50, 0x40), 32),
    # UFSTAT's full bit with the FIFO on, and UTRSTAT's two empty bits.
    "exynos4210.uart": Uart("-M smdkc210 -nodefaults", 1, EXYNOS_UART1 + 0x20, (EXYNOS_UART1 + 0x18, 1 << 24, 1 << 24),
                            (EXYNOS_UART1 + 0x10, 0x6, 0x6), 64, [(EXYNOS_UART1 + 0x08, 0x1)]),
    # The status register's TXE and TC: a driver waits for TXE, and a full data register clears both.
    "stm32f2xx-usart": Uart("-M netduino2 -nodefaults", 0, STM32_USART1 + 0x04, (STM32_USART1, 0xC0, 0),
                            (STM32_USART1, 0xC0, 0xC0), 1, [(STM32_USART1 + 0x0C, 0x2008)]),
    # The status word's transmitter-ready bit.
    "digic-uart": Uart("-M canon-a1100 -nodefaults", 0, DIGIC_UART, (DIGIC_UART + 0x14, 0x2, 0),
                       (DIGIC_UART + 0x14, 0x2, 0x2), 1),
    # The transmit count of the second status register at the FIFO's size, and the first's transmit-done bit.
    "kd7354a.uart": Uart("-M tundra4 -nodefaults", 0, KD7354A_UART0, (KD7354A_UART0 + 0x0C, 0xFF00, 128 << 8),
                         (KD7354A_UART0 + 0x08, 0x8000, 0x8000), 128),
    # ICSR1's transmitter-busy and transmit-FIFO-not-full bits; the port transmits, with the line not inverted.
    "pxa2xx-fir": Uart("-M verdex -nodefaults", 3, PXA_FIR + 0x0C, (PXA_FIR + 0x18, 0x0A, 0x02), (PXA_FIR + 0x18, 0x0A, 0x08),
                       64, [(PXA_FIR + 0x00, 1 << 3 | 1), (PXA_FIR + 0x08, 1 << 2)]),
    # SR's transmit-full and transmit-empty bits; CR turns the receiver and the transmitter on.
    "cadence_uart": Uart("-M xilinx-zynq-a9 -nodefaults", 0, ZYNQ_UART0 + 0x30, (ZYNQ_UART0 + 0x2C, 0x18, 0x10),
                         (ZYNQ_UART0 + 0x2C, 0x18, 0x08), 16, [(ZYNQ_UART0, 0x14)]),
}


@pytest.mark.parametrize("name", UARTS)
def test_a_peer_that_stops_reading_fills_the_fifo_and_not_the_monitor(launch, name):
    uart = UARTS[name]
    vm = launch(uart.machine, serial=True, serial_index=uart.serial_index, ztest=True)
    z = vm.ztest
    for address, value in uart.setup:
        z.writel(address, value)
    full = lambda: z.readl(uart.full[0]) & uart.full[1] == uart.full[2]
    empty = lambda: z.readl(uart.empty[0]) & uart.empty[1] == uart.empty[2]
    assert empty() and not full()
    # Nothing is read: the socket fills, and then the FIFO.
    for _ in range(200000):
        z.writel(uart.data, ord("A"))
        if full():
            break
    assert full() and not empty()
    assert vm.zmp("query-status")["status"] == "running"
    # Once the peer reads, the FIFO drains to it.
    while not empty():
        vm.serial.expect("A")
    assert not full()
    assert set(vm.serial.received) == {ord("A")} and len(vm.serial.received) > uart.depth


def fill(vm, uart):
    z = vm.ztest
    for address, value in uart.setup:
        z.writel(address, value)
    for _ in range(200000):
        z.writel(uart.data, ord("B"))
        if z.readl(uart.full[0]) & uart.full[1] == uart.full[2]:
            return
    pytest.fail("the FIFO never filled")


def wait_status(vm, leaving):
    return wait_until(lambda: (s := vm.zmp("query-status")["status"]) != leaving and s, f"still {leaving}", timeout=60)


# The USART keeps no saved state at all, and so none of its waiting byte. The PL011 keeps its FIFO of 16.
SAVED = {name: uart for name, uart in UARTS.items() if name != "stm32f2xx-usart"} | {
    "pl011": Uart("-M virt -cpu cortex-a57 -m 128M -nodefaults", 0, 0x0900_0000, (0x0900_0018, 0x20, 0x20),
                  (0x0900_0018, 0x80, 0x80), 16, [(0x0900_002C, 0x10)]),
}


@pytest.mark.parametrize("name", SAVED)
def test_bytes_waiting_in_the_fifo_arrive_after_a_load(launch, name, tmp_path):
    uart = SAVED[name]
    source = launch(uart.machine, serial=True, serial_index=uart.serial_index, ztest=True)
    fill(source, uart)
    stream = tmp_path / "stream"
    source.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_for_migration(source, timeout=60)
    destination = launch(uart.machine, f"-incoming 'exec:cat {stream}'", serial=True,
                         serial_index=uart.serial_index, ztest=True)
    assert wait_status(destination, "inmigrate") in ("running", "paused")
    # The destination's peer reads: exactly the bytes that waited in the FIFO reach it.
    destination.serial.expect("B" * uart.depth)
    z = destination.ztest
    wait_until(lambda: z.readl(uart.empty[0]) & uart.empty[1] == uart.empty[2], "the FIFO did not empty",
               timeout=60, interval=0.001)
    assert bytes(destination.serial.received) == b"B" * uart.depth
