"""The i.MX boards: bare-metal programs on the i.MX25 PDK and the KZM; Debian's Linux on the SABRE Lite, the i.MX7
SABRE and the i.MX6UL kit with their own device trees, the cores started through the reset controller or the firmware
interface, the general purpose timer as the clock source, and the SD host, I2C, SPI and watchdog drivers."""

from pathlib import Path

import pytest

from harness.guests import LinuxVm, build_guest, guest_image, run_bare_metal
from harness.images import read_range
from harness.vm import run_zova
from harness.waiting import wait_until

IMX_MODULES = ["gpio-mxc", "sdhci-esdhc-imx", "i2c-imx", "spi-imx", "imx2_wdt", "spi-nor"]


def device_tree(image, name):
    """A tree from the kernel package that the guest's kernel comes from."""
    package = Path(image / "kernel").resolve().parent.parent
    return next(package.glob(f"usr/lib/linux-image-*/{name}"))


@pytest.fixture
def card(tmp_path):
    # Sparse and above 2 GiB, so that the card is high-capacity; its first sector is marked.
    image = tmp_path / "sd.img"
    with image.open("wb") as f:
        f.write(b"BOOT")
        f.truncate(4 << 30)
    return image


def test_sabrelite_linux(card):
    image = guest_image("armhf-v7", modules=IMX_MODULES)
    # The board's SD slot is the third host, whose drive is unit 2; Linux names the card after the host.
    options = (f"-M sabrelite -m 1G -smp 4 -dtb {device_tree(image, 'imx6q-sabrelite.dtb')} "
               f"-drive if=sd,index=2,format=raw,file={card}")
    with LinuxVm(options, image=image, append="console=ttymxc0 rdinit=/init", zmp=False) as vm:
        assert vm.run("grep -c ^processor /proc/cpuinfo") == "4"
        assert vm.run("cat /sys/devices/system/clocksource/clocksource0/current_clocksource") == "mxc_timer1"
        # The three I2C controllers, and the watchdogs.
        assert vm.run("ls /sys/bus/platform/drivers/imx-i2c | grep -c i2c") == "3"
        assert vm.run("ls /dev/watchdog*").split() == ["/dev/watchdog", "/dev/watchdog0"]
        # The board's SPI NOR flash answers on the first SPI controller, selected through a GPIO pin.
        assert 'mtd0: 00200000 00001000 "spi0.0"' in vm.run("cat /proc/mtd")
        vm.run("until true 2>/dev/null </dev/mmcblk2; do sleep 0.1; done")
        assert vm.run("head -c 4 /dev/mmcblk2") == "BOOT"
        vm.run("printf 'card write' | dd of=/dev/mmcblk2 bs=512 seek=7 conv=sync,fsync 2>/dev/null")
    assert read_range(card, 7 * 512, 10) == b"card write"


def wait_migration(vm, timeout=60):
    return wait_until(lambda: (info := vm.zmp("query-migrate")).get("status") in ("completed", "failed") and info,
                      lambda: f"migration still {vm.zmp('query-migrate')}", timeout, interval=0.1)


def test_sabrelite_migrates(tmp_path):
    # The whole SoC's state moves: the shell keeps answering and its timers keep time on the other side.
    image = guest_image("armhf-v7", modules=IMX_MODULES)
    options = f"-M sabrelite -m 512M -smp 2 -dtb {device_tree(image, 'imx6q-sabrelite.dtb')}"
    uri = f"unix:{tmp_path / 'migration'}"
    with LinuxVm(options, image=image, append="console=ttymxc0 rdinit=/init") as source:
        source.run("echo before > /root/mark")
        destination = LinuxVm(options, f"-incoming {uri}", image=image, append="console=ttymxc0 rdinit=/init",
                              boot=False)
        source.zmp("migrate", uri=uri)
        assert wait_migration(source)["status"] == "completed"
        with destination:
            assert wait_migration(destination)["status"] == "completed"
            destination.serial.send("echo moved-''answered\n")
            destination.serial.expect("moved-answered")
            assert destination.run("cat /root/mark; sleep 1; echo slept") == "before\nslept"
            assert destination.run("grep -c ^processor /proc/cpuinfo") == "2"


