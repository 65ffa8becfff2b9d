"""The 6300ESB watchdog on the virt board: its configuration and lock registers, the unlock sequence, the two
stages, each watchdog action with its event, and saved state."""


import pytest
from harness.pci import find_function
from harness.waiting import wait_for_migration, wait_until

BAR = 0x1000_0000
CONFIG, LOCK = 0x60, 0x68
TIMER1, TIMER2, RELOAD = 0x00, 0x04, 0x0C
ENABLE, FREE_RUN, LOCKED = 0x02, 0x04, 0x01
NO_REBOOT, SCALE_1MHZ = 0x20, 0x04
UNIT_1MHZ = 32 * 30  # ns per preload unit at the 1 MHz scale


def find(z):
    return find_function(z, 0x25AB_8086, "i6300esb")


def map_bar(z):
    config = find(z)
    assert z.readl(config + 0x08) >> 8 == 0x08_8000
    z.writel(config + 0x10, BAR)
    z.writew(config + 0x04, 0x2)
    return config


def start(launch, action=None, extra=""):
    options = f" -watchdog-action {action}" if action else ""
    vm = launch(f"-M virt -cpu cortex-a57 -m 128M -nodefaults{options} -device i6300esb {extra}", ztest=True)
    return vm, map_bar(vm.ztest)


def unlock(z):
    z.writew(BAR + RELOAD, 0x80)
    z.writew(BAR + RELOAD, 0x86)


def set_preloads(z, first, second):
    unlock(z)
    z.writel(BAR + TIMER1, first)
    unlock(z)
    z.writel(BAR + TIMER2, second)


def arm(z, config, first, second, lock=ENABLE, scale=SCALE_1MHZ, config_bits=0):
    z.writew(config + CONFIG, scale | config_bits)
    set_preloads(z, first, second)
    z.writeb(config + LOCK, lock)


def watchdog_events(vm):
    vm.zmp("query-status")  # a round trip collects the events sent before it
    return [e for e in vm.zmp.events if e["event"] == "WATCHDOG"]


def test_configuration_and_lock_registers(launch):
    vm, config = start(launch)
    z = vm.ztest
    assert z.readw(config + CONFIG) == 0
    assert z.readb(config + LOCK) == 0
    # Only the reboot, scale and interrupt type bits are kept.
    z.writew(config + CONFIG, 0xFFFF)
    assert z.readw(config + CONFIG) == NO_REBOOT | SCALE_1MHZ | 0x11
    z.writew(config + CONFIG, 0)
    z.writeb(config + LOCK, 0xFF & ~LOCKED)
    assert z.readb(config + LOCK) == FREE_RUN | ENABLE
    # Once locked, the register keeps its value, the enable bit too, until the device is reset.
    z.writeb(config + LOCK, ENABLE | LOCKED)
    assert z.readb(config + LOCK) == ENABLE | LOCKED
    z.writeb(config + LOCK, 0)
    assert z.readb(config + LOCK) == ENABLE | LOCKED
    vm.zmp("system_reset")
    vm.zmp.wait_event("RESET")
    config = map_bar(z)
    assert (z.readw(config + CONFIG), z.readb(config + LOCK)) == (0, 0)
    # The BAR: reads give 0 but for the reload register's previous-reboot flag, clear from the start.
    assert [z.readl(BAR + offset) for offset in (0, 4, 8, 12)] == [0, 0, 0, 0]
    assert z.readw(BAR + RELOAD) == 0


