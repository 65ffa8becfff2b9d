"""The OMAP310 boards: a bare-metal program prints on UART1, takes a timer interrupt through the interrupt
handler, drives a GPIO line and copies a block with the system DMA, then ends the run through the watchdog;
another shows a picture on the LCD controller."""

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
    ("-M cheetah -option-rom {big}", "palmte_init: ROM image too big (900000 > 800000)"),
])
def test_board_configuration_errors(tmp_path, arguments, message):
    big = tmp_path / "big.rom"
    big.write_bytes(bytes(9 << 20))
    result = run_zova(arguments.format(big=big), "-nodefaults -display none")
    assert result.returncode == 1
    assert message in result.stderr
