"""ivshmem on the virt board: the plain device on a memory backend, and the doorbell device with a stand-in for
the server that hands out the shared memory and the peers' notifiers."""

import array
import os
import socket
import struct
import tempfile
import threading

import pytest

from harness.pci import find_function
from harness.waiting import stop_serving, wait_until

MMIO = 0x1000_0000
MSIX = 0x1000_1000
BAR2 = 0x80_0000_0000
RAM = 0x4000_0000
INTRMASK, INTRSTATUS, IVPOSITION, DOORBELL = 0, 4, 8, 12


def find(vm):
    z = vm.ztest
    vm.config = find_function(z, 0x1110_1af4, "ivshmem")
    z.writel(vm.config + 0x10, MMIO)
    z.writel(vm.config + 0x14, MSIX)
    z.writel(vm.config + 0x18, BAR2 & 0xffff_ffff)
    z.writel(vm.config + 0x1c, BAR2 >> 32)
    z.writew(vm.config + 0x04, 0x6)
    return z


def bar2_size(vm):
    z = vm.ztest
    z.writel(vm.config + 0x18, 0xffff_ffff)
    z.writel(vm.config + 0x1c, 0xffff_ffff)
    low, high = z.readl(vm.config + 0x18), z.readl(vm.config + 0x1c)
    z.writel(vm.config + 0x18, BAR2 & 0xffff_ffff)
    z.writel(vm.config + 0x1c, BAR2 >> 32)
    return ((~((high << 32) | (low & ~0xf))) & (1 << 64) - 1) + 1


def test_plain(launch, tmp_path):
    backing = tmp_path / "shm"
    backing.write_bytes(b"shared!" + bytes(1024 * 1024 - 7))
    vm = launch(f"-M virt -cpu cortex-a57 -m 128M -nodefaults "
                f"-object memory-backend-file,id=m,size=1M,mem-path={backing},share=on -device ivshmem-plain,memdev=m",
                ztest=True)
    z = find(vm)
    assert z.readl(vm.config + 0x08) == 0x0500_0001
    assert z.readl(vm.config + 0x18) & 0xf == 0xc
    assert z.read(BAR2, 7) == b"shared!"
    z.write(BAR2 + 16, b"guest")
    assert z.readl(MMIO + IVPOSITION) == 0
    z.writel(MMIO + INTRMASK, 0xffff)
    z.writel(MMIO + INTRSTATUS, 0x1234)
    assert [z.readl(MMIO + INTRSTATUS) for _ in range(2)] == [0x1234, 0]
    assert z.readl(MMIO + INTRMASK) == 0xffff
    assert z.readl(MMIO + 0x10) == 0
    z.writel(MMIO + DOORBELL, 0x0005_0000)  # no peers: nothing happens
    assert z.readl(MMIO + DOORBELL) == 0
    assert bar2_size(vm) == 1024 * 1024
    with open(backing, "rb") as f:
        f.seek(16)
        assert f.read(5) == b"guest"
    # Reset clears the interrupt registers.
    vm.zmp("system_reset")
    vm.zmp.wait_event("RESET")
    z = find(vm)
    assert z.readl(MMIO + INTRMASK) == 0


@pytest.mark.parametrize("options, message", [
    ("-device ivshmem-plain", "You must specify a 'memdev'"),
    ("-device ivshmem-plain,memdev=m -device ivshmem-plain,memdev=m", "can't use already busy memdev: m"),
    ("-device ivshmem-doorbell", "You must specify a 'chardev'"),
    ("-object memory-backend-ram,id=n,size=3M -device ivshmem-plain,memdev=n",
     "shared memory size 3145728 is not a power of two"),
])
def test_realize_errors(options, message):
    from harness import run_zova
    result = run_zova("-display none -nodefaults -M virt -object memory-backend-ram,id=m,size=1M", options)
    assert result.returncode == 1 and message in result.stderr, result.stderr


