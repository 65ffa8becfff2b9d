"""The MusicPal's own devices through the test protocol: the interrupt controller's latched levels, the four
timers and their control word, the GPIO block's halves, backlight levels and pin interrupts, the front-panel keys
on the GPIO pins, and the small register blocks."""


import pytest

from harness.vm import run_zova
from harness.waiting import wait_for_migration, wait_until

PIC = 0x90008000
PIT = 0x90009000
GPIO = 0x8000D000
LCD = 0x9000C000
BASE = "-M musicpal -nodefaults"


@pytest.fixture
def z(launch):
    return launch(BASE, zmp=False, ztest=True).ztest


def test_timers_latch_in_the_interrupt_controller(z):
    # Control 0x30 with every limit set starts only timer 1 (bits 4..7).
    for n in range(4):
        z.writel(PIT + 4 * n, 1000 * (n + 1))
    z.writel(PIT + 0x10, 0x30)
    z.writel(PIC + 0x08, 0xF0)
    z.clock_step(2_500_000)
    counts = [z.readl(PIT + 0x14 + 4 * n) for n in range(4)]
    assert counts[0] == 1000 and counts[2] == 3000 and counts[3] == 4000
    assert 0 < counts[1] <= 2000
    assert z.readl(PIC) == 1 << 5
    # Enable-clear drops the latched level and the enable; enabling again shows the next expiry only.
    z.writel(PIC + 0x0C, 1 << 5)
    assert z.readl(PIC) == 0
    z.writel(PIC + 0x08, 1 << 5)
    assert z.readl(PIC) == 0
    z.clock_step(2_000_000)
    assert z.readl(PIC) == 1 << 5
    # A zero limit stops the timer; the PIC shows only enabled lines.
    z.writel(PIT + 0x04, 0)
    z.writel(PIC + 0x0C, 1 << 5)
    z.clock_step(5_000_000)
    z.writel(PIC + 0x08, 1 << 5)
    assert z.readl(PIC) == 0
    assert z.readl(PIT + 0x24) == 0 and z.readl(PIC + 0x04) == 0


