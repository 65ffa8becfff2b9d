"""The SA-1110 peripherals of the collie board through the test protocol: the interrupt controller's masks and
levels, the UART's receive ring with overrun and its interrupt, the real-time clock's status and 1-Hz timer, the
peripheral pin controller's fixed bits and the synchronous serial port's FIFO status."""


import pytest

from harness.waiting import wait_until

PIC = 0x90050000
ICIP, ICMR, ICLR, ICCR, ICFP, ICPR = (PIC + o for o in (0x00, 0x04, 0x08, 0x0C, 0x10, 0x20))
UART1 = 0x80010000
UTCR0, UTCR1, UTCR2, UTCR3, UTDR, UTSR0, UTSR1 = (UART1 + o for o in (0x00, 0x04, 0x08, 0x0C, 0x14, 0x1C, 0x20))
RTC = 0x90010000
RTAR, RCNR, RTTR, RTSR = (RTC + o for o in (0x00, 0x04, 0x08, 0x10))
PPC = 0x90060000
SSP = 0x80070000
SSCR0, SSCR1, SSDR, SSSR = (SSP + o for o in (0x60, 0x64, 0x6C, 0x74))
GPIO = 0x90040000


@pytest.fixture
def z(launch):
    return launch("-M collie -nodefaults", zmp=False, ztest=True).ztest


def test_uart_reset_state_and_loopback_overrun(z):
    # 8N1 at 9600 baud, both directions enabled.
    assert (z.readl(UTCR0), z.readl(UTCR1), z.readl(UTCR2), z.readl(UTCR3)) == (0x08, 0, 23, 0x03)
    assert z.readl(UTSR1) == 0x4  # transmit FIFO not full, receive FIFO empty
    assert z.readl(UTDR) == 0
    z.writel(UTCR3, 0x2B)  # loopback, receive interrupt
    for n in range(13):
        z.writel(UTDR, 0x40 + n)
    assert z.readl(UTSR1) == 0x6
    assert z.readl(UTSR0) & 0x02  # receive service
    assert z.readl(ICPR) & (1 << 15)
    got = [z.readl(UTDR) for _ in range(12)]
    # The thirteenth byte is dropped and the twelfth carries the overrun bit.
    assert got == [0x40 + n for n in range(11)] + [0x40 + 11 | 0x400]
    assert z.readl(UTDR) == 0
    assert z.readl(UTSR1) == 0x4
    assert not z.readl(ICPR) & (1 << 15)


def test_uart_error_entry_and_receive_disable(z):
    z.writel(UTCR3, 0x23)
    for n in range(13):
        z.writel(UTDR, n)
    for _ in range(9):
        z.readl(UTDR)
    # The entry with the overrun bit is among the first four: error in FIFO.
    assert z.readl(UTSR0) & 0x20
    z.writel(UTCR3, 0x02)  # receiver off empties the ring
    assert z.readl(UTSR1) == 0x4
    assert not z.readl(UTSR0) & 0x20


def test_pic_masks_and_levels(z):
    z.writel(UTCR3, 0x13)  # transmit interrupt on: the empty FIFO asks for service
    assert z.readl(ICPR) & (1 << 15)
    assert z.readl(ICIP) == 0  # masked
    z.writel(ICMR, 1 << 15)
    assert z.readl(ICMR) == 1 << 15
    assert z.readl(ICIP) == 1 << 15 and z.readl(ICFP) == 0
    z.writel(ICLR, 1 << 15)
    assert z.readl(ICIP) == 0 and z.readl(ICFP) == 1 << 15
    assert z.readl(ICCR) == 1
    z.writel(ICCR, 0)
    assert z.readl(ICCR) == 0
    z.writel(ICCR, 1)
    assert z.readl(ICCR) == 1


