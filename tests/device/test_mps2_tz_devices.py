"""The MPS2-TZ and MPS3 boards through the test protocol: the subsystem's identification, the security controller
and the protection controllers it drives, the FPGA I/O block, the SCC and the AN524's boot memory remap.

The test protocol's accesses carry no attributes: the memory protection controllers take them as secure, while the
peripheral protection controllers, which check the secure attribute itself, take them as non-secure."""

import pytest

SECCTL_S = 0x50080000
SECRESPCFG, NSCCFG, SECPPCINTSTAT, SECPPCINTCLR, SECPPCINTEN = 0x10, 0x14, 0x20, 0x24, 0x28
APBNSPPC0, APBNSPPCEXP1, APBNSPPCEXP2, APBSPPPC0 = 0x70, 0x84, 0x88, 0xB0
SECCTL_NS = 0x40080000
APBNSPPPC0 = 0xB0
PIDR0, PIDR2 = 0xFE0, 0xFE8
SYSINFO, SYSCTL = 0x40020000, 0x50021000
SCC, FPGAIO = 0x40300000, 0x40302000
TIMER0 = 0x40000000


def launch_board(launch, machine):
    return launch(f"-M {machine} -nodefaults", zmp=False, ztest=True).ztest


@pytest.mark.parametrize("machine, version, config", [("mps2-an505", 0x41743, 0x31),
                                                      ("mps2-an521", 0x22041743, 0x223004F4),
                                                      ("mps3-an524", 0x22041743, 0x223004F4)])
def test_the_subsystem_says_what_it_is(launch, machine, version, config):
    z = launch_board(launch, machine)
    assert z.readl(SYSINFO) == version
    assert z.readl(SYSINFO + 4) == config
    assert z.readb(SYSINFO + 1) == (version >> 8) & 0xFF
    z.writel(SYSINFO, 0)  # read-only
    assert z.readl(SYSINFO) == version
    assert z.readl(SYSCTL + 0x100) == 1  # RESET_SYNDROME


def test_security_controller_registers(launch):
    z = launch_board(launch, "mps2-an505")
    z.writel(SECCTL_S + APBNSPPC0, 0xFFFF)
    assert z.readl(SECCTL_S + APBNSPPC0) == 0x7  # the three ports of the PPC
    z.writel(SECCTL_S + SECPPCINTEN, 0xFFFFFFFF)
    assert z.readl(SECCTL_S + SECPPCINTEN) == 0x00F000F3
    assert z.readb(SECCTL_S + SECPPCINTEN + 2) == 0xF0
    z.writel(SECCTL_S + NSCCFG, 0x7)
    assert z.readl(SECCTL_S + NSCCFG) == 0x3
    # Only whole words are written.
    z.writeb(SECCTL_S + SECRESPCFG, 1)
    assert z.readl(SECCTL_S + SECRESPCFG) == 0
    # The non-secure block has the non-secure unprivileged masks, and an identification of its own.
    z.writel(SECCTL_NS + APBNSPPPC0, 0x5)
    assert z.readl(SECCTL_NS + APBNSPPPC0) == 0x5
    assert (z.readl(SECCTL_S + PIDR0), z.readl(SECCTL_NS + PIDR0), z.readl(SECCTL_S + PIDR2)) == (0x52, 0x53, 0x0B)


def test_a_peripheral_opens_to_non_secure_accesses_and_blocked_ones_are_reported(launch):
    z = launch_board(launch, "mps2-an505")
    z("irq_intercept_in", "/machine/iotkit/cluster0/armv7m0")
    z.writel(SECCTL_S + SECPPCINTEN, 1 << 6)  # the APB expansion PPC 2: SCC, audio, FPGA I/O
    assert z.readl(SCC + 0xFFC) == 0
    assert z.readl(SECCTL_S + SECPPCINTSTAT) == 1 << 6
    assert z.irq(10)  # the protection controllers' common interrupt
    # Acknowledging the PPC lowers its interrupt too.
    z.writel(SECCTL_S + SECPPCINTCLR, 1 << 6)
    assert z.readl(SECCTL_S + SECPPCINTSTAT) == 0
    assert not z.irq(10)
    z.writel(SECCTL_S + APBNSPPCEXP2, 0x5)
    assert z.readl(SCC + 0xFFC) == 0x41045050
    assert z.readl(SCC + 0xFF8) == 0x00200008
    assert z.readl(SECCTL_S + SECPPCINTSTAT) == 0
    # With the security response set, a blocked access is a bus error; the test protocol still completes it.
    z.writel(SECCTL_S + APBNSPPCEXP2, 0x0)
    z.writel(SECCTL_S + SECRESPCFG, 1)
    assert z.readl(SCC + 0xFFC) == 0
    assert z.readl(SECCTL_S + SECPPCINTSTAT) == 1 << 6


