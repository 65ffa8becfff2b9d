"""The PXA255 and PXA270 system control blocks through the test protocol on the Gumstix boards: the power manager's
write-one-to-clear bits, the clock manager's oscillator and status words, the memory controller's reset values,
bad offsets, and the UARTs and infrared port that the serial ports decide."""

import struct

import pytest

from harness.waiting import wait_until

PM, CM, MM = 0x40F00000, 0x41300000, 0x48000000
PMCR, PSSR, PSPR, RCSR = PM + 0x00, PM + 0x04, PM + 0x08, PM + 0x30
CCCR, CKEN, OSCC, CCSR = CM + 0x00, CM + 0x04, CM + 0x08, CM + 0x0C


def start(launch, tmp_path, board, extra=""):
    log = tmp_path / "guest.log"
    vm = launch(f"-M {board} -nodefaults -d guest_errors -D {log} {extra}", zmp=False, ztest=True)
    return vm.ztest, log


@pytest.mark.parametrize("board, cccr, cken", [("connex", 0x121, 0x17DEF), ("verdex", 0x02000210, 0)])
def test_clock_and_memory_controller_reset_values(launch, tmp_path, board, cccr, cken):
    z, log = start(launch, tmp_path, board)
    assert z.readl(CCCR) == cccr
    assert z.readl(CKEN) == cken
    assert z.readl(CCSR) == cccr | 0x30000000
    assert [z.readl(MM + o) for o in (0x04, 0x14, 0x40, 0x00)] == [0x03CA4000, 1, 0x00020002, 0]
    z.writel(MM + 0x64, 0x1234)
    assert z.readl(MM + 0x64) == 0x1234
    assert z.readl(MM + 0x68) == 0
    z.writel(CCSR, 5)
    assert z.readl(CM + 0x10) == 0
    assert ("pxa2xx_mm_read: Bad read offset 0x68\n"
            "pxa2xx_cm_write: Bad write offset 0xc\n"
            "pxa2xx_cm_read: Bad read offset 0x10\n") in log.read_text()


def test_power_manager_and_oscillator(launch, tmp_path):
    z, log = start(launch, tmp_path, "connex")
    z.writel(PMCR, 0x3F)
    assert z.readl(PMCR) == 0x15  # the write-one-to-clear bits never read back
    z.writel(PMCR, 0x2A)
    assert z.readl(PMCR) == 0
    z.writel(PSSR, 0xFF)  # write one to clear, from zero
    z.writel(PSPR, 0xA0001000)
    assert z.readl(PSPR) == 0xA0001000
    assert z.readl(PSSR) == 0
    z.writel(OSCC, 0x2)
    assert z.readl(OSCC) == 0x3  # the oscillator is stable at once
    z.writel(OSCC, 0x0)
    assert z.readl(OSCC) == 0x3  # once on, the oscillator stays on
    z.writel(PM + 0x02, 1)
    assert z.readl(PM + 0x02) == 0
    assert "pxa2xx_pm_write: Bad write offset 0x2\npxa2xx_pm_read: Bad read offset 0x2\n" in log.read_text()


@pytest.mark.parametrize("serials, uarts", [(0, 0), (1, 1), (3, 3)])
def test_uarts_follow_the_serial_ports(launch, tmp_path, serials, uarts):
    # A 16550's scratch register keeps what is written; where no UART is mapped, it reads 0.
    z, _ = start(launch, tmp_path, "verdex", " ".join(["-serial null"] * serials))
    for n, base in enumerate([0x40100000, 0x40200000, 0x40700000]):
        z.writel(base + 0x1C, 0x5A)
        assert z.readl(base + 0x1C) == (0x5A if n < uarts else 0)


RTC = 0x40900000
RCNR, RTAR, RTSR, RTTR, RYCR, SWCR, SWAR1, PIAR = (RTC + o for o in (0x00, 0x04, 0x08, 0x0C, 0x14, 0x28, 0x2C, 0x38))
ICPR = 0x40D00010


