"""Vhost-user under Debian's drivers on the virt board. The back ends are written here, in Python, from the
protocol itself: a network peer that answers ARP and ping, and a disk that serves a host file. The guest's data
must arrive intact, across a restart of the back end; a back end that breaks the protocol costs only its own
device; and the kernel's vhost-net serves a tap where the host has it."""

import hashlib
import mmap
import os
import select
import socket
import struct
import threading

import pytest

from harness.guests import LinuxVm, guest_image
from harness.channels import ZmpError
from harness.vm import Vm
from harness.waiting import receive, stop_serving, wait_until

BOARD = "-M virt -cpu cortex-a57 -m 512M -object memory-backend-memfd,id=mem,size=512M,share=on " \
        "-machine memory-backend=mem"

# Requests and flags of the protocol.
GET_FEATURES, SET_FEATURES, SET_OWNER, RESET_OWNER, SET_MEM_TABLE, SET_LOG_BASE = 1, 2, 3, 4, 5, 6
SET_VRING_NUM, SET_VRING_ADDR, SET_VRING_BASE, GET_VRING_BASE = 8, 9, 10, 11
SET_VRING_KICK, SET_VRING_CALL, SET_VRING_ERR = 12, 13, 14
GET_PROTOCOL_FEATURES, SET_PROTOCOL_FEATURES, GET_QUEUE_NUM, SET_VRING_ENABLE = 15, 16, 17, 18
GET_CONFIG, SET_CONFIG, GET_STATUS = 24, 25, 40
VERSION, REPLY, NEED_REPLY = 1, 4, 8
NOFD = 0x100

F_VERSION_1 = 1 << 32
F_PROTOCOL_FEATURES = 1 << 30
PROTOCOL_F_REPLY_ACK = 1 << 3
PROTOCOL_F_CONFIG = 1 << 9
PROTOCOL_F_RESET_DEVICE = 1 << 13
RESET_DEVICE = 34

DESC_F_NEXT, DESC_F_WRITE = 1, 2


class Queue:
    def __init__(self):
        self.num = 0
        self.desc = self.avail = self.used = 0
        self.last_avail = 0
        self.kick = self.call = None
        self.enabled = False


