"""The Cubieboard: Debian's Linux for cores without the large physical address extension, with the board's own
device tree, using the A10's SD host; the optional USB hosts; and the board's checks."""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

from harness.guests import LinuxVm, guest_image
from harness.images import read_range
from harness.vm import Vm, run_zova

pytestmark = pytest.mark.skipif(not shutil.which("fdtput"), reason="needs fdtput")


def device_tree(image, name, folder):
    """The kernel package's tree, without the performance monitor node: the Cortex-A8 model has no PMU."""
    package = Path(image / "kernel").resolve().parent.parent
    tree = folder / name
    shutil.copy(next(package.glob(f"usr/lib/linux-image-*/{name}")), tree)
    subprocess.run(["fdtput", "-r", tree, "/pmu"], check=True)
    return tree


def test_linux_uses_the_soc_devices(tmp_path):
    card = tmp_path / "sd.img"
    with card.open("wb") as f:
        f.write(b"BOOT")
        f.truncate(4 << 30)
    image = guest_image("armhf-v7", modules=["sunxi-mmc"])
    options = (f"-M cubieboard -dtb {device_tree(image, 'sun4i-a10-cubieboard.dtb', tmp_path)}"
               f" -drive if=sd,format=raw,file={card}")
    with LinuxVm(options, image=image, append="console=ttyS0,115200 rdinit=/init", zmp=False) as vm:
        assert vm.run("grep -c ^processor /proc/cpuinfo") == "1"
        vm.run("until true 2>/dev/null </dev/mmcblk0; do sleep 0.1; done")
        assert vm.run("head -c 4 /dev/mmcblk0") == "BOOT"
        vm.run("printf 'card write' | dd of=/dev/mmcblk0 bs=512 seek=7 conv=sync,fsync 2>/dev/null")
    assert read_range(card, 7 * 512, 10) == b"card write"


def test_usb_hosts_exist_only_when_asked_for():
    for option, expected in [("", []), (",usb=on", ["01c14000 ehci", "01c14400 ohci", "01c1c000 ehci",
                                                      "01c1c400 ohci"])]:
        with Vm(f"-M cubieboard{option} -nodefaults -S") as vm:
            tree = vm.zmp("human-monitor-command", command_line="info mtree")
            found = sorted(f"{m[2]} {m[3]}" for m in re.finditer(r"(0*)(01c1[4c][04]00)-\S+ \([^)]*\): ([eo]hci)\b", tree))
            assert found == expected, option


def test_machine_checks(tmp_path):
    for options, message in [("-m 768M", "This machine can only be used with 512MiB or 1GiB RAM"),
                             ("-cpu cortex-a9", "This board can only be used with cortex-a8 CPU"),
                             (f"-bios {tmp_path / 'fw'}", "BIOS not supported for this machine")]:
        result = run_zova(f"-M cubieboard {options} -nodefaults -display none", timeout=30)
        assert result.returncode == 1 and message in result.stderr, (options, result.stderr)
    with Vm("-M cubieboard -m 512M -nodefaults -S") as vm:
        assert vm.zmp("query-status")["status"] == "prelaunch"
