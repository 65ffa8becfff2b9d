"""The Aspeed BMC boards: Debian's Linux on the AST2600 EVB with the board's own device tree."""

import array
import re
import subprocess
import sys
from pathlib import Path

import pytest

from harness.channels import TIMEOUT
from harness.guests import GUEST_DIR, LinuxVm, build_guest, guest_image, run_bare_metal
from harness.vm import Vm, run_zova


def kernel_dtb(image, name):
    """A device tree that comes with the image's kernel package."""
    kernel = Path(image / "kernel").resolve()
    trees = sorted((kernel.parent.parent / "usr/lib").glob(f"linux-image-*/{name}"))
    assert trees, f"no {name} beside {kernel}"
    return trees[0]


def flash_image(path, size=64 * 1024 * 1024):
    """A flash image whose every word holds its own offset."""
    words = array.array("I", range(0, size, 4))
    if sys.byteorder == "big":
        words.byteswap()
    path.write_bytes(words.tobytes())
    return path


@pytest.fixture(scope="module")
def ast2600_evb(tmp_path_factory):
    image = guest_image("armhf", modules=["i2c-aspeed", "i2c-dev", "lm75", "spi-aspeed-smc", "spi-nor", "gpio-aspeed",
                                          "mdio-aspeed", "ftgmac100"])
    dtb = kernel_dtb(image, "aspeed-ast2600-evb.dtb")
    flash = flash_image(tmp_path_factory.mktemp("aspeed") / "bmc.img")
    # The flash windows are 256 MiB each: the kernel needs room to map them.
    # MACs 1 and 2 on one hub: what one sends, the other receives.
    nics = ("-netdev hubport,id=n0,hubid=0 -netdev hubport,id=n1,hubid=0 "
            "-net nic,model=ftgmac100,netdev=n0 -net nic,model=ftgmac100,netdev=n1")
    with LinuxVm(f"-M ast2600-evb {nics}", f"-dtb {dtb}", f"-drive file={flash},format=raw,if=mtd",
                 image=image, append="console=ttyS4,115200n8 vmalloc=768M") as vm:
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


def test_ast2600_evb_firmware_flash(ast2600_evb):
    vm = ast2600_evb
    # The driver calibrates its read timing with the DMA checksum, then reads in quad mode.
    log = vm.run("dmesg")
    assert re.search(r"spi-aspeed-smc 1e620000.spi: CE0 read buswidth:4", log), log[-3000:]
    assert '"bmc"' in vm.run("cat /proc/mtd")
    assert vm.run("od -A x -t x4 -N 8 -j 0x123450 /dev/mtd0").split()[1:3] == ["00123450", "00123454"]
    # The same words at address 0, where the boot ROM copies the first chip.
    assert vm.run("devmem 0x100") == "0x00000100"


def test_ast2600_evb_gpio(ast2600_evb):
    vm = ast2600_evb
    # The 3.3 V bank has 208 lines and the 1.8 V bank 36: the first line of each chip follows from the other.
    bases = sorted(int(name.removeprefix("gpiochip")) for name in vm.run("ls /sys/class/gpio").split()
                   if name.startswith("gpiochip"))
    assert bases[1] - bases[0] == 36
    # Pins M0 and M1 of the 3.3 V bank, which no other function claims.
    a0, a1 = bases[1] + 96, bases[1] + 97
    vm.run(f"echo {a0} > /sys/class/gpio/export; echo out > /sys/class/gpio/gpio{a0}/direction")
    vm.run(f"echo 1 > /sys/class/gpio/gpio{a0}/value")
    # The driver owns the registers: read them through the monitor.
    assert int(vm.zmp.human("xp /1wx 0x1e780078").split()[-1], 16) & 1 == 1
    vm.run(f"echo 0 > /sys/class/gpio/gpio{a0}/value")
    assert int(vm.zmp.human("xp /1wx 0x1e780078").split()[-1], 16) & 1 == 0
    # An input reads the level of its pin, low with nothing driving it.
    vm.run(f"echo {a1} > /sys/class/gpio/export; echo in > /sys/class/gpio/gpio{a1}/direction")
    assert vm.run(f"cat /sys/class/gpio/gpio{a1}/value") == "0"