class Backend:
    """A vhost-user back end on a listening Unix socket, one front end at a time, in a thread of its own.

    `serve(queue_index, chains)` is the device: it gets the guest's chains of one kick and returns the bytes
    written for each."""

    features = F_VERSION_1 | F_PROTOCOL_FEATURES
    protocol_features = PROTOCOL_F_REPLY_ACK
    queues = 2

    def __init__(self, path):
        self.path = str(path)
        self.regions = []
        self.vqs = [Queue() for _ in range(self.queues)]
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(1)
        self.connection = None
        self.stopping = False
        self.lock = threading.Lock()
        self.connections = 0
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    # ---- guest memory ----

    def _region_of(self, address, length, field):
        for region in self.regions:
            start = region[field]
            if start <= address and address + length <= start + region["size"]:
                return region, address - start
        raise ValueError(f"address {address:#x} not mapped")

    def read(self, gpa, length, field="gpa"):
        region, offset = self._region_of(gpa, length, field)
        return region["map"][offset:offset + length]

    def write(self, gpa, data, field="gpa"):
        region, offset = self._region_of(gpa, len(data), field)
        region["map"][offset:offset + len(data)] = data

    # ---- rings ----

    def _pop(self, vq):
        avail_idx = struct.unpack_from("<H", self.read(vq.avail + 2, 2, "uva"))[0]
        if avail_idx == vq.last_avail:
            return None
        head = struct.unpack_from("<H", self.read(vq.avail + 4 + 2 * (vq.last_avail % vq.num), 2, "uva"))[0]
        vq.last_avail = (vq.last_avail + 1) & 0xffff
        chain, index = [], head
        for _ in range(vq.num):
            addr, length, flags, nxt = struct.unpack("<QIHH", self.read(vq.desc + 16 * index, 16, "uva"))
            chain.append((addr, length, bool(flags & DESC_F_WRITE)))
            if not flags & DESC_F_NEXT:
                break
            index = nxt
        return head, chain

    def _push(self, vq, head, written):
        used_idx = struct.unpack_from("<H", self.read(vq.used + 2, 2, "uva"))[0]
        self.write(vq.used + 4 + 8 * (used_idx % vq.num), struct.pack("<II", head, written), "uva")
        self.write(vq.used + 2, struct.pack("<H", (used_idx + 1) & 0xffff), "uva")

    def notify(self, vq):
        if vq.call is not None:
            os.write(vq.call, struct.pack("<Q", 1))

    def process(self, index):
        vq = self.vqs[index]
        if not vq.num or not vq.enabled:
            return
        done = False
        while True:
            popped = self._pop(vq)
            if popped is None:
                break
            head, chain = popped
            self._push(vq, head, self.serve(index, chain))
            done = True
        if done:
            self.notify(vq)

    def serve(self, index, chain):
        return 0

    # ---- messages ----

    def _recv(self, conn):
        fds = []
        data = b""
        while len(data) < 12:
            chunk, ancillary, _, _ = conn.recvmsg(12 - len(data), socket.CMSG_SPACE(8 * 4))
            if not chunk:
                return None
            for level, kind, payload in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    fds += list(struct.unpack(f"{len(payload) // 4}i", payload[:len(payload) - len(payload) % 4]))
            data += chunk
        request, flags, size = struct.unpack("<III", data)
        payload = b""
        while len(payload) < size:
            chunk = conn.recv(size - len(payload))
            if not chunk:
                return None
            payload += chunk
        return request, flags, payload, fds

    def reply(self, conn, request, payload):
        conn.sendall(struct.pack("<III", request, VERSION | REPLY, len(payload)) + payload)

    def handle(self, conn, request, flags, payload, fds):
        """Returns the reply's payload, or None for no reply."""
        u64 = struct.unpack_from("<Q", payload)[0] if len(payload) >= 8 else 0
        if request == GET_FEATURES:
            return struct.pack("<Q", self.features)
        if request == GET_PROTOCOL_FEATURES:
            return struct.pack("<Q", self.protocol_features)
        if request == GET_QUEUE_NUM:
            return struct.pack("<Q", self.queues // 2)
        if request == SET_MEM_TABLE:
            for region in self.regions:
                region["map"].release()
                region["mmap"].close()
            self.regions = []
            count = struct.unpack_from("<I", payload)[0]
            for i in range(count):
                gpa, size, uva, offset = struct.unpack_from("<QQQQ", payload, 8 + 32 * i)
                mapping = mmap.mmap(fds[i], size + offset, mmap.MAP_SHARED)
                self.regions.append({"gpa": gpa, "size": size, "uva": uva,
                                     "map": memoryview(mapping)[offset:offset + size], "mmap": mapping})
        elif request == SET_VRING_NUM:
            index, num = struct.unpack_from("<II", payload)
            self.vqs[index].num = num
        elif request == SET_VRING_BASE:
            index, num = struct.unpack_from("<II", payload)
            self.vqs[index].last_avail = num
        elif request == SET_VRING_ADDR:
            index, _, desc, used, avail, _ = struct.unpack_from("<IIQQQQ", payload)
            vq = self.vqs[index]
            vq.desc, vq.used, vq.avail = desc, used, avail
        elif request == GET_VRING_BASE:
            index = struct.unpack_from("<I", payload)[0]
            vq = self.vqs[index]
            vq.enabled = False
            if vq.kick is not None:
                os.close(vq.kick)
                vq.kick = None
            return struct.pack("<II", index, vq.last_avail)
        elif request in (SET_VRING_KICK, SET_VRING_CALL, SET_VRING_ERR):
            vq = self.vqs[u64 & 0xff]
            fd = None if u64 & NOFD else fds.pop(0)
            if request == SET_VRING_KICK:
                vq.kick = fd
                if not self.features_acked & F_PROTOCOL_FEATURES:
                    vq.enabled = True
            elif request == SET_VRING_CALL:
                if vq.call is not None:
                    os.close(vq.call)
                vq.call = fd
                # A kick may be served before the messages that came ahead of it are read: the front end unmasks
                # a ring after enabling it, and a completion signalled to the descriptor this one replaces may
                # never be looked at. The new one is signalled once, so that no completion goes unseen.
                self.notify(vq)
            elif fd is not None:
                os.close(fd)
        elif request == SET_VRING_ENABLE:
            index, num = struct.unpack_from("<II", payload)
            self.vqs[index].enabled = bool(num)
            self.process(index)
        elif request == SET_FEATURES:
            self.features_acked = u64
        if flags & NEED_REPLY:
            return struct.pack("<Q", 0)
        return None

    def _loop(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connection = conn
            self.features_acked = 0
            self.vqs = [Queue() for _ in range(self.queues)]
            self.connections += 1
            self._serve(conn)
            conn.close()

    def _serve(self, conn):
        while not self.stopping:
            kicks = {vq.kick: i for i, vq in enumerate(self.vqs) if vq.kick is not None}
            try:
                ready, _, _ = select.select([conn, *kicks], [], [], 0.5)
            except (OSError, ValueError):
                return
            for fd in ready:
                if fd is conn:
                    try:
                        message = self._recv(conn)
                    except OSError:
                        return
                    if message is None:
                        return
                    request, flags, payload, fds = message
                    with self.lock:
                        answer = self.handle(conn, request, flags, payload, fds)
                    if answer is not None:
                        try:
                            self.reply(conn, request, answer)
                        except OSError:
                            return
                elif fd in kicks:
                    try:
                        os.read(fd, 8)
                    except OSError:
                        continue
                    with self.lock:
                        self.process(kicks[fd])

    def wait_for_connection(self, count):
        """Waits until `count` front ends have connected in all."""
        return wait_until(lambda: self.connections >= count,
                          lambda: f"only {self.connections} of {count} front ends connected")

    def drop_connection(self):
        """The back end's process goes away: the front end sees the socket close."""
        if self.connection:
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass  # Closed already.

    def close(self):
        self.stopping = True
        self.drop_connection()
        stop_serving([self.listener], [self.thread])


# ---- a network peer ----

def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xffff) + (total >> 16)
    return ~total & 0xffff


class NetPeer(Backend):
    """Answers ARP for its address and echo requests to it. Queue 0 receives, queue 1 transmits."""

    MAC = bytes.fromhex("525400aa0001")
    IP = bytes([10, 0, 5, 1])
    HEADER = 12  # The version 1 header: flags, gso, lengths and the buffer count.

    def __init__(self, path):
        self.pending = []
        self.frames_seen = 0
        super().__init__(path)

    def answer(self, frame):
        ethertype = frame[12:14]
        if ethertype == b"\x08\x06" and frame[38:42] == self.IP and frame[20:22] == b"\x00\x01":
            sender_mac, sender_ip = frame[22:28], frame[28:32]
            arp = b"\x00\x01\x08\x00\x06\x04\x00\x02" + self.MAC + self.IP + sender_mac + sender_ip
            return sender_mac + self.MAC + b"\x08\x06" + arp
        if ethertype == b"\x08\x00" and frame[30:34] == self.IP and frame[23] == 1 and frame[34] == 8:
            ihl = (frame[14] & 0xf) * 4
            ip = bytearray(frame[14:14 + ihl])
            ip[12:16], ip[16:20] = frame[30:34], frame[26:30]
            ip[10:12] = b"\0\0"
            ip[10:12] = struct.pack("!H", checksum(bytes(ip)))
            icmp = bytearray(frame[14 + ihl:14 + struct.unpack("!H", frame[16:18])[0]])
            icmp[0] = 0
            icmp[2:4] = b"\0\0"
            icmp[2:4] = struct.pack("!H", checksum(bytes(icmp)))
            return frame[6:12] + self.MAC + b"\x08\x00" + bytes(ip) + bytes(icmp)
        return None

    def serve(self, index, chain):
        if index == 1:
            data = b"".join(bytes(self.read(addr, length)) for addr, length, _ in chain)
            self.frames_seen += 1
            reply = self.answer(data[self.HEADER:])
            if reply:
                self.pending.append(reply)
        return 0

    def process(self, index):
        # Receive buffers wait for frames; only the transmit queue is walked here.
        if index == 1:
            super().process(index)
        self.deliver()

    def deliver(self):
        vq = self.vqs[0]
        if not vq.num or not vq.enabled:
            return
        delivered = False
        while self.pending:
            popped = self._pop(vq)
            if popped is None:
                break
            head, chain = popped
            packet = struct.pack("<BBHHHHH", 0, 0, 0, 0, 0, 0, 1) + self.pending.pop(0)
            written = 0
            for addr, length, _ in chain:
                piece = packet[written:written + length]
                self.write(addr, piece)
                written += len(piece)
                if written == len(packet):
                    break
            self._push(vq, head, written)
            delivered = True
        if delivered:
            self.notify(vq)


# ---- a disk ----

class DiskServer(Backend):
    """Serves a host file as a virtio disk of 512-byte sectors on one queue."""

    features = F_VERSION_1 | F_PROTOCOL_FEATURES | (1 << 9)  # and FLUSH
    protocol_features = PROTOCOL_F_REPLY_ACK | PROTOCOL_F_CONFIG
    queues = 1

    def __init__(self, path, image):
        self.image = image
        self.file = open(image, "r+b")
        self.requests = 0
        super().__init__(path)

    def handle(self, conn, request, flags, payload, fds):
        if request == GET_CONFIG:
            offset, size, cflags = struct.unpack_from("<III", payload)
            config = bytearray(size)
            capacity = os.path.getsize(self.image) // 512
            struct.pack_into("<Q", config, 0, capacity)
            if size >= 24:
                struct.pack_into("<I", config, 20, 512)
            return struct.pack("<III", offset, size, cflags) + bytes(config)
        return super().handle(conn, request, flags, payload, fds)

    def serve(self, index, chain):
        header = b"".join(bytes(self.read(addr, length)) for addr, length, w in chain if not w)[:16]
        kind, _, sector = struct.unpack("<IIQ", header)
        data = [(addr, length) for addr, length, w in chain if w][:-1]
        status_addr = [addr for addr, length, w in chain if w][-1] if any(w for _, _, w in chain) else None
        outputs = [(addr, length) for addr, length, w in chain if not w]
        written = 0
        status = 0
        self.requests += 1
        if kind == 0:  # read
            self.file.seek(sector * 512)
            for addr, length in data:
                self.write(addr, self.file.read(length).ljust(length, b"\0"))
                written += length
        elif kind == 1:  # write
            self.file.seek(sector * 512)
            body = b"".join(bytes(self.read(addr, length)) for addr, length in outputs)[16:]
            self.file.write(body)
        elif kind == 4:  # flush
            self.file.flush()
            os.fsync(self.file.fileno())
        elif kind == 8:  # identity
            if data:
                self.write(data[0][0], b"vhost-user-disk".ljust(data[0][1], b"\0")[:data[0][1]])
                written += data[0][1]
        else:
            status = 2
        self.file.flush()
        if status_addr is not None:
            self.write(status_addr, bytes([status]))
            written += 1
        return written

    def close(self):
        super().close()
        self.file.close()


@pytest.fixture(scope="module")
def image():
    return guest_image(modules=["virtio_pci", "virtio_mmio", "virtio_net", "virtio_blk"])


def digest(data):
    return hashlib.md5(data).hexdigest()


def test_network_frames_pass_both_ways(image, tmp_path):
    peer = NetPeer(tmp_path / "net.sock")
    try:
        with LinuxVm(BOARD, f"-chardev socket,id=c0,path={peer.path},reconnect=1",
                     "-netdev vhost-user,id=n0,chardev=c0",
                     "-device virtio-net-pci,netdev=n0,mac=52:54:00:12:00:05,disable-legacy=on",
                     image=image) as vm:
            vm.run("ip addr add 10.0.5.2/24 dev eth0 && ip link set eth0 up")
            assert " 0% packet loss" in vm.run("ping -c 3 -W 10 10.0.5.1", timeout=60)
            # The back end learnt the guest's address from its frames, and answered from its own.
            assert vm.run("cat /proc/net/arp | grep 10.0.5.1").split()[3] == "52:54:00:aa:00:01"
            assert peer.frames_seen >= 4
            (card,) = [d for d in vm.zmp("x-query-virtio") if "net" in d["name"]] or [None]
            assert card is not None
            status = vm.zmp("x-query-virtio-status", path=card["path"])
            assert status["vhost-started"] is True
            assert status["vhost-dev"]["nvqs"] == 2
            assert "VHOST_USER_PROTOCOL_F_REPLY_ACK: Requested operation status ack. supported" in \
                status["vhost-dev"]["protocol-features"]["protocols"]
            queue = vm.zmp("x-query-virtio-vhost-queue-status", path=card["path"], queue=1)
            assert queue["num"] == 256 and queue["desc-phys"] != 0
    finally:
        peer.close()


def test_disk_reads_writes_and_survives_a_restart(image, tmp_path):
    disk = tmp_path / "disk.img"
    pattern = os.urandom(4 << 20)
    disk.write_bytes(pattern + bytes(4 << 20))
    server = DiskServer(tmp_path / "blk.sock", disk)
    try:
        with LinuxVm(BOARD, f"-chardev socket,id=c0,path={server.path},reconnect=1",
                     "-device vhost-user-blk-pci,chardev=c0,num-queues=1", image=image) as vm:
            assert vm.run("cat /sys/block/vda/size") == str(16384)
            # What the host put there, the guest reads.
            assert vm.run("dd if=/dev/vda bs=1M count=4 2>/dev/null | md5sum").split()[0] == digest(pattern)
            # What the guest writes, the host finds.
            vm.run("dd if=/dev/urandom of=/tmp/data bs=1M count=2 2>/dev/null")
            vm.run("dd if=/tmp/data of=/dev/vda bs=1M seek=4 oflag=direct 2>/dev/null && sync")
            written = vm.run("md5sum < /tmp/data").split()[0]
            assert digest(disk.read_bytes()[4 << 20:6 << 20]) == written
            # A back end that cannot log its writes keeps the guest from migrating.
            with pytest.raises(ZmpError, match="VHOST_USER_PROTOCOL_F_LOG_SHMFD"):
                vm.zmp("migrate", uri=f"unix:{tmp_path}/nowhere")

            # The back end goes away and comes back; the guest's disk goes on where it was.
            requests = server.requests
            server.drop_connection()
            assert server.wait_for_connection(2)
            vm.run("dd if=/tmp/data of=/dev/vda bs=1M seek=6 oflag=direct 2>/dev/null && sync", timeout=120)
            assert digest(disk.read_bytes()[6 << 20:8 << 20]) == written
            assert vm.run("dd if=/dev/vda bs=1M count=4 iflag=direct 2>/dev/null | md5sum").split()[0] == \
                digest(pattern)
            assert server.requests > requests
    finally:
        server.close()


def start_export(disk, sock, **options):
    """A second zova that serves `disk` as a vhost-user disk on `sock`."""
    vm = Vm("-M none", f"-blockdev driver=file,node-name=disk,filename={disk}", zmp="stdio")
    try:
        vm.zmp("block-export-add", type="vhost-user-blk", id="e0", node_name="disk", writable=True,
               addr={"type": "unix", "path": str(sock)}, **options)
    except BaseException:
        vm.close()
        raise
    return vm


def test_a_second_zova_serves_the_disk(image, tmp_path):
    disk = tmp_path / "disk.img"
    pattern = os.urandom(4 << 20)
    disk.write_bytes(pattern + bytes(4 << 20))
    sock = tmp_path / "export.sock"
    server = start_export(disk, sock)
    try:
        with LinuxVm(BOARD, f"-chardev socket,id=c0,path={sock},reconnect=1",
                     "-device vhost-user-blk-pci,chardev=c0,num-queues=1", image=image) as vm:
            assert vm.run("cat /sys/block/vda/size") == str(16384)
            assert vm.run("cat /sys/block/vda/serial 2>/dev/null || true") in ("vhost_user_blk", "")
            assert vm.run("dd if=/dev/vda bs=1M count=4 2>/dev/null | md5sum").split()[0] == digest(pattern)
            vm.run("dd if=/dev/urandom of=/tmp/data bs=1M count=2 2>/dev/null")
            written = vm.run("md5sum < /tmp/data").split()[0]
            vm.run("dd if=/tmp/data of=/dev/vda bs=1M seek=4 oflag=direct 2>/dev/null && sync")
            assert digest(disk.read_bytes()[4 << 20:6 << 20]) == written

            # Stopped and continued, the guest's disk goes on.
            vm.zmp("stop")
            vm.zmp("cont")
            assert vm.run("dd if=/dev/vda bs=1M skip=4 count=2 iflag=direct 2>/dev/null | md5sum").split()[0] \
                == written

            # The server goes away and a new one serves the same file; the guest does not notice.
            server.close()
            server = start_export(disk, sock)
            vm.run("dd if=/tmp/data of=/dev/vda bs=1M seek=6 oflag=direct 2>/dev/null && sync", timeout=120)
            assert digest(disk.read_bytes()[6 << 20:8 << 20]) == written
            assert vm.run("dd if=/dev/vda bs=1M count=4 iflag=direct 2>/dev/null | md5sum").split()[0] == \
                digest(pattern)
    finally:
        server.close()


class HostileServer(DiskServer):
    """A disk whose answers break the protocol in one way, named by `fault`."""

    def __init__(self, path, image, fault):
        self.fault = fault
        super().__init__(path, image)

    def reply(self, conn, request, payload):
        if request == GET_FEATURES and self.fault == "flags":
            conn.sendall(struct.pack("<III", request, VERSION, len(payload)) + payload)
        elif request == GET_FEATURES and self.fault == "size":
            conn.sendall(struct.pack("<III", request, VERSION | REPLY, 1000) + payload)
        elif request == GET_PROTOCOL_FEATURES and self.fault == "short":
            conn.sendall(struct.pack("<III", request, VERSION | REPLY, 4) + payload[:4])
        elif request == GET_CONFIG and self.fault == "config":
            conn.sendall(struct.pack("<III", request, VERSION | REPLY, 8) + payload[:8])
        elif request == GET_FEATURES and self.fault == "fds":
            # Descriptors nobody asked for, with an answer that is otherwise right.
            fds = [os.open("/dev/null", os.O_RDONLY) for _ in range(8)]
            conn.sendmsg([struct.pack("<III", request, VERSION | REPLY, len(payload)) + payload],
                         [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack("8i", *fds))])
            for fd in fds:
                os.close(fd)
        elif request == GET_QUEUE_NUM and self.fault == "type":
            conn.sendall(struct.pack("<III", GET_FEATURES, VERSION | REPLY, len(payload)) + payload)
        else:
            super().reply(conn, request, payload)


