"""The virt board's ACPI tables, read out of the firmware configuration device the way firmware does: the table
loader's commands are carried out here, and the linked tables go to the ACPI compiler's disassembler and to the
ACPI execution simulator."""

import shutil
import struct
import subprocess

import pytest

from harness.vm import Vm

FW_CFG = 0x09020000
RAM = 0x40000000
FILE_DIR = 0x19

pytestmark = pytest.mark.skipif(not shutil.which("iasl") or not shutil.which("acpiexec"),
                                reason="needs the ACPI tools")


class FwCfg:
    """Reads items with the DMA interface, through a descriptor at the bottom of RAM."""

    def __init__(self, ztest):
        self.ztest = ztest

    def read(self, key, length):
        if not length:
            return b""
        buffer = RAM + 0x1000
        self.ztest.write(RAM, struct.pack(">IIQ", key << 16 | 0x08 | 0x02, length, buffer))
        # The address register is big-endian; writing its low half starts the transfer.
        self.ztest.writel(FW_CFG + 16, 0)
        self.ztest.writel(FW_CFG + 20, int.from_bytes(struct.pack(">I", RAM), "little"))
        control, = struct.unpack(">I", self.ztest.read(RAM, 4))
        assert control == 0, f"DMA status {control:#x}"
        return self.ztest.read(buffer, length)

    def write(self, key, offset, data):
        """Writes into a writable item: select it and skip to `offset`, then write."""
        buffer = RAM + 0x1000
        self.ztest.write(buffer, data)
        self.ztest.write(RAM, struct.pack(">IIQIIQ", key << 16 | 0x08 | 0x04, offset, 0,
                                          0x10, len(data), buffer))
        for descriptor in (RAM, RAM + 16):
            self.ztest.writel(FW_CFG + 16, 0)
            self.ztest.writel(FW_CFG + 20, int.from_bytes(struct.pack(">I", descriptor), "little"))
            control, = struct.unpack(">I", self.ztest.read(descriptor, 4))
            assert control == 0, f"DMA status {control:#x}"

    def files(self):
        count, = struct.unpack(">I", self.read(FILE_DIR, 4))
        directory = self.read(FILE_DIR, 4 + 64 * count)[4:]
        result = {}
        for i in range(count):
            size, select, _, name = struct.unpack(">IHH56s", directory[64 * i:64 * (i + 1)])
            result[name.rstrip(b"\0").decode()] = (select, size)
        return result

    def file(self, name):
        select, size = self.files()[name]
        return self.read(select, size)


def run_loader(fw_cfg):
    """Carries out the table loader's commands and returns each loaded file with its pretended guest address."""
    commands = fw_cfg.file("etc/table-loader")
    assert len(commands) % 128 == 0
    loaded, next_address = {}, 0x100000

    def name(raw):
        return raw.split(b"\0")[0].decode()

    for at in range(0, len(commands), 128):
        entry = commands[at:at + 128]
        command, = struct.unpack_from("<I", entry)
        if command == 1:  # allocate
            file, (align, zone) = name(entry[4:60]), struct.unpack_from("<IB", entry, 60)
            assert align & (align - 1) == 0 and zone in (1, 2)
            next_address = (next_address + align - 1) & -align
            loaded[file] = [next_address, bytearray(fw_cfg.file(file))]
            next_address += len(loaded[file][1])
        elif command == 2:  # add pointer
            dest, src = name(entry[4:60]), name(entry[60:116])
            offset, size = struct.unpack_from("<IB", entry, 116)
            blob = loaded[dest][1]
            value = int.from_bytes(blob[offset:offset + size], "little") + loaded[src][0]
            blob[offset:offset + size] = value.to_bytes(size, "little")
        elif command == 3:  # add checksum
            file = name(entry[4:60])
            offset, start, length = struct.unpack_from("<III", entry, 60)
            blob = loaded[file][1]
            blob[offset] = (-sum(blob[start:start + length])) & 0xFF
        elif command == 4:  # write pointer: the address goes back into a writable file
            dest, src = name(entry[4:60]), name(entry[60:116])
            offset, src_offset, size = struct.unpack_from("<IIB", entry, 116)
            value = loaded[src][0] + src_offset
            fw_cfg.write(fw_cfg.files()[dest][0], offset, value.to_bytes(size, "little"))
        else:
            pytest.fail(f"unexpected loader command {command}")
    return loaded


