"""virtio-blk through the test protocol: the requests that the disk's error policy holds back for a retry."""

import json
import shlex
import struct

from device.test_virtio_iothread_unplug import BUS, bring_up_port, eject
from harness.virtio import MMIO_BASE, MMIO_COUNT, MMIO_SIZE, NEEDS_RESET, RINGS, Virtio
from harness.waiting import step_until

BLK_OUT, BLK_OK = 1, 0


class SecondDriver(Virtio):
    """A driver whose rings lie apart from those of the first one."""

    def ring(self, q):
        return RINGS + 0x10_0000 + q * 0x4000


def test_a_write_held_by_the_error_policy_lets_its_buffers_go_with_an_unplug(launch, tmp_path):
    """A write whose data lies in another device's register window, which taking it mapped through the process's one
    bounce buffer, fails with werror=stop and is held for a retry; the disk is unplugged before the machine runs
    again. The held request goes with the disk, and its mapping too: another disk's write from registers moves."""
    image = tmp_path / "disk.raw"
    image.write_bytes(bytes(1 << 20))
    failing = json.dumps({"driver": "blkdebug", "node-name": "d0", "image": {"driver": "file", "filename": str(image)},
                          "inject-error": [{"event": "none", "iotype": "write", "once": True, "immediately": True}]})
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults -global virtio-mmio.force-legacy=false",
                f"-blockdev {shlex.quote(failing)} -blockdev driver=null-co,size=1048576,node-name=n1",
                "-device pcie-root-port,id=rp,chassis=1 -device virtio-blk-pci,id=disk,bus=rp,drive=d0,werror=stop",
                "-device virtio-blk-device,drive=n1", ztest=True)
    z = vm.ztest
    bring_up_port(z)
    held = Virtio(z, "pci", 2, 1, bus=BUS)
    other = SecondDriver(z, "mmio", 2, 1)
    other.buffer += 0x10_0000
    window = next(base for base in (MMIO_BASE + i * MMIO_SIZE for i in range(MMIO_COUNT)) if z.readl(base + 8) == 0)

    def write_from_registers(driver):
        status = driver.alloc(1)
        driver.submit(0, [(driver.alloc(struct.pack("<IIQ", BLK_OUT, 0, 0)), 16, False), (window, 512, False),
                          (status, 1, True)])
        return status

    write_from_registers(held)
    step_until(z, lambda: vm.zmp("query-status")["status"] == "io-error", "the write did not stop the machine")
    assert held.poll_used(0) is None
    vm.zmp("device_del", id="disk")
    eject(z)
    vm.zmp.wait_event("DEVICE_DELETED", device="disk")
    vm.zmp("cont")
    status = write_from_registers(other)
    other.wait_used(0)
    assert z.read(status, 1)[0] == BLK_OK
    assert not other.status() & NEEDS_RESET
