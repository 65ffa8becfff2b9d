"""The Aspeed BMC boards: Debian's Linux on the AST2600 EVB with the board's own device tree."""

import re
from pathlib import Path

import pytest

from harness.guests import LinuxVm, guest_image
from harness.vm import run_zova


def kernel_dtb(image, name):
    """A device tree that comes with the image's kernel package."""
    kernel = Path(image / "kernel").resolve()
    trees = sorted((kernel.parent.parent / "usr/lib").glob(f"linux-image-*/{name}"))
    assert trees, f"no {name} beside {kernel}"
    return trees[0]


@pytest.fixture(scope="module")
def ast2600_evb():
    image = guest_image("armhf", modules=["i2c-aspeed", "i2c-dev", "lm75"])
    dtb = kernel_dtb(image, "aspeed-ast2600-evb.dtb")
    with LinuxVm("-M ast2600-evb -nic none", f"-dtb {dtb}", image=image, append="console=ttyS4,115200n8") as vm:
        yield vm


def test_ast2600_evb_boots_both_cores(ast2600_evb):
    vm = ast2600_evb
    assert vm.run("nproc") == "2"
    log = vm.run("dmesg")
    assert "ASPEED AST2600 rev A3 (05030303)" in log
    assert not re.search(r"Oops|WARNING:|BUG:|undefined instruction", log), log[-3000:]
    # 1 GiB of DRAM, less what the kernel keeps.
    total = int(re.search(r"MemTotal:\s+(\d+) kB", vm.run("cat /proc/meminfo"))[1])
    assert 900 * 1024 < total <= 1024 * 1024


def test_ast2600_evb_scu_and_sdram_controller(ast2600_evb):
    vm = ast2600_evb
    # The first revision register reads the A3 stepping; the straps are the board's.
    assert vm.run("devmem 0x1e6e2004") == "0x05030303"
    assert vm.run("devmem 0x1e6e2500") == "0x000000C0"
    assert vm.run("devmem 0x1e6e2510") == "0x00000003"
    # The SDRAM controller reports 1 GiB (size code 2) with its fixed bits.
    assert vm.run("devmem 0x1e6e0004") == "0x3000000E"


def test_ram_size_is_checked():
    result = run_zova("-M ast2600-evb -m 384M -display none -nodefaults")
    assert result.returncode == 1
    assert "Invalid RAM size 384 MiB" in result.stderr


def test_ast2600_evb_i2c_buses(ast2600_evb):
    vm = ast2600_evb
    # Linux's driver runs the bus engines in the old register layout, one interrupt for each bus.
    assert "aspeed-i2c-bus 1e78a400.i2c-bus: i2c bus 7 registered" in vm.run("dmesg")
    # The board's EEPROM answers on bus 7; the temperature sensor on bus 8 belongs to its driver.
    assert re.search(r"^50: 50 ", vm.run("i2cdetect -y 7"), re.M)
    assert re.search(r"^40: .* UU ", vm.run("i2cdetect -y 8"), re.M)
    assert vm.run("i2cget -y 7 0x50 0x10") == "0x00"
    # The sensor's reset reading, 0 degrees, through the lm75 driver.
    assert vm.run("cat /sys/bus/i2c/devices/8-004d/hwmon/hwmon*/temp1_input") == "0"
