"""Network back ends with a Python peer on loopback: frames through datagram back ends and a hub, and the
monitor commands that add and remove back ends.

Two datagram back ends joined by hub 0 make a relay: what the peer sends to one comes out of the other.
"""

import socket

import pytest

from harness import Vm
from harness.channels import TIMEOUT, ZmpError
from harness.ports import udp_ports
from harness.waiting import receive, wait_until

LOOPBACK = "127.0.0.1"


def udp_socket():
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind((LOOPBACK, 0))
    peer.settimeout(TIMEOUT)
    return peer


def free_udp_port():
    with udp_socket() as probe:
        return probe.getsockname()[1]


def start_with_free_ports(make, tries=5):
    """Another test may take a port between our probe and zova's bind; then we pick new ones."""
    for attempt in range(tries):
        try:
            return make()
        except AssertionError as failure:
            if "can't bind" not in str(failure) or attempt == tries - 1:
                raise


def launch_with_udp_peer(launch, peer, machine, *arguments, **options):
    """Starts zova through `launch` with `machine`, the socket back end n0 exchanging datagrams with the socket
    `peer`, and `arguments` (the card on n0). Returns the Vm and the port where n0 takes the peer's datagrams."""
    def make():
        local = free_udp_port()
        netdev = f"-netdev socket,id=n0,udp={LOOPBACK}:{peer.getsockname()[1]},localaddr={LOOPBACK}:{local}"
        return launch(machine, netdev, *arguments, **options), local

    return start_with_free_ports(make)


def added_udp_port(vm, arguments):
    """Adds the back end of netdev_add's `arguments`, which binds port 0, and returns the port that the kernel gave
    it: the one UDP socket of zova's that is new."""
    before = udp_ports(vm.process.pid)
    vm.zmp("netdev_add", arguments)
    (port,) = udp_ports(vm.process.pid) - before
    return port


def dgram(name, local_port, remote_port):
    return {"type": "dgram", "id": name, "local": {"type": "inet", "host": LOOPBACK, "port": str(local_port)},
            "remote": {"type": "inet", "host": LOOPBACK, "port": str(remote_port)}}


def dgram_option(name, local_port, remote_port):
    return (f"-netdev dgram,id={name},local.type=inet,local.host={LOOPBACK},local.port={local_port},"
            f"remote.type=inet,remote.host={LOOPBACK},remote.port={remote_port}")


@pytest.fixture
def relay():
    """zova relaying between the peer sockets `left` and `right` through dgram back ends and hub 0."""
    left, right = udp_socket(), udp_socket()

    def make():
        ports = free_udp_port(), free_udp_port()
        vm = Vm("-M none", dgram_option("d0", ports[0], left.getsockname()[1]),
                dgram_option("d1", ports[1], right.getsockname()[1]),
                "-netdev hubport,id=h0,hubid=0,netdev=d0 -netdev hubport,id=h1,hubid=0,netdev=d1")
        return vm, ports

    vm, ports = start_with_free_ports(make)
    yield vm, left, right, ((LOOPBACK, ports[0]), (LOOPBACK, ports[1]))
    vm.close()
    left.close()
    right.close()


def test_frames_pass_unchanged_and_in_order_both_ways(relay):
    vm, left, right, (to_d0, to_d1) = relay
    frames = [bytes([n % 256]) * size for n, size in enumerate([1, 14, 60, 1514, 9000, 65507] + [64] * 50)]
    for frame in frames:
        left.sendto(frame, to_d0)
    assert [receive(right) for _ in frames] == frames
    for frame in reversed(frames):
        right.sendto(frame, to_d1)
    assert [receive(left) for _ in frames] == frames[::-1]


def test_an_empty_datagram_is_dropped_and_reading_goes_on(relay):
    vm, left, right, (to_d0, _) = relay
    left.sendto(b"", to_d0)
    left.sendto(b"after", to_d0)
    assert receive(right) == b"after"


def socket_udp_option(name, local_port, remote_port):
    return f"-netdev socket,id={name},udp={LOOPBACK}:{remote_port},localaddr={LOOPBACK}:{local_port}"


@pytest.mark.parametrize("option", [dgram_option, socket_udp_option])
def test_a_udp_pair_takes_datagrams_from_its_remote_end_only(option):
    left, right = udp_socket(), udp_socket()

    def make():
        ports = free_udp_port(), free_udp_port()
        vm = Vm("-M none", option("d0", ports[0], left.getsockname()[1]),
                option("d1", ports[1], right.getsockname()[1]),
                "-netdev hubport,id=h0,hubid=0,netdev=d0 -netdev hubport,id=h1,hubid=0,netdev=d1")
        return vm, ports

    vm, ports = start_with_free_ports(make)
    try:
        to_d0 = (LOOPBACK, ports[0])
        # Another port on the remote end's address, and the remote end's port on another address.
        for place in [(LOOPBACK, 0), ("127.0.0.2", left.getsockname()[1])]:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as stranger:
                stranger.bind(place)
                stranger.sendto(b"forged", to_d0)
        left.sendto(b"good", to_d0)
        assert receive(right) == b"good"
        right.setblocking(False)
        with pytest.raises(BlockingIOError):
            right.recv(4096)
    finally:
        vm.close()
        left.close()
        right.close()


