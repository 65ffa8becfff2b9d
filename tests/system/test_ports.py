"""Ports handed to zova, and ports that zova chooses: a port that another process took between the probe and
zova's bind is not mistaken for zova's, and zova starts again on another; a port that zova chose itself is reported
as the one it bound."""

import os
import socket

import pytest

from harness import ports
from harness.vm import ZOVA, Vm
from harness.waiting import communicate, receive


def test_a_port_taken_before_zova_binds_it_is_given_up_for_another(monkeypatch):
    # This process listens on the first port that the probe finds: zova cannot bind it, and the listener there is
    # not zova's.
    with socket.socket() as other:
        other.bind((ports.LOOPBACK, 0))
        other.listen()
        taken = other.getsockname()[1]
        probes = iter([taken])
        probe = ports.free_port
        monkeypatch.setattr(ports, "free_port", lambda: next(probes, None) or probe())
        tried = []

        def command(port):
            tried.append(port)
            return [ZOVA, *"-M none -cpu max -m 16M -nodefaults -display none -S -gdb".split(), f"tcp:127.0.0.1:{port}"]

        port, process = ports.listening_process(command)
        try:
            assert tried == [taken, port] and port != taken
            assert ports.listens(os.getpid(), taken)
            assert ports.listens(process.pid, port) and not ports.listens(process.pid, taken)
        finally:
            process.kill()
            communicate(process)


def first_bindable(start):
    """A listener of this process on the first port from `start` up that it can bind, as zova binds them: a port that
    only closed connections hold is bound all the same."""
    for port in range(start, 65536):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            listener.bind((ports.LOOPBACK, port))
            listener.listen()
            return listener
        except OSError:
            listener.close()
    raise AssertionError(f"no port from {start} up could be bound")


def test_ports_that_zova_chooses_itself_are_its_own():
    # A listener of this process holds the first port of the VNC range that zova would take: zova goes on to the
    # next one it can bind, and the harness reports zova's port, not the one taken.
    with first_bindable(ports.VNC_BASE) as other:
        taken = other.getsockname()[1]
        with Vm("-M virt -nodefaults -S", f"-vnc {ports.vnc_address()},websocket=127.0.0.1:0",
                f"-incoming {ports.INCOMING}") as vm:
            port, websocket = ports.vnc_port(vm), ports.vnc_port(vm, websocket=True)
            incoming = ports.incoming_uri(vm)
            migration = int(incoming.rsplit(":", 1)[1])
            assert port > taken and websocket not in (0, port) and migration not in (0, port, websocket)
            assert incoming == f"tcp:127.0.0.1:{migration}"
            for own in (port, websocket, migration):
                assert ports.listens(vm.process.pid, own)
            assert not ports.listens(vm.process.pid, taken)


def test_character_devices_report_the_ports_that_the_kernel_gave_them():
    # The server's port is read from its filename before a client comes and while one is connected; the UDP back
    # end's, zova's only UDP socket, from the process's sockets.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
        peer.bind((ports.LOOPBACK, 0))
        with Vm("-M none", "-chardev socket,id=s,host=127.0.0.1,port=0,server=on,wait=off",
                "-mon chardev=s,mode=control",
                f"-chardev udp,id=u,host=127.0.0.1,port={peer.getsockname()[1]},localaddr=127.0.0.1,localport=0",
                "-mon chardev=u,mode=control") as vm:
            server = ports.chardev_port(vm, "s")
            assert server != 0 and ports.listens(vm.process.pid, server)
            with socket.create_connection((ports.LOOPBACK, server)) as client:
                assert client.recv(5) == b'{"ZMP'
                assert ports.chardev_port(vm, "s") == server
            (local,) = ports.udp_ports(vm.process.pid)
            assert local not in (0, peer.getsockname()[1], server)
            peer.sendto(b'{"execute": "zmp_capabilities"}\n', (ports.LOOPBACK, local))
            assert receive(peer, what="the UDP back end did not answer", pids=[vm.process.pid]) == b'{"return": {}}\r\n'
            with pytest.raises(AssertionError, match="is no listening TCP server"):
                ports.chardev_port(vm, "u")
