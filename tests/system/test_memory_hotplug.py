"""Memory devices on virt: DIMMs plugged and ejected through the event device's registers and described by the
ACPI tables, NVDIMMs in the tables too, and virtio-mem growing and shrinking Debian's Linux."""

import struct
import subprocess

import pytest

from system import test_acpi as acpi
from harness.guests import LinuxVm, guest_image
from harness.vm import Vm, run_zova
from harness.waiting import wait_for_migration

MEMHP = 0x09070000  # the memory hot-plug registers
GED = 0x09080000
DEVICE_MEMORY = 0x80000000  # the first GiB boundary above 256 MiB of RAM at 1 GiB
MEMORY = "-m 256M,slots=4,maxmem=2G -object memory-backend-ram,id=m0,size=128M"


@pytest.fixture
def firmware_file(tmp_path):
    # Never run: under the test protocol no guest code executes, but the board builds as for firmware.
    path = tmp_path / "firmware.bin"
    path.write_bytes(b"\0" * 4096)
    return path


def slot(vm, number):
    """Address, size, node and flags of a slot, as the guest's methods read them."""
    vm.ztest.writel(MEMHP, number)
    read = vm.ztest.readl
    return (read(MEMHP) | read(MEMHP + 4) << 32, read(MEMHP + 8) | read(MEMHP + 12) << 32, read(MEMHP + 16),
            vm.ztest.readb(MEMHP + 0x14))


def test_dimms_plug_and_eject_through_the_event_device(firmware_file):
    with Vm(f"-M virt -cpu cortex-a57 -nodefaults -bios {firmware_file} {MEMORY} "
            "-object memory-backend-ram,id=m1,size=256M -device pc-dimm,id=d0,memdev=m0", ztest=True) as vm:
        # Present from the start: enabled, nothing to tell the guest.
        assert slot(vm, 0) == (DEVICE_MEMORY, 128 << 20, 0, 1)
        assert slot(vm, 1) == (0, 0, 0, 0)
        assert vm.ztest.readl(GED) == 0

        vm.zmp("device_add", driver="pc-dimm", id="d1", memdev="m1", node=0)
        assert vm.ztest.readl(GED) == 1
        # First fit, after the DIMM already there.
        assert slot(vm, 1) == (DEVICE_MEMORY + (128 << 20), 256 << 20, 0, 3)
        vm.ztest.writeb(MEMHP + 0x14, 6)  # the insertion bit wins over the removal bit
        assert slot(vm, 1)[3] == 1
        assert vm.zmp("query-memory-size-summary") == {"base-memory": 256 << 20, "plugged-memory": 384 << 20}

        # The guest reports on the slot, then takes the removal request and ejects the DIMM.
        vm.ztest.writel(MEMHP, 1)
        vm.ztest.writel(MEMHP + 4, 0x103)
        vm.ztest.writel(MEMHP + 8, 0x80)
        info = vm.zmp.wait_event("ACPI_DEVICE_OST")["info"]
        assert info == {"device": "d1", "slot": "1", "slot-type": "DIMM", "source": 0x103, "status": 0x80}
        assert info in vm.zmp("query-acpi-ospm-status")
        vm.zmp("device_del", id="d1")
        assert vm.ztest.readl(GED) == 1
        assert slot(vm, 1)[3] == 5
        vm.ztest.writeb(MEMHP + 0x14, 4)
        vm.ztest.writeb(MEMHP + 0x14, 8)
        vm.zmp.wait_event("DEVICE_DELETED", device="d1")
        assert slot(vm, 1) == (0, 0, 0, 0)
        assert [dev["data"]["id"] for dev in vm.zmp("query-memory-devices")] == ["d0"]

        # A slot out of range reads 0 and keeps the selector; other offsets read all ones.
        vm.ztest.writel(MEMHP, 0x10)
        assert vm.ztest.readl(MEMHP) == 0
        vm.ztest.writel(MEMHP, 0)
        assert vm.ztest.readw(MEMHP + 0x16) == 0xffff
        # Ejecting an empty slot does nothing.
        vm.ztest.writel(MEMHP, 2)
        vm.ztest.writeb(MEMHP + 0x14, 8)
        assert len(vm.zmp("query-memory-devices")) == 1


