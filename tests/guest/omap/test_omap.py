"""The OMAP310 and OMAP2420 boards: bare-metal programs print on UART1, take a timer interrupt through the
interrupt handler, drive a GPIO line and copy a block with the system DMA, then end the run through the
watchdog or the PRCM; another shows a picture on the OMAP310 LCD controller."""

import shutil
from pathlib import Path

import pytest
from harness import Vm
from harness.guests import build_assembly
from harness.vm import run_zova

HERE = Path(__file__).parent
pytestmark = pytest.mark.skipif(not shutil.which("arm-none-eabi-gcc"), reason="needs the cross compiler")


@pytest.mark.parametrize("machine", ["sx1", "sx1-v1", "cheetah"])
def test_program_uses_the_soc_blocks(tmp_path, machine):
    program = build_assembly(tmp_path, HERE / "omap310.S", "armv4t", base=0x10008000, arch="arm")
    result = run_zova(f"-M {machine} -nodefaults -display none -no-reboot -serial stdio -kernel", program)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "omap310: hello",
        "omap310: timer interrupt",
        "omap310: dma copy",
        "omap310: PASS",
    ], result.stdout


@pytest.mark.parametrize("machine", ["n800", "n810"])
def test_omap2420_program_on_the_tablets(tmp_path, machine):
    program = build_assembly(tmp_path, HERE / "omap2420.S", "armv6", base=0x80008000, arch="arm")
    result = run_zova(f"-M {machine} -nodefaults -display none -no-reboot -serial stdio -kernel", program)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "omap2420: hello",
        "omap2420: timer interrupt",
        "omap2420: PASS",
    ], result.stdout
    assert "missing SecureDigital device" in result.stderr


def test_tablet_display_after_boot(tmp_path):
    """The boot-time set-up fills the S1D13745's frame white through the display subsystem's remote
    framebuffer interface; the screendump shows it."""
    program = build_assembly(tmp_path, HERE / "ready.S", "armv6", base=0x80008000, arch="arm")
    with Vm("-M n800 -nodefaults -kernel", program, serial=True) as vm:
        vm.serial.expect("ready")
        shot = tmp_path / "n800.ppm"
        assert vm.zmp("screendump", filename=str(shot)) == {}
        magic, size, depth, pixels = shot.read_bytes().split(b"\n", 3)
        assert (magic, size, depth) == (b"P6", b"800 480", b"255")
        assert min(pixels) >= 0xf0


def test_lcd_shows_the_frame(tmp_path):
    program = build_assembly(tmp_path, HERE / "lcd.S", "armv4t", base=0x10008000, arch="arm")
    with Vm("-M sx1 -nodefaults -kernel", program, serial=True) as vm:
        vm.serial.expect("lcd: ready")
        shot = tmp_path / "lcd.ppm"
        assert vm.zmp("screendump", filename=str(shot)) == {}
        magic, size, depth, pixels = shot.read_bytes().split(b"\n", 3)
        assert (magic, size, depth) == (b"P6", b"16 8", b"255")
        rows = [pixels[48 * y:48 * (y + 1)] for y in range(8)]
        assert rows[:4] == [bytes([0xf8, 0, 0]) * 16] * 4
        assert rows[4:] == [bytes([0, 0, 0xf8]) * 16] * 4


@pytest.mark.parametrize(("arguments", "message"), [
    ("-M sx1", "Kernel or Flash image must be specified"),
    ("-M sx1 -m 64M", "Invalid RAM size, should be 32 MiB"),
    ("-M cheetah", "Kernel or ROM image must be specified"),
    ("-M n800 -m 256M", "Invalid RAM size, should be 128 MiB"),
    ("-M cheetah -option-rom {big}", "palmte_init: ROM image too big (900000 > 800000)"),
])
def test_board_configuration_errors(tmp_path, arguments, message):
    big = tmp_path / "big.rom"
    big.write_bytes(bytes(9 << 20))
    result = run_zova(arguments.format(big=big), "-nodefaults -display none")
    assert result.returncode == 1
    assert message in result.stderr


@pytest.mark.parametrize("machine", ["sx1", "cheetah"])
def test_soc_registers_through_the_test_protocol(machine):
    with Vm(f"-M {machine} -nodefaults", zmp=False, ztest=True) as vm:
        t = vm.ztest
        assert t.readl(0xfffed400) == 0x03310315  # identification
        assert t.readl(0xfffe1800) == 0xc9581f0e
        assert t.readw(0xe1000000) == 0xfe4d  # MPU interface I/O window
        assert t.readl(0xfffec900) == 0x0003ff1b  # MPU interface control after reset
        assert t.readw(0xfffece00) == 0x3000  # clock manager control
        assert t.readw(0xfffecf00) == 0x2002  # DPLL1
        if machine == "sx1":
            # Constant windows over the unused chip selects: bytes cycle through the value.
            assert t.readb(0x04000001) == 0x50
            assert t.readw(0x04000002) == 0x5070
            assert t.readl(0x08000000) == 0x00001139
        else:
            assert t.readl(0x0c000000) == 0xe1a0e1a0
        # The DSP's view of the TIPB reaches the same UART registers.
        t.writeb(0xfffb001c, 0x5a)  # UART1 scratch register
        assert t.readb(0xe101001c) == 0x5a


def test_tablet_panel_controller_identifies_itself():
    """The panel controller on the first McSPI's chip select 1 answers its identification command."""
    with Vm("-M n800 -nodefaults", zmp=False, ztest=True) as vm:
        t = vm.ztest
        spi = 0x48098000
        chconf, chctrl, tx, rx = spi + 0x2c + 0x14, spi + 0x34 + 0x14, spi + 0x38 + 0x14, spi + 0x3c + 0x14
        t.writel(spi + 0x28, 0)  # multi-channel mode
        t.writel(chconf, 7 << 7)  # 8-bit words, transmit and receive
        t.writel(chctrl, 1)

        def exchange(word):
            t.writel(tx, word)
            return t.readl(rx)

        exchange(0x04)
        assert [exchange(0) for _ in range(3)] == [0x83, 0x8f, 0x03]


def test_cheetah_keys_reach_the_keyboard_scanner():
    with Vm("-M cheetah -nodefaults", ztest=True) as vm:
        assert vm.ztest.readw(0xfffb5010) == 0x1f  # the row latch, no key down
        vm.zmp("input-send-event", events=[{"type": "key", "data": {"down": True,
                                                                     "key": {"type": "zcode", "data": "f1"}}}])
        assert vm.ztest.readw(0xfffb5010) == 0xfe  # F1 is row 0, column 0
