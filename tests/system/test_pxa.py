"""The Gumstix PXA boards from their flash: a bare-metal program prints on the first UART, idles until OS timer
interrupts come through the interrupt controller, and drives a GPIO pin; and the boards' configuration errors."""

import subprocess

import pytest

from harness.guests import GUEST_DIR, build_assembly
from harness.vm import run_zova

# board: flash size, and CCSR as the program reads it (CCCR with the PLLs locked)
BOARDS = {
    "connex": (16 << 20, "30000121"),
    "verdex": (32 << 20, "32000210"),
}


def flash_image(tmp_path, size):
    program = build_assembly(tmp_path, GUEST_DIR / "boards/pxa2xx.S", arch="arm", march="armv5te",
                             flags=["-DTICKS=3686"], base=0)
    binary = tmp_path / "pxa2xx.bin"
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", program, binary], check=True)
    image = tmp_path / "flash.img"
    image.write_bytes(binary.read_bytes().ljust(size, b"\xff"))
    return image


@pytest.mark.parametrize("board", BOARDS)
def test_uart_timer_interrupts_and_gpio_from_flash(tmp_path, board):
    size, ccsr = BOARDS[board]
    serial = tmp_path / "serial"
    result = run_zova(f"-M {board} -display none -nodefaults -serial file:{serial} -semihosting-config enable=on",
                      f"-drive if=pflash,format=raw,file={flash_image(tmp_path, size)}")
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    # The highest-pending register named source 26 as the IRQ; GPIO 5 read back set, then clear.
    assert serial.read_text() == f"pxa2xx says hello\n{ccsr}\ntimer interrupts: 5\n801a003f\n00000020\n00000000\ndone\n"


@pytest.mark.parametrize("arguments, message", [
    ("-M connex", "A flash image must be given with the 'pflash' parameter"),
    ("-M verdex -cpu pxa255", "Machine requires a PXA27x processor"),
])
def test_board_errors(arguments, message):
    result = run_zova(f"{arguments} -display none -nodefaults")
    assert result.returncode == 1
    assert message in result.stderr
