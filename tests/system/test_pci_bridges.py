"""PCI bridges under Debian's Linux on virt: lspci finds root ports, a switch and both kinds of PCI bridge where
query-pci puts them, and disks plugged behind a PCI bridge's standard hot-plug controller come and go."""


import pytest

from harness.guests import LinuxVm, guest_image
from harness.vm import Vm, run_zova
from harness.waiting import wait_for_migration

VIRT = "-M virt -cpu cortex-a57 -m 512M"
TREE = ("-device pcie-root-port,id=rp1,chassis=1,slot=1 -device pcie-root-port,id=rp2,chassis=1,slot=2 "
        "-device x3130-upstream,id=up,bus=rp1 -device xio3130-downstream,id=down,bus=up,chassis=2,slot=1 "
        "-device pcie-pci-bridge,id=pcib,bus=rp2 -device pci-bridge,id=br,chassis_nr=3,bus=pcie.0,addr=5")


@pytest.fixture(scope="module")
def image():
    return guest_image(packages=["pciutils"], modules=["virtio_pci", "virtio_blk"])


@pytest.fixture
def disk(tmp_path):
    path = tmp_path / "disk.img"
    with path.open("wb") as f:
        f.truncate(16 << 20)
    return path


def host_tree(vm):
    """Each function of query-pci: address -> (vendor, device, secondary bus or None)."""
    found = {}

    def walk(devices):
        for dev in devices:
            address = f"0000:{dev['bus']:02x}:{dev['slot']:02x}.{dev['function']:x}"
            bridge = dev.get("pci_bridge")
            found[address] = (dev["id"]["vendor"], dev["id"]["device"], bridge["bus"]["secondary"] if bridge else None)
            walk(bridge.get("devices", []) if bridge else [])

    for bus in vm.zmp("query-pci"):
        walk(bus["devices"])
    return found


def guest_tree(vm):
    """The same from lspci, with each bridge's secondary bus as the kernel numbered it."""
    found = {}
    for line in vm.run("lspci -Dn").splitlines():
        address, _, ids = line.split()[:3]
        vendor, device = (int(part, 16) for part in ids.split(":"))
        secondary = vm.run(f"ls /sys/bus/pci/devices/{address}/pci_bus 2>/dev/null || true")
        found[address] = (vendor, device, int(secondary.split(":")[1], 16) if secondary else None)
    return found


def wait_for_disk(vm, present):
    test = "[ -e /sys/block/vda ]" if present else "[ ! -e /sys/block/vda ]"
    vm.run_until(test, timeout=60)


def test_tree_agrees_and_disks_come_and_go_behind_pci_bridges(image, disk):
    with LinuxVm(f"{VIRT} {TREE} -blockdev driver=file,filename={disk},node-name=disk0", image=image) as vm:
        host = host_tree(vm)
        assert host == guest_tree(vm)
        ids = {value[:2] for value in host.values()}
        assert {(0x1b36, 0x000c), (0x104c, 0x8232), (0x104c, 0x8233), (0x1b36, 0x000e), (0x1b36, 0x0001)} <= ids
        bridges = {address for address, value in host.items() if value[:2] in ((0x1b36, 0x0001), (0x1b36, 0x000e))}
        assert set(vm.run("ls /sys/bus/pci/drivers/shpchp | grep 0000:").split()) == bridges

        for bus in ("br", "pcib"):
            vm.zmp("device_add", driver="virtio-blk-pci", id="hot", drive="disk0", bus=bus, addr="1")
            wait_for_disk(vm, True)
            assert host_tree(vm) == guest_tree(vm)
            vm.zmp("device_del", id="hot")
            vm.zmp.wait_event("DEVICE_DELETED", device="hot", timeout=60)
            wait_for_disk(vm, False)
            assert "hot" not in str(vm.zmp("query-pci"))


def test_slot_zero_and_a_bridge_without_its_controller_refuse_hotplug(image, disk):
    with LinuxVm(f"{VIRT} -device pci-bridge,id=br,chassis_nr=1,shpc=off,msi=on "
                 f"-device pci-bridge,id=br2,chassis_nr=2 -blockdev driver=file,filename={disk},node-name=disk0",
                 image=image) as vm:
        reply = vm.zmp.request({"execute": "device_add",
                                "arguments": {"driver": "virtio-blk-pci", "drive": "disk0", "bus": "br"}})
        assert reply["error"]["desc"] == "standard hotplug controller has been disabled for this pci-bridge"
        reply = vm.zmp.request({"execute": "device_add",
                                "arguments": {"driver": "virtio-blk-pci", "drive": "disk0", "bus": "br2",
                                              "addr": "0"}})
        assert reply["error"]["desc"] == ("Unsupported PCI slot 0 for standard hotplug controller. "
                                          "Valid slots are between 1 and 31.")