def test_rtc_counts_seconds_and_locks_its_trim(launch, tmp_path):
    z, log = start(launch, tmp_path, "connex", "-rtc base=2024-02-29T12:34:56,clock=vm")
    assert z.readl(RCNR) == 1709210096
    assert z.readl(RYCR) == (2024 << 9) | (2 << 5) | 29
    assert z.readl(RTTR) == 0x7FFF
    z.clock_step(3_000_000_000)
    assert z.readl(RCNR) == 1709210099
    # Twice the divider: half the rate; then the lock bit keeps the trim.
    z.writel(RTTR, 0x8000FFFF)
    z.clock_step(4_000_000_000)
    assert z.readl(RCNR) == 1709210101
    z.writel(RTTR, 0x7FFF)
    assert z.readl(RTTR) == 0x8000FFFF
    z.writel(RTC + 0x3C, 1)
    assert z.readl(RTC + 0x34) == 0
    assert "pxa2xx_rtc_write: Bad write offset 0x3c\npxa2xx_rtc_read: Bad read offset 0x34\n" in log.read_text()


def test_rtc_alarms(launch, tmp_path):
    z, _ = start(launch, tmp_path, "connex", "-rtc base=2024-02-29T12:34:56,clock=vm")
    # The counter alarm, two seconds ahead.
    z.writel(RTAR, z.readl(RCNR) + 2)
    z.writel(RTSR, 1 << 2)
    z.clock_step(1_900_000_000)
    assert z.readl(RTSR) == 1 << 2
    z.clock_step(200_000_000)
    assert z.readl(RTSR) == 1 << 2 | 1 << 0
    assert z.readl(ICPR) & (1 << 31)
    z.writel(RTSR, 1 << 2)  # writing 0 to the flag leaves it
    assert z.readl(RTSR) & 1
    z.writel(RTSR, 1 << 2 | 1 << 0)  # writing 1 clears it
    assert z.readl(RTSR) == 1 << 2
    assert not z.readl(ICPR) & (1 << 31)
    # The match has passed: the alarm, still enabled and re-armed by every write, does not fire again.
    z.writel(RTAR, z.readl(RTAR))
    z.clock_step(3_000_000_000)
    assert z.readl(RTSR) == 1 << 2
    # The enables are plain bits: writing 0 clears them.
    z.writel(RTSR, 0)
    assert z.readl(RTSR) == 0

    # The periodic alarm every 500 ms, acknowledged each time with the enables kept.
    z.writel(PIAR, 500)
    z.writel(RTSR, 1 << 15 | 1 << 14)
    for _ in range(3):
        z.clock_step(499_000_000)
        assert not z.readl(RTSR) & (1 << 13)
        z.clock_step(1_000_000)
        assert z.readl(RTSR) & (1 << 13)
        z.writel(RTSR, 1 << 15 | 1 << 14 | 1 << 13)
        assert z.readl(RTSR) == 1 << 15 | 1 << 14
    z.writel(RTSR, 0)
    z.clock_step(1_000_000_000)
    assert not z.readl(RTSR) & (1 << 13)

    # The stopwatch counts hundredths once enabled.
    z.writel(SWCR, 0)
    z.clock_step(250_000_000)
    assert z.readl(SWCR) == 0
    z.writel(RTSR, 1 << 12)
    z.clock_step(250_000_000)
    assert z.readl(SWCR) == 25


FIR = 0x40800000
ICCR0, ICCR2, ICDR, ICSR0, ICSR1, ICFOR = (FIR + o for o in (0x00, 0x08, 0x0C, 0x14, 0x18, 0x1C))