# The SoC's interrupt controller, the build's options and where the program is linked. The first serial port
# is the console UART: UART5 on most boards, UART1 on Fuji.
VIC = {"INTC_VIC": 1, "VIC_BASE": 0x1e6c0000, "TIMER_IRQ": 16, "UART_BASE": 0x1e784000}
GIC = {"INTC_GIC": 1, "GICD_BASE": 0x40461000, "GICC_BASE": 0x40462000, "TIMER_IRQ": 16, "UART_BASE": 0x1e784000}
BARE_METAL = {
    "ast2500-evb": ("-mcpu=arm1176jzf-s", 0x80010000, VIC),
    "ast2600-evb": ("-mcpu=cortex-a7", 0x80010000, GIC),
    "fuji-bmc": ("-mcpu=cortex-a7", 0x80010000, {**GIC, "UART_BASE": 0x1e783000}),
}


@pytest.mark.parametrize("board", BARE_METAL)
def test_bare_metal_uart_and_timer(tmp_path, board):
    cpu, base, defines = BARE_METAL[board]
    defines = {**defines, "TIMER_BASE": 0x1e782000}
    flags = [cpu, *(f"-D{name}={value:#x}" for name, value in defines.items())]
    program = build_guest(tmp_path, "aspeed/uart_timer.c", arch="arm", flags=flags, base=base)
    _, text = run_bare_metal(tmp_path, f"-M {board}", program)
    assert "board UART says hello\r\n" in text
    assert "timer interrupts: 5, spurious: 0\r\n" in text


def test_ast1030_evb_bare_metal(tmp_path):
    # Code and data in the SRAM at 0, where the vector table is.
    program = tmp_path / "mcu_uart_timer.elf"
    subprocess.run(["arm-none-eabi-gcc", "-mcpu=cortex-m4", "-mthumb", "-O1", "-g", "-nostdlib", "-ffreestanding",
                    str(GUEST_DIR / "aspeed/mcu_uart_timer.c"), "-Wl,--section-start=.vectors=0",
                    "-Wl,-Ttext-segment=0x400", "-Wl,-z,max-page-size=0x400", "-Wl,-Tbss=0x80000",
                    "-Wl,--no-warn-rwx-segments", "-Wl,-e,0", "-o", str(program)], check=True)
    _, text = run_bare_metal(tmp_path, "-M ast1030-evb", program)
    assert "board UART says hello\r\ntimer interrupts: 5\r\n" in text


def test_fby35_boot_rom_and_separate_address_spaces(tmp_path):
    # A flash as large as the chip, the n25q00's 128 MiB, with words giving their offsets at its start.
    flash = flash_image(tmp_path / "bmc.img", size=4096)
    with flash.open("r+b") as image:
        image.truncate(128 * 1024 * 1024)
    with Vm("-M fby35 -nodefaults -S", f"-drive file={flash},format=raw,if=mtd,index=0") as vm:
        # The BMC's first CPU sees the boot ROM at 0 and its own UART5; the bridge controller's devices at
        # 0x7e000000 and up are not in its space.
        assert vm.zmp.human("xp /2wx 0x40").split()[-2:] == ["0x00000040", "0x00000044"]
        assert "0x" in vm.zmp.human("xp /1wx 0x1e784014")
        assert "Cannot access memory" in vm.zmp.human("xp /1wx 0x7e784014") or \
            vm.zmp.human("xp /1wx 0x7e784014").split()[-1] == "0x00000000"


def test_ast2600_evb_ethernet(ast2600_evb):
    vm = ast2600_evb
    # The MDIO block finds the MAC's PHY, which reports the link.
    vm.run("ip addr add 10.0.0.1/24 dev eth0; ip addr add 10.0.0.2/24 dev eth1; ip link set eth0 up; "
           "ip link set eth1 up")
    assert vm.run("cat /sys/class/net/eth0/carrier") == "1"
    assert vm.run("cat /sys/class/net/eth0/address") == "52:54:00:12:34:56"
    before = int(vm.run("cat /sys/class/net/eth1/statistics/rx_packets"))
    # ARP broadcasts go out of one MAC's transmit ring and into the other's receive ring.
    vm.run("arping -c 3 -w 5 -I eth0 10.0.0.2 > /dev/null", check=False)
    assert int(vm.run("cat /sys/class/net/eth1/statistics/rx_packets")) >= before + 3
    before = int(vm.run("cat /sys/class/net/eth0/statistics/rx_packets"))
    vm.run("arping -c 1 -w 2 -I eth1 10.0.0.1 > /dev/null", check=False)
    assert int(vm.run("cat /sys/class/net/eth0/statistics/rx_packets")) >= before + 1


