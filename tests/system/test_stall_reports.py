"""A wait on a guest that times out fails with what zova was doing: where each vCPU stood over a few seconds, the
run state, the host stack of every thread and a Linux guest's own backtraces, also kept in a file."""

import os
import re
import shutil
import signal

import pytest
from harness import LinuxVm, Vm
from harness import vm as vm_module
from harness.guests import build_assembly, build_guest, run_while_working, symbols

DEBUGGER = shutil.which("gdb") or shutil.which("gdb-multiarch")
LOAD_ADDRESS = 0x4020_0000

# A program that sets its link register and then loops on one instruction, at the load address plus 4.
SPINS = {
    "aarch64": ("cortex-a57", "mov x30, #0x1234", "X30"),
    "arm": ("cortex-a15", "mov r14, #0x1200", "R14"),
}


@pytest.fixture(autouse=True)
def reports(tmp_path, monkeypatch):
    monkeypatch.setattr(vm_module, "STALL_REPORTS", tmp_path)
    return tmp_path


def check_report(failure, reports, reason):
    """The failure begins with the wait's own reason and ends with the file that holds it whole."""
    text = str(failure.value)
    assert text.startswith(reason), text[:2000]
    kept = re.search(r"\n--- kept in (.*)$", text)
    assert kept, text[-2000:]
    path = reports / os.path.basename(kept[1])
    assert path.read_bytes().decode() == text[:kept.start()]
    test = os.environ["PYTEST_CURRENT_TEST"].split("::")[-1].split(" ")[0]
    assert path.name.startswith(f"test_stall_reports.py_{test}")
    assert re.search(r"--- run state ---\n.*", text)
    if DEBUGGER:
        assert re.search(r"--- threads ---\n(.|\n)*Thread \d+ .*\n#0 ", text), text[-4000:]
    return text


@pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc") or not shutil.which("arm-none-eabi-gcc"),
                    reason="needs the cross compilers")
@pytest.mark.parametrize("arch, wait", [("aarch64", "output"), ("arm", "exit")])
def test_a_guest_that_loops_shows_its_loop(arch, wait, tmp_path, reports):
    cpu, set_link, link = SPINS[arch]
    source = tmp_path / "spin.S"
    source.write_text(f".global _start\n_start:\n    {set_link}\nspin:\n    b spin\n")
    program = build_assembly(tmp_path, source, base=LOAD_ADDRESS, arch=arch)
    with Vm(f"-M virt -cpu {cpu} -m 64M -kernel {program}", serial=True) as vm:
        with pytest.raises(AssertionError) as failure:
            if wait == "output":
                vm.serial.expect("never printed", timeout=1)
            else:
                vm.wait(timeout=1)
    text = check_report(failure, reports, "timed out while waiting for 'never printed'" if wait == "output"
                        else "zova did not exit")
    assert '"status": "running"' in text
    value = int(set_link.rsplit("#", 1)[1], 16)
    samples = re.findall(r"^(\d): CPU#0 PC=([0-9a-f]+) LR=([0-9a-f]+) ", text, re.M)
    assert [int(sample) for sample, _, _ in samples] == list(range(5)), text[:4000]
    assert all(int(pc, 16) == LOAD_ADDRESS + 4 and int(lr, 16) == value for _, pc, lr in samples), samples
    assert re.search(rf"{link}=0*{value:x}\b", text)


def test_a_monitor_that_does_not_answer_leaves_the_reason_and_the_stacks(reports):
    with Vm("-M virt -cpu cortex-a57 -m 64M") as vm:
        vm.process.send_signal(signal.SIGSTOP)
        try:
            with pytest.raises(AssertionError) as failure:
                vm.zmp.request({"execute": "query-status"}, timeout=1)
        finally:
            vm.process.send_signal(signal.SIGCONT)
    text = check_report(failure, reports, "timed out while waiting for")
    assert "the monitor did not answer" in text


def test_a_guest_command_that_outlasts_its_timeout(reports):
    with LinuxVm("-M virt -cpu cortex-a57 -m 512M") as vm:
        with pytest.raises(AssertionError) as failure:
            vm.run("sleep 60", timeout=2)
    text = check_report(failure, reports, "timed out while waiting for")
    assert '"status": "running"' in text
    assert re.search(r"^4: CPU#0 PC=[0-9a-f]{16} LR=[0-9a-f]{16} PSTATE=\w+ \S+ EL\dh", text, re.M), text[:4000]
    guest = text.split("--- the guest, asked with sysrq 8, l, w ---\n")[1].split("\ncommand: ")[0]
    assert re.search(r"Show backtrace of all active CPUs(.|\n)*Call trace:(.|\n)*Show Blocked State", guest), guest
    assert "sleep 60" in text.split("--- console ---")[1]


# A program that adds to its work ten times a second of the guest's clock for two seconds, and then either ends or
# goes on without adding to it.
WORKER = r"""
#include "guest.h"

volatile uint64_t work;

static uint64_t ticks(void) {
    uint64_t now;
    __asm__ volatile("isb\n\tmrs %0, cntvct_el0" : "=r"(now));
    return now;
}

int main(void) {
    uint64_t frequency;
    __asm__("mrs %0, cntfrq_el0" : "=r"(frequency));
    for (int step = 0; step < 20; step++) {
        for (const uint64_t from = ticks(); ticks() - from < frequency / 10;) {
        }
        work++;
    }
    while (STOPS) {
    }
    print("worked\n");
    return 0;
}
"""


@pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")
@pytest.mark.parametrize("stops", [False, True])
def test_a_program_runs_for_as_long_as_it_works_and_fails_once_its_work_stands_still(stops, tmp_path, reports):
    source = tmp_path / "worker.c"
    source.write_text(WORKER)
    program = build_guest(tmp_path, source, flags=[f"-DSTOPS={int(stops)}"])
    arguments = (f"-M virt -cpu cortex-a57 -m 64M -nodefaults -chardev stdio,id=out",
                 f"-semihosting-config enable=on,target=native,chardev=out -kernel {program}")
    if not stops:
        status, output = run_while_working(symbols(program)["work"], *arguments, timeout=1)
        assert status == 0, output
        assert "worked\n" in output
        return
    with pytest.raises(AssertionError) as failure:
        run_while_working(symbols(program)["work"], *arguments, timeout=1)
    text = check_report(failure, reports, "the program's work stood still at 20")
    assert '"status": "running"' in text