def test_two_stages_then_reset(launch):
    vm, config = start(launch)
    z = vm.ztest
    # Preloads keep 20 bits: these are 3 and 5 units.
    arm(z, config, 0xFFF0_0003, 0x0010_0005)
    z.clock_step(3 * UNIT_1MHZ - 1)
    assert "APIC 1 INT 10" not in vm.output
    z.clock_step(1)
    assert "i6300esb_timer_expired: I would send APIC 1 INT 10 here if I knew how (XXX)\n" in vm.output
    z.clock_step(5 * UNIT_1MHZ - 1)
    assert watchdog_events(vm) == []
    z.clock_step(1)
    assert vm.zmp.wait_event("WATCHDOG") == {"action": "reset"}
    vm.zmp.wait_event("RESET", reason="guest-reset")
    # The device came back disabled and says that it caused the reboot, until the guest acknowledges that.
    config = map_bar(z)
    assert z.readb(config + LOCK) == 0
    assert z.readw(BAR + RELOAD) == 0x1200
    z.writew(BAR + RELOAD, 1 << 9)  # without the unlock sequence: ignored
    assert z.readw(BAR + RELOAD) == 0x1200
    unlock(z)
    z.writew(BAR + RELOAD, 1 << 12)
    assert z.readw(BAR + RELOAD) == 0


@pytest.mark.parametrize("action", ["pause", "debug", "none", "shutdown", "poweroff", "inject-nmi"])
def test_each_action_with_its_event(launch, action):
    vm, config = start(launch, action)
    z = vm.ztest
    arm(z, config, 1, 1)
    z.clock_step(UNIT_1MHZ)
    if action == "poweroff":
        # The process ends in the middle of the step, before it can answer.
        z.send(f"clock_step {UNIT_1MHZ}\n".encode())
        assert vm.wait() == 0
        return
    z.clock_step(UNIT_1MHZ)
    assert vm.zmp.wait_event("WATCHDOG") == {"action": action}
    if action == "pause":
        assert vm.zmp("query-status")["status"] == "watchdog"
    if action == "shutdown":
        vm.zmp.wait_event("POWERDOWN")
    if action == "debug":
        assert "watchdog: timer fired\n" in vm.output
    # The device was reset after the action: disabled, with the flag set.
    assert z.readb(config + LOCK) == 0
    assert z.readw(BAR + RELOAD) == 0x1200


def test_unlock_sequence_guards_one_write(launch):
    vm, config = start(launch, "none")
    z = vm.ztest
    arm(z, config, 4, 4)
    # 0x86 alone does not unlock, so the preload stays at 4 units.
    z.writew(BAR + RELOAD, 0x86)
    z.writel(BAR + TIMER2, 100)
    # A reload restarts stage 1; a second one without a new unlock is ignored.
    z.clock_step(2 * UNIT_1MHZ)
    unlock(z)
    z.writew(BAR + RELOAD, 0x100)
    z.clock_step(2 * UNIT_1MHZ)
    z.writew(BAR + RELOAD, 0x100)
    z.clock_step(2 * UNIT_1MHZ - 1)
    assert "APIC 1 INT 10" not in vm.output
    z.clock_step(1)
    assert "APIC 1 INT 10" in vm.output
    z.clock_step(4 * UNIT_1MHZ - 1)
    assert watchdog_events(vm) == []
    z.clock_step(1)
    assert vm.zmp.wait_event("WATCHDOG") == {"action": "none"}


def test_reboot_disabled_ends_stage_two_silently_or_runs_freely(launch):
    vm, config = start(launch)
    z = vm.ztest
    arm(z, config, 1, 1, config_bits=NO_REBOOT)
    z.clock_step(2 * UNIT_1MHZ)
    assert watchdog_events(vm) == []
    assert vm.output.count("APIC 1 INT 10") == 1
    z.clock_step(10 * UNIT_1MHZ)
    assert vm.output.count("APIC 1 INT 10") == 1  # nothing further
    assert z.readw(BAR + RELOAD) == 0
    assert z.readb(config + LOCK) == ENABLE

    # Free-running, stage 1 starts again after stage 2.
    z.writeb(config + LOCK, 0)
    arm(z, config, 1, 1, lock=ENABLE | FREE_RUN, config_bits=NO_REBOOT)
    z.clock_step(2 * UNIT_1MHZ)
    z.clock_step(UNIT_1MHZ)
    assert vm.output.count("APIC 1 INT 10") == 3
    assert watchdog_events(vm) == []


