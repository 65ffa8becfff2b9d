"""CXL on the virt board: a CXL host bridge with a root port and a type-3 memory device behind a fixed memory
window. The firmware's part is played here: bus numbers, bridge windows and BARs through ECAM, then the HDM
decoders through the component registers, after which guest accesses in the window reach the device's memory.
The CEDT and the host bridge's _OSC are checked with the ACPI tools."""

import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from harness import Vm, run_zova

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_acpi import FwCfg, disassemble, run_loader, tables_of  # noqa: E402

ECAM = 0x40_1000_0000
MMIO = 0x1000_0000
GiB = 1 << 30
HDM = 0x1000 + 0x110  # the HDM decoder capability in a component register block

CXL_MACHINE = ("-M virt,cxl=on,cxl-fmw.0.targets.0=cxl.1,cxl-fmw.0.size=4G,"
               "cxl-fmw.0.interleave-granularity=4k -cpu cortex-a57 -m 256M -nodefaults")
CXL_DEVICES = ("-object memory-backend-file,id=cxl-mem,size=256M,mem-path={mem},share=on "
               "-object memory-backend-ram,id=cxl-lsa,size=64K "
               "-device pxb-cxl,bus_nr=12,bus=pcie.0,id=cxl.1 "
               "-device cxl-rp,port=3,bus=cxl.1,id=rp0,chassis=0,slot=2 "
               "-device cxl-type3,bus=rp0,memdev=cxl-mem,lsa=cxl-lsa,id=pmem0")


def config(bus, devfn=0):
    return ECAM + (bus << 20) + (devfn << 12)


def cedt_of(tables):
    cedt, structures, at = tables["CEDT"], [], 36
    while at < len(tables["CEDT"]):
        length = struct.unpack_from("<H", cedt, at + 2)[0]
        structures.append(cedt[at:at + length])
        at += length
    return structures


def commit(z, block, base, size, target_list=0, ways=0, granularity=0):
    """Programs decoder 0 of a component register block and commits it; `ways` and `granularity` are encoded."""
    z.writel(block + HDM + 0x10, base & 0xFFFF_FFFF)
    z.writel(block + HDM + 0x14, base >> 32)
    z.writel(block + HDM + 0x18, size & 0xFFFF_FFFF)
    z.writel(block + HDM + 0x1C, size >> 32)
    z.writel(block + HDM + 0x24, target_list)
    z.writel(block + HDM + 0x20, 1 << 9 | ways << 4 | granularity)
    assert z.readl(block + HDM + 0x20) & (1 << 10)


@pytest.fixture
def cxl_vm(tmp_path):
    mem = tmp_path / "cxl.mem"
    with Vm(CXL_MACHINE, CXL_DEVICES.format(mem=mem), zmp=False, ztest=True) as vm:
        vm.mem = mem
        yield vm


def enumerate_like_firmware(z):
    # The root port on the host bridge's bus 12 leads to bus 13, whose window holds the device's BAR 0.
    rp = config(12)
    assert z.readl(rp) == 0x7075_8086
    z.writel(rp + 0x18, 12 | 13 << 8 | 13 << 16)
    z.writew(rp + 0x20, MMIO >> 16)
    z.writew(rp + 0x22, (MMIO + 0xF_FFFF) >> 16)
    z.writew(rp + 0x04, 0x6)
    dev = config(13)
    assert z.readl(dev) == 0x0D93_8086
    z.writel(dev + 0x10, MMIO | 0x4)
    z.writel(dev + 0x14, 0)
    z.writew(dev + 0x04, 0x2)
    return rp, dev


def test_window_accesses_reach_the_device_through_the_decoders(cxl_vm):
    z = cxl_vm.ztest
    rp, _ = enumerate_like_firmware(z)
    tables = tables_of(run_loader(FwCfg(z)))
    chbs, cfmws = cedt_of(tables)
    host_regs = struct.unpack_from("<Q", chbs, 16)[0]
    window = struct.unpack_from("<Q", cfmws, 8)[0]
    # The root port's own component registers have five capabilities; so has the host bridge.
    assert z.readl(host_regs + 0x1000) >> 24 == 5
    assert (z.readl(host_regs + HDM) >> 4) & 0xF == 8

    # Before the decoders are committed a read finds nothing (the test protocol sees 0 for the failed access)
    # and a write goes nowhere.
    z.writeq(window, 0x1122_3344_5566_7788)
    assert z.readq(window) == 0

    commit(z, host_regs, window, 4 * GiB, target_list=3)  # root port 3
    commit(z, MMIO, window, 256 << 20)
    z.writeq(window + 0x1000, 0x1122_3344_5566_7788)
    z.write(window + 0x123, b"written through the window")
    assert z.readq(window + 0x1000) == 0x1122_3344_5566_7788
    assert z.read(window + 0x123, 26) == b"written through the window"
    # Beyond the device's decoder nothing answers.
    z.writel(window + (256 << 20), 0xFFFF_FFFF)
    assert z.readl(window + (256 << 20)) == 0
    data = cxl_vm.mem.read_bytes()
    assert data[0x1000:0x1008] == struct.pack("<Q", 0x1122_3344_5566_7788) and data[0:8] == bytes(8)