def tables_of(loaded):
    """Every table that the RSDP reaches, by signature, after checking each checksum."""
    memory = {address: blob for address, blob in loaded.values()}

    def at(address, length):
        for base, blob in memory.items():
            if base <= address and address + length <= base + len(blob):
                return bytes(blob[address - base:address - base + length])
        pytest.fail(f"no loaded file holds {address:#x}")

    def table(address):
        length, = struct.unpack("<I", at(address + 4, 4))
        data = at(address, length)
        assert sum(data) & 0xFF == 0, f"checksum of {data[:4]}"
        return data

    rsdp = bytes(loaded["etc/acpi/rsdp"][1])
    assert rsdp[:8] == b"RSD PTR " and sum(rsdp[:20]) & 0xFF == 0 and sum(rsdp[:36]) & 0xFF == 0
    xsdt = table(struct.unpack_from("<Q", rsdp, 24)[0])
    tables = {"XSDT": xsdt}
    for entry in range(36, len(xsdt), 8):
        data = table(struct.unpack_from("<Q", xsdt, entry)[0])
        tables[data[:4].decode()] = data
    tables["DSDT"] = table(struct.unpack_from("<Q", tables["FACP"], 140)[0])
    return tables


def read_tables(*arguments, check=None):
    """The linked tables; `check` sees the loaded files and the device before it stops."""
    with Vm("-M virt -cpu cortex-a57 -m 256M -nodefaults", *arguments, zmp=False, ztest=True) as vm:
        fw_cfg = FwCfg(vm.ztest)
        files = fw_cfg.files()
        assert {"etc/acpi/tables", "etc/acpi/rsdp", "etc/table-loader", "etc/tpm/log"} <= files.keys()
        loaded = run_loader(fw_cfg)
        if check:
            check(fw_cfg, loaded)
        return tables_of(loaded)


def disassemble(tmp_path, tables):
    texts = {}
    for signature, data in tables.items():
        path = tmp_path / f"{signature.lower()}.dat"
        path.write_bytes(data)
        result = subprocess.run(["iasl", "-d", path], capture_output=True, text=True, cwd=tmp_path)
        assert result.returncode == 0 and "Error" not in result.stdout + result.stderr, result.stdout
        texts[signature] = path.with_suffix(".dsl").read_text()
    return texts


@pytest.fixture(scope="module")
def default_tables():
    return read_tables("-smp 2")


def test_tables_disassemble_and_describe_the_machine(default_tables, tmp_path):
    assert {"XSDT", "FACP", "DSDT", "APIC", "PPTT", "GTDT", "MCFG", "SPCR", "DBG2"} <= default_tables.keys()
    texts = disassemble(tmp_path, default_tables)
    dsdt = texts["DSDT"]
    for device in ("C000", "C001", "COM0", "FWCF", "VR00", "VR31", "PCI0", "GPO0", "PWRB"):
        assert f"Device ({device})" in dsdt
    assert "0x09000000" in dsdt  # the UART
    assert "HW_REDUCED_ACPI (V4) : 1" in texts["FACP"].replace("Hardware Reduced", "HW_REDUCED_ACPI") or \
        "Hardware Reduced (V5) : 1" in texts["FACP"]
    madt = texts["APIC"]
    assert madt.count("Generic Interrupt Controller") >= 2  # one per CPU
    assert "Generic MSI Frame" in madt  # the default GIC is version 2
    assert "Generic Interrupt Redistributor" not in madt and "Translator" not in madt
    assert "IORT" not in default_tables  # no ITS with version 2


def test_the_simulator_loads_the_namespace(default_tables, tmp_path):
    paths = []
    for signature in ("DSDT", "FACP", "APIC"):
        path = tmp_path / f"{signature.lower()}.dat"
        path.write_bytes(default_tables[signature])
        paths.append(str(path))
    result = subprocess.run(["acpiexec", "-b", "Namespace", *paths], capture_output=True, text=True, timeout=60)
    out = result.stdout + result.stderr
    assert result.returncode == 0, out
    assert "COM0" in out and "PCI0" in out and "AE_" not in out.replace("AE_OK", "")


