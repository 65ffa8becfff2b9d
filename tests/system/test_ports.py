"""Ports handed to zova: a port that another process took between the probe and zova's bind is not mistaken for
zova's, and zova starts again on another."""

import os
import socket

from harness import ports
from harness.vm import ZOVA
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