def test_window_accesses_reach_a_device_behind_a_switch(tmp_path):
    # Root port 3, then the switch's upstream port and its downstream port 5, and the device below that.
    devices = CXL_DEVICES.format(mem=tmp_path / "cxl.mem").replace(
        "-device cxl-type3,bus=rp0,",
        "-device cxl-upstream,port=2,bus=rp0,id=us0 -device cxl-downstream,port=5,bus=us0,id=ds0,chassis=1,slot=3 "
        "-device cxl-type3,bus=ds0,")
    with Vm(CXL_MACHINE, devices, zmp=False, ztest=True) as vm:
        z = vm.ztest
        usp_regs = MMIO + 0x10_0000
        for bus, secondary, limit in ((12, 13, MMIO + 0x1F_FFFF), (13, 14, MMIO + 0xF_FFFF), (14, 15, MMIO + 0xF_FFFF)):
            bridge = config(bus)
            z.writel(bridge + 0x18, bus | secondary << 8 | 15 << 16)
            z.writew(bridge + 0x20, MMIO >> 16)
            z.writew(bridge + 0x22, limit >> 16)
            z.writew(bridge + 0x04, 0x6)
        for bus, bar in ((13, usp_regs), (15, MMIO)):
            z.writel(config(bus) + 0x10, bar | 0x4)
            z.writel(config(bus) + 0x14, 0)
            z.writew(config(bus) + 0x04, 0x6)
        chbs, cfmws = cedt_of(tables_of(run_loader(FwCfg(z))))
        host_regs, window = struct.unpack_from("<Q", chbs, 16)[0], struct.unpack_from("<Q", cfmws, 8)[0]
        commit(z, host_regs, window, 4 * GiB, target_list=3)
        commit(z, MMIO, window, 256 << 20)
        # Until the switch's decoder is committed it routes nowhere.
        z.writeq(window + 0x2000, 0x0102_0304_0506_0708)
        assert z.readq(window + 0x2000) == 0
        commit(z, usp_regs, window, 4 * GiB, target_list=5)
        z.writeq(window + 0x2000, 0x0102_0304_0506_0708)
        assert z.readq(window + 0x2000) == 0x0102_0304_0506_0708
    assert (tmp_path / "cxl.mem").read_bytes()[0x2000:0x2008] == struct.pack("<Q", 0x0102_0304_0506_0708)


def test_an_interleaved_device_takes_its_share_of_the_window(cxl_vm):
    z = cxl_vm.ztest
    enumerate_like_firmware(z)
    chbs, cfmws = cedt_of(tables_of(run_loader(FwCfg(z))))
    host_regs, window = struct.unpack_from("<Q", chbs, 16)[0], struct.unpack_from("<Q", cfmws, 8)[0]
    commit(z, host_regs, window, 4 * GiB, target_list=3)
    commit(z, MMIO, window, 512 << 20, ways=1)  # two ways of 256 bytes
    z.write(window + 0x200, b"A" * 0x100)
    z.write(window + 0x000, b"B" * 0x100)
    data = cxl_vm.mem.read_bytes()
    # The selector bit (bit 8) is not part of the device's address.
    assert data[0x100:0x200] == b"A" * 0x100 and data[0:0x100] == b"B" * 0x100


