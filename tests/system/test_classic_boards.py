"""The ARM development boards from bare metal: a program prints on the board's first UART and counts periodic
interrupts of its dual timer through the board's interrupt controller."""

import subprocess

import pytest

from harness.guests import GUEST_DIR, build_guest, run_bare_metal
from harness.vm import run_zova

# Each board: its machine options, the build's options and where the program is linked.
BOARDS = {
    "versatilepb": ("-M versatilepb -m 128M", "-mcpu=arm926ej-s", 0x10000,
                    {"UART_BASE": 0x101f1000, "TIMER_BASE": 0x101e2000, "TIMER_IRQ": 4, "INTC_PL190": 1,
                     "INTC_BASE": 0x10140000, "VECTORS_AT_0": 1}),
    "versatileab": ("-M versatileab -m 128M", "-mcpu=arm926ej-s", 0x10000,
                    {"UART_BASE": 0x101f1000, "TIMER_BASE": 0x101e3000, "TIMER_IRQ": 5, "INTC_PL190": 1,
                     "INTC_BASE": 0x10140000, "VECTORS_AT_0": 1}),
    # The counter/timer module's second timer counts at 1 MHz.
    "integratorcp": ("-M integratorcp -m 128M", "-mcpu=arm926ej-s", 0x10000,
                     {"UART_BASE": 0x16000000, "TIMER_BASE": 0x13000100, "TIMER_IRQ": 6, "INTC_INTEGRATOR": 1,
                      "INTC_BASE": 0x14000000, "VECTORS_AT_0": 1}),
    "realview-eb": ("-M realview-eb -m 128M", "-mcpu=arm926ej-s", 0x10000,
                    {"UART_BASE": 0x10009000, "TIMER_BASE": 0x10011000, "TIMER_IRQ": 4, "INTC_GIC": 1,
                     "GICD_BASE": 0x10041000, "GICC_BASE": 0x10040000, "VECTORS_AT_0": 1}),
    # The MPCore's own controller takes the timer's interrupt at its input 1.
    "realview-eb-mpcore": ("-M realview-eb-mpcore -m 128M", "-mcpu=mpcore", 0x10000,
                           {"UART_BASE": 0x10009000, "TIMER_BASE": 0x10011000, "TIMER_IRQ": 1, "INTC_GIC": 1,
                            "GICD_BASE": 0x10101000, "GICC_BASE": 0x10100100, "VECTORS_AT_0": 1}),
    "realview-pb-a8": ("-M realview-pb-a8 -m 128M", "-mcpu=cortex-a8", 0x70010000,
                       {"UART_BASE": 0x10009000, "TIMER_BASE": 0x10011000, "TIMER_IRQ": 4, "INTC_GIC": 1,
                        "GICD_BASE": 0x1e001000, "GICC_BASE": 0x1e000000}),
    "realview-pbx-a9": ("-M realview-pbx-a9 -smp 4 -m 1G", "-mcpu=cortex-a9", 0x70010000,
                        {"UART_BASE": 0x10009000, "TIMER_BASE": 0x10011000, "TIMER_IRQ": 4, "INTC_GIC": 1,
                         "GICD_BASE": 0x1f001000, "GICC_BASE": 0x1f000100}),
    "vexpress-a9": ("-M vexpress-a9 -m 256M", "-mcpu=cortex-a9", 0x60010000,
                    {"UART_BASE": 0x10009000, "TIMER_BASE": 0x10011000, "TIMER_IRQ": 2, "INTC_GIC": 1,
                     "GICD_BASE": 0x1e001000, "GICC_BASE": 0x1e000100}),
    "vexpress-a15": ("-M vexpress-a15 -m 256M", "-mcpu=cortex-a15", 0x80010000,
                     {"UART_BASE": 0x1c090000, "TIMER_BASE": 0x1c110000, "TIMER_IRQ": 2, "INTC_GIC": 1,
                      "GICD_BASE": 0x2c001000, "GICC_BASE": 0x2c002000}),
}


@pytest.mark.parametrize("board", BOARDS)
def test_uart_and_timer_interrupts(tmp_path, board):
    machine, cpu, base, defines = BOARDS[board]
    flags = [cpu, *(f"-D{name}={value:#x}" for name, value in defines.items())]
    program = build_guest(tmp_path, "boards/uart_timer.c", arch="arm", flags=flags, base=base)
    _, text = run_bare_metal(tmp_path, machine, program)
    assert "board UART says hello\r\n" in text
    assert "timer interrupts: 5, spurious: 0\r\n" in text
    # The ARMv7 cores have their performance monitors: 4 event counters on the Cortex-A8, 6 on the A9 and A15.
    counters = {"cortex-a8": 4, "cortex-a9": 6, "cortex-a15": 6}.get(cpu.removeprefix("-mcpu="))
    if counters:
        assert f"event counters: {counters}\r\n" in text


