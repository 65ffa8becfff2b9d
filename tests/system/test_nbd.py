"""The NBD server against real clients (nbdinfo, nbdcopy) and against peers that break the protocol."""

import array
import json
import fcntl
import os
import shutil
import socket
import struct
import termios
import threading

import pytest

from harness import Vm
from harness.channels import ZmpError
from harness import waiting
from harness.waiting import receive, wait_until

MACHINE = "-M none -nodefaults"
NBDMAGIC = 0x4E42444D41474943
IHAVEOPT = 0x49484156454F5054
REP_MAGIC = 0x0003E889045565A9
REQUEST_MAGIC = 0x25609513
SIMPLE_MAGIC = 0x67446698
STRUCTURED_MAGIC = 0x668E33EF
OPT_LIST, OPT_INFO, OPT_GO, OPT_STRUCTURED_REPLY, OPT_LIST_META, OPT_SET_META = 3, 6, 7, 8, 9, 10
REP_ACK, REP_SERVER, REP_INFO, REP_META = 1, 2, 3, 4
REP_ERR_UNKNOWN = (1 << 31) + 6
INFO_NAME, INFO_DESCRIPTION = 1, 2
EINVAL = 22

needs_libnbd = pytest.mark.skipif(not shutil.which("nbdcopy"), reason="needs nbdinfo and nbdcopy")


@pytest.fixture
def disk(tmp_path):
    path = tmp_path / "disk.img"
    # Data in the first half, a hole in the second.
    path.write_bytes(os.urandom(1 << 20))
    with open(path, "r+b") as f:
        f.truncate(2 << 20)
    return path


@pytest.fixture
def server(tmp_path, disk):
    sock = str(tmp_path / "nbd.sock")
    with Vm(MACHINE, f"-blockdev driver=file,node-name=disk,filename={disk}", zmp="stdio") as vm:
        vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": sock}})
        vm.zmp("block-export-add", type="nbd", id="e0", node_name="disk", writable=True, name="disk")
        yield vm, sock


def uri(sock, name="disk"):
    return f"nbd+unix:///{name}?socket={sock}"


def run(*command):
    return waiting.run(command, f"{command[0]} did not finish")


class Peer:
    """A hand-driven NBD client that can say whatever it likes."""

    def __init__(self, sock):
        self.s = socket.socket(socket.AF_UNIX)
        self.s.connect(sock)

    def recv(self, n):
        return receive(self.s, n, "the server's answer did not come")

    def queued(self):
        """How many bytes the server has sent that this client has not read."""
        count = array.array("i", [0])
        fcntl.ioctl(self.s, termios.FIONREAD, count)
        return count[0]

    def greet(self, flags=3):
        magic, opts, hflags = struct.unpack(">QQH", self.recv(18))
        assert (magic, opts, hflags) == (NBDMAGIC, IHAVEOPT, 3)
        self.s.sendall(struct.pack(">I", flags))

    def option(self, opt, payload=b""):
        self.s.sendall(struct.pack(">QII", IHAVEOPT, opt, len(payload)) + payload)

    def reply(self):
        magic, opt, rtype, length = struct.unpack(">QIII", self.recv(20))
        assert magic == REP_MAGIC
        return opt, rtype, self.recv(length)

    def go(self, name=b"disk", structured=False):
        if structured:
            self.option(OPT_STRUCTURED_REPLY)
            assert self.reply()[1] == REP_ACK
        self.option(OPT_GO, struct.pack(">I", len(name)) + name + struct.pack(">H", 0))
        while True:
            _, rtype, payload = self.reply()
            if rtype == REP_ACK:
                return
            assert rtype == REP_INFO, hex(rtype)

    def request(self, cmd, offset, length, handle=1, flags=0, data=b"", magic=REQUEST_MAGIC):
        self.s.sendall(struct.pack(">IHHQQI", magic, flags, cmd, handle, offset, length) + data)

    def simple_reply(self):
        magic, error, handle = struct.unpack(">IIQ", self.recv(16))
        assert magic == SIMPLE_MAGIC
        return error, handle

    def chunk(self):
        magic, flags, ctype, handle, length = struct.unpack(">IHHQI", self.recv(20))
        assert magic == STRUCTURED_MAGIC
        return flags, ctype, handle, self.recv(length)

    def closed(self):
        """Whether the server ends the stream, after whatever it still had to say."""
        try:
            while receive(self.s, what="the server did not end the connection"):
                pass
        except ConnectionResetError:
            pass
        return True


