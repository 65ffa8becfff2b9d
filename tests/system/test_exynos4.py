"""The Exynos4210 boards: Debian's Linux on the SMDKC210 with its device tree, using both cores, the multi-core
timer, the UART with receive DMA and an SD host; a program shown by the display controller; and the boards' checks."""

from pathlib import Path

import pytest

from harness.guests import GUEST_DIR, LinuxVm, build_assembly, guest_image
from harness.vm import Vm, run_zova
from harness.waiting import wait_until


def device_tree(image, name):
    package = Path(image / "kernel").resolve().parent.parent
    return next(package.glob(f"usr/lib/linux-image-*/{name}"))


def test_linux_uses_the_soc_devices(tmp_path):
    card = tmp_path / "sd.img"
    with card.open("wb") as f:
        f.write(b"BOOT")
        f.truncate(4 << 30)
    image = guest_image("armhf-v7", modules=["sdhci-s3c"])
    # The console is the second UART; the SD drive of unit 2 is the host the tree enables.
    options = (f"-M smdkc210 -dtb {device_tree(image, 'exynos4210-smdkv310.dtb')}"
               f" -drive if=sd,format=raw,file={card},index=2")
    with LinuxVm(options, image=image, append="console=ttySAC1,115200 rdinit=/init", serial_index=1,
                 zmp=False) as vm:
        # What the boot showed: both cores, the multi-core timer as the clock source, the SD host found.
        text = vm.serial.text
        assert "smp: Brought up 1 node, 2 CPUs" in text
        assert "clocksource: mct-frc" in text
        assert "mmc0: SDHCI controller on samsung-hsmmc [12530000.mmc]" in text
        # The shell takes line after line: the UART's driver receives the longer ones by DMA, through the PL330,
        # and hears of the end of each through the receive timeout, however late its handler runs.
        assert vm.run("echo one") == "one"
        for length in (300, 17, 700, 64, 2):
            assert vm.run(f"echo {'x' * length} | wc -c") == str(length + 1)
        assert vm.run("echo two; echo three") == "two\nthree"


@pytest.mark.parametrize("machine", ["smdkc210", "nuri"])
def test_machine_checks(machine):
    result = run_zova(f"-M {machine} -smp 1 -nodefaults -display none", timeout=30)
    assert result.returncode == 1 and f"Invalid SMP CPUs 1. The min CPUs supported by machine '{machine}' is 2" \
        in result.stderr, result.stderr
    result = run_zova("-M help")
    assert {"smdkc210": "Samsung SMDKC210 board (Exynos4210)", "nuri": "Samsung NURI board (Exynos4210)"}[machine] \
        in result.stdout


def test_display_controller_shows_a_window(tmp_path):
    # Linux's device tree for the board leaves the display controller off, so a program of its own drives it.
    program = build_assembly(tmp_path, GUEST_DIR / "boards/exynos4210_fimd.S", march="armv7-a", arch="arm",
                             base=0x40008000)
    shot = tmp_path / "shot.ppm"
    with Vm(f"-M smdkc210 -kernel {program} -display none -nodefaults") as vm:
        # Wait for the program to have enabled the controller, not for a time.
        def shown():
            assert vm.zmp("screendump", filename=str(shot)) == {}
            picture = shot.read_bytes().split(b"\n", 3)
            return picture if picture[1] == b"64 48" and picture[3][3 * (10 * 64 + 20):][:3] == b"\xff\0\0" else None

        magic, size, depth, pixels = wait_until(shown, "the window was never shown", timeout=30)
    assert (magic, size, depth) == (b"P6", b"64 48", b"255")

    def pixel(x, y):
        return tuple(pixels[3 * (y * 64 + x):][:3])
    assert pixel(16, 8) == pixel(47, 8) == (0, 0, 255)
    assert pixel(16, 9) == pixel(47, 23) == (255, 0, 0)
    assert pixel(15, 9) == pixel(48, 9) == pixel(20, 7) == pixel(20, 24) == (0, 0, 0)
