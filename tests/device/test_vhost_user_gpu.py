"""vhost-user-gpu-pci with a back end written here: it answers the vhost-user requests the device makes and,
once the driver is ready, speaks the display socket it was handed. What it pushes must reach the console
(screendumps compare pixels); hostile messages are dropped or refused, and the device lives on."""

import fcntl
import importlib.util
import os
import pathlib
import select
import socket
import struct
import termios
import threading

import pytest

from harness import run_zova
from harness import waiting
from harness.waiting import stop_serving, wait_until

_spec = importlib.util.spec_from_file_location("virtio_gpu_driver",
                                               pathlib.Path(__file__).with_name("test_virtio_gpu.py"))
_driver = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_driver)
Gpu = _driver.Gpu

GET_FEATURES, SET_FEATURES, GET_PROTOCOL_FEATURES, GET_VRING_BASE, GET_CONFIG, GPU_SET_SOCKET = 1, 2, 15, 11, 24, 33
SET_BACKEND_REQ_FD = 21
BACKEND_CONFIG_CHANGE = 2  # On the back end's own channel.
VERSION, REPLY, NEED_REPLY = 1, 4, 8
F_VERSION_1, F_PROTOCOL_FEATURES, F_EDID = 1 << 32, 1 << 30, 1 << 1
PROTOCOL_F_CONFIG, PROTOCOL_F_BACKEND_REQ = 1 << 9, 1 << 5

# Display socket requests.
D_GET_PROTOCOL_FEATURES, D_SET_PROTOCOL_FEATURES, D_GET_DISPLAY_INFO = 1, 2, 3
D_CURSOR_POS, D_CURSOR_POS_HIDE, D_CURSOR_UPDATE, D_SCANOUT, D_UPDATE = 4, 5, 6, 7, 8
D_DMABUF_SCANOUT, D_DMABUF_UPDATE = 9, 10


class GpuBackend:
    """The vhost-user side: features, configuration, queue set-up, and the display socket it is given."""

    def __init__(self, path, features=F_VERSION_1 | F_PROTOCOL_FEATURES | F_EDID):
        self.features = features
        self.display = None
        self.got_display = threading.Event()
        self.channel = None  # The back end's own channel, for its requests to the device.
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(str(path))
        self.listener.listen(1)
        self.stopping = False
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _recv(self, conn):
        data, fds = b"", []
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

    def _answer(self, request, flags, payload, fds):
        if request == GET_FEATURES:
            return struct.pack("<Q", self.features)
        if request == GET_PROTOCOL_FEATURES:
            return struct.pack("<Q", PROTOCOL_F_CONFIG | PROTOCOL_F_BACKEND_REQ)
        if request == GET_CONFIG:
            offset, size, cflags = struct.unpack_from("<III", payload)
            # events_read, events_clear, num_scanouts and num_capsets; the device keeps only the last.
            config = struct.pack("<IIII", 0xff, 0xff, 9, 3)
            return struct.pack("<III", offset, size, cflags) + config[:size].ljust(size, b"\0")
        if request == GET_VRING_BASE:
            return struct.pack("<II", struct.unpack_from("<I", payload)[0], 0)
        if request == SET_BACKEND_REQ_FD:
            self.channel = socket.socket(fileno=fds.pop(0))
        if request == GPU_SET_SOCKET:
            self.display = socket.socket(fileno=fds.pop(0))
            self.got_display.set()
        for fd in fds:
            os.close(fd)
        if flags & NEED_REPLY:
            return struct.pack("<Q", 0)
        return None

    def _loop(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            while not self.stopping:
                ready, _, _ = select.select([conn], [], [], 0.2)
                if not ready:
                    continue
                message = self._recv(conn)
                if message is None:
                    return
                answer = self._answer(*message)
                if answer is not None:
                    conn.sendall(struct.pack("<III", message[0], VERSION | REPLY, len(answer)) + answer)

    def close(self):
        self.stopping = True
        stop_serving([self.listener], [self.thread])
        if self.display:
            self.display.close()
        if self.channel:
            self.channel.close()


def send(sock, request, payload=b"", size=None, fds=()):
    data = struct.pack("<III", request, 0, len(payload) if size is None else size) + payload
    if fds:
        sock.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack(f"{len(fds)}i", *fds))])
    else:
        sock.sendall(data)


