"""The CXL host bridge, root port and switch ports in configuration space: their DVSECs, what they let software
write, the switch's CDAT over data object exchange, and the port-control bits that are logged as missing."""

import struct
import sys
from pathlib import Path

import pytest

from harness import Vm, run_zova

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_cxl_type3 import doe_entries  # noqa: E402

ECAM = 0x40_1000_0000
MACHINE = "-M virt,cxl=on -cpu cortex-a57 -m 256M -nodefaults"
HOST = "-device pxb-cxl,bus_nr=12,bus=pcie.0,id=cxl.1"


def config(bus, devfn=0):
    return ECAM + (bus << 20) + (devfn << 12)


def dvsecs(z, base, first):
    """(offset, DVSEC id) of each DVSEC in the extended capability list from `first`."""
    found, at = [], first
    while at:
        header = z.readl(base + at)
        if header & 0xFFFF == 0x23:
            assert z.readw(base + at + 4) == 0x1E98
            found.append((at, z.readw(base + at + 8)))
        at = header >> 20
    return found


def test_root_port_dvsecs_and_io_decoding():
    with Vm(MACHINE, HOST, "-device cxl-rp,port=0,bus=cxl.1,id=rp0,chassis=0,slot=1",
            "-device cxl-rp,port=1,bus=cxl.1,id=rp1,chassis=0,slot=2,io-reserve=4096", zmp=False, ztest=True) as vm:
        z = vm.ztest
        without, with_io = config(12, 0), config(12, 8)
        assert z.readl(without) == 0x7075_8086
        assert [d for d in dvsecs(z, without, 0x100) if d[0] >= 0x150] == [(0x150, 3), (0x178, 4), (0x188, 7),
                                                                            (0x19C, 8)]
        assert z.readl(without + 0x19C + 0x0C) == 0x100  # component registers in BAR 0
        for port, io in ((without, False), (with_io, True)):
            before = z.readb(port + 0x1C)
            z.writeb(port + 0x1C, 0x20)
            z.writew(port + 0x04, 0x1)
            assert (z.readb(port + 0x1C) != before) == io and (z.readw(port + 0x04) & 1 == 1) == io


def test_switch_cdat_port_control_and_dvsecs(tmp_path):
    log = tmp_path / "unimp.log"
    with Vm(MACHINE, HOST, f"-d unimp -D {log}",
            "-device cxl-rp,port=0,bus=cxl.1,id=rp0,chassis=0,slot=1",
            "-device cxl-upstream,port=2,bus=rp0,id=us0",
            "-device cxl-downstream,port=5,bus=us0,id=ds0,chassis=1,slot=3",
            "-device cxl-downstream,port=7,bus=us0,id=ds1,chassis=1,slot=4", zmp=False, ztest=True) as vm:
        z = vm.ztest
        z.writel(config(12) + 0x18, 12 | 13 << 8 | 14 << 16)
        usp = config(13)
        assert z.readl(usp) == 0xA128_19E5
        z.writel(usp + 0x18, 13 | 14 << 8 | 14 << 16)
        assert [d for d in dvsecs(z, usp, 0x100)] == [(0x148, 3), (0x170, 7), (0x184, 8)]
        assert z.readw(usp + 0x148 + 0x0A) == 0x0001
        # The DOE capability follows the DVSECs; the CDAT says the latency and bandwidth to each port.
        assert z.readl(usp + 0x1A8) & 0xFFFF == 0x2E
        entries = doe_entries(z, usp, 0x1A8)
        assert len(entries) == 3 and sum(b"".join(entries)) % 256 == 0
        for entry, (data_type, unit, value) in zip(entries[1:], ((0, 10000, 15), (3, 1000, 16))):
            assert struct.unpack_from("<BBHB3xQ", entry) == (5, 0, 32, data_type, unit)
            assert struct.unpack_from("<4H4H", entry, 16) == (0x100, 5, value, 0, 0x100, 7, value, 0)

        dsp = config(14, 0)
        assert z.readl(dsp) == 0xA129_19E5
        assert [d for d in dvsecs(z, dsp, 0x100)] == [(0x148, 3), (0x170, 7), (0x184, 4), (0x194, 8)]
        z.writew(dsp + 0x148 + 0x0C, 0x0005)
        assert z.readw(dsp + 0x148 + 0x0C) == 0x0005
        # Flex Bus port control: of the low byte, bit 1 (CXL.io enable) stays as it is.
        z.writeb(dsp + 0x170 + 0x0C, 0x00)
        assert z.readb(dsp + 0x170 + 0x0C) == 0x02
    text = log.read_text()
    assert "SBR mask control is not supported" in text and "Alt Memory & ID space is not supported" in text


def test_switch_without_downstream_ports_builds_its_table_later():
    with Vm(MACHINE, HOST, "-device cxl-rp,port=0,bus=cxl.1,id=rp0,chassis=0,slot=1",
            "-device cxl-upstream,port=2,bus=rp0,id=us0", zmp=False, ztest=True) as vm:
        z = vm.ztest
        z.writel(config(12) + 0x18, 12 | 13 << 8 | 14 << 16)
        usp = config(13)
        # No table yet: the request is refused and the mailboxes stay empty.
        for dword in (0x0002_1E98, 3, 0):
            z.writel(usp + 0x1A8 + 16, dword)
        z.writel(usp + 0x1A8 + 8, 1 << 31)
        assert z.readl(usp + 0x1A8 + 12) & (1 << 31) == 0


@pytest.mark.parametrize("arguments, message", [
    ("-M virt,cxl=on -device pxb-cxl,bus_nr=12,bus=pcie.0 -device pxb-cxl,bus_nr=12,bus=pcie.0",
     "Bus 12 is already in use"),
    ("-M virt,cxl=on -device pcie-pci-bridge,id=br -device pxb-cxl,bus_nr=12,bus=br",
     "pxb-cxl devices cannot reside on a PCI bus"),
    ("-M virt,cxl=on " + " ".join(f"-device pxb-cxl,bus_nr={16 + i},bus=pcie.0" for i in range(17)),
     "Insufficient space for pxb cxl host register space"),
])
def test_host_bridge_errors(arguments, message):
    result = run_zova(arguments, "-cpu cortex-a57 -nodefaults -display none")
    assert result.returncode == 1 and message in result.stderr, result.stderr


@pytest.mark.parametrize("ports, message", [
    ("-device cxl-upstream,port=2,bus=rp0,id=us0 -device cxl-downstream,port=5,bus=us0,chassis=1,slot=3 "
     "-device cxl-downstream,port=6,bus=us0,chassis=1,slot=3", "Can't add chassis slot, error"),
    ("-device cxl-upstream,port=2,bus=rp0,id=us0,cdat=/nonexistent/cdat.bin", "CDAT: Unable to open file"),
])
def test_switch_port_errors(ports, message):
    result = run_zova(MACHINE, HOST, "-display none -device cxl-rp,port=0,bus=cxl.1,id=rp0,chassis=0,slot=1", ports)
    assert result.returncode == 1 and message in result.stderr, result.stderr