# The microcontroller boards: machine options, CPU, where the vectors and code go, and the build's options.
MCU_BOARDS = {
    "lm3s811evb": ("-M lm3s811evb", "cortex-m3", 0x0,
                   {"UART_PL011": 1, "UART_BASE": 0x4000c000, "TIMER_STELLARIS": 1, "TIMER_BASE": 0x40030000,
                    "TIMER_IRQ": 19, "TIMER_LOAD": 12500, "STACK_TOP": 0x20002000}),
    "lm3s6965evb": ("-M lm3s6965evb", "cortex-m3", 0x0,
                    {"UART_PL011": 1, "UART_BASE": 0x4000e000, "TIMER_STELLARIS": 1, "TIMER_BASE": 0x40033000,
                     "TIMER_IRQ": 35, "TIMER_LOAD": 12500, "STACK_TOP": 0x20010000}),
    # The STM32F100 has no timer model: its SysTick, at 24 MHz.
    "stm32vldiscovery": ("-M stm32vldiscovery", "cortex-m3", 0x0,
                         {"UART_STM32": 1, "UART_BASE": 0x40013800, "TIMER_SYSTICK": 1, "TIMER_LOAD": 24000,
                          "STACK_TOP": 0x20002000}),
    "netduino2": ("-M netduino2", "cortex-m3", 0x0,
                  {"UART_STM32": 1, "UART_BASE": 0x40011000, "TIMER_STM32": 1, "TIMER_BASE": 0x40000000,
                   "TIMER_IRQ": 28, "TIMER_LOAD": 1000000, "STACK_TOP": 0x20020000}),
    "netduinoplus2": ("-M netduinoplus2", "cortex-m4", 0x0,
                      {"UART_STM32": 1, "UART_BASE": 0x40007800, "TIMER_STM32": 1, "TIMER_BASE": 0x40000c00,
                       "TIMER_IRQ": 50, "TIMER_LOAD": 1000000, "STACK_TOP": 0x20030000}),
    "microbit": ("-M microbit", "cortex-m0", 0x0,
                 {"UART_NRF51": 1, "UART_BASE": 0x40002000, "TIMER_NRF51": 1, "TIMER_BASE": 0x40008000,
                  "TIMER_IRQ": 8, "TIMER_LOAD": 1000, "STACK_TOP": 0x20004000}),
    # The system timer counts at the APB 0 clock, 71 MHz.
    "emcraft-sf2": ("-M emcraft-sf2", "cortex-m3", 0x0,
                    {"UART_16550": 1, "UART_BASE": 0x40000000, "TIMER_MSS": 1, "TIMER_BASE": 0x40004000,
                     "TIMER_IRQ": 14, "TIMER_LOAD": 71000, "STACK_TOP": 0x20010000}),
}

# Which serial port the program's UART is.
MCU_UART_INDEX = {"lm3s6965evb": 2, "netduinoplus2": 6}


@pytest.mark.parametrize("board", MCU_BOARDS)
def test_mcu_uart_and_timer_interrupts(tmp_path, board):
    machine, cpu, base, defines = MCU_BOARDS[board]
    program = tmp_path / "mcu_uart_timer.elf"
    subprocess.run(["arm-none-eabi-gcc", f"-mcpu={cpu}", "-mthumb", "-O1", "-g", "-nostdlib", "-ffreestanding",
                    *(f"-D{name}={value:#x}" for name, value in defines.items()),
                    str(GUEST_DIR / "boards/mcu_uart_timer.c"), f"-Wl,--section-start=.vectors={base:#x}",
                    f"-Wl,-Ttext-segment={base + 0x400:#x}", "-Wl,-z,max-page-size=0x400",
                    "-Wl,-Tbss=0x20000000", "-Wl,--no-warn-rwx-segments", "-Wl,-e,0", "-lgcc", "-o", str(program)],
                   check=True)
    _, text = run_bare_metal(tmp_path, machine, program, uart=MCU_UART_INDEX.get(board, 0))
    assert "board UART says hello\r\n" in text
    assert "timer interrupts: 5\r\n" in text


