"""The NBD client driver against nbdkit, across a restart of the server, and against servers that lie.

The node's data is read back through the built-in NBD server with nbdcopy, so that what the guest side
would see is compared with the bytes the outside server holds."""

import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import threading

import pytest

from harness import Vm, run_zova
from harness.channels import ZmpError
from harness.images import zova_io
from harness.waiting import accept, run, stop_serving, wait_until

MACHINE = "-M none -nodefaults"

needs_nbdkit = pytest.mark.skipif(not (shutil.which("nbdkit") and shutil.which("nbdcopy")),
                                  reason="needs nbdkit and nbdcopy")


def wait_for_socket(path, process):
    def listening():
        assert process.poll() is None, "the server did not start"
        return os.path.exists(path)

    wait_until(listening, "the server did not listen", timeout=20, interval=0.02)


class Nbdkit:
    def __init__(self, sock, image):
        self.sock, self.image, self.process = sock, image, None

    def start(self, *filters, params=()):
        if os.path.exists(self.sock):
            os.unlink(self.sock)
        self.process = subprocess.Popen(["nbdkit", "-f", "-U", self.sock, *filters, "file", str(self.image), *params])
        wait_for_socket(self.sock, self.process)

    def stop(self):
        self.process.kill()
        self.process.wait()


@pytest.fixture
def nbdkit(tmp_path):
    image = tmp_path / "remote.img"
    image.write_bytes(os.urandom(1 << 20))
    kit = Nbdkit(str(tmp_path / "kit.sock"), image)
    kit.start()
    yield kit
    kit.stop()


def export_through(vm, tmp_path, node):
    sock = str(tmp_path / "out.sock")
    vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": sock}})
    vm.zmp("block-export-add", type="nbd", id="out", node_name=node, writable=True)
    return f"nbd+unix:///{node}?socket={sock}"


def nbdcopy(source, target):
    result = run(["nbdcopy", source, target], "nbdcopy did not finish")
    assert result.returncode == 0, result.stderr


@needs_nbdkit
def test_reads_and_writes_nbdkit_and_survives_its_restart(nbdkit, tmp_path):
    with Vm(MACHINE, zmp="stdio") as vm:
        vm.zmp("blockdev-add", driver="nbd", node_name="remote", reconnect_delay=20,
               server={"type": "unix", "path": nbdkit.sock})
        node = next(n for n in vm.zmp("query-named-block-nodes") if n["node-name"] == "remote")
        assert node["image"]["virtual-size"] == 1 << 20
        assert node["file"] == f"nbd+unix://?socket={nbdkit.sock}"
        uri = export_through(vm, tmp_path, "remote")
        copy = tmp_path / "copy.img"
        nbdcopy(uri, str(copy))
        assert copy.read_bytes() == nbdkit.image.read_bytes()

        # The server goes away and comes back; requests wait for the new connection.
        nbdkit.stop()
        nbdkit.start()
        nbdcopy(uri, str(copy))
        assert copy.read_bytes() == nbdkit.image.read_bytes()

        fresh = tmp_path / "fresh.img"
        fresh.write_bytes(os.urandom(1 << 20))
        nbdcopy(str(fresh), uri)
        vm.zmp("nbd-server-stop")
        vm.zmp("blockdev-del", node_name="remote")
    assert nbdkit.image.read_bytes() == fresh.read_bytes()