def test_gic_version_3_with_its_and_smmu_describes_them(tmp_path):
    tables = read_tables("-M gic-version=3 -smp 2")
    texts = disassemble(tmp_path, tables)
    assert "Generic Interrupt Redistributor" in texts["APIC"]
    assert "Generic Interrupt Translator" in texts["APIC"]
    assert "IORT" in tables
    # One mapping of every requester ID, whose count is the number of IDs minus one.
    iort = tables["IORT"]
    root = 48 + 24
    assert iort[root] == 2
    base, count, out, ref = struct.unpack_from("<IIII", iort, root + 36)
    assert (base, count, out, ref) == (0, 0xFFFF, 0, 48)


@pytest.mark.parametrize("cpu, el2_virtual_timer", [("cortex-a57", False), ("max", True)])
def test_gtdt_gives_the_timers_that_the_cpu_has(tmp_path, cpu, el2_virtual_timer):
    """The EL1, virtual and EL2 timers' interrupts; the EL2 virtual timer's too, in the third revision, with the
    virtualization host extensions."""
    gtdt = read_tables(f"-cpu {cpu}")["GTDT"]
    assert gtdt[8] == (3 if el2_virtual_timer else 2)
    timers = struct.unpack_from("<IIIIIIII", gtdt, 48)
    assert timers[0::2] == (29, 30, 27, 26)
    assert timers[1::2] == (0, 4, 0, 0)
    if el2_virtual_timer:
        assert len(gtdt) == 104 and struct.unpack_from("<II", gtdt, 96) == (28, 0)
        assert "Virtual EL2 Timer GSIV : 0000001C" in disassemble(tmp_path, {"GTDT": gtdt})["GTDT"]
    else:
        assert len(gtdt) == 96


def test_acpi_off_publishes_no_tables():
    with Vm("-M virt,acpi=off -cpu cortex-a57 -nodefaults -trace virt_acpi_setup", zmp=False, ztest=True) as vm:
        assert "etc/acpi/tables" not in FwCfg(vm.ztest).files()
        assert vm.output.count("virt_acpi_setup No fw cfg or ACPI disabled. Bailing out.\n") == 1
        assert "Bailing out.\n\n" not in vm.output


def test_oem_fields_reach_every_header():
    tables = read_tables("-M x-oem-id=ABCDEF,x-oem-table-id=TABLE123")
    for signature, data in tables.items():
        assert data[10:16] == b"ABCDEF" and data[16:24] == b"TABLE123", signature


def smbios_dump(tmp_path, *arguments):
    """The SMBIOS blobs in the layout of a dmidecode dump: the entry point, then the table at 0x20."""
    with Vm("-M virt -cpu cortex-a57 -nodefaults", *arguments, zmp=False, ztest=True) as vm:
        fw_cfg = FwCfg(vm.ztest)
        anchor = bytearray(fw_cfg.file("etc/smbios/smbios-anchor"))
        table = fw_cfg.file("etc/smbios/smbios-tables")
    assert anchor[:5] == b"_SM3_" and len(anchor) == 24
    struct.pack_into("<Q", anchor, 16, 0x20)
    anchor[5] = (-sum(anchor)) & 0xFF
    path = tmp_path / "smbios.bin"
    path.write_bytes(bytes(anchor).ljust(0x20, b"\0") + table)
    return path


def dmidecode(path, *arguments):
    result = subprocess.run(["dmidecode", "--from-dump", path, *arguments], capture_output=True, text=True)
    assert result.returncode == 0 and "Invalid" not in result.stdout + result.stderr, result.stdout + result.stderr
    return result.stdout


