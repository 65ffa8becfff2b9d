"""The NPCM7xx boards from bare metal: a program prints on the SoC's first UART and counts periodic interrupts of
its timer module through the MPCore's interrupt controller; and the boards' start-up checks."""

import subprocess

import pytest

from harness.guests import GUEST_DIR, build_assembly, build_guest, run_bare_metal
from harness.vm import Vm, run_zova
from harness.waiting import wait_until

BOARDS = ["npcm750-evb", "quanta-gsj", "quanta-gbs-bmc", "kudo-bmc", "mori-bmc"]

# The first UART, timer 0 of the first timer module on its 25 MHz clock, and the GIC of the MPCore block.
NPCM7XX = {"UART_16550": 1, "UART_BASE": 0xf0001000, "TIMER_NPCM7XX": 1, "TIMER_BASE": 0xf0008000, "TIMER_IRQ": 32,
           "TIMER_LOAD": 25000, "INTC_GIC": 1, "GICD_BASE": 0xf03ff000, "GICC_BASE": 0xf03fe100}


@pytest.fixture(scope="module")
def program(tmp_path_factory):
    flags = ["-mcpu=cortex-a9", *(f"-D{name}={value:#x}" for name, value in NPCM7XX.items())]
    return build_guest(tmp_path_factory.mktemp("npcm7xx"), "boards/soc_uart_timer.c", arch="arm", flags=flags,
                       base=0x10000)


@pytest.mark.parametrize("board", BOARDS)
def test_uart_and_timer_interrupts(tmp_path, program, board):
    result, text = run_bare_metal(tmp_path, f"-M {board}", program)
    # Without a boot ROM image the kernel still boots.
    assert "Could not find ROM image 'npcm7xx_bootrom.bin'" in result.stderr
    assert "SoC UART says hello\r\n" in text
    assert "timer interrupts: 5, spurious: 0\r\n" in text


# The chip word, the straps, the disabled modules of each chip, the DRAM size code, and the two ADC readings of
# 0.5 V and 1.5 V against the 2 V reference that the SoC programs into the fuses.
@pytest.mark.parametrize("board, memory, straps, disabled, intcr3", [
    ("npcm750-evb", "512M", 0x1ff1, 0x00000000, 0x1202),
    ("quanta-gsj", "2G", 0x1ff9, 0x00300395, 0x1402),
    ("quanta-gbs-bmc", "128M", 0x17f9, 0x00300395, 0x1002),
])
def test_soc_identity_and_fuses(tmp_path, board, memory, straps, disabled, intcr3):
    program = build_guest(tmp_path, "boards/npcm7xx_soc.c", arch="arm", flags=["-mcpu=cortex-a9"], base=0x10000)
    result = run_zova(f"-M {board} -m {memory} -display none -nodefaults",
                      "-chardev stdio,id=out -semihosting-config enable=on,chardev=out", "-kernel", program)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert f"pdid 04a92750 pwron {straps:08x} mdlr {disabled:08x} intcr3 {intcr3:08x}\n" in result.stdout
    assert f"fuse derivative {disabled:08x} adc calibration 03000100\n" in result.stdout


def test_both_cores_start_in_the_boot_rom(tmp_path):
    program = build_assembly(tmp_path, GUEST_DIR / "boards/npcm7xx_bootrom.S", march="armv7-a", arch="arm",
                             base=0xffff0000)
    rom = tmp_path / "rom.bin"
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", str(program), str(rom)], check=True)
    result = run_zova(f"-M npcm750-evb -bios {rom} -display none -nodefaults",
                      "-chardev stdio,id=out -semihosting-config enable=on,chardev=out")
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert "core 0 in the boot ROM\n" in result.stdout
    assert "core 1 in the boot ROM\n" in result.stdout


def test_a_stopped_board_moves_and_runs_there(tmp_path, program):
    # Every part's state is saved and loaded: the program then runs on the other side from its first instruction.
    stream = tmp_path / "stream"
    options = ["-M npcm750-evb -display none -nodefaults", "-kernel", program]
    with Vm(*options, "-S") as source:
        source.zmp("migrate", uri=f"exec:cat > {stream}.part && mv {stream}.part {stream}")
        wait_until(stream.exists, "the stream was never written", timeout=30, interval=0.1)
    serial = tmp_path / "serial"
    with Vm(*options, f"-serial file:{serial}", "-chardev stdio,id=out -semihosting-config enable=on,chardev=out",
            f"-incoming 'exec:cat {stream}'") as destination:
        wait_until(lambda: destination.zmp("query-migrate").get("status") in ("completed", "failed"), interval=0.1)
        assert destination.zmp("query-migrate")["status"] == "completed", destination.output
        destination.zmp("cont")
        assert destination.wait() == 0, destination.output
    assert "timer interrupts: 5, spurious: 0\r\n" in serial.read_bytes().decode()


def test_machine_checks(tmp_path):
    big = tmp_path / "big.bin"
    big.write_bytes(bytes(64 * 1024 + 1))
    for options, message in [("-M npcm750-evb", "Could not find ROM image 'npcm7xx_bootrom.bin'"),
                             (f"-M quanta-gsj -bios {big}", f"Failed to load ROM image '{big}'"),
                             ("-M npcm750-evb -m 2049M", "NPCM7xx cannot address more than 2048 MiB of DRAM"),
                             ("-M kudo-bmc -cpu cortex-a15", "This board can only be used with cortex-a9-arm-cpu"),
                             ("-M mori-bmc -smp 1", "Invalid SMP CPUs 1")]:
        result = run_zova(f"{options} -nodefaults -display none", timeout=30)
        assert result.returncode == 1 and message in result.stderr, (options, result.stderr)
    result = run_zova("-M help")
    for line in ["npcm750-evb          Nuvoton NPCM750 Evaluation Board (Cortex-A9)",
                 "quanta-gsj           Quanta GSJ (Cortex-A9)",
                 "quanta-gbs-bmc       Quanta GBS (Cortex-A9)",
                 "kudo-bmc             Kudo BMC (Cortex-A9)",
                 "mori-bmc             Mori BMC (Cortex-A9)"]:
        assert line in result.stdout


def test_each_ethernet_controller_knows_its_number():
    result = run_zova("-M npcm750-evb -nodefaults -display none -S -monitor stdio -bios /dev/null",
                      "-trace npcm7xx_emc_reset", input="quit\n", timeout=30)
    assert result.returncode == 0, result.stderr[-3000:]
    resets = [line for line in result.stderr.splitlines() if line.startswith("npcm7xx_emc_reset")]
    assert sorted(resets) == ["npcm7xx_emc_reset Resetting emc0", "npcm7xx_emc_reset Resetting emc1"]