@needs_nbdkit
@pytest.mark.parametrize("filters, params", [
    # The node's request alignment was fixed by the first server; one that now wants 4 KiB blocks would be sent
    # requests it does not take, and the node's block status would ask it for less than a block.
    (["--filter=blocksize-policy"],
     ["blocksize-minimum=4096", "blocksize-preferred=4096", "blocksize-error-policy=allow"]),
    # The node keeps its size.
    (["--filter=truncate"], ["truncate=512K"]),
])
def test_a_server_that_comes_back_with_an_export_the_node_cannot_take_is_not_waited_for(nbdkit, filters, params):
    with Vm(MACHINE, zmp="stdio") as vm:
        vm.zmp("blockdev-add", driver="nbd", node_name="remote", reconnect_delay=1,
               server={"type": "unix", "path": nbdkit.sock})
        assert "read 512/512 bytes" in zova_io(vm, "remote", "read 0 512")
        nbdkit.stop()
        nbdkit.start(*filters, params=params)
        # The read fails: the new server is refused, and the read does not wait for it to change its mind; nor
        # does the block status that follows.
        assert "read failed" in zova_io(vm, "remote", "read 0 512")
        assert "is_allocated failed" in zova_io(vm, "remote", "alloc 512 512")
        # One like the first is taken again, once the connection made in the background is there.
        nbdkit.stop()
        nbdkit.start()
        wait_until(lambda: "read 512/512 bytes" in zova_io(vm, "remote", "read 0 512"), "no read succeeded",
                   pids=[vm.process.pid])
        vm.zmp("blockdev-del", node_name="remote")
        assert vm.zmp("query-named-block-nodes") == []


@needs_nbdkit
def test_open_fails_cleanly(tmp_path):
    with Vm(MACHINE, zmp="stdio") as vm:
        for options, message in [
            ({"server": {"type": "unix", "path": str(tmp_path / "none.sock")}}, "none.sock"),
            ({"server": {"type": "unix", "path": str(tmp_path / "none.sock")}, "open-timeout": 1},
             "none.sock|cancelled by timeout"),
        ]:
            with pytest.raises(ZmpError, match=message):
                vm.zmp("blockdev-add", driver="nbd", node_name="n0", **options)
        assert vm.zmp("query-named-block-nodes") == []


def full_listener(path):
    """A Unix listener whose queue of connections not yet accepted is full, so that the next connect hangs."""
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(path))
    listener.listen(0)
    queued = socket.socket(socket.AF_UNIX)
    queued.connect(str(path))
    return [listener, queued]


@pytest.mark.parametrize("server, options", [
    ("mute", {}),
    ("mute", {"open-timeout": 600}),
    ("absent", {"open-timeout": 600}),  # the attempts are retried with pauses between them
    ("full", {}),
])
def test_a_signal_ends_an_open_that_waits_for_the_server(tmp_path, server, options):
    """A server that accepts and never greets, one whose connect hangs, or none at all while the attempts are
    retried, holds up the open; a termination signal still ends zova at once, with the status of a shutdown that a
    signal asked for."""
    path = tmp_path / "nbd.sock"
    held = []
    if server == "mute":
        held.append(socket.socket(socket.AF_UNIX))
        held[0].bind(str(path))
        held[0].listen(4)
    elif server == "full":
        held = full_listener(path)
    try:
        waits_in = {"mute": "zio_channel_socket_connect_complete", "absent": "nbd_connect_thread_sleep",
                    "full": "zio_channel_socket_connect_sync"}[server]
        with Vm(MACHINE, f"-trace {waits_in}", zmp="stdio") as vm:
            vm.zmp.send(json.dumps({"execute": "blockdev-add", "arguments": {
                "driver": "nbd", "node-name": "n0", "server": {"type": "unix", "path": str(path)}, **options}}) + "\n")
            if server == "mute":
                held.append(accept(held[0], process=vm.process))
            wait_until(lambda: waits_in in vm.output, f"no {waits_in}")
            vm.process.send_signal(signal.SIGTERM)
            assert vm.wait(timeout=30) == 0
            assert f"terminating on signal {signal.SIGTERM.value} from pid {os.getpid()}" in vm.output
    finally:
        for sock in held:
            sock.close()


