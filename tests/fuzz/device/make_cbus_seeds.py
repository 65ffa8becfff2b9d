#!/usr/bin/env python3
"""Writes seeds of the N810's CBUS (`omap2-gpio-cbus`), whose Retu and Tahvo chips random register writes do not
reach: a transfer is 25 bits clocked one at a time through three of the GPIO controller's lines, select low, each
bit on a rising clock, a nine-bit address cycle (the chip, a read bit and the register) and then a sixteen-bit value
that the controller drives for a write and reads back on its data line for a read. Each input clocks whole transfers
as a driver does: every register of both chips and of the addresses that no chip answers read back; the interrupt
masks, the ADC's channels and results, the control registers, the backlight, the USB and power registers written
and read; the chips' interrupts unmasked and raised, to the GPIO lines that they drive; transfers cut short by
select going high, by a reset, or by the data line turned round in the middle; and the watchdog, whose write of 0
shuts the board down. Run it from anywhere after changing the device target's operations or the board's map, with
the fuzz program built (it finds the windows by address); what it writes is committed."""

from pathlib import Path

from device_ops import MappedProgram, Windows

HERE = Path(__file__).resolve().parent
CONFIG = "omap2-gpio-cbus"

# The third GPIO module holds lines 64 to 95: the bus's select, data and clock are its first three.
GPIO3, GPIO4 = 0x4801C000, 0x4801E000
GPIO_IRQSTATUS1, GPIO_IRQENABLE1 = 0x18, 0x1C
GPIO_OE, GPIO_DATAIN, GPIO_DATAOUT = 0x34, 0x38, 0x3C
GPIO_LEVELDETECT1, GPIO_RISINGDETECT = 0x44, 0x48
SEL, DAT, CLK = 1 << 0, 1 << 1, 1 << 2
# Retu drives line 108 and Tahvo line 111, in the fourth module.
RETU_LINE, TAHVO_LINE = 1 << (108 - 96), 1 << (111 - 96)

RETU, TAHVO = 1, 2
RETU_IMR, RETU_ADCR, RETU_ADCSCR, RETU_CCR1, RETU_CCR2 = 0x02, 0x08, 0x09, 0x0D, 0x0E
RETU_IDR, RETU_RTCCALR, RETU_AFCR, RETU_STATUS, RETU_WATCHDOG = 0x01, 0x06, 0x0A, 0x16, 0x17
TAHVO_IDR, TAHVO_IDSR, TAHVO_IMR, TAHVO_CHGCR, TAHVO_LEDPWMR = 0x01, 0x02, 0x03, 0x04, 0x05
TAHVO_USBR, TAHVO_RCR = 0x06, 0x07


class Bus:
    """Transfers on the bus, written as the GPIO register writes that clock them."""

    def __init__(self, windows):
        self.p = MappedProgram(windows)
        self.p.write(GPIO3 + GPIO_OE, 0xFFFFFFFF & ~(SEL | CLK | DAT))
        self.p.write(GPIO3 + GPIO_DATAOUT, SEL)

    def lines(self, levels):
        self.p.write(GPIO3 + GPIO_DATAOUT, levels)

    def bit(self, level):
        data = DAT if level else 0
        self.lines(data)
        self.lines(data | CLK)

    def begin(self, chip, register, read):
        self.lines(SEL)
        self.lines(0)
        word = chip << 6 | int(read) << 5 | register
        for n in range(8, -1, -1):
            self.bit(word >> n & 1)

    def end(self):
        self.lines(SEL)

    def write(self, chip, register, value):
        self.begin(chip, register, False)
        for n in range(15, -1, -1):
            self.bit(value >> n & 1)
        self.end()

    def read(self, chip, register):
        self.begin(chip, register, True)
        # The data line turns round: the chip drives it, and each rising clock puts the next bit on it.
        self.p.write(GPIO3 + GPIO_OE, 0xFFFFFFFF & ~(SEL | CLK))
        for _ in range(16):
            self.lines(0)
            self.lines(CLK)
            self.p.read(GPIO3 + GPIO_DATAIN)
        self.p.write(GPIO3 + GPIO_OE, 0xFFFFFFFF & ~(SEL | CLK | DAT))
        self.end()

    def bytes(self):
        return bytes(self.p.bytes)


def every_register(windows):
    """Each register of both chips read, and a read of an address of each chip that is not there."""
    inputs = {}
    for name, chip in (("retu-registers", RETU), ("tahvo-registers", TAHVO)):
        bus = Bus(windows)
        for register in range(32):
            bus.read(chip, register)
        inputs[name] = bus.bytes()
    bus = Bus(windows)
    for chip in (0, 3, 4, 5, 6, 7):
        bus.read(chip, 0)
        bus.write(chip, 1, 0x1234)
    inputs["absent-chips"] = bus.bytes()
    return inputs