@pytest.mark.skipif(not shutil.which("dmidecode"), reason="needs dmidecode")
def test_smbios_tables_read_by_dmidecode(tmp_path):
    path = smbios_dump(tmp_path, "-smp 4,cores=2,threads=1 -m 256M",
                       "-smbios type=1,serial=SN-42,family=Zova -smbios type=11,value=hello,value=world",
                       "-uuid 12345678-9abc-def0-1234-56789abcdef0")
    out = dmidecode(path)
    assert "SMBIOS 3.0.0 present." in out
    assert "Manufacturer: ZOVA" in out and "Product Name: ZOVA Virtual Machine" in out
    assert "Serial Number: SN-42" in out and "Family: Zova" in out
    assert "UUID: 12345678-9abc-def0-1234-56789abcdef0" in out
    assert out.count("Processor Information") == 2 and "Socket Designation: CPU 0" in out
    assert "Socket Designation: CPU 1" in out and "Core Count: 2" in out
    assert "String 1: hello" in out and "String 2: world" in out
    assert "Size: 256 MB" in out and "Number Of Devices: 1" in out
    assert "BIOS Information" not in out and "Base Board Information" not in out
    handles = [line.split(",")[0] for line in out.splitlines() if line.startswith("Handle ")]
    assert handles[:3] == ["Handle 0x0100", "Handle 0x0300", "Handle 0x0400"]


@pytest.mark.skipif(not shutil.which("dmidecode"), reason="needs dmidecode")
def test_smbios_memory_is_split_into_16_gib_devices(tmp_path):
    out = dmidecode(smbios_dump(tmp_path, "-m 20G"), "-t", "memory")
    assert "Size: 16 GB" in out and "Size: 4 GB" in out
    assert "Number Of Devices: 2" in out and "Maximum Capacity: 20 GB" in out


@pytest.mark.parametrize("option, message", [
    ("type=4,max-speed=70000", "SMBIOS CPU speed is too large (> 65535)"),
    ("type=200", "out of range!"),
    ("serial=x", "Must specify type= or file="),
    ("type=0,release=x", "Invalid release"),
    ("type=41,kind=floppy", "floppy"),
    ("type=41,designation=X,pcidev=none", "No PCI device none for SMBIOS type 41 entry X"),
])
def test_smbios_option_errors(option, message):
    from harness.vm import run_zova
    result = run_zova("-M virt -cpu cortex-a57 -nodefaults -display none", f"-smbios {option}", timeout=30)
    assert result.returncode == 1 and message in result.stderr


@pytest.mark.skipif(not shutil.which("dmidecode"), reason="needs dmidecode")
def test_smbios_ports_and_onboard_devices(tmp_path):
    path = smbios_dump(tmp_path, "-smbios type=8,internal_reference=J1,external_reference=USB0,port_type=0x10",
                       "-smbios type=0x29,designation=NIC,kind=ethernet,instance=2,pcidev=nic0",
                       "-device virtio-net-pci,id=nic0,addr=3 -smbios type=0,vendor=Zova,release=1.2")
    out = dmidecode(path)
    assert "Internal Reference Designator: J1" in out and "External Reference Designator: USB0" in out
    assert "Reference Designation: NIC" in out and "Type: Ethernet" in out and "Type Instance: 2" in out
    assert "Bus Address: 0000:00:03.0" in out
    assert "Vendor: Zova" in out and "BIOS Revision: 1.2" in out


def test_ras_without_the_event_device_is_refused():
    from harness.vm import run_zova
    result = run_zova("-M virt,ras=on -cpu cortex-a57 -nodefaults -display none", timeout=30)
    assert result.returncode == 1 and "ras=on needs the ACPI generic event device" in result.stderr


GED = 0x09080000


@pytest.fixture
def firmware_file(tmp_path):
    # Never run: under the test protocol no guest code executes, but the board builds as for firmware.
    path = tmp_path / "firmware.bin"
    path.write_bytes(b"\0" * 4096)
    return path


def test_with_firmware_the_event_device_replaces_the_gpio_controller(firmware_file, tmp_path):
    tables = read_tables(f"-bios {firmware_file}")
    dsdt = disassemble(tmp_path, tables)["DSDT"]
    assert "Device (\\_SB.GED)" in dsdt and "ACPI0013" in dsdt and "Device (GPO0)" not in dsdt
    assert "Notify (PWRB, 0x80)" in dsdt and "MSCN" not in dsdt


