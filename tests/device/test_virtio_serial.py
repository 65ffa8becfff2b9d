"""virtio-serial through the test protocol on virtio-mmio and on PCI with ioeventfd on and off: a port that the
guest opened takes what it sends, in buffers of any length a descriptor can give."""

import array
import fcntl
import socket
import struct
import termios

import pytest

from harness.virtio import RAM, TRANSPORTS, VERSION_1, Virtio, device_options
from harness.waiting import step_until

MULTIPORT = 1 << 1
CONTROL_IN, CONTROL_OUT = 2, 3
DEVICE_READY, PORT_ADD, PORT_READY, PORT_OPEN, PORT_NAME = 0, 1, 3, 6, 7
# Port 1's queues, after port 0's and the control queues.
PORT1_TX = 5


@pytest.fixture(params=TRANSPORTS)
def serial(request, launch):
    vm = launch("-M virt -cpu cortex-a57 -m 4G -nodefaults -chardev file,id=c0,path=/dev/null",
                device_options(request.param, "serial"), "-device virtserialport,chardev=c0,nr=1", ztest=True)
    driver = Virtio(vm.ztest, request.param, 3, PORT1_TX + 1, VERSION_1 | MULTIPORT, queue_size=8)
    for event in (PORT_READY, PORT_OPEN):
        driver.submit(CONTROL_OUT, [(driver.alloc(struct.pack("<IHH", 1, event, 1)), 8, False)])
        driver.wait_used(CONTROL_OUT)
    return driver


def test_a_buffer_longer_than_a_character_device_write_goes_out_whole(serial):
    serial.submit(PORT1_TX, [(serial.alloc(b"hello"), 5, False)])
    serial.wait_used(PORT1_TX)
    # 3 GiB of RAM in one descriptor: written in pieces, rather than as a negative length again and again.
    serial.submit(PORT1_TX, [(RAM + (512 << 20), 0xc000_0000, False)])
    serial.wait_used(PORT1_TX)
    serial.submit(PORT1_TX, [(serial.alloc(b"again"), 5, False)])
    serial.wait_used(PORT1_TX)


@pytest.mark.parametrize("transport", ["mmio", "pci"])
def test_a_control_message_cut_to_the_guests_buffer_tells_what_fit(launch, transport):
    name = b"org.zova.a-port-with-a-long-name"
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -chardev file,id=c0,path=/dev/null",
                device_options(transport, "serial"), f"-device virtserialport,chardev=c0,nr=1,name={name.decode()}",
                ztest=True)
    driver = Virtio(vm.ztest, transport, 3, CONTROL_OUT + 1, VERSION_1 | MULTIPORT, queue_size=8)

    def control(event, room):
        answer = driver.alloc(room)
        driver.submit(CONTROL_IN, [(answer, room, True)])
        driver.submit(CONTROL_OUT, [(driver.alloc(struct.pack("<IHH", 1, event, 1)), 8, False)])
        driver.wait_used(CONTROL_OUT)
        _, written = driver.wait_used(CONTROL_IN)
        return written, driver.z.read(answer, room)

    assert control(DEVICE_READY, 8) == (8, struct.pack("<IHH", 1, PORT_ADD, 1))
    # The port's name does not fit in 16 bytes: the guest has the first 16 and is told so.
    assert control(PORT_READY, 16) == (16, struct.pack("<IHH", 1, PORT_NAME, 1) + name[:8])


BUFFER = 64 << 20
BUFFERS = 8  # Half a GiB that the guest has untouched: the host's pages of it are shared zeroes.


def queued(peer):
    """The bytes waiting for the peer to read them."""
    count = array.array("i", [0])
    fcntl.ioctl(peer, termios.FIONREAD, count)
    return count[0]


def test_a_port_whose_peer_does_not_read_holds_the_guests_buffers_and_none_of_its_own(launch, tmp_path):
    # A back end that takes no more throttles the port: what the guest still sends waits in its own buffers, which
    # it does not get back, and the host copies none of it. Once the peer reads, all of it arrives.
    path = str(tmp_path / "port")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    vm = launch("-M virt -cpu cortex-a57 -m 1G -nodefaults", f"-chardev socket,id=c0,path={path}",
                device_options("pci", "serial"), "-device virtserialport,chardev=c0,nr=1", ztest=True)
    peer, _ = listener.accept()
    listener.close()
    driver = Virtio(vm.ztest, "pci", 3, PORT1_TX + 1, VERSION_1 | MULTIPORT, queue_size=8)
    for event in (PORT_READY, PORT_OPEN):
        driver.submit(CONTROL_OUT, [(driver.alloc(struct.pack("<IHH", 1, event, 1)), 8, False)])
        driver.wait_used(CONTROL_OUT)
    before = vm.peak_memory()
    for n in range(BUFFERS):
        driver.offer(PORT1_TX, [(RAM + (256 << 20) + n * BUFFER, BUFFER, False)])
    driver.notify(PORT1_TX)
    step_until(vm.ztest, lambda: queued(peer), "the peer was sent nothing")
    for _ in range(20):
        vm.ztest.clock_step(1_000_000)
    assert driver.poll_used(PORT1_TX) is None
    assert vm.peak_memory() - before < 32 << 20, f"{(vm.peak_memory() - before) >> 20} MiB more"
    received, given_back = 0, 0
    peer.setblocking(False)

    def drain():
        nonlocal received, given_back
        try:
            while chunk := peer.recv(1 << 20):
                assert chunk.count(0) == len(chunk)
                received += len(chunk)
        except BlockingIOError:
            pass
        while driver.poll_used(PORT1_TX):
            given_back += 1
        return received == BUFFERS * BUFFER and given_back == BUFFERS

    step_until(vm.ztest, drain, "the port did not send all that the guest gave", steps=100_000)
    assert vm.peak_memory() - before < 32 << 20, f"{(vm.peak_memory() - before) >> 20} MiB more"
    peer.close()
