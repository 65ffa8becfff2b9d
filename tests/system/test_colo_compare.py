"""The packet comparison of a COLO pair: packets of the primary and the secondary guest come in on two character
devices, and a primary packet goes out only once the secondary has sent the same. Divergence and packets that wait
too long ask for a checkpoint, here seen on the notify device."""

import socket
import struct

import pytest

from harness import Vm
from harness.channels import TIMEOUT, ZmpError
from harness.packets import ACK, CLIENT, GUEST, ipv4_frame, tcp_frame
from harness.waiting import receive

DEVICES = ["pri", "sec", "out", "notify"]


def read_exactly(connection, size):
    return receive(connection, size, "the stream's bytes did not come")


def framed(data):
    return struct.pack(">I", len(data)) + data


def read_framed(connection):
    size = struct.unpack(">I", read_exactly(connection, 4))[0]
    return read_exactly(connection, size)


class Compare:
    def __init__(self, tmp_path, **properties):
        paths = {name: tmp_path / name for name in DEVICES}
        chardevs = [f"-chardev socket,id={name},path={path},server=on,wait=off" for name, path in paths.items()]
        self.vm = Vm("-M none", "-object iothread,id=io0", *chardevs)
        self.io = {}
        for name, path in paths.items():
            self.io[name] = socket.socket(socket.AF_UNIX)
            self.io[name].settimeout(TIMEOUT)
            self.io[name].connect(str(path))
        self.vm.zmp("object-add", {"zom-type": "colo-compare", "id": "cmp", "primary_in": "pri", "secondary_in": "sec",
                                   "outdev": "out", "notify_dev": "notify", "iothread": "io0", **properties})

    def primary(self, frame):
        self.io["pri"].sendall(framed(frame))

    def secondary(self, frame):
        self.io["sec"].sendall(framed(frame))

    def released(self):
        return read_framed(self.io["out"])

    def nothing_released(self):
        self.io["out"].settimeout(0.2)
        try:
            with pytest.raises(socket.timeout):
                self.io["out"].recv(1)
        finally:
            self.io["out"].settimeout(TIMEOUT)

    def close(self):
        self.vm.close()
        for connection in self.io.values():
            connection.close()


@pytest.fixture
def compare(tmp_path):
    # A packet that waits for its twin asks for a checkpoint after 3 s on the host's clock by default, which a test
    # kept from a CPU for a while on a loaded host lets pass: the extra request then comes before the answer that the
    # test reads next. Here packets wait for as long as the test takes; the timeout has a test of its own.
    node = Compare(tmp_path, compare_timeout=3_600_000)
    yield node
    node.close()


def udp(payload, port=53):
    return ipv4_frame(GUEST, CLIENT, 17, struct.pack(">HHHH", port, 53, 8 + len(payload), 0) + payload)


def test_packets_go_out_once_both_guests_sent_them(compare):
    # Not IPv4: out at once, never compared.
    arp = b"\xff" * 6 + b"\x02" * 6 + b"\x08\x06" + bytes(28)
    compare.primary(arp)
    assert compare.released() == arp

    compare.primary(udp(b"same"))
    compare.nothing_released()
    compare.secondary(udp(b"same"))
    assert compare.released() == udp(b"same")

    # A TCP segment of 100 bytes against one of 60 with the same start: the rest waits for more.
    data = bytes(range(100))
    compare.primary(tcp_frame(GUEST, CLIENT, (80, 1000), 5000, 1, ACK, data))
    compare.secondary(tcp_frame(GUEST, CLIENT, (80, 1000), 5000, 1, ACK, data[:60]))
    compare.nothing_released()
    compare.secondary(tcp_frame(GUEST, CLIENT, (80, 1000), 5060, 1, ACK, data[60:]))
    assert compare.released() == tcp_frame(GUEST, CLIENT, (80, 1000), 5000, 1, ACK, data)