@pytest.mark.parametrize("fault", ["flags", "size", "short", "config", "type"])
def test_a_hostile_back_end_costs_only_its_device(tmp_path, fault):
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(1 << 20))
    server = HostileServer(tmp_path / "blk.sock", disk, fault)
    if fault == "type":
        server.protocol_features |= 1  # Multiqueue, so that the queue count is asked for.
    try:
        with Vm("-M virt -S -nodefaults", f"-chardev socket,id=c0,path={server.path},reconnect=1",
                "-device pcie-root-port,id=rp,chassis=1") as vm:
            with pytest.raises(ZmpError):
                vm.zmp("device_add", driver="vhost-user-blk-pci", id="d0", chardev="c0", bus="rp")
            assert vm.zmp("query-status")["status"] == "prelaunch"
            assert not [d for d in vm.zmp("x-query-virtio") if d["name"] == "virtio-blk"]
    finally:
        server.close()


def test_stray_descriptors_from_the_back_end_are_harmless(image, tmp_path):
    disk = tmp_path / "disk.img"
    pattern = os.urandom(1 << 20)
    disk.write_bytes(pattern)
    server = HostileServer(tmp_path / "blk.sock", disk, "fds")
    try:
        with LinuxVm(BOARD, f"-chardev socket,id=c0,path={server.path},reconnect=1",
                     "-device vhost-user-blk-pci,chardev=c0,num-queues=1", image=image) as vm:
            assert vm.run("dd if=/dev/vda bs=1M count=1 2>/dev/null | md5sum").split()[0] == digest(pattern)
    finally:
        server.close()


