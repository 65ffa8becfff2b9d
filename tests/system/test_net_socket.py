"""The socket back end with a Python peer on loopback: a TCP connection that zova listens on, and UDP pairs
set up the older -net way, which joins them on hub 0.
"""

import socket
import struct
import threading

from harness import Vm
from harness.channels import TIMEOUT
from harness.waiting import receive, wait_until
from system.test_net import LOOPBACK, free_udp_port, start_with_free_ports, udp_socket
from system.test_net_stream import FRAMES, framed, read_exactly, read_frame


def free_tcp_port():
    with socket.socket() as probe:
        probe.bind((LOOPBACK, 0))
        return probe.getsockname()[1]


def test_tcp_listener_relays_frames_to_udp_and_takes_a_new_client():
    udp = udp_socket()

    def make():
        ports = free_tcp_port(), free_udp_port()
        vm = Vm("-M none", f"-netdev socket,id=s0,listen={LOOPBACK}:{ports[0]}",
                f"-netdev socket,id=u0,udp={LOOPBACK}:{udp.getsockname()[1]},localaddr={LOOPBACK}:{ports[1]}",
                "-netdev hubport,id=h0,hubid=0,netdev=s0 -netdev hubport,id=h1,hubid=0,netdev=u0")
        return vm, ports

    vm, (tcp_port, udp_port) = start_with_free_ports(make)
    try:
        for _ in range(2):
            with socket.create_connection((LOOPBACK, tcp_port), timeout=TIMEOUT) as peer:
                fitting = [frame for frame in FRAMES if len(frame) <= 65507]
                peer.sendall(framed(b"") + b"".join(framed(frame) for frame in fitting))
                assert [receive(udp) for _ in fitting] == fitting
                for frame in fitting[:8]:
                    udp.sendto(frame, (LOOPBACK, udp_port))
                assert [read_frame(peer) for _ in fitting[:8]] == fitting[:8]
            # The connection ends with the peer; the listener then takes the next one.
        assert "s0" in vm.zmp.human("info network")
    finally:
        vm.close()
        udp.close()


def connection_queues(port, peer_port):
    """The bytes that the connection from `port` to `peer_port` on loopback holds: those that zova's end has not yet
    sent and those that the client's end has not yet read."""
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    queues = {(int(row[1].split(":")[1], 16), int(row[2].split(":")[1], 16)): row[4].split(":") for row in rows}
    unsent, _ = queues.get((port, peer_port), ("0", "0"))
    _, unread = queues.get((peer_port, port), ("0", "0"))
    return int(unsent, 16), int(unread, 16)


FRAME = 4 + 60000  # a frame of the test as it goes over the connection, behind its length


class Filling:
    """Sends frames of 60000 bytes to zova's UDP end at `udp_port`, a batch at each call, until zova's end of the
    connection from its listener at `port` to the client `peer`, which reads nothing, holds bytes that it cannot
    send: the client's window is closed then, and nothing moves, even with a batch sent since the last look.
    Returns what the connection holds then, as the bytes that zova's end has not sent and those that the client has
    not read."""

    def __init__(self, udp, udp_port, port, peer):
        self.udp, self.udp_port, self.port, self.peer = udp, udp_port, port, peer
        self.sent = 0
        self.last = None

    def __call__(self):
        held = connection_queues(self.port, self.peer.getsockname()[1])
        if held[0] and held == self.last:
            return held
        self.last = held
        for _ in range(20):
            self.udp.sendto(bytes([self.sent % 256]) * 60000, (LOOPBACK, self.udp_port))
            self.sent += 1
        return None


