"""The generic PCI Express host of the virt board: what its memory and I/O windows do where no BAR is."""

import pytest

MMIO = 0x1000_0000  # the 32-bit memory window
PIO = 0x3EFF_0000  # the I/O window


@pytest.mark.parametrize("allow", ["on", "off"])
def test_accesses_that_no_bar_claims(launch, allow):
    vm = launch(f"-M virt -cpu cortex-a57 -m 128M -nodefaults -global gpex-pcihost.allow-unmapped-accesses={allow}",
                "-d unimp,guest_errors", zmp=False, ztest=True)
    z = vm.ztest
    for address in (MMIO + 0x1234_0000, PIO + 0x100):
        z.writel(address, 0x1234_5678)
        if allow == "on":
            # All ones, and the write went nowhere.
            assert z.readl(address) == 0xFFFF_FFFF
            assert z.readb(address + 1) == 0xFF
        else:
            z.readl(address)
    # Without the windows they are accesses to nothing, which the memory core reports.
    unassigned = f"Invalid read at addr {MMIO + 0x1234_0000:#X}, size 4".replace("0X", "0x")
    assert (unassigned in vm.output) == (allow == "off"), vm.output[-2000:]