class FrontEnd:
    """Speaks the protocol to a back end from this side, in whatever way a test likes."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(str(path))

    def send(self, request, payload=b"", flags=VERSION, fds=(), size=None):
        header = struct.pack("<III", request, flags, len(payload) if size is None else size)
        ancillary = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack(f"{len(fds)}i", *fds))] if fds else []
        self.sock.sendmsg([header + payload], ancillary)

    def ask(self, request, payload=b""):
        """The reply's payload."""
        self.send(request, payload)
        _, flags, size = struct.unpack("<III", receive(self.sock, 12, f"no reply to request {request}"))
        return receive(self.sock, size, f"the reply to request {request} was cut short")

    def close(self):
        self.sock.close()


def test_a_hostile_front_end_loses_only_its_connection(tmp_path):
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(1 << 20))
    sock = tmp_path / "export.sock"
    server = start_export(disk, sock)
    null = os.open("/dev/null", os.O_RDONLY)
    opath = os.open("/dev/null", os.O_PATH)
    attacks = [
        # A payload larger than any message.
        lambda fe: fe.send(GET_FEATURES, b"\0" * 300, size=300),
        # Nine descriptors with one header.
        lambda fe: fe.send(SET_OWNER, fds=[null] * 9),
        # A descriptor that cannot be made non-blocking.
        lambda fe: fe.send(SET_VRING_CALL, struct.pack("<Q", 0), fds=[opath]),
        # Queue indexes the device does not have.
        lambda fe: fe.send(SET_VRING_NUM, struct.pack("<II", 200, 256)),
        lambda fe: fe.send(SET_VRING_BASE, struct.pack("<II", 9999, 0)),
        lambda fe: fe.send(GET_VRING_BASE, struct.pack("<II", 77, 0)),
        # A queue size beyond what the layout allows; rings where nothing is mapped.
        lambda fe: fe.send(SET_VRING_NUM, struct.pack("<II", 0, 65535)),
        lambda fe: (fe.send(SET_VRING_NUM, struct.pack("<II", 0, 256)),
                    fe.send(SET_VRING_ADDR, struct.pack("<IIQQQQ", 0, 0, 0x1000, 0x2000, 0x3000, 0))),
        # More regions than descriptors.
        lambda fe: fe.send(SET_MEM_TABLE, struct.pack("<II", 8, 0) + b"\0" * 256, fds=[null]),
        # The message that a closed connection reads as.
        lambda fe: fe.send(0),
    ]
    try:
        for attack in attacks:
            fe = FrontEnd(sock)
            assert fe.ask(GET_FEATURES) is not None
            try:
                attack(fe)
            except BrokenPipeError:
                pass  # The export hung up already.
            fe.close()
            # The export serves the next front end as if nothing had happened.
            fe = FrontEnd(sock)
            assert struct.unpack("<Q", fe.ask(GET_FEATURES))[0] & F_VERSION_1
            fe.close()
        assert server.zmp("query-block-exports")[0]["id"] == "e0"
    finally:
        os.close(null)
        os.close(opath)
        server.close()