@needs_libnbd
def test_nbdinfo_and_nbdcopy_see_the_export(server, disk, tmp_path):
    vm, sock = server
    info = run("nbdinfo", "--json", uri(sock))
    assert info.returncode == 0, info.stderr
    assert '"export-size": 2097152' in info.stdout
    assert '"can_multi_conn": true' in info.stdout and '"is_read_only": false' in info.stdout
    extents = run("nbdinfo", "--map", uri(sock))
    assert extents.returncode == 0, extents.stderr
    # The hole of the sparse file shows as one.
    assert "hole,zero" in extents.stdout and "data" in extents.stdout

    copy = tmp_path / "copy.img"
    result = run("nbdcopy", uri(sock), str(copy))
    assert result.returncode == 0, result.stderr
    assert copy.read_bytes() == disk.read_bytes()

    source = tmp_path / "source.img"
    source.write_bytes(os.urandom(2 << 20))
    result = run("nbdcopy", str(source), uri(sock))
    assert result.returncode == 0, result.stderr
    vm.zmp("nbd-server-stop")
    assert disk.read_bytes() == source.read_bytes()


@needs_libnbd
def test_read_only_export_and_list(tmp_path, disk):
    sock = str(tmp_path / "nbd.sock")
    with Vm(MACHINE, f"-blockdev driver=file,node-name=disk,filename={disk},read-only=on", zmp="stdio") as vm:
        with pytest.raises(ZmpError, match="NBD server not running"):
            vm.zmp("nbd-server-add", device="disk")
        # Authorization is checked in the TLS handshake only: without TLS it would let everyone in.
        with pytest.raises(ZmpError, match="'tls-authz' is supported only when 'tls-creds' is set"):
            vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": sock}}, tls_authz="authz0")
        with pytest.raises(ZmpError, match="No TLS credentials with id 'nope'"):
            vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": sock}}, tls_creds="nope")
        vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": sock}}, max_connections=1)
        # writable=true on a read-only node gives a read-only export.
        vm.zmp("nbd-server-add", device="disk", writable=True, description="the disk")
        with pytest.raises(ZmpError, match="NBD server already has export named 'disk'"):
            vm.zmp("block-export-add", type="nbd", id="e1", node_name="disk", name="disk")
        with pytest.raises(ZmpError, match="Cannot export read-only node as writable"):
            vm.zmp("block-export-add", type="nbd", id="e1", node_name="disk", writable=True)
        with pytest.raises(ZmpError, match="Invalid block export id"):
            vm.zmp("block-export-add", type="nbd", id="1abc", node_name="disk")
        info = run("nbdinfo", "--list", "--json", f"nbd+unix://?socket={sock}")
        assert info.returncode == 0, info.stderr
        assert '"description": "the disk"' in info.stdout
        assert '"is_read_only": true' in info.stdout and '"can_multi_conn": false' in info.stdout
        result = run("nbdcopy", str(disk), uri(sock))
        assert result.returncode != 0


def test_export_removal_modes(server):
    vm, sock = server
    peer = Peer(sock)
    peer.greet()
    peer.go()
    with pytest.raises(ZmpError, match="export 'e0' still in use"):
        vm.zmp("block-export-del", id="e0")
    vm.zmp("block-export-del", id="e0", mode="hard")
    assert peer.closed()
    vm.zmp.wait_event("BLOCK_EXPORT_DELETED", id="e0")
    assert vm.zmp("query-block-exports") == []
    with pytest.raises(ZmpError, match="Export 'e0' is not found"):
        vm.zmp("block-export-del", id="e0")


