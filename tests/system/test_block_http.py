"""The HTTP driver against a loopback HTTP server that serves byte ranges (and one that ignores them).

The node's bytes are read back through the built-in NBD server with nbdcopy."""

import http.server
import os
import re
import shutil
import signal
import subprocess
import threading
import time

import pytest

from harness import Vm
from harness.channels import ZmpError
from harness.images import zova_io
from harness.waiting import communicate, run, wait_until

MACHINE = "-M none -nodefaults"
needs_nbdcopy = pytest.mark.skipif(not shutil.which("nbdcopy"), reason="needs nbdcopy")


class RangeHandler(http.server.BaseHTTPRequestHandler):
    data = b""
    honour_ranges = True
    requests = []

    def log_message(self, *_):
        pass

    def _headers(self, code, length, content_range=None):
        self.send_response(code)
        self.send_header("Content-Length", str(length))
        self.send_header("Accept-Ranges", "bytes")
        if content_range:
            self.send_header("Content-Range", content_range)
        self.end_headers()

    def do_HEAD(self):
        self._headers(200, len(self.data))

    def do_GET(self):
        wanted = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        type(self).requests.append(self.headers.get("Range"))
        if wanted and self.honour_ranges:
            start, end = int(wanted[1]), min(int(wanted[2]), len(self.data) - 1)
            self._headers(206, end - start + 1, f"bytes {start}-{end}/{len(self.data)}")
            self.wfile.write(self.data[start:end + 1])
        else:
            self._headers(200, len(self.data))
            self.wfile.write(self.data)


@pytest.fixture
def http_server():
    servers = []

    def start(data, honour_ranges=True):
        handler = type("Handler", (RangeHandler,), {"data": data, "honour_ranges": honour_ranges, "requests": []})
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return f"http://127.0.0.1:{server.server_address[1]}/disk.img", handler

    yield start
    for server in servers:
        server.shutdown()


def read_through_nbd(vm, tmp_path, node):
    sock = str(tmp_path / "out.sock")
    vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": sock}})
    vm.zmp("block-export-add", type="nbd", id="out", node_name=node)
    copy = tmp_path / "copy.img"
    result = run(["nbdcopy", f"nbd+unix:///{node}?socket={sock}", str(copy)], "the copy did not finish", timeout=60,
                 pids=[vm.process.pid])
    return result, copy