@pytest.mark.parametrize("options, message", [
    ("-device pxb,bus_nr=0x20", "pxb devices cannot reside on a PCIe bus"),
    ("-device pxb-pcie,bus_nr=0x20,bus=pcie.0 -device pxb-pcie,bus_nr=0x20,bus=pcie.0", "Bus 32 is already in use"),
    ("-device pxb-pcie,bus_nr=0,bus=pcie.0", "Bus 0 is already in use"),  # the number of the root bus itself
    ("-device pxb-pcie,bus_nr=0x20,numa_node=3", "Illegal numa node 3"),
    # Without high memory the ECAM window holds 16 buses.
    ("-M highmem=off -device pxb-pcie,bus_nr=16", "Bus 16 is beyond the 16 buses that the host's ECAM window reaches"),
    ("-device pxb-pcie,id=px,bus_nr=0x20 -device virtio-net-pci,bus=px",
     "PCI: Only PCI/PCIe bridges can be plugged into pxb-pcie"),
    ("-device pcie-root-port,id=rp,chassis=1 -device pxb-pcie,bus=rp", "PXB devices can be attached only to root bus"),
    ("-M gic-version=3,its=off -device pci-bridge,chassis_nr=1,msi=on",
     "MSI is not supported by interrupt controller\nYou have to use msi=auto (default) or msi=off with this machine"),
    ("-device pci-bridge", "Bridge chassis not specified. Each bridge is required to be assigned a unique chassis id"),
], ids=["conventional", "same-number", "root-number", "numa", "beyond-ecam", "endpoint", "below-a-port", "msi-on", "no-chassis"])
def test_bridges_that_are_refused(options, message):
    result = run_zova(f"-M virt -cpu cortex-a57 -nodefaults -display none -S {options}", timeout=30)
    assert result.returncode == 1 and message in result.stderr, result.stderr


def test_a_port_link_takes_the_functions_of_one_device():
    # Below a root or downstream port every devfn is a function of device 0, the ones above 7 through ARI.
    with Vm("-M virt -cpu cortex-a57 -nodefaults -S -device pcie-root-port,id=rp,chassis=1 "
            "-device pcie-root-port,id=rp2,chassis=2 -device virtio-rng-pci,bus=rp2,addr=1.0") as vm:
        vm.zmp("device_add", driver="virtio-rng-pci", id="a", bus="rp")
        for arguments, message in [
            ({}, "PCI: single function device can't be populated in function 0.8"),
            ({"addr": "1.0"}, "PCI: slot 0 function 0 already occupied by virtio-rng-pci, new func virtio-rng-pci "
                              "cannot be exposed to guest."),
        ]:
            reply = vm.zmp.request({"execute": "device_add",
                                    "arguments": {"driver": "virtio-rng-pci", "bus": "rp", **arguments}})
            assert reply["error"]["desc"] == message
        reply = vm.zmp.request({"execute": "device_add", "arguments": {"driver": "virtio-rng-pci", "bus": "rp2"}})
        assert reply["error"]["desc"] == "PCI: 0.0 indicates single function, but 0.8 is already populated."
    with Vm("-M virt -cpu cortex-a57 -nodefaults -S -device pcie-root-port,id=rp,chassis=1 "
            "-device virtio-rng-pci,id=f0,bus=rp,multifunction=on -device virtio-rng-pci,id=f8,bus=rp,addr=1.0") as vm:
        for name in ("f0", "f8"):
            assert vm.zmp("zom-get", path=f"/machine/peripheral/{name}", property="realized")


def test_bridge_msi_auto_goes_without_where_there_is_none():
    with Vm("-M virt,gic-version=3,its=off -cpu cortex-a57 -nodefaults -S -device pci-bridge,id=br,chassis_nr=1") as vm:
        bridge = next(dev for dev in vm.zmp("query-pci")[0]["devices"] if dev["zdev_id"] == "br")
        assert bridge["id"] == {"vendor": 0x1b36, "device": 0x0001} and bridge["regions"][0]["size"] == 256


def test_expander_buses_are_root_buses_of_their_own():
    with Vm("-M virt -cpu cortex-a57 -nodefaults -S -device pxb-pcie,id=px,bus_nr=0x40,addr=5,bus=pcie.0 "
            "-device pxb-pcie,id=py,bus_nr=0x20,bus=pcie.0 -device pcie-root-port,id=rp,bus=px,chassis=1,addr=2") as vm:
        buses = {bus["bus"]: bus["devices"] for bus in vm.zmp("query-pci")}
        assert set(buses) == {0, 0x20, 0x40}
        expanders = {dev["zdev_id"]: dev for dev in buses[0] if dev["id"]["device"] == 0x000b}
        assert set(expanders) == {"px", "py"}
        assert all(dev["class_info"]["class"] == 0x0600 and dev["id"]["vendor"] == 0x1b36
                   for dev in expanders.values())
        assert [(dev["zdev_id"], dev["slot"]) for dev in buses[0x40]] == [("rp", 2)]