def test_a_kick_after_the_front_end_hung_up_starts_nothing(tmp_path):
    """While the export waits for the requests of a front end that has gone, a kick of its queue must not start
    another: the export's watches are off until the client has been cleaned up."""
    sock = tmp_path / "export.sock"
    # Each request takes two seconds, so that the first is in flight when the front end hangs up.
    vm = Vm("-M none", "-blockdev driver=null-co,node-name=disk,size=1048576,latency-ns=2000000000", zmp="stdio")
    memory = os.memfd_create("front-end-memory")
    kick = os.eventfd(0, os.EFD_NONBLOCK)
    call = os.eventfd(0, os.EFD_NONBLOCK)
    try:
        vm.zmp("block-export-add", type="vhost-user-blk", id="e0", node_name="disk", writable=True,
               addr={"type": "unix", "path": str(sock)})
        size, uva, num = 0x10000, 0x7f0000000000, 32
        os.ftruncate(memory, size)
        ram = mmap.mmap(memory, size)
        fe = FrontEnd(sock)
        fe.send(SET_OWNER)
        fe.send(SET_FEATURES, struct.pack("<Q", F_VERSION_1))
        fe.send(SET_MEM_TABLE, struct.pack("<IIQQQQ", 1, 0, 0, size, uva, 0), fds=[memory])
        fe.send(SET_VRING_NUM, struct.pack("<II", 0, num))
        fe.send(SET_VRING_ADDR, struct.pack("<IIQQQQ", 0, 0, uva, uva + 0x2000, uva + 0x1000, 0))
        fe.send(SET_VRING_BASE, struct.pack("<II", 0, 0))
        fe.send(SET_VRING_CALL, struct.pack("<Q", 0), fds=[call])
        fe.send(SET_VRING_KICK, struct.pack("<Q", 0), fds=[kick])
        assert fe.ask(GET_FEATURES) is not None  # every message before it has been handled

        def readable(fd):
            return bool(select.select([fd], [], [], 0)[0])

        def offer(slot):
            """A read of sector 0 in descriptors 3 * slot onwards, made available and kicked."""
            first, header = 3 * slot, 0x4000 + 0x400 * slot
            ram[header:header + 16] = struct.pack("<IIQ", 0, 0, 0)
            parts = [(header, 16, DESC_F_NEXT), (header + 0x100, 512, DESC_F_NEXT | DESC_F_WRITE),
                     (header + 0x300, 1, DESC_F_WRITE)]
            for i, (addr, length, flags) in enumerate(parts):
                ram[16 * (first + i):16 * (first + i + 1)] = struct.pack("<QIHH", addr, length, flags, first + i + 1)
            ram[0x1004 + 2 * slot:0x1006 + 2 * slot] = struct.pack("<H", first)
            ram[0x1002:0x1004] = struct.pack("<H", slot + 1)
            os.eventfd_write(kick, 1)

        def gone():
            return vm.process.poll() is not None

        # The export takes the kick, which it reads off the eventfd, and starts the first read.
        offer(0)
        wait_until(lambda: not readable(kick) or gone(), "the export never took the kick", pids=[vm.process.pid])
        fe.close()
        # Until the export has seen the hang-up, a kick starts one more read, which it then waits for as well. Kick
        # again after each kick taken, so that one kick comes once it has seen it, whenever that is: that one must
        # stay where it is until the first read has ended.
        started = 1
        while True:
            offer(started)
            wait_until(lambda: not readable(kick) or readable(call) or gone(), "the export neither took the kick "
                       "nor ended the first read", pids=[vm.process.pid])
            if gone() or readable(kick):
                break
            started += 1
            assert started < num // 3, "the export never saw the hang-up"
        assert not gone(), vm.output[-3000:]
        # The reads that had started end; the client is cleaned up and the export serves the next front end.
        fe = FrontEnd(sock)
        assert struct.unpack("<Q", fe.ask(GET_FEATURES))[0] & F_VERSION_1
        fe.close()
        assert readable(kick), "a kick after the hang-up was taken"
        # A kick only says that the ring has changed: the export's pass over the ring after the kick it took last may
        # have come after the next request was made available, and taken that one too, with its kick left unread.
        ended = struct.unpack_from("<H", ram, 0x2002)[0]
        assert started <= ended <= started + 1, f"not just the reads that had started ended: {ended} of {started}"
        assert vm.zmp("query-block-exports")[0]["id"] == "e0"
    finally:
        os.close(kick)
        os.close(call)
        os.close(memory)
        vm.close()


