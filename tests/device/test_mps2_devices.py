"""The MPS2 AN385 board through the test protocol: the NVIC's System Control Space, the SysTick and UART0."""

import re

import pytest

SCS = 0xE000E000
ICTR, ISER, ICER, ISPR, ICPR, IABR, IPR = 0x004, 0x100, 0x180, 0x200, 0x280, 0x300, 0x400
ICSR, AIRCR, SHPR3, CFSR, MPU_TYPE, MPU_RNR, STIR = 0xD04, 0xD0C, 0xD20, 0xD28, 0xD90, 0xD98, 0xF00
SYST_CSR, SYST_RVR, SYST_CVR, SYST_CALIB = 0xE000E010, 0xE000E014, 0xE000E018, 0xE000E01C
UART0 = 0x40004000
DATA, STATE, CTRL, INTSTATUS, BAUDDIV = 0x0, 0x4, 0x8, 0xC, 0x10
PENDSTSET = 1 << 26
SYSCLK_NS = 40  # 25 MHz


@pytest.fixture
def board(launch, tmp_path):
    return launch(f"-M mps2-an385 -nodefaults -serial file:{tmp_path / 'uart0.txt'} -serial file:{tmp_path / 'uart1.txt'}",
                  zmp=False, ztest=True).ztest


def test_interrupt_enable_and_pending_bits(board):
    z = board
    z.writeb(SCS + ISER + 1, 0x01)  # Exception 24 only.
    assert z.readl(SCS + ISER) == 1 << 8
    z.writel(SCS + ICER, 1 << 8)
    assert z.readl(SCS + ISER) == 0
    # Lines beyond the 32 of this board read 0 and ignore writes.
    z.writel(SCS + ISER + 4, 0xFFFFFFFF)
    assert z.readl(SCS + ISER + 4) == 0
    z.writel(SCS + ISPR, 0x5)
    assert z.readl(SCS + ISPR) == 0x5
    z.writel(SCS + ICPR, 0x1)
    assert z.readl(SCS + ISPR) == 0x4
    # Unprivileged-looking writes to the active bits are ignored.
    z.writel(SCS + IABR, 0xFFFFFFFF)
    assert z.readl(SCS + IABR) == 0
    # 32 lines: one group of 32, so ICTR is 0.
    assert z.readl(SCS + ICTR) == 0


def test_the_pending_exception_follows_raw_priority(board):
    z = board
    # PRIGROUP 7: every priority bit is subpriority; the raw priorities still choose.
    z.writel(SCS + AIRCR, 0x05FA0700)
    assert z.readl(SCS + AIRCR) == 0xFA050700
    z.writeb(SCS + IPR + 4, 0x50)   # Interrupt 4, exception 20.
    z.writeb(SCS + IPR + 14, 0x40)  # Interrupt 14, exception 30.
    z.writel(SCS + ISER, (1 << 4) | (1 << 14))
    z.writel(SCS + ISPR, (1 << 4) | (1 << 14))
    icsr = z.readl(SCS + ICSR)
    assert (icsr >> 12) & 0x1FF == 30
    assert icsr & (1 << 22)  # ISRPENDING
    # A wrong key changes nothing.
    z.writel(SCS + AIRCR, 0x12340300)
    assert z.readl(SCS + AIRCR) == 0xFA050700
    # Priorities read back whole on a CPU with 8 priority bits.
    assert z.readb(SCS + IPR + 4) == 0x50
    # The system handler priorities: PendSV and SysTick in SHPR3.
    z.writel(SCS + SHPR3, 0x80C00000)
    assert z.readl(SCS + SHPR3) == 0x80C00000


