"""A driver that resets a queue that an IOThread serves, in the same breath as it kicks it, and sets it up again
over fresh rings, many times: the thread may be taking the requests from the old ring while the reset runs in the
main loop. Every request taken from the old ring must end before the reset does, none may reach the new ring, and
the device must never break for it."""

import struct

import pytest

from harness.virtio import BUFFERS, NEEDS_RESET, RING_RESET, VERSION_1, Virtio, device_options

ROUNDS = 50
REQUESTS = 4
UNTOUCHED = 0xee
SCSI_ABORTED = 2
BLK_IN = 0
SCSI_LUN = bytes([1, 1, 0, 0, 0, 0, 0, 0])
CDB_SIZE, SENSE_SIZE = 32, 96
# Fixed buffers for the requests of the old ring, far from what the driver allocates.
OLD = BUFFERS + 0x80_0000


def blk_request(driver, n):
    """A read of one sector: its header, and 512 bytes with the status byte after them."""
    header, data = OLD + 0x2000 * n, OLD + 0x2000 * n + 0x1000
    driver.z.write(header, struct.pack("<IIQ", BLK_IN, 0, n))
    driver.z.write(data + 512, bytes([UNTOUCHED]))
    return [(header, 16, False), (data, 513, True)], data + 512


def scsi_request(driver, n):
    """An INQUIRY of the disk: its header, its response, whose twelfth byte is the response code, and its data."""
    header, response = OLD + 0x2000 * n, OLD + 0x2000 * n + 0x1000
    cdb = bytes([0x12, 0, 0, 0, 96, 0]).ljust(CDB_SIZE, b"\0")
    driver.z.write(header, SCSI_LUN + struct.pack("<QBBB", 0x100 + n, 0, 0, 0) + cdb)
    driver.z.write(response, bytes([UNTOUCHED]) * (12 + SENSE_SIZE))
    return [(header, len(SCSI_LUN) + 11 + CDB_SIZE, False), (response, 12 + SENSE_SIZE, True),
            (response + 0x200, 96, True)], response + 11


KINDS = {
    # kind: device id, queue count, the queue served, the request maker, the status of a request served, and
    # those that an old one may end with (a reset cancels the commands of the adapter's queue)
    "blk": (2, 1, 0, blk_request, 0, (0, UNTOUCHED)),
    "scsi": (8, 3, 2, scsi_request, 0, (0, SCSI_ABORTED, UNTOUCHED)),
}


@pytest.fixture(params=sorted(KINDS))
def device(request, launch, tmp_path):
    kind = request.param
    image = tmp_path / "disk.raw"
    image.write_bytes(bytes(1 << 20))
    if kind == "blk":
        devices = device_options("pci", "blk", ",drive=f0,iothread=io0")
    else:
        devices = (device_options("pci", "scsi", ",id=hba,iothread=io0") +
                   " -device scsi-hd,drive=f0,bus=hba.0,scsi-id=1,lun=0")
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -d guest_errors -object iothread,id=io0",
                f"-blockdev driver=file,filename={image},node-name=f0", devices, ztest=True)
    device_id, queues, q, make, served, ended = KINDS[kind]
    driver = Virtio(vm.ztest, "pci", device_id, queues, VERSION_1 | RING_RESET)
    assert driver.features & RING_RESET
    return vm, driver, q, make, served, ended


def test_queue_reset_racing_the_iothread_that_serves_the_queue(device):
    vm, driver, q, make, served, ended = device
    z = driver.z
    for round_ in range(ROUNDS):
        statuses = []
        for n in range(REQUESTS):
            chain, status = make(driver, n)
            driver.offer(q, chain)
            statuses.append(status)
        commands = [("writew", hex(driver.notify_at[q]), hex(q))] + driver.queue_reset_commands(q)
        z.send("".join(" ".join(map(str, command)) + "\n" for command in commands))
        assert [z.read_line() for _ in commands] == ["OK"] * len(commands)
        assert z.readw(driver.common + 0x3a) == 0, "the queue reset has not ended"
        # Each old request was served before the reset or never taken; a request of the new ring is answered
        # alone in it.
        for status in statuses:
            assert z.read(status, 1)[0] in ended, f"round {round_}"
        chain, status = make(driver, REQUESTS)
        head = driver.submit(q, chain)
        assert driver.wait_used(q)[0] == head, f"round {round_}: an old request reached the new ring"
        assert z.read(status, 1)[0] == served, f"round {round_}"
        assert z.readw(driver.ring(q) + 0x2000 + 2) == 1, f"round {round_}: an old request reached the new ring"
        assert not driver.status() & NEEDS_RESET, f"round {round_}: {vm.output[-400:]}"
    # The old requests taken in the last round have ended too: nothing more came into the last ring.
    chain, status = make(driver, REQUESTS)
    head = driver.submit(q, chain)
    assert driver.wait_used(q)[0] == head
    assert z.readw(driver.ring(q) + 0x2000 + 2) == 2
    assert not driver.status() & NEEDS_RESET
