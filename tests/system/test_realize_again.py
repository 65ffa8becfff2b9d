"""Devices unrealized from the monitor and realized again come back as they were: in the tree, mapped where they
were, wired as before, and seen by the guest."""


import pytest

from harness.channels import ZmpError
from harness.vm import Vm

VIRT = "-M virt -cpu cortex-a57 -nodefaults -S"
PL061 = 0x09030000
VIRTIO_MMIO = 0x0a000000
VIRTIO_MMIO_MAGIC = 0x74726976  # "virt"
ECAM = 0x4010000000  # The high configuration window, where virt has one.


def set_realized(vm, path, value):
    vm.zmp("zom-set", path=path, property="realized", value=value)


def pci_function(vm):
    """What query-pci says of the function with the id "dev", and what a guest reads of its identity."""
    found = [dev for bus in vm.zmp("query-pci") for dev in bus["devices"] if dev["zdev_id"] == "dev"]
    assert len(found) == 1
    dev = found[0]
    config = ECAM + (dev["bus"] << 20) + (dev["slot"] << 15) + (dev["function"] << 12)
    return dev, vm.ztest.readl(config)


def unattached(vm, kind):
    """The first device of that type that the board made."""
    return next(f"/machine/unattached/{p['name']}" for p in vm.zmp("zom-list", path="/machine/unattached")
                if p["type"] == f"child<{kind}>")


def transport(vm):
    """A virtio-mmio transport of the board: its interrupt line, and what the guest reads of each transport."""
    line = vm.zmp("zom-get", path=unattached(vm, "virtio-mmio"), property="sysbus-irq[0]")
    return line, [vm.ztest.readl(VIRTIO_MMIO + 0x200 * n) for n in range(32)]


@pytest.mark.parametrize("options, where, looks", [
    ("-device virtio-rng-pci,id=dev", "/machine/peripheral/dev", pci_function),
    ("-device pcie-root-port,id=rp,chassis=1 -device virtio-rng-pci,id=dev,bus=rp", "/machine/peripheral/dev",
     # No firmware has numbered the port's bus, so neither query-pci nor the guest sees below it.
     lambda vm: vm.zmp("zom-get", path="/machine/peripheral/dev/virtio-backend", property="realized")),
    ("-device e1000e,id=dev", "/machine/peripheral/dev", pci_function),
    # Each realizes a part that it made before, and a USB controller registers its ports on a bus it makes.
    ("-device nec-usb-xhci,id=dev", "/machine/peripheral/dev", pci_function),
    ("-device usb-ehci,id=dev", "/machine/peripheral/dev", pci_function),
    ("-device am53c974,id=dev", "/machine/peripheral/dev", pci_function),
    ("-device pci-serial-2x,id=dev", "/machine/peripheral/dev", pci_function),
    # Makes a bus and the device on it, which go with it and come again.
    ("-device ati-vga,id=dev", "/machine/peripheral/dev", pci_function),
    ("-device virtio-rng-device,id=dev", "/machine/peripheral/dev",
     lambda vm: vm.zmp("zom-get", path="/machine/peripheral/dev", property="parent_bus")),
    ("", "virtio-mmio", transport),
    ("", "pl061", lambda vm: [vm.ztest.readb(PL061 + 0xfe0 + 4 * n) for n in range(4)]),
], ids=["virtio-pci", "virtio-pci-below-port", "nic", "usb-xhci", "usb-ehci", "scsi", "serial", "display",
        "virtio-mmio-device", "virtio-mmio-transport", "sysbus"])
def test_a_device_unrealized_from_the_monitor_is_realized_again(options, where, looks):
    with Vm(f"{VIRT} {options}", ztest=True) as vm:
        path = where if where.startswith("/") else unattached(vm, where)
        before = looks(vm)
        assert before
        # More rounds than a device has slots for regions, which rounds that kept their old ones would run out of.
        for _ in range(40):
            set_realized(vm, path, False)
            set_realized(vm, path, True)
        assert looks(vm) == before
        assert vm.zmp("zom-get", path=path, property="realized")
        if where == "virtio-mmio":
            assert before[1][0] == VIRTIO_MMIO_MAGIC


@pytest.mark.parametrize("board, where", [
    # Maps its parts' regions into a container of its own that it made before.
    ("-M sabrelite", "/machine/soc/a9mpcore"),
    # Feeds its parts' clocks from its own before it realizes them.
    ("-M raspi3b", "/machine/soc/peripherals/cprman"),
    # Makes its registers in its realize.
    ("-M xlnx-zcu102", "/machine/soc/qspi-dma"),
    # Makes its USB bus as a child of the device that carries it.
    ("-M xlnx-zcu102", "/machine/soc/usb[0]/dwc3-xhci/xhci-core"),
    # Realizes a bridge that sits on a bus of its own, and a device on that bus that declares its region as it is
    # realized.
    ("-M xlnx-zcu102", "/machine/soc/xxxdp"),
    ("-M xlnx-zcu102", "/machine/soc/xxxdp/dpcd"),
], ids=["container", "clocks", "registers", "usb-core", "bridge-on-its-bus", "aux-device"])
def test_a_board_part_is_realized_again_and_the_machine_runs_on(board, where):
    with Vm(f"{board} -nodefaults -S") as vm:
        for _ in range(3):
            set_realized(vm, where, False)
            set_realized(vm, where, True)
        assert vm.zmp("zom-get", path=where, property="realized")
        vm.zmp("system_reset")
        vm.zmp("cont")
        assert vm.zmp("query-status")["status"] == "running"