@pytest.mark.parametrize("options, message", [
    ("-device pc-dimm,memdev=m0,addr=0x80100000", "address must be aligned to 0x200000 bytes"),
    ("-device pc-dimm,memdev=m0,slot=5", "invalid slot number 5, valid range is [0-3]"),
    ("-device pc-dimm,memdev=m0 -device pc-dimm,memdev=m0", "can't use already busy memdev: m0"),
    ("-device pc-dimm,memdev=m0,node=1", "'DIMM property node has value 1' which exceeds the number of numa nodes: 1"),
    ("-object memory-backend-ram,id=big,size=2G -device pc-dimm,memdev=big",
     "not enough space, currently 0x0 in use of total space for memory devices 0x70000000"),
    ("-object memory-backend-ram,id=m1,size=128M -device pc-dimm,id=a,memdev=m0 "
     "-device pc-dimm,memdev=m1,addr=0x80000000", "address range conflicts with memory device id='a'"),
    ("-device nvdimm,memdev=m0", "nvdimm is not enabled: add 'nvdimm=on' to '-M'"),
    ("-object memory-backend-ram,id=m1,size=128M -device pc-dimm,memdev=m0,slot=2 -device pc-dimm,memdev=m1,slot=2",
     "slot 2 is busy"),
    ("-M nvdimm=on -device nvdimm,memdev=m0,label-size=64K",
     "Property 'nvdimm.label-size' (0x10000) is required at least 0x20000"),
    ("-M nvdimm=on -object memory-backend-ram,id=tiny,size=2M -device nvdimm,memdev=tiny,label-size=2M",
     "the size of memdev tiny (0x200000) is too small to contain nvdimm label (0x200000) and aligned PMEM"),
    ("-device pc-dimm,memdev=m0,addr=0xfffffffff8000000",
     "can't add memory device [0xfffffffff8000000:0x8000000], usable range for memory devices "
     "[0x80000000:0x170000000]"),
    ("-object memory-backend-ram,id=m1,size=128M -device pc-dimm,memdev=m0 -device pc-dimm,memdev=m1 -m slots=1",
     "no free slots available"),
], ids=["unaligned", "slot", "busy", "node", "space", "conflict", "nvdimm-off", "slot-busy", "label", "small", "wraps",
        "no-free-slot"])
def test_dimms_that_are_refused(firmware_file, options, message):
    result = run_zova(f"-M virt -cpu cortex-a57 -nodefaults -display none -bios {firmware_file} {MEMORY} {options}",
                      timeout=30)
    assert result.returncode == 1 and message in result.stderr, result.stderr


def test_a_dimm_needs_the_event_device():
    result = run_zova(f"-M virt -cpu cortex-a57 -nodefaults -display none {MEMORY} -device pc-dimm,memdev=m0",
                      timeout=30)
    assert result.returncode == 1 and "memory hotplug is not enabled: missing acpi-ged device" in result.stderr


def test_tables_describe_dimm_slots_and_nvdimms(firmware_file, tmp_path):
    tables = acpi.read_tables(f"-bios {firmware_file} -M nvdimm=on -m 256M,slots=2,maxmem=2G "
                              "-object memory-backend-ram,id=m0,size=130M "
                              "-device nvdimm,id=nv0,memdev=m0,label-size=128K,unarmed=on")
    assert {"SSDT", "NFIT"} <= tables.keys()
    texts = acpi.disassemble(tmp_path, tables)
    dsdt = texts["DSDT"]
    for name in ("MHPD", "MHPC", "MP00", "MP01", "MSCN", "MCRS", "MEJ0", "\\_SB.MHPC.MSCN ()", "\\_SB.NVDR"):
        assert name in dsdt, name
    assert "MP02" not in dsdt
    ssdt = texts["SSDT"]
    for name in ("NVDR", "ACPI0012", "NCAL", "RFIT", "_FIT", "NV00", "NV01", "_LSI", "_LSR", "_LSW", "MEMA"):
        assert name in ssdt, name
    nfit = texts["NFIT"]
    # The persistent-memory range at the start of device memory, as long as the DIMM's "size".
    assert "Region Type GUID : 66F0D379-B4F3-4074-AC43-0D3318B78CDB" in nfit
    assert "Address Range Base : 0000000080000000" in nfit and "Address Range Length : 0000000008200000" in nfit
    assert "Device not armed : 1" in nfit and "Serial Number : 00123456" in nfit
    paths = []
    for signature in ("DSDT", "SSDT", "FACP", "APIC"):
        path = tmp_path / f"{signature.lower()}.dat"
        path.write_bytes(tables[signature])
        paths.append(str(path))
    result = subprocess.run(["acpiexec", "-b", "Namespace", *paths], capture_output=True, text=True, timeout=60)
    out = result.stdout + result.stderr
    assert result.returncode == 0 and "MP01" in out and "NV01" in out and "AE_" not in out.replace("AE_OK", ""), out


def wait_for_memtotal(vm, test):
    vm.run_until(f"[ $(awk '/MemTotal/ {{print $2}}' /proc/meminfo) {test} ]",
                 lambda: f"MemTotal is {vm.run('grep MemTotal /proc/meminfo')}", timeout=60)


