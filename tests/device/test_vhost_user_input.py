"""vhost-user-input-pci with a back end written here, driven through the test protocol: the configuration space
is the back end's, read afresh on every access."""

import socket
import struct

from harness import waiting
from harness.virtio import Virtio
from harness.waiting import wait_until
from system.test_vhost_user import GET_CONFIG, NEED_REPLY, PROTOCOL_F_CONFIG, PROTOCOL_F_REPLY_ACK, REPLY, VERSION, \
    Backend

VIRTIO_ID_INPUT = 18


class BadConfigServer(Backend):
    """Answers GET_CONFIG with a record too short to be one, and only while `broken`."""

    protocol_features = PROTOCOL_F_REPLY_ACK | PROTOCOL_F_CONFIG
    queues = 2
    broken = True

    def handle(self, conn, request, flags, payload, fds):
        if request == GET_CONFIG:
            offset, size, cflags = struct.unpack_from("<III", payload)
            if self.broken:
                return b"\0" * 4
            return struct.pack("<III", offset, size, cflags) + b"\x01" * size
        return super().handle(conn, request, flags, payload, fds)


def test_a_configuration_the_back_end_cannot_give_is_told_of_once_until_one_comes(launch, tmp_path):
    # A guest can read the configuration space in a loop: a back end that cannot answer must not make a line of
    # each read.
    server = BadConfigServer(tmp_path / "input.sock")
    try:
        vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults "
                    "-object memory-backend-memfd,id=mem,size=128M,share=on -machine memory-backend=mem "
                    f"-chardev socket,id=vui,path={tmp_path / 'input.sock'} -device vhost-user-input-pci,chardev=vui",
                    ztest=True)
        driver = Virtio(vm.ztest, "pci", VIRTIO_ID_INPUT, 2)
        z = driver.z
        for _ in range(20):
            assert z.readb(driver.device_config + 2) == 0  # what was not given reads as zero
        assert vm.output.count("Received bad msg size.") == 1
        server.broken = False
        assert z.readb(driver.device_config + 2) == 1
        server.broken = True
        for _ in range(5):
            assert z.readb(driver.device_config + 2) == 0
        assert vm.output.count("Received bad msg size.") == 2
    finally:
        server.close()


class ChangingServer(Backend):
    """Keeps the channel the device gives it for its own requests."""

    protocol_features = PROTOCOL_F_REPLY_ACK | PROTOCOL_F_CONFIG | (1 << 5)
    queues = 2
    channel = None

    def handle(self, conn, request, flags, payload, fds):
        if request == 21:  # The channel's descriptor.
            self.channel = socket.socket(fileno=fds.pop(0))
        return super().handle(conn, request, flags, payload, fds)


def test_configuration_changes_from_the_back_end_are_told_of_once(launch, tmp_path):
    # The device takes none, and a back end can send them as fast as it likes.
    server = ChangingServer(tmp_path / "input.sock")
    message = "vhost-user-input: unhandled backend config change"
    try:
        vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults "
                    "-object memory-backend-memfd,id=mem,size=128M,share=on -machine memory-backend=mem "
                    f"-chardev socket,id=vui,path={tmp_path / 'input.sock'} -device vhost-user-input-pci,chardev=vui",
                    ztest=True)
        wait_until(lambda: server.channel, "the device gave no channel")
        for _ in range(20):
            server.channel.sendall(struct.pack("<III", 2, VERSION, 0))
        server.channel.sendall(struct.pack("<III", 2, VERSION | NEED_REPLY, 0))
        reply = waiting.receive(server.channel, 20, "no answer to the last change")
        assert reply == struct.pack("<IIIQ", 2, VERSION | REPLY, 8, 1)
        wait_until(lambda: message in vm.output, lambda: vm.output)
        assert vm.output.count(message) == 1, vm.output
    finally:
        if server.channel:
            server.channel.close()
        server.close()