def test_infrared_port_on_the_serial_port_after_the_uarts(launch, tmp_path):
    log = tmp_path / "guest.log"
    # Three UARTs on the PXA270; the fourth serial port is the infrared port's.
    vm = launch(f"-M verdex -nodefaults -d guest_errors -D {log}", zmp=False, ztest=True, serial=True, serial_index=3)
    z = vm.ztest
    assert z.readl(ICSR1) == 0x08  # transmit FIFO never full
    z.writel(ICCR0, 1 << 4)  # receiver on
    vm.serial.send(b"\x0f")
    wait_until(lambda: z.readl(ICFOR) == 1)
    assert z.readl(ICSR1) == 0x08 | 1 << 4 | 1 << 2 | 1 << 0  # end of frame, not empty, synchronised
    assert z.readl(ICDR) == 0xF0  # the line is inverted
    assert z.readl(ICSR1) == 0x08 | 1 << 0
    z.writel(ICCR2, 1 << 3)
    vm.serial.send(b"\x0f")
    wait_until(lambda: z.readl(ICFOR) == 1)
    assert z.readl(ICDR) == 0x0F
    assert z.readl(ICDR) == 0  # underrun
    # Eight bytes reach the lowest threshold; with the receive interrupt on, the port interrupts.
    z.writel(ICCR0, 1 << 4 | 1 << 5 | 1)
    vm.serial.send(bytes(range(8)))
    wait_until(lambda: z.readl(ICFOR) == 8)
    assert z.readl(ICSR0) & (1 << 4)
    assert z.readl(0x40D00010) & (1 << 19)  # ICPR: the infrared port's source
    # Transmission, inverted unless ICCR2 bit 2 says otherwise.
    z.writel(ICCR0, 1 << 3 | 1)
    assert z.readl(ICFOR) == 0  # the receiver off empties the FIFO
    z.writel(ICDR, 0x0F)
    z.writel(ICCR2, 1 << 2)
    z.writel(ICDR, 0x0F)
    vm.serial.expect("\xf0\x0f")
    z.writel(FIR + 0x20, 1)
    assert "pxa2xx_fir_read: Rx FIFO underrun.\npxa2xx_fir_write: Bad write offset 0x20\n" in log.read_text()


@pytest.mark.parametrize("board, serials, fir", [("connex", 4, False), ("connex", 5, True), ("verdex", 3, False)])
def test_infrared_port_only_with_a_spare_serial_port(launch, tmp_path, board, serials, fir):
    z, _ = start(launch, tmp_path, board, " ".join(["-serial null"] * serials))
    z.writel(ICCR2, 0x3F)
    assert z.readl(ICCR2) == (0x3F if fir else 0)


SSP_PORTS = {"connex": [(0x41000000, 24), (0x41400000, 16)],
             "verdex": [(0x41000000, 24), (0x41700000, 16), (0x41900000, 0)]}


@pytest.mark.parametrize("board", ["connex", "verdex"])
def test_ssp_ports_and_their_interrupts(launch, tmp_path, board):
    z, log = start(launch, tmp_path, board)
    for base, irq in SSP_PORTS[board]:
        z.writel(base + 0x04, 1)  # receive interrupt at one word
        z.writel(base + 0x00, 0x87)  # enabled, 8 bits
        assert not z.readl(ICPR) & (1 << irq)
        z.writel(base + 0x10, 0x1A5)
        assert z.readl(base + 0x08) & 0x48 == 0x48  # not empty, at the threshold
        assert z.readl(ICPR) & (1 << irq)
        assert z.readl(base + 0x10) == 0  # nothing on the bus answers
        assert not z.readl(ICPR) & (1 << irq)
        assert z.readl(base + 0x10) == 0xFFFFFFFF
    assert "pxa2xx_ssp_read: SSP Rx Underrun\n" in log.read_text()
    # Past the last port nothing answers.
    assert z.readl(0x41900000 + 0x04 if board == "connex" else 0x41400000 + 0x04) == 0


I2C_MAIN, I2C_PM = 0x40301680, 0x40F00180  # the bus monitor register of each
IBMR, IDBR, ICR, ISR, ISAR = 0x00, 0x08, 0x10, 0x18, 0x20


def i2c_byte(z, base, data, control):
    z.writel(base + IDBR, data)
    z.writel(base + ICR, control)
    return z.readl(base + ISR)