def test_divergence_asks_for_a_checkpoint_and_the_checkpoint_flushes(compare):
    compare.primary(udp(b"mine", port=54))
    compare.secondary(udp(b"your", port=54))
    assert read_framed(compare.io["notify"]) == b"DO_CHECKPOINT"
    compare.nothing_released()
    compare.io["notify"].sendall(framed(b"COLO_CHECKPOINT"))
    assert compare.released() == udp(b"mine", port=54)

    compare.io["notify"].sendall(framed(b"COLO_USERSPACE_PROXY_INIT"))
    assert read_framed(compare.io["notify"]) == b"COLO_COMPARE_GET_XEN_INIT"

    # A primary segment that acknowledges more than the secondary has: the guests differ.
    compare.primary(tcp_frame(GUEST, CLIENT, (81, 1000), 7000, 50, ACK, b"abc"))
    compare.secondary(tcp_frame(GUEST, CLIENT, (81, 1000), 7000, 40, ACK, b"abcdef"))
    assert read_framed(compare.io["notify"]) == b"DO_CHECKPOINT"

    compare.io["notify"].sendall(framed(b"COLO_CHECKPOINT"))
    compare.released()

    # A primary segment that starts before the secondary's and holds more than it has left: the guests differ,
    # and nothing beyond the secondary's bytes is compared.
    compare.primary(tcp_frame(GUEST, CLIENT, (82, 1000), 9000, 1, ACK, b"0123456789"))
    compare.secondary(tcp_frame(GUEST, CLIENT, (82, 1000), 9005, 1, ACK, b"56789"))
    assert read_framed(compare.io["notify"]) == b"DO_CHECKPOINT"

    # Deleting the object lets out what still waits.
    compare.vm.zmp("object-del", id="cmp")
    assert compare.released() == tcp_frame(GUEST, CLIENT, (82, 1000), 9000, 1, ACK, b"0123456789")


def test_frames_longer_than_64_kib_are_compared_whole(compare):
    # Bytes past the IP datagram make the frame longer than 64 KiB; a difference deep inside the datagram still
    # tells the guests apart.
    payload = bytes(65000)
    changed = payload[:1000] + b"\x01" + payload[1001:]
    tail = bytes(700)
    compare.primary(udp(payload, port=55) + tail)
    compare.secondary(udp(changed, port=55) + tail)
    assert read_framed(compare.io["notify"]) == b"DO_CHECKPOINT"
    compare.nothing_released()
    compare.io["notify"].sendall(framed(b"COLO_CHECKPOINT"))
    assert compare.released() == udp(payload, port=55) + tail

    # The same for a TCP segment, whose payload the comparison measures from the frame's length.
    segment = tcp_frame(GUEST, CLIENT, (83, 1000), 11000, 1, ACK, payload) + tail
    other = tcp_frame(GUEST, CLIENT, (83, 1000), 11000, 1, ACK, changed) + tail
    compare.primary(segment)
    compare.secondary(other)
    assert read_framed(compare.io["notify"]) == b"DO_CHECKPOINT"
    compare.nothing_released()
    compare.io["notify"].sendall(framed(b"COLO_CHECKPOINT"))
    assert compare.released() == segment


def test_packets_waiting_too_long_ask_for_a_checkpoint(tmp_path):
    node = Compare(tmp_path, compare_timeout=100, expired_scan_cycle=20)
    try:
        node.primary(udp(b"alone"))
        assert read_framed(node.io["notify"]) == b"DO_CHECKPOINT"
    finally:
        node.close()


def test_completion_errors_and_property_checks(tmp_path):
    paths = {name: tmp_path / name for name in DEVICES}
    chardevs = [f"-chardev socket,id={name},path={path},server=on,wait=off" for name, path in paths.items()]
    # A WebSocket channel moves its bytes in the main loop only, so its chardev cannot be served by the iothread.
    websocket = "-chardev socket,id=ws,host=127.0.0.1,port=0,server=on,wait=off,websocket=on"
    vm = Vm("-M none", "-object iothread,id=io0", "-chardev null,id=plain", websocket, *chardevs)
    try:
        base = {"primary_in": "pri", "secondary_in": "sec", "outdev": "out", "iothread": "io0"}
        cases = [
            ({"outdev": "pri"}, "'indev' and 'outdev' could not be same for compare module"),
            ({"outdev": "nothing"}, "Device 'nothing' not found"),
            ({"outdev": "plain"}, 'chardev "plain" is not reconnectable'),
            ({"outdev": "ws"}, 'chardev "ws" cannot switch context'),
            ({"compare_timeout": 0}, "Property 'colo-compare.compare_timeout' requires a positive value"),
            ({"max_queue_size": 0}, "Property 'colo-compare.max_queue_size' requires a positive value"),
        ]
        for change, message in cases:
            properties = {**base, **change}
            with pytest.raises(ZmpError) as failure:
                vm.zmp("object-add", {"zom-type": "colo-compare", "id": "bad", **properties})
            assert message in str(failure.value)
        assert vm.zmp("query-status")["status"]
    finally:
        vm.close()
