"""The MusicPal board: a bare-metal program prints on the first UART, takes timer interrupts through the interrupt
controller and draws on the LCD, which a screendump shows; and the board's configuration errors."""


import pytest

from harness.guests import GUEST_DIR, build_assembly
from harness.vm import Vm, run_zova
from harness.waiting import wait_until


def test_uart_timer_interrupts_and_lcd(tmp_path):
    program = build_assembly(tmp_path, GUEST_DIR / "boards/musicpal.S", arch="arm", march="armv5te", base=0x10000)
    shot = tmp_path / "shot.ppm"
    with Vm(f"-M musicpal -kernel {program} -nodefaults", serial=True) as vm:
        vm.serial.expect("done\n")
        assert vm.serial.text == "musicpal says hello\n00000031\ntimer interrupts: 5\ndone\n"
        # The console is drawn on its next refresh, which a screendump asks for.
        def drawn():
            assert vm.zmp("screendump", filename=str(shot)) == {}
            picture = shot.read_bytes().split(b"\n", 3)
            return picture if picture[3][:3] != b"\0\0\0" else None

        magic, size, depth, pixels = wait_until(drawn, "the console was never drawn", timeout=10)
    assert (magic, size, depth) == (b"P6", b"384 192", b"255")

    def pixel(x, y):
        return tuple(pixels[3 * (y * 384 + x):][:3])
    lit = (0xe0, 0xe0, 0xff)
    # Page 0 is the top eight rows, each LCD pixel three screen pixels square.
    assert pixel(0, 0) == pixel(383, 23) == lit
    assert pixel(0, 24) == pixel(200, 100) == (0, 0, 0)
    # Page 7, column 10, bits 0..3: LCD rows 56..59.
    assert pixel(30, 168) == pixel(32, 179) == lit
    assert pixel(30, 180) == pixel(29, 168) == pixel(33, 168) == (0, 0, 0)


@pytest.mark.parametrize("size, arguments, message", [
    (None, "-m 64M", "Invalid RAM size, should be 32 MiB"),
    (4 << 20, "", "Invalid flash image size"),
])
def test_board_errors(tmp_path, size, arguments, message):
    if size:
        image = tmp_path / "flash.img"
        image.write_bytes(b"\xff" * size)
        arguments += f" -drive if=pflash,format=raw,file={image}"
    result = run_zova(f"-M musicpal {arguments} -display none -nodefaults")
    assert result.returncode == 1
    assert message in result.stderr


def test_flash_image_is_repeated_over_the_window(tmp_path):
    image = tmp_path / "flash.img"
    image.write_bytes(b"\x5a\xa5" + b"\xff" * ((16 << 20) - 2))
    with Vm(f"-M musicpal -nodefaults -S -drive if=pflash,format=raw,file={image}") as vm:
        first = vm.zmp.human("xp /1hx 0xfe000000")
        second = vm.zmp.human("xp /1hx 0xff000000")
    assert "0xa55a" in first and "0xa55a" in second, (first, second)