def test_a_function_realized_again_without_its_rom_has_no_rom_bar(tmp_path):
    rom = tmp_path / "option.rom"
    rom.write_bytes(bytes([0x55, 0xaa]) + bytes(4094))
    with Vm(f"{VIRT} -device e1000e,id=dev,romfile={rom}", ztest=True) as vm:
        bars = lambda: [region["bar"] for region in pci_function(vm)[0]["regions"]]
        assert 6 in bars()
        set_realized(vm, "/machine/peripheral/dev", False)
        vm.zmp("zom-set", path="/machine/peripheral/dev", property="romfile", value="")
        set_realized(vm, "/machine/peripheral/dev", True)
        assert 6 not in bars()
        set_realized(vm, "/machine/peripheral/dev", False)
        vm.zmp("zom-set", path="/machine/peripheral/dev", property="romfile", value=str(rom))
        set_realized(vm, "/machine/peripheral/dev", True)
        assert 6 in bars()


@pytest.mark.parametrize("board, kind, where", [
    ("-M virt -cpu cortex-a57", "cortex-a57-arm-cpu", None),
    ("-M virt -cpu cortex-a57", "fw_cfg_mem", "/machine/fw_cfg"),
    # A container whose parts include a CPU.
    ("-M mps2-an385", "armv7m", "/machine/armv7m"),
    # A bus with such a container on it.
    ("-M mps2-an385", "main-system-bus", "/machine/unattached/sysbus"),
    # Its realize gave the CPUs the registers of its CPU interface.
    ("-M virt,gic-version=3 -cpu cortex-a57", "arm-gicv3", None),
    # Its realize made the CPUs and the devices of the chip outside it.
    ("-M tundra4-machine", "kd7354a", "/machine/soc"),
    # Its realize made the bus that the keyboard was plugged into, which would go with the keyboard on it.
    ("-M virt -cpu cortex-a57 -device usb-ehci,id=dev -device usb-kbd,id=kbd,bus=dev.0", "usb-ehci",
     "/machine/peripheral/dev"),
], ids=["cpu", "firmware-configuration", "container-of-a-cpu", "bus", "interrupt-controller", "soc",
        "bus-with-a-device"])
def test_a_device_that_cannot_come_back_refuses_to_be_unrealized(board, kind, where):
    with Vm(f"{board} -nodefaults -S") as vm:
        path = where or unattached(vm, kind)
        set_realized(vm, path, True)  # as the main system bus is not to begin with
        what = "Bus" if kind.endswith("bus") else "Device"
        with pytest.raises(ZmpError, match=f"^{what} '{kind}' cannot be unrealized$"):
            set_realized(vm, path, False)
        assert vm.zmp("zom-get", path=path, property="realized")
        if "kbd" in board:
            assert vm.zmp("zom-get", path="/machine/peripheral/kbd", property="realized")
        vm.zmp("cont")
        assert vm.zmp("query-status")["status"] == "running"


def test_a_usb_disk_realized_again_has_its_drive(tmp_path):
    image = tmp_path / "disk.img"
    image.write_bytes(bytes(1 << 20))
    with Vm(f"{VIRT} -device nec-usb-xhci,id=hc -drive if=none,id=d0,format=raw,file={image} "
            "-device usb-storage,id=dev,bus=hc.0,drive=d0") as vm:
        disk = lambda: [(b["device"], b.get("zdev")) for b in vm.zmp("query-block") if b["device"] == "d0"]
        before = disk()
        for _ in range(3):
            set_realized(vm, "/machine/peripheral/dev", False)
            set_realized(vm, "/machine/peripheral/dev", True)
        assert disk() == before
        assert before[0][1] and before[0][1] != "/machine/peripheral/dev"
        vm.zmp("cont")
        assert vm.zmp("query-status")["status"] == "running"


GICD_ISPENDR1 = 0x08000204
PL061_IS, PL061_IEV, PL061_IE = 0x404, 0x40c, 0x410
PL061_SPI_BIT = 1 << 7  # virt wires the GPIO controller to shared interrupt 7


def test_an_interrupt_controller_realized_again_hears_the_lines_that_were_wired_to_it():
    with Vm(VIRT, ztest=True) as vm:
        gic = unattached(vm, "arm_gic")
        # Level-sensitive, active while low: the unconnected pins are low, so the line goes up with the enable.
        vm.ztest.writel(PL061 + PL061_IS, 0xff)
        vm.ztest.writel(PL061 + PL061_IEV, 0)
        pending = lambda: vm.ztest.readl(GICD_ISPENDR1) & PL061_SPI_BIT
        for _ in range(2):
            vm.ztest.writel(PL061 + PL061_IE, 0)
            assert not pending()
            set_realized(vm, gic, False)
            set_realized(vm, gic, True)
            vm.ztest.writel(PL061 + PL061_IE, 0xff)
            assert pending()


RASPI3_SDHCI_CAPABILITIES = 0x3f300000 + 0x40


def test_a_region_that_its_chip_mapped_is_mapped_again():
    # The chip maps the registers that the controller's realize makes into a container of its own.
    with Vm("-M raspi3b -nodefaults -S", ztest=True) as vm:
        where = "/machine/soc/peripherals/sdhci"
        before = vm.ztest.readl(RASPI3_SDHCI_CAPABILITIES)
        assert before
        for _ in range(2):
            set_realized(vm, where, False)
            assert vm.ztest.readl(RASPI3_SDHCI_CAPABILITIES) != before
            set_realized(vm, where, True)
            assert vm.ztest.readl(RASPI3_SDHCI_CAPABILITIES) == before