def receive(sock, length):
    return waiting.receive(sock, length, "the display's message did not come")


def pixels(width, height, colour):
    return struct.pack("<I", colour) * (width * height)


def rgb(colour):
    return bytes(((colour >> 16) & 0xff, (colour >> 8) & 0xff, colour & 0xff))


@pytest.fixture
def gpu_vm(launch, tmp_path):
    backend = GpuBackend(tmp_path / "gpu.sock")
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults "
                "-object memory-backend-memfd,id=mem,size=128M,share=on -machine memory-backend=mem "
                f"-chardev socket,id=vu,path={tmp_path / 'gpu.sock'} "
                "-device vhost-user-gpu-pci,id=gpu,chardev=vu,max_outputs=2", ztest=True)
    yield vm, backend
    backend.close()


def screendump(vm, tmp_path, head=None):
    target = tmp_path / "shot.ppm"
    arguments = {"filename": str(target)}
    if head is not None:
        arguments.update(device="gpu", head=head)
    assert vm.zmp("screendump", **arguments) == {}
    magic, size, depth, data = target.read_bytes().split(b"\n", 3)
    assert (magic, depth) == (b"P6", b"255")
    return tuple(map(int, size.split())), data


def ready(vm, backend):
    """Drives the device to DRIVER_OK; returns the back end's display socket."""
    gpu = Gpu(vm.ztest)
    assert vm.ztest.readl(gpu.config + 0x08) >> 8 == 0x038000
    gpu.start()
    wait_until(backend.got_display.is_set, lambda: f"the back end got no display socket\n{vm.output}", timeout=30)
    return gpu, backend.display


def wait_output(vm, text, timeout=30):
    wait_until(lambda: text in vm.output, lambda: f"no {text!r} in\n{vm.output[-3000:]}", timeout, interval=0.05)


def test_display_socket_requests_and_pixels(gpu_vm, tmp_path):
    vm, backend = gpu_vm
    gpu, display = ready(vm, backend)
    z = vm.ztest
    # The configuration is the back end's, with the device's own events and scanout count.
    assert struct.unpack("<IIII", z.read(gpu.device, 16)) == (0, 0, 2, 3)

    send(display, D_GET_PROTOCOL_FEATURES)
    assert receive(display, 20) == struct.pack("<IIIQ", D_GET_PROTOCOL_FEATURES, 4, 8, 0)
    send(display, D_SET_PROTOCOL_FEATURES, struct.pack("<Q", 0))
    send(display, D_GET_DISPLAY_INFO)
    info = receive(display, 420)
    assert struct.unpack_from("<III", info) == (D_GET_DISPLAY_INFO, 4, 408)
    assert struct.unpack_from("<I", info, 12)[0] == 0x1101
    assert struct.unpack_from("<IIIIII", info, 12 + 24) == (0, 0, 1280, 800, 1, 0)

    # An update before the scan-out does nothing; after it the surface reaches the console.
    send(display, D_UPDATE, struct.pack("<IIIII", 0, 0, 0, 4, 4) + pixels(4, 4, 0x00ff0000))
    send(display, D_SCANOUT, struct.pack("<III", 0, 8, 4))
    send(display, D_UPDATE, struct.pack("<IIIII", 0, 0, 0, 8, 4) + pixels(8, 4, 0x000000ff))
    send(display, D_UPDATE, struct.pack("<IIIII", 0, 2, 1, 2, 2) + pixels(2, 2, 0x0000ff00))
    send(display, D_GET_PROTOCOL_FEATURES)
    assert len(receive(display, 20)) == 20  # everything before it has been handled
    size, shot = screendump(vm, tmp_path)
    blue, green = rgb(0xff), rgb(0xff00)
    expected = b"".join(green if 2 <= x < 4 and 1 <= y < 3 else blue for y in range(4) for x in range(8))
    assert (size, shot) == ((8, 4), expected)

    # The second head gets its own surface; width 0 takes the first one back to a placeholder.
    send(display, D_SCANOUT, struct.pack("<III", 1, 2, 2))
    send(display, D_UPDATE, struct.pack("<IIIII", 1, 0, 0, 2, 2) + pixels(2, 2, 0x00ff0000))
    send(display, D_SCANOUT, struct.pack("<III", 0, 0, 0))
    send(display, D_GET_PROTOCOL_FEATURES)
    receive(display, 20)
    assert screendump(vm, tmp_path, head=1) == ((2, 2), rgb(0xff0000) * 4)
    assert screendump(vm, tmp_path)[1] != expected

    # Cursor messages for a real head go to the console, those for others are ignored.
    send(display, D_CURSOR_UPDATE, struct.pack("<IIIII", 1, 5, 6, 1, 1) + pixels(64, 64, 0xff00ff00))
    send(display, D_CURSOR_POS_HIDE, struct.pack("<III", 1, 7, 8))
    send(display, D_CURSOR_POS, struct.pack("<III", 9, 7, 8))
    send(display, D_GET_PROTOCOL_FEATURES)
    assert len(receive(display, 20)) == 20