def test_word_registers_refuse_other_sizes_and_bad_offsets(board):
    z = board
    z.writel(SCS + ICSR, 1 << 28)  # Pend PendSV.
    assert z.readl(SCS + ICSR) & (1 << 28)
    assert z.readw(SCS + ICSR) == 0  # A bad size reads 0.
    assert z.readl(SCS + 0xE00) == 0  # A bad offset reads 0.
    z.writel(SCS + ICSR, 1 << 27)
    assert not z.readl(SCS + ICSR) & (1 << 28)
    assert [z.readl(SCS + 0xFE0 + 4 * i) for i in range(4)] == [0x00, 0xB0, 0x1B, 0x00]
    # The CPU identification of a Cortex-M3.
    assert z.readl(SCS + 0xD00) >> 4 & 0xFFF == 0xC23


def test_mpu_region_numbers_are_bounded(board):
    z = board
    regions = z.readl(SCS + MPU_TYPE) >> 8 & 0xFF
    assert regions == 8
    z.writel(SCS + MPU_RNR, 3)
    z.writel(SCS + MPU_RNR, regions)  # Out of range: the old value stays.
    assert z.readl(SCS + MPU_RNR) == 3
    # A base address with VALID selects the region, and only one below the count.
    z.writel(SCS + 0xD9C, 0x20000000 | 1 << 4 | 5)
    assert z.readl(SCS + MPU_RNR) == 5
    assert z.readl(SCS + 0xD9C) == 0x20000005
    z.writel(SCS + 0xD9C, 0x30000000 | 1 << 4 | 9)
    assert z.readl(SCS + MPU_RNR) == 5
    assert z.readl(SCS + 0xD9C) == 0x20000005
    # An alias reaches the same region on a v7 CPU.
    z.writel(SCS + 0xDA8, 0x0307002B)
    assert z.readl(SCS + 0xDA0) == 0x0307002B


def test_software_triggered_interrupts(board):
    z = board
    z.writel(SCS + STIR, 3)
    assert z.readl(SCS + ISPR) == 1 << 3
    z.writel(SCS + STIR, 40)  # Beyond the lines: nothing.
    assert z.readl(SCS + ISPR + 4) == 0