def test_virtio_mem_grows_and_shrinks_the_guest():
    image = guest_image(modules=["virtio_pci", "virtio_mem"])
    with LinuxVm("-M virt -cpu cortex-a57 -m 512M,maxmem=2G -object memory-backend-ram,id=vm0,size=1G "
                 "-device pcie-root-port,id=rp,chassis=1,slot=1 "
                 "-device virtio-mem-pci,id=vmem0,bus=rp,memdev=vm0,requested-size=256M", image=image,
                 append="console=ttyAMA0 memhp_default_state=online_movable") as vm:
        vm.zmp.wait_event("MEMORY_DEVICE_SIZE_CHANGE", id="vmem0", size=256 << 20, timeout=60)
        wait_for_memtotal(vm, "-gt 700000")
        info = vm.zmp("query-memory-devices")[0]
        assert info["type"] == "virtio-mem" and info["data"]["memaddr"] == 0x80000000
        assert info["data"]["size"] == 256 << 20

        vm.zmp("zom-set", path="vmem0", property="requested-size", value=512 << 20)
        vm.zmp.wait_event("MEMORY_DEVICE_SIZE_CHANGE", id="vmem0", size=512 << 20, timeout=60)
        wait_for_memtotal(vm, "-gt 950000")
        vm.zmp("zom-set", path="vmem0", property="requested-size", value=0)
        vm.zmp.wait_event("MEMORY_DEVICE_SIZE_CHANGE", id="vmem0", size=0, timeout=60)
        wait_for_memtotal(vm, "-lt 520000")
        reply = vm.zmp.request({"execute": "device_del", "arguments": {"id": "vmem0"}})
        assert reply["error"]["desc"] == "virtio based memory devices cannot be unplugged."


NVDIMM_IO = 0x09090000
PAGE = 0x40000000  # any guest memory serves as the request page


def dsm(vm, handle, function, payload=b"", revision=1):
    """One request through the page: (status, data) of the answer."""
    vm.ztest.write(PAGE, struct.pack("<III", handle, revision, function) + payload)
    vm.ztest.writel(NVDIMM_IO, PAGE)
    length, status = struct.unpack("<II", vm.ztest.read(PAGE, 8))
    return status, vm.ztest.read(PAGE + 8, length - 8) if length > 8 else b""


def test_nvdimm_requests(firmware_file):
    with Vm(f"-M virt,nvdimm=on -cpu cortex-a57 -nodefaults -bios {firmware_file} {MEMORY} "
            "-object memory-backend-ram,id=m1,size=130M "
            "-device nvdimm,id=nv0,memdev=m0,slot=0,label-size=128K", ztest=True) as vm:
        assert dsm(vm, 1, 0) == (0x71, b"")
        status, data = dsm(vm, 1, 4)
        assert status == 0 and struct.unpack("<II", data) == (128 << 10, 4076)
        assert dsm(vm, 1, 6, struct.pack("<II", 100, 5) + b"label") == (0, b"")
        assert dsm(vm, 1, 5, struct.pack("<II", 100, 5)) == (0, b"label")
        assert dsm(vm, 1, 5, struct.pack("<II", 0, 4077)) == (3, b"")
        assert dsm(vm, 1, 5, struct.pack("<II", (128 << 10) - 4, 8)) == (3, b"")
        assert dsm(vm, 1, 5, struct.pack("<II", 0xffffffff, 2)) == (3, b"")
        assert dsm(vm, 1, 4, revision=2) == (1, b"")
        assert dsm(vm, 5, 0) == (0, b"") and dsm(vm, 5, 4) == (2, b"")
        assert dsm(vm, 0, 0) == (0, b"") and dsm(vm, 0, 1) == (1, b"")
        assert dsm(vm, 0x10000, 0) == (3, b"")

        # The interface table, read in pieces; a plug in between makes the guest start again.
        status, fit = dsm(vm, 0x10000, 1, struct.pack("<I", 0))
        assert status == 0 and len(fit) == 56 + 48 + 80
        assert dsm(vm, 0x10000, 1, struct.pack("<I", len(fit))) == (0, b"")
        assert dsm(vm, 0x10000, 1, struct.pack("<I", len(fit) + 1)) == (3, b"")
        vm.zmp("device_add", driver="nvdimm", id="nv1", memdev="m1")
        assert vm.ztest.readl(GED) == 4
        assert dsm(vm, 0x10000, 1, struct.pack("<I", 8)) == (0x100, b"")
        status, fit = dsm(vm, 0x10000, 1, struct.pack("<I", 0))
        assert status == 0 and len(fit) == 2 * (56 + 48 + 80)
        assert dsm(vm, 0x10000, 1, struct.pack("<I", 8)) == (0, fit[8:])
        reply = vm.zmp.request({"execute": "device_del", "arguments": {"id": "nv1"}})
        assert reply["error"]["desc"] == "nvdimm device hot unplug is not supported yet."


