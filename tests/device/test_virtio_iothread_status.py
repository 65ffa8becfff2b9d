"""The status and features of a virtio disk whose queue an IOThread serves, as a driver changes them while the queue
is busy: a driver clears the bits of the status only by a reset, so a write that clears FEATURES_OK under DRIVER_OK is
not taken and the device needs a reset, the feature words written meanwhile (or after a kick before DRIVER_OK, which
hands the queue to the thread) change nothing that the thread reads, and the need for a reset that the thread found
stays however stale the status that the driver writes next."""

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


def feature_words(driver, features):
    c = driver.common
    return [("writel", hex(c + 8), "0x0"), ("writel", hex(c + 12), hex(features & 0xffff_ffff)),
            ("writel", hex(c + 8), "0x1"), ("writel", hex(c + 12), hex(features >> 32))]


def status_write(driver, value):
    return [("writeb", hex(driver.common + 20), hex(value))]


CHANGES = {
    # what the driver writes while the queue is busy, and whether the device then needs a reset
    "features-ok-cleared": (lambda d: status_write(d, RUNNING & ~FEATURES_OK) + feature_words(d, VERSION_1) +
                            status_write(d, RUNNING), True),
    "feature-words": (lambda d: feature_words(d, VERSION_1), False),
}


@pytest.mark.parametrize("change", sorted(CHANGES))
def test_features_rewritten_while_the_iothread_serves_the_queue(launch, tmp_path, change):
    vm, driver, path = start(launch, tmp_path, "pci")
    z = driver.z
    negotiated = vm.zmp("x-query-virtio-status", path=path)["guest-features"]
    writes, breaks = CHANGES[change]
    statuses = []
    for n in range(REQUESTS):
        chain, status = read_request(driver, n)
        driver.offer(0, chain)
        statuses.append(status)
    commands = [("writew", hex(driver.notify_at[0]), "0x0")] + writes(driver)
    z.send("".join(" ".join(command) + "\n" for command in commands))
    assert [z.read_line() for _ in commands] == ["OK"] * len(commands)

    assert driver.status() == RUNNING | (NEEDS_RESET if breaks else 0), vm.output[-2000:]
    state = vm.zmp("x-query-virtio-status", path=path)
    assert state["guest-features"] == negotiated
    assert state["broken"] == breaks
    if not breaks:
        for _ in range(REQUESTS):
            driver.wait_used(0)
    # The reset waits for what the thread had taken; each request was served or never taken.
    driver.start(VERSION_1 | EVENT_IDX | INDIRECT_DESC)
    for status in statuses:
        assert z.read(status, 1)[0] in (0, UNTOUCHED)
    assert serves(driver)
    assert not driver.status() & NEEDS_RESET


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


def test_features_written_after_a_kick_before_driver_ok(launch, tmp_path):
    vm, driver, path = start(launch, tmp_path, "pci")
    z, c = driver.z, driver.common
    driver.set_status(0)
    driver.set_status(ACKNOWLEDGE | DRIVER)
    for command in feature_words(driver, VERSION_1):
        z(*command)
    z.writew(c + 22, 0)
    z.writew(c + 24, driver.size)
    for offset, address in ((32, 0), (40, 0x1000), (48, 0x2000)):
        z.writeq(c + offset, driver.ring(0) + address)
    z.writew(c + 28, 1)
    # A kick before DRIVER_OK hands the queue to the IOThread, which then goes by the features as they are.
    driver.notify(0)
    for command in feature_words(driver, VERSION_1 | EVENT_IDX):
        z(*command)
    transports = vm.zmp("x-query-virtio-status", path=path)["guest-features"]["transports"]
    assert not [name for name in transports if "EVENT_IDX" in name]
    driver.start(VERSION_1 | EVENT_IDX | INDIRECT_DESC)
    assert serves(driver)