HOSTILE = [
    pytest.param(D_UPDATE, struct.pack("<IIIII", 0, 0, 0, 100, 100) + pixels(2, 2, 0), "update of 100x100",
                 id="update-short-of-pixels"),
    pytest.param(D_UPDATE, struct.pack("<IIIII", 0, 0xffffff00, 0xffffff00, 1, 1) + pixels(1, 1, 0), None,
                 id="update-off-the-surface"),
    pytest.param(D_CURSOR_UPDATE, struct.pack("<IIIII", 0, 0, 0, 0, 0), "too short", id="cursor-short"),
    pytest.param(D_SCANOUT, struct.pack("<I", 0), "too short", id="scanout-short"),
    pytest.param(D_SCANOUT, struct.pack("<III", 0, 0x10000, 0x10000), "invalid scanout size", id="scanout-huge"),
    # Within 16384 pixels each way, but a surface of 1 GiB: what a guest's set-scanout asks for, passed on.
    pytest.param(D_SCANOUT, struct.pack("<III", 0, 16384, 16384), "invalid scanout size: 16384x16384",
                 id="scanout-of-a-gib"),
    pytest.param(D_SCANOUT, struct.pack("<III", 7, 8, 8), None, id="scanout-beyond-max-outputs"),
    pytest.param(D_DMABUF_SCANOUT, struct.pack("<IIIIIIIIIi", 5, 0, 0, 8, 8, 8, 8, 32, 0, 0), "invalid scanout: 5",
                 id="dmabuf-scanout-beyond"),
    pytest.param(99, b"abcd", "unhandled message 99 4", id="unknown-request"),
]


@pytest.mark.parametrize("request_code, payload, message", HOSTILE)
def test_hostile_messages_are_dropped(gpu_vm, tmp_path, request_code, payload, message):
    """A back end can send bad messages as fast as it likes: each kind is told of once."""
    vm, backend = gpu_vm
    _, display = ready(vm, backend)
    send(display, D_SCANOUT, struct.pack("<III", 0, 4, 4))
    send(display, D_UPDATE, struct.pack("<IIIII", 0, 0, 0, 4, 4) + pixels(4, 4, 0x00123456))
    for _ in range(20):
        send(display, request_code, payload)
    send(display, D_GET_PROTOCOL_FEATURES)
    assert len(receive(display, 20)) == 20
    if message:
        wait_output(vm, message)
        assert vm.output.count(message) == 1
    assert screendump(vm, tmp_path) == ((4, 4), rgb(0x123456) * 16)