def test_subsystem_timer_behind_its_protection_controller(launch):
    z = launch_board(launch, "mps2-an505")
    z("irq_intercept_in", "/machine/iotkit/cluster0/armv7m0")
    z.writel(TIMER0 + 8, 1000)  # blocked: the port is secure
    assert z.readl(TIMER0 + 8) == 0
    z.writel(SECCTL_S + APBNSPPC0, 0x1)
    z.writel(TIMER0 + 8, 1000)
    assert z.readl(TIMER0 + 8) == 1000
    z.writel(TIMER0, 0x9)  # enabled, with its interrupt
    z.clock_step(1001 * 50)  # 20 MHz
    assert z.irq(3)  # timer0 is common interrupt 3


def test_fpgaio_counters_and_leds(launch):
    z = launch_board(launch, "mps2-an505")
    z.writel(SECCTL_S + APBNSPPCEXP2, 0x4)
    z.clock_step(1_500_000_000)
    assert z.readl(FPGAIO + 0x14) == 150  # CLK100HZ
    z.writel(FPGAIO + 0x10, 1000)
    z.clock_step(2_000_000_000)
    assert z.readl(FPGAIO + 0x10) == 1002
    z.writel(FPGAIO, 0xFFFFFFFF)
    assert z.readl(FPGAIO) == 0x3  # two LEDs
    # PSCNTR reloads from PRESCALE one tick after reaching zero, and COUNTER counts the reloads.
    counter = z.readl(FPGAIO + 0x18)
    z.writel(FPGAIO + 0x1C, 19)
    z.writel(FPGAIO + 0x20, 0)
    z.clock_step(1000)  # 20 ticks at 20 MHz
    assert z.readl(FPGAIO + 0x18) - counter == 1
    assert z.readl(FPGAIO + 0x20) == 0
    z.clock_step(50)
    assert z.readl(FPGAIO + 0x20) == 19
    assert z.readl(FPGAIO + 0x18) - counter == 2


def test_scc_configuration_transactions(launch):
    z = launch_board(launch, "mps2-an505")
    z.writel(SECCTL_S + APBNSPPCEXP2, 0x1)
    z.writel(SCC + 0xA8, 0x80100002)  # read oscillator 2
    assert (z.readl(SCC + 0xA0), z.readl(SCC + 0xAC), z.readl(SCC + 0xA8)) == (25000000, 1, 0x00100002)
    z.writel(SCC + 0xA4, 12000000)
    z.writel(SCC + 0xA8, 0xC0100000)  # write oscillator 0
    z.writel(SCC + 0xA8, 0x80100000)
    assert z.readl(SCC + 0xA0) == 12000000
    z.writel(SCC + 0xA8, 0x80100003)  # there are three
    assert z.readl(SCC + 0xAC) == 3
    z.writel(SCC + 0x100, 0x12345678)
    assert z.readl(SCC + 0x100) == 0x12FF0001


@pytest.mark.parametrize("remap", ["BRAM", "QSPI"])
def test_an524_swaps_its_boot_memories(launch, remap):
    z = launch(f"-M mps3-an524,remap={remap} -nodefaults", zmp=False, ztest=True).ztest
    scc = 0x41300000
    z.writel(SECCTL_S + APBNSPPCEXP2, 0x1)
    assert z.readl(scc) == (1 if remap == "QSPI" else 0)
    # The block RAM takes writes; the QSPI flash does not.
    z.writel(0, 0x11223344)
    z.writel(0x28000000, 0x55667788)
    at_zero, at_qspi = (0, 0x55667788) if remap == "QSPI" else (0x11223344, 0)
    assert (z.readl(0), z.readl(0x28000000)) == (at_zero, at_qspi)
    z.writel(scc, 0 if remap == "QSPI" else 1)  # the guest swaps them at once
    assert (z.readl(0x28000000), z.readl(0)) == (at_zero, at_qspi)


def test_a_bad_remap_value_is_refused(tmp_path):
    from harness.vm import run_zova
    result = run_zova("-M mps3-an524,remap=SRAM -nodefaults -display none")
    assert result.returncode != 0
    assert "Invalid remap value" in result.stderr
    assert "Valid values are BRAM and QSPI." in result.stderr


COUNTER = 0x58100000
CNTCR, CNTCV_LO, CNTCV_HI, CNTSCR, CNTID = 0x0, 0x8, 0xC, 0x10, 0x1C
SSE300_TIMER0 = 0x48000000
CNTP_CVAL, CNTP_TVAL, CNTP_CTL, AIVAL_LO, AIVAL_RELOAD, AIVAL_CTL = 0x20, 0x28, 0x2C, 0x40, 0x48, 0x4C
SYSCLK_32MHZ_TICKS_NS = 31.25