def test_a_frame_half_sent_to_a_client_that_goes_is_not_finished_to_the_next():
    udp = udp_socket()

    def make():
        ports = free_tcp_port(), free_udp_port()
        vm = Vm("-M none", f"-netdev socket,id=s0,listen={LOOPBACK}:{ports[0]}",
                f"-netdev socket,id=u0,udp={LOOPBACK}:{udp.getsockname()[1]},localaddr={LOOPBACK}:{ports[1]}",
                "-netdev hubport,id=h0,hubid=0,netdev=s0 -netdev hubport,id=h1,hubid=0,netdev=u0")
        return vm, ports

    def taken(peer):
        return f"connection from {LOOPBACK}:{peer.getsockname()[1]}" in vm.zmp.human("info network")

    vm, (tcp_port, udp_port) = start_with_free_ports(make)
    try:
        # A client that reads nothing: the socket fills, and a frame stays half-written, unless zova's end took the
        # last frame whole, which leaves nothing to test; then the next client tries again.
        for _ in range(10):
            with socket.create_connection((LOOPBACK, tcp_port), timeout=TIMEOUT) as peer:
                peer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                wait_until(lambda: taken(peer), "the listener did not take the client")
                held = wait_until(Filling(udp, udp_port, tcp_port, peer), "the connection did not fill",
                                  interval=0.05)
                if sum(held) % FRAME:
                    break
        else:
            raise AssertionError("no frame stayed half-written")
        # The next client gets whole frames from the start of one: frames still on their way, then this one.
        with socket.create_connection((LOOPBACK, tcp_port), timeout=TIMEOUT) as peer:
            def next_frame():
                # The rest of a frame would be read as a length that no frame has, and waited for.
                (size,) = struct.unpack(">I", read_exactly(peer, 4))
                assert size in (60000, len(b"again")), f"a frame of {size} bytes: a frame's rest came first"
                return read_exactly(peer, size)

            # Until the listener has taken the client, what arrives is dropped: the frame goes again until it is seen.
            seen = threading.Event()

            def repeat():
                while not seen.wait(0.1):
                    udp.sendto(b"again", (LOOPBACK, udp_port))

            sender = threading.Thread(target=repeat)
            sender.start()
            try:
                while (frame := next_frame()) != b"again":
                    assert frame == frame[:1] * 60000, frame[:16]
            finally:
                seen.set()
                sender.join()
    finally:
        vm.close()
        udp.close()


def test_legacy_net_options_meet_on_hub_zero():
    left, right = udp_socket(), udp_socket()

    def make():
        ports = free_udp_port(), free_udp_port()
        vm = Vm("-M none",
                f"-net socket,udp={LOOPBACK}:{left.getsockname()[1]},localaddr={LOOPBACK}:{ports[0]}",
                f"-net socket,udp={LOOPBACK}:{right.getsockname()[1]},localaddr={LOOPBACK}:{ports[1]}")
        return vm, ports

    vm, ports = start_with_free_ports(make)
    try:
        left.sendto(b"", (LOOPBACK, ports[0]))
        for frame in FRAMES[:4]:
            left.sendto(frame, (LOOPBACK, ports[0]))
        assert [receive(right) for _ in range(4)] == FRAMES[:4]
        listing = vm.zmp.human("info network")
        assert "hub 0\n" in listing and "hub0port0" in listing and "hub0port1" in listing
        assert f"type=socket,socket: udp={LOOPBACK}:{right.getsockname()[1]}" in listing
    finally:
        vm.close()
        left.close()
        right.close()


def test_socket_option_errors():
    cases = [
        ("-netdev socket,id=s0", "exactly one of listen=, connect=, mcast= or udp= is required"),
        ("-netdev socket,id=s0,listen=:1,connect=:2", "exactly one of listen=, connect=, mcast= or udp= is required"),
        ("-netdev socket,id=s0,listen=:1,localaddr=1.2.3.4", "localaddr= is only valid with mcast= or udp="),
        ("-netdev socket,id=s0,udp=127.0.0.1:9", "localaddr= is mandatory with udp="),
        ("-netdev socket,id=s0,connect=127.0.0.1", "doesn't contain ':' separating host from port"),
        ("-netdev socket,id=s0,connect=1.2.3.999:1", "host address '1.2.3.999' is not a valid IPv4 address"),
        ("-netdev socket,id=s0,connect=127.0.0.1:x", "port number 'x' is invalid"),
        ("-netdev socket,id=s0,mcast=10.0.0.1:5000", "does not contain a multicast address"),
    ]
    for option, message in cases:
        with Vm("-M none", option, zmp=False) as vm:
            assert vm.wait() == 1
            assert message in vm.output, option


def test_a_passed_datagram_socket_drops_a_datagram_longer_than_its_buffer(tmp_path):
    here, there = tmp_path / "test", tmp_path / "zova"
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as local, Vm("-M none") as vm:
        local.bind(str(here))
        local.settimeout(TIMEOUT)
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
        with ours, theirs:
            assert vm.zmp.request({"execute": "getfd", "arguments": {"fdname": "pair"}}, fds=[theirs.fileno()]) == \
                {"return": {}}
            vm.zmp("netdev_add", type="socket", id="s0", fd="pair")
            vm.zmp("netdev_add", {"type": "dgram", "id": "d0", "local": {"type": "unix", "path": str(there)},
                                  "remote": {"type": "unix", "path": str(here)}})
            vm.zmp("netdev_add", type="hubport", id="h0", hubid=0, netdev="s0")
            vm.zmp("netdev_add", type="hubport", id="h1", hubid=0, netdev="d0")
            ours.send(b"x" * 70000)
            ours.send(b"after")
            assert receive(local) == b"after"