def export_name(i):
    return f"export-{i:02}-" + "n" * 4000


# The replies wait while the client reads nothing, and the exports are removed meanwhile: each option holds the export
# it found until its replies are written, so what the client gets is whole. A list names the exports that were still
# offered when their turn came, in order; a run of INFO options on one export answers it until it began closing,
# then says it is not there. Once answered, the client, idle, holds none of them, nor does a selection of metadata
# contexts made for one.
@pytest.mark.parametrize("option", ["list", "info", "meta"])
def test_exports_removed_while_replies_wait_on_the_client_are_described_whole(tmp_path, disk, option):
    sock = str(tmp_path / "nbd.sock")
    count, description = 64, "d" * 4096
    with Vm(MACHINE, f"-blockdev driver=file,node-name=disk,filename={disk},read-only=on", zmp="stdio") as vm:
        vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": sock}})
        for i in range(count):
            vm.zmp("block-export-add", type="nbd", id=f"e{i}", node_name="disk", name=export_name(i),
                   description=description)
        peer = Peer(sock)
        peer.greet()
        asked = export_name(0).encode()
        infos = 40
        if option == "list":
            peer.option(OPT_LIST)
        elif option == "meta":
            peer.option(OPT_STRUCTURED_REPLY)
            assert peer.reply()[1] == REP_ACK
            query = b"base:allocation"
            peer.option(OPT_SET_META, struct.pack(">I", len(asked)) + asked + struct.pack(">II", 1, len(query)) + query)
            assert [peer.reply()[1] for _ in range(2)] == [REP_META, REP_ACK]
        else:
            # More replies than the socket holds; the requests are sent on a thread, as they fill it too.
            request = struct.pack(">QII", IHAVEOPT, OPT_INFO, 4 + len(asked) + 6) + struct.pack(">I", len(asked)) + \
                asked + struct.pack(">HHH", 2, INFO_NAME, INFO_DESCRIPTION)
            sender = threading.Thread(target=peer.s.sendall, args=(request * infos,))
            sender.start()
        if option != "meta":
            # The first replies are on their way, and the rest wait on the client, which reads nothing yet.
            wait_until(peer.queued, "the server sent no reply")
        for i in range(count):
            vm.zmp("block-export-del", id=f"e{i}", mode="hard")
        if option == "meta":
            pass
        elif option == "list":
            names = []
            while (reply := peer.reply())[1] != REP_ACK:
                opt, rtype, payload = reply
                assert rtype == REP_SERVER, hex(rtype)
                length = struct.unpack_from(">I", payload)[0]
                names.append(payload[4:4 + length].decode())
                assert payload[4 + length:].decode() == description
            assert names and names == [export_name(i) for i in range(len(names))]
        else:
            ends = []
            for _ in range(infos):
                while True:
                    opt, rtype, payload = peer.reply()
                    if rtype != REP_INFO:
                        break
                    kind = struct.unpack_from(">H", payload)[0]
                    if kind == INFO_NAME:
                        assert payload[2:] == asked
                    elif kind == INFO_DESCRIPTION:
                        assert payload[2:].decode() == description
                ends.append(rtype)
            sender.join()
            answered = ends.index(REP_ERR_UNKNOWN)
            assert answered > 0 and ends == [REP_ACK] * answered + [REP_ERR_UNKNOWN] * (infos - answered), ends
        # The client stays, idle: it holds nothing once its options are answered, so the exports go, and zova can
        # quit with it still connected.
        wait_until(lambda: vm.zmp("query-block-exports") == [], timeout=20, interval=0.1)


