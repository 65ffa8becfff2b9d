"""The virtio balloon under Debian's own driver: the guest gives memory back when asked and reports its
statistics, and the monitor sees what it gave."""

import re
import socket

from harness.guests import LinuxVm, guest_image
from harness.vm import run_zova
from harness.waiting import wait_until


def mem_total_kib(vm):
    return int(re.search(r"MemTotal:\s+(\d+) kB", vm.run("cat /proc/meminfo"))[1])


def mem_free_kib(vm):
    return int(re.search(r"MemFree:\s+(\d+) kB", vm.run("cat /proc/meminfo"))[1])


def test_balloon_takes_memory_and_reports_statistics():
    image = guest_image(modules=["virtio_pci", "virtio_balloon"])
    with LinuxVm("-M virt -cpu cortex-a57 -m 512M -device virtio-balloon-pci,id=balloon0,guest-stats-polling-interval=1", image=image) as vm:
        assert vm.zmp("query-balloon")["actual"] == 512 << 20
        before = mem_total_kib(vm)
        vm.zmp("balloon", value=384 << 20)
        event = vm.zmp.wait_event("BALLOON_CHANGE", actual=384 << 20, timeout=60)
        assert event["actual"] == 384 << 20
        assert vm.zmp("query-balloon")["actual"] == 384 << 20
        assert before - mem_total_kib(vm) == 128 << 10
        # And back.
        vm.zmp("balloon", value=512 << 20)
        vm.zmp.wait_event("BALLOON_CHANGE", actual=512 << 20, timeout=60)
        assert mem_total_kib(vm) == before

        # Statistics are polled every second meanwhile; the guest keeps answering.
        vm.run("sleep 3")
        assert vm.zmp("query-balloon")["actual"] == 512 << 20


def test_second_balloon_is_refused():
    result = run_zova("-M virt -display none -nodefaults -device virtio-balloon-pci -device virtio-balloon-pci")
    assert result.returncode != 0
    assert "Only one balloon device is supported" in result.stderr


BOUND = "ls /sys/bus/virtio/drivers/virtio_balloon | grep -q '^virtio' && echo bound || echo gone"


def test_a_balloon_is_unplugged_as_its_guest_ends_a_report_of_free_pages(tmp_path):
    """A migration's round asks the guest for its free pages, which its driver takes and hands to the balloon's
    IOThread until the round ends. No device is unplugged during a migration: the balloon is unplugged at once when
    the migration is cancelled, while the driver may still be giving pages back and the IOThread taking the last
    hints. The unplug ends, the guest has its pages back and goes on."""
    image = guest_image(modules=["virtio_pci", "virtio_balloon"])
    args = ("-M virt -cpu cortex-a57 -m 512M -object iothread,id=io0 -device pcie-root-port,id=rp,chassis=1,slot=1 "
            "-device virtio-balloon-pci,id=balloon0,bus=rp,free-page-hint=on,iothread=io0")
    # A peer that takes nothing: the migration stays in its first round.
    peer = socket.socket(socket.AF_UNIX)
    peer.bind(str(tmp_path / "migration"))
    peer.listen(1)
    with LinuxVm(args, image=image) as vm:
        assert vm.run(BOUND) == "bound"
        before = mem_free_kib(vm)
        vm.zmp("migrate-set-parameters", max_bandwidth=1 << 20)
        vm.zmp("migrate", uri=f"unix:{tmp_path / 'migration'}")
        # The driver holds the pages it hinted until the round ends.
        wait_until(lambda: mem_free_kib(vm) < before // 2, lambda: f"the guest hinted no pages: {before} kB free "
                   f"before, {mem_free_kib(vm)} kB now", timeout=120, interval=0.1)
        vm.zmp("migrate_cancel")
        wait_until(lambda: vm.zmp("query-migrate")["status"] == "cancelled", "the migration never ended",
                   timeout=60, interval=0.01)
        vm.zmp("device_del", id="balloon0")
        vm.zmp.wait_event("DEVICE_DELETED", device="balloon0", timeout=60)
        vm.run_until(f"[ $(awk '/^MemFree:/ {{print $2}}' /proc/meminfo) -gt {before * 3 // 4} ]",
                     "the guest never got its hinted pages back", timeout=60)
        assert vm.run(BOUND) == "gone"
    peer.close()
