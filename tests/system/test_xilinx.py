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


def test_linux_boots_on_the_versal_virt_board_with_its_own_tree():
    image = guest_image("arm64")
    with LinuxVm("-M xlnx-versal-virt -m 1G", image=image, append="console=ttyAMA0") as vm:
        assert vm.run("grep -c ^processor /proc/cpuinfo") == "2"
        assert vm.run("cat /proc/device-tree/model") == "Xilinx Versal Virtual development board\0"
        assert vm.run("ls /sys/bus/platform/devices | grep -c virtio_mmio") == "8"
        assert vm.run("cat /proc/device-tree/chosen/stdout-path") == "/uart@ff000000\0"


def dumped_tree(tmp_path, options):
    blob = tmp_path / "dumped.dtb"
    result = run_zova(f"-M xlnx-versal-virt,dumpdtb={blob} {options} -display none -nodefaults")
    assert result.returncode == 0, result.stderr
    return subprocess.run(["dtc", "-I", "dtb", "-O", "dts", blob], capture_output=True, text=True,
                          check=True).stdout


@pytest.mark.parametrize("memory, reg", [
    ("2G", "reg = <0x00 0x00 0x00 0x80000000>;"),
    ("3G", "reg = <0x00 0x00 0x00 0x80000000 0x08 0x00 0x00 0x40000000>;"),
])
def test_versal_memory_node_follows_the_ddr_windows(tmp_path, memory, reg):
    source = dumped_tree(tmp_path, f"-m {memory} -kernel {guest_image('arm64') / 'kernel'}")
    node = source[source.index("memory@0 {"):]
    assert reg in node[:node.index("};")]
    # With a kernel the cores start through PSCI.
    assert 'enable-method = "psci";' in source


def test_versal_without_a_kernel_has_no_psci(tmp_path):
    source = dumped_tree(tmp_path, "-m 1G")
    assert "enable-method" not in source
    assert 'compatible = "xlnx,versal-efuse";' in source
