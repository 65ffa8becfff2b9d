"""The Calxeda highbank and midway boards through the test protocol: the system registers with their PLL lock bits
and their reset and power-off requests, the fixed CPU type and the firmware RAM."""

import pytest

from harness.vm import run_zova

REGS = 0xFFF3C000
SYSRAM = 0xFFF88000


def start(launch, tmp_path, board="highbank", extra=""):
    log = tmp_path / "guest.log"
    vm = launch(f"-M {board} -m 256M -nodefaults -d guest_errors -D {log} {extra}", ztest=True)
    return vm, log


@pytest.mark.parametrize("board", ["highbank", "midway"])
def test_system_registers_and_reset_request(launch, tmp_path, board):
    vm, log = start(launch, tmp_path, board)
    z = vm.ztest
    # The clock words after reset; the PLL words always report lock.
    assert [z.readl(REGS + 0x100 + 4 * n) for n in range(4)] == [0x35F20121, 0x2, 0x35F30121, 0x35F40121]
    z.writel(REGS + 0x100, 0)
    z.writel(REGS + 0x104, 0x1234)
    z.writel(REGS + 0x200, 0xCAFEF00D)
    assert z.readl(REGS + 0x100) == 0x30000000
    assert z.readl(REGS + 0x104) == 0x1234
    assert z.readl(REGS + 0x200) == 0xCAFEF00D
    # Any width reaches the whole word that holds the offset.
    z.writeb(REGS + 0x305, 0x55)
    assert z.readl(REGS + 0x304) == 0x55
    # The last half of the page stores nothing.
    z.writel(REGS + 0x800, 7)
    assert z.readl(REGS + 0x800) == 0
    z.writel(REGS + 0xF00, 2)
    assert vm.zmp.wait_event("RESET")["reason"] == "guest-reset"
    # Reset sets the clock words again and keeps the others.
    assert z.readl(REGS + 0x104) == 0x2
    assert z.readl(REGS + 0x200) == 0xCAFEF00D
    text = log.read_text()
    assert "highbank: bad write offset 0x800" in text
    assert "highbank: bad read offset 0x800" in text
    assert "highbank: bad write offset 0xf00" in text


def test_power_off_request(launch, tmp_path):
    vm, _ = start(launch, tmp_path, extra="-action shutdown=pause")
    vm.ztest.writel(REGS + 0xF04, 3)  # not the request word
    vm.ztest.writel(REGS + 0xF00, 4)  # not a request
    vm.ztest.writel(REGS + 0xF00, 3)
    assert vm.zmp.wait_event("SHUTDOWN")["reason"] == "guest-shutdown"


@pytest.mark.parametrize("board, core", [("highbank", "cortex-a9"), ("midway", "cortex-a15")])
def test_the_soc_fixes_its_cpus(launch, tmp_path, board, core):
    other = "cortex-a15" if core == "cortex-a9" else "cortex-a9"
    vm, _ = start(launch, tmp_path, board, f"-cpu {other} -smp 4")
    cpus = vm.zmp("query-cpus-fast")
    assert len(cpus) == 4
    for cpu in cpus:
        assert vm.zmp("zom-get", path=cpu["zom-path"], property="type") == f"{core}-arm-cpu"
    # The system RAM for firmware.
    vm.ztest.writel(SYSRAM + 0x7FFC, 0x600DF00D)
    assert vm.ztest.readl(SYSRAM + 0x7FFC) == 0x600DF00D


def test_firmware_errors(tmp_path):
    big = tmp_path / "big.bin"
    big.write_bytes(bytes(0x8001))
    for bios, message in [(tmp_path / "missing.bin", "Unable to find"), (big, "Unable to load")]:
        result = run_zova(f"-M highbank -nodefaults -display none -bios {bios}")
        assert result.returncode == 1
        assert f"{message} {bios}" in result.stderr
