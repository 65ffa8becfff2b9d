"""virtio-rng through the test protocol on virtio-mmio and on PCI with ioeventfd on and off: the guest's buffers
are filled, and what one buffer asks for is bounded before the device takes any memory for it, whatever length
its descriptor gives."""

import pytest

from harness.vm import QUARANTINE_PEAK
from harness.virtio import NEEDS_RESET, RAM, TRANSPORTS, Virtio, device_options
from harness.waiting import step_until, wait_until

REQUEST_MAX = 64 << 10
# 128 MiB of guest RAM, a few MiB of it touched, and what the program needs besides.
PEAK_LIMIT = (512 << 20) + QUARANTINE_PEAK


@pytest.fixture(params=TRANSPORTS)
def rng(request, launch):
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -d guest_errors",
                device_options(request.param, "rng"), ztest=True)
    driver = Virtio(vm.ztest, request.param, 4, 1, queue_size=8)
    driver.vm = vm
    return driver


def entropy(driver, length, address=None):
    address = address or driver.alloc(length)
    driver.submit(0, [(address, length, True)])
    _, written = driver.wait_used(0)
    return written, driver.z.read(address, written)


def test_buffers_are_filled_and_a_large_one_gets_a_bounded_part(rng):
    written, data = entropy(rng, 64)
    assert written == 64 and data != b"\xee" * 64
    # 16 MiB in one descriptor, of RAM not written before: a part of it comes back, and the device goes on.
    written, data = entropy(rng, 16 << 20, RAM + (32 << 20))
    assert written == REQUEST_MAX and data.count(0) < 1024
    assert entropy(rng, 100)[0] == 100
    assert rng.vm.peak_memory() < PEAK_LIMIT


def test_a_descriptor_of_4_gib_takes_no_memory_for_itself(rng):
    # Most of it lies beyond RAM: the device asks the back end for a bounded part, then finds the descriptor bad.
    rng.submit(0, [(RAM + (1 << 20), 0xffff_ffff, True)])
    step_until(rng.z, lambda: rng.status() & NEEDS_RESET, "the device did not ask for a reset")
    assert "virtio: bogus descriptor or out of resources" in rng.vm.output
    assert rng.vm.peak_memory() < PEAK_LIMIT
    # A reset brings it back.
    rng.start(rng.features)
    assert entropy(rng, 32)[0] == 32


def test_a_request_is_traced_from_the_queue_to_the_guest(launch):
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults", device_options("mmio", "rng"),
                "-trace 'virtio_rng_*'", ztest=True)
    driver = Virtio(vm.ztest, "mmio", 4, 1, queue_size=8)
    assert entropy(driver, 48)[0] == 48
    lines = [line for line in vm.output.splitlines() if line.startswith("virtio_rng_")]
    device = lines[0].split()[2].rstrip(":")
    assert device.startswith("0x"), lines
    # The buffer is asked for with what remains of the quota (none is set), taken off the queue and filled.
    assert f"virtio_rng_request rng {device}: 48 bytes requested, 4294967295 bytes quota left" in lines, lines
    assert f"virtio_rng_popped rng {device}: elem popped" in lines, lines
    assert f"virtio_rng_pushed rng {device}: 48 bytes pushed" in lines, lines


def test_a_back_end_with_nothing_to_give_is_asked_again_at_the_period_not_at_once(launch):
    # A file at its end gives nothing, and is always readable: asked again at once, it kept the main loop going
    # round, and the guest's interrupt line pulsing, for as long as the guest's buffer waited.
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults", "-object rng-random,id=r0,filename=/dev/null",
                device_options("mmio", "rng", ",rng=r0,period=1000"), "-trace virtio_rng_request", ztest=True)
    driver = Virtio(vm.ztest, "mmio", 4, 1, queue_size=8)
    asked = lambda: vm.output.count(": 64 bytes requested")
    driver.submit(0, [(driver.alloc(64), 64, True)])
    wait_until(lambda: asked() >= 1, "the device never asked the back end")
    # Each command of the test protocol is a turn of the main loop at least.
    for _ in range(100):
        driver.status()
    assert asked() == 1
    assert driver.poll_used(0) is None
    # The period's end asks again, and so does the guest's next notification.
    step_until(driver.z, lambda: asked() >= 2, "the period's end did not ask again", steps=2000)
    driver.notify(0)
    wait_until(lambda: asked() >= 3, "the notification did not ask again")
