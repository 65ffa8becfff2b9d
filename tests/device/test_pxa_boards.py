"""The devices of the PXA handheld boards through the test protocol: the Spitz keyboard matrix scanned through GPIO
lines, with its remapped keys and its keys on lines of their own; the NAND controller of the Spitz boards; the
Tosa DAC and the Z2 battery gauge on I2C; the Z2 LCD's control interface on SSP; and the microdrive in the socket
that each board gives it."""


import pytest

from harness.vm import run_zova
from harness.waiting import wait_for_migration, wait_until

GPIO = 0x40E00000
ICPR = 0x40D00010
STROBES = [88, 23, 24, 25, 26, 27, 52, 103, 107, 108, 114]
SENSES = [12, 17, 91, 34, 36, 38, 39]
I2C = 0x40301680
IDBR, ICR, ISR = 0x08, 0x10, 0x18
SSP2 = 0x41700000
SSCR0, SSSR, SSDR = 0x00, 0x08, 0x10


def gpio_reg(z, kind, pin):
    low = {"GPLR": 0x00, "GPDR": 0x0C, "GPSR": 0x18, "GPCR": 0x24}[kind]
    return GPIO + (low + 4 * (pin // 32) if pin < 96 else low + 0x100)


def level(z, pin):
    return z.readl(gpio_reg(z, "GPLR", pin)) >> (pin % 32) & 1


def drive(z, pin, value):
    """The pin as an output at `value`."""
    z.writel(gpio_reg(z, "GPSR" if value else "GPCR", pin), 1 << (pin % 32))
    direction = gpio_reg(z, "GPDR", pin)
    z.writel(direction, z.readl(direction) | 1 << (pin % 32))


def key_at(z, row, column):
    """Whether the key at `row` and `column` of the matrix is down: only its strobe high, then its sense line."""
    for n, pin in enumerate(STROBES):
        drive(z, pin, n == column)
    return level(z, SENSES[row])


def until(z, condition, timeout=50):
    """Host keys reach the keyboard in guest time, the key queue spacing them by the hold time, and the keyboard
    delivers one code at each of its ticks; the limit in host time is only there so that a lost key fails."""
    def stepped():
        if result := condition():
            return result
        z.clock_step(1_000_000_000 // 32)
        return None

    wait_until(stepped, "the keys never came", timeout, interval=0)


@pytest.fixture
def spitz(launch, tmp_path):
    log = tmp_path / "guest.log"
    vm = launch(f"-M spitz -nodefaults -d guest_errors -D {log}", ztest=True)
    return vm, log


@pytest.mark.parametrize("keys, down, up", [
    # A plain key, at its row and strobe column only.
    (["a"], [(4, 1)], [(4, 0), (3, 1)]),
    # Shift and 2: the guest sees shift and the key that its keyboard shifts for "@", not the 2 key.
    (["shift", "2"], [(4, 9), (5, 3)], [(1, 1)]),
    # Shift and delete: the function key in place of shift, and backspace.
    (["shift", "delete"], [(5, 10), (0, 8)], [(4, 9)]),
    # Page up: the function key and up.
    (["pgup"], [(5, 10), (5, 7)], [(4, 9)]),
])
def test_keyboard_matrix_and_remapped_keys(spitz, keys, down, up):
    vm, _ = spitz
    z = vm.ztest
    # A second of guest time between the presses, and as long before the first release: scores of the keyboard's
    # ticks, reached in a few dozen steps of the scan.
    vm.zmp("send-key", keys=[{"type": "zcode", "data": key} for key in keys], hold_time=1000)
    until(z, lambda: all(key_at(z, *place) for place in down))
    assert not any(key_at(z, *place) for place in up)
    # Every strobe low: no sense line is up.
    for pin in STROBES:
        drive(z, pin, 0)
    assert not any(level(z, pin) for pin in SENSES)


def test_keyboard_keys_on_their_own_lines(spitz):
    vm, _ = spitz
    z = vm.ztest
    # Escape, home, and shifted page up; the last one's line is inverted unless the display is rotated, so that it
    # is high while the key is up.
    assert (level(z, 95), level(z, 97), level(z, 96)) == (0, 0, 1)
    keys = ["esc", "home", "shift", "pgup"]
    vm.zmp("send-key", keys=[{"type": "zcode", "data": key} for key in keys], hold_time=1000)
    until(z, lambda: level(z, 95) and level(z, 97) and not level(z, 96))
    assert not any(level(z, pin) for pin in SENSES)  # no strobe is high


def test_keyboard_sense_lines_interrupt(spitz):
    vm, _ = spitz
    z = vm.ztest
    for pin in STROBES:
        drive(z, pin, 1)
    z.writel(GPIO + 0x34, 1 << (36 % 32))  # GRER1: rising edges of sense line 4
    vm.zmp("send-key", keys=[{"type": "zcode", "data": "a"}], hold_time=60_000)
    until(z, lambda: level(z, 36))
    assert z.readl(GPIO + 0x4C) == 1 << 4  # GEDR1
    assert z.readl(ICPR) & 1 << 10


@pytest.mark.parametrize("board, chip", [("spitz", 0x73), ("akita", 0xF1), ("terrier", 0xF1)])
def test_nand_controller(launch, tmp_path, board, chip):
    log = tmp_path / "guest.log"
    z = launch(f"-M {board} -nodefaults -d guest_errors -D {log}", zmp=False, ztest=True).ztest
    nand = 0x0C000000
    z.writeb(nand + 0x18, 0x02)  # command latch
    z.writeb(nand + 0x14, 0x90)
    z.writeb(nand + 0x18, 0x04)  # address latch
    z.writeb(nand + 0x14, 0x00)
    z.writeb(nand + 0x18, 0x00)
    assert z.readl(nand + 0x14) == chip << 16 | 0xEC
    # The control register always shows the chip ready, and keeps what was written.
    z.writeb(nand + 0x18, 0x11)
    assert z.readb(nand + 0x18) == 0x31
    # The four bytes written and read went through the ECC; clearing it starts the count again.
    assert z.readb(nand + 0x0C) == 4
    z.writeb(nand + 0x10, 0)
    assert [z.readb(nand + o) for o in (0x00, 0x04, 0x08, 0x0C)] == [0, 0, 0, 0]
    z.writeb(nand + 0x14, 0x00)  # written bytes count too
    assert z.readb(nand + 0x0C) == 1
    z.readb(nand + 0x20)
    z.writeb(nand + 0x24, 1)
    assert "sl_read: bad register offset 0x20\nsl_write: bad register offset 0x24\n" in log.read_text()


def i2c_byte(z, data, control):
    z.writel(I2C + IDBR, data)
    z.writel(I2C + ICR, control)
    return z.readl(I2C + ISR) & 0x2  # set: not acknowledged


def test_tosa_dac_and_lcd_timing_generator(launch):
    vm = launch("-M tosa -nodefaults", zmp=False, ztest=True)
    z = vm.ztest
    assert i2c_byte(z, 0x4E << 1, 0x49) == 0
    assert [i2c_byte(z, 0x01, 0x48), i2c_byte(z, 0x20, 0x48), i2c_byte(z, 0x30, 0x48)] == [0, 0, 0]
    assert i2c_byte(z, 0x40, 0x4A) == 0x2  # a fourth byte is refused
    # The timing generator on the PXA255's second SSP port, 10-bit words.
    z.writel(0x41400000 + SSCR0, 0x89)
    z.writel(0x41400000 + SSDR, 2 << 5 | 0x1F)
    assert z.readl(0x41400000 + SSDR) == 0
    z("endianness")
    assert vm.output.count("dac: channel 1 value 0x20\n") == 1
    assert "TG: 2 1f\n" in vm.output


def test_z2_battery_gauge_and_lcd(launch):
    vm = launch("-M z2 -nodefaults", zmp=False, ztest=True)
    z = vm.ztest

    def gauge(register):
        i2c_byte(z, 0x55 << 1, 0x49)
        i2c_byte(z, register, 0x4A)
        i2c_byte(z, 0x55 << 1 | 1, 0x49)
        z.writel(I2C + ICR, 0x4E)  # the last byte, not acknowledged, then a stop
        return z.readl(I2C + IDBR)

    assert gauge(2) == 0xF0
    assert gauge(3) == 0
    # More than three bytes in a message are refused.
    i2c_byte(z, 0x55 << 1, 0x49)
    assert [i2c_byte(z, 0x02, 0x48), i2c_byte(z, 0, 0x48), i2c_byte(z, 0, 0x48), i2c_byte(z, 0, 0x4A)] == [0, 0, 0, 2]

    # The LCD takes its three-byte commands while its chip select, GPIO 88, is low.
    z.writel(SSP2 + SSCR0, 0x87)

    def command(*words):
        for word in words:
            z.writel(SSP2 + SSDR, word)
            z.readl(SSP2 + SSDR)

    drive(z, 88, 1)
    command(0x74, 0x00, 0x22, 0x76, 0x00, 0x00)
    z("endianness")
    assert "LCD enabled" not in vm.output
    drive(z, 88, 0)
    command(0x74, 0x00, 0x22, 0x76, 0x00, 0x00)
    command(0x74, 0x00, 0x10, 0x76, 0x00, 0x01)  # not a zero value: nothing happens
    z("endianness")
    assert vm.output.count("zipit_lcd_transfer: LCD enabled\n") == 1
    assert "LCD disabled" not in vm.output
    command(0x74, 0x00, 0x10, 0x76, 0x00, 0x00)
    z("endianness")
    assert "zipit_lcd_transfer: LCD disabled\n" in vm.output


def test_z2_battery_gauge_saved_state_with_a_length_outside_its_buffer(launch, tmp_path):
    vm = launch("-M z2 -nodefaults", ztest=True)
    z = vm.ztest
    i2c_byte(z, 0x55 << 1, 0x49)
    i2c_byte(z, 2, 0x4A)  # one byte held: the register
    stream = tmp_path / "state"
    vm.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_for_migration(vm, timeout=60)
    data = stream.read_bytes()
    # The gauge's length, then its three bytes.
    at = data.index(bytes.fromhex("00000001" "020000"), data.index(b"aer915"))

    for length in (3, 4, -1):
        damaged = bytearray(data)
        damaged[at:at + 4] = length.to_bytes(4, "big", signed=True)
        path = tmp_path / f"damaged{length}"
        path.write_bytes(damaged)
        if length == 3:  # the most it holds
            loaded = launch("-M z2 -nodefaults", f"-incoming 'exec:cat {path}'", ztest=True)
            status = wait_until(lambda: (s := loaded.zmp("query-status")["status"]) != "inmigrate" and s,
                                "the load never ended", timeout=60)
            assert status != "internal-error", status
            continue
        result = run_zova(f"-M z2 -nodefaults -display none -accel ztest -incoming 'exec:cat {path}'", timeout=30)
        assert result.returncode != 0, length
        assert "error while loading state" in result.stderr and "aer915" in result.stderr, result.stderr


@pytest.mark.parametrize("board, card_detect", [("spitz", 94), ("borzoi", 94), ("terrier", 93), ("tosa", 13)])
def test_microdrive_in_its_socket(launch, tmp_path, board, card_detect):
    image = tmp_path / "disk.img"
    image.write_bytes(bytes(1 << 20))
    z = launch(f"-M {board} -nodefaults", zmp=False, ztest=True).ztest
    assert level(z, card_detect) == 0
    z = launch(f"-M {board} -nodefaults -drive if=ide,format=raw,file={image}", zmp=False, ztest=True).ztest
    assert level(z, card_detect) == 1


def test_spitz_charger_and_led_signals(launch):
    vm = launch("-M borzoi -nodefaults", zmp=False, ztest=True)
    z = vm.ztest
    scoop = 0x10800000
    # The first SCOOP's outputs 3, 2, 1 and 7, active low; output 8 of the second one powers the backlight.
    z.writel(scoop + 0x20, 0x8E)  # as outputs
    z.writel(scoop + 0x24, 0x8E)  # high: each signal goes off
    z.writel(scoop + 0x24, 0x00)  # then low: on
    z.writel(0x08800040 + 0x20, 1 << 8)
    z.writel(0x08800040 + 0x24, 1 << 8)
    z.writel(0x08800040 + 0x24, 0)
    z("endianness")
    for signal in ["Charging", "Discharging", "Green LED", "Orange LED"]:
        assert vm.output.count(f": {signal} off.\n") == 1, signal
        assert vm.output.count(f": {signal} on.\n") == 1, signal
    assert "spitz_misc_charging: Charging on.\n" in vm.output
    assert "spitz_bl_update: LCD Backlight now at 32/63\nspitz_bl_update: LCD Backlight now off\n" in vm.output


@pytest.mark.parametrize("board, pin", [("spitz", 89), ("akita", 89), ("tosa", 19)])
def test_board_reset_line(launch, board, pin):
    vm = launch(f"-M {board} -nodefaults", ztest=True)
    drive(vm.ztest, pin, 0)
    drive(vm.ztest, pin, 1)
    vm.zmp.wait_event("RESET", guest=True)