def test_cedt_and_host_bridge_describe_the_machine(cxl_vm, tmp_path):
    z = cxl_vm.ztest
    enumerate_like_firmware(z)
    tables = tables_of(run_loader(FwCfg(z)))
    chbs, cfmws = cedt_of(tables)
    assert struct.unpack_from("<BBHII", chbs) == (0, 0, 32, 12, 1)
    assert struct.unpack_from("<Q", chbs, 24) == (0x10000,)
    kind, _, length, _, base, size, ways, arithmetic, _, gran, restrictions, qtg, target = \
        struct.unpack_from("<BBHIQQBBHIHHI", cfmws)
    assert (kind, length, size, ways, gran, restrictions, target) == (1, 40, 4 * GiB, 0, 4, 0x0F, 12)
    assert base % (256 << 20) == 0

    # The compiler's disassembler accepts both; older ones show the CEDT's body as raw bytes.
    texts = disassemble(tmp_path, {"CEDT": tables["CEDT"], "DSDT": tables["DSDT"]})
    assert '"CEDT"' in texts["CEDT"] or "[CEDT]" in texts["CEDT"]
    dsdt = texts["DSDT"]
    assert "Device (PC0C)" in dsdt and '"ACPI0016"' in dsdt and "Method (_OSC, 4" in dsdt
    # The main host bridge gives up the CXL host bridge's buses.
    assert "0x000B,             // Range Maximum" in dsdt

    paths = []
    for signature in ("DSDT", "FACP"):
        path = tmp_path / f"{signature.lower()}.dat"
        path.write_bytes(tables[signature])
        paths.append(str(path))
    # The _OSC as an operating system calls it: the PCI host bridge UUID, revision 1, every control asked for.
    pci_uuid = "5B 4D DB 33 F7 1F 1C 40 96 57 74 41 C0 3D D7 66"
    command = f"Execute \\_SB.PC0C._OSC ({pci_uuid}) 1 3 (00 00 00 00 00 00 00 00 FF 00 00 00)"
    result = subprocess.run(["acpiexec", "-b", command, *paths], capture_output=True, text=True, timeout=60)
    out = result.stdout + result.stderr
    assert result.returncode == 0, out
    # CDW1 says the capabilities were masked; CDW3 keeps the five granted controls.
    assert "0000: 10 00 00 00 00 00 00 00 1F 00 00 00" in out, out
    # With the CXL host bridge UUID the CXL control dword grants memory error reporting.
    cxl_uuid = "0B D5 F2 68 69 C4 8A 4D BD 3D 94 1A 10 3F D3 FC"
    command = f"Execute \\_SB.PC0C._OSC ({cxl_uuid}) 1 5 (00 00 00 00 00 00 00 00 1F 00 00 00 00 00 00 00 00 00 00 00)"
    result = subprocess.run(["acpiexec", "-b", command, *paths], capture_output=True, text=True, timeout=60)
    out = result.stdout + result.stderr
    assert result.returncode == 0, out
    assert "0000: 00 00 00 00 00 00 00 00 1F 00 00 00 00 00 00 00" in out and "0010: 01 00 00 00" in out, out


@pytest.mark.parametrize("machine, message", [
    ("cxl=on,cxl-fmw.0.targets.0=cxl.1,cxl-fmw.0.size=0x18000000",
     "Size of a CXL fixed memory window must my a multiple of 256MiB"),
    ("cxl=on,cxl-fmw.0.targets.0=a,cxl-fmw.0.targets.1=b,cxl-fmw.0.targets.2=c,cxl-fmw.0.targets.3=d,"
     "cxl-fmw.0.targets.4=e,cxl-fmw.0.size=4G", "Interleave ways: 5 not supported"),
    ("cxl=on,cxl-fmw.0.targets.0=cxl.1,cxl-fmw.0.size=4G,cxl-fmw.0.interleave-granularity=3000",
     "Interleave granularity: 3000 invalid"),
    ("cxl=on,cxl-fmw.0.targets.0=nowhere,cxl-fmw.0.size=4G", "Could not resolve CXLFM target nowhere"),
    ("cxl=off", "CXL host bridges present, but cxl=off"),
    # Too large for the address space, once by itself and once so large that the sum wraps past zero.
    ("cxl=on,cxl-fmw.0.targets.0=cxl.1,cxl-fmw.0.size=16T",
     "CXL fixed memory windows do not fit in the guest's physical address space"),
    ("cxl=on,cxl-fmw.0.targets.0=cxl.1,cxl-fmw.0.size=0xFFFFFFFF00000000",
     "CXL fixed memory windows do not fit in the guest's physical address space"),
])
def test_configuration_errors(machine, message):
    devices = "-device pxb-cxl,bus_nr=12,bus=pcie.0,id=cxl.1" if "nowhere" not in machine else ""
    if machine == "cxl=off":
        devices = "-device pxb-cxl,bus_nr=12,bus=pcie.0,id=cxl.1"
    result = run_zova(f"-M virt,{machine} -cpu cortex-a57 -nodefaults -display none", devices)
    assert result.returncode == 1 and message in result.stderr, result.stderr


