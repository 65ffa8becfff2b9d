"""The Xilinx boards from bare-metal programs that print on their Cadence UART and use their timers, interrupt
controllers and DMA."""

import shutil

import pytest
from harness.guests import build_guest
from harness.vm import Vm, run_zova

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


@pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")
def test_zcu102_displayport_shows_a_frame_from_the_dma(tmp_path):
    program = build_guest(tmp_path, "xilinx/zcu102_dp.c", base=0x100000)
    wav = tmp_path / "out.wav"
    with Vm("-M xlnx-zcu102 -m 1G -nodefaults", "-semihosting-config enable=on,target=native",
            f"-audiodev wav,id=snd,path={wav}", f"-kernel {program}") as vm:
        shot = tmp_path / "shot.ppm"
        # Each row: 32 red pixels, then 32 blue ones.
        picture = (bytes([255, 0, 0]) * 32 + bytes([0, 0, 255]) * 32) * 32
        # Each screen dump refreshes the display, which fetches the frame once the guest has set it up.
        for _ in range(1000):
            assert vm.zmp("screendump", filename=str(shot)) == {}
            magic, size, depth, pixels = shot.read_bytes().split(b"\n", 3)
            if pixels == picture:
                break
        assert (magic, size, depth) == (b"P6", b"64 32", b"255"), vm.output
        assert pixels == picture, vm.output
        assert "dp: dpcd 10 14 04\n" in vm.output
        assert "dp: edid 00 ff ff ff ff ff ff 00\n" in vm.output

        # The samples are played unchanged, and the fetch starts again after the last descriptor.
        played = b"".join((0x1000 + i).to_bytes(2, "little") for i in range(5000))
        for _ in range(100000):
            vm.zmp("query-status")
            if wav.read_bytes().count(played) >= 2:
                break
        assert wav.read_bytes().count(played) >= 2, vm.output