def test_requests_on_the_back_ends_channel_are_told_of_once(gpu_vm):
    """A back end can send what the device does not serve on its own channel as fast as it likes."""
    vm, backend = gpu_vm
    ready(vm, backend)
    for request in (BACKEND_CONFIG_CHANGE, 99):
        for _ in range(20):
            send(backend.channel, request)
    # Each asks for an answer: failed, and after all the others.
    for request in (BACKEND_CONFIG_CHANGE, 99):
        backend.channel.sendall(struct.pack("<III", request, VERSION | NEED_REPLY, 0))
        assert receive(backend.channel, 20) == struct.pack("<IIIQ", request, VERSION | REPLY, 8, 1)
    for message in ("vhost-user-gpu: unhandled backend config change", "Received unexpected msg type: 99."):
        wait_output(vm, message)
        assert vm.output.count(message) == 1, vm.output[-3000:]
    assert vm.zmp("query-status")["status"] == "running"


def test_dmabuf_requests_without_gl(gpu_vm, tmp_path):
    vm, backend = gpu_vm
    _, display = ready(vm, backend)
    # No console here has a GL context: the update is released at once, whatever the scanout.
    send(display, D_DMABUF_UPDATE, struct.pack("<IIIII", 0, 0, 0, 8, 8))
    assert receive(display, 12) == struct.pack("<III", D_DMABUF_UPDATE, 4, 0)
    wait_output(vm, "console doesn't support GL!")
    # A back end sends one for each frame: that is said once.
    for _ in range(20):
        send(display, D_DMABUF_UPDATE, struct.pack("<IIIII", 0, 0, 0, 8, 8))
        assert receive(display, 12) == struct.pack("<III", D_DMABUF_UPDATE, 4, 0)
    send(display, D_DMABUF_UPDATE, struct.pack("<IIIII", 3, 0, 0, 8, 8))
    assert receive(display, 12) == struct.pack("<III", D_DMABUF_UPDATE, 4, 0)
    wait_output(vm, "invalid scanout update: 3")
    # A scan-out with a descriptor, another one replacing it, and one with none.
    for _ in range(2):
        r, w = socket.socketpair()
        send(display, D_DMABUF_SCANOUT, struct.pack("<IIIIIIIIIi", 0, 0, 0, 8, 8, 8, 8, 32, 1, 0x34325258),
             fds=[r.fileno()])
        r.close()
        w.close()
    send(display, D_DMABUF_SCANOUT, struct.pack("<IIIIIIIIIi", 0, 0, 0, 8, 8, 8, 8, 32, 0, 0))
    send(display, D_GET_PROTOCOL_FEATURES)
    assert len(receive(display, 20)) == 20
    assert vm.zmp("query-status")["status"] == "running"
    assert vm.output.count("console doesn't support GL!") == 1



def test_a_descriptor_that_comes_with_another_message_is_closed(gpu_vm, tmp_path):
    """Only a DMA-buffer scan-out takes a descriptor. One sent with anything else stayed open in the device, until a
    scan-out that came without one, to end the DMA-buffer scan-out, took it as its buffer."""
    vm, backend = gpu_vm
    _, display = ready(vm, backend)
    for request, payload in ((D_SCANOUT, struct.pack("<III", 0, 4, 4)), (D_GET_PROTOCOL_FEATURES, b"")):
        r, w = socket.socketpair()
        send(display, request, payload, fds=[r.fileno()])
        r.close()
        assert waiting.receive(w, what="the descriptor stayed open") == b""
        w.close()
    assert len(receive(display, 20)) == 20
    send(display, D_DMABUF_SCANOUT, struct.pack("<IIIIIIIIIi", 0, 0, 0, 4, 4, 4, 4, 16, 0, 0))
    send(display, D_UPDATE, struct.pack("<IIIII", 0, 0, 0, 4, 4) + pixels(4, 4, 0x00102030))
    send(display, D_GET_PROTOCOL_FEATURES)
    assert len(receive(display, 20)) == 20
    assert screendump(vm, tmp_path) == ((4, 4), rgb(0x102030) * 16)