def test_systick_counts_and_pends_its_exception(board):
    z = board
    assert z.readl(SYST_CSR) == 0  # A reference clock is connected.
    assert z.readl(SYST_CALIB) == 9999  # 1 MHz: 10000 ticks in 10 ms, exactly.
    z.writel(SYST_RVR, 99)
    z.writel(SYST_CVR, 0)
    z.writel(SYST_CSR, 0x7)  # Enabled, with its interrupt, on the CPU clock.
    z.clock_step(SYSCLK_NS * 51 + SYSCLK_NS // 2)
    # One tick to load the reload value, then counting down; reads round up.
    assert z.readl(SYST_CVR) == 49
    assert not z.readl(SCS + ICSR) & PENDSTSET
    z.clock_step(SYSCLK_NS * 50)
    assert z.readl(SYST_CSR) & (1 << 16)  # COUNTFLAG, cleared by the read.
    assert not z.readl(SYST_CSR) & (1 << 16)
    assert z.readl(SCS + ICSR) & PENDSTSET
    # The reload value changes the next period only.
    z.writel(SCS + ICSR, 1 << 25)
    z.writel(SYST_RVR, 9)
    assert z.readl(SYST_CVR) > 9
    z.writel(SYST_CSR, 0)
    z.writel(SYST_CVR, 1234)
    assert z.readl(SYST_CVR) == 0
    # Bad offsets read 0; the SysTick answers words only.
    assert z.readl(0xE000E020) == 0


def test_uart_registers_and_overruns(board):
    z = board
    z("irq_intercept_in", "/machine/armv7m")
    assert [z.readl(UART0 + 0xFD0 + 4 * i) for i in range(4)] == [0x04, 0x00, 0x00, 0x00]
    assert z.readl(UART0 + 0x1) == 0  # Offsets match exactly.
    z.writel(UART0 + BAUDDIV, 16)
    assert z.readl(UART0 + BAUDDIV) == 16
    # Transmit disabled: the character waits, and a second one overruns.
    z.writel(UART0 + CTRL, 0x10)  # TX overrun interrupt only.
    z.writel(UART0 + DATA, ord("a"))
    assert z.readl(UART0 + STATE) == 0x1
    z.writel(UART0 + DATA, ord("b"))
    assert z.readl(UART0 + STATE) == 0x5
    assert z.readl(UART0 + INTSTATUS) == 0x4
    assert z.irq(12)  # The overruns of UARTs 0 to 2 share line 12.
    z.writel(UART0 + INTSTATUS, 0x4)
    assert z.readl(UART0 + STATE) == 0x1
    assert z.readl(UART0 + INTSTATUS) == 0
    assert not z.irq(12)
    # Enabling the transmitter later does not send the waiting character: the next write overruns.
    z.writel(UART0 + CTRL, 0x01)
    z.writel(UART0 + DATA, ord("c"))
    assert z.readl(UART0 + STATE) == 0x5


def test_uart_sends_and_raises_its_transmit_line(board, tmp_path):
    z = board
    z("irq_intercept_in", "/machine/armv7m")
    uart1 = UART0 + 0x1000
    z.writel(uart1 + BAUDDIV, 217)
    z.writel(uart1 + CTRL, 0x05)  # Transmitter with its interrupt.
    for c in b"ok":
        z.writel(uart1 + DATA, c)
    assert z.readl(uart1 + STATE) == 0
    assert z.readl(uart1 + INTSTATUS) == 0x1
    assert z.irq(3)  # UART1: receive on line 2, transmit on line 3.
    assert not z.irq(2)
    z.writel(uart1 + INTSTATUS, 0x1)
    assert not z.irq(3)
    assert (tmp_path / "uart1.txt").read_bytes() == b"ok"


TIMER0, TIMER1 = 0x40000000, 0x40001000
T_CTRL, T_VALUE, T_RELOAD, T_INTSTATUS = 0x0, 0x4, 0x8, 0xC


def test_apb_timer_periods_and_interrupt(board):
    z = board
    z("irq_intercept_in", "/machine/armv7m")
    assert [z.readl(TIMER0 + 0xFE0 + 4 * i) for i in range(4)] == [0x22, 0xB8, 0x1B, 0x00]
    z.writel(TIMER0 + T_RELOAD, 9)
    z.writel(TIMER0 + T_CTRL, 0x9)  # Enabled, with its interrupt.
    # The first period after a reload write is 9 ticks; reads round up.
    z.clock_step(SYSCLK_NS * 4 + SYSCLK_NS // 2)
    assert z.readl(TIMER0 + T_VALUE) == 5
    assert not z.irq(8)
    z.clock_step(SYSCLK_NS * 5)
    assert z.readl(TIMER0 + T_INTSTATUS) == 1
    assert z.irq(8)
    # Clearing IRQEN leaves the interrupt pending; only INTSTATUS clears it.
    z.writel(TIMER0 + T_CTRL, 0x1)
    assert z.irq(8)
    z.writel(TIMER0 + T_INTSTATUS, 1)
    assert not z.irq(8)
    # Later periods are one tick longer, and without IRQEN they raise nothing.
    z.clock_step(SYSCLK_NS * 10)
    assert z.readl(TIMER0 + T_INTSTATUS) == 0
    assert not z.irq(8)


def test_apb_timer_without_reload_runs_once(board):
    z = board
    z("irq_intercept_in", "/machine/armv7m")
    z.writel(TIMER1 + T_VALUE, 5)
    z.writel(TIMER1 + T_CTRL, 0x9)
    z.clock_step(SYSCLK_NS * 20)
    assert z.readl(TIMER1 + T_VALUE) == 0
    assert z.irq(9)
    z.writel(TIMER1 + T_INTSTATUS, 1)
    z.clock_step(SYSCLK_NS * 20)
    assert not z.irq(9)  # Stopped at 0.
    # A reload value restarts it, periodically.
    z.writel(TIMER1 + T_RELOAD, 3)
    z.clock_step(SYSCLK_NS * 3 + SYSCLK_NS // 2)
    assert z.irq(9)
    assert z.readl(TIMER1 + T_RELOAD) == 3
    z.writel(TIMER1 + T_RELOAD, 0)  # And reload 0 stops it.
    z.writel(TIMER1 + T_INTSTATUS, 1)
    z.clock_step(SYSCLK_NS * 20)
    assert not z.irq(9)


WDOG = 0x40008000
WDOGLOAD, WDOGVALUE, WDOGCONTROL, WDOGINTCLR, WDOGRIS, WDOGLOCK = 0x0, 0x4, 0x8, 0xC, 0x10, 0xC00
NMIPENDSET = 1 << 31


def test_watchdog_interrupts_then_resets(launch, tmp_path):
    vm = launch("-M mps2-an385 -nodefaults -serial null", zmp=False, ztest=True)
    z = vm.ztest
    assert z.readl(WDOG + WDOGVALUE) > 0xFFFF0000  # Counting from reset on.
    assert [z.readl(WDOG + 0xFE0 + 4 * i) for i in range(4)] == [0x24, 0xB8, 0x1B, 0x00]
    z.writel(WDOG + WDOGLOAD, 100)
    z.writel(WDOG + WDOGCONTROL, 0x1)  # Interrupt only.
    z.clock_step(SYSCLK_NS * 100 + SYSCLK_NS // 2)
    assert z.readl(WDOG + WDOGRIS) == 1
    assert z.readl(SCS + ICSR) & NMIPENDSET  # Its interrupt is the NMI.
    # Clearing restarts the count from the load value.
    z.writel(WDOG + WDOGINTCLR, 1)
    assert z.readl(WDOG + WDOGRIS) == 0
    assert z.readl(WDOG + WDOGVALUE) == 100
    # Locked, nothing but the lock register takes a write.
    z.writel(WDOG + WDOGLOCK, 1)
    assert z.readl(WDOG + WDOGLOCK) == 1
    z.writel(WDOG + WDOGLOAD, 5)
    assert z.readl(WDOG + WDOGLOAD) == 100
    z.writel(WDOG + WDOGLOCK, 0x1ACCE551)
    assert z.readl(WDOG + WDOGLOCK) == 0
    # With RESEN, the second expiry without a clear resets the machine, which restarts the watchdog.
    z.writel(WDOG + WDOGCONTROL, 0x3)
    z.clock_step(SYSCLK_NS * 100 + SYSCLK_NS // 2)
    assert z.readl(WDOG + WDOGRIS) == 1
    z.clock_step(SYSCLK_NS * 102)
    z.clock_step(1000)
    assert z.readl(WDOG + WDOGCONTROL) == 0
    assert z.readl(WDOG + WDOGLOAD) == 0xFFFFFFFF


def test_sysresetreq_resets_the_system(board):
    z = board
    z.writel(SCS + AIRCR, 0x05FA0300)
    z.writel(TIMER0 + T_RELOAD, 77)
    z.writel(SCS + AIRCR, 0x12340004)  # A wrong key: nothing.
    z.clock_step(1000)
    assert z.readl(TIMER0 + T_RELOAD) == 77
    # Nothing is wired to the line, so the NVIC resets the system itself.
    z.writel(SCS + AIRCR, 0x05FA0004)
    z.clock_step(1000)
    assert z.readl(TIMER0 + T_RELOAD) == 0
    assert z.readl(SCS + AIRCR) == 0xFA050000


DUAL = 0x40002000
D_LOAD, D_VALUE, D_CONTROL, D_INTCLR, D_RIS, D_MIS, D_BGLOAD = 0x0, 0x4, 0x8, 0xC, 0x10, 0x14, 0x18
ENABLE, MODE, INTEN, SIZE32, ONESHOT = 0x80, 0x40, 0x20, 0x2, 0x1


def test_dual_timer_modes(board):
    z = board
    z("irq_intercept_in", "/machine/armv7m")
    assert [z.readl(DUAL + 0xFE0 + 4 * i) for i in range(4)] == [0x23, 0xB8, 0x1B, 0x00]
    # After reset: 16-bit free-running, the top half from the value field.
    assert z.readl(DUAL + D_VALUE) == 0xFFFFFFFF
    assert z.readl(DUAL + D_CONTROL) == INTEN
    # Module 1, periodic and 32 bits wide, on the combined line 10.
    z.writel(DUAL + D_CONTROL, MODE | INTEN | SIZE32)
    z.writel(DUAL + D_LOAD, 0x12345)
    z.writel(DUAL + D_CONTROL, ENABLE | MODE | INTEN | SIZE32)
    z.clock_step(SYSCLK_NS * 0x12345 + SYSCLK_NS)
    assert z.readl(DUAL + D_RIS) == 1
    assert z.readl(DUAL + D_MIS) == 1
    assert z.irq(10)
    z.writel(DUAL + D_INTCLR, 1)
    assert not z.irq(10)
    # BGLOAD takes effect at the next period only.
    z.writel(DUAL + D_BGLOAD, 10)
    assert z.readl(DUAL + D_LOAD) == 10
    assert z.readl(DUAL + D_VALUE) > 10
    # Module 2, one-shot with a prescaler of 16.
    m2 = DUAL + 0x20
    z.writel(m2 + D_CONTROL, MODE | INTEN | SIZE32 | ONESHOT | 1 << 2)
    z.writel(m2 + D_LOAD, 4)
    z.writel(m2 + D_CONTROL, ENABLE | MODE | INTEN | SIZE32 | ONESHOT | 1 << 2)
    z.clock_step(SYSCLK_NS * 16 * 5)
    assert z.readl(m2 + D_RIS) == 1
    assert z.readl(m2 + D_VALUE) == 0
    # Integration test mode drives the lines from TIMERITOP.
    z.writel(DUAL + D_INTCLR, 1)
    z.writel(m2 + D_INTCLR, 1)
    z.writel(DUAL + 0xF00, 1)
    z.writel(DUAL + 0xF04, 2)
    assert z.irq(10)
    z.writel(DUAL + 0xF04, 0)
    assert not z.irq(10)


def test_no_ras_block_without_the_extension(board):
    # A Cortex-M3 has no RAS registers: their window is the PPB default, which reads 0.
    assert board.readl(0xE0005E10) == 0


def test_fpgaio_accesses_are_traced(launch):
    fpgaio = 0x40028000
    vm = launch("-M mps2-an385 -nodefaults -trace 'mps2_fpgaio_*'", zmp=False, ztest=True)
    z = vm.ztest
    z.writel(fpgaio, 0x3)  # LED0
    assert z.readl(fpgaio) == 0x3
    lines = vm.output.splitlines()
    assert "mps2_fpgaio_reset MPS2 FPGAIO: reset" in lines, vm.output
    write = lines.index("mps2_fpgaio_write MPS2 FPGAIO write: offset 0x0 data 0x3 size 4")
    assert lines.index("mps2_fpgaio_read MPS2 FPGAIO read: offset 0x0 data 0x3 size 4") > write, vm.output


def test_device_accesses_are_traced_at_their_absolute_address(launch):
    fpgaio = 0x40028000
    vm = launch("-M mps2-an385 -nodefaults -trace 'memory_region_ops_*'", zmp=False, ztest=True)
    z = vm.ztest
    z.writel(fpgaio + 0x20, 0x5)  # PSCNTR, read back as written while the clock stands
    assert z.readl(fpgaio + 0x20) == 0x5
    pattern = r"^memory_region_ops_%s cpu -1 mr 0x[0-9a-f]+ addr 0x40028020 value 0x5 size 4 name '([^']*)'$"
    write = re.search(pattern % "write", vm.output, re.M)
    read = re.search(pattern % "read", vm.output, re.M)
    assert write and read and write.start() < read.start(), vm.output[-2000:]
    assert write[1] == read[1] == "mps2-fpgaio"
