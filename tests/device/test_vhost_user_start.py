"""Devices whose vhost-user back end cannot start: the guest tries again at each start of its driver, and the
reason is told of once, not at each try."""

import importlib.util
import os
import pathlib
import struct

import pytest

from harness.virtio import VERSION_1, Virtio
from harness.waiting import wait_until

_spec = importlib.util.spec_from_file_location(
    "vhost_user_back_ends", pathlib.Path(__file__).parent.parent / "system" / "test_vhost_user.py")
_back_ends = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_back_ends)

MEMORY = "-M virt -cpu cortex-a57 -m 128M -nodefaults " \
         "-object memory-backend-memfd,id=mem,size=128M,share=on -machine memory-backend=mem"


class Refusing:
    """Refuses the guest's memory, so the back end can never start."""

    def __init__(self, path):
        self.refused = 0
        super().__init__(path)

    def handle(self, conn, request, flags, payload, fds):
        if request == _back_ends.SET_MEM_TABLE:
            for fd in fds:
                os.close(fd)
            self.refused += 1
            return struct.pack("<Q", 1) if flags & _back_ends.NEED_REPLY else None
        if request == _back_ends.GET_CONFIG:
            offset, size, cflags = struct.unpack_from("<III", payload)
            return struct.pack("<III", offset, size, cflags) + struct.pack("<Q", 3)[:size].ljust(size, b"\0")
        return super().handle(conn, request, flags, payload, fds)


class RefusingNet(Refusing, _back_ends.NetPeer):
    pass


class RefusingVsock(Refusing, _back_ends.Backend):
    protocol_features = _back_ends.PROTOCOL_F_REPLY_ACK | _back_ends.PROTOCOL_F_CONFIG
    queues = 2


class RefusingRng(Refusing, _back_ends.Backend):
    queues = 1


class RefusingInput(RefusingVsock):
    pass


class RefusingScsi(Refusing, _back_ends.Backend):
    queues = 3


@pytest.mark.parametrize("back_end_class, device, device_id, queues, messages", [
    pytest.param(RefusingNet, "-netdev vhost-user,id=n0,chardev=c0 -device virtio-net-pci,netdev=n0", 1, 2,
                 ["unable to start vhost net", "vhost_set_mem_table failed"], id="net"),
    pytest.param(RefusingVsock, "-device vhost-user-vsock-pci,chardev=c0", 19, 3,
                 ["Error starting vhost", "vhost_set_mem_table failed"], id="vsock"),
    pytest.param(RefusingRng, "-device vhost-user-rng-pci,chardev=c0", 4, 1,
                 ["Error starting vhost-user-rng", "vhost_set_mem_table failed"], id="rng"),
    pytest.param(RefusingInput, "-device vhost-user-input-pci,chardev=c0", 18, 2,
                 ["Error start vhost dev", "vhost_set_mem_table failed"], id="input"),
    pytest.param(RefusingScsi, "-device vhost-user-scsi-pci,chardev=c0", 8, 3,
                 ["Error start vhost dev", "vhost_set_mem_table failed"], id="scsi"),
])
def test_a_back_end_that_cannot_start_is_told_of_once(launch, tmp_path, back_end_class, device, device_id, queues,
                                                      messages):
    socket_path = tmp_path / "vu.sock"
    back_end = back_end_class(socket_path)
    try:
        vm = launch(MEMORY, f"-chardev socket,id=c0,path={socket_path} {device}", ztest=True)
        driver = Virtio(vm.ztest, "pci", device_id, queues, VERSION_1, queue_size=4)
        for _ in range(9):
            driver.start(VERSION_1)
        wait_until(lambda: back_end.refused >= 10, lambda: f"{back_end.refused} starts tried")
        for message in messages:
            wait_until(lambda: message in vm.output, lambda: vm.output[-3000:])
            assert vm.output.count(message) == 1, vm.output[-3000:]
        # The status is the driver's, but for the SCSI adapter, which breaks when it cannot start and says so:
        # its driver, which has just set DRIVER_OK, hears of it by the configuration interrupt.
        breaks = back_end_class is RefusingScsi
        assert bool(driver.status() & 0x40) == breaks
        assert bool(vm.ztest.readb(driver.isr) & 2) == breaks
    finally:
        back_end.close()


