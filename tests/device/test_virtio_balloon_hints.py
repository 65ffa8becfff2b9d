"""The balloon's free page hints during a migration, from a driver that echoes the command id and then has nothing
more to report for a while: the device waits for the guest's next notification rather than polling its queue."""

import socket
import struct

from harness.virtio import VERSION_1, Virtio
from harness.waiting import wait_until

FREE_PAGE_HINT = 1 << 3
HINT_QUEUE = 3
USED_F_NO_NOTIFY = 1


def test_a_reporting_guest_with_nothing_queued_is_waited_for(launch, tmp_path):
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -object iothread,id=io0",
                "-device virtio-balloon-pci,free-page-hint=on,iothread=io0", ztest=True)
    balloon = Virtio(vm.ztest, "pci", 5, 4, VERSION_1 | FREE_PAGE_HINT)
    assert balloon.features & FREE_PAGE_HINT
    z = balloon.z
    # A migration to a peer that takes nothing, which stays active: its first bitmap sync asks the guest for hints,
    # with a new command id.
    peer = socket.socket(socket.AF_UNIX)
    peer.bind(str(tmp_path / "migration"))
    peer.listen(1)
    vm.zmp("migrate-set-parameters", max_bandwidth=1 << 20)
    vm.zmp("migrate", uri=f"unix:{tmp_path / 'migration'}")
    command = wait_until(lambda: (lambda i: i if i >= 0x8000_0000 else None)(z.readl(balloon.device_config + 8)),
                         "the device never asked for hints")
    # The guest echoes the id, which starts the report, and queues nothing more yet.
    balloon.submit(HINT_QUEUE, [(balloon.alloc(struct.pack("<I", command)), 4, False)])
    balloon.wait_used(HINT_QUEUE)
    used_flags = balloon.ring(HINT_QUEUE) + 0x2000
    wait_until(lambda: not z.readw(used_flags) & USED_F_NO_NOTIFY,
               "the device polls the empty queue with the guest's notifications off")
    # A free range queued now, with its notification, is taken.
    balloon.submit(HINT_QUEUE, [(balloon.alloc(0x1000), 0x1000, True)])
    balloon.wait_used(HINT_QUEUE)
    assert vm.zmp("query-migrate")["status"] == "active"
    vm.zmp("migrate_cancel")
    peer.close()