def test_a_peer_that_vanishes_harms_nothing(relay):
    vm, left, right, (to_d0, to_d1) = relay
    port = right.getsockname()[1]
    right.close()
    # Nobody listens on the far side now; the frames are lost, and the back end goes on.
    for _ in range(20):
        left.sendto(b"lost", to_d0)
    back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    back.bind((LOOPBACK, port))
    back.settimeout(TIMEOUT)
    try:
        left.sendto(b"found", to_d0)
        received = receive(back)
        while received == b"lost":
            received = receive(back)
        assert received == b"found"
    finally:
        back.close()
    assert vm.zmp("query-status")["running"]


def test_netdev_add_and_del():
    with Vm("-M none") as vm:
        left, right = udp_socket(), udp_socket()
        ports = (added_udp_port(vm, dgram("d0", 0, left.getsockname()[1])),
                 added_udp_port(vm, dgram("d1", 0, right.getsockname()[1])))
        vm.zmp("netdev_add", type="hubport", id="h0", hubid=3, netdev="d0")
        vm.zmp("netdev_add", type="hubport", id="h1", hubid=3, netdev="d1")
        left.sendto(b"through", (LOOPBACK, ports[0]))
        assert receive(right) == b"through"

        errors = [
            (dgram("d0", 0, 9), "Duplicate ID 'd0'"),
            (dgram("0bad", 0, 9), "Parameter 'id' expects an identifier"),
            ({"type": "hubport", "id": "h2", "hubid": 3, "netdev": "nothing"}, "netdev 'nothing' not found"),
            ({"type": "hubport", "id": "h2", "hubid": 3, "netdev": "d0"}, "netdev 'd0' is already in use"),
            ({"type": "vde", "id": "v0"}, "network backend 'vde' is not compiled into this binary"),
            ({"type": "dgram", "id": "d2", "remote": {"type": "inet", "host": LOOPBACK, "port": "9"}},
             "dgram requires local= parameter"),
            ({"type": "dgram", "id": "d2", "local": {"type": "inet", "host": LOOPBACK, "port": "0"}},
             "type=inet or type=unix requires remote parameter"),
            ({"type": "dgram", "id": "d2", "local": {"type": "unix", "path": "/nonexistent/x"},
              "remote": {"type": "inet", "host": LOOPBACK, "port": "9"}}, "remote and local types must be the same"),
            ({"type": "dgram", "id": "d2", "local": {"type": "unix", "path": "/" + "x" * 107},
              "remote": {"type": "unix", "path": "/y"}}, "UNIX socket path '/" + "x" * 107 + "' is too long"),
        ]
        for arguments, message in errors:
            with pytest.raises(ZmpError) as failure:
                vm.zmp("netdev_add", arguments)
            assert message in str(failure.value)

        # Deleting the far back end, then its hub port, leaves the rest working and the id free again.
        vm.zmp("netdev_del", id="d1")
        vm.zmp("netdev_del", id="h1")
        with pytest.raises(ZmpError) as failure:
            vm.zmp("netdev_del", id="d1")
        assert failure.value.error_class == "DeviceNotFound"
        added_udp_port(vm, dgram("d1", 0, right.getsockname()[1]))
        vm.zmp("netdev_add", type="hubport", id="h1", hubid=3, netdev="d1")
        left.sendto(b"again", (LOOPBACK, ports[0]))
        assert receive(right) == b"again"

        vm.zmp("set_link", name="d0", up=False)
        vm.zmp("set_link", name="d0", up=True)
        left.sendto(b"up", (LOOPBACK, ports[0]))
        assert receive(right) == b"up"
        with pytest.raises(ZmpError) as failure:
            vm.zmp("set_link", name="nothing", up=True)
        assert failure.value.error_class == "DeviceNotFound"
        left.close()
        right.close()


def test_human_monitor_lists_adds_and_removes_back_ends(tmp_path):
    missing = tmp_path / "missing" / "socket"
    with Vm(f"-M none -netdev hubport,id=h0,hubid=0 -netdev stream,id=s0,addr.type=unix,addr.path={missing}") as vm:
        vm.zmp.human("netdev_add hubport,id=h1,hubid=2")
        listing = vm.zmp.human("info network")
        assert "hub 2\n \\ h1\n" in listing and "hub 0\n \\ h0\n" in listing
        # A client whose connect fails says so, once the connect in the background has ended.
        wait_until(lambda: "s0: index=0,type=stream,connection error\n" in vm.zmp.human("info network"),
                   lambda: vm.zmp.human("info network"))
        vm.zmp.human("netdev_del h1")
        assert "h1" not in vm.zmp.human("info network")
        # The id is free again.
        vm.zmp.human("netdev_add hubport,id=h1,hubid=2")
        assert "Device 'nothing' not found" in vm.zmp.human("netdev_del nothing")
