"""Debian's Linux drives the 6300ESB watchdog on virt: opened and then left alone, it fires, and the chosen
watchdog action is carried out."""

import pytest

from harness.guests import LinuxVm, guest_image


@pytest.fixture(scope="module")
def image():
    return guest_image(modules=["i6300esb"])


def test_guest_driver_lets_the_watchdog_fire(image):
    with LinuxVm("-M virt -cpu cortex-a57 -m 512M -device i6300esb -watchdog-action pause", image=image) as vm:
        vm.run("modprobe i6300esb heartbeat=2 nowayout=0")
        assert "/dev/watchdog" in vm.run("ls /dev/watchdog*")
        # A refresh keeps it quiet; then the shell holds it open and never writes again.
        vm.run("exec 3>/dev/watchdog; echo 1 >&3")
        assert vm.zmp.wait_event("WATCHDOG", timeout=120) == {"action": "pause"}
        assert vm.zmp("query-status")["status"] == "watchdog"
