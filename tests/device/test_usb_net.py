"""usb-net in its RNDIS configuration through the xHCI controller and the test protocol: the control messages and
their answers, malformed ones that stall, and frames in both directions between the guest and a datagram peer on
loopback."""

import struct

import pytest

from device.test_usb_xhci import BAR, BULK_IN, BULK_OUT, ENABLE_SLOT, STALL, SUCCESS, Driver
from harness.pci import find_function
from system.test_net import dgram_option, free_udp_port, start_with_free_ports, udp_socket

DATA_IN, DATA_OUT = 5, 4  # endpoints 2 IN and 2 OUT
SEND_ENCAPSULATED, GET_ENCAPSULATED = 0x00, 0x01
INITIALIZE, QUERY, SET = 2, 4, 5
PACKET = 1
FILTER, VENDOR_DESCRIPTION, MAXIMUM_TOTAL_SIZE = 0x0001010E, 0x0001010D, 0x00010111


@pytest.fixture
def adapter(launch):
    peer = udp_socket()

    def make():
        port = free_udp_port()
        return launch("-M virt -cpu cortex-a57 -m 256M -nodefaults -device zova-xhci",
                      dgram_option("n0", port, peer.getsockname()[1]),
                      "-device usb-net,netdev=n0,mac=52:54:00:12:34:56", ztest=True), port

    vm, port = start_with_free_ports(make)
    z = vm.ztest
    config = find_function(z, 0x000D_1B36, "controller")
    z.writel(config + 0x10, BAR | 0x4)
    z.writel(config + 0x14, 0)
    z.writew(config + 0x04, 0x6)
    d = Driver(z)
    d.start()
    usb_port = d.find_port(1)  # full speed
    d.reset_port(usb_port)
    slot = d.command(ENABLE_SLOT)[1]
    assert d.address(slot, usb_port) == SUCCESS
    assert d.control(slot, 0x00, 9, 2, data_in=False)[0] == SUCCESS  # the RNDIS configuration
    assert d.configure(slot, {DATA_IN: (BULK_IN, 64), DATA_OUT: (BULK_OUT, 64)}) == SUCCESS
    yield vm, d, slot, peer, port
    peer.close()


def command(adapter, words, extra=b""):
    _, d, slot, _, _ = adapter
    body = struct.pack(f"<{len(words) + 1}I", words[0], 4 * (len(words) + 1) + len(extra), *words[1:]) + extra
    return d.control(slot, 0x21, SEND_ENCAPSULATED, out=body)[0]


def response(adapter):
    _, d, slot, _, _ = adapter
    code, data = d.control(slot, 0xA1, GET_ENCAPSULATED, length=1025)
    assert code in (SUCCESS, 13)
    # Every answer's type has its top bit set; the answer to an empty queue is one byte 0.
    return data[:struct.unpack_from("<I", data, 4)[0]] if data[3] & 0x80 else data[:1]


def query(adapter, oid, request_id=7):
    assert command(adapter, [QUERY, request_id, oid, 0, 0]) == SUCCESS
    return response(adapter)


def test_initialize_and_queries(adapter):
    assert command(adapter, [INITIALIZE, 1, 1, 0, 0x4000]) == SUCCESS
    done = response(adapter)
    assert struct.unpack("<13I", done) == (0x80000002, 52, 1, 0, 1, 0, 1, 0, 1, 1580, 0, 0, 0)
    # With nothing queued the answer is one byte 0.
    assert response(adapter) == b"\0"
    vendor = query(adapter, VENDOR_DESCRIPTION)
    assert struct.unpack_from("<6I", vendor) == (0x80000004, 24 + 19, 7, 0, 19, 16)
    assert vendor[24:] == b"ZOVA USB RNDIS Net\0"
    unknown = query(adapter, 0x00FF00FF)
    assert struct.unpack("<6I", unknown) == (0x80000004, 24, 7, 0, 0, 0)
    assert "usbnet: unknown OID 0x00ff00ff" in adapter[0].output


def test_set_answers_and_refusals(adapter):
    assert command(adapter, [SET, 3, MAXIMUM_TOTAL_SIZE, 4, 16], struct.pack("<I", 1)) == SUCCESS
    assert struct.unpack("<4I", response(adapter)) == (0x80000005, 16, 3, 0xC00000BB)
    # An information buffer that does not lie inside the request stalls and queues nothing.
    assert command(adapter, [SET, 4, FILTER, 4, 200], struct.pack("<I", 1)) == STALL
    assert command(adapter, [QUERY, 5, FILTER, 0x7FFFFFFF, 16]) == STALL
    assert response(adapter) == b"\0"


def read_frame(d, slot):
    data = b""
    while True:
        code, residue, chunk = d.bulk(slot, DATA_IN, 64)
        data += chunk[:64 - residue]
        if residue:
            return data


def test_frames_travel_both_ways(adapter):
    vm, d, slot, peer, port = adapter
    command(adapter, [INITIALIZE, 1, 1, 0, 0x4000])
    response(adapter)
    assert command(adapter, [SET, 2, FILTER, 4, 16], struct.pack("<I", 0x0F)) == SUCCESS
    assert struct.unpack("<4I", response(adapter)) == (0x80000005, 16, 2, 0)
    # A full-sized frame from the network: a 1558-byte message in 24 packets of 64 bytes and one of 22.
    frame = bytes(range(256)) * 5 + bytes(234)
    peer.sendto(frame, ("127.0.0.1", port))
    message = read_frame(d, slot)
    assert len(message) == 1558
    assert struct.unpack_from("<4I", message) == (PACKET, 1558, 36, 1514)
    assert message[44:] == frame
    # A frame from the guest reaches the peer.
    out = struct.pack("<11I", PACKET, 44 + 60, 36, 60, 0, 0, 0, 0, 0, 0, 0) + bytes(range(60))
    assert d.bulk(slot, DATA_OUT, 0, out=out[:64])[0] == SUCCESS
    assert d.bulk(slot, DATA_OUT, 0, out=out[64:])[0] == SUCCESS
    assert peer.recvfrom(4096)[0] == bytes(range(60))


def test_unfetched_answers_are_bounded(adapter):
    # Keepalives (type 8) that the guest never fetches the answers of: once the queue of answers is full, further
    # messages stall until one is fetched; a reset empties it.
    results = [command(adapter, [8, n]) for n in range(1, 20)]
    assert results == [SUCCESS] * 16 + [STALL] * 3
    assert struct.unpack_from("<I", response(adapter), 8) == (1,)
    assert command(adapter, [8, 99]) == SUCCESS
    assert command(adapter, [8, 100]) == STALL
    assert command(adapter, [6, 0]) == SUCCESS  # reset
    assert struct.unpack_from("<I", response(adapter))[0] == 0x80000006
    assert response(adapter) == b"\0"


def test_the_ethernet_address_string_names_the_host_side_address(adapter):
    """The CDC Ethernet descriptor's address string: the MAC with the locally administered bit of the host side."""
    _, d, slot, _, _ = adapter
    code, data = d.control(slot, 0x80, 6, 0x0300 | 3, 0x0409, 255)
    assert code in (SUCCESS, 13)
    assert data[1] == 3 and data[2:data[0]].decode("utf-16-le") == "405400123456"