class Server:
    """Listens on a socket and, once zova connects, sends what `script` lists: (value, descriptor or None)."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "server")
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(self.path)
        self.listener.listen(1)
        self.connection = None
        self.thread = None

    def accept_and_send(self, script):
        def run():
            self.connection, _ = self.listener.accept()
            self.send(script)
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def send(self, script):
        for value, fd in script:
            data = struct.pack("<q", value)
            ancillary = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [fd]))] if fd is not None else []
            self.connection.sendmsg([data], ancillary)

    def close(self):
        stop_serving([self.connection, self.listener], [self.thread] if self.thread else [])


@pytest.fixture
def server():
    with tempfile.TemporaryDirectory() as folder:
        s = Server(folder)
        yield s
        s.close()


def memory_file(size):
    fd = os.memfd_create("shm")
    os.ftruncate(fd, size)
    return fd


def doorbell_vm(launch, server, script, options=",vectors=2"):
    server.accept_and_send(script)
    vm = launch(f"-M virt -cpu cortex-a57 -m 128M -nodefaults -chardev socket,id=c,path={server.path} "
                f"-device ivshmem-doorbell,chardev=c{options}", ztest=True)
    server.thread.join()
    return vm


def test_doorbell(launch, server):
    own = [os.eventfd(0, os.EFD_NONBLOCK) for _ in range(2)]
    peer5 = os.eventfd(0, os.EFD_NONBLOCK)
    vm = doorbell_vm(launch, server, [(0, None), (3, None), (3, own[0]), (3, own[1]), (5, peer5),
                                      (-1, memory_file(2 * 1024 * 1024))])
    z = find(vm)
    assert z.readl(MMIO + IVPOSITION) == 3
    assert bar2_size(vm) == 2 * 1024 * 1024
    # Ringing peer 5's vector 0 reaches its notifier; unknown peers and vectors do nothing.
    z.writel(MMIO + DOORBELL, 0x0005_0000)
    assert os.eventfd_read(peer5) == 1
    for value in (0x0005_0001, 0x0009_0000, 0x0100_0000):
        z.writel(MMIO + DOORBELL, value)
    with pytest.raises(BlockingIOError):
        os.eventfd_read(peer5)

    # The own notifiers raise MSI-X vectors once the guest enables MSI-X.
    z.write(RAM + 0x100, bytes(8))
    for vector in range(2):
        z.writeq(MSIX + 16 * vector, RAM + 0x100 + 4 * vector)
        z.writel(MSIX + 16 * vector + 8, 0xa0 + vector)
        z.writel(MSIX + 16 * vector + 12, 0)
    cap = z.readb(vm.config + 0x34)
    while z.readb(vm.config + cap) != 0x11:
        cap = z.readb(vm.config + cap + 1)
    z.writew(vm.config + cap + 2, 0x8000)
    os.eventfd_write(own[1], 1)
    wait_until(lambda: z.readl(RAM + 0x104) == 0xa1)
    assert z.readl(RAM + 0x100) == 0

    # Later messages: a peer leaves, a third notifier is refused, bad messages and the own ID are reported.
    extra = os.eventfd(0)
    server.send([(5, None), (3, extra), (0x10000, None), (-2, None), (3, None), (-1, memory_file(4096))])
    wait_until(lambda: "server sent unexpected shared memory message" in vm.output)
    output = vm.output
    assert "Too many eventfd received, device has 2 vectors" in output
    assert "server sent invalid message 65536" in output
    assert "server sent invalid message -2" in output
    assert "invalid peer 3" in output
    z.writel(MMIO + DOORBELL, 0x0005_0000)
    with pytest.raises(BlockingIOError):
        os.eventfd_read(peer5)
    # The own notifiers still work.
    os.eventfd_write(own[0], 1)
    wait_until(lambda: z.readl(RAM + 0x100) == 0xa0)


@pytest.mark.parametrize("script, options, message", [
    ([(1, None)], "", "server sent version 1, expecting 0"),
    ([(0, "fd")], "", "server sent invalid version message"),
    ([(0, None), (70000, None)], "", "server sent invalid ID message"),
    ([(0, None), (2, None), (2, "fd"), (2, "fd")], "", "Too many eventfd received, device has 1 vectors"),
    ([(0, None), (2, None), (-1, "mem")], ",master=on", "master must connect to the server before any peers"),
    ([(0, None), (2, None), (-1, "mem")], ",ioeventfd=on,vectors=0",
     "Failed to initialize interrupts: "),
    ([(0, None), (2, None), (-1, "odd")], "", "shared memory size 12288 is not a power of two"),
])
def test_doorbell_realize_errors(server, script, options, message):
    from harness import run_zova
    script = [(value, memory_file(4096) if fd == "mem" else memory_file(12288) if fd == "odd" else os.eventfd(0) if fd else None) for value, fd in script]
    server.accept_and_send(script)
    result = run_zova(f"-display none -nodefaults -M virt -chardev socket,id=c,path={server.path} "
                      f"-device ivshmem-doorbell,chardev=c{options}")
    assert result.returncode == 1 and message in result.stderr, result.stderr


def test_unplug_stops_watching_the_own_notifiers(launch, server):
    # The first device's own notifiers are watched; once it is unplugged, the descriptors it closed are reused by a
    # second device's peer notifiers, which nothing in zova may read or act on.
    own = [os.eventfd(0, os.EFD_NONBLOCK) for _ in range(2)]
    server.accept_and_send([(0, None), (3, None), (3, own[0]), (3, own[1]), (-1, memory_file(4096))])
    with tempfile.TemporaryDirectory() as folder:
        second = Server(folder)
        vm = launch(f"-M virt -cpu cortex-a57 -m 128M -nodefaults -chardev socket,id=c,path={server.path} "
                    f"-chardev socket,id=d,path={second.path} "
                    "-device pcie-root-port,id=rp,chassis=1 -device pcie-root-port,id=rq,chassis=2", ztest=True)
        vm.zmp("device_add", driver="ivshmem-doorbell", id="iv", chardev="c", vectors=2, ioeventfd=True, bus="rp")
        server.thread.join()
        vm.zmp("device_del", id="iv")
        vm.zmp.wait_event("DEVICE_DELETED", device="iv", timeout=60)
        peers = [os.eventfd(0, os.EFD_NONBLOCK) for _ in range(2)]
        second.accept_and_send([(0, None), (1, None), (4, peers[0]), (4, peers[1]), (-1, memory_file(4096))])
        vm.zmp("device_add", driver="ivshmem-doorbell", id="iw", chardev="d", vectors=2, bus="rq")
        second.thread.join()
        for fd in peers + own:
            os.eventfd_write(fd, 1)
        # A handler left on a descriptor that is now a peer's reads it in the main loop's turn that finds it ready,
        # which comes before the answer to the second request sent after the writes.
        vm.zmp("query-status")
        assert vm.zmp("query-status")["status"] == "running"
        assert [os.eventfd_read(fd) for fd in peers] == [1, 1]
        second.close()
