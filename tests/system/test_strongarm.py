"""The collie board from its flash: a bare-metal program prints on the first UART, takes OS timer interrupts through
the SA-1110 interrupt controller and drives a GPIO pin; and the board's configuration errors."""

import subprocess

import pytest

from harness.guests import GUEST_DIR, build_assembly
from harness.vm import run_zova

FLASH_SIZE = 32 << 20


def flash_image(tmp_path):
    program = build_assembly(tmp_path, GUEST_DIR / "boards/strongarm.S", arch="arm", march="armv4",
                             flags=["-DTICKS=3686"], base=0)
    binary = tmp_path / "strongarm.bin"
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", program, binary], check=True)
    image = tmp_path / "flash.img"
    image.write_bytes(binary.read_bytes().ljust(FLASH_SIZE, b"\xff"))
    return image


def test_uart_timer_interrupts_and_gpio_from_flash(tmp_path):
    serial = tmp_path / "serial"
    result = run_zova(f"-M collie -display none -nodefaults -serial file:{serial} -semihosting-config enable=on",
                      f"-drive if=pflash,format=raw,file={flash_image(tmp_path)}")
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    # The pending IRQ register named timer match 0 (source 26); GPIO 5 read back set, then clear.
    assert serial.read_text() == "sa1110 says hello\ntimer interrupts: 3\n04000000\n00000020\n00000000\ndone\n"


@pytest.mark.parametrize("arguments, message", [
    ("-M collie -cpu pxa255", "Machine requires a SA1110 processor."),
    ("-M collie -m 256M", "Invalid RAM size, should be 512 MiB"),
])
def test_board_errors(arguments, message):
    result = run_zova(f"{arguments} -display none -nodefaults")
    assert result.returncode == 1
    assert message in result.stderr