@pytest.mark.parametrize("board", ["connex", "verdex"])
def test_i2c_controllers_talk_to_a_sensor_or_report_no_answer(launch, tmp_path, board):
    # The main controller's bus is the first I2C bus made.
    z, log = start(launch, tmp_path, board, "-device tmp105,bus=i2c-bus.0,address=0x48")
    # Configuration register 1 written, then read back with a repeated start.
    assert i2c_byte(z, I2C_MAIN, 0x90, 0x49) & 0x446 == 0x44  # sent, acknowledged, busy
    i2c_byte(z, I2C_MAIN, 0x01, 0x48)
    i2c_byte(z, I2C_MAIN, 0x60, 0x4A)
    assert z.readl(I2C_MAIN + ISR) & 0x4 == 0
    i2c_byte(z, I2C_MAIN, 0x90, 0x49)
    i2c_byte(z, I2C_MAIN, 0x01, 0x48)
    assert i2c_byte(z, I2C_MAIN, 0x91, 0x49) & 1 == 1  # read mode
    z.writel(I2C_MAIN + ISR, 0x7F0)
    z.writel(I2C_MAIN + ICR, 0x4E | 1 << 9)  # last byte, with the receive-full interrupt
    assert z.readl(I2C_MAIN + IDBR) == 0x60
    assert z.readl(ICPR) & (1 << 18)
    z.writel(I2C_MAIN + ISR, 0x7F0)
    assert not z.readl(ICPR) & (1 << 18)

    # Nobody at 0x50 on either bus: a bus error, and its interrupt when enabled.
    for base, irq in [(I2C_MAIN, 18), (I2C_PM, 6)]:
        assert i2c_byte(z, base, 0xA1, 0x449) == 0x443
        assert z.readl(ICPR) & (1 << irq)
        z.writel(base + ICR, 0x40)
        z.writel(base + ISR, 0x7F0)
        assert not z.readl(ICPR) & (1 << irq)
    z.writel(I2C_PM + ISAR, 0x1A5)
    assert z.readl(I2C_PM + ISAR) == 0x25
    z.readl(I2C_PM + 0x04)
    assert "pxa2xx_i2c_read: Bad read offset 0x84\n" in log.read_text()


I2S = 0x40400000
SACR0, SACR1, SASR0, SAIMR, SADIV, SADR = (I2S + o for o in (0x00, 0x04, 0x0C, 0x14, 0x60, 0x80))


@pytest.mark.parametrize("board", ["connex", "verdex"])
def test_i2s_port_queues_samples_and_interrupts(launch, tmp_path, board):
    z, log = start(launch, tmp_path, board)
    assert z.readl(SADIV) == 0x1A
    for n in range(17):  # one more than the FIFO holds
        z.writel(SADR, n)
    assert z.readl(SASR0) == 0x1 | 16 << 8 | 15 << 12
    z.writel(SACR1, 0x10)  # replay off empties the FIFO
    assert z.readl(SASR0) == 0x1 | 15 << 12
    z.writel(SACR1, 0)
    z.writel(SAIMR, 0x08)
    assert not z.readl(ICPR) & (1 << 13)
    z.writel(SACR0, 0x401)  # enabled, transmit threshold 4: service wanted
    assert z.readl(SASR0) & 0xD == 0xD
    assert z.readl(ICPR) & (1 << 13)
    z.writel(SASR0, 0)
    assert "pxa2xx_i2s_write: Bad write offset 0xc\n" in log.read_text()


MMC = 0x41100000
STRPCL, STAT, CMDAT, BLKLEN, NUMBLK, I_MASK, I_REG, CMD, ARGH, ARGL, RES, RXFIFO, TXFIFO = (
    MMC + o for o in (0x00, 0x04, 0x10, 0x1C, 0x20, 0x28, 0x2C, 0x30, 0x34, 0x38, 0x3C, 0x40, 0x44))
R48, R136, DATA, WRITE = 1, 2, 1 << 2, 1 << 3


