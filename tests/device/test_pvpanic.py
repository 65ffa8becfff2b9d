"""pvpanic-pci on the virt board: what reads give, and the events and run states that guest writes cause."""

import pytest

from harness.pci import find_function

BAR = 0x1000_0000


def start(launch, options="", action="pause"):
    vm = launch(f"-M virt -cpu cortex-a57 -m 128M -nodefaults -d guest_errors -action panic={action} "
                f"-device pvpanic-pci{options}", ztest=True)
    z = vm.ztest
    config = find_function(z, 0x0011_1b36, "pvpanic-pci")
    assert z.readl(config + 0x08) == 0x0880_0001
    z.writel(config + 0x10, BAR)
    z.writew(config + 0x04, 0x2)
    return vm


def test_reads_give_the_supported_events(launch):
    vm = start(launch)
    assert [vm.ztest.readb(BAR + offset) for offset in (0, 1)] == [3, 3]
    vm = start(launch, ",events=1")
    assert vm.ztest.readb(BAR) == 1
    # Wider reads are made of byte reads.
    assert vm.ztest.readw(BAR) == 0x0101


def test_panic_wins_over_crash_loaded(launch):
    vm = start(launch)
    vm.ztest.writeb(BAR, 3)
    assert vm.zmp.wait_event("GUEST_PANICKED")["action"] == "pause"
    assert vm.zmp("query-status")["status"] == "guest-panicked"
    assert "Guest crash loaded" not in vm.output


def test_crash_loaded_keeps_running(launch):
    vm = start(launch, ",events=1")
    vm.ztest.writeb(BAR, 2)
    assert vm.zmp.wait_event("GUEST_CRASHLOADED")["action"] == "run"
    assert vm.zmp("query-status")["status"] == "running"


def test_unknown_event_is_reported_once(launch):
    vm = start(launch)
    vm.ztest.writeb(BAR, 4)
    vm.ztest.writeb(BAR, 0x84)
    assert vm.ztest.readb(BAR) == 3  # the writes are done
    assert vm.output.count("pvpanic: unknown event") == 1
    assert "pvpanic: unknown event 0x4." in vm.output
    assert vm.zmp("query-status")["status"] == "running"
    assert "Guest crash" not in vm.output


def test_panic_poweroff_ends_the_run(launch):
    vm = start(launch, action="shutdown")
    vm.ztest.writeb(BAR, 1)
    assert vm.wait() == 0
    assert "Guest crashed" in vm.output
