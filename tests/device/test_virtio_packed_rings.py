"""Packed rings through the test protocol: the driver's and the device's wrap counters go round the ring together,
a chain that a hostile driver runs into the slots of buffers the device still holds breaks the device and not the
ring, and a buffer in use across a migration is taken again whole."""

import struct

import pytest

from harness.virtio import INDIRECT_DESC, NEEDS_RESET, RING_PACKED, TRANSPORTS, VERSION_1, Virtio, device_options
from harness.waiting import step_until, wait_for_migration, wait_until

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


def test_an_indirect_table_of_packed_descriptors_takes_one_slot(launch):
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults", device_options("pci", "rng", ",packed=on"), ztest=True)
    driver = Virtio(vm.ztest, "pci", 4, 1, VERSION_1 | RING_PACKED | INDIRECT_DESC, queue_size=8)
    assert driver.packed and driver.features & INDIRECT_DESC
    for i in range(12):
        table = [(driver.alloc(length), length, True) for length in (8, 24, 32)]
        head = driver.offer_indirect(0, table)
        driver.notify(0)
        assert driver.wait_used(0) == (head, 64), i
        assert all(driver.z.read(address, length) != b"\xee" * length for address, length, _ in table)
    assert not driver.status() & NEEDS_RESET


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


def test_the_statistics_buffer_held_across_a_migration_is_taken_again_from_its_head(launch, tmp_path):
    """The destination finds the balloon's statistics buffer in use and not held, and takes it again. On a packed
    ring what is in use is the buffer's descriptors: stepping back one took the chain from its last descriptor, read
    the statistics from the wrong buffer, and left the rest of the chain in use for ever."""
    base = "-M virt -cpu cortex-a57 -m 128M -nodefaults -global virtio-mmio.force-legacy=false " \
        "-device virtio-balloon-device,packed=on,id=b0"
    source = launch(base, ztest=True, zmp=True)
    driver = Virtio(source.ztest, "mmio", 5, 3, VERSION_1 | RING_PACKED | STATS_VQ, queue_size=8)
    # Three buffers of one statistic each: the swap-ins in the first, the swap-outs and the major faults after it.
    chain = [(driver.alloc(struct.pack("<HQ", tag, value)), 10, False) for tag, value in enumerate((111, 222, 333))]
    head = driver.submit(2, chain)
    step_until(driver.z, lambda: stats(source)["stat-swap-in"] == 111, "the statistics were not read")
    stream = tmp_path / "stream"
    source.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_for_migration(source, timeout=60)
    destination = launch(base, f"-incoming 'exec:cat {stream}'", ztest=True, zmp=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", "the load never ended", timeout=60)
    if destination.zmp("query-status")["status"] != "running":
        destination.zmp("cont")
    driver.z = destination.ztest
    step_until(driver.z, lambda: stats(destination)["stat-major-faults"] != NO_VALUE, "the buffer was not taken again")
    assert stats(destination)["stat-swap-in"] == 111
    # The poll gives the whole chain back.
    destination.zmp("zom-set", path="/machine/peripheral/b0", property="guest-stats-polling-interval", value=1)
    assert driver.wait_used(2) == (head, 0)
    assert driver.used[2] == 3 and not driver.status() & NEEDS_RESET


NO_VALUE = 0xffff_ffff_ffff_ffff


def stats(vm):
    return vm.zmp("zom-get", path="/machine/peripheral/b0", property="guest-stats")["stats"]
