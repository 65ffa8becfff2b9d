"""Linux's virtio IOMMU driver on the virt board. The guest puts the PCI functions behind the device into IOMMU
groups and maps their DMA with MAP requests; a disk and a network card work through those mappings, two guests copy
a file intact over the network, disks plug and unplug behind the device, a guest moves to another process with its
mappings, and a DMA outside every mapping reaches the guest as a fault.

Debian's kernel has no driver for the device: these tests boot the kernel that scripts/guest-kernel builds, and
skip until it has been built."""

import hashlib
import importlib.machinery
import importlib.util
import re

import pytest

from harness.guests import LinuxVm, guest_image
from harness.vm import ROOT
from system.test_migration import wait_status
from system.test_net import dgram_option, free_udp_port, start_with_free_ports
from system.test_net_stream import connect_when_listening
from system.test_virtio_net import bring_up, copy_file

BOARD = "-M virt -cpu cortex-a57 -m 512M -nic none"
# The functions' DMA honours the platform's IOMMU only when they offer the feature, which legacy devices cannot.
BEHIND = "iommu_platform=on,disable-legacy=on"
IOMMU = "-device virtio-iommu-pci,addr=1"
TRACE = "-trace virtio_iommu_attach -trace virtio_iommu_map -trace virtio_iommu_report_fault"
# The functions behind it, as bus and slot: the disk sits behind a root port in slot 2, on the bus that the guest
# numbers 1.
DISK, CARD, SPARE = (1, 0), (0, 3), (0, 4)
ROOT_PORT = "-device pcie-root-port,id=rp0,chassis=1,addr=2"
LOG_PROBLEMS = r"Oops|WARNING:|BUG:|Kernel panic"


def endpoint(function):
    """The requester id of function 0 of a slot, which the guest names its endpoint by."""
    bus, slot = function
    return bus << 8 | slot << 3


def pci_name(function):
    bus, slot = function
    return f"0000:{bus:02x}:{slot:02x}.0"