def test_rtc_status_and_one_hertz_timer(launch):
    z = launch("-M collie -nodefaults -rtc clock=vm", zmp=False, ztest=True).ztest
    # Without trim the counter runs at 32768 Hz; the trim divides it down to 1 Hz.
    z.writel(RCNR, 0)
    z.clock_step(1_000_000)
    assert z.readl(RCNR) == 32
    z.writel(RTTR, 32767)
    z.writel(RCNR, 1000)
    assert z.readl(RCNR) == 1000
    z.writel(RTSR, 0x8)  # HZE: the 1-Hz timer is armed
    assert z.readl(RTSR) == 0x8
    z.clock_step(1_000_000_000)
    assert z.readl(RTSR) == 0xA
    assert z.readl(RCNR) == 1001
    z.writel(RTSR, 0x3)  # clears HZ and the enables
    assert z.readl(RTSR) == 0
    # The alarm: two seconds ahead, raising controller input 31.
    z.writel(RTAR, 1003)
    z.writel(RTSR, 0x4)
    z.clock_step(1_000_000_000)
    assert z.readl(RTSR) == 0x4
    z.clock_step(1_000_000_000)
    assert z.readl(RTSR) == 0x5
    assert z.readl(ICPR) & (1 << 31)
    z.writel(RTSR, 0x1)
    assert not z.readl(ICPR) & (1 << 31)


def test_rtc_alarm_far_ahead_with_the_usual_trim(launch):
    """With the trim of 0x7fff, an alarm 200 seconds ahead fires at 200 seconds, not early."""
    z = launch("-M collie -nodefaults -rtc clock=vm", zmp=False, ztest=True).ztest
    z.writel(RTTR, 0x7FFF)
    z.writel(RCNR, 1000)
    z.writel(RTAR, 1200)
    z.writel(RTSR, 0x4)
    z.clock_step(199_000_000_000)
    assert z.readl(RTSR) == 0x4
    z.clock_step(1_000_000_000)
    assert z.readl(RTSR) == 0x5


def test_ppc_fixed_bits(z):
    assert z.readl(PPC + 0x00) == 0xFFC00000
    z.writel(PPC + 0x00, 0xFFFFFFFF)
    assert z.readl(PPC + 0x00) == 0xFFFFFFFF
    z.writel(PPC + 0x04, 0x5)
    assert z.readl(PPC + 0x04) == 0xFFC00005
    z.writel(PPC + 0x08, 0xFFFFFFFF)
    assert z.readl(PPC + 0x08) == 0xFFFFFFFF
    z.writel(PPC + 0x08, 0)
    assert z.readl(PPC + 0x08) == ~0x41000 & 0xFFFFFFFF
    z.writel(PPC + 0x10, 0)
    assert z.readl(PPC + 0x10) == ~0x7F001 & 0xFFFFFFFF


def test_gpio_output_levels_and_edge_status(z):
    z.writel(GPIO + 0x04, 0xFFFFFFFF)
    assert z.readl(GPIO + 0x04) == 0x0FFFFFFF
    z.writel(GPIO + 0x08, 0xFFFFFFFF)
    assert z.readl(GPIO + 0x00) == 0x0FFFFFFF
    assert z.readl(GPIO + 0x08) == 0  # write-only
    z.writel(GPIO + 0x0C, 0x0000FFFF)
    assert z.readl(GPIO + 0x00) == 0x0FFF0000
    z.writel(GPIO + 0x10, 0xFF)
    assert z.readl(GPIO + 0x10) == 0xFF
    assert z.readl(GPIO + 0x18) == 0


def test_ssp_fifo(z):
    assert z.readl(SSDR) == 0xFFFFFFFF  # disabled
    assert z.readl(SSSR) == 3
    z.writel(SSCR0, 0x87)  # enabled, 8-bit words
    assert z.readl(SSSR) == 0x27  # transmit service and not full, receive empty; the reset bits stay
    z.writel(SSCR1, 0x2)
    assert z.readl(ICPR) & (1 << 19)
    for n in range(9):
        z.writel(SSDR, 0x1FF)
    # Nothing on the bus answers; the ninth word overruns.
    assert z.readl(SSSR) == 0x80 | 0x40 | 0x20 | 0x8 | 0x4 | 0x3
    z.writel(SSSR, 0x80)
    assert not z.readl(SSSR) & 0x80
    for _ in range(8):
        assert z.readl(SSDR) == 0  # the word that was sent answers nothing
    assert z.readl(SSSR) == 0x27
    z.writel(SSCR0, 0)
    assert z.readl(SSSR) == 0
    assert z.readl(SSDR) == 0xFFFFFFFF


