"""The Canon A1100 board and its DIGIC SoC through the test protocol: the UART's one-byte receive register and its
status word, the timers' places, and the firmware flash that repeats over the top of the address space."""


from harness.vm import run_zova
from harness.waiting import wait_until

UART = 0xC0800000
TX, RX, ST = UART + 0x00, UART + 0x04, UART + 0x14
TIMERS = [0xC0210000 + 0x100 * n for n in range(3)]


def test_uart_holds_one_byte_until_it_is_read(launch):
    vm = launch("-M canon-a1100 -nodefaults", zmp=False, serial=True, ztest=True)
    z = vm.ztest
    assert z.readl(ST) == 0x2
    vm.serial.send(b"ab")
    wait_until(lambda: z.readl(ST) == 0x3)
    assert z.readl(RX) == ord("a")
    # The second byte waited in the character device and comes once the first is taken.
    wait_until(lambda: z.readl(ST) == 0x3)
    assert z.readl(RX) == ord("b")
    assert z.readl(ST) == 0x2
    assert z.readl(RX) == ord("b")  # the register keeps the last byte
    for byte in b"ok\n":
        z.writel(TX, 0x100 | byte)  # only the low byte is sent
    vm.serial.expect("ok\n")
    z.writel(ST, 0)  # ignored
    assert z.readl(ST) == 0x2


def test_timers_count_down_from_their_reload_values(launch):
    z = launch("-M canon-a1100 -nodefaults", zmp=False, ztest=True).ztest
    for n, base in enumerate(TIMERS):
        z.writel(base + 0x08, 1000 * (n + 1))
        z.writel(base + 0x00, 1)
    z.clock_step(100_000)  # 100 ticks at 1 MHz
    for n, base in enumerate(TIMERS):
        value = z.readl(base + 0x0C)
        assert 1000 * (n + 1) - 110 <= value <= 1000 * (n + 1) - 90


def test_firmware_is_mirrored_over_the_top_128_mib(launch, tmp_path):
    image = bytearray(4 << 20)
    image[0x3F0000:0x3F0004] = bytes([0x11, 0x22, 0x33, 0x44])
    image[0:4] = bytes([0xAA, 0xBB, 0xCC, 0xDD])
    rom = tmp_path / "rom1.bin"
    rom.write_bytes(image)
    # The firmware is not loaded under the test accelerator, so the loader places the same bytes.
    z = launch(f"-M canon-a1100 -nodefaults -device loader,file={rom},addr=0xf8000000", zmp=False, ztest=True).ztest
    assert z.readl(0xFFFF0000) == 0x44332211
    assert z.readl(0xF8400000) == 0xDDCCBBAA
    assert z.readl(0xFFC00000) == 0xDDCCBBAA


def test_firmware_errors(tmp_path):
    missing = run_zova("-M canon-a1100 -nodefaults -display none -L", tmp_path)
    assert missing.returncode == 1
    assert "Couldn't find rom image 'canon-a1100-rom1.bin'." in missing.stderr
    big = tmp_path / "big.bin"
    big.write_bytes(bytes((4 << 20) + 1))
    too_big = run_zova("-M canon-a1100 -nodefaults -display none -bios", big)
    assert too_big.returncode == 1
    assert f"Couldn't load rom image '{big}'." in too_big.stderr
    ram = run_zova("-M canon-a1100 -nodefaults -display none -m 32M")
    assert ram.returncode == 1
    assert "Invalid RAM size, should be 64 MiB" in ram.stderr
