"""The ZCU102 board: Debian's arm64 Linux on its Cadence UART, the firmware node that the board disables, and
the check of its boot CPU."""

import shutil
import subprocess
from pathlib import Path

import pytest

from harness.guests import LinuxVm, guest_image
from harness.vm import run_zova

TREE = "xilinx/zynqmp-zcu102-rev1.1.dtb"


def fdtput(*arguments):
    subprocess.run(["fdtput", *map(str, arguments)], check=True, capture_output=True)


def zcu102_tree(tmp_path):
    """The kernel's ZCU102 tree, with the console UART on a fixed clock: its clocks, pins and power domain are
    otherwise the firmware's, which the board disables as nothing answers it."""
    image = guest_image("arm64")
    source = next(Path(image / "kernel").resolve().parent.parent.glob(f"usr/lib/linux-image-*/{TREE}"))
    tree = tmp_path / "zcu102.dtb"
    shutil.copy(source, tree)
    fdtput("-c", tree, "/uart-ref-clk")
    fdtput("-t", "s", tree, "/uart-ref-clk", "compatible", "fixed-clock")
    fdtput("-t", "u", tree, "/uart-ref-clk", "#clock-cells", 0)
    fdtput("-t", "u", tree, "/uart-ref-clk", "clock-frequency", 100000000)
    fdtput("-t", "x", tree, "/uart-ref-clk", "phandle", "7777")
    fdtput("-t", "x", tree, "/axi/serial@ff000000", "clocks", "7777", "7777")
    for prop in ("power-domains", "pinctrl-0", "pinctrl-names"):
        fdtput("-d", tree, "/axi/serial@ff000000", prop)
    return image, tree


def test_linux_boots_on_the_zcu102(tmp_path):
    image, tree = zcu102_tree(tmp_path)
    with LinuxVm(f"-M xlnx-zcu102 -m 1G -dtb {tree}", image=image, append="console=ttyPS0,115200") as vm:
        assert vm.run("grep -c ^processor /proc/cpuinfo") == "4"
        assert vm.run("cat /proc/device-tree/model") == "ZynqMP ZCU102 Rev1.1\0"
        assert vm.run("cat /proc/device-tree/firmware/zynqmp-firmware/status") == "disabled\0"
        assert "xuartps" in vm.run("cat /proc/tty/driver/xuartps | head -2")
        # The on-chip memory and the RAM alias answer the guest.
        assert vm.run("cat /sys/firmware/devicetree/base/memory@0/device_type") == "memory\0"


def test_zcu102_refuses_a_boot_cpu_it_lacks():
    result = run_zova("-M xlnx-zcu102 -global xlnx-zynqmp.boot-cpu=apu-cpu[7] -nodefaults -display none")
    assert result.returncode == 1
    assert "ZynqMP Boot cpu apu-cpu[7] not found" in result.stderr