def test_event_device_registers(firmware_file):
    with Vm(f"-M virt -cpu cortex-a57 -nodefaults -bios {firmware_file}", ztest=True) as vm:
        # A power-down request is seen once, then the selector is clear again.
        vm.zmp("system_powerdown")
        assert vm.ztest.readl(GED) == 2
        assert vm.ztest.readl(GED) == 0
        vm.ztest.writeb(GED + 4 + 2, 0x43)  # not the reset value
        vm.ztest.writeb(GED + 4, 0x14)  # sleep type 5 without the enable bit
        assert vm.ztest.readl(GED) == 0
        vm.ztest.writeb(GED + 4, 0x34)  # sleep type 5, enabled: off
        vm.zmp.wait_event("SHUTDOWN", guest=True)


def test_smbios_binary_files(tmp_path):
    from harness.vm import run_zova
    short = tmp_path / "short.bin"
    short.write_bytes(b"\1\2")
    result = run_zova("-M virt -cpu cortex-a57 -nodefaults -display none", f"-smbios file={short}", timeout=30)
    assert result.returncode == 1 and f"Cannot read SMBIOS file {short}" in result.stderr
    # A whole type-1 structure given as a file takes the place of the generated one; fields then conflict.
    system = tmp_path / "type1.bin"
    system.write_bytes(bytes([1, 27, 0, 1]) + bytes(23) + b"\0\0")
    result = run_zova("-M virt -cpu cortex-a57 -nodefaults -display none",
                      f"-smbios file={system} -smbios type=1,serial=x", timeout=30)
    assert result.returncode == 1 and "can't add fields, binary file already loaded!" in result.stderr
    result = run_zova("-M virt -cpu cortex-a57 -nodefaults -display none",
                      f"-smbios type=1,serial=x -smbios file={system}", timeout=30)
    assert result.returncode == 1 and "can't load type 1 struct, fields already specified!" in result.stderr


def test_ras_describes_the_error_source_and_its_blob(firmware_file, tmp_path):
    seen = {}

    def check(fw_cfg, loaded):
        address, blob = loaded["etc/hardware_errors"]
        seen["blob"] = (address, bytes(blob))
        # The firmware has written the blob's address back through the writable file.
        seen["addr"] = fw_cfg.file("etc/hardware_errors_addr")

    tables = read_tables(f"-M ras=on -bios {firmware_file}", check=check)
    address, blob = seen["blob"]
    assert len(blob) == 1040 and address % 8 == 0
    status_address, read_ack = struct.unpack_from("<QQ", blob)
    assert status_address == address + 16 and read_ack == 1 and blob[16:] == bytes(1024)
    assert seen["addr"] == struct.pack("<Q", address)

    hest = tables["HEST"]
    assert hest[8] == 1 and struct.unpack_from("<I", hest, 36) == (1,)
    source = hest[40:]
    kind, source_id, related, flags, enabled, prealloc, sections, raw = struct.unpack_from("<HHHBBIII", source)
    assert (kind, source_id, related, flags, enabled, prealloc, sections, raw) == (10, 0, 0xFFFF, 0, 1, 1, 1, 1024)
    # Error status address, then read-acknowledge register, each pointing into the placed blob.
    assert struct.unpack_from("<BBBBQ", source, 20) == (0, 64, 0, 4, address)
    assert source[32] == 8 and source[33] == 28  # notified by synchronous external abort
    assert struct.unpack_from("<I", source, 60) == (1024,)
    assert struct.unpack_from("<BBBBQQQ", source, 64) == (0, 64, 0, 4, address + 8, 0xFFFFFFFFFFFFFFFE, 1)
    assert len(hest) == 40 + 92
    text = disassemble(tmp_path, {"HEST": hest})["HEST"]
    assert "Generic Hardware Error Source V2" in text and "SEA" in text


