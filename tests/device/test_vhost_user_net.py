"""A virtio-net card whose vhost-user peer cannot take the data path: the card keeps it, and the guest, which
tries again at each start of the driver, is not told the reason each time."""

import importlib.util
import os
import pathlib
import struct

from harness.virtio import VERSION_1, Virtio
from harness.waiting import wait_until

_spec = importlib.util.spec_from_file_location(
    "vhost_user_back_ends", pathlib.Path(__file__).parent.parent / "system" / "test_vhost_user.py")
_back_ends = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_back_ends)

MEMORY = "-M virt -cpu cortex-a57 -m 128M -nodefaults " \
         "-object memory-backend-memfd,id=mem,size=128M,share=on -machine memory-backend=mem"
FAILED = "unable to start vhost net"


class RefusingNet(_back_ends.NetPeer):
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
        return super().handle(conn, request, flags, payload, fds)


def test_a_back_end_that_cannot_start_is_told_of_once(launch, tmp_path):
    socket_path = tmp_path / "vu.sock"
    back_end = RefusingNet(socket_path)
    try:
        vm = launch(MEMORY, f"-chardev socket,id=c0,path={socket_path} -netdev vhost-user,id=n0,chardev=c0 "
                    "-device virtio-net-pci,netdev=n0", ztest=True)
        driver = Virtio(vm.ztest, "pci", 1, 2, VERSION_1)
        for _ in range(9):
            driver.start(VERSION_1)
        wait_until(lambda: back_end.refused >= 10, lambda: f"{back_end.refused} starts tried")
        wait_until(lambda: FAILED in vm.output, lambda: vm.output[-3000:])
        # The card serves its queues itself: the driver's status is unharmed.
        assert not driver.status() & 0x40
        assert vm.output.count(FAILED) == 1, vm.output[-3000:]
        assert vm.output.count("vhost_set_mem_table failed") == 1, vm.output[-3000:]
    finally:
        back_end.close()
