"""The stream back end with real peers on a Unix socket: a Python peer that speaks the framing, and a second
zova. A datagram back end on the same hub carries frames to and from the test.
"""

import fcntl
import socket
import struct
import termios

import pytest

from harness import Vm
from harness.channels import TIMEOUT
from harness.waiting import receive, wait_until
from system.test_net import free_udp_port, start_with_free_ports, udp_socket

LOOPBACK = "127.0.0.1"


def framed(frame):
    return struct.pack(">I", len(frame)) + frame


def read_exactly(connection, size):
    return receive(connection, size, "the stream's bytes did not come")


def waiting_bytes(connection):
    """What the other end has written that `connection` has not read yet."""
    return struct.unpack("i", fcntl.ioctl(connection.fileno(), termios.FIONREAD, b"\0" * 4))[0]


def read_frame(connection):
    (size,) = struct.unpack(">I", read_exactly(connection, 4))
    return read_exactly(connection, size)


def connect_when_listening(path):
    """The listen completes in the background after start-up; a refused connect means not yet."""
    def attempt():
        client = socket.socket(socket.AF_UNIX)
        client.settimeout(TIMEOUT)
        try:
            client.connect(str(path))
            return client
        except (FileNotFoundError, ConnectionRefusedError):
            client.close()
            return None

    return wait_until(attempt, f"nothing listened at {path}")


class Node:
    """A zova whose stream back end and a datagram back end to `udp` share a hub."""

    def __init__(self, stream, udp):
        self.udp = udp

        def make():
            self.port = free_udp_port()
            return Vm("-M none", f"-netdev {stream}",
                      f"-netdev dgram,id=d0,local.type=inet,local.host={LOOPBACK},local.port={self.port},"
                      f"remote.type=inet,remote.host={LOOPBACK},remote.port={udp.getsockname()[1]}",
                      "-netdev hubport,id=h0,hubid=0,netdev=s0 -netdev hubport,id=h1,hubid=0,netdev=d0")

        self.vm = start_with_free_ports(make)

    def send(self, frame):
        self.udp.sendto(frame, (LOOPBACK, self.port))

    def close(self):
        self.vm.close()
        self.udp.close()


@pytest.fixture
def server(tmp_path):
    path = tmp_path / "net"
    node = Node(f"stream,id=s0,server=on,addr.type=unix,addr.path={path}", udp_socket())
    node.path = path
    yield node
    node.close()


FRAMES = [bytes([n % 256]) * size for n, size in enumerate([1, 60, 1514, 9000, 65536, 69632] + [64] * 40)]


def test_frames_pass_both_ways_with_a_python_peer(server):
    with connect_when_listening(server.path) as peer:
        event = server.vm.zmp.wait_event("NETDEV_STREAM_CONNECTED")
        assert event["netdev-id"] == "s0" and event["addr"]["type"] == "unix"
        peer.sendall(b"".join(framed(frame) for frame in FRAMES[:6]))
        # Frames above the largest datagram cross the stream but cannot leave by the datagram back end.
        fitting = [frame for frame in FRAMES[:6] if len(frame) <= 65507]
        assert [receive(server.udp) for _ in fitting] == fitting
        for frame in FRAMES[6:]:
            server.send(frame)
        assert [read_frame(peer) for _ in FRAMES[6:]] == FRAMES[6:]


def test_empty_and_oversized_frames_and_a_vanishing_peer(server):
    with connect_when_listening(server.path) as peer:
        server.vm.zmp.wait_event("NETDEV_STREAM_CONNECTED")
        # An empty frame is skipped and the stream goes on.
        peer.sendall(framed(b"") + framed(b"next"))
        assert receive(server.udp) == b"next"
        # A length beyond the largest packet ends the connection.
        peer.sendall(struct.pack(">I", 69633) + b"x" * 100)
        server.vm.zmp.wait_event("NETDEV_STREAM_DISCONNECTED")
    # The server takes the next client, and a client that just goes away is noticed too.
    with connect_when_listening(server.path) as peer:
        server.vm.zmp.wait_event("NETDEV_STREAM_CONNECTED")
        server.send(b"again")
        assert read_frame(peer) == b"again"
    server.vm.zmp.wait_event("NETDEV_STREAM_DISCONNECTED")
    # Without a connection the frames are dropped and nothing breaks, even with the link set up by hand.
    server.send(b"dropped")
    server.vm.zmp("set_link", name="s0", up=True)
    server.send(b"dropped")
    assert server.vm.zmp("query-status")["running"]


def test_two_instances_joined_by_a_stream(server):
    # Make sure the server listens before the client starts: a client does not retry.
    with connect_when_listening(server.path):
        server.vm.zmp.wait_event("NETDEV_STREAM_CONNECTED")
    server.vm.zmp.wait_event("NETDEV_STREAM_DISCONNECTED")
    client = Node(f"stream,id=s0,addr.type=unix,addr.path={server.path}", udp_socket())
    try:
        # The client's own event may come before its monitor is ready; that it relays a frame shows that
        # it is connected and its link up.
        server.vm.zmp.wait_event("NETDEV_STREAM_CONNECTED")
        for frame in FRAMES[:4]:
            server.send(frame)
        assert [receive(client.udp) for _ in range(4)] == FRAMES[:4]
        for frame in FRAMES[:4]:
            client.send(frame)
        assert [receive(server.udp) for _ in range(4)] == FRAMES[:4]
    finally:
        client.close()
    server.vm.zmp.wait_event("NETDEV_STREAM_DISCONNECTED")


def test_a_frame_half_sent_to_a_peer_that_goes_is_not_finished_to_the_next(server):
    sent = []

    def half_written():
        # Datagrams that find zova's socket full are lost, so frames go until one is seen cut short.
        frame = bytes([len(sent) % 256]) * 60000
        server.send(frame)
        sent.append(frame)
        return waiting_bytes(peer) % len(framed(frame)) != 0

    with connect_when_listening(server.path) as peer:
        server.vm.zmp.wait_event("NETDEV_STREAM_CONNECTED")
        # The peer reads nothing: the socket fills and a frame stays half-written.
        wait_until(half_written, lambda: f"no frame was cut short; {waiting_bytes(peer)} bytes wait")
    server.vm.zmp.wait_event("NETDEV_STREAM_DISCONNECTED")
    with connect_when_listening(server.path) as peer:
        server.vm.zmp.wait_event("NETDEV_STREAM_CONNECTED")
        server.send(b"again")
        # Frames still on their way in when the first peer went may come first, but only whole: the rest of
        # the cut one would be read here as a length.
        while True:
            (size,) = struct.unpack(">I", read_exactly(peer, 4))
            assert size in (5, 60000), f"a frame of {size:#x} bytes"
            frame = read_exactly(peer, size)
            if frame == b"again":
                break
            assert frame in sent