def test_erst_tells_the_guest_how_to_drive_the_device(tmp_path):
    ecam, regs = 0x40_1000_0000, 0x1000_0000
    with Vm("-M virt -cpu cortex-a57 -m 256M -nodefaults -object memory-backend-ram,id=m,size=64K",
            "-device acpi-erst,memdev=m", zmp=False, ztest=True) as vm:
        config = next(ecam + (devfn << 12) for devfn in range(0, 256, 8)
                      if vm.ztest.readl(ecam + (devfn << 12)) == 0x0012_1B36)
        vm.ztest.writel(config + 0x10, regs)  # as firmware does before it reads the tables
        vm.ztest.writew(config + 0x04, 0x2)
        tables = tables_of(run_loader(FwCfg(vm.ztest)))
    erst = tables["ERST"]
    assert erst[8] == 1 and struct.unpack_from("<III", erst, 36) == (48, 0, 27)
    entries = [struct.unpack_from("<BBBBBBBBQQQ", erst, 48 + 32 * i) for i in range(27)]
    assert len(erst) == 48 + 32 * 27
    # Each action names its register by BAR 0's address; the executing one writes the magic value first.
    write_value = [e for e in entries if e[0] == 5]
    assert write_value[0][1] == 3 and write_value[0][8] == regs + 8 and write_value[0][9] == 0x9C
    assert write_value[1][8] == regs and write_value[1][9] == 5
    record_id = [e for e in entries if e[0] == 8][1]
    assert record_id[1] == 0 and record_id[5] == 64 and record_id[7] == 4 and record_id[10] == (1 << 64) - 1
    text = disassemble(tmp_path, {"ERST": erst})["ERST"]
    assert "Execute Operation" in text and "Get Record Identifier" in text


def test_hmat_describes_initiators_latencies_and_caches(tmp_path):
    memory = " ".join(f"-object memory-backend-ram,id=m{i},size=128M" for i in range(3))
    tables = read_tables(
        "-M hmat=on -smp 2 -m 384M", memory,
        "-numa node,nodeid=0,cpus=0,memdev=m0 -numa node,nodeid=1,memdev=m1,initiator=2",
        "-numa node,nodeid=2,cpus=1,memdev=m2",
        "-numa hmat-lb,initiator=2,target=1,hierarchy=memory,data-type=access-latency,latency=10",
        "-numa hmat-lb,initiator=0,target=0,hierarchy=memory,data-type=access-latency,latency=20",
        "-numa hmat-lb,initiator=0,target=0,hierarchy=memory,data-type=access-bandwidth,bandwidth=1G",
        "-numa hmat-lb,initiator=2,target=1,hierarchy=memory,data-type=access-bandwidth,bandwidth=2G",
        "-numa hmat-cache,node-id=1,size=10K,level=1,associativity=direct,policy=write-back,line=8")
    hmat = tables["HMAT"]
    assert hmat[8] == 2
    at = 40
    mpda = [struct.unpack_from("<HHIHHII", hmat, at + 40 * i) for i in range(3)]
    # A node with CPUs is its own initiator.
    assert [(m[0], m[2], m[3], m[5], m[6]) for m in mpda] == [(0, 40, 1, 0, 0), (0, 40, 1, 2, 1), (0, 40, 1, 2, 2)]
    at += 3 * 40
    # Latency: two initiators (nodes 0 and 2) by three targets; the entry of initiator 2 is in row 1.
    kind, _, length, flags, data_type, _, initiators, targets, _, unit = struct.unpack_from("<HHIBBHIIIQ", hmat, at)
    assert (kind, length, flags, data_type, initiators, targets, unit) == (1, 32 + 8 + 12 + 12, 0, 0, 2, 3, 10000)
    lists = struct.unpack_from("<5I", hmat, at + 32)
    matrix = struct.unpack_from("<6H", hmat, at + 52)
    assert lists == (0, 2, 0, 1, 2) and matrix == (2, 0, 0, 0, 1, 0)
    at += length
    kind, _, length, _, data_type, _, _, _, _, unit = struct.unpack_from("<HHIBBHIIIQ", hmat, at)
    assert (kind, data_type, unit) == (1, 3, 1024)  # 1 GiB/s in MiB/s
    at += length
    kind, _, length, node, _, size, attributes = struct.unpack_from("<HHIIIQI", hmat, at)
    assert (kind, length, node, size) == (2, 32, 1, 10240)
    assert attributes == 1 | 1 << 4 | 1 << 8 | 1 << 12 | 8 << 16
    assert at + length == len(hmat)
    text = disassemble(tmp_path, {"HMAT": hmat})["HMAT"]
    assert "Memory Proximity Domain Attributes" in text and "System Locality Latency and Bandwidth" in text