def test_label_of_a_read_only_nvdimm_is_not_written(firmware_file, tmp_path):
    """An unarmed NVDIMM may sit on a file mapped read-only: its label reads, and a request to set it is refused
    without touching the file."""
    image = tmp_path / "nvdimm.img"
    label = bytes(range(256)) * 512
    image.write_bytes(b"\0" * (64 << 20) + label)
    with Vm(f"-M virt,nvdimm=on -cpu cortex-a57 -nodefaults -bios {firmware_file} {MEMORY} "
            f"-object memory-backend-file,id=ro,mem-path={image},size={(64 << 20) + len(label)},readonly=on "
            "-device nvdimm,id=nv0,memdev=ro,slot=0,label-size=128K,unarmed=on", ztest=True) as vm:
        assert dsm(vm, 1, 5, struct.pack("<II", 100, 5)) == (0, label[100:105])
        assert dsm(vm, 1, 6, struct.pack("<II", 100, 5) + b"label") == (1, b"")
        assert dsm(vm, 1, 5, struct.pack("<II", 100, 5)) == (0, label[100:105])
    assert image.read_bytes()[64 << 20:] == label


def wait_migration(vm):
    wait_for_migration(vm, timeout=30)


def test_a_dimm_and_its_slots_migrate(firmware_file, tmp_path):
    machine = (f"-M virt -cpu cortex-a57 -nodefaults -bios {firmware_file} {MEMORY} "
               "-device pc-dimm,id=d0,memdev=m0")
    stream = tmp_path / "stream"
    with Vm(machine, "-S", ztest=True) as source:
        source.ztest.write(DEVICE_MEMORY + 0x1000, b"in the dimm")
        source.ztest.writel(MEMHP, 0)
        source.ztest.writel(MEMHP + 4, 0x103)
        source.ztest.writel(MEMHP, 3)
        source.zmp("migrate", uri=f"exec:cat > {stream}")
        wait_migration(source)
    with Vm(machine, f"-incoming 'exec:cat {stream}'", ztest=True) as destination:
        wait_migration(destination)
        assert destination.ztest.read(DEVICE_MEMORY + 0x1000, 11) == b"in the dimm"
        assert destination.ztest.readl(MEMHP) == 0  # slot 3 is empty: the selector came along
        assert slot(destination, 0)[3] == 1
        assert next(info for info in destination.zmp("query-acpi-ospm-status") if info["slot"] == "0")["source"] == 0x103


@pytest.mark.parametrize("dimm", ["pc-dimm,id=d0,memdev=m0", "nvdimm,id=d0,memdev=m0,label-size=128K"])
def test_a_dimm_unrealized_from_the_monitor_is_realized_again(firmware_file, dimm):
    """Unrealized, the DIMM leaves the guest's address space; realized again it is back at its
    address, with what the guest had written there."""
    with Vm(f"-M virt,nvdimm=on -cpu cortex-a57 -nodefaults -bios {firmware_file} {MEMORY} -device {dimm}",
            ztest=True) as vm:
        vm.ztest.writel(DEVICE_MEMORY + 0x1000, 0x1234_5678)
        path = "/machine/peripheral/d0"
        for _ in range(3):
            vm.zmp("zom-set", path=path, property="realized", value=False)
            assert vm.ztest.readl(DEVICE_MEMORY + 0x1000) != 0x1234_5678
            vm.zmp("zom-set", path=path, property="realized", value=True)
        assert vm.ztest.readl(DEVICE_MEMORY + 0x1000) == 0x1234_5678
        assert [dev["data"]["addr"] for dev in vm.zmp("query-memory-devices")] == [DEVICE_MEMORY]


def test_a_dimm_unrealized_from_the_monitor_can_still_be_ejected(firmware_file):
    with Vm(f"-M virt -cpu cortex-a57 -nodefaults -bios {firmware_file} {MEMORY} -device pc-dimm,id=d0,memdev=m0",
            ztest=True) as vm:
        vm.zmp("zom-set", path="/machine/peripheral/d0", property="realized", value=False)
        vm.ztest.writel(MEMHP, 0)
        vm.ztest.writeb(MEMHP + 0x14, 8)
        vm.zmp.wait_event("DEVICE_DELETED", device="d0")
        assert slot(vm, 0) == (0, 0, 0, 0)
        assert vm.zmp("query-memory-devices") == []