def test_mcimx7d_sabre_linux(card):
    image = guest_image("armhf", modules=IMX_MODULES)
    options = (f"-M mcimx7d-sabre -m 1G -smp 2 -dtb {device_tree(image, 'imx7d-sdb.dtb')} "
               f"-drive if=sd,index=0,format=raw,file={card}")
    with LinuxVm(options, image=image, append="console=ttymxc0 rdinit=/init", zmp=False) as vm:
        assert vm.run("grep -c ^processor /proc/cpuinfo") == "2"
        assert vm.run("ls /sys/bus/platform/drivers/imx-i2c | grep -c i2c") == "4"
        vm.run("until true 2>/dev/null </dev/mmcblk0; do sleep 0.1; done")
        assert vm.run("head -c 4 /dev/mmcblk0") == "BOOT"
        # Powering off ends the machine.
        vm.serial.send("poweroff -f\n")
        assert vm.wait(60) == 0


def test_mcimx6ul_evk_linux(card):
    image = guest_image("armhf", modules=IMX_MODULES)
    options = (f"-M mcimx6ul-evk -m 512M -dtb {device_tree(image, 'imx6ul-14x14-evk.dtb')} "
               f"-drive if=sd,index=0,format=raw,file={card}")
    with LinuxVm(options, image=image, append="console=ttymxc0 rdinit=/init", zmp=False) as vm:
        # The timer counts on the rate that the clock controller computes.
        assert vm.run("cat /sys/devices/system/clocksource/clocksource0/current_clocksource") == "mxc_timer1"
        assert vm.run("ls /sys/bus/platform/drivers/imx-i2c | grep -c i2c") == "2"
        vm.run("until true 2>/dev/null </dev/mmcblk0; do sleep 0.1; done")
        assert vm.run("head -c 4 /dev/mmcblk0") == "BOOT"


# The older SoCs from bare metal: their vectors are in ROM, so the program polls the vectored interrupt controller
# for the timer's interrupt. The EPIT and GPT count on the peripheral clock the clock controller computes.
BARE_METAL = {
    "imx25-pdk": ("-mcpu=arm926ej-s", {"TIMER_IMX_EPIT": 1, "TIMER_BASE": 0x53f94000, "TIMER_IRQ": 28,
                                       "TIMER_LOAD": 33249}),
    "kzm": ("-mcpu=arm1136j-s", {"TIMER_IMX_GPT": 1, "TIMER_BASE": 0x53f90000, "TIMER_IRQ": 29, "TIMER_LOAD": 33000}),
}


@pytest.mark.parametrize("board", BARE_METAL)
def test_uart_and_timer_interrupts(tmp_path, board):
    cpu, defines = BARE_METAL[board]
    defines = {"UART_IMX": 1, "UART_BASE": 0x43f90000, "INTC_AVIC": 1, "INTC_BASE": 0x68000000, "POLL_INTERRUPTS": 1,
               **defines}
    program = build_guest(tmp_path, "boards/soc_uart_timer.c", arch="arm", base=0x80010000,
                          flags=[cpu, *(f"-D{name}={value:#x}" for name, value in defines.items())])
    _, text = run_bare_metal(tmp_path, f"-M {board}", program)
    assert "SoC UART says hello\r\n" in text
    assert "timer interrupts: 5, spurious: 0\r\n" in text


def test_machine_checks():
    for options, message in [("-M sabrelite -smp 5", "Invalid SMP CPUs 5"),
                             ("-M sabrelite -m 4G", "RAM size 100000000 above max supported (f0000000)"),
                             ("-M mcimx7d-sabre -smp 3", "Invalid SMP CPUs 3"),
                             ("-M mcimx7d-sabre -m 3G", "RAM size c0000000 above max supported (80000000)"),
                             ("-M mcimx6ul-evk -smp 2", "Invalid SMP CPUs 2"),
                             ("-M imx25-pdk -m 513M", "RAM size more than 512 MiB is not supported"),
                             ("-M kzm -m 1G", "RAM size more than 512 MiB is not supported")]:
        result = run_zova(f"{options} -nodefaults -display none", timeout=30)
        assert result.returncode == 1 and message in result.stderr, (options, result.stderr)
    result = run_zova("-M help")
    assert "sabrelite            Freescale i.MX6 Quad SABRE Lite Board (Cortex-A9)" in result.stdout
    assert "mcimx7d-sabre        Freescale i.MX7 DUAL SABRE (Cortex-A7)" in result.stdout
    assert "mcimx6ul-evk         Freescale i.MX6UL Evaluation Kit (Cortex-A7)" in result.stdout
    assert "imx25-pdk            ARM i.MX25 PDK board (ARM926)" in result.stdout
    assert "kzm                  ARM KZM Emulation Baseboard (ARM1136)" in result.stdout
