"""Semihosting from bare-metal programs: AArch64 ones on the empty board, and the Thumb call on an M-profile board."""

import shutil
import subprocess

import pytest
from harness.guests import GUEST_DIR, build_assembly, build_guest
from harness.vm import QUARANTINE_PEAK, run_zova, run_zova_measured

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")

LOAD_ADDRESS = 0x100000


def test_calls_of_the_arm_interface(tmp_path):
    program = build_guest(tmp_path, "semihosting/calls.c", base=LOAD_ADDRESS)
    scratch = tmp_path / "scratch.txt"
    result = run_zova("-M none -cpu max -m 16M -nodefaults -display none",
                      f"-device loader,file={program},cpu-num=0",
                      "-semihosting-config enable=on,target=native,arg=calls",
                      f"-semihosting-config arg={scratch}")
    assert result.returncode == 3, result.stdout[-3000:] + result.stderr[-3000:]
    assert result.stdout == "to stdout\n"
    assert "written whole\n" in result.stderr
    assert "all checks passed" in result.stderr
    assert "Unsupported SemiHosting SWI 0x99" in result.stderr
    assert not scratch.exists()


def test_lengths_past_the_guests_memory_take_none_of_zovas(tmp_path):
    program = build_guest(tmp_path, "semihosting/long_lengths.c", base=LOAD_ADDRESS)
    code, stderr, peak = run_zova_measured("-M none -cpu max -m 16M -nodefaults -display none",
                                           f"-device loader,file={program},cpu-num=0",
                                           "-semihosting-config enable=on,target=native")
    assert code == 3, stderr[-3000:]
    # Lengths of 2 GiB are asked for; zova's own memory stays far below that.
    assert peak < (256 << 20) + QUARANTINE_PEAK >> 10, peak


def test_calls_for_a_debugger_that_is_not_attached_fail_at_once(tmp_path):
    program = build_guest(tmp_path, "semihosting/no_debugger.c", base=LOAD_ADDRESS)
    result = run_zova("-M none -cpu max -m 16M -nodefaults -display none",
                      f"-device loader,file={program},cpu-num=0", "-semihosting-config enable=on,target=gdb")
    assert result.returncode == 3, result.stdout[-3000:] + result.stderr[-3000:]


@pytest.mark.skipif(not shutil.which("arm-none-eabi-gcc"), reason="needs the bare-metal cross compiler")
def test_a_program_on_the_c_librarys_semihosting(tmp_path):
    # The C library's start-up code takes its stack, heap and arguments from semihosting calls.
    program = tmp_path / "libc_program.elf"
    subprocess.run(["arm-none-eabi-gcc", "-O1", "--specs=rdimon.specs", str(GUEST_DIR / "semihosting/libc_program.c"),
                    "-o", str(program)], check=True)
    output = tmp_path / "out.txt"
    result = run_zova("-M none -cpu cortex-a15 -m 64M -nodefaults -display none",
                      f"-device loader,file={program},cpu-num=0",
                      f"-semihosting-config enable=on,target=native,arg=prog,arg={output},arg=world")
    assert result.returncode == 7, result.stdout + result.stderr
    assert result.stdout == f"argc=3 [prog] [{output}] [world]\nread back: hello world\n"
    assert output.read_text() == "hello world\n"


def test_a_host_command_inherits_no_descriptor_of_zova(tmp_path):
    # Recording keeps the log open for the whole run; the command that the guest starts lists what it was given.
    program = build_guest(tmp_path, "semihosting/system_call.c", base=LOAD_ADDRESS)
    log, listing, command = tmp_path / "replay.log", tmp_path / "fds.txt", tmp_path / "list_fds.sh"
    command.write_text(f"#!/bin/sh\nls -l /proc/self/fd/ >{listing}\n")
    command.chmod(0o755)
    result = run_zova("-M none -cpu max -m 16M -nodefaults -display none", f"-device loader,file={program},cpu-num=0",
                      f"-icount shift=auto,rr=record,rrfile={log}",
                      f"-semihosting-config enable=on,target=native,arg=system_call,arg={command}")
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert listing.exists() and str(log) not in listing.read_text(), listing.read_text()


def test_bad_configurations_are_refused():
    result = run_zova("-M none -display none -semihosting-config target=host")
    assert result.returncode == 1
    assert "unsupported semihosting-config target=host" in result.stderr
    result = run_zova("-M none -display none -semihosting-config enable=on,chardev=nowhere")
    assert result.returncode == 1
    assert "semihosting chardev 'nowhere' not found" in result.stderr


def test_console_on_a_character_device(tmp_path):
    program = build_guest(tmp_path, "semihosting/console.c", base=LOAD_ADDRESS)
    result = run_zova("-M none -cpu max -m 16M -nodefaults -display none -chardev stdio,id=console",
                      f"-device loader,file={program},cpu-num=0",
                      "-semihosting-config enable=on,target=native,chardev=console", input="ab.")
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert result.stdout == "ready\n<a><b>\n"


@pytest.mark.skipif(not shutil.which("arm-none-eabi-gcc"), reason="needs the bare-metal cross compiler")
def test_the_thumb_halt_call_ends_the_program_with_its_status(tmp_path):
    program = build_assembly(tmp_path, GUEST_DIR / "semihosting/hlt_exit.S", flags=["-mcpu=cortex-m3", "-mthumb"],
                             base=0, arch="arm")
    result = run_zova("-M mps2-an385 -nodefaults -display none -semihosting", f"-kernel {program}", timeout=30)
    assert result.returncode == 7, result.stdout[-3000:] + result.stderr[-3000:]
