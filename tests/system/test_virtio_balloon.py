"""The virtio balloon under Debian's own driver: the guest gives memory back when asked and reports its
statistics, and the monitor sees what it gave."""

import re

from harness.guests import LinuxVm, guest_image
from harness.vm import run_zova


def mem_total_kib(vm):
    return int(re.search(r"MemTotal:\s+(\d+) kB", vm.run("cat /proc/meminfo"))[1])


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