def mmc_command(z, index, arg=0, cmdat=0):
    z.writel(CMD, index)
    z.writel(ARGH, arg >> 16)
    z.writel(ARGL, arg & 0xFFFF)
    z.writel(CMDAT, cmdat)
    assert z.readl(STAT) & 0x2002 == 0x2000, f"CMD{index}"  # a response, in time
    # As the host driver reads a 48-bit response: the first word's low byte, then two bytes of each next word.
    w = [z.readl(RES) & 0xFFFF for _ in range(3)]
    return (w[0] << 24 | w[1] << 8 | w[2] >> 8) & 0xFFFFFFFF


def sd_image(tmp_path):
    image = tmp_path / "sd.img"
    with image.open("wb") as f:
        for block in range(4):
            f.write(struct.pack(">128I", *[block << 16 | i for i in range(128)]))
        f.truncate(1 << 20)
    return image


def sd_select(z):
    """Takes the card from idle to the transfer state, with the clock running."""
    z.writel(STRPCL, 2)
    z.writel(I_MASK, 0x1FFF & ~(1 << 5))  # only the receive request interrupts
    mmc_command(z, 0)
    mmc_command(z, 55, 0, R48)
    assert mmc_command(z, 41, 0x00FF8000, 3) & 0x80000000  # powered up
    z.writel(CMD, 2)
    z.writel(CMDAT, R136)
    assert z.readl(STAT) & 0x2002 == 0x2000
    rca = mmc_command(z, 3, 0, R48) >> 16
    mmc_command(z, 7, rca << 16, R48)


@pytest.mark.parametrize("board", ["connex", "verdex"])
def test_mmc_controller_reads_and_writes_sd_blocks(launch, tmp_path, board):
    image = sd_image(tmp_path)
    z, log = start(launch, tmp_path, board, f"-drive if=sd,format=raw,file={image}")
    sd_select(z)

    # Block 2; the receive FIFO gives the card's bytes first byte uppermost.
    z.writel(BLKLEN, 512)
    z.writel(NUMBLK, 1)
    mmc_command(z, 17, 2 * 512, R48 | DATA)
    assert z.readl(ICPR) & (1 << 23)
    words = [z.readl(RXFIFO) for _ in range(128)]
    assert words == [2 << 16 | i for i in range(128)]
    assert z.readl(STAT) & (1 << 11)  # data transfer done
    assert z.readl(I_REG) & 1

    # Block 3 written and read back.
    mmc_command(z, 24, 3 * 512, R48 | DATA | WRITE)
    for i in range(128):
        z.writel(TXFIFO, 0xC0DE0000 | i)
    assert z.readl(STAT) & (1 << 12)  # programming done
    mmc_command(z, 17, 3 * 512, R48 | DATA)
    assert [z.readl(RXFIFO) for _ in range(128)] == [0xC0DE0000 | i for i in range(128)]


def test_soc_warns_without_an_sd_card_unless_under_test(tmp_path):
    from harness import run_zova
    result = run_zova("-M verdex -nodefaults -display none -S -zmp stdio",
                      input='{"execute": "zmp_capabilities"}\n{"execute": "quit"}\n', timeout=60)
    assert "missing SecureDigital device" in result.stderr


SERIAL_BLOCKS = {
    "connex": ["41000000-0000000041000fff (prio 0, i/o): pxa2xx-ssp",
               "41400000-0000000041400fff (prio 0, i/o): pxa2xx-ssp"],
    "verdex": ["41000000-0000000041000fff (prio 0, i/o): pxa2xx-ssp",
               "41700000-0000000041700fff (prio 0, i/o): pxa2xx-ssp",
               "41900000-0000000041900fff (prio 0, i/o): pxa2xx-ssp"],
}