@pytest.fixture
def an547(launch):
    z = launch_board(launch, "mps3-an547")
    z("irq_intercept_in", "/machine/iotkit/cluster0/armv7m0")
    z.writel(SECCTL_S + APBNSPPC0, 0x1)  # timer0 of the subsystem open to the test's accesses
    return z


def test_system_counter_counts_scales_and_freezes(an547):
    z = an547
    assert (z.readl(COUNTER + CNTID), z.readl(COUNTER + CNTSCR), z.readl(COUNTER + 0xD0)) == (0x20001, 1 << 24,
                                                                                               1 << 24)
    assert z.readl(COUNTER + CNTCV_LO) == 0
    z.writel(COUNTER + CNTCR, 1)
    z.clock_step(1_000_000)
    assert z.readl(COUNTER + CNTCV_LO) == 32000
    assert z.readl(0x48101000) == 32000  # the status frame
    z.writel(COUNTER + CNTCR, 0)  # frozen
    z.clock_step(1_000_000)
    assert z.readl(COUNTER + CNTCV_LO) == 32000
    z.writel(COUNTER + CNTSCR, 2 << 24)
    z.writel(COUNTER + CNTCR, 0x5)  # running again, scaled by 2
    z.clock_step(1_000_000)
    assert z.readl(COUNTER + CNTCV_LO) == 96000
    z.writel(COUNTER + CNTCV_HI, 0x12345678)
    assert z.readl(COUNTER + CNTCV_HI) == 0x12345678


def test_system_timer_compares_and_auto_increments(an547):
    z = an547
    z.writel(COUNTER + CNTCR, 1)
    z.writel(SSE300_TIMER0 + CNTP_TVAL, 1000)
    z.writel(SSE300_TIMER0 + CNTP_CTL, 1)
    assert not z.irq(3)
    z.clock_step(31_250 - 100)
    assert not z.irq(3)
    z.clock_step(200)
    assert z.irq(3)
    assert z.readl(SSE300_TIMER0 + CNTP_CTL) == 0x5  # ISTATUS
    assert z.readl(SSE300_TIMER0 + CNTP_TVAL) >= 0xFFFFFF00  # a little below zero
    z.writel(SSE300_TIMER0 + CNTP_CTL, 3)  # masked
    assert not z.irq(3)
    # Auto-increment: a step every 100 ticks, each setting CLR until software clears it.
    z.writel(SSE300_TIMER0 + CNTP_CTL, 0)
    z.writel(SSE300_TIMER0 + AIVAL_RELOAD, 100)
    z.writel(SSE300_TIMER0 + AIVAL_CTL, 1)
    z.writel(SSE300_TIMER0 + CNTP_CTL, 1)
    start = z.readl(SSE300_TIMER0 + AIVAL_LO)
    assert not z.irq(3)
    z.clock_step(3200)  # 100 ticks
    assert z.irq(3)
    assert z.readl(SSE300_TIMER0 + AIVAL_CTL) == 0x3
    assert z.readl(SSE300_TIMER0 + AIVAL_LO) - start >= 100
    z.writel(SSE300_TIMER0 + AIVAL_CTL, 3)  # CLR cannot be set, only kept
    assert z.irq(3)
    z.writel(SSE300_TIMER0 + AIVAL_CTL, 1)
    assert not z.irq(3)


def test_auto_increment_by_nothing_never_fires(an547):
    z = an547
    z.writel(COUNTER + CNTCR, 1)
    z.writel(SSE300_TIMER0 + AIVAL_RELOAD, 0)
    z.writel(SSE300_TIMER0 + AIVAL_CTL, 1)
    z.writel(SSE300_TIMER0 + CNTP_CTL, 1)
    z.clock_step(1_000_000)  # returns: the timer is not re-armed for now from its own expiry
    assert not z.irq(3)
    assert z.readl(COUNTER + CNTCV_LO) == 32000


DMA0 = 0x40110000
AHBNSPPCEXP1, SECMSCINTSTAT, SECMSCINTEN, NSMSCEXP = 0x64, 0x30, 0x38, 0xD0
DMA_CONF, CH0_SRC, CH0_DEST, CH0_LLI, CH0_CTRL, CH0_CONF = 0x30, 0x100, 0x104, 0x108, 0x10C, 0x110
WORD_COPY = 1 << 31 | 1 << 27 | 1 << 26 | 2 << 21 | 2 << 18  # interrupt, both increments, words


def dma_copy(z, src, dest, words):
    z.writel(DMA0 + DMA_CONF, 1)
    z.writel(DMA0 + CH0_SRC, src)
    z.writel(DMA0 + CH0_DEST, dest)
    z.writel(DMA0 + CH0_LLI, 0)
    z.writel(DMA0 + CH0_CTRL, WORD_COPY | words)
    z.writel(DMA0 + CH0_CONF, 1 << 15 | 1)


