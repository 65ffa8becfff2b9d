"""A virtio disk or SCSI adapter whose queues an IOThread serves, behind a PCIe root port, unplugged while its driver
has requests in flight: the device goes and the machine runs on. Also when its dataplane could not start and the
queues stayed in the main loop: neither a reset of the device nor its unplug may then find it half started."""

import os
import resource
import struct

import pytest

from harness.virtio import BAR, BUFFERS, ECAM, VERSION_1, Virtio

PORT = ECAM + (1 << 15)  # The root port, 00:01.0; the device is alone on the bus behind it.
BUS = 1
SLTCTL = 0x18
POWER_OFF = 0x400 | 0x300  # Power controller off, power indicator off.
UNTOUCHED = 0xee
SCSI_LUN = bytes([1, 1, 0, 0, 0, 0, 0, 0])
CDB_SIZE, SENSE_SIZE = 32, 96
# Fixed buffers for the requests, far from what the driver allocates.
REQUESTS = BUFFERS + 0x80_0000


def blk_request(driver, n):
    """A read of one sector: its header, and 512 bytes with the status byte after them."""
    header, data = REQUESTS + 0x2000 * n, REQUESTS + 0x2000 * n + 0x1000
    driver.z.write(header, struct.pack("<IIQ", 0, 0, n))
    driver.z.write(data + 512, bytes([UNTOUCHED]))
    return [(header, 16, False), (data, 513, True)], data + 512


def scsi_request(driver, n):
    """An INQUIRY of the disk: its header, its response, whose twelfth byte is the response code, and its data."""
    header, response = REQUESTS + 0x2000 * n, REQUESTS + 0x2000 * n + 0x1000
    cdb = bytes([0x12, 0, 0, 0, 96, 0]).ljust(CDB_SIZE, b"\0")
    driver.z.write(header, SCSI_LUN + struct.pack("<QBBB", 0x100 + n, 0, 0, 0) + cdb)
    driver.z.write(response, bytes([UNTOUCHED]) * (12 + SENSE_SIZE))
    return [(header, len(SCSI_LUN) + 11 + CDB_SIZE, False), (response, 12 + SENSE_SIZE, True),
            (response + 0x200, 96, True)], response + 11


KINDS = {
    # kind: the device's options, those of what else uses its disk, its device id, queue count, the queue served
    # and the request maker
    "blk": ("-device virtio-blk-pci,id=d0,bus=rp,drive=f0,iothread=io0,ioeventfd=on,share-rw=on", "", 2, 1, 0,
            blk_request),
    "scsi": ("-device virtio-scsi-pci,id=d0,bus=rp,iothread=io0,ioeventfd=on,num_queues=1",
             "-device scsi-hd,drive=f0,bus=d0.0,scsi-id=1,lun=0", 8, 3, 2, scsi_request),
}


def one_more_descriptor(pid):
    """The limit on open descriptors under which the process can open just one more: its lowest free one."""
    used = {int(fd) for fd in os.listdir(f"/proc/{pid}/fd")}
    return min(set(range(len(used) + 1)) - used) + 1


def bring_up_port(z):
    """Numbers the port's secondary bus and opens its memory window over the drivers' BAR."""
    z.writel(PORT + 0x18, BUS << 16 | BUS << 8)
    z.writel(PORT + 0x20, ((BAR + 0xf_ffff) >> 16 & 0xfff0) << 16 | BAR >> 16 & 0xfff0)
    z.writew(PORT + 0x04, 0x6)


def eject(z):
    """Powers the slot off, as the port's driver does when the attention button asks for the device's removal."""
    cap = z.readb(PORT + 0x34)
    while z.readb(PORT + cap) != 0x10:
        cap = z.readb(PORT + cap + 1)
    z.writew(PORT + cap + SLTCTL, z.readw(PORT + cap + SLTCTL) | POWER_OFF)


def serve_one(driver, q, make, n):
    chain, status = make(driver, n)
    head = driver.submit(q, chain)
    assert driver.wait_used(q)[0] == head
    assert driver.z.read(status, 1)[0] == 0


@pytest.mark.parametrize("fallback", [False, True], ids=["running", "fell-back"])
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_unplug_with_requests_in_flight(launch, tmp_path, kind, fallback):
    device, user, device_id, queues, q, make = KINDS[kind]
    image = tmp_path / "disk.raw"
    image.write_bytes(bytes(1 << 20))
    if fallback and kind == "blk":
        # A second disk on the same node, served in the main loop, keeps the node from moving to the IOThread.
        user += " -device virtio-blk-pci,drive=f0,share-rw=on"
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -d guest_errors -object iothread,id=io0",
                f"-blockdev driver=file,filename={image},node-name=f0",
                f"-device pcie-root-port,id=rp,chassis=1 {device} {user}", ztest=True)
    z = vm.ztest
    bring_up_port(z)
    limit = resource.prlimit(vm.process.pid, resource.RLIMIT_NOFILE)
    if fallback and kind == "scsi":
        # The adapter's notifiers cannot all be made: the process may open three more descriptors, two of which
        # are for the sanitizers, whose check of an object's dynamic type opens a pipe.
        resource.prlimit(vm.process.pid, resource.RLIMIT_NOFILE, (one_more_descriptor(vm.process.pid) + 2, limit[1]))
    driver = Virtio(z, "pci", device_id, queues, VERSION_1, bus=BUS)
    assert ("Fallback to userspace" in vm.output) == fallback, vm.output[-2000:]
    serve_one(driver, q, make, 0)
    # The driver resets the device and starts it again; a dataplane that could not start tries once more.
    driver.start(VERSION_1)
    serve_one(driver, q, make, 1)
    resource.prlimit(vm.process.pid, resource.RLIMIT_NOFILE, limit)

    for n in range(8):
        driver.offer(q, make(driver, n)[0])
    driver.notify(q)
    vm.zmp("device_del", id="d0")
    eject(z)
    vm.zmp.wait_event("DEVICE_DELETED", device="d0")
    assert not any(function.get("zdev_id") == "d0" for bus in vm.zmp("query-pci") for bridge in bus["devices"]
                   for function in bridge.get("pci_bridge", {}).get("devices", []))
    assert vm.zmp("query-status")["status"] == "running"