def test_oversized_message_closes_the_display_socket(gpu_vm, tmp_path):
    vm, backend = gpu_vm
    _, display = ready(vm, backend)
    send(display, D_UPDATE, size=0xffffff00)
    assert waiting.receive(display, what="the display socket stayed open") == b""
    wait_output(vm, "too big")
    assert vm.zmp("query-status")["status"] == "running"



def test_a_message_that_stops_half_way_waits_for_the_rest(gpu_vm, tmp_path):
    """The display socket is read as bytes come: a back end that stops in the middle of a message, in its header or
    in its payload, kept the main loop waiting on it, and with it the monitor and every vCPU."""
    vm, backend = gpu_vm
    _, display = ready(vm, backend)
    request = struct.pack("<III", D_GET_PROTOCOL_FEATURES, 0, 0)
    display.sendall(request[:6])
    assert vm.zmp("query-status")["status"] == "running"
    display.sendall(request[6:])
    assert receive(display, 20) == struct.pack("<IIIQ", D_GET_PROTOCOL_FEATURES, 4, 8, 0)

    send(display, D_SCANOUT, struct.pack("<III", 0, 4, 4))
    update = struct.pack("<III", D_UPDATE, 0, 20 + 64) + struct.pack("<IIIII", 0, 0, 0, 4, 4) + pixels(4, 4, 0x00a0b0c0)
    for at in (0, 12, 30, 50):
        display.sendall(update[at:at + (12 if at == 0 else 18 if at == 12 else 20)])
        assert vm.zmp("query-status")["status"] == "running"
    display.sendall(update[70:])
    send(display, D_GET_PROTOCOL_FEATURES)
    assert len(receive(display, 20)) == 20
    assert screendump(vm, tmp_path) == ((4, 4), rgb(0xa0b0c0) * 16)

    # A back end that goes away in the middle of a payload: the message is dropped and the socket closed.
    display.sendall(struct.pack("<III", D_UPDATE, 0, 84) + bytes(10))
    assert vm.zmp("query-status")["status"] == "running"
    display.close()
    backend.display = None
    wait_output(vm, "failed to read msg payload 10 != 84")
    assert vm.zmp("query-status")["status"] == "running"



def test_a_back_end_that_does_not_read_its_replies_holds_only_its_own_display(gpu_vm):
    """Replies were written whole, waiting for room in the socket: a back end that asked and never read kept the main
    loop waiting on it once the socket was full. Now the device holds what the socket does not take, and reads no
    more requests until it is gone."""
    vm, backend = gpu_vm
    _, display = ready(vm, backend)
    count = 2000
    display.sendall(struct.pack("<III", D_GET_DISPLAY_INFO, 0, 0) * count)

    def unread():
        return struct.unpack("i", fcntl.ioctl(display, termios.FIONREAD, b"\0" * 4))[0]

    def full():
        """Whether the device stopped answering, with the monitor answering meanwhile: 840 kB of replies are more
        than the socket holds."""
        before = unread()
        assert vm.zmp("query-status")["status"] == "running"
        return before > 10_000 and unread() == before

    wait_until(full, "the replies did not fill the socket")
    replies = receive(display, 420 * count)
    assert {replies[at:at + 16] for at in range(0, len(replies), 420)} == {
        struct.pack("<IIII", D_GET_DISPLAY_INFO, 4, 408, 0x1101)}
    send(display, D_GET_PROTOCOL_FEATURES)
    assert receive(display, 20) == struct.pack("<IIIQ", D_GET_PROTOCOL_FEATURES, 4, 8, 0)


def test_backend_without_edid(launch, tmp_path):
    backend = GpuBackend(tmp_path / "gpu.sock", features=F_VERSION_1 | F_PROTOCOL_FEATURES)
    try:
        vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults "
                    "-object memory-backend-memfd,id=mem,size=128M,share=on -machine memory-backend=mem "
                    f"-chardev socket,id=vu,path={tmp_path / 'gpu.sock'} "
                    "-device vhost-user-gpu-pci,id=gpu,chardev=vu,edid=off", ztest=True)
        wait_output(vm, "EDID requested but the backend doesn't support it.")
        gpu = Gpu(vm.ztest)
        z = vm.ztest
        z.writel(gpu.common + 0, 0)
        assert not z.readl(gpu.common + 4) & F_EDID
    finally:
        backend.close()


