"""Packed rings through the test protocol: the driver's and the device's wrap counters go round the ring together,
and a chain that a hostile driver runs into the slots of buffers the device still holds breaks the device and not
the ring."""

import pytest

from harness.virtio import NEEDS_RESET, RING_PACKED, TRANSPORTS, VERSION_1, Virtio, device_options
from harness.waiting import step_until

STATS_VQ = 1 << 1


@pytest.fixture(params=TRANSPORTS)
def rng(request, launch):
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -d guest_errors",
                device_options(request.param, "rng", ",packed=on"), ztest=True)
    driver = Virtio(vm.ztest, request.param, 4, 1, VERSION_1 | RING_PACKED, queue_size=8)
    assert driver.packed
    driver.vm = vm
    return driver


def test_requests_go_round_the_ring_and_each_comes_back_by_its_id(rng):
    # Chains of one and two buffers, so that the positions wrap in the middle of a chain too.
    for i in range(20):
        lengths = [16] if i % 2 else [8, 24]
        chain = [(rng.alloc(length), length, True) for length in lengths]
        head = rng.submit(0, chain)
        assert rng.wait_used(0) == (head, sum(lengths)), i
        assert all(rng.z.read(address, length) != b"\xee" * length for address, length, _ in chain)
    assert not rng.status() & NEEDS_RESET


@pytest.mark.parametrize("transport", ["mmio", "pci"])
def test_a_chain_into_the_slots_of_a_held_buffer_breaks_the_device(launch, transport):
    """The balloon holds the statistics buffer until it asks for the next one. A chain of the whole ring offered
    behind it runs into the slots that buffer still takes, which no driver can do: the device must refuse it, where
    it took it and counted 15 descriptors of a ring of 8 in use."""
    device = "-global virtio-mmio.force-legacy=false -device virtio-balloon-device" if transport == "mmio" else \
        "-device virtio-balloon-pci"
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -d guest_errors", device + ",packed=on", ztest=True)
    driver = Virtio(vm.ztest, transport, 5, 3, VERSION_1 | RING_PACKED | STATS_VQ, queue_size=8)
    assert driver.packed and driver.features & STATS_VQ
    stats = [(driver.alloc(10), 10, False) for _ in range(7)]
    driver.submit(2, stats)
    driver.z.clock_step(1_000_000)
    assert driver.poll_used(2) is None, "the statistics buffer was not held"
    assert not driver.status() & NEEDS_RESET
    driver.submit(2, [(driver.alloc(10), 10, False) for _ in range(8)])
    step_until(driver.z, lambda: driver.status() & NEEDS_RESET, "the device took the chain")
    assert "Virtqueue size exceeded" in vm.output
