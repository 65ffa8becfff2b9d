"""The status of a virtio disk whose queue an IOThread serves: the need for a reset that the thread found stays however
stale the status that the driver writes next."""

import struct

import pytest

from harness.virtio import (ACKNOWLEDGE, BUFFERS, DRIVER, DRIVER_OK, EVENT_IDX, FEATURES_OK, INDIRECT_DESC,
                            NEEDS_RESET, VERSION_1, Virtio, device_options)
from harness.waiting import step_until

UNTOUCHED = 0xee
FAILED = 0x80
RUNNING = ACKNOWLEDGE | DRIVER | FEATURES_OK | DRIVER_OK
REQUESTS = 24
# Fixed buffers for the requests, far from what the driver allocates.
OLD = BUFFERS + 0x80_0000


def read_request(driver, n):
    """A read of one sector: its header, and 512 bytes with the status byte after them."""
    header, data = OLD + 0x2000 * n, OLD + 0x2000 * n + 0x1000
    driver.z.write(header, struct.pack("<IIQ", 0, 0, n % 64))
    driver.z.write(data + 512, bytes([UNTOUCHED]))
    return [(header, 16, False), (data, 513, True)], data + 512


def start(launch, tmp_path, transport):
    image = tmp_path / "disk.raw"
    image.write_bytes(bytes(1 << 20))
    served_in = ",iothread=io0" if transport == "pci" else ""
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -d guest_errors -object iothread,id=io0",
                f"-blockdev driver=file,filename={image},node-name=f0",
                device_options(transport, "blk", f",drive=f0{served_in}"), ztest=True)
    driver = Virtio(vm.ztest, transport, 2, 1, VERSION_1 | EVENT_IDX | INDIRECT_DESC, queue_size=64)
    assert driver.features & EVENT_IDX
    (device,) = vm.zmp("x-query-virtio")
    return vm, driver, device["path"]


def serves(driver):
    """Whether the device answers a request of its own, alone in fresh rings."""
    chain, status = read_request(driver, REQUESTS)
    head = driver.submit(0, chain)
    return driver.wait_used(0)[0] == head and driver.z.read(status, 1)[0] == 0


@pytest.mark.parametrize("transport", ["pci", "mmio"])
def test_a_stale_status_keeps_the_need_for_a_reset(launch, tmp_path, transport):
    vm, driver, path = start(launch, tmp_path, transport)
    # A request without a byte for its status breaks the device, in the IOThread where one serves the queue.
    header = driver.alloc(struct.pack("<IIQ", 0, 0, 0))
    driver.submit(0, [(header, 16, False)])
    step_until(driver.z, lambda: driver.status() & NEEDS_RESET, "the device never needed a reset")
    # The driver writes what it last read before that, with a bit of its own.
    driver.set_status(RUNNING | FAILED)
    assert driver.status() == RUNNING | FAILED | NEEDS_RESET
    assert vm.zmp("x-query-virtio-status", path=path)["broken"]
    driver.start(VERSION_1 | EVENT_IDX | INDIRECT_DESC)
    assert serves(driver)
    assert not driver.status() & NEEDS_RESET