@pytest.mark.parametrize("board", ["connex", "verdex"])
def test_memory_map_of_the_serial_storage_and_card_blocks(launch, board):
    vm = launch(f"-M {board} -nodefaults -S", ztest=True)
    tree = vm.zmp.human("info mtree")
    expected = SERIAL_BLOCKS[board] + [
        "40300000-000000004030ffff (prio 0, i/o): pxa2xx-i2c",
        "40f00100-0000000040f001ff (prio 0, i/o): pxa2xx-i2c",
        "40400000-00000000404fffff (prio 0, i/o): pxa2xx-i2s",
        "41100000-00000000411fffff (prio 0, i/o): pxa2xx-mmci",
    ]
    for base in (0x20000000, 0x30000000):
        expected += [f"{base:08x}-{base + 0x0FFFFFFF:016x} (prio 0, i/o): container",
                     f"{base:08x}-{base + 0x03FFFFFF:016x} (prio 0, i/o): pxa2xx-pcmcia-io",
                     f"{base + 0x08000000:08x}-{base + 0x0BFFFFFF:016x} (prio 0, i/o): pxa2xx-pcmcia-attribute",
                     f"{base + 0x0C000000:08x}-{base + 0x0FFFFFFF:016x} (prio 0, i/o): pxa2xx-pcmcia-common"]
    for line in expected:
        assert line in tree, line
    assert tree.count("pxa2xx-ssp") == len(SERIAL_BLOCKS[board])
    # Empty sockets read 0 and ignore writes.
    z = vm.ztest
    for address in (0x20000000, 0x28000000, 0x2C000000, 0x3C000000):
        z.writew(address, 0x1234)
        assert z.readw(address) == 0


def test_mmc_register_accesses_are_traced(launch, tmp_path):
    z, log = start(launch, tmp_path, "verdex", "-trace pxa2xx_mmci_read -trace pxa2xx_mmci_write")
    z.writel(CMD, 0x11)
    assert z.readl(CMD) == 0x51
    assert z.readl(RXFIFO) == 0  # empty: the four bytes asked for all missing
    text = log.read_text()
    assert "pxa2xx_mmci_write size 4 addr 0x30 value 0x00000011\n" in text
    assert "pxa2xx_mmci_read size 4 addr 0x30 value 0x00000051\n" in text
    assert "pxa2xx_mmci_read size 3 addr 0x40 value 0x00000000\n" in text


def test_a_block_read_and_the_serial_ports_move_with_the_machine(launch, tmp_path):
    stream = tmp_path / "stream"
    flash = tmp_path / "flash.img"
    flash.write_bytes(b"\xFF" * (32 << 20))
    options = (f"-M verdex -nodefaults -S -drive if=pflash,format=raw,file={flash} "
               f"-drive if=sd,format=raw,file={sd_image(tmp_path)}")
    source = launch(options, ztest=True)
    z = source.ztest
    sd_select(z)
    z.writel(BLKLEN, 512)
    z.writel(NUMBLK, 1)
    mmc_command(z, 17, 1 * 512, R48 | DATA)
    first = [z.readl(RXFIFO) for _ in range(10)]
    z.writel(0x41000000, 0x8F)  # an SSP port enabled, with a word in its FIFO
    z.writel(0x41000010, 0x55)
    z.writel(I2C_PM + ISAR, 0x3C)
    z.writel(SAIMR, 0x08)
    source.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_until(lambda: source.zmp("query-migrate").get("status") == "completed", timeout=60)

    destination = launch(options, f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60)
    z = destination.ztest
    rest = [z.readl(RXFIFO) for _ in range(118)]
    assert first + rest == [1 << 16 | i for i in range(128)]
    assert z.readl(STAT) & (1 << 11)
    assert z.readl(0x41000008) & 0x8  # the SSP word is still there
    assert z.readl(0x41000010) == 0
    assert z.readl(I2C_PM + ISAR) == 0x3C
    assert z.readl(SAIMR) == 0x08


def test_the_i2c_slave_side_is_not_pluggable_by_hand(tmp_path):
    # It answers for its controller; one of its own would have none.
    from harness import run_zova
    flash = tmp_path / "flash.img"
    flash.write_bytes(b"\xFF" * (32 << 20))
    result = run_zova(f"-M verdex -nodefaults -display none -drive if=pflash,format=raw,file={flash} "
                      "-device pxa2xx-i2c-slave,bus=i2c-bus.0", timeout=60)
    assert result.returncode == 1
    assert "-device pxa2xx-i2c-slave,bus=i2c-bus.0: Parameter 'driver' expects a pluggable device type" in result.stderr