def test_viot_lists_what_the_virtio_iommu_translates(tmp_path):
    tables = read_tables("-device virtio-iommu-pci,addr=4 -device pcie-root-port,id=rp0,chassis=1,addr=5")
    viot = tables["VIOT"]
    assert struct.unpack_from("<HH", viot, 36) == (2, 48)
    assert struct.unpack_from("<BBHHH", viot, 48) == (3, 0, 16, 0, 0x20)
    kind, _, length, endpoint, seg_start, seg_end, bdf_start, bdf_end, output = \
        struct.unpack_from("<BBHIHHHHH", viot, 64)
    assert (kind, length, endpoint, seg_start, seg_end, bdf_start, output) == (1, 24, 0, 0, 0, 0, 48)
    assert bdf_end & 0xFF == 0xFF
    assert len(viot) == 64 + 24
    text = disassemble(tmp_path, {"VIOT": viot})["VIOT"]
    assert "VIOT" in text


ECAM = 0x40_1000_0000
PIO = 0x3EFF_0000
PCI_HOST_OSC_UUID = "5B 4D DB 33 F7 1F 1C 40 96 57 74 41 C0 3D D7 66"


def acpiexec(tmp_path, tables, *commands):
    """The outputs of the simulator for each command, run over the DSDT."""
    paths = []
    for signature in ("DSDT", "FACP"):
        path = tmp_path / f"{signature.lower()}.dat"
        path.write_bytes(tables[signature])
        paths.append(str(path))
    outputs = []
    for command in commands:
        result = subprocess.run(["acpiexec", "-b", command, *paths], capture_output=True, text=True, timeout=60)
        out = result.stdout + result.stderr
        assert result.returncode == 0 and "AE_" not in out.replace("AE_OK", ""), out
        outputs.append(out)
    return outputs


@pytest.fixture(scope="module")
def expander_tables():
    """The main host's root port takes buses 1 to 15; an expander bus at 0x80, on NUMA node 0, has a root port
    whose bridge windows the main host must leave to it. Both are translated by the SMMUv3."""
    def enumerate_like_firmware(z):
        main_port, expander_port = ECAM + (2 << 15), ECAM + (0x80 << 20)
        assert z.readl(main_port) == z.readl(expander_port) == 0x000C_1B36
        z.writel(main_port + 0x18, 0 | 1 << 8 | 15 << 16)
        z.writel(expander_port + 0x18, 0x80 | 0x81 << 8 | 0x81 << 16)
        z.writeb(expander_port + 0x1C, 0x10)  # I/O 0x1000-0x1FFF
        z.writeb(expander_port + 0x1D, 0x10)
        z.writew(expander_port + 0x20, 0x2000)  # memory 0x20000000-0x200FFFFF
        z.writew(expander_port + 0x22, 0x2000)
        z.writew(expander_port + 0x04, 0x3)

    with Vm("-M virt,gic-version=3,iommu=smmuv3 -cpu cortex-a57 -m 256M -nodefaults",
            "-object memory-backend-ram,id=m0,size=256M -numa node,nodeid=0,memdev=m0",
            "-device pxb-pcie,id=px,bus_nr=0x80,numa_node=0,bus=pcie.0,addr=5",
            "-device pcie-root-port,id=rp0,chassis=1,bus=px,addr=0",
            "-device pcie-root-port,id=rp1,chassis=2,bus=pcie.0,addr=2", zmp=False, ztest=True) as vm:
        # The firmware numbers the buses and opens the windows before it reads the tables.
        enumerate_like_firmware(vm.ztest)
        return tables_of(run_loader(FwCfg(vm.ztest)))


