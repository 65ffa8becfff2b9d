"""Ports handed to zova, and ports that zova chooses: a port that another process took between the probe and
zova's bind is not mistaken for zova's, and zova starts again on another; a port that zova chose itself is reported
as the one it bound."""

import os
import socket

from harness import ports
from harness.vm import ZOVA, Vm
from harness.waiting import communicate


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