def test_the_last_bus_of_a_small_ecam_window_takes_an_expander():
    with Vm("-M virt,highmem=off -cpu cortex-a57 -nodefaults -S -device pxb-pcie,id=px,bus_nr=15 "
            "-device pcie-root-port,id=rp,bus=px,chassis=1,addr=2", ztest=True) as vm:
        port = LOW_ECAM + (15 << 20) + (2 << 15)
        assert vm.ztest.readl(port) == 0x000C_1B36  # the port, to the guest
        # Realized again from the monitor, the expander is held to the same window.
        path = "/machine/peripheral/px"
        vm.zmp("zom-set", path=path, property="realized", value=False)
        vm.zmp("zom-set", path=path, property="bus_nr", value=16)
        reply = vm.zmp.request({"execute": "zom-set", "arguments": {"path": path, "property": "realized", "value": True}})
        assert reply["error"]["desc"] == "Bus 16 is beyond the 16 buses that the host's ECAM window reaches"
        vm.zmp("zom-set", path=path, property="bus_nr", value=15)
        vm.zmp("zom-set", path=path, property="realized", value=True)
        assert vm.ztest.readl(port) == 0x000C_1B36


def test_a_bus_number_refused_on_realizing_again_takes_no_other_bus():
    # While the expander is unrealized its bus stays, with the number it was registered with.
    with Vm("-M virt -cpu cortex-a57 -nodefaults -S -device pxb-pcie,id=py,bus_nr=0x20,bus=pcie.0 "
            "-device pxb-pcie,id=px,bus_nr=0x40,addr=5,bus=pcie.0 -device pcie-root-port,id=rp,bus=px,chassis=1,addr=2 "
            "-device pcie-root-port,id=rq,bus=py,chassis=2,addr=3", ztest=True) as vm:
        path = "/machine/peripheral/px"
        vm.zmp("zom-set", path=path, property="realized", value=False)
        vm.zmp("zom-set", path=path, property="bus_nr", value=0x20)
        reply = vm.zmp.request({"execute": "zom-set", "arguments": {"path": path, "property": "realized", "value": True}})
        assert reply["error"]["desc"] == "Bus 32 is already in use"
        buses = {bus["bus"]: [dev["zdev_id"] for dev in bus["devices"]] for bus in vm.zmp("query-pci")}
        assert buses == {0: ["", "py"], 0x20: ["rq"], 0x40: ["rp"]}
        assert vm.ztest.readl(ECAM + (0x20 << 20) + (3 << 15)) == 0x000C_1B36  # the other expander's port
        assert vm.ztest.readl(ECAM + (0x20 << 20) + (2 << 15)) == 0xFFFF_FFFF
        vm.zmp("zom-set", path=path, property="bus_nr", value=0x40)
        vm.zmp("zom-set", path=path, property="realized", value=True)
        assert vm.ztest.readl(ECAM + (0x40 << 20) + (2 << 15)) == 0x000C_1B36


@pytest.mark.parametrize("expander", ["pxb-pcie,id=px,bus_nr=0x40,bus=pcie.0", "pxb-cxl,id=px,bus_nr=0x40,bus=pcie.0"])
def test_an_expander_unrealized_from_the_monitor_keeps_its_bus_and_is_realized_again(tmp_path, expander):
    """While it is unrealized, a reset still finds the firmware path of the disk below it, which names no position
    for it; realized again it takes back its bus, with the port and the disk on it."""
    disk = tmp_path / "disk"
    disk.write_bytes(bytes(4096))
    machine = "virt,cxl=on" if "cxl" in expander else "virt"
    with Vm(f"-M {machine} -cpu cortex-a57 -nodefaults -S -device {expander} "
            "-device pcie-root-port,id=rp,bus=px,chassis=1,addr=2 "
            f"-drive if=none,id=d0,file={disk},format=raw -device virtio-blk-pci,drive=d0,bus=rp,bootindex=1",
            ztest=True) as vm:
        path = "/machine/peripheral/px"
        for _ in range(2):
            vm.zmp("zom-set", path=path, property="realized", value=False)
            vm.zmp("system_reset")
            vm.zmp("zom-set", path=path, property="realized", value=True)
        assert vm.zmp("zom-get", path=path, property="realized")
        buses = {bus["bus"]: bus["devices"] for bus in vm.zmp("query-pci")}
        assert [(dev["zdev_id"], dev["slot"]) for dev in buses[0x40]] == [("rp", 2)]
        assert vm.ztest.readl(ECAM + (0x40 << 20) + (2 << 15)) == 0x000C_1B36  # the port, to the guest


