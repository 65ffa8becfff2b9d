"""Cortex-M programs built with the C library, on the MPS2 boards: semihosting, the UART, exceptions and lockup."""

import shutil
import subprocess

import pytest
from harness.guests import GUEST_DIR
from harness.vm import run_zova

pytestmark = pytest.mark.skipif(not shutil.which("arm-none-eabi-gcc"), reason="needs the bare-metal cross compiler")

HERE = GUEST_DIR / "mprofile"


def build(tmp_path, *sources, cpu="cortex-m3"):
    program = tmp_path / (sources[0].split("/")[-1].removesuffix(".c") + ".elf")
    subprocess.run(["arm-none-eabi-gcc", f"-mcpu={cpu}", "-mthumb", "-O1", "--specs=rdimon.specs",
                    *(str(GUEST_DIR / s) for s in sources), "-Wl,--section-start=.vectors=0", "-o", str(program)],
                   check=True)
    return program


def run(program, *arguments, board="mps2-an385"):
    return run_zova(f"-M {board} -nodefaults -display none -kernel {program}", *arguments)


@pytest.mark.parametrize("board, cpu", [("mps2-an385", "cortex-m3"), ("mps2-an386", "cortex-m4"),
                                        ("mps2-an500", "cortex-m7"), ("mps2-an511", "cortex-m3")])
def test_a_c_library_program_on_each_board(tmp_path, board, cpu):
    # The start-up code takes its stack, heap and arguments from semihosting calls.
    program = build(tmp_path, "semihosting/libc_program.c", "mprofile/vectors.c", cpu=cpu)
    output = tmp_path / "out.txt"
    result = run(program, f"-semihosting-config enable=on,target=native,arg=prog,arg={output},arg=world",
                 board=board)
    assert result.returncode == 7, result.stdout + result.stderr
    assert result.stdout == f"argc=3 [prog] [{output}] [world]\nread back: hello world\n"
    assert output.read_text() == "hello world\n"


def test_a_lockup_ends_the_program(tmp_path):
    program = build(tmp_path, "mprofile/lockup.c")
    result = run(program, "-semihosting")
    assert result.returncode != 0
    assert result.stdout == "before the fault\nin HardFault\n"
    assert "Lockup: can't escalate 3 to HardFault (current priority -1)" in result.stderr


@pytest.mark.xfail(strict=True, reason="the translator does not yet return from exceptions")
def test_exceptions_keep_their_priorities(tmp_path):
    program = build(tmp_path, "mprofile/exceptions.c")
    uart = tmp_path / "uart0.txt"
    result = run(program, "-semihosting", f"-serial file:{uart}")
    assert result.returncode == 5, result.stdout + result.stderr
    assert uart.read_text() == "uart0 says hello\n"
    # SVC; SysTick, preempted by the external interrupt; then PendSV once SysTick returned.
    assert result.stdout == "order: 11 15 16 151 152 14\n"
