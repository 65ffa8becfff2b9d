"""The PXA boards. The Gumstix boards from their flash: a bare-metal program prints on the first UART, idles until OS
timer interrupts come through the interrupt controller, drives a GPIO pin and comes back from standby; and the
boards' configuration errors. The handhelds and the Mainstone from a kernel image: the board id, the board's own
devices, and one interrupt through the board's wiring."""

import json
import struct
import subprocess

import pytest

from harness.guests import GUEST_DIR, build_assembly
from harness.vm import Vm, run_zova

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
def test_reset_line_restarts_the_core_from_its_vector(tmp_path, board):
    """GPIO 1 routed to the reset: driving it high sends the core back through its reset vector, instead of letting
    it run on from the store as if nothing had happened."""
    program = build_assembly(tmp_path, GUEST_DIR / "boards/pxa_reset_line.S", arch="arm", march="armv5te", base=0)
    binary = tmp_path / "pxa_reset_line.bin"
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", program, binary], check=True)
    image = tmp_path / "flash.img"
    image.write_bytes(binary.read_bytes().ljust(BOARDS[board][0], b"\xff"))
    result = run_zova(f"-M {board} -display none -nodefaults -semihosting-config enable=on",
                      f"-drive if=pflash,format=raw,file={image}")
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert "came back through the reset vector" in result.stdout + result.stderr
    assert "went on past the reset" not in result.stdout + result.stderr


@pytest.mark.parametrize("board", BOARDS)
def test_uart_timer_interrupts_and_gpio_from_flash(tmp_path, board):
    size, ccsr = BOARDS[board]
    serial = tmp_path / "serial"
    result = run_zova(f"-M {board} -display none -nodefaults -serial file:{serial} -semihosting-config enable=on",
                      f"-drive if=pflash,format=raw,file={flash_image(tmp_path, size)}")
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    # The highest-pending register named source 26 as the IRQ; GPIO 5 read back set, then clear.
    # Back from standby, the address that the MMU had sent to the first marker reaches the second.
    assert serial.read_text() == (f"pxa2xx says hello\n{ccsr}\ntimer interrupts: 5\n801a003f\n00000020\n00000000\n"
                                  "11111111\n22222222\nback from standby\ndone\n")


@pytest.mark.parametrize("arguments, message", [
    ("-M connex", "A flash image must be given with the 'pflash' parameter"),
    ("-M verdex -cpu pxa255", "Machine requires a PXA27x processor"),
])
def test_board_errors(arguments, message):
    result = run_zova(f"{arguments} -display none -nodefaults")
    assert result.returncode == 1
    assert message in result.stderr


# The handhelds and the Mainstone from a kernel image: board, machine options, defines, the key the test presses
# (or none), what the program prints after its greeting, and what the board's devices say on standard error.
HANDHELDS = {
    "spitz": ("-DSPITZ -DHAS_SCOOP1", "a", ["000002c9", "44414d43", "7300ec20", "00003400", "00000038", "ready",
                                              "00000400", "00000010"],
              ["spitz_lcdtg_transfer: LCD in VGA mode", "spitz_bl_update: LCD Backlight now at 63/63"]),
    "akita": ("-DSPITZ", "a", ["000002e8", "44414d43", "f100ec20", "00003400", "00000038", "ready", "00000400",
                               "00000010"], ["spitz_lcdtg_transfer: LCD in VGA mode"]),
    "borzoi": ("-DSPITZ -DHAS_SCOOP1", "a", ["0000033f", "44414d43", "f100ec20", "00003400", "00000038", "ready",
                                             "00000400", "00000010"], ["LCD Backlight now at 63/63"]),
    "terrier": ("-DSPITZ -DHAS_SCOOP1", "a", ["0000033f", "44414d43", "f100ec20", "00003400", "00000038", "ready",
                                              "00000400", "00000010"], ["LCD Backlight now at 63/63"]),
    "tosa": ("-DTOSA", None, ["00000208", "44414d43", "00000003", "00009876", "00000400", "00008000"], ["L3V: 1"]),
    "z2": ("-DZ2", "a", ["000006dd", "ready", "00000010", "00000024"], []),
    "mainstone": ("-DMAINSTONE", None, ["00000196", "00000420", "00000100", "00000008"], []),
}
# Boards whose address 0 is flash, and its size; the others have ROM there.
FLASH_AT_0 = {"z2": 8 << 20, "mainstone": 32 << 20}


@pytest.mark.parametrize("board", HANDHELDS)
def test_handheld_boards_from_a_kernel_image(tmp_path, board):
    defines, key, lines, messages = HANDHELDS[board]
    program = build_assembly(tmp_path, GUEST_DIR / "boards/pxa_pda.S", arch="arm", march="armv5te",
                             flags=defines.split(), base=0xa0010000)
    kernel = tmp_path / "pxa_pda.bin"
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", program, kernel], check=True)
    # At 0, a table that sends each exception to the program's own.
    vectors = struct.pack("<16I", *([0xe59ff018] * 8), *(0xa0010000 + 4 * n for n in range(8)))
    if board in FLASH_AT_0:
        image = tmp_path / "flash.img"
        image.write_bytes(vectors.ljust(FLASH_AT_0[board], b"\xff"))
        at_0 = f"-drive if=pflash,format=raw,file={image}"
    else:
        table = tmp_path / "vectors.bin"
        table.write_bytes(vectors)
        at_0 = f"-device loader,file={table},addr=0,force-raw=on"
    # Without a key to press the program runs to its end at once, before a monitor could greet.
    with Vm(f"-M {board} -nodefaults -semihosting-config enable=on -kernel {kernel} {at_0}", serial=True,
            zmp=key is not None) as vm:
        vm.serial.expect(r"pxa board says hello\n")
        if key:
            vm.serial.expect(r"ready\n")
            # The program may end before the monitor answers, so the answer is not awaited. The key is held
            # far longer than the program needs to read it: a release that came first, on a busy host, would
            # leave the Z2's keypad reading no key.
            vm.zmp.send(json.dumps({"execute": "send-key",
                                    "arguments": {"keys": [{"type": "zcode", "data": key}], "hold-time": 10000}})
                        + "\n")
        vm.serial.expect(r"done\n")
        assert vm.wait() == 0, vm.output
        assert vm.serial.text.splitlines()[1:] == [*lines, "done"]
        for message in messages:
            assert message + "\n" in vm.output
