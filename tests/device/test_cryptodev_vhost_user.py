"""cryptodev-vhost-user against peers that fail: the back end reports them, drops the connection and waits for
the next, while the machine runs on."""

import os
import socket
import time


def test_a_peer_that_fails_the_handshake_is_dropped(launch, tmp_path):
    path = str(tmp_path / "crypto.sock")
    vm = launch(f"-M virt -cpu cortex-a57 -m 128M -nodefaults -display none "
                f"-chardev socket,id=s0,path={path},server=on,wait=off -object cryptodev-vhost-user,id=c0,chardev=s0")
    for _ in range(2):
        peer = socket.socket(socket.AF_UNIX)
        peer.connect(path)
        # The first request of the handshake arrives; the peer hangs up instead of answering.
        assert len(peer.recv(12)) == 12
        peer.close()
        deadline = time.monotonic() + 10
        while "failed to init vhost_crypto for queue 0" not in vm.output:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        assert vm.zmp("query-status")["status"] == "running"
