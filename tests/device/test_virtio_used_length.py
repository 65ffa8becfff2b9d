"""The used length that a virtio device gives back with a request, on virtio-mmio and on PCI: the bytes it wrote
into the chain's device-writable buffers. A driver that trusts it (for a read it tells how much data came back)
must not be told of data that was never written, nor of buffers that the device only read."""

import struct

import pytest

from harness.virtio import VERSION_1, Virtio
from harness.waiting import step_until
from system.test_net import LOOPBACK, launch_with_udp_peer, udp_socket

BASE = "-M virt -cpu cortex-a57 -m 128M -nodefaults -d guest_errors"
TRANSPORTS = ["mmio", "pci"]


def device(transport, kind, options=""):
    if transport == "mmio":
        return f"-global virtio-mmio.force-legacy=false -device virtio-{kind}-device{options}"
    return f"-device virtio-{kind}-pci{options}"

BLK_IN, BLK_OUT, BLK_GET_ID = 0, 1, 8
BLK_OK, BLK_IOERR, BLK_UNSUPP = 0, 1, 2
NET_MRG_RXBUF = 1 << 15


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_disk_counts_the_data_it_read_in_and_the_status_byte(launch, transport):
    vm = launch(BASE, "-blockdev driver=null-co,size=1048576,read-zeroes=on,node-name=n0",
                device(transport, "blk", ",drive=n0,serial=abc"), ztest=True)
    disk = Virtio(vm.ztest, transport, 2, 1)
    z = disk.z
    cases = [
        # (type, sector, bytes the guest sends, writable bytes before the status byte, status, data written)
        (BLK_IN, 3, b"", 1024, BLK_OK, 1024),
        (BLK_IN, 1 << 20, b"", 512, BLK_IOERR, 0),  # past the end: nothing read
        (BLK_OUT, 3, bytes(512), 0, BLK_OK, 0),
        (BLK_GET_ID, 0, b"", 20, BLK_OK, 4),  # the serial and its terminating NUL
        (0x55, 0, b"", 64, BLK_UNSUPP, 0),
    ]
    for kind, sector, data, room, status, written in cases:
        chain = [(disk.alloc(struct.pack("<IIQ", kind, 0, sector)), 16, False)]
        if data:
            chain.append((disk.alloc(data), len(data), False))
        answer = disk.alloc(room + 1)
        chain.append((answer, room + 1, True))
        disk.submit(0, chain)
        _, length = disk.wait_used(0)
        reply = z.read(answer, room + 1)
        assert (length, reply[-1]) == (written + 1, status), (kind, sector)
        assert reply[written:-1] == b"\xee" * (room - written)
    assert z.read(answer - 0x1000 * 2, 4) == b"abc\0"  # the identifier of the case before the last
    assert not disk.status() & 0x40


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_balloon_gives_the_statistics_buffer_back_unwritten(launch, transport):
    vm = launch(BASE, device(transport, "balloon", ",id=b0"), ztest=True)
    balloon = Virtio(vm.ztest, transport, 5, 3, VERSION_1 | 1 << 1)
    # Two statistics: swap in and free memory.
    stats = struct.pack("<HQHQ", 0, 7, 4, 1 << 20)
    balloon.submit(2, [(balloon.alloc(stats), len(stats), False)])
    step_until(balloon.z, lambda: vm.zmp("zom-get", path="/machine/peripheral/b0",
                                         property="guest-stats")["stats"]["stat-free-memory"] == 1 << 20,
               "the balloon did not take the statistics")
    # Polling asks for fresh ones by giving the buffer back.
    vm.zmp("zom-set", path="/machine/peripheral/b0", property="guest-stats-polling-interval", value=1)
    assert balloon.wait_used(2)[1] == 0
    assert not balloon.status() & 0x40


@pytest.fixture
def network_card(launch):
    """Brings up a network card on `transport` with `features`, and returns it with a function that sends it a
    frame from its UDP peer."""

    def make(transport, features):
        peer = udp_socket()
        vm, local = launch_with_udp_peer(launch, peer, BASE, device(transport, "net", ",netdev=n0"), ztest=True)
        return Virtio(vm.ztest, transport, 1, 2, features), lambda frame: peer.sendto(frame, (LOOPBACK, local))

    return make


FRAME = b"\xff" * 6 + bytes.fromhex("525400123457") + b"\x88\xb5" + bytes(range(46))


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_network_card_counts_what_fit_of_the_header_in_a_short_first_buffer(network_card, transport):
    nic, send = network_card(transport, VERSION_1 | NET_MRG_RXBUF)
    # The 12-byte header does not fit in the first buffer; the frame goes on in the next one.
    short, long = nic.alloc(4), nic.alloc(2048)
    nic.submit(0, [(short, 4, True)])
    nic.submit(0, [(long, 2048, True)])
    send(FRAME)
    assert [nic.wait_used(0)[1], nic.wait_used(0)[1]] == [4, len(FRAME)]
    assert nic.z.read(long, len(FRAME) + 1) == FRAME + b"\xee"
    assert not nic.status() & 0x40


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_network_card_without_mergeable_buffers_writes_all_of_the_header_it_counts(network_card, transport):
    nic, send = network_card(transport, VERSION_1)
    buffer = nic.alloc(2048)
    nic.submit(0, [(buffer, 2048, True)])
    send(FRAME)
    assert nic.wait_used(0)[1] == 12 + len(FRAME)
    # No offloads, and the frame in one buffer.
    assert nic.z.read(buffer, 12 + len(FRAME) + 1) == bytes(10) + struct.pack("<H", 1) + FRAME + b"\xee"
