"""A machine reset from the monitor reaches the SoC timers, the real-time clock's alarm and the UARTs: a timer set running with its interrupt
pending is found stopped, nothing pending, its registers as at power-on, however long the clock then runs."""

from dataclasses import dataclass

import pytest


@dataclass
class Device:
    machine: str
    start: list  # (address, value) writes that set it running with an interrupt enabled
    pending: tuple  # (address, value) that shows the interrupt pending once the clock has run
    power_on: list  # (address, value) as the registers read after the reset


MSS = 0x40004000
TTC = 0xF8001000
PXA_OST = 0x40A00000
AUX = 0x3F215000
SP804 = 0x10011000
PIT = 0x13000000
RTC = 0x15000000
UART = 0x16000000

DEVICES = {
    # Timer 0 periodic with its interrupt enabled; the masked status shows it.
    "mss-timer": Device("-M emcraft-sf2 -nodefaults", [(MSS + 0x04, 1000), (MSS + 0x0C, 5)], (MSS + 0x14, 1),
                        [(MSS + 0x04, 0), (MSS + 0x0C, 0), (MSS + 0x10, 0), (MSS + 0x14, 0)]),
    # Counter 0 in interval mode with its interval interrupt enabled; the status reads, and clears, the interval bit
    # and those of the three matches at zero, which it passed.
    "cadence_ttc": Device("-M xilinx-zynq-a9 -nodefaults", [(TTC + 0x24, 100), (TTC + 0x60, 1), (TTC + 0x0C, 2)],
                          (TTC + 0x54, 0xF),
                          [(TTC + 0x0C, 0x21), (TTC + 0x18, 0), (TTC + 0x24, 0), (TTC + 0x54, 0), (TTC + 0x60, 0)]),
    # Match 0 of the main counter with its interrupt enabled.
    "pxa27x-timer": Device("-M mainstone -nodefaults", [(PXA_OST + 0x1C, 1), (PXA_OST + 0x10, 0),
                                                        (PXA_OST + 0x00, 1000)], (PXA_OST + 0x14, 1),
                           [(PXA_OST + 0x00, 0), (PXA_OST + 0x14, 0), (PXA_OST + 0x1C, 0)]),
    # The transmit interrupt, pending while the transmitter is empty.
    "bcm2835-aux": Device("-M raspi2b -m 1G -nodefaults", [(AUX + 0x44, 2)], (AUX + 0x00, 1),
                          [(AUX + 0x00, 0), (AUX + 0x44, 0xC0), (AUX + 0x48, 0xC3)]),
    # The first unit periodic at a millisecond, 32-bit, with its interrupt enabled.
    "sp804": Device("-M realview-eb -nodefaults", [(SP804 + 0x00, 1000), (SP804 + 0x08, 0xE2)], (SP804 + 0x10, 1),
                    [(SP804 + 0x00, 0), (SP804 + 0x04, 0), (SP804 + 0x08, 0x20), (SP804 + 0x10, 0)]),
    # The second unit likewise.
    "integrator_pit": Device("-M integratorcp -nodefaults", [(PIT + 0x100, 1000), (PIT + 0x108, 0xE2)],
                             (PIT + 0x110, 1),
                             [(PIT + 0x100, 0), (PIT + 0x104, 0), (PIT + 0x108, 0x20), (PIT + 0x110, 0)]),
    # An alarm matched at once with its interrupt enabled; the counter keeps running across the reset.
    "pl031": Device("-M integratorcp -nodefaults", [(RTC + 0x10, 1), (RTC + 0x08, 1000), (RTC + 0x04, 1000)],
                    (RTC + 0x18, 1), [(RTC + 0x04, 0), (RTC + 0x10, 0), (RTC + 0x14, 0), (RTC + 0x18, 0)]),
    # The transmit interrupt, raised by a byte sent.
    "pl011": Device("-M integratorcp -nodefaults", [(UART + 0x30, 0x301), (UART + 0x38, 0x20), (UART + 0x00, 0x41)],
                    (UART + 0x40, 0x20),
                    [(UART + 0x18, 0x90), (UART + 0x30, 0x300), (UART + 0x38, 0), (UART + 0x3C, 0), (UART + 0x40, 0)]),
}


@pytest.mark.parametrize("name", DEVICES)
def test_a_machine_reset_stops_the_timer_and_clears_what_was_pending(launch, name):
    device = DEVICES[name]
    vm = launch(device.machine, ztest=True)
    z = vm.ztest
    for address, value in device.start:
        z.writel(address, value)
    z.clock_step(2_000_000_000)
    assert z.readl(device.pending[0]) == device.pending[1]
    vm.zmp("system_reset")
    vm.zmp.wait_event("RESET")
    for address, value in device.power_on:
        assert z.readl(address) == value, hex(address)
    z.clock_step(2_000_000_000)
    for address, value in device.power_on:
        assert z.readl(address) == value, hex(address)
