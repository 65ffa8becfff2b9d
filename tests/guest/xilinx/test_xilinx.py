"""The Xilinx boards from bare-metal programs that print on their Cadence UART and use their timers, interrupt
controllers and DMA."""

import shutil

import pytest
from harness.guests import build_guest
from harness.vm import run_zova

pytestmark = pytest.mark.skipif(not shutil.which("arm-none-eabi-gcc"), reason="needs the cross compiler")


def test_zynq_uart_timer_dma_adc_and_spi_flash(tmp_path):
    program = build_guest(tmp_path, "xilinx/zynq.c", arch="arm", flags=["-mcpu=cortex-a9"], base=0x100000)
    result = run_zova("-M xilinx-zynq-a9 -m 256M -nodefaults -display none -serial stdio",
                      "-semihosting-config enable=on,target=native", f"-kernel {program}", timeout=60)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert "zynq: uart\nzynq: timer\nzynq: dma\nzynq: xadc\nzynq: spi flash\nzynq checks passed\n" in result.stdout


@pytest.mark.parametrize("options, message", [
    ("-m 2049M", "RAM size more than 2 GiB is not supported"),
    ("-smp 2", "Invalid SMP CPUs 2"),
])
def test_zynq_refuses_what_the_board_cannot_hold(options, message):
    result = run_zova(f"-M xilinx-zynq-a9 {options} -nodefaults -display none")
    assert result.returncode == 1
    assert message in result.stderr
