"""cryptodev-vhost-user against peers that fail: the back end reports them, drops the connection and waits for
the next, while the machine runs on; and a peer that goes while a virtio-crypto device has its data queue, which
the device then serves itself."""

import os
import select
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.dirname(__file__))
from test_virtio_crypto import DATAQ, ENCRYPT, Crypto, data_request  # noqa: E402

from harness.virtio import RING_RESET, VERSION_1, Virtio
from harness.waiting import stop_serving, wait_until

GET_FEATURES, SET_FEATURES, SET_OWNER, SET_MEM_TABLE = 1, 2, 3, 5
SET_VRING_NUM, SET_VRING_ADDR, SET_VRING_BASE, GET_VRING_BASE = 8, 9, 10, 11
SET_VRING_KICK, SET_VRING_CALL, SET_VRING_ERR = 12, 13, 14
GET_PROTOCOL_FEATURES, SET_PROTOCOL_FEATURES = 15, 16
VERSION, REPLY, NEED_REPLY, NOFD = 1, 4, 8, 0x100
F_VERSION_1, F_PROTOCOL_FEATURES = 1 << 32, 1 << 30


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
        wait_until(lambda: "failed to init vhost_crypto for queue 0" in vm.output, lambda: vm.output, timeout=10)
        assert vm.zmp("query-status")["status"] == "running"


class Peer:
    """A vhost-user crypto peer that connects to the back end's socket, answers the set-up of one data queue and
    counts the guest's kicks of it; it serves nothing."""

    def __init__(self, path):
        self.socket = socket.socket(socket.AF_UNIX)
        self.socket.connect(path)
        self.requests = []
        self.kicks = 0
        self.kick = None
        self.closing = False
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _receive(self):
        header, ancillary, _, _ = self.socket.recvmsg(12, socket.CMSG_SPACE(4 * 8))
        if len(header) < 12:
            return None
        fds = []
        for level, kind, data in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                fds += struct.unpack(f"{len(data) // 4}i", data[:len(data) - len(data) % 4])
        request, flags, size = struct.unpack("<III", header)
        payload = b""
        while len(payload) < size:
            chunk = self.socket.recv(size - len(payload))
            if not chunk:
                return None
            payload += chunk
        return request, flags, payload, fds

    def _answer(self, request, flags, payload, fds):
        u64 = struct.unpack_from("<Q", payload)[0] if len(payload) >= 8 else 0
        if request == GET_FEATURES:
            return struct.pack("<Q", F_VERSION_1 | F_PROTOCOL_FEATURES)
        if request == GET_PROTOCOL_FEATURES:
            return struct.pack("<Q", 0)
        if request == GET_VRING_BASE:
            return struct.pack("<II", struct.unpack_from("<I", payload)[0], 0)
        if request == SET_VRING_KICK and not u64 & NOFD:
            self.kick = fds.pop(0)
        for fd in fds:
            os.close(fd)
        return struct.pack("<Q", 0) if flags & NEED_REPLY else None

    def _serve(self):
        while not self.closing:
            watched = [self.socket] + ([self.kick] if self.kick is not None else [])
            try:
                ready, _, _ = select.select(watched, [], [], 0.1)
            except (OSError, ValueError):
                return
            if self.kick is not None and self.kick in ready:
                # Read under the lock, so that a kick that has left the descriptor is counted too.
                with self.lock:
                    os.read(self.kick, 8)
                    self.kicks += 1
            if self.socket in ready:
                try:
                    message = self._receive()
                except OSError:
                    return
                if message is None:
                    return
                with self.lock:
                    self.requests.append(message[0])
                answer = self._answer(*message)
                if answer is not None:
                    self.socket.sendall(struct.pack("<III", message[0], VERSION | REPLY, len(answer)) + answer)

    def wait_for(self, condition, what):
        def holds():
            with self.lock:
                return condition()

        return wait_until(holds, what, timeout=10)

    def counted_kicks(self):
        """The kicks so far, once the peer has taken every one that its descriptor holds."""
        def settled():
            return self.kick is not None and not select.select([self.kick], [], [], 0)[0] and [self.kicks]

        return self.wait_for(settled, "the kicks so far")[0]

    def close(self):
        # The kick's descriptor is closed only once the thread that selects on it has ended: its number may be a
        # later test's socket by then.
        self.closing = True
        stop_serving([self.socket], [self.thread])
        if self.kick is not None:
            os.close(self.kick)