def monitor_words(vm, address, count=1):
    return [int(word, 16) for word in vm.zmp.human(f"xp /{count}wx {address:#x}").split()[1:]]


def test_board_memory_maps():
    # Less RAM than the controller addresses: the rest of its range answers as an empty block.
    with Vm("-M ast2500-evb -m 256M -nodefaults -S") as vm:
        tree = vm.zmp.human("info mtree")
        assert re.search(r"0000000090000000-00000000bfffffff \(prio -1000, i/o\): ram-empty", tree), tree
        assert "aspeed.io" in tree
        # The SDRAM controller reports 256 MiB (size code 1).
        assert monitor_words(vm, 0x1e6e0004) == [0x1008000d]
    # The AST2400 has one SPI controller and one USB host.
    with Vm("-M palmetto-bmc -nodefaults -S") as vm:
        tree = vm.zmp.human("info mtree")
        assert "000000001e630000" in tree and "000000001e631000" not in tree
        assert "000000001e6a1000" in tree and "000000001e6a3000" not in tree
        assert monitor_words(vm, 0x1e6e207c) == [0x02010303]


@pytest.mark.parametrize("board, controllers", [("ast2500-evb", {"sdc": 2}),
                                                 ("ast2600-evb", {"sd-controller": 2, "emmc-controller": 1})])
def test_sd_slots_live_and_end_with_their_controllers(board, controllers):
    """The slots are members of their controller and its children. A SoC made only to list its properties is taken
    apart again, the slots before the controller that holds them."""
    with Vm(f"-M {board} -nodefaults -S") as vm:
        for controller, slots in controllers.items():
            children = {entry["name"] for entry in vm.zmp("zom-list", path=f"/machine/soc/{controller}")
                        if entry["type"] == "child<generic-sdhci>"}
            assert children == ({"sdhci"} if slots == 1 else {f"sdhci[{i}]" for i in range(slots)}), children
        for soc in ("ast2400-a1", "ast2500-a1", "ast2600-a3"):
            assert "hw-strap1" in {entry["name"] for entry in vm.zmp("device-list-properties", typename=soc)}


def test_nics_go_to_the_wired_macs():
    # Rainier wires MACs 3 and 4: the first NIC goes to MAC 3, the second to MAC 4.
    nics = "-nic hubport,hubid=0,model=ftgmac100,mac=52:54:00:aa:00:01 " \
           "-nic hubport,hubid=0,model=ftgmac100,mac=52:54:00:aa:00:02"
    with Vm(f"-M rainier-bmc -nodefaults -S {nics}") as vm:
        assert monitor_words(vm, 0x1e67000c) == [0x00aa0001]
        assert monitor_words(vm, 0x1e69000c) == [0x00aa0002]
        assert monitor_words(vm, 0x1e66000c) != [0x00aa0001]


def test_execute_in_place_boot_rom(tmp_path):
    flash = flash_image(tmp_path / "bmc.img", size=32 * 1024 * 1024)
    # On: an alias of the first chip's window; off: a read-only copy of it, both over the whole window.
    for xip, kind in (("on", r"i/o\): alias aspeed.boot_rom @aspeed.smc.flash.0"), ("off", r"rom\): aspeed.boot_rom$")):
        with Vm(f"-M romulus-bmc,execute-in-place={xip} -nodefaults -S",
                f"-drive file={flash},format=raw,if=mtd") as vm:
            tree = vm.zmp.human("info mtree")
            assert re.search(r"^ *0000000000000000-0000000007ffffff \(prio 0, " + kind, tree, re.M), tree
            assert monitor_words(vm, 0x40, 2) == [0x40, 0x44]


def test_ast2600_evb_reboots_through_its_watchdog():
    # Linux restarts the machine with the first watchdog; after the reset the secondary core waits in its stub
    # again and comes up with the new kernel.
    image = guest_image("armhf")
    dtb = kernel_dtb(image, "aspeed-ast2600-evb.dtb")
    with LinuxVm("-M ast2600-evb -nic none", f"-dtb {dtb}", image=image, append="console=ttyS4,115200n8") as vm:
        assert "watchdog0" in vm.run("ls /sys/class/watchdog")
        vm.serial.send("reboot -f\n")
        # The reset leads to a whole boot again, which is given as long as the first.
        assert vm.serial.expect("zova guest ready|Kernel panic", timeout=3 * TIMEOUT)[0] == "zova guest ready"
        vm.wait_for_shell()
        assert vm.run("nproc") == "2"