def test_expander_bus_is_a_host_bridge_of_its_own(expander_tables, tmp_path):
    dsdt = disassemble(tmp_path, {"DSDT": expander_tables["DSDT"]})["DSDT"]
    expander, main = dsdt.split("Device (PCI0)")
    expander = expander[expander.index("Device (PC80)"):]
    assert 'Name (_HID, "PNP0A08"' in expander and 'Name (_CID, "PNP0A03"' in expander
    assert "Name (_BBN, 0x80)" in expander and "Name (_UID, 0x80)" in expander
    assert 'Unicode ("pxb Device")' in expander and "Name (_PXM, Zero)" in expander
    # Its resources are what its devices claim, the bus numbers below it included.
    assert "0x0080,             // Range Minimum" in expander and "0x0081,             // Range Maximum" in expander
    assert "0x20000000,         // Range Minimum" in expander and "0x200FFFFF,         // Range Maximum" in expander
    assert "0x00001000,         // Range Minimum" in expander and "0x3EFF0000,         // Translation Offset" in expander

    # The main host ends below the expander bus and keeps the windows around the expander's.
    assert "0x007F,             // Range Maximum" in main and "0x0080,             // Length" in main
    for minimum, maximum in (("0x10000000", "0x1FFFFFFF"), ("0x20100000", "0x3EFEFFFF"),
                             ("0x00000000", "0x00000FFF"), ("0x00002000", "0x0000FFFF")):
        assert f"{minimum},         // Range Minimum\n                    {maximum}," in main, (minimum, maximum)
    assert "0x00000000,         // Range Minimum\n                    0x0FFFFFFF" not in main
    assert "0x20000000,         // Range Minimum" not in main
    assert "Device (RES0)" in main and "Method (_CBA, 0" in main

    # Both route INTx through the four link devices.
    for device in (expander, main):
        assert device.count("Device (GSI") == 4 and 'Name (_HID, "PNP0C0F"' in device
        assert device.count("Package (0x04)") == 128 and "0x001FFFFF, \n                    0x03, \n" \
            "                    GSI2," in device


def test_host_bridge_methods_as_an_operating_system_calls_them(expander_tables, tmp_path):
    grant, bad_revision, unknown, dsm, other, cba, link, namespace = acpiexec(
        tmp_path, expander_tables,
        f"Execute \\_SB.PC80._OSC ({PCI_HOST_OSC_UUID}) 1 3 (00 00 00 00 00 00 00 00 FF 00 00 00)",
        f"Execute \\_SB.PCI0._OSC ({PCI_HOST_OSC_UUID}) 2 3 (00 00 00 00 00 00 00 00 1F 00 00 00)",
        "Execute \\_SB.PCI0._OSC (00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF) 1 3 (00 00 00 00 00 00 00 00 "
        "1F 00 00 00)",
        "Execute \\_SB.PCI0._DSM (D0 37 C9 E5 53 35 7A 4D 91 17 EA 4D 19 C3 43 4D) 2 0 0",
        "Execute \\_SB.PC80._DSM (D0 37 C9 E5 53 35 7A 4D 91 17 EA 4D 19 C3 43 4D) 2 5 0",
        "Execute \\_SB.PCI0._CBA",
        "Execute \\_SB.PC80.GSI2._CRS",
        "Namespace")
    # Five controls granted, the rest masked; a revision other than 1 and an unknown UUID are reported.
    assert "0000: 10 00 00 00 00 00 00 00 1F 00 00 00" in grant, grant
    assert "0000: 08 00 00 00 00 00 00 00 1F 00 00 00" in bad_revision, bad_revision
    assert "0000: 04 00 00 00 00 00 00 00 1F 00 00 00" in unknown, unknown
    assert "0000: 01" in dsm and "0000: 00" in other, dsm + other
    assert "[Integer] = 0000004010000000" in cba, cba
    # Line 2 is the host's first interrupt, 35, plus two.
    assert "0000: 89 06 00 01 01 25 00 00 00 79 00" in link, link
    assert "PC80" in namespace and "GSI3" in namespace


def test_iort_sends_each_host_bridge_to_the_smmu_and_the_rest_to_the_its(expander_tables):
    iort = expander_tables["IORT"]
    root = 48 + 24 + 88
    assert iort[root] == 2 and struct.unpack_from("<HBII", iort, root + 1)[3] == 4
    mappings = [struct.unpack_from("<IIIII", iort, root + 36 + 20 * i) for i in range(4)]
    smmu, its = 72, 48
    # Each count is the number of IDs minus one.
    assert mappings == [(0, 0xFFF, 0, smmu, 0), (0x8000, 0x1FF, 0x8000, smmu, 0),
                        (0x1000, 0x6FFF, 0x1000, its, 0), (0x8200, 0x7DFF, 0x8200, its, 0)]
