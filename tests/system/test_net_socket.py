"""The socket back end with a Python peer on loopback: a TCP connection that zova listens on, and UDP pairs
set up the older -net way, which joins them on hub 0.
"""

import socket
import threading
import time

from harness import Vm
from harness.channels import TIMEOUT
from harness.waiting import receive
from system.test_net import LOOPBACK, free_udp_port, start_with_free_ports, udp_socket
from system.test_net_stream import FRAMES, framed, read_frame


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


def test_a_frame_half_sent_to_a_client_that_goes_is_not_finished_to_the_next():
    udp = udp_socket()

    def make():
        ports = free_tcp_port(), free_udp_port()
        vm = Vm("-M none", f"-netdev socket,id=s0,listen={LOOPBACK}:{ports[0]}",
                f"-netdev socket,id=u0,udp={LOOPBACK}:{udp.getsockname()[1]},localaddr={LOOPBACK}:{ports[1]}",
                "-netdev hubport,id=h0,hubid=0,netdev=s0 -netdev hubport,id=h1,hubid=0,netdev=u0")
        return vm, ports

    vm, (tcp_port, udp_port) = start_with_free_ports(make)
    try:
        with socket.create_connection((LOOPBACK, tcp_port), timeout=TIMEOUT) as peer:
            peer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            # The client reads nothing: the socket fills and a frame stays half-written.
            for n in range(200):
                udp.sendto(bytes([n]) * 60000, (LOOPBACK, udp_port))
                if n % 20 == 19:
                    time.sleep(0.05)  # lets the back end take them from its socket
            time.sleep(0.5)
        # The next client gets whole frames from the start of one: frames still on their way, then this one.
        with socket.create_connection((LOOPBACK, tcp_port), timeout=TIMEOUT) as peer:
            # Until the listener has taken the client, what arrives is dropped: the frame goes again until it is seen.
            seen = threading.Event()

            def repeat():
                while not seen.wait(0.1):
                    udp.sendto(b"again", (LOOPBACK, udp_port))

            sender = threading.Thread(target=repeat)
            sender.start()
            try:
                while (frame := read_frame(peer)) != b"again":
                    assert len(frame) == 60000 and frame == frame[:1] * 60000, frame[:16]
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