def retu(windows):
    """Retu's ADC on each channel, its masks, calibration and control registers, and its interrupt raised."""
    bus = Bus(windows)
    bus.p.write(GPIO4 + GPIO_RISINGDETECT, RETU_LINE | TAHVO_LINE)
    bus.p.write(GPIO4 + GPIO_IRQENABLE1, RETU_LINE | TAHVO_LINE)
    bus.write(RETU, RETU_IMR, 0x0000)
    for channel in range(16):
        bus.write(RETU, RETU_ADCR, channel << 10)
        bus.read(RETU, RETU_ADCR)
    bus.read(RETU, RETU_IDR)
    bus.p.read(GPIO4 + GPIO_IRQSTATUS1)
    bus.write(RETU, RETU_IDR, 0xFFFF)
    bus.write(RETU, RETU_ADCSCR, 0xFFFF)
    bus.read(RETU, RETU_ADCSCR)
    for register, value in ((RETU_RTCCALR, 0x00FF), (RETU_AFCR, 0x0F0F), (RETU_CCR1, 0x0002), (RETU_CCR2, 0xA5A5),
                            (0x0B, 0x1111), (0x0C, 0x2222), (0x0F, 0x3333), (0x10, 0x4444), (0x11, 0x5555),
                            (0x18, 0x6666), (0x1A, 0x7777), (RETU_STATUS, 0x0000)):
        bus.write(RETU, register, value)
        bus.read(RETU, register)
    bus.write(RETU, RETU_WATCHDOG, 0x0020)
    bus.write(RETU, RETU_IMR, 0xFFFF)
    return bus.bytes()


def tahvo(windows):
    """Tahvo's masks, charger, backlight, USB and power registers, and its interrupt raised and cleared."""
    bus = Bus(windows)
    bus.p.write(GPIO4 + GPIO_LEVELDETECT1, TAHVO_LINE)
    bus.p.write(GPIO4 + GPIO_IRQENABLE1, TAHVO_LINE)
    bus.write(TAHVO, TAHVO_IMR, 0x0000)
    bus.read(TAHVO, TAHVO_IDSR)
    bus.read(TAHVO, TAHVO_IDR)
    bus.write(TAHVO, TAHVO_IDR, 0xFFFF)
    for level in (0x7F, 0x00, 0x40, 0xFF):
        bus.write(TAHVO, TAHVO_LEDPWMR, level)
        bus.read(TAHVO, TAHVO_LEDPWMR)
    for register, value in ((TAHVO_CHGCR, 0x0011), (TAHVO_USBR, 0x00FF), (TAHVO_RCR, 0x0F00), (0x08, 0x1234),
                            (0x09, 0x4321), (0x0A, 0xFFFF), (0x0B, 0x8000), (0x0C, 0x0001), (0x0D, 0x0002),
                            (TAHVO_IDSR, 0xFFFF)):
        bus.write(TAHVO, register, value)
        bus.read(TAHVO, register)
    bus.p.read(GPIO4 + GPIO_IRQSTATUS1)
    bus.p.write(GPIO4 + GPIO_IRQSTATUS1, TAHVO_LINE)
    bus.write(TAHVO, TAHVO_IMR, 0xFFFF)
    return bus.bytes()


def cut_short(windows):
    """Transfers that select ends after a few bits, that a reset cuts, that clock past their 25 bits, and whose
    data line turns round before the chip drives it."""
    bus = Bus(windows)
    bus.begin(RETU, RETU_IMR, False)
    for n in range(5):
        bus.bit(n & 1)
    bus.end()
    bus.read(RETU, 0)
    bus.begin(TAHVO, TAHVO_LEDPWMR, True)
    bus.p.write(GPIO3 + GPIO_OE, 0xFFFFFFFF & ~(SEL | CLK))
    for _ in range(7):
        bus.lines(0)
        bus.lines(CLK)
    bus.p.reset()
    bus.p.write(GPIO3 + GPIO_OE, 0xFFFFFFFF & ~(SEL | CLK | DAT))
    bus.read(TAHVO, 0)
    # A write clocked on past its value: the next address cycle begins without select going high.
    bus.begin(RETU, RETU_CCR2, False)
    for n in range(16 + 9 + 16):
        bus.bit(n % 3 == 0)
    bus.end()
    # Clock edges with select high, and select falling with the clock high.
    for _ in range(4):
        bus.lines(SEL | CLK)
        bus.lines(SEL)
    bus.lines(SEL | CLK)
    bus.lines(CLK)
    bus.bit(1)
    bus.end()
    bus.read(RETU, RETU_CCR2)
    return bus.bytes()


def watchdog(windows):
    """Retu's watchdog written with 0, which shuts the board down, between reads."""
    bus = Bus(windows)
    bus.read(RETU, RETU_WATCHDOG)
    bus.write(RETU, RETU_WATCHDOG, 0)
    bus.read(RETU, 0)
    return bus.bytes()


def main():
    windows = Windows(CONFIG)
    folder = HERE / "seeds" / CONFIG
    folder.mkdir(parents=True, exist_ok=True)
    inputs = every_register(windows)
    inputs.update({"retu": retu(windows), "tahvo": tahvo(windows), "cut-short": cut_short(windows),
                   "watchdog": watchdog(windows)})
    for name, data in inputs.items():
        (folder / name).write_bytes(data)


main()