ADD_MEM_REG, REM_MEM_REG = 37, 38
PROTOCOL_F_CONFIGURE_MEM_SLOTS = 1 << 15


# The front end replaces its memory table, or removes the region that holds the buffers of a read in flight: the
# read ends into the memory it was given, which stays mapped until then, and its completion goes to the rings
# where they are now.
@pytest.mark.parametrize("change", ["new table", "region removed"])
def test_memory_taken_away_stays_mapped_for_a_request_in_flight(tmp_path, change):
    sock = tmp_path / "export.sock"
    vm = Vm("-M none", "-blockdev driver=null-co,node-name=disk,size=1048576,latency-ns=2000000000,read-zeroes=on",
            "-trace blk_co_preadv", zmp="stdio")
    memory, replacement = os.memfd_create("front-end-memory"), os.memfd_create("front-end-memory-2")
    kick = os.eventfd(0, os.EFD_NONBLOCK)
    call = os.eventfd(0)
    try:
        vm.zmp("block-export-add", type="vhost-user-blk", id="e0", node_name="disk", writable=True,
               addr={"type": "unix", "path": str(sock)})
        size, uva, num = 0x10000, 0x7f0000000000, 8
        os.ftruncate(memory, size)
        ram = mmap.mmap(memory, size)
        fe = FrontEnd(sock)
        fe.send(SET_OWNER)
        # The rings in the first 16 KiB, the buffers in the rest: one region, or two over the same memory.
        rings, buffers = (0, 0x4000, uva, 0), (0x4000, size - 0x4000, uva + 0x4000, 0x4000)
        if change == "new table":
            fe.send(SET_FEATURES, struct.pack("<Q", F_VERSION_1))
            fe.send(SET_MEM_TABLE, struct.pack("<IIQQQQ", 1, 0, 0, size, uva, 0), fds=[memory])
        else:
            fe.send(SET_FEATURES, struct.pack("<Q", F_VERSION_1 | F_PROTOCOL_FEATURES))
            fe.send(SET_PROTOCOL_FEATURES, struct.pack("<Q", PROTOCOL_F_CONFIGURE_MEM_SLOTS))
            for region in (rings, buffers):
                fe.send(ADD_MEM_REG, struct.pack("<QQQQQ", 0, *region), fds=[memory])
        fe.send(SET_VRING_NUM, struct.pack("<II", 0, num))
        fe.send(SET_VRING_ADDR, struct.pack("<IIQQQQ", 0, 0, uva, uva + 0x2000, uva + 0x1000, 0))
        fe.send(SET_VRING_BASE, struct.pack("<II", 0, 0))
        fe.send(SET_VRING_CALL, struct.pack("<Q", 0), fds=[call])
        fe.send(SET_VRING_KICK, struct.pack("<Q", 0), fds=[kick])
        if change == "region removed":
            fe.send(SET_VRING_ENABLE, struct.pack("<II", 0, 1))
        # A read of sector 0 into a buffer of 0xaa.
        header = 0x4000
        ram[header:header + 16] = struct.pack("<IIQ", 0, 0, 0)
        ram[header + 0x100:header + 0x300] = b"\xaa" * 512
        ram[header + 0x300] = 0xff
        parts = [(header, 16, DESC_F_NEXT), (header + 0x100, 512, DESC_F_NEXT | DESC_F_WRITE),
                 (header + 0x300, 1, DESC_F_WRITE)]
        for i, (addr, length, flags) in enumerate(parts):
            ram[16 * i:16 * (i + 1)] = struct.pack("<QIHH", addr, length, flags, i + 1)
        ram[0x1004:0x1006] = struct.pack("<H", 0)
        ram[0x1002:0x1004] = struct.pack("<H", 1)
        os.eventfd_write(kick, 1)
        # The export has taken the request once its read has begun, which then waits for two seconds.
        wait_until(lambda: "blk_co_preadv" in vm.output, lambda: f"the export never read\n{vm.output[-3000:]}")
        if change == "new table":
            # A copy of the memory as it is, as the new table.
            os.ftruncate(replacement, size)
            rings_now = mmap.mmap(replacement, size)
            rings_now[:] = ram[:]
            fe.send(SET_MEM_TABLE, struct.pack("<IIQQQQ", 1, 0, 0, size, uva, 0), fds=[replacement])
        else:
            rings_now = ram
            fe.send(REM_MEM_REG, struct.pack("<QQQQQ", 0, *buffers))
        assert fe.ask(GET_FEATURES) is not None
        wait_until(lambda: struct.unpack_from("<H", rings_now, 0x2002)[0] != 0, "the read never completed", timeout=10,
                   interval=0.05)
        assert struct.unpack_from("<H", rings_now, 0x2002)[0] == 1, "the read never completed"
        assert ram[header + 0x100:header + 0x300] == bytes(512) and ram[header + 0x300] == 0
        fe.close()
        assert vm.zmp("query-block-exports")[0]["id"] == "e0"
    finally:
        os.close(kick)
        os.close(call)
        os.close(memory)
        os.close(replacement)
        vm.close()