@pytest.mark.parametrize("scale, unit", [(SCALE_1MHZ, UNIT_1MHZ), (0, 2**15 * 30)])
def test_a_zero_preload_lasts_one_unit(launch, scale, unit):
    # Free-running with reboot disabled, a stage of no length would expire again at the same instant for ever.
    vm, config = start(launch)
    z = vm.ztest
    arm(z, config, 0, 0, lock=ENABLE | FREE_RUN, scale=scale, config_bits=NO_REBOOT)
    z.clock_step(unit - 1)
    assert "APIC 1 INT 10" not in vm.output
    z.clock_step(1)
    assert vm.output.count("APIC 1 INT 10") == 1
    z.clock_step(2 * unit)
    assert vm.output.count("APIC 1 INT 10") == 2
    assert watchdog_events(vm) == []


def test_the_default_scale_is_slow(launch):
    vm, config = start(launch, "none")
    z = vm.ztest
    z.writeb(config + LOCK, ENABLE)
    stage = 0xFFFFF * 2**15 * 30  # about 1031 s
    z.clock_step(stage - 1)
    assert "APIC 1 INT 10" not in vm.output
    z.clock_step(1)
    assert "APIC 1 INT 10" in vm.output
    z.clock_step(stage)
    assert vm.zmp.wait_event("WATCHDOG") == {"action": "none"}


def test_saved_state_keeps_the_running_stage(launch, tmp_path):
    base = "-M virt -cpu cortex-a57 -m 128M -nodefaults -watchdog-action none -device i6300esb"
    source = launch(base, ztest=True)
    z = source.ztest
    config = map_bar(z)
    arm(z, config, 2, 7, config_bits=0x10)
    deadline_ns = z.clock_step(2 * UNIT_1MHZ + 3 * UNIT_1MHZ) + 4 * UNIT_1MHZ  # three units into stage 2
    stream = tmp_path / "stream"
    source.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_for_migration(source, timeout=60)
    destination = launch(base, f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", "the load never ended", timeout=60)
    if destination.zmp("query-status")["status"] != "running":
        destination.zmp("cont")
    z = destination.ztest
    config = find(z)
    assert z.readw(config + CONFIG) == SCALE_1MHZ | 0x10
    assert z.readb(config + LOCK) == ENABLE
    # The clock of the test protocol starts again at 0, but the deadline came along.
    while not watchdog_events(destination):
        now = z.clock_step()
        assert now <= deadline_ns
    assert now == deadline_ns
    assert destination.zmp.wait_event("WATCHDOG") == {"action": "none"}
    assert z.readw(BAR + RELOAD) == 0x1200


def fire(z, config):
    arm(z, config, 1, 1)
    z.clock_step(UNIT_1MHZ)
    z.clock_step(UNIT_1MHZ)


def test_the_monitor_chooses_the_action(launch):
    vm, config = start(launch)
    z = vm.ztest
    vm.zmp("watchdog-set-action", action="debug")
    # set-action changes the watchdog's action only when it names one.
    vm.zmp("set-action", reboot="reset")
    fire(z, config)
    assert vm.zmp.wait_event("WATCHDOG") == {"action": "debug"}
    # Two expiries within a second both act; the monitor holds back the second event until the second is over
    # (on the guest's clock under the test protocol).
    fire(z, config)
    assert vm.output.count("watchdog: timer fired\n") == 2
    assert watchdog_events(vm) == []
    z.clock_step(1_000_000_000)
    assert vm.zmp.wait_event("WATCHDOG") == {"action": "debug"}
    vm.zmp("set-action", watchdog="none")
    fire(z, config)
    z.clock_step(1_000_000_000)
    assert vm.zmp.wait_event("WATCHDOG") == {"action": "none"}
    # The human monitor's word is taken in any case; an unknown one changes nothing.
    vm.zmp.human("watchdog_action PAUSE")
    vm.zmp.human("watchdog_action nonsense")
    z.clock_step(2_000_000_000)  # past the monitor's window: the stopped machine's clock would not end it
    fire(z, config)
    assert vm.zmp.wait_event("WATCHDOG") == {"action": "pause"}
    assert vm.zmp("query-status")["status"] == "watchdog"