def test_backend_closing_the_display_socket(gpu_vm, tmp_path):
    vm, backend = gpu_vm
    gpu, display = ready(vm, backend)
    display.close()
    backend.display = None
    wait_output(vm, "failed to read msg header")
    assert vm.zmp("query-status")["status"] == "running"
    # A driver that starts again hands the back end a new socket.
    backend.got_display.clear()
    gpu.start()
    wait_until(backend.got_display.is_set, lambda: f"the back end got no display socket\n{vm.output}", timeout=30)
    send(backend.display, D_GET_PROTOCOL_FEATURES)
    assert len(receive(backend.display, 20)) == 20
    # The handler went with the old socket: the report was not repeated.
    assert vm.output.count("failed to read msg header") == 1


def test_surfaces_around_a_dmabuf_scanout(gpu_vm, tmp_path):
    vm, backend = gpu_vm
    _, display = ready(vm, backend)
    send(display, D_SCANOUT, struct.pack("<III", 0, 4, 4))
    send(display, D_UPDATE, struct.pack("<IIIII", 0, 0, 0, 4, 4) + pixels(4, 4, 0x00abcdef))
    r, w = socket.socketpair()
    send(display, D_DMABUF_SCANOUT, struct.pack("<IIIIIIIIIi", 0, 0, 0, 4, 4, 4, 4, 16, 0, 0x34325258),
         fds=[r.fileno()])
    r.close()
    w.close()
    # The console still holds the surface under the DMA buffer: an update draws on it, a new scan-out
    # replaces it, and a pending one is let go at reset.
    send(display, D_UPDATE, struct.pack("<IIIII", 0, 0, 0, 4, 4) + pixels(4, 4, 0x00fedcba))
    send(display, D_SCANOUT, struct.pack("<III", 0, 2, 2))
    send(display, D_UPDATE, struct.pack("<IIIII", 0, 0, 0, 2, 2) + pixels(2, 2, 0x00010203))
    send(display, D_SCANOUT, struct.pack("<III", 0, 3, 3))
    send(display, D_DMABUF_SCANOUT, struct.pack("<IIIIIIIIIi", 0, 0, 0, 4, 4, 4, 4, 16, 0, 0))
    send(display, D_GET_PROTOCOL_FEATURES)
    assert len(receive(display, 20)) == 20
    assert vm.zmp("system_reset") == {}
    assert vm.zmp("query-status")["status"] == "running"


def test_the_back_end_needs_a_chardev():
    result = run_zova("-M virt -nodefaults -display none -S -device vhost-user-gpu-pci")
    assert result.returncode == 1
    assert "missing chardev" in result.stderr, result.stderr


class BadConfigBackend(GpuBackend):
    """Answers GET_CONFIG with a record too short to be one."""

    def _answer(self, request, flags, payload, fds):
        if request == GET_CONFIG:
            return b"\0" * 4
        return super()._answer(request, flags, payload, fds)


def test_a_configuration_the_back_end_cannot_give_is_told_of_once(launch, tmp_path):
    # Each read of the configuration space asks the back end again: a guest that reads it in a loop must not make
    # one line of each failure.
    backend = BadConfigBackend(tmp_path / "gpu.sock")
    try:
        vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults "
                    "-object memory-backend-memfd,id=mem,size=128M,share=on -machine memory-backend=mem "
                    f"-chardev socket,id=vu,path={tmp_path / 'gpu.sock'} "
                    "-device vhost-user-gpu-pci,id=gpu,chardev=vu,max_outputs=2", ztest=True)
        gpu = Gpu(vm.ztest)
        gpu.start()
        for _ in range(20):
            # What the back end did not give reads as zero; the device's own scanout count stands.
            assert [vm.ztest.readl(gpu.device + 4 * i) for i in range(4)] == [0, 0, 0, 0]
        assert vm.output.count("Received bad msg size.") == 1
    finally:
        backend.close()
