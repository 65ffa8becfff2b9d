"""Devices unrealized from the monitor and realized again come back as they were."""


import pytest

from harness.vm import Vm

VIRT = "-M virt -cpu cortex-a57 -nodefaults -S"
PL061 = 0x09030000


def set_realized(vm, path, value):
    vm.zmp("zom-set", path=path, property="realized", value=value)


def pci_function(vm):
    def walk(devices):
        for dev in devices:
            if dev["zdev_id"] == "dev":
                return dev
            found = walk(dev.get("pci_bridge", {}).get("devices", []))
            if found:
                return found
        return None
    return walk(vm.zmp("query-pci")[0]["devices"]) or walk(
        [dev for bus in vm.zmp("query-pci") for dev in bus["devices"]])


def unattached(vm, kind):
    return next(f"/machine/unattached/{p['name']}" for p in vm.zmp("zom-list", path="/machine/unattached")
                if p["type"] == f"child<{kind}>")


@pytest.mark.parametrize("options, where, looks", [
    ("-device virtio-rng-pci,id=dev", "/machine/peripheral/dev", pci_function),
    ("-device pcie-root-port,id=rp,chassis=1 -device virtio-rng-pci,id=dev,bus=rp", "/machine/peripheral/dev",
     lambda vm: vm.zmp("zom-get", path="/machine/peripheral/dev/virtio-backend", property="realized")),
    ("-device e1000e,id=dev", "/machine/peripheral/dev", pci_function),
    ("-device virtio-rng-device,id=dev", "/machine/peripheral/dev",
     lambda vm: vm.zmp("zom-get", path="/machine/peripheral/dev", property="parent_bus")),
    ("", "pl061", lambda vm: [vm.ztest.readb(PL061 + 0xfe0 + 4 * n) for n in range(4)]),
], ids=["virtio-pci", "virtio-pci-below-port", "nic", "virtio-mmio", "sysbus"])
def test_a_device_unrealized_from_the_monitor_is_realized_again(options, where, looks):
    with Vm(f"{VIRT} {options}", ztest=True) as vm:
        path = where if where.startswith("/") else unattached(vm, where)
        before = looks(vm)
        assert before
        # More rounds than a device has slots for regions, which a round that kept its old ones would run out of.
        for _ in range(40):
            set_realized(vm, path, False)
            set_realized(vm, path, True)
        assert looks(vm) == before
        assert vm.zmp("zom-get", path=path, property="realized")