def guest_kernel():
    loader = importlib.machinery.SourceFileLoader("guest_kernel", str(ROOT / "scripts/guest-kernel"))
    spec = importlib.util.spec_from_loader("guest_kernel", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module.image_path()


@pytest.fixture(scope="module")
def image(tmp_path_factory):
    """Debian's BusyBox initramfs with the kernel that has the driver built in."""
    kernel = guest_kernel()
    if not kernel.exists():
        pytest.skip(f"no guest kernel with the virtio IOMMU driver in {kernel.parent}: run scripts/guest-kernel")
    folder = tmp_path_factory.mktemp("guest")
    (folder / "kernel").symlink_to(kernel)
    (folder / "initramfs").symlink_to(guest_image() / "initramfs")
    return folder


def attached_domains(output):
    """The domain that the guest last attached each endpoint to, from the device's trace."""
    return {int(ep): int(domain) for domain, ep in re.findall(r"virtio_iommu_attach domain=(\d+) endpoint=(\d+)",
                                                              output)}


def mapped_domains(output):
    """How many MAP requests the device answered for each domain, from its trace."""
    counts = {}
    for domain in re.findall(r"virtio_iommu_map domain=(\d+) ", output):
        counts[int(domain)] = counts.get(int(domain), 0) + 1
    return counts


def check_groups(vm, functions, kind="DMA"):
    """Each function is in an IOMMU group of its own, of the kind given; the root port that a function sits behind,
    which does not keep its functions apart, shares it."""
    groups = {}
    for function in functions:
        name = pci_name(function)
        group = vm.run(f"readlink /sys/bus/pci/devices/{name}/iommu_group").rsplit("/", 1)[-1]
        members = vm.run(f"ls /sys/kernel/iommu_groups/{group}/devices").split()
        assert name in members and len(members) == (2 if function[0] else 1), members
        assert vm.run(f"cat /sys/kernel/iommu_groups/{group}/type") == kind
        groups[function] = group
    assert len(set(groups.values())) == len(functions), groups


# Translated: the guest maps every buffer, and the disk's requests run in the main loop or in an IOThread that
# translates without the global lock. Passed through: the guest attaches its functions to bypass domains and maps
# nothing, and since the device does not let unattached functions through, only those domains carry the DMA.
MODES = {
    "translated": ("", "", "DMA"),
    "iothread": ("", ",iothread=io0", "DMA"),
    "passthrough": (" iommu.passthrough=1", "", "identity"),
}


@pytest.mark.parametrize("mode", MODES)
def test_two_guests_copy_a_file_and_write_a_disk_through_the_virtio_iommu(image, tmp_path, mode):
    append, disk_options, kind = MODES[mode]
    iommu = IOMMU + (",boot-bypass=off" if mode == "passthrough" else "")
    disk = tmp_path / "disk.img"
    with disk.open("wb") as f:
        f.truncate(32 << 20)
    path = tmp_path / "net"

    def start(*arguments):
        return LinuxVm(BOARD, iommu, TRACE, *arguments, image=image, append=f"console=ttyAMA0{append}")

    def card(mac):
        return f"-device virtio-net-pci,netdev=n0,mac={mac},addr={CARD[1]},{BEHIND}"

    server = start("-object iothread,id=io0", ROOT_PORT, f"-blockdev driver=file,filename={disk},node-name=disk0",
                   f"-device virtio-blk-pci,drive=disk0,bus=rp0,{BEHIND}{disk_options}",
                   f"-netdev stream,id=n0,server=on,addr.type=unix,addr.path={path}", card("52:54:00:12:00:01"))
    with server:
        # A client does not retry: make sure the server listens first.
        with connect_when_listening(path):
            server.zmp.wait_event("NETDEV_STREAM_CONNECTED")
        server.zmp.wait_event("NETDEV_STREAM_DISCONNECTED")
        client = start(f"-netdev stream,id=n0,addr.type=unix,addr.path={path}", card("52:54:00:12:00:02"))
        with client:
            check_groups(server, [DISK, CARD], kind)
            check_groups(client, [CARD], kind)

            # Direct I/O, so that the data goes through the device both ways rather than staying in the page
            # cache, in requests large enough to take several mappings each.
            server.run("dd if=/dev/urandom of=/dev/vda bs=1M count=8 oflag=direct 2>/dev/null", timeout=120)
            written = server.run("dd if=/dev/vda bs=1M count=8 iflag=direct 2>/dev/null | sha256sum").split()[0]
            assert written == hashlib.sha256(disk.read_bytes()[:8 << 20]).hexdigest()

            bring_up(server, "10.0.2.1")
            bring_up(client, "10.0.2.2")
            sent, received = copy_file(client, server, "10.0.2.1", 16)
            assert sent == received
            sent, received = copy_file(server, client, "10.0.2.2", 4)
            assert sent == received

            for vm, functions in ((server, [DISK, CARD]), (client, [CARD])):
                log = vm.run("dmesg")
                assert "virtio_iommu" in log and not re.search(LOG_PROBLEMS + "|fault from EP", log), log[-3000:]
                # Each function has a domain of its own, where the guest mapped its buffers unless it passes them
                # through.
                output = vm.output
                domains, maps = attached_domains(output), mapped_domains(output)
                assert {endpoint(function) for function in functions} <= domains.keys(), output[-3000:]
                assert len({domains[endpoint(function)] for function in functions}) == len(functions)
                for function in functions:
                    mapped = maps.get(domains[endpoint(function)], 0)
                    assert mapped == 0 if kind == "identity" else mapped >= 10, (function, domains, maps)
                assert "virtio_iommu_report_fault" not in output


def test_disks_plugged_behind_the_virtio_iommu_while_the_guest_runs(image, tmp_path):
    disk = tmp_path / "disk.img"
    with disk.open("wb") as f:
        f.truncate(8 << 20)
    with LinuxVm(BOARD, IOMMU, TRACE, f"{ROOT_PORT},slot=1", f"-blockdev driver=file,filename={disk},node-name=disk0",
                 image=image) as vm:
        # A second disk in the same slot reuses the address space that the first one had.
        for count, name in enumerate(("hot", "again"), 1):
            vm.zmp("device_add", {"iommu_platform": True, "disable-legacy": "on"}, driver="virtio-blk-pci", id=name,
                   drive="disk0", bus="rp0")
            vm.run_until("[ -e /sys/block/vda ]", "the disk never came", timeout=60)
            check_groups(vm, [DISK])
            vm.run("dd if=/dev/urandom of=/dev/vda bs=1M count=2 oflag=direct 2>/dev/null", timeout=60)
            written = vm.run("dd if=/dev/vda bs=1M count=2 iflag=direct 2>/dev/null | sha256sum").split()[0]
            assert written == hashlib.sha256(disk.read_bytes()[:2 << 20]).hexdigest()
            output = vm.output
            attaches = re.findall(rf"virtio_iommu_attach domain=(\d+) endpoint={endpoint(DISK)}\b", output)
            assert len(attaches) >= count, output[-3000:]
            assert mapped_domains(output).get(int(attaches[-1]), 0) >= 10
            vm.zmp("device_del", id=name)
            vm.zmp.wait_event("DEVICE_DELETED", device=name, timeout=60)
            assert vm.run("[ -e /sys/block/vda ] && echo present || echo gone") == "gone"
        log = vm.run("dmesg")
        assert not re.search(LOG_PROBLEMS + "|fault from EP", log), log[-3000:]
        assert "virtio_iommu_report_fault" not in vm.output


def test_a_guest_behind_the_virtio_iommu_moves_with_its_mappings(image, tmp_path):
    """The rings that the guest mapped when its drivers started are mapped on the destination too, where the disk
    and the network card go on working without a new mapping of them."""
    disk = tmp_path / "disk.img"
    with disk.open("wb") as f:
        f.truncate(8 << 20)
    uri = f"unix:{tmp_path / 'migration'}"
    disk_sum = "dd if=/dev/vda bs=1M count=2 iflag=direct 2>/dev/null | sha256sum"
    machine = (IOMMU, TRACE, ROOT_PORT, f"-blockdev driver=file,filename={disk},node-name=disk0",
               f"-device virtio-blk-pci,drive=disk0,bus=rp0,{BEHIND}",
               f"-device virtio-net-pci,netdev=n0,addr={CARD[1]},{BEHIND}")

    def start(*arguments, **options):
        # The network back end sends every frame back to the guest.
        def make():
            port = free_udp_port()
            return LinuxVm(BOARD, *machine, dgram_option("n0", port, port), *arguments, image=image, **options)
        return start_with_free_ports(make)

    with start() as source:
        source.run("dd if=/dev/urandom of=/dev/vda bs=1M count=2 oflag=direct 2>/dev/null")
        written = source.run(disk_sum)
        bring_up(source, "10.0.2.1")
        destination = start(f"-incoming {uri}", boot=False)
        with destination:
            source.zmp("migrate", uri=uri)
            assert wait_status(source, {"completed", "failed"})["status"] == "completed", source.output[-3000:]
            assert wait_status(destination, {"completed", "failed"})["status"] == "completed"
            check_groups(destination, [DISK, CARD])
            assert destination.run(disk_sum) == written
            destination.run("dd if=/dev/urandom of=/dev/vda bs=1M count=2 oflag=direct 2>/dev/null")
            rewritten = destination.run(disk_sum)
            assert rewritten != written
            assert rewritten.split()[0] == hashlib.sha256(disk.read_bytes()[:2 << 20]).hexdigest()
            # The card's frames go out and come back.
            destination.run("ping -c 3 -W 1 10.0.2.2", check=False, timeout=30)
            for direction in ("tx", "rx"):
                assert int(destination.run(f"cat /sys/class/net/eth0/statistics/{direction}_packets")) >= 3
            log = destination.run("dmesg")
            assert not re.search(LOG_PROBLEMS + "|fault from EP", log), log[-3000:]
            assert "virtio_iommu_report_fault" not in destination.output
            # The destination's guest attached nothing again: its domains came with the machine.
            assert not attached_domains(destination.output)


class ModernDevice:
    """A modern virtio PCI function whose device has no driver in the guest, only the transport's, set up by hand
    through /dev/mem so that its rings lie where the guest has mapped nothing."""

    def __init__(self, vm, function):
        self.vm, self.name = vm, f"/sys/bus/pci/devices/{pci_name(function)}"
        config = bytes.fromhex(vm.run(f"hexdump -v -n 256 -e '16/1 \"%02x\"' {self.name}/config"))
        bars = [int(line.split()[0], 16) for line in vm.run(f"cat {self.name}/resource").splitlines()]
        self.caps = {}
        offset = config[0x34]
        while offset:
            if config[offset] == 0x09:  # vendor specific: a virtio structure
                kind, bar = config[offset + 3], config[offset + 4]
                self.caps[kind] = bars[bar] + int.from_bytes(config[offset + 8:offset + 12], "little")
                if kind == 2:
                    self.notify_multiplier = int.from_bytes(config[offset + 16:offset + 20], "little")
            offset = config[offset + 1]
        assert {1, 2} <= self.caps.keys(), config.hex()

    def read(self, offset, width):
        return int(self.vm.run(f"devmem {self.caps[1] + offset:#x} {width}"), 16)

    def write(self, offset, width, value, base=None):
        self.vm.run(f"devmem {(self.caps[1] if base is None else base) + offset:#x} {width} {value:#x}")

    def start_queue(self, rings):
        """Negotiates the features that a device behind an IOMMU needs and starts queue 0 with `rings` as its
        descriptor, driver and device areas, then kicks it."""
        self.write(0x14, 8, 0)
        self.write(0x14, 8, 3)  # ACKNOWLEDGE, DRIVER
        self.write(0x00, 32, 1)
        offered = self.read(0x04, 32)
        assert offered & 3 == 3, hex(offered)  # version 1 and the platform's IOMMU
        self.write(0x08, 32, 1)
        self.write(0x0C, 32, 3)
        self.write(0x08, 32, 0)
        self.write(0x0C, 32, 0)
        self.write(0x14, 8, 0xB)  # FEATURES_OK
        assert self.read(0x14, 8) == 0xB
        self.write(0x16, 16, 0)
        for field, address in zip((0x20, 0x28, 0x30), rings):
            self.write(field, 32, address & 0xFFFFFFFF)
            self.write(field + 4, 32, address >> 32)
        self.write(0x1C, 16, 1)
        self.write(0x14, 8, 0xF)  # DRIVER_OK
        self.write(self.read(0x1E, 16) * self.notify_multiplier, 16, 0, base=self.caps[2])


def test_a_dma_outside_the_mappings_reaches_the_guest_as_a_fault(image):
    # No driver takes the entropy source, but the guest still puts it in a translating domain of its own.
    with LinuxVm(BOARD, IOMMU, TRACE, f"-device virtio-rng-pci,addr={SPARE[1]},{BEHIND}", image=image) as vm:
        check_groups(vm, [SPARE])
        assert endpoint(SPARE) in attached_domains(vm.output)
        rings = (0x100000, 0x101000, 0x102000)
        ModernDevice(vm, SPARE).start_queue(rings)
        # The guest hears of it through the event queue.
        vm.run(f"until dmesg | grep -q 'page fault from EP {endpoint(SPARE)} at '; do sleep 0.1; done")
        log = vm.run("dmesg")
        faults = [int(address, 16) for address in re.findall(
            rf"virtio_iommu_report_fault FAULT reason=2 flags=256 endpoint={endpoint(SPARE)} address =0x([0-9a-f]+)",
            vm.output)]
        assert faults and all(rings[0] <= address < rings[2] + 0x1000 for address in faults), vm.output[-3000:]
        reported = [int(address, 16) for address in re.findall(rf"page fault from EP {endpoint(SPARE)} at (0x\w+)",
                                                               log)]
        assert set(reported) <= set(faults), (reported, faults)
        assert not re.search(LOG_PROBLEMS, log), log[-3000:]