def monitor(machine, *commands):
    result = run_zova(f"{machine} -display none -nodefaults -S -monitor stdio", input="\n".join([*commands, "quit", ""]))
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_realview_splits_ram_above_512m():
    tree = monitor("-M realview-pbx-a9 -m 1G", "info mtree -f")
    assert "0000000020000000-000000003fffffff (prio 0, ram): realview.lowmem" in tree
    assert "0000000070000000-000000008fffffff (prio 0, ram): realview.highmem" in tree
    assert "0000000000000000-000000000fffffff (prio 0, ram): realview.highmem" in tree


def test_vexpress_a9_shows_flash_at_0_over_low_ram(tmp_path):
    firmware = tmp_path / "firmware.bin"
    firmware.write_bytes(bytes.fromhex("efbeadde") * 4)
    out = monitor(f"-M vexpress-a9 -m 32M -bios {firmware}", "system_reset", "xp /2wx 0", "xp /1wx 0x40000000")
    assert out.count("0xdeadbeef") >= 3, out


@pytest.mark.parametrize("arguments, message", [
    ("-M versatilepb -m 257M", "versatilepb: memory size must not exceed 256MB"),
    ("-M vexpress-a9 -bios nosuch-firmware.bin", "Could not find ROM image 'nosuch-firmware.bin'"),
    ("-M emcraft-sf2 -cpu cortex-m4", "This board can only be used with CPU cortex-m3-arm-cpu"),
])
def test_board_configuration_errors(arguments, message):
    result = run_zova(f"{arguments} -display none -nodefaults")
    assert result.returncode == 1
    assert message in result.stderr


def test_versatilepb_takes_256m():
    assert "versatile.ram" in monitor("-M versatilepb -m 256M", "info mtree -f")


def test_stm32_flash_is_seen_at_0(tmp_path):
    image = tmp_path / "image.bin"
    image.write_bytes(bytes.fromhex("78563412") * 4)
    out = monitor(f"-M netduinoplus2 -kernel {image}", "xp /1wx 0", "xp /1wx 0x08000000")
    assert out.count("0x12345678") == 2, out


@pytest.mark.parametrize("board, models, on_board, on_pci", [
    ("realview-eb", ("", ""), "smc91c111", 1),
    ("realview-eb", ("rtl8139", ""), "smc91c111", 1),
    ("realview-pb-a8", ("", ""), "lan9118", 0),
    ("versatilepb", ("", "", ""), "smc91c111", 2),
    ("vexpress-a9", ("",), "lan9118", 0),
    ("integratorcp", ("",), "smc91c111", 0),
    ("lm3s6965evb", ("",), "stellaris_enet", 0),
    ("emcraft-sf2", ("",), "msf2-emac", 0),
])
def test_first_suitable_nic_is_the_boards_own(board, models, on_board, on_pci):
    nics = " ".join(f"-netdev hubport,id=n{i},hubid=0 -net nic,netdev=n{i}" + (f",model={m}" if m else "")
                    for i, m in enumerate(models))
    memory = "" if board in ("lm3s6965evb", "emcraft-sf2") else "-m 128M"
    network = monitor(f"-M {board} {memory} {nics}", "info network")
    assert network.count(f"model={on_board},") == 1, network
    assert network.count("model=rtl8139,") == on_pci, network


@pytest.mark.parametrize("tags", ["", "-old-param"])
def test_command_line_longer_than_the_room_before_the_kernel_is_refused(tmp_path, tags):
    """The boot arguments are written below the kernel at every reset; a command line that would run into the
    kernel stops the start instead."""
    kernel = tmp_path / "kernel.bin"
    kernel.write_bytes(bytes.fromhex("78563412") * 16)
    fits, too_long = "x" * 1000, "x" * 0x10000
    out = monitor(f"-M versatilepb -m 128M {tags} -kernel {kernel} -append {fits}", "xp /1wx 0x10000",
                  "xp /2wx 0x100")
    assert "0x12345678" in out, out
    assert ("0x00001000 0x00008000" if tags else "0x00000005 0x54410001") in out, out
    result = run_zova(f"-M versatilepb -m 128M {tags} -kernel {kernel} -append {too_long} -display none -nodefaults "
                      "-S -monitor stdio", input="xp /1wx 0x10000\nquit\n")
    assert result.returncode == 1, result.stdout[-2000:]
    assert "kernel command line of 65536 bytes is too long" in result.stderr
    assert "fit before the kernel at 0x10000" in result.stderr