def test_requests_and_their_errors(server):
    vm, sock = server
    peer = Peer(sock)
    peer.greet()
    peer.go(structured=True)
    # A sparse read of data then hole: a data chunk, then a hole chunk with the done flag.
    peer.request(0, (1 << 20) - 4096, 8192, handle=7)
    flags, ctype, handle, payload = peer.chunk()
    assert (flags, ctype, handle, len(payload)) == (0, 1, 7, 8 + 4096)
    flags, ctype, handle, payload = peer.chunk()
    assert (flags, ctype, handle) == (1, 2, 7)
    assert struct.unpack(">QI", payload) == (1 << 20, 4096)
    # Past the end, and a type nobody knows: EINVAL in an error chunk, and the connection lives on.
    for cmd, offset, length, message in [(4, 2 << 20, 512, b"operation past EOF"),
                                         (8, 0, 512, b"invalid request type (8) received"),
                                         (7, 0, 512, b"CMD_BLOCK_STATUS not negotiated"),
                                         (0, 0, 33554433, b"is larger than max len")]:
        peer.request(cmd, offset, length, handle=9)
        flags, ctype, handle, payload = peer.chunk()
        assert (flags, ctype, handle) == (1, 0x8001, 9)
        error, msg_len = struct.unpack(">IH", payload[:6])
        assert error == EINVAL and message in payload[6:6 + msg_len]
    peer.request(3, 0, 0, handle=10)
    assert peer.simple_reply() == (0, 10)