@pytest.mark.parametrize("options, wce", [({}, 1), ({"writethrough": True}, 0)])
def test_the_export_reports_the_write_cache_of_its_backend(tmp_path, options, wce):
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(1 << 20))
    sock = tmp_path / "export.sock"
    server = start_export(disk, sock, **options)
    try:
        fe = FrontEnd(sock)
        # The disk's configuration up to its write-cache byte, at offset 32.
        reply = fe.ask(GET_CONFIG, struct.pack("<III", 0, 36, 0) + bytes(36))
        fe.close()
        assert struct.unpack_from("<Q", reply, 12)[0] == (1 << 20) // 512
        assert reply[12 + 32] == wce
    finally:
        server.close()


def test_an_export_in_an_iothread_shuts_down_with_a_front_end_connected(tmp_path):
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(1 << 20))
    sock = tmp_path / "export.sock"
    with Vm("-M none", "-object iothread,id=io0", f"-blockdev driver=file,node-name=disk,filename={disk}",
            zmp="stdio") as vm:
        vm.zmp("block-export-add", type="vhost-user-blk", id="e0", node_name="disk", writable=True, iothread="io0",
               addr={"type": "unix", "path": str(sock)})
        fe = FrontEnd(sock)
        assert fe.ask(GET_FEATURES) is not None
        # The client loop ends in the IOThread, which needs the context's lock that the command holds.
        vm.zmp("block-export-del", id="e0", mode="hard")
        vm.zmp.wait_event("BLOCK_EXPORT_DELETED", id="e0")
        fe.close()
        assert vm.zmp("query-block-exports") == []
        vm.zmp("x-blockdev-set-iothread", node_name="disk", iothread=None)


@pytest.mark.parametrize("device, message", [
    ("vhost-user-rng", "missing chardev"),
    ("vhost-user-i2c-device", "vhost-user-i2c: missing chardev"),
    ("vhost-user-gpio-device", "vhost-user-gpio: chardev is mandatory"),
    ("vhost-user-vsock-device", "missing chardev"),
    ("vhost-user-blk", "chardev is mandatory"),
    ("vhost-user-fs-device,chardev=c0", "missing tag property"),
    ("vhost-user-fs-device,chardev=c0,tag=", "tag property cannot be empty"),
    ("vhost-user-fs-device,chardev=c0,tag=" + "t" * 37, "tag property must be 36 bytes or less"),
    ("vhost-user-fs-device,chardev=c0,tag=x,queue-size=1025", "queue-size property must be a power of 2"),
    ("vhost-user-fs-device,chardev=c0,tag=x,num-request-queues=0", "num-request-queues property must be larger than 0"),
    # The device holds at most 1024 queues, the high-priority one among them.
    ("vhost-user-fs-device,chardev=c0,tag=x,num-request-queues=1024", "num-request-queues property must be at most 1023"),
    ("vhost-user-scsi-pci,chardev=c0,virtqueue_size=1025", "invalid virtqueue_size property (= 1025), must be at most 1024"),
    ("vhost-user-blk,chardev=c0,queue-size=1025", "queue size must not exceed 1024"),
    ("vhost-user-blk,chardev=c0,num-queues=0", "invalid number of IO queues"),
    ("vhost-vsock-device,guest-cid=2", "guest-cid property must be greater than 2"),
    ("vhost-vsock-device,guest-cid=4294967296", "guest-cid property must be a 32-bit number"),
    ("vhost-scsi-pci", "vhost-scsi: missing wwpn"),
    ("vhost-scsi-pci-non-transitional,wwpn=naa.5001405,vhostfd=nosuch", "vhost-scsi: unable to parse vhostfd: "),
    ("vhost-user-scsi-pci", "vhost-user-scsi: missing chardev"),
    ("vhost-user-i2c-pci", "vhost-user-i2c: missing chardev"),
    ("vhost-user-rng-pci", "missing chardev"),
    ("vhost-user-gpio-pci", "vhost-user-gpio: chardev is mandatory"),
    ("vhost-user-fs-pci,chardev=c0", "missing tag property"),
    ("vhost-user-vsock-pci-non-transitional", "missing chardev"),
    ("vhost-vsock-pci,guest-cid=2", "guest-cid property must be greater than 2"),
])
def test_device_settings_are_checked(tmp_path, device, message):
    from harness.vm import run_zova
    result = run_zova("-M virt -display none -nodefaults", f"-chardev socket,id=c0,path={tmp_path}/none,server=on,wait=off",
                      f"-device {device}")
    assert result.returncode != 0 and message in result.stderr, result.stderr