def test_dma_copies_through_its_master_security_controller(launch):
    z = launch_board(launch, "mps2-an505")
    z("irq_intercept_in", "/machine/iotkit/cluster0/armv7m0")
    z.writel(SECCTL_S + AHBNSPPCEXP1, 1)  # DMA 0 reachable by the test's accesses
    assert z.readl(DMA0 + 0xFE0) == 0x81
    for i in range(3):
        z.writel(0x80000000 + 4 * i, 0x1111 * (i + 1))
    dma_copy(z, 0x80000000, 0x80001000, 3)
    assert [z.readl(0x80001000 + 4 * i) for i in range(4)] == [0x1111, 0x2222, 0x3333, 0]
    assert z.readl(DMA0 + 0x14) == 1  # RawIntTCStatus
    assert z.readl(DMA0 + 0x1C) == 0  # the channel is done
    assert z.irq(57) and z.irq(58)  # terminal count, and the combined line
    z.writel(DMA0 + 0x08, 1)
    assert not z.irq(58)
    # A non-secure DMA may not write secure memory: lost at first, then a bus error that the MSC reports.
    z.writel(0x30000000, 0xAAAA)
    z.writel(SECCTL_S + NSMSCEXP, 1 << 16)
    dma_copy(z, 0x80000000, 0x30000000, 1)
    assert z.readl(0x30000000) == 0xAAAA
    assert z.readl(SECCTL_S + SECMSCINTSTAT) == 0
    z.writel(SECCTL_S + SECRESPCFG, 1)
    z.writel(SECCTL_S + SECMSCINTEN, 1 << 16)
    dma_copy(z, 0x80000000, 0x30000000, 1)
    assert z.readl(0x30000000) == 0xAAAA
    assert z.readl(SECCTL_S + SECMSCINTSTAT) == 1 << 16
    assert z.irq(11)  # the MSC interrupt of the subsystem


@pytest.mark.parametrize("swidth, dwidth", [(0, 2), (2, 0), (1, 1)])
def test_dma_element_widths(launch, swidth, dwidth):
    z = launch_board(launch, "mps2-an505")
    z.writel(SECCTL_S + AHBNSPPCEXP1, 1)
    z.writel(0x80000000, 0x44332211)
    z.writel(0x80000004, 0x88776655)
    z.writel(DMA0 + DMA_CONF, 1)
    z.writel(DMA0 + CH0_SRC, 0x80000000)
    z.writel(DMA0 + CH0_DEST, 0x80002000)
    elements = 8 // (1 << max(swidth, dwidth))
    z.writel(DMA0 + CH0_CTRL, 1 << 27 | 1 << 26 | dwidth << 21 | swidth << 18 | elements)
    z.writel(DMA0 + CH0_CONF, 1)
    assert (z.readl(0x80002000), z.readl(0x80002004)) == (0x44332211, 0x88776655)


def test_dma_channels_that_wait_for_peripherals_never_run(launch):
    z = launch_board(launch, "mps2-an505")
    z.writel(SECCTL_S + AHBNSPPCEXP1, 1)
    z.writel(0x80000000, 0x1234)
    z.writel(DMA0 + DMA_CONF, 1)
    z.writel(DMA0 + CH0_SRC, 0x80000000)
    z.writel(DMA0 + CH0_DEST, 0x80003000)
    z.writel(DMA0 + CH0_CTRL, WORD_COPY | 1)
    z.writel(DMA0 + CH0_CONF, 1 << 11 | 1)  # flow control 1: the destination peripheral asks
    assert z.readl(0x80003000) == 0
    assert z.readl(DMA0 + 0x1C) == 1
    assert z.readl(DMA0 + 0x100 + 0x20 * 2) == 0  # a PL081 has two channels


@pytest.mark.parametrize("machine, uart0, ppc, port, first", [("mps2-an505", 0x40200000, APBNSPPCEXP1, 5, 32),
                                                            ("mps3-an524", 0x41303000, APBNSPPCEXP2, 3, 32),
                                                            ("mps3-an547", 0x49303000, APBNSPPCEXP2, 3, 33)])
def test_a_uart_receives_on_the_first_line_of_its_pair_and_transmits_on_the_second(launch, machine, uart0, ppc, port,
                                                                                   first):
    z = launch(f"-M {machine} -nodefaults -serial null", zmp=False, ztest=True).ztest
    z("irq_intercept_in", "/machine/iotkit/cluster0/armv7m0")
    z.writel(SECCTL_S + ppc, 1 << port)
    z.writel(uart0 + 0x10, 16)  # BAUDDIV
    z.writel(uart0 + 0x08, 0x05)  # the transmitter, with its interrupt
    z.writel(uart0, ord("x"))
    assert z.readl(uart0 + 0x0C) == 0x1  # INTSTATUS: transmit
    assert z.irq(first + 1)
    assert not z.irq(first)