ECAM = 0x4010000000
LOW_ECAM = 0x3F00_0000
PCI_DEVFN_RP = 2 << 3


def shpc_register(vm, devfn, offset, value=None):
    """A register of the standard hot-plug controller of the bridge at `devfn`, through its configuration window."""
    config = ECAM + (devfn << 12)
    cap = vm.ztest.readb(config + 0x34)
    while vm.ztest.readb(config + cap) != 0x0c:
        cap = vm.ztest.readb(config + cap + 1)
    vm.ztest.writeb(config + cap + 2, offset // 4)
    if value is not None:
        vm.ztest.writel(config + cap + 4, value)
    return vm.ztest.readl(config + cap + 4)


def wait_migration(vm):
    wait_for_migration(vm, timeout=30)


def test_the_controller_state_migrates(tmp_path):
    machine = ("-M virt -cpu cortex-a57 -nodefaults -device pci-bridge,id=br,chassis_nr=1,addr=5 "
               "-device virtio-rng-pci,bus=br,addr=2")
    stream = tmp_path / "stream"
    devfn = 5 << 3
    with Vm(machine, "-S", ztest=True) as source:
        assert shpc_register(source, devfn, 0x28) & 0xffff == 0x0006  # slot 1 (device 2) enabled, power on
        shpc_register(source, devfn, 0x20, 0x0000000e)  # interrupts on, the command one off
        source.zmp("migrate", uri=f"exec:cat > {stream}")
        wait_migration(source)
    with Vm(machine, f"-incoming 'exec:cat {stream}'", ztest=True) as destination:
        wait_migration(destination)
        assert shpc_register(destination, devfn, 0x20) == 0x0000000e
        assert shpc_register(destination, devfn, 0x28) & 0xffff == 0x0006


def test_firmware_numbers_expanders_by_bus_number():
    from system import test_acpi as acpi
    with Vm("-M virt -cpu cortex-a57 -nodefaults -device pxb-pcie,id=px,bus_nr=0x40,addr=5,bus=pcie.0 "
            "-device pxb-pcie,id=py,bus_nr=0x20,bus=pcie.0 -device pcie-root-port,id=rp,bus=px,chassis=1,addr=2 "
            "-device pcie-root-port,id=rp2,bus=py,chassis=2,addr=3 -device virtio-net-pci,bus=rp,bootindex=1 "
            "-device virtio-net-pci,bus=rp2,bootindex=2", zmp=False, ztest=True) as vm:
        order = acpi.FwCfg(vm.ztest).file("bootorder").rstrip(b"\0").decode().split("\n")
    # The host's window is mapped through an alias, so its address reads as unset.
    assert [path.split("/")[1:3] for path in order] == [["pci@ffffffffffffffff,2", "pci-bridge@2"],
                                                        ["pci@ffffffffffffffff,1", "pci-bridge@3"]]


def test_interrupts_behind_an_expander_reach_the_line_of_the_main_bus():
    # A root port in slot 2 behind an expander in slot 5 raises INTA on host line 2, as it would in slot 2 of the
    # main bus: the expander's own slot does not count. Host line n is SPI 3 + n.
    with Vm("-M virt -cpu cortex-a57 -nodefaults -device pxb-pcie,id=px,bus_nr=0x40,addr=5,bus=pcie.0 "
            "-device pcie-root-port,id=rp,bus=px,chassis=1,slot=1,addr=2", ztest=True) as vm:
        gic = next(p["name"] for p in vm.zmp("zom-list", path="/machine/unattached")
                   if p["type"].startswith("child<arm_gic"))
        vm.ztest("irq_intercept_in", f"/machine/unattached/{gic}")
        config = ECAM + (0x40 << 20) + (PCI_DEVFN_RP << 12)
        assert vm.ztest.readl(config) == 0x000c1b36
        cap = vm.ztest.readb(config + 0x34)
        while vm.ztest.readb(config + cap) != 0x10:
            cap = vm.ztest.readb(config + cap + 1)
        vm.ztest.writew(config + cap + 0x18, 0x0028)  # hot-plug interrupt and presence change enabled
        vm.zmp("device_add", driver="virtio-rng-pci", id="rng", bus="rp")
        assert [vm.ztest.irq(3 + line) for line in range(4)] == [False, False, True, False]