def test_a_peer_that_goes_while_the_device_runs_its_queue_leaves_the_queue_to_the_device(launch, tmp_path):
    path = str(tmp_path / "crypto.sock")
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -object memory-backend-memfd,id=mem,size=128M,share=on "
                f"-machine memory-backend=mem -chardev socket,id=s0,path={path},server=on,wait=off "
                "-object cryptodev-vhost-user,id=c0,chardev=s0 -device virtio-crypto-pci,cryptodev=c0", ztest=True)
    z = vm.ztest
    peer = Peer(path)
    peer.wait_for(lambda: SET_VRING_ERR in peer.requests, "the handshake")
    crypto = Crypto(z)
    crypto.start()
    assert crypto.status() & 0x4
    # The device handed its data queue to the peer, which sees the guest's kick; the queue's notifier is made
    # signalled, which the peer counts as one kick before it.
    peer.wait_for(lambda: peer.kick is not None, "the queue's set-up")
    kicks = peer.counted_kicks()
    request = data_request(ENCRYPT, 1, bytes(16), bytes(16))
    crypto.submit(DATAQ, request, 17)
    peer.wait_for(lambda: peer.kicks > kicks, "a kick")
    assert crypto.used(DATAQ, wait=False) is None
    # The peer goes: the queue comes back to the device, which answers the next request itself.
    peer.close()
    def answered():
        crypto.submit(DATAQ, request, 17)
        return crypto.used(DATAQ, wait=False) is not None

    wait_until(answered, "the device never took its queue back", timeout=10, interval=0.05)
    assert vm.zmp("query-status")["status"] == "running"


def test_a_reset_of_the_data_queue_stops_and_restarts_its_ring_in_the_peer(launch, tmp_path):
    """A driver that accepted RING_RESET resets the data queue that the peer serves and sets it up again: the peer
    gives the old ring back, takes the new one, and hears the guest's next kick through it."""
    path = str(tmp_path / "crypto.sock")
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -object memory-backend-memfd,id=mem,size=128M,share=on "
                f"-machine memory-backend=mem -chardev socket,id=s0,path={path},server=on,wait=off "
                "-object cryptodev-vhost-user,id=c0,chardev=s0 -device virtio-crypto-pci,cryptodev=c0", ztest=True)
    peer = Peer(path)
    peer.wait_for(lambda: SET_VRING_ERR in peer.requests, "the handshake")
    crypto = Virtio(vm.ztest, "pci", 20, 2, VERSION_1 | RING_RESET)
    assert crypto.features & RING_RESET
    peer.wait_for(lambda: peer.kick is not None, "the queue's set-up")
    with peer.lock:
        before = len(peer.requests)
    crypto.reset_queue(0)

    def restarted():
        after = peer.requests[before:]
        return GET_VRING_BASE in after and SET_VRING_KICK in after[after.index(GET_VRING_BASE):]

    peer.wait_for(restarted, "the ring stopped and started again")
    with peer.lock:
        after = peer.requests[before:]
    kicks = peer.counted_kicks()
    assert after.index(SET_VRING_ADDR) > after.index(GET_VRING_BASE), after
    crypto.submit(0, [(crypto.alloc(bytes(72)), 72, False), (crypto.alloc(17), 17, True)])
    peer.wait_for(lambda: peer.kicks > kicks, "a kick through the new ring")
    assert vm.zmp("query-status")["status"] == "running"