class LyingServer:
    """A newstyle server that negotiates honestly and then answers the first read with `reply`. It serves until the
    `with` block that holds it ends."""

    def __init__(self, path, reply, size=1 << 20, block_sizes=None):
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(path)
        self.listener.listen(4)
        self.reply = reply
        self.size = size
        self.block_sizes = block_sizes
        self.conn = None
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        stop_serving([self.listener, self.conn], [self.thread])

    def recv(self, conn, n):
        data = b""
        while len(data) < n:
            piece = conn.recv(n - len(data))
            if not piece:
                raise EOFError
            data += piece
        return data

    def serve(self):
        try:
            self.conn = conn = self.listener.accept()[0]
            conn.sendall(struct.pack(">QQH", 0x4E42444D41474943, 0x49484156454F5054, 3))
            self.recv(conn, 4)
            while True:
                _, opt, length = struct.unpack(">QII", self.recv(conn, 16))
                self.recv(conn, length)
                if opt == 7:  # GO: the block sizes when asked, the export's size and flags, then done.
                    if self.block_sizes:
                        sizes = struct.pack(">HIII", 3, *self.block_sizes)
                        conn.sendall(struct.pack(">QIII", 0x0003E889045565A9, opt, 3, len(sizes)) + sizes)
                    info = struct.pack(">HQH", 0, self.size, 1)
                    conn.sendall(struct.pack(">QIII", 0x0003E889045565A9, opt, 3, len(info)) + info)
                    conn.sendall(struct.pack(">QIII", 0x0003E889045565A9, opt, 1, 0))
                    break
                # Refuse everything else, structured replies included.
                conn.sendall(struct.pack(">QIII", 0x0003E889045565A9, opt, 0x80000001, 0))
            while True:
                header = self.recv(conn, 28)
                _, _, cmd, handle, _, length = struct.unpack(">IHHQQI", header)
                if cmd == 2:
                    break
                conn.sendall(self.reply(handle, length))
        except (EOFError, OSError):
            pass


@pytest.mark.parametrize("reply", [
    lambda handle, length: struct.pack(">IIQ", 0x67446698, 0, handle ^ 0x55),  # a handle nobody sent
    lambda handle, length: struct.pack(">IHHQI", 0x668E33EF, 1, 0, handle, 0),  # structured, never negotiated
    lambda handle, length: b"\xff" * 16,  # no magic at all
    lambda handle, length: struct.pack(">IIQ", 0x67446698, 0, handle)[:7],  # cut short
])
def test_lying_server_loses_only_its_node(tmp_path, reply):
    path = str(tmp_path / "liar.sock")
    with LyingServer(path, reply), Vm(MACHINE, zmp="stdio") as vm:
        vm.zmp("blockdev-add", driver="nbd", node_name="liar", server={"type": "unix", "path": path})
        uri = export_through(vm, tmp_path, "liar")
        if shutil.which("nbdcopy"):
            assert run(["nbdcopy", uri, tmp_path / "copy.img"], "nbdcopy did not finish").returncode != 0
        # The process goes on, and the node can be removed.
        vm.zmp("nbd-server-stop")
        vm.zmp("blockdev-del", node_name="liar")
        assert vm.zmp("query-named-block-nodes") == []


@pytest.mark.parametrize("filename, message", [
    ("nbd+unix://host/disk?socket=/tmp/s", "No valid URL specified"),
    ("nbd://", "No valid URL specified"),
    ("nbd:localhost:10809:exportname=", "NBD server address missing"),
    ("nbx:localhost:10809", "File name string for NBD must start with 'nbd:'"),
])
def test_file_name_forms(filename, message):
    result = run_zova(MACHINE, "-display none", "-drive", f"if=none,driver=nbd,file={filename}")
    assert result.returncode == 1
    assert message in result.stderr


@pytest.mark.parametrize("size, block_sizes, message", [
    (1 << 20, (1 << 17, 1 << 17, 1 << 20), "server minimum block size 131072 is too large"),
    (1 << 63, None, "is too large"),
    ((1 << 20) + 512, (4096, 4096, 1 << 20), "export size 1049088 is not multiple of minimum block size 4096"),
])
def test_sizes_the_node_cannot_keep_to_are_refused(tmp_path, size, block_sizes, message):
    path = str(tmp_path / "liar.sock")
    with LyingServer(path, lambda handle, length: b"", size=size, block_sizes=block_sizes), \
            Vm(MACHINE, zmp="stdio") as vm:
        with pytest.raises(ZmpError, match=message):
            vm.zmp("blockdev-add", driver="nbd", node_name="liar", server={"type": "unix", "path": path})
        assert vm.zmp("query-named-block-nodes") == []
