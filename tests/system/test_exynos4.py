"""The Exynos4210 boards: Debian's Linux on the SMDKC210 with its device tree, using both cores, the multi-core
timer, the UART and an SD host; and the boards' checks."""

from pathlib import Path

import pytest

from harness.guests import LinuxVm, guest_image
from harness.vm import run_zova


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


@pytest.mark.parametrize("machine", ["smdkc210", "nuri"])
def test_machine_checks(machine):
    result = run_zova(f"-M {machine} -smp 1 -nodefaults -display none", timeout=30)
    assert result.returncode == 1 and f"Invalid SMP CPUs 1. The min CPUs supported by machine '{machine}' is 2" \
        in result.stderr, result.stderr
    result = run_zova("-M help")
    assert {"smdkc210": "Samsung SMDKC210 board (Exynos4210)", "nuri": "Samsung NURI board (Exynos4210)"}[machine] \
        in result.stdout
