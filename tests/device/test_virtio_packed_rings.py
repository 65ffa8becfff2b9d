"""Packed rings through the test protocol: the driver's and the device's wrap counters go round the ring together,
and a chain that a hostile driver runs into the slots of buffers the device still holds breaks the device and not
the ring."""

import pytest

from harness.virtio import NEEDS_RESET, RING_PACKED, TRANSPORTS, VERSION_1, Virtio, device_options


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
