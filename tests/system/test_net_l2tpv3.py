"""The L2TPv3 back end over UDP on loopback, with a Python peer; a Unix datagram back end on the same hub carries
frames to and from the test.
"""

import socket
import struct

import pytest

from harness import Vm
from harness.channels import TIMEOUT, ZmpError
from harness.ports import udp_ports
from harness.waiting import receive
from system.test_net import LOOPBACK, udp_socket


class Tunnel:
    def __init__(self, tmp_path, options):
        self.peer = udp_socket()
        self.here, self.there = tmp_path / "test", tmp_path / "zova"
        self.local = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.local.bind(str(self.here))
        self.local.settimeout(TIMEOUT)

        # The tunnel's socket, on a port that the kernel picks, is zova's only UDP one.
        self.vm = Vm("-M none",
                     f"-netdev l2tpv3,id=l0,src={LOOPBACK},dst={LOOPBACK},udp=on,srcport=0,"
                     f"dstport={self.peer.getsockname()[1]},{options}",
                     f"-netdev dgram,id=d0,local.type=unix,local.path={self.there},"
                     f"remote.type=unix,remote.path={self.here}",
                     "-netdev hubport,id=h0,hubid=0,netdev=l0 -netdev hubport,id=h1,hubid=0,netdev=d0")
        try:
            (self.port,) = udp_ports(self.vm.process.pid)
        except BaseException:
            self.vm.close()
            raise

    def close(self):
        self.vm.close()
        self.peer.close()
        self.local.close()


@pytest.fixture
def tunnel(tmp_path):
    node = Tunnel(tmp_path, "txsession=7,rxsession=9,txcookie=0x11223344,rxcookie=0x55667788,counter=on")
    yield node
    node.close()


def header(session, cookie, counter):
    return struct.pack(">IIII", 0x00030000, session, cookie, counter)


def test_frames_pass_both_ways_with_their_headers(tunnel):
    frames = [bytes([n]) * size for n, size in enumerate([60, 100, 1514] + [64] * 40)]
    for data in frames:
        tunnel.local.sendto(data, str(tunnel.there))
    for n, data in enumerate(frames):
        assert receive(tunnel.peer) == header(7, 0x11223344, n + 1) + data
    # More than the test socket's queue holds: the datagram back end has to wait, and the tunnel with it.
    for data in frames:
        tunnel.peer.sendto(header(9, 0x55667788, 0) + data, (LOOPBACK, tunnel.port))
    assert [receive(tunnel.local) for _ in frames] == frames


def test_bad_short_empty_and_oversized_datagrams_are_dropped(tunnel):
    address = (LOOPBACK, tunnel.port)
    tunnel.peer.sendto(header(8, 0x55667788, 0) + b"wrong session", address)
    tunnel.peer.sendto(header(9, 0x1, 0) + b"wrong cookie", address)
    tunnel.peer.sendto(b"", address)
    tunnel.peer.sendto(header(9, 0x55667788, 0), address)
    tunnel.peer.sendto(header(9, 0x55667788, 0) + b"x" * 3000, address)
    tunnel.peer.sendto(header(9, 0x55667788, 0) + b"good", address)
    assert receive(tunnel.local) == b"good"
    assert tunnel.vm.output.count("l2tpv3 header verification failed") == 1
    assert "session mismatch" in tunnel.vm.output


def test_a_frame_longer_than_the_datagram_back_end_takes_is_dropped_whole(tunnel):
    tunnel.local.sendto(b"x" * 70000, str(tunnel.there))
    tunnel.local.sendto(b"after", str(tunnel.there))
    assert receive(tunnel.peer) == header(7, 0x11223344, 1) + b"after"


def test_datagrams_from_other_than_the_remote_end_are_dropped(tunnel):
    # Another port on the peer's address, and the peer's port on another address.
    strangers = [(LOOPBACK, 0), ("127.0.0.2", tunnel.peer.getsockname()[1])]
    for place in strangers:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as stranger:
            stranger.bind(place)
            stranger.sendto(header(9, 0x55667788, 0) + b"forged", (LOOPBACK, tunnel.port))
            stranger.sendto(header(8, 0x55667788, 0) + b"wrong session", (LOOPBACK, tunnel.port))
    tunnel.peer.sendto(header(9, 0x55667788, 0) + b"good", (LOOPBACK, tunnel.port))
    assert receive(tunnel.local) == b"good"
    # Nothing of the strangers' reached the guest's side or used up the one report of a bad header.
    tunnel.local.settimeout(0)
    with pytest.raises(BlockingIOError):
        tunnel.local.recv(4096)
    assert "header verification failed" not in tunnel.vm.output
    tunnel.peer.sendto(header(8, 0x55667788, 0) + b"wrong session", (LOOPBACK, tunnel.port))
    tunnel.peer.sendto(header(9, 0x55667788, 0) + b"again", (LOOPBACK, tunnel.port))
    tunnel.local.settimeout(TIMEOUT)
    assert receive(tunnel.local) == b"again"
    assert tunnel.vm.output.count("l2tpv3 header verification failed") == 1


def test_options(tmp_path):
    with Vm("-M none") as vm:
        base = {"type": "l2tpv3", "id": "l1", "src": LOOPBACK, "dst": LOOPBACK, "txsession": 1}
        errors = [
            ({"offset": 257}, "offset must be less than 256 bytes"),
            ({"rxcookie": 1}, "require both 'rxcookie' and 'txcookie' or neither"),
            ({"udp": True, "srcport": "1"}, "need both src and dst port for udp"),
            ({"src": "no.such.host.invalid", "udp": True, "srcport": "1", "dstport": "2"}, "could not resolve src"),
        ]
        for options, message in errors:
            with pytest.raises(ZmpError) as failure:
                vm.zmp("netdev_add", {**base, **options})
            assert message in str(failure.value)
        # A pinned counter stays 0, and "offset" adds zero bytes behind the header.
        peer = udp_socket()
        vm.zmp("netdev_add", {**base, "udp": True, "srcport": "0", "dstport": str(peer.getsockname()[1]),
                              "pincounter": True, "offset": 256})
        vm.zmp("netdev_add", type="hubport", id="h0", hubid=1, netdev="l1")
        sender = udp_socket()
        vm.zmp("netdev_add", {"type": "dgram", "id": "d1",
                              "local": {"type": "inet", "host": LOOPBACK, "port": "0"},
                              "remote": {"type": "inet", "host": LOOPBACK, "port": str(sender.getsockname()[1])}})
        vm.zmp("netdev_add", type="hubport", id="h1", hubid=1, netdev="d1")
        info = vm.zmp("human-monitor-command", **{"command-line": "info network"})
        assert "l2tpv3: connected" in info
        vm.zmp("netdev_del", id="l1")
        peer.close()
        sender.close()