def test_uart_receives_from_the_host_with_idle_timeout(launch):
    vm = launch("-M collie -nodefaults", zmp=False, serial=True, ztest=True)
    z = vm.ztest
    z.writel(UTCR3, 0x0B)  # receive interrupt on
    vm.serial.send(b"hello")
    wait_until(lambda: z.readl(UTSR0) & 0x02)  # more than four received: service
    assert not z.readl(UTSR0) & 0x04
    # Three character times of silence mark the receiver idle.
    z.clock_step(3 * 1041660 + 1)
    assert z.readl(UTSR0) & 0x04
    assert bytes(z.readl(UTDR) for _ in range(5)) == b"hello"
    z.writel(UTSR0, 0x04)
    assert z.readl(UTSR0) == 0
    for byte in b"ok\n":
        z.writel(UTDR, byte)
    vm.serial.expect("ok\n")


def test_uart_peer_that_stops_reading_fills_the_fifo_and_not_the_monitor(launch):
    vm = launch("-M collie -nodefaults", serial=True, ztest=True)
    z = vm.ztest
    # Nothing is read: the socket fills, then the transmit FIFO, whose not-full bit then clears.
    written = 0
    while z.readl(UTSR1) & 0x4:
        z.writel(UTDR, ord("A"))
        written += 1
        assert written < 200000
    assert vm.zmp("query-status")["status"] == "running"
    # Once the peer reads, every byte the FIFO took reaches it, one a character time.
    for _ in range(100000):
        vm.serial.take_waiting()
        if len(vm.serial.received) >= written:
            break
        z.clock_step(1041660)
    assert bytes(vm.serial.received) == b"A" * written
    assert z.readl(UTSR1) & 0x4


def test_state_survives_migration(launch, tmp_path):
    vm = launch("-M collie -nodefaults -rtc clock=vm", ztest=True)
    z = vm.ztest
    z.writel(UTCR3, 0x23)
    for byte in b"abc":
        z.writel(UTDR, byte)  # held in the receive ring through loopback
    z.writel(UTCR2, 11)
    z.writel(ICMR, 0x1234)
    z.writel(GPIO + 0x04, 0xF0)
    z.writel(GPIO + 0x08, 0x30)
    z.writel(PPC + 0x00, 0x3)
    z.writel(SSCR0, 0x87)
    z.writel(SSDR, 0x5A)
    z.writel(RTTR, 32767)
    z.writel(RCNR, 500)

    stream = tmp_path / "stream"
    vm.zmp("stop")
    vm.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_until(lambda: vm.zmp("query-migrate").get("status") == "completed")
    destination = launch("-M collie -nodefaults -rtc clock=vm", f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate")
    d = destination.ztest
    assert (d.readl(UTCR2), d.readl(UTCR3), d.readl(UTSR1)) == (11, 0x23, 0x6)
    assert bytes(d.readl(UTDR) for _ in range(3)) == b"abc"
    assert d.readl(ICMR) == 0x1234
    assert (d.readl(GPIO + 0x04), d.readl(GPIO + 0x00)) == (0xF0, 0x30)
    assert d.readl(PPC + 0x00) == 0xFFC00003
    assert d.readl(SSSR) == 0x2F
    assert d.readl(SSDR) == 0
    assert d.readl(RTTR) == 32767
    assert d.readl(RCNR) in (500, 501)



def test_flash_banks_answer_the_query_command(z):
    for base in (0x00000000, 0x08000000):
        z.writel(base, 0x98)
        assert [z.readl(base + 4 * n) & 0xFF for n in (0x10, 0x11, 0x12)] == [ord(c) for c in "QRY"]
        z.writel(base, 0xFF)