@pytest.mark.parametrize("high, low, level", [
    (0x0, 7, 0), (0x2, 0, 1), (0x2, 1, 2), (0x4, 0, 3), (0x1, 6, 4), (0x2, 5, 5), (0x4, 3, 6),
    (0x0, 0, 7), (0x1, 5, 7), (0x7, 7, 7),
])
def test_gpio_backlight_levels_dim_the_lcd(launch, tmp_path, high, low, level):
    vm = launch(BASE, ztest=True)
    z = vm.ztest
    # Bits 16..18 of the output word, then the low three bits of the backlight register.
    z.writel(GPIO + 0x50C, high)
    z.writel(GPIO + 0x508, low | 0xF8)
    assert z.readl(GPIO + 0x508) == low and z.readl(GPIO + 0x50C) == high
    # One lit LCD column at the top left, drawn in the text colour scaled by the level.
    z.writel(LCD + 0x1BC, 0xB0)
    z.writel(LCD + 0x1AC, 0x00100011)
    z.writel(LCD + 0x1C0, 0x01)
    shot = tmp_path / "shot.ppm"
    assert vm.zmp("screendump", filename=str(shot)) == {}
    magic, size, depth, pixels = shot.read_bytes().split(b"\n", 3)
    assert (magic, size) == (b"P6", b"384 192")
    assert tuple(pixels[:3]) == (0xE0 * level // 7, 0xE0 * level // 7, 0xFF * level // 7)
    assert tuple(pixels[3 * 3:][:3]) == (0, 0, 0)


def test_gpio_halves_and_reset_values(z):
    assert z.readl(GPIO + 0x10) == 0xFFFF and z.readl(GPIO + 0x510) == 0xFFFF
    z.writel(GPIO + 0x0C, 0x12345678)
    z.writel(GPIO + 0x50C, 0x9ABC)
    assert (z.readl(GPIO + 0x0C), z.readl(GPIO + 0x50C)) == (0x5678, 0x9ABC)
    z.writel(GPIO + 0x14, 0x1111)
    z.writel(GPIO + 0x514, 0x2222)
    z.writel(GPIO + 0x18, 0x3333)
    z.writel(GPIO + 0x518, 0x4444)
    assert [z.readl(GPIO + o) for o in (0x14, 0x514, 0x18, 0x518)] == [0x1111, 0x2222, 0x3333, 0x4444]
    assert z.readl(GPIO + 0x20) == 0 and z.readl(GPIO + 0x520) == 0


def test_misc_wlan_and_flash_configuration_registers(z):
    assert z.readl(0x80002018) == 0x31 and z.readl(0x80002000) == 0
    z.writel(0x80002018, 0)
    assert z.readl(0x80002018) == 0x31
    assert (z.readl(0x8000C11C), z.readl(0x8000C124), z.readl(0x8000C000)) == (0xFFFFFFFC, 0xFFFFFFFF, 0)
    assert z.readl(0x90006004) == 0xFFFE4285 and z.readl(0x90006000) == 0
    z.writel(0x90006004, 0x1234)
    assert z.readl(0x90006004) == 0x1234


def key(vm, name, down):
    vm.zmp("input-send-event", events=[{"type": "key", "data": {"down": down, "key": {"type": "zcode",
                                                                                       "data": name}}}])


def test_keys_drive_gpio_pins_and_interrupt(launch):
    vm = launch(BASE, ztest=True)
    z = vm.ztest
    pins = lambda: z.readl(GPIO + 0x10) | (z.readl(GPIO + 0x510) << 16)
    # Up arrow: the navigation wheel and its direction (pins 10 and 11) go low on press, high on release.
    z.writel(GPIO + 0x14, 1 << 10)  # falling edge of pin 10
    key(vm, "up", True)
    wait_until(lambda: pins() & (3 << 10) == 0)
    assert z.readl(GPIO + 0x20) == 1 << 10
    assert z.readl(PIC) == 0
    z.writel(PIC + 0x08, 1 << 12)
    assert z.readl(PIC) == 1 << 12
    key(vm, "up", False)
    wait_until(lambda: pins() & (3 << 10) == 3 << 10)
    # M is the menu button, output 5 on pin 20; a second press without release changes nothing.
    z.writel(GPIO + 0x518, 1 << (20 - 16))  # rising edge of pin 20
    key(vm, "m", True)
    wait_until(lambda: not pins() & (1 << 20))
    key(vm, "m", True)
    key(vm, "m", False)
    wait_until(lambda: pins() & (1 << 20))
    assert z.readl(GPIO + 0x520) == 1 << (20 - 16) and z.readl(GPIO + 0x20) == 0


# The buttons by their host keys: F favourites (output 4, pin 19), M menu (5, pin 20), Tab volume (6, pin 21) and
# Enter navigation (7, pin 22).
@pytest.mark.parametrize("name, pin", [("f", 19), ("m", 20), ("tab", 21), ("ret", 22)])
def test_each_button_key_pulls_its_own_pin(launch, name, pin):
    vm = launch(BASE, ztest=True)
    z = vm.ztest
    pins = lambda: z.readl(GPIO + 0x10) | (z.readl(GPIO + 0x510) << 16)
    buttons = 0xF << 19
    key(vm, name, True)
    wait_until(lambda: pins() & buttons != buttons)
    assert pins() & buttons == buttons & ~(1 << pin)
    key(vm, name, False)
    wait_until(lambda: pins() & buttons == buttons)


def test_lcd_saved_state_and_a_write_position_outside_the_video_memory(launch, tmp_path):
    vm = launch(BASE, ztest=True)
    z = vm.ztest
    z.writel(LCD + 0x180, 0x12345678)
    z.writel(LCD + 0x1BC, 0xB5)
    z.writel(LCD + 0x1AC, 0x00100011)
    for byte in (0x01, 0x01, 0x01):
        z.writel(LCD + 0x1C0, byte)
    stream = tmp_path / "state"
    vm.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_for_migration(vm, timeout=60)
    data = stream.read_bytes()
    # irqctrl, then page 5 and offset 3, as the stream holds them.
    at = data.index(bytes.fromhex("12345678" "00000005" "00000003"))

    loaded = launch(BASE, f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: loaded.zmp("query-status")["status"] != "inmigrate")
    z2 = loaded.ztest
    assert z2.readl(LCD + 0x180) == 0x12345678
    # The video memory came across, and the next data byte goes on at page 5, offset 3: LCD row 40, columns 0..3.
    z2.writel(LCD + 0x1C0, 0x01)
    shot = tmp_path / "shot.ppm"
    assert loaded.zmp("screendump", filename=str(shot)) == {}
    pixels = shot.read_bytes().split(b"\n", 3)[3]
    row = [tuple(pixels[3 * (120 * 384 + 3 * x):][:3]) for x in range(5)]
    assert row == [(0xE0, 0xE0, 0xFF)] * 4 + [(0, 0, 0)]

    for page, offset in ((8, 3), (5, 128)):
        bad = bytearray(data)
        bad[at + 4:at + 12] = page.to_bytes(4, "big") + offset.to_bytes(4, "big")
        path = tmp_path / "bad"
        path.write_bytes(bad)
        result = run_zova(f"{BASE} -display none -accel ztest -incoming 'exec:cat {path}'", timeout=60)
        assert result.returncode != 0
        assert "error while loading state for instance 0x0 of device 'musicpal_lcd'" in result.stderr, result.stderr


def test_timer_block_requests_a_guest_reset(launch):
    vm = launch(BASE, ztest=True)
    z = vm.ztest
    z.writel(PIT + 0x34, 0x1)  # only 0x10000 resets
    z.writel(PIT + 0x00, 500)
    z.writel(PIT + 0x10, 1)
    z.writel(PIT + 0x34, 0x10000)
    assert vm.zmp.wait_event("RESET")["reason"] == "guest-reset"
    # The reset stops the timers and clears their limits: the control word alone starts nothing.
    z.writel(PIT + 0x10, 1)
    before = z.readl(PIT + 0x14)
    z.clock_step(1_000_000)
    assert z.readl(PIT + 0x14) == before