@pytest.mark.parametrize("device, node, message", [
    ("vhost-scsi-pci,wwpn=naa.5001405", "/dev/vhost-scsi", "vhost-scsi: open vhost char device failed: "),
    ("vhost-vsock-pci,guest-cid=3", "/dev/vhost-vsock", "vhost-vsock: failed to open vhost device: "),
])
def test_kernel_vhost_devices_need_the_host_device(device, node, message):
    from harness.vm import run_zova
    if os.path.exists(node):
        pytest.skip(f"the host has {node}")
    result = run_zova("-M virt -display none -nodefaults", f"-device {device}")
    assert result.returncode != 0 and message in result.stderr, result.stderr


class ScsiServer(Backend):
    """A SCSI adapter with one 1 MiB disk of zeros at target 0, LUN 0, on the control, event and one command queue."""

    queues = 3
    BLOCKS = 2048

    def __init__(self, path, protocol_features=PROTOCOL_F_REPLY_ACK):
        self.commands = []
        self.requests = []
        self.protocol_features = protocol_features
        super().__init__(path)

    def handle(self, conn, request, flags, payload, fds):
        self.requests.append(request)
        return super().handle(conn, request, flags, payload, fds)

    def answer(self, lun, cdb):
        """The response code, SCSI status, sense and data of one command."""
        if lun[1] != 0 or (lun[2] & 0x3f) or lun[3]:
            return 3, 0, b"", b""  # No such target.
        op = cdb[0]
        if op == 0x12:  # INQUIRY, the standard page only
            if cdb[1] & 1:
                return 0, 2, bytes([0x70, 0, 5, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0]), b""
            data = bytes([0, 0, 5, 2, 31, 0, 0, 0]) + b"ZOVATEST" + b"vhost-user-scsi " + b"1.0 "
            return 0, 0, b"", data[:struct.unpack(">H", cdb[3:5])[0]]
        if op == 0xa0:  # REPORT LUNS
            return 0, 0, b"", struct.pack(">II", 8, 0) + bytes(8)
        if op == 0x25:  # READ CAPACITY(10)
            return 0, 0, b"", struct.pack(">II", self.BLOCKS - 1, 512)
        if op == 0x28:  # READ(10)
            return 0, 0, b"", bytes(struct.unpack(">H", cdb[7:9])[0] * 512)
        if op == 0x00:  # TEST UNIT READY
            return 0, 0, b"", b""
        # Illegal request, invalid operation code.
        return 0, 2, bytes([0x70, 0, 5, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0]), b""

    def serve(self, index, chain):
        if index < 2:
            return 0
        request = b"".join(bytes(self.read(addr, length)) for addr, length, w in chain if not w)
        lun, cdb = request[:8], request[19:51]
        self.commands.append(cdb[0])
        response, status, sense, data = self.answer(lun, cdb)
        out = struct.pack("<IIHBB", len(sense), 0, 0, status, response) + sense.ljust(96, b"\0") + data
        written = 0
        for addr, length in [(addr, length) for addr, length, w in chain if w]:
            piece = out[written:written + length]
            if not piece:
                break
            self.write(addr, piece)
            written += len(piece)
        return written


@pytest.mark.parametrize("protocol", [PROTOCOL_F_REPLY_ACK, PROTOCOL_F_REPLY_ACK | PROTOCOL_F_RESET_DEVICE],
                         ids=["plain", "reset-device"])
def test_a_scsi_adapter_whose_back_end_serves_its_commands(tmp_path, protocol):
    image = guest_image(modules=["virtio_pci", "virtio_scsi", "sd_mod"])
    server = ScsiServer(tmp_path / "scsi.sock", protocol)
    try:
        with LinuxVm(BOARD, f"-chardev socket,id=c0,path={server.path}",
                     "-device vhost-user-scsi-pci,chardev=c0,num_queues=1", image=image) as vm:
            vm.run_until("[ -e /sys/block/sda ]", "the disk never came")
            assert vm.run("cat /sys/block/sda/size") == "2048"
            assert vm.run("cat /sys/block/sda/device/vendor") == "ZOVATEST"
            assert vm.run("dd if=/dev/sda bs=64k count=16 iflag=direct 2>/dev/null | md5sum").split()[0] == \
                digest(bytes(1 << 20))
            # The driver goes and comes back: the device is reset in between, and the back end is asked to reset
            # too only when it said it can.
            scanned = len(server.commands)
            vm.run("cd /sys/bus/virtio/drivers/virtio_scsi && d=$(ls -d virtio*) && echo $d > unbind && "
                   "echo $d > bind && cd /")
            wait_until(lambda: len(server.commands) > scanned, "the driver did not scan again")
            assert (RESET_DEVICE in server.requests) == bool(protocol & PROTOCOL_F_RESET_DEVICE), server.requests
        # The guest scanned the bus and read the disk, all through the back end.
        assert 0x12 in server.commands and 0x28 in server.commands
    finally:
        server.close()


def test_a_disk_on_the_mmio_transport(image, tmp_path):
    disk = tmp_path / "disk.img"
    pattern = os.urandom(1 << 20)
    disk.write_bytes(pattern)
    server = DiskServer(tmp_path / "blk.sock", disk)
    try:
        # The legacy transport: rings laid out by the queue size and page alignment, no interrupt vectors.
        with LinuxVm(BOARD, f"-chardev socket,id=c0,path={server.path},reconnect=1",
                     "-device vhost-user-blk,chardev=c0", image=image) as vm:
            assert vm.run("cat /sys/block/vda/size") == "2048"
            assert vm.run("dd if=/dev/vda bs=64k count=16 2>/dev/null | md5sum").split()[0] == digest(pattern)
    finally:
        server.close()