@needs_nbdcopy
def test_reads_a_file_over_http(http_server, tmp_path):
    # Not a multiple of the sector size.
    data = os.urandom(3 * 1024 * 1024 + 1000)
    url, handler = http_server(data)
    with Vm(MACHINE, zmp="stdio") as vm:
        vm.zmp("blockdev-add", driver="http", node_name="web", url=url, read_only=True, readahead=64 * 1024)
        node = next(n for n in vm.zmp("query-named-block-nodes") if n["node-name"] == "web")
        # The node counts whole sectors.
        assert node["image"]["virtual-size"] == -(-len(data) // 512) * 512
        assert node["file"] == url
        result, copy = read_through_nbd(vm, tmp_path, "web")
        assert result.returncode == 0, result.stderr
        # The part of the last sector beyond the file reads as zeros.
        assert copy.read_bytes() == data + bytes(-len(data) % 512)
        # Every transfer asked for a range.
        assert handler.requests and all(r and r.startswith("bytes=") for r in handler.requests)


def test_reads_in_the_last_sector_beyond_the_file_are_zeros(http_server):
    """The node counts whole sectors, so a read may start behind the file's last byte: it reads zeros, whether
    or not a transfer already holds the file's end, and asks the server for nothing."""
    data = os.urandom(1000)
    url, handler = http_server(data)
    zeros = " ".join(["00"] * 8)
    with Vm(MACHINE, zmp="stdio") as vm:
        vm.zmp("blockdev-add", driver="http", node_name="web", url=url, read_only=True, readahead=64 * 1024)
        assert zeros in zova_io(vm, "web", "read -v 1004 8")
        assert not handler.requests
        assert "read 1000/1000 bytes" in zova_io(vm, "web", "read 0 1000")
        assert zeros in zova_io(vm, "web", "read -v 1008 8")
        assert len(handler.requests) == 1


@needs_nbdcopy
def test_whole_file_answer_to_a_range_is_an_error(http_server, tmp_path):
    data = os.urandom(1024 * 1024)
    url, _ = http_server(data, honour_ranges=False)
    with Vm(MACHINE, zmp="stdio") as vm:
        vm.zmp("blockdev-add", driver="http", node_name="web", url=url, read_only=True, readahead=64 * 1024)
        result, copy = read_through_nbd(vm, tmp_path, "web")
        # The reads past the start would have been served from offset 0; they fail instead.
        assert result.returncode != 0


@pytest.mark.parametrize("options, message", [
    ({"driver": "https", "url": "http://127.0.0.1:1/x"}, "does not start with 'https://'"),
    ({"driver": "http", "url": "http://127.0.0.1:1/x", "readahead": 1000},
     "HTTP_READAHEAD_SIZE 1000 is not a multiple of 512"),
    ({"driver": "http", "url": "http://127.0.0.1:1/x", "timeout": 10001}, "timeout parameter is too large"),
    ({"driver": "http", "url": "http://127.0.0.1:1/x"}, "CURL: Error opening file"),
])
def test_open_errors(options, message):
    with Vm(MACHINE, zmp="stdio") as vm:
        with pytest.raises(ZmpError, match=re.escape(message)):
            vm.zmp("blockdev-add", node_name="web", read_only=True, **options)


def test_server_without_ranges_is_refused(http_server):
    url, handler = http_server(b"x" * 4096)

    class NoRanges(handler):
        def _headers(self, code, length, content_range=None):
            self.send_response(code)
            self.send_header("Content-Length", str(length))
            self.end_headers()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NoRanges)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        with Vm(MACHINE, zmp="stdio") as vm:
            with pytest.raises(ZmpError, match=re.escape("Server does not support 'range' (byte ranges).")):
                vm.zmp("blockdev-add", driver="http", node_name="web", read_only=True,
                       url=f"http://127.0.0.1:{server.server_address[1]}/disk.img")
    finally:
        server.shutdown()


@needs_nbdcopy
def test_transfers_that_time_out_together_each_end(http_server, tmp_path):
    """Two reads wait on a server that never answers them, and the process is held still past their timeout, so
    that both transfers end in the one call that serves the timer: each read fails, and none is left waiting, which
    deleting the node would wait for."""
    url, handler = http_server(bytes(1 << 20))
    answer = threading.Event()
    waiting = []

    class Silent(handler):
        def do_GET(self):
            waiting.append(self.path)
            answer.wait(60)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Silent)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        with Vm(MACHINE, zmp="stdio") as vm:
            vm.zmp("blockdev-add", driver="http", node_name="web", read_only=True, readahead=0, timeout=1,
                   url=f"http://127.0.0.1:{server.server_address[1]}/disk.img")
            sock = str(tmp_path / "out.sock")
            vm.zmp("nbd-server-start", addr={"type": "unix", "data": {"path": sock}})
            vm.zmp("block-export-add", type="nbd", id="out", node_name="web")
            # Two reads of half the node each, at once.
            copy = subprocess.Popen(["nbdcopy", "--requests=2", "--request-size=524288", "--connections=1",
                                     f"nbd+unix:///web?socket={sock}", "null:"], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
            wait_until(lambda: len(waiting) == 2, lambda: f"{len(waiting)} of the two reads reached the server")
            vm.process.send_signal(signal.SIGSTOP)
            time.sleep(3)
            vm.process.send_signal(signal.SIGCONT)
            output, _ = communicate(copy, timeout=30, pids=[vm.process.pid])
            assert copy.returncode != 0, output
            vm.zmp("block-export-del", id="out", mode="hard")
            vm.zmp("nbd-server-stop")
            vm.zmp("blockdev-del", node_name="web")
    finally:
        answer.set()
        server.shutdown()