pytestmark = pytest.mark.skipif(not shutil.which("iasl") or not shutil.which("acpiexec"),
                                reason="needs the ACPI tools")


def test_linux_drives_the_memory_device_through_its_mailbox():
    from harness import LinuxVm, guest_image
    image = guest_image(modules=["cxl_pci", "cxl_mem"])
    with LinuxVm("-M virt -cpu cortex-a57 -m 512M -object memory-backend-ram,id=cxl-mem,size=256M",
                 "-object memory-backend-ram,id=cxl-lsa,size=64K -device pcie-root-port,id=rp,chassis=1",
                 "-device cxl-type3,bus=rp,memdev=cxl-mem,lsa=cxl-lsa,sn=0x1234", image=image) as vm:
        # The driver read the register locator, then identified the device and its partitions by mailbox.
        memdev = "/sys/bus/cxl/devices/mem0"
        assert vm.run(f"cat {memdev}/firmware_version") == "KTRX VERSION 00"
        assert vm.run(f"cat {memdev}/pmem/size") == "0x10000000"
        assert vm.run(f"cat {memdev}/ram/size") == "0x0"
        assert vm.run(f"cat {memdev}/label_storage_size") == "65536"
        assert vm.run(f"cat {memdev}/serial") == "0x1234"
        assert "cxl_pci" in vm.run("ls /sys/bus/pci/drivers")


def test_a_window_interleaves_over_two_host_bridges(tmp_path):
    mems = [tmp_path / f"cxl{i}.mem" for i in range(2)]
    devices = []
    for i, (bus, mem) in enumerate(zip((12, 20), mems)):
        devices.append(f"-object memory-backend-file,id=mem{i},size=256M,mem-path={mem},share=on "
                       f"-object memory-backend-ram,id=lsa{i},size=4K "
                       f"-device pxb-cxl,bus_nr={bus},bus=pcie.0,id=cxl.{i} "
                       f"-device cxl-rp,port=0,bus=cxl.{i},id=rp{i},chassis={i},slot=1 "
                       f"-device cxl-type3,bus=rp{i},memdev=mem{i},lsa=lsa{i}")
    machine = ("-M virt,cxl=on,cxl-fmw.0.targets.0=cxl.0,cxl-fmw.0.targets.1=cxl.1,cxl-fmw.0.size=8G,"
               "cxl-fmw.0.interleave-granularity=4k -cpu cortex-a57 -m 256M -nodefaults")
    with Vm(machine, *devices, zmp=False, ztest=True) as vm:
        z = vm.ztest
        for i, bus in enumerate((12, 20)):
            bar = MMIO + i * 0x10_0000
            rp = config(bus)
            z.writel(rp + 0x18, bus | (bus + 1) << 8 | (bus + 1) << 16)
            z.writew(rp + 0x20, bar >> 16)
            z.writew(rp + 0x22, (bar + 0xF_FFFF) >> 16)
            z.writew(rp + 0x04, 0x6)
            dev = config(bus + 1)
            z.writel(dev + 0x10, bar | 0x4)
            z.writel(dev + 0x14, 0)
            z.writew(dev + 0x04, 0x2)
        structures = cedt_of(tables_of(run_loader(FwCfg(z))))
        hosts = {struct.unpack_from("<I", s, 4)[0]: struct.unpack_from("<Q", s, 16)[0] for s in structures
                 if s[0] == 0}
        cfmws = next(s for s in structures if s[0] == 1)
        window = struct.unpack_from("<Q", cfmws, 8)[0]
        assert cfmws[24] == 1 and struct.unpack_from("<2I", cfmws, 36) == (12, 20)  # two ways, in order
        for i, bus in enumerate((12, 20)):
            commit(z, hosts[bus], window, 8 * GiB)
            # Each device sees every other 4 KiB of the window: two ways of granularity 4096.
            commit(z, MMIO + i * 0x10_0000, window, 512 << 20, ways=1, granularity=4)
        z.write(window, b"first")
        z.write(window + 4096, b"second")
        z.write(window + 8192, b"third")
    assert mems[0].read_bytes()[:5] == b"first" and mems[0].read_bytes()[4096:4101] == b"third"
    assert mems[1].read_bytes()[:6] == b"second"