class GpioBackEnd(_back_ends.Backend):
    """A GPIO controller's back end that comes back without protocol features after its first connection, as one
    restarted from an older build would: its rings run from their kicks."""
    protocol_features = _back_ends.PROTOCOL_F_REPLY_ACK | _back_ends.PROTOCOL_F_CONFIG
    queues = 2

    def __init__(self, path):
        self.kicks_after_restart = 0
        super().__init__(path)

    def handle(self, conn, request, flags, payload, fds):
        if request == _back_ends.GET_CONFIG:
            offset, size, cflags = struct.unpack_from("<III", payload)
            return struct.pack("<III", offset, size, cflags) + struct.pack("<HHI", 8, 0, 0)[:size].ljust(size, b"\0")
        if request == _back_ends.SET_VRING_KICK and self.connections > 1:
            self.kicks_after_restart += 1
        return super().handle(conn, request, flags, payload, fds)


def test_a_gpio_back_end_without_protocol_features_starts(launch, tmp_path):
    socket_path = tmp_path / "vu.sock"
    back_end = GpioBackEnd(socket_path)
    try:
        vm = launch(MEMORY, f"-chardev socket,id=c0,path={socket_path},reconnect=1 "
                    "-device vhost-user-gpio-pci,chardev=c0", ztest=True)
        back_end.features = _back_ends.F_VERSION_1
        back_end.drop_connection()
        back_end.wait_for_connection(2)
        driver = Virtio(vm.ztest, "pci", 41, 2, VERSION_1, queue_size=4)
        # Each start hands both rings over, and the stop before the next takes them back.
        for _ in range(3):
            driver.start(VERSION_1)
        wait_until(lambda: back_end.kicks_after_restart >= 6,
                   lambda: f"{back_end.kicks_after_restart} rings handed over, {back_end.connections} connections; "
                           f"{vm.output[-3000:]}")
        assert back_end.connections == 2, vm.output[-3000:]
        assert "Failed to start vrings" not in vm.output
        assert not driver.status() & 0x40
    finally:
        back_end.close()


class OldNetPeer(_back_ends.NetPeer):
    """A network back end without protocol features, whose rings run from their kicks."""
    features = _back_ends.F_VERSION_1

    def __init__(self, path):
        self.kicks = 0
        super().__init__(path)

    def handle(self, conn, request, flags, payload, fds):
        if request == _back_ends.SET_VRING_KICK:
            self.kicks += 1
        return super().handle(conn, request, flags, payload, fds)


def test_a_net_back_end_without_protocol_features_starts(launch, tmp_path):
    socket_path = tmp_path / "vu.sock"
    back_end = OldNetPeer(socket_path)
    try:
        vm = launch(MEMORY, f"-chardev socket,id=c0,path={socket_path} "
                    "-netdev vhost-user,id=n0,chardev=c0 -device virtio-net-pci,netdev=n0", ztest=True)
        driver = Virtio(vm.ztest, "pci", 1, 2, VERSION_1, queue_size=4)
        # Each start hands both rings over, and the stop before the next takes them back.
        for _ in range(3):
            driver.start(VERSION_1)
        wait_until(lambda: back_end.kicks >= 6 or "unable to start vhost net" in vm.output,
                   lambda: f"{back_end.kicks} rings handed over; {vm.output[-3000:]}")
        assert "unable to start vhost net" not in vm.output, vm.output[-3000:]
        assert back_end.connections == 1, vm.output[-3000:]
        assert not driver.status() & 0x40
    finally:
        back_end.close()