def test_block_status_contexts(server):
    vm, sock = server
    peer = Peer(sock)
    peer.greet()
    peer.option(OPT_STRUCTURED_REPLY)
    assert peer.reply()[1] == REP_ACK
    query = b"base:allocation"
    peer.option(OPT_SET_META, struct.pack(">I", 4) + b"disk" + struct.pack(">II", 1, len(query)) + query)
    _, rtype, payload = peer.reply()
    assert rtype == REP_META and payload == struct.pack(">I", 0) + query
    assert peer.reply()[1] == REP_ACK
    peer.go()
    peer.request(7, 0, 2 << 20, handle=3)
    flags, ctype, handle, payload = peer.chunk()
    assert (flags, ctype, handle) == (1, 5, 3)
    context, *extents = struct.unpack(">I" + "II" * ((len(payload) - 4) // 8), payload)
    assert context == 0 and extents == [1 << 20, 0, 1 << 20, 3]
    # REQ_ONE: one extent only.
    peer.request(7, 0, 2 << 20, handle=4, flags=8)
    payload = peer.chunk()[3]
    assert len(payload) == 12


@pytest.mark.parametrize("attack", ["bad-flags", "huge-option", "bad-magic", "huge-write", "short-header",
                                    "export-name-unknown", "garbage"])
def test_hostile_peer_loses_only_its_connection(server, disk, attack):
    vm, sock = server
    peer = Peer(sock)
    if attack == "bad-flags":
        peer.greet(flags=4)
    elif attack == "huge-option":
        peer.greet()
        peer.s.sendall(struct.pack(">QII", IHAVEOPT, OPT_GO, 33554433))
    elif attack == "export-name-unknown":
        peer.greet()
        peer.option(1, b"nothere")
    elif attack == "garbage":
        peer.s.sendall(os.urandom(4096))
    else:
        peer.greet()
        peer.go()
        if attack == "bad-magic":
            peer.request(0, 0, 512, handle=5, magic=0x12345678)
            assert peer.simple_reply() == (EINVAL, 5)
        elif attack == "huge-write":
            peer.request(1, 0, 33554433, handle=6)
            assert peer.simple_reply() == (EINVAL, 6)
        else:
            peer.s.sendall(struct.pack(">IHH", REQUEST_MAGIC, 0, 0))
            peer.s.shutdown(socket.SHUT_WR)
    assert peer.closed()
    # The server and its other clients go on.
    other = Peer(sock)
    other.greet()
    other.go()
    other.request(0, 0, 4096, handle=11)
    assert other.simple_reply() == (0, 11)
    assert other.recv(4096) == disk.read_bytes()[:4096]
    assert vm.zmp("query-block-exports")[0]["id"] == "e0"


@needs_libnbd
def test_human_monitor_commands(tmp_path, disk):
    with Vm(MACHINE, f"-drive if=none,id=d0,format=raw,file={disk}", zmp="stdio") as vm:
        sock = tmp_path / "hmp.sock"
        assert "-w only valid together with -a" in vm.zmp.human(f"nbd_server_start -w unix:{sock}")
        assert vm.zmp.human(f"nbd_server_start -a unix:{sock}") == ""
        assert [e["id"] for e in vm.zmp("query-block-exports")] == ["d0"]
        info = run("nbdinfo", "--json", f"nbd+unix:///d0?socket={sock}")
        assert info.returncode == 0 and '"is_read_only": true' in info.stdout
        assert "Block export id 'd0' is already in use" in vm.zmp.human("nbd_server_add d0")
        assert vm.zmp.human("nbd_server_remove d0") == ""
        vm.zmp.wait_event("BLOCK_EXPORT_DELETED", id="d0")
        assert vm.zmp.human("nbd_server_add -w d0 other") == ""
        assert [e["id"] for e in vm.zmp("query-block-exports")] == ["other"]
        assert vm.zmp.human("nbd_server_stop") == ""
        assert "NBD server not running" in vm.zmp.human("nbd_server_stop")


def test_dirty_bitmap_and_allocation_depth_contexts(tmp_path, disk):
    sock = str(tmp_path / "bm.sock")
    with Vm(MACHINE, f"-blockdev driver=file,node-name=disk,filename={disk}", zmp="stdio") as vm:
        vm.zmp("block-dirty-bitmap-add", node="disk", name="b0", granularity=65536)
        vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": sock}})
        vm.zmp("block-export-add", type="nbd", id="w", node_name="disk", writable=True, name="w")
        # Writes through a writable export dirty the bitmap.
        peer = Peer(sock)
        peer.greet()
        peer.go(name=b"w")
        peer.request(1, 131072, 4096, handle=1, data=bytes(4096))
        assert peer.simple_reply() == (0, 1)
        vm.zmp("block-dirty-bitmap-disable", node="disk", name="b0")
        vm.zmp("block-export-add", type="nbd", id="r", node_name="disk", name="r", bitmaps=["b0"],
               allocation_depth=True)
        reader = Peer(sock)
        reader.greet()
        reader.option(OPT_STRUCTURED_REPLY)
        assert reader.reply()[1] == REP_ACK
        # Listing everything under "zova:" shows both of its contexts, with id 0.
        query = b"zova:"
        reader.option(OPT_LIST_META, struct.pack(">I", 1) + b"r" + struct.pack(">II", 1, len(query)) + query)
        listed = []
        while True:
            _, rtype, payload = reader.reply()
            if rtype == REP_ACK:
                break
            listed.append((struct.unpack(">I", payload[:4])[0], payload[4:]))
        assert listed == [(0, b"zova:allocation-depth"), (0, b"zova:dirty-bitmap:b0")]
        queries = [b"zova:dirty-bitmap:b0", b"zova:allocation-depth"]
        payload = struct.pack(">I", 1) + b"r" + struct.pack(">I", len(queries))
        for q in queries:
            payload += struct.pack(">I", len(q)) + q
        reader.option(OPT_SET_META, payload)
        ids = {}
        while True:
            _, rtype, payload = reader.reply()
            if rtype == REP_ACK:
                break
            ids[payload[4:]] = struct.unpack(">I", payload[:4])[0]
        assert ids == {b"zova:allocation-depth": 1, b"zova:dirty-bitmap:b0": 2}
        reader.go(name=b"r")
        reader.request(7, 0, 1 << 20, handle=9)
        chunks = {}
        for _ in range(2):
            flags, ctype, handle, payload = reader.chunk()
            assert ctype == 5 and handle == 9
            context, *extents = struct.unpack(">I" + "II" * ((len(payload) - 4) // 8), payload)
            chunks[context] = (flags, extents)
        # One done flag, on the last chunk.
        assert sorted(flags for flags, _ in chunks.values()) == [0, 1]
        assert chunks[2][1] == [131072, 0, 65536, 1, (1 << 20) - 196608, 0]
        assert chunks[1][1] == [1 << 20, 1]


def test_the_node_of_an_exported_bitmap_stays_while_the_export_does(tmp_path, disk):
    # The bitmaps lie on nodes other than the exported one: one added from the monitor, and a drive's medium.
    with Vm(MACHINE, f"-blockdev driver=file,node-name=disk,filename={disk}",
            f"-drive if=none,id=d0,file={disk},format=raw,file.locking=off",
            "-blockdev null-co,node-name=other,size=1048576", zmp="stdio") as vm:
        medium = vm.zmp("query-block")[0]["inserted"]["node-name"]
        vm.zmp("block-dirty-bitmap-add", node="other", name="b")
        vm.zmp("block-dirty-bitmap-add", node=medium, name="m")
        vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": str(tmp_path / "bm.sock")}})
        vm.zmp("block-export-add", type="nbd", id="e", node_name="disk",
               bitmaps=[{"node": "other", "name": "b"}, {"node": medium, "name": "m"}])
        with pytest.raises(ZmpError, match="Block device other is in use"):
            vm.zmp("blockdev-del", node_name="other")
        vm.zmp("eject", device="d0", force=True)
        vm.zmp("block-export-del", id="e")
        while vm.zmp("query-block-exports"):
            pass
        vm.zmp("blockdev-del", node_name="other")
        assert medium not in [n["node-name"] for n in vm.zmp("query-named-block-nodes")]


def test_a_failed_block_status_query_ends_its_reply_with_the_error(tmp_path, disk):
    sock = str(tmp_path / "bs.sock")
    failing = ("driver=blkdebug,node-name=bad,image.driver=file,image.filename=" + str(disk)
               + ",inject-error.0.event=none,inject-error.0.iotype=block-status,inject-error.0.errno=5")
    with Vm(MACHINE, f"-blockdev {failing}", zmp="stdio") as vm:
        vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": sock}})
        vm.zmp("block-export-add", type="nbd", id="e", node_name="bad", name="bad", allocation_depth=True)
        peer = Peer(sock)
        peer.greet()
        peer.option(OPT_STRUCTURED_REPLY)
        assert peer.reply()[1] == REP_ACK
        queries = [b"base:allocation", b"zova:allocation-depth"]
        payload = struct.pack(">I", 3) + b"bad" + struct.pack(">I", len(queries))
        for q in queries:
            payload += struct.pack(">I", len(q)) + q
        peer.option(OPT_SET_META, payload)
        while peer.reply()[1] != REP_ACK:
            pass
        peer.go(name=b"bad")
        peer.request(7, 0, 1 << 20, handle=5)
        flags, ctype, handle, payload = peer.chunk()
        assert (flags & 1, ctype, handle) == (1, 0x8001, 5)  # an error chunk, with the done flag
        assert struct.unpack(">I", payload[:4])[0] == 5  # EIO
        # The next chunk is the answer to the next request: nothing more came for the failed one.
        peer.request(0, 0, 512, handle=6)
        assert peer.chunk()[2] == 6


def test_a_drain_in_the_middle_of_a_request_header_keeps_what_was_read(server, disk):
    vm, sock = server
    peer = Peer(sock)
    peer.greet()
    peer.go()
    request = struct.pack(">IHHQQI", REQUEST_MAGIC, 0, 0, 7, 0, 512)
    peer.s.sendall(request[:10])
    # A reopen drains the node, and so the server's read of the header.
    vm.zmp("blockdev-reopen", options=[{"driver": "file", "node-name": "disk", "filename": str(disk)}])
    peer.s.sendall(request[10:])
    assert peer.simple_reply() == (0, 7)
    assert len(peer.recv(512)) == 512


def test_a_drain_in_the_middle_of_a_write_payload_waits_for_no_client(server, disk):
    """A client that stops in the middle of a write's data holds no drain: the drain ends, and the write is
    served once the rest of the data comes."""
    vm, sock = server
    peer = Peer(sock)
    peer.greet()
    peer.go()
    data = bytes(range(256)) * 16
    peer.request(1, 4096, len(data), handle=9)
    peer.s.sendall(data[:1000])
    # The server has read the header and waits for the rest of the data; a reopen drains the node.
    vm.zmp("blockdev-reopen", options=[{"driver": "file", "node-name": "disk", "filename": str(disk)}])
    peer.s.sendall(data[1000:])
    assert peer.simple_reply() == (0, 9)
    peer.request(0, 4096, len(data), handle=10)
    assert peer.simple_reply() == (0, 10)
    assert peer.recv(len(data)) == data


def test_a_client_that_reads_no_option_replies_does_not_hold_up_quit(tmp_path, disk):
    """A client that asks about an export again and again and reads none of the answers fills its socket in the
    middle of one: zova still quits."""
    sock = str(tmp_path / "nbd.sock")
    with Vm(MACHINE, f"-blockdev driver=file,node-name=disk,filename={disk}", zmp="stdio") as vm:
        vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": sock}})
        vm.zmp("block-export-add", type="nbd", id="e0", node_name="disk", name="disk", description="d" * 4096)
        peer = Peer(sock)
        peer.greet()
        name = b"disk"
        request = struct.pack(">QII", IHAVEOPT, OPT_INFO, 4 + len(name) + 6) + struct.pack(">I", len(name)) + \
            name + struct.pack(">HHH", 2, INFO_NAME, INFO_DESCRIPTION)
        sender = threading.Thread(target=peer.s.sendall, args=(request * 4096,), daemon=True)
        sender.start()
        # The first replies are on their way, and the rest wait on the client, which reads nothing.
        wait_until(lambda: peer.queued() > 16 * 1024, "the server sent too little")
        vm.zmp.send(json.dumps({"execute": "quit"}) + "\n")
        assert vm.wait(timeout=30) == 0


def test_a_client_that_reads_no_replies_does_not_hold_up_quit(server):
    """Requests whose replies fill the client's socket, which it never reads: quit closes the client, and its
    replies, which can go nowhere, end at once."""
    vm, sock = server
    peer = Peer(sock)
    peer.greet()
    peer.go()
    for handle in range(16):
        peer.request(0, 0, 1 << 20, handle=handle)
    wait_until(lambda: peer.queued() > 64 * 1024, "the server sent too little")
    vm.zmp.send(json.dumps({"execute": "quit"}) + "\n")
    assert vm.wait(timeout=30) == 0


@pytest.mark.parametrize("iothread", [False, True], ids=["main-loop", "iothread"])
def test_a_drain_disconnects_a_client_that_takes_no_reply(tmp_path, disk, iothread):
    """The drain waits for the requests in flight, whose replies wait on a client that reads none of them: the
    client goes once it has taken nothing for a while, the drain ends, and other clients are served."""
    sock = str(tmp_path / "nbd.sock")
    with Vm(MACHINE, "-object iothread,id=io0", f"-blockdev driver=file,node-name=disk,filename={disk}",
            zmp="stdio") as vm:
        vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": sock}})
        vm.zmp("block-export-add", type="nbd", id="e0", node_name="disk", writable=True, name="disk",
               **({"iothread": "io0"} if iothread else {}))
        stalled_client_meets_a_drain(vm, sock, disk)


def stalled_client_meets_a_drain(vm, sock, disk):
    peer = Peer(sock)
    peer.greet()
    peer.go()
    for handle in range(16):
        peer.request(0, 0, 1 << 20, handle=handle)
    wait_until(lambda: peer.queued() > 64 * 1024, "the server sent too little")
    vm.zmp("blockdev-reopen", options=[{"driver": "file", "node-name": "disk", "filename": str(disk)}])
    assert "Disconnect client, due to: it took no reply for 10 seconds while its export was drained" in vm.output
    assert peer.closed()
    other = Peer(sock)
    other.greet()
    other.go()
    other.request(0, 0, 512, handle=1)
    assert other.simple_reply() == (0, 1)
    assert len(other.recv(512)) == 512
