"""Sweeps over everything the program offers: each machine starts and stops, each device type describes itself
and is plugged with its defaults, and each command runs with what it needs. Whatever fails must fail with a
message, never by ending the process."""

import itertools
import os
import random
import re
import subprocess

import pytest
from harness import Vm, ZmpError, run_zova
from harness.vm import ZOVA
from harness.waiting import wait_until

# Commands that end or stop the machine, wait for the guest, or that need the outside world.
LEFT_OUT = {"quit", "system_powerdown", "system_reset", "system_wakeup", "stop", "cont", "x-exit-preconfig",
            "migrate", "migrate-incoming", "migrate-recover", "migrate-pause", "migrate_cancel", "snapshot-save",
            "snapshot-load", "snapshot-delete", "dump-guest-memory", "inject-nmi", "xen-save-devices-state",
            "xen-load-devices-state", "xen-set-replication", "xen-colo-do-checkpoint",
            "human-monitor-command", "nbd-server-start", "x-colo-lost-heartbeat", "calc-dirty-rate",
            "set-vcpu-dirty-limit", "cancel-vcpu-dirty-limit", "replay-seek", "replay-break", "screendump",
            "display-reload", "display-update", "memsave", "pmemsave", "dumpdtb", "getfd", "closefd", "add_client",
            "add-fd", "remove-fd", "transaction", "blockdev-create", "x-blockdev-amend"}


# Sweeps that take longer than a change's checks should, and have found nothing that the others miss: ZOVA_LONG_SWEEPS=1.
LONG_SWEEPS = pytest.mark.skipif(not os.environ.get("ZOVA_LONG_SWEEPS"), reason="a long sweep: ZOVA_LONG_SWEEPS=1")


def machine_names():
    listing = subprocess.run([ZOVA, "-M", "help"], capture_output=True, text=True, check=True).stdout
    return [line.split()[0] for line in listing.splitlines()[1:] if line.strip()]


def ended_by_a_signal(result):
    return result.returncode < 0 or result.returncode > 128 or "Assertion" in result.stderr


@pytest.mark.parametrize("machine", machine_names())
def test_each_machine_starts_and_stops(machine):
    result = run_zova(f"-M {machine} -display none -nodefaults -S -zmp stdio",
                      input='{"execute": "zmp_capabilities"}\n{"execute": "quit"}\n', timeout=60)
    assert not ended_by_a_signal(result), result.stderr[-2000:]
    # Boards that need more than this (a CPU they cannot have, a missing image) say why.
    assert result.returncode == 0 or result.stderr.startswith("zova: "), result.stderr[-2000:]


# RAM sizes that a board may not be able to use: none at all, the least that -m gives (8 KiB, for "1b"), one MiB
# (a bare number counts in MiB) and more than any board here models.
ODD_RAM_SIZES = ["0", "0k", "1b", "1", "40G"]

# Boards with a RAM size limit of their own: a size beyond it, and what they say. Limits above what the host can
# allocate are left out, since the allocation fails first.
RAM_LIMITS = [
    ("virt", "0", "Invalid RAM size 0: this machine needs RAM, give its size with -m"),
    ("vexpress-a9", "2G", "vexpress-a9: cannot model more than 1GB RAM"),
    ("versatilepb", "512M", "versatilepb: memory size must not exceed 256MB"),
    ("xilinx-zynq-a9", "3G", "RAM size more than 2 GiB is not supported"),
    ("sabrelite", "4G", "RAM size 100000000 above max supported (f0000000)"),
    ("mcimx7d-sabre", "3G", "RAM size c0000000 above max supported (80000000)"),
    ("kzm", "1G", "RAM size more than 512 MiB is not supported"),
    ("npcm750-evb", "64M", "npcm7xx_gcr_realize: unsupported DRAM size 64 MiB"),
    ("ast2500-evb", "64M", "Invalid RAM size 64 MiB"),
    ("raspi3b", "512M", "Invalid RAM size, should be 1 GiB"),
    ("mps2-an385", "32M", "Invalid RAM size, should be 16 MiB"),
    ("n800", "64M", "Invalid RAM size, should be 128 MiB"),
    ("collie", "256M", "Invalid RAM size, should be 512 MiB"),
]


@pytest.mark.parametrize("size", ODD_RAM_SIZES)
def test_each_machine_takes_a_ram_size_or_says_why_not(size):
    """A board that cannot use the size ends with a message of its own, never by a signal. Boards whose memories are
    fixed on the chip take any size and start."""
    for machine in machine_names():
        result = run_zova(f"-M {machine} -m {size} -display none -nodefaults -S -zmp stdio",
                          input='{"execute": "zmp_capabilities"}\n{"execute": "quit"}\n', timeout=60)
        assert not ended_by_a_signal(result), f"{machine} -m {size}: {result.stderr[-2000:]}"
        assert result.returncode == 0 or "zova: " in result.stderr, f"{machine} -m {size}: {result.stderr[-2000:]}"


@pytest.mark.parametrize("machine,size,message", RAM_LIMITS)
def test_a_board_refuses_ram_beyond_its_limits(machine, size, message):
    result = run_zova(f"-M {machine} -m {size} -display none -nodefaults -S", timeout=60)
    assert result.returncode == 1, result.stderr[-2000:]
    assert "zova: " + message in result.stderr


@pytest.fixture(scope="module")
def virt():
    with Vm("-M virt -cpu cortex-a57 -m 256M -nodefaults -S -device pcie-root-port,id=rp,chassis=1",
            zmp="stdio") as vm:
        yield vm


def device_types(vm):
    return sorted(entry["name"] for entry in vm.zmp("zom-list-types", implements="device", abstract=False))


def user_device_names():
    listing = subprocess.run([ZOVA, "-device", "help"], capture_output=True, text=True, check=True).stdout
    return re.findall(r'^name "([^"]+)"', listing, re.M)


def device_option(name):
    """The type's name as the first word of -device, where a comma of the name is written twice."""
    return name.replace(",", ",,")


def test_each_device_type_describes_itself(virt):
    types = device_types(virt)
    assert "virtio-blk-pci" in types
    for name in types:
        virt.zmp("device-list-properties", typename=name)
        virt.zmp.human(f"device_add {name},help")
    assert virt.zmp("query-status")["status"] == "prelaunch"


@pytest.mark.parametrize("name", user_device_names())
def test_each_device_plugs_with_its_defaults_or_says_why_not(name):
    result = run_zova(f"-M virt -cpu cortex-a57 -m 256M -display none -nodefaults -S -device {device_option(name)} -zmp stdio",
                      input='{"execute": "zmp_capabilities"}\n{"execute": "quit"}\n', timeout=60)
    assert not ended_by_a_signal(result), result.stderr[-2000:]
    assert result.returncode == 0 or result.stderr.startswith("zova: "), result.stderr[-2000:]


def stop_and_go_on(vm):
    vm.zmp("stop")
    vm.zmp("cont")


def test_each_device_is_added_and_removed_or_refused_with_an_error():
    """Hot-plugged into a running machine with a free root port, and unplugged again where that is possible. The
    machine is stopped and continued with the device in place, and reset, stopped and continued once it has gone,
    so that whatever the device registered and left behind is called; the sanitizers' build shows that as a use
    after free. A reset with the device in place would give a slot's device to the guest, which is not there to
    let it go."""
    ports = "-device pcie-root-port,id=rp0,chassis=1 -device pcie-root-port,id=rp1,chassis=2"
    removed = 0
    with Vm(f"-M virt -cpu cortex-a57 -m 256M -nodefaults {ports}", ztest=True) as vm:
        for number, name in enumerate(user_device_names()):
            for bus in ({}, {"bus": "rp1"}):
                try:
                    vm.zmp("device_add", driver=name, id=f"sweep{number}", **bus)
                except ZmpError as error:
                    assert str(error), name
                    continue
                stop_and_go_on(vm)
                try:
                    vm.zmp("device_del", id=f"sweep{number}")
                except ZmpError as error:
                    assert str(error), name
                # Without a guest to answer, a slot's device goes at once, or stays until the guest would agree.
                peripherals = {child["name"] for child in vm.zmp("zom-list", path="/machine/peripheral")}
                if f"sweep{number}" not in peripherals:
                    removed += 1
                    vm.zmp("system_reset")
                    stop_and_go_on(vm)
                break
            assert vm.zmp("query-status")["status"] == "running", name
    assert removed > 50


def peripherals(vm):
    return {child["name"] for child in vm.zmp("zom-list", path="/machine/peripheral")}


def test_each_device_is_added_in_pairs_and_again_under_the_same_id():
    """Two of each device at once, on the root bus or on two root ports; a third under an id already taken is
    refused. Once both have gone, the machine is reset and the first comes back under its old id, twice over, so
    that what the first of them left behind meets the next."""
    ports = " ".join(f"-device pcie-root-port,id=rp{n},chassis={n + 1}" for n in range(3))
    again = 0
    with Vm(f"-M virt -cpu cortex-a57 -m 256M -nodefaults {ports}", ztest=True) as vm:
        for number, name in enumerate(user_device_names()):
            for buses in (({}, {}), ({"bus": "rp1"}, {"bus": "rp2"})):
                ids = [f"pair{number}a", f"pair{number}b"]
                try:
                    vm.zmp("device_add", driver=name, id=ids[0], **buses[0])
                except ZmpError:
                    continue
                with pytest.raises(ZmpError, match="Duplicate"):
                    vm.zmp("device_add", driver=name, id=ids[0], **buses[1])
                try:
                    vm.zmp("device_add", driver=name, id=ids[1], **buses[1])
                except ZmpError as error:
                    assert str(error), name  # some devices are one to a machine
                    ids.pop()
                stop_and_go_on(vm)
                for round in range(3):
                    for device in ids:
                        try:
                            vm.zmp("device_del", id=device)
                        except ZmpError as error:
                            assert str(error), name
                    if set(ids) & peripherals(vm):
                        break
                    vm.zmp("system_reset")
                    stop_and_go_on(vm)
                    if round == 2:
                        break
                    ids = ids[:1]
                    vm.zmp("device_add", driver=name, id=ids[0], **buses[0])
                    again += 1
                    stop_and_go_on(vm)
                break
            assert vm.zmp("query-status")["status"] == "running", name
    assert again > 50


def test_each_command_runs_or_refuses_with_a_message(virt):
    schema = virt.zmp("query-zmp-schema")
    by_name = {entry["name"]: entry for entry in schema}
    commands = [entry for entry in schema if entry["meta-type"] == "command" and entry["name"] not in LEFT_OUT]
    assert len(commands) > 100
    for command in commands:
        members = by_name.get(command["arg-type"], {}).get("members", [])
        # Optional members carry a default.
        required = [member["name"] for member in members if "default" not in member]
        try:
            virt.zmp(command["name"])
            assert not required, f"{command['name']} ran without its {required}"
        except ZmpError:
            pass
        assert virt.zmp("query-status")["status"] in ("prelaunch", "paused"), command["name"]


def odd_value(type_name, by_name):
    """A value of the wrong kind for a member of type `type_name`."""
    kind = by_name.get(type_name, {}).get("json-type", "object")
    return {"string": 7, "int": "seven", "number": "seven", "boolean": "yes"}.get(kind, "odd")


def test_each_command_refuses_odd_arguments(virt):
    schema = virt.zmp("query-zmp-schema")
    by_name = {entry["name"]: entry for entry in schema}
    for command in schema:
        if command["meta-type"] != "command" or command["name"] in LEFT_OUT:
            continue
        members = by_name.get(command["arg-type"], {}).get("members", [])
        # An unknown member is refused by every command.
        with pytest.raises(ZmpError):
            virt.zmp(command["name"], **{"no-such-member": 1})
        for member in members:
            if by_name.get(member["type"], {}).get("json-type") == "value":
                continue  # takes anything
            if by_name.get(member["type"], {}).get("meta-type") == "alternate":
                continue  # takes several kinds, a string among them
            with pytest.raises(ZmpError):
                virt.zmp(command["name"], **{member["name"]: odd_value(member["type"], by_name)})
        assert virt.zmp("query-status")["status"] in ("prelaunch", "paused"), command["name"]


ODD_OF_KIND = {
    "int": [-1, -(1 << 63), (1 << 63) - 1, (1 << 64) - 1, 1 << 64, 0],
    "number": [-1e308, 1e308, -1, 0.0, 5e-324],
    "string": ["", "x" * 5000, "%s%n%x", "a\0b", "\u00e9\U0001f600", "-1"],
    "boolean": [True, False],
    "null": [None],
    "value": [-(1 << 63), "", {}, [], "x" * 5000, None],
}


def odd_of_kind(type_name, by_name, variant, depth=0):
    """A value of the right kind for type `type_name` that a command may not expect: limits of the integers,
    empty, very long and odd strings, values an enumeration does not have, empty and long arrays, and objects
    whose members are all such values. `variant` picks among them."""
    entry = by_name[type_name]
    meta = entry["meta-type"]
    if meta == "builtin":
        values = ODD_OF_KIND[entry["json-type"]]
        return values[variant % len(values)]
    if meta == "enum":
        values = entry["values"] + ["", "no-such-value"]
        return values[variant % len(values)]
    if meta == "alternate":
        return odd_of_kind(entry["members"][variant % len(entry["members"])]["type"], by_name, variant, depth)
    if meta == "array":
        if depth > 2 or variant % 3 == 0:
            return []
        if variant % 3 == 2:  # long, of values that are short
            return [odd_of_kind(entry["element-type"], by_name, 0, depth + 1) for _ in range(500)]
        return [odd_of_kind(entry["element-type"], by_name, variant + n, depth + 1) for n in range(3)]
    if depth > 3:
        return {}
    value = {member["name"]: odd_of_kind(member["type"], by_name, variant, depth + 1) for member in entry["members"]}
    for case in entry.get("variants", []):
        if case["case"] == value.get(entry["tag"]):
            value.update(odd_of_kind(case["type"], by_name, variant, depth + 1))
    return value


@LONG_SWEEPS
def test_each_command_survives_odd_values_of_the_right_kind(tmp_path):
    """Every command with each of its members given such a value, or its required members alone: it runs or
    refuses, and the machine goes on. Files that commands make go to a folder of the test's own."""
    with Vm("-M virt -cpu cortex-a57 -m 256M -nodefaults -S", zmp="stdio", cwd=tmp_path) as vm:
        schema = vm.zmp("query-zmp-schema")
        by_name = {entry["name"]: entry for entry in schema}
        for command in schema:
            if command["meta-type"] != "command" or command["name"] in LEFT_OUT:
                continue
            arguments = by_name.get(command["arg-type"], {"members": []})
            if arguments["meta-type"] != "object":
                continue
            required = [member["name"] for member in arguments["members"] if "default" not in member]
            for variant in range(8):
                value = odd_of_kind(command["arg-type"], by_name, variant)
                if variant % 2:
                    value = {name: value[name] for name in required if name in value} | (
                        {arguments["tag"]: value[arguments["tag"]]} if "tag" in arguments else {})
                try:
                    vm.zmp(command["name"], value)
                except ZmpError as error:
                    assert str(error), command["name"]
            assert vm.zmp("query-status")["status"] in ("prelaunch", "paused"), command["name"]


def test_each_machine_resets():
    for machine in machine_names():
        result = run_zova(f"-M {machine} -display none -nodefaults -S -zmp stdio",
                          input='{"execute": "zmp_capabilities"}\n{"execute": "system_reset"}\n'
                                '{"execute": "system_reset"}\n{"execute": "quit"}\n', timeout=60)
        assert not ended_by_a_signal(result), machine + ": " + result.stderr[-2000:]


def migration_status(vm, timeout=30):
    return wait_until(lambda: (status := vm.zmp("query-migrate").get("status")) in ("completed", "failed") and status,
                      lambda: f"migration still {vm.zmp('query-migrate')}", timeout, interval=0.05)


def saves_and_loads(tmp_path, options):
    """The machine's state goes to a file, and a new process of the same configuration takes it up."""
    state = tmp_path / "state"
    with Vm(options) as source:
        try:
            source.zmp("migrate", uri=f"exec:cat > {state}")
        except ZmpError as error:
            # A device that cannot be moved blocks the migration, and says so.
            assert "migrat" in str(error), str(error)
            return
        status = migration_status(source)
        assert status == "completed", source.zmp("query-migrate")
    with Vm(options, f"-incoming 'exec:cat {state}'") as destination:
        assert migration_status(destination) == "completed", destination.output[-2000:]
        assert destination.zmp("query-status")["status"] in ("paused", "prelaunch")


def starts(options):
    return run_zova(f"{options} -display none -S -zmp stdio",
                    input='{"execute": "zmp_capabilities"}\n{"execute": "quit"}\n', timeout=60)


def blank(tmp_path, size):
    image = tmp_path / f"blank-{size}.bin"
    image.write_bytes(bytes(size))
    return image


def starting_options(tmp_path, options):
    """The options, with a blank boot image for a board that refused to start for want of one: a boot ROM, a flash
    of the size that the board asks for, or an option ROM; None when the board wants something else."""
    start = starts(options)
    if start.returncode == 0:
        return options
    # Boards word the want of a boot ROM in two ways.
    if re.search(r"could(n't| not) find rom image", start.stderr, re.I):
        return f"{options} -bios {blank(tmp_path, 64 * 1024)}"
    if "Kernel or ROM image must be specified" in start.stderr:
        return f"{options} -option-rom {blank(tmp_path, 64 * 1024)}"
    if re.search(r"flash image must be (given|specified)", start.stderr, re.I):
        # The flash device says how large its image must be.
        tried = f"{options} -drive if=pflash,format=raw,file={blank(tmp_path, 64 * 1024)}"
        required = re.search(r"device requires (\d+) bytes", starts(tried).stderr)
        if required:
            return f"{options} -drive if=pflash,format=raw,file={blank(tmp_path, int(required[1]))}"
        return tried
    return None


@pytest.mark.parametrize("machine", machine_names())
def test_each_machine_saves_and_loads(tmp_path, machine):
    options = starting_options(tmp_path, f"-M {machine} -S")
    if options is None:
        pytest.skip(f"{machine} does not start with its defaults alone")
    saves_and_loads(tmp_path, options)


@pytest.mark.parametrize("name", user_device_names())
def test_each_device_saves_and_loads(tmp_path, name):
    options = f"-M virt -cpu cortex-a57 -m 256M -nodefaults -S -device {device_option(name)}"
    result = run_zova(f"{options} -display none -zmp stdio",
                      input='{"execute": "zmp_capabilities"}\n{"execute": "quit"}\n', timeout=60)
    if result.returncode != 0:
        pytest.skip(f"{name} does not plug with its defaults alone")
    saves_and_loads(tmp_path, options)


# Devices that need more than their defaults to be plugged.
CONFIGURED_DEVICES = [
    "-blockdev null-co,node-name=d0 -device virtio-blk-pci,drive=d0",
    "-blockdev null-co,node-name=d0 -device virtio-blk-device,drive=d0",
    "-device tpci200 -chardev null,id=c0 -device ipoctal232,chardev0=c0 -device ipoctal232,slot=3",
    "-device virtio-serial-pci -chardev null,id=c0 -device virtconsole,chardev=c0 "
    "-chardev null,id=c1 -device virtserialport,chardev=c1,name=port1",
    "-device pci-bridge,chassis_nr=1,id=b0 -device virtio-rng-pci,bus=b0,addr=1",
    "-device pcie-root-port,id=rp,chassis=1 -device pcie-pci-bridge,bus=rp,id=b0 -device virtio-rng-pci,bus=b0,addr=1",
    "-device virtio-iommu-pci -device virtio-net-pci",
]


@pytest.mark.parametrize("devices", CONFIGURED_DEVICES)
def test_configured_devices_save_and_load(tmp_path, devices):
    saves_and_loads(tmp_path, f"-M virt -cpu cortex-a57 -m 256M -nodefaults -S {devices}")


def test_each_human_monitor_command_answers(virt):
    listing = virt.zmp.human("help")
    names = {line.split()[0].split("|")[0] for line in listing.splitlines() if line.strip() and not line.startswith(" ")}
    skip = {"quit", "q", "system_powerdown", "system_reset", "stop", "c", "cont", "migrate", "savevm", "loadvm",
            "delvm", "dump-guest-memory", "gdbserver", "nmi", "pmemsave", "memsave", "screendump", "boot_set",
            "singlestep", "migrate_cancel", "migrate_incoming", "exit_preconfig", "wavcapture", "commit",
            "nbd_server_start", "system_wakeup", "sync-profile"}
    for name in sorted(names - skip):
        virt.zmp.human(name)
        virt.zmp.human(f"help {name}")
    for name in ("info", "info registers", "info mtree", "info ztree", "info pci", "info block", "info network"):
        virt.zmp.human(name)
    assert virt.zmp("query-status")["status"] == "prelaunch"


HUMAN_ODD_WORDS = ["-1", "-9223372036854775809", "18446744073709551616", "99999999999999999999999999", "0x", "1e999",
                   "''", '"', "x" * 5000, "%s%n%x", "-", "--", "=", ",", "a,b=,=c,,", "$", "$nosuchregister", "(",
                   "1/0", "1%0", "0x8000000000000000/-1", "\\", "help"]


def test_each_human_monitor_command_survives_odd_arguments(tmp_path):
    """Every human monitor command and every `info` with each odd word as all of its arguments: huge and negative
    numbers, empty, unbalanced and very long strings, stray operators and options. It answers, and the machine
    goes on. Files that commands make go to a folder of the test's own."""
    skip = {"quit", "q", "system_powerdown", "system_reset", "stop", "s", "c", "cont", "migrate", "migrate_incoming",
            "migrate_recover", "migrate_pause", "migrate_cancel", "savevm", "loadvm", "delvm", "dump-guest-memory",
            "gdbserver", "nmi", "pmemsave", "memsave", "screendump", "singlestep", "exit_preconfig", "wavcapture",
            "nbd_server_start", "system_wakeup", "sync-profile", "replay_seek", "replay_break", "calc_dirty_rate",
            "set_vcpu_dirty_limit", "getfd", "logfile", "x_colo_lost_heartbeat"}
    with Vm("-M virt -cpu cortex-a57 -m 256M -nodefaults -S -device pcie-root-port,id=rp,chassis=1", zmp="stdio",
            cwd=tmp_path) as vm:
        listing = vm.zmp.human("help")
        names = {line.split()[0].split("|")[0] for line in listing.splitlines() if line[:1].isalpha()}
        infos = [line.split()[1] for line in vm.zmp.human("info").splitlines() if line.startswith("info ")]
        lines = [name for name in sorted(names - skip)] + [f"info {name}" for name in infos]
        assert len(lines) > 120
        for line in lines:
            for word in HUMAN_ODD_WORDS:
                for count in (1, 8) if len(word) < 100 else (1,):
                    vm.zmp.human(" ".join([line] + [word] * count))
            assert vm.zmp("query-status")["status"] in ("prelaunch", "paused"), line


# A longer run, or one with another seed: ZOVA_REGISTER_FUZZ=accesses[,seed]. Each machine gets that many accesses,
# and the virt board with its virtio devices ten times as many.
FUZZ_ACCESSES, *FUZZ_SEED = (int(n, 0) for n in os.environ.get("ZOVA_REGISTER_FUZZ", "2000").split(","))

VIRTIO_DEVICES = ("-device virtio-rng-pci -device virtio-net-pci -device virtio-serial-pci -device virtio-balloon-pci "
                  "-blockdev null-co,node-name=disk,size=16777216 -device virtio-blk-pci,drive=disk "
                  "-device virtio-rng-device -device virtio-net-device -device virtconsole")


def fuzzed_machines():
    """Every board once: the versions of a board have its devices."""
    return [name for name in machine_names() if name != "none" and not re.fullmatch(r".+-\d+\.\d+", name)]


def memory_map(vm):
    """The device regions and the RAM of the system address space, as (base, size) pairs."""
    devices, ram = set(), set()
    # Address spaces that share a root are listed together, their names first and then the one tree.
    tree = vm.zmp.human("info mtree").split("address-space: memory\n")[1]
    lines = itertools.dropwhile(lambda line: line.startswith("address-space: "), tree.splitlines())
    listing = itertools.takewhile(lambda line: not line.startswith("address-space: "), lines)
    for line in listing:
        match = re.match(r"^\s+([0-9a-f]{16})-([0-9a-f]{16}) \(prio -?\d+, (i/o|romd|ram)\): (.*)$", line)
        if not match or match[4].startswith("alias"):
            continue
        base, size = int(match[1], 16), int(match[2], 16) - int(match[1], 16) + 1
        if match[3] == "ram":
            ram.add((base, size))
        elif size <= 0x1000000:  # not the containers that hold whole buses
            devices.add((base, size))
    return sorted(devices), sorted(ram)


@pytest.mark.parametrize("machine", fuzzed_machines())
def test_random_accesses_to_every_register_harm_nothing(tmp_path, machine):
    """Random reads and writes of every device of the board, half of the values written addresses in its RAM, so
    that DMA engines and rings go there; guest memory is noise for the tables that they read. No guest code runs. Time goes on
    between accesses, so that what the accesses start also runs."""
    options = starting_options(tmp_path, f"-M {machine} -nodefaults -no-shutdown")
    if options is None:
        pytest.skip(f"{machine} does not start with its defaults alone")
    accesses = FUZZ_ACCESSES
    if machine == "virt":
        options = f"-M virt,highmem=off -cpu cortex-a57 -m 64M -nodefaults -no-shutdown {VIRTIO_DEVICES}"
        accesses *= 10
    with Vm(options, ztest=True) as vm:
        devices, ram = memory_map(vm)
        if machine == "virt":
            devices.append((0x3f000000, 0x100000))  # the configuration space of bus 0
            assert len(devices) > 40
        if not devices and not ram:
            # The test protocol reaches the system address space only.
            pytest.skip(f"{machine} keeps all of its devices in its processors' own address spaces")
        assert devices, f"{machine} has no devices in its memory map"
        # Boards whose RAM sits behind a security controller show only the controller.
        targets = ram or devices
        t = vm.ztest
        rng = random.Random(FUZZ_SEED[0] if FUZZ_SEED else 7)
        for base, size in ram:
            t.write(base, rng.randbytes(min(size, 0x20000)))

        def value(step):
            if rng.random() < 0.5:
                base, size = rng.choice(targets)
                return (base + rng.randrange(size)) & ((1 << 8 * step) - 1)
            return rng.getrandbits(8 * step)

        for n in range(accesses):
            base, size = rng.choice(devices)
            step = rng.choice((1, 2, 4, 8))
            address = base + rng.randrange(0, max(size - step, 1), step)
            width = "bwlq"[step.bit_length() - 1]
            if rng.random() < 0.6:
                getattr(t, "write" + width)(address, value(step))
            else:
                getattr(t, "read" + width)(address)
            if n % 100 == 99:
                t.clock_step(rng.randrange(1, 1000000))
        if ram:
            t.write(ram[0][0], b"alive")
            assert t.read(ram[0][0], 5) == b"alive"
        assert vm.zmp("query-status")["status"] in ("running", "paused", "shutdown")


def pci_device_names():
    listing = subprocess.run([ZOVA, "-device", "help"], capture_output=True, text=True, check=True).stdout
    return re.findall(r'^name "([^"]+)", bus PCI\b', listing, re.M)


ECAM = 0x40_1000_0000  # of the virt board with high memory
PCI_MMIO = (0x1000_0000, 0x2eff_0000)  # the 32-bit window: base, size
PCI_PIO = 0x3eff_0000  # the CPU address of I/O port 0
RAM = 0x4000_0000
SLOT = 2
# A device on each kind of bus that a card may bring, so that its commands reach a target.
BUS_CHILDREN = {"SCSI": "-device scsi-hd,drive=d1", "IDE": "-device ide-hd,drive=d1",
                "usb-bus": "-device usb-storage,drive=d1 -device usb-tablet", "HDA": "-device hda-duplex"}
# What cards need beyond their defaults.
CARD_SETTINGS = {"nvme": ",serial=fuzz", "pci-bridge": ",chassis_nr=1", "pci-bridge-seat": ",chassis_nr=1",
                 "acpi-erst": ",memdev=m0", "ivshmem-plain": ",memdev=m0", "virtio-9p-pci": ",fsdev=f0,mount_tag=t",
                 "virtio-9p-pci-non-transitional": ",fsdev=f0,mount_tag=t",
                 "virtio-9p-pci-transitional": ",fsdev=f0,mount_tag=t"}


def assign_bars(t, config):
    """Sizes the function's BARs and gives each a place in the windows of the host bridge, as firmware would,
    then turns on its decoding and bus mastering. Returns the CPU addresses and sizes of the BARs."""
    bars, memory, io = [], PCI_MMIO[0], 0x1000
    count = 2 if t.readb(config + 0x0e) & 0x7f == 1 else 6  # a bridge's header has two
    index = 0
    while index < count:
        offset = 0x10 + 4 * index
        index += 1
        t.writel(config + offset, 0xffff_ffff)
        probe = t.readl(config + offset)
        if probe == 0:
            continue
        if probe & 1:
            size = (~probe & 0xfffc) + 4
            io = (io + size - 1) // size * size
            t.writel(config + offset, io)
            bars.append((PCI_PIO + io, size))
            io += size
            continue
        wide = (probe >> 1) & 3 == 2
        high = 0xffff_ffff
        if wide:
            t.writel(config + offset + 4, 0xffff_ffff)
            high = t.readl(config + offset + 4)
            index += 1
        size = (~(high << 32 | probe & ~0xf) & (1 << 64) - 1) + 1
        memory = (memory + size - 1) // size * size
        if memory + size > sum(PCI_MMIO):
            t.writel(config + offset, 0)  # too large for the window: left where it decodes nothing
            continue
        t.writel(config + offset, memory)
        if wide:
            t.writel(config + offset + 4, 0)
        bars.append((memory, size))
        memory += size
    t.writew(config + 0x04, 0x7)  # I/O, memory and bus master
    return bars


@pytest.mark.parametrize("name", pci_device_names())
def test_random_accesses_to_every_pci_card_harm_nothing(name):
    """Each PCI card alone on the virt board, its BARs placed as firmware places them and a device on the bus it
    brings, gets random reads and writes of its BARs and its configuration space; half the values written are
    addresses in RAM, which holds noise, so that its DMA engines and rings go there. Time goes on between
    accesses."""
    spare = "-blockdev null-co,node-name=d0,size=16777216 -blockdev null-co,node-name=d1,size=16777216"
    spare += " -object memory-backend-ram,id=m0,size=1M,share=on -fsdev synth,id=f0"
    options = (f"-M virt -cpu cortex-a57 -m 64M -nodefaults -no-shutdown {spare} "
               f"-device {name},addr={SLOT},id=fuzz{CARD_SETTINGS.get(name, '')}")
    listing = run_zova(f"-device {name},help", timeout=60).stdout
    if re.search(r"^\s+drive=", listing, re.M):
        options += ",drive=d0"
    probe = run_zova(f"{options} -display none -S -zmp stdio", input='{"execute": "zmp_capabilities"}\n'
                     '{"execute": "zom-list", "arguments": {"path": "/machine/peripheral/fuzz"}}\n'
                     '{"execute": "quit"}\n', timeout=60)
    assert not ended_by_a_signal(probe), probe.stderr[-2000:]
    if probe.returncode != 0:
        pytest.skip(f"{name} does not plug with its defaults alone")
    buses = set(re.findall(r'"type": "child<([^">]+)>"', probe.stdout))
    options += "".join(f" {BUS_CHILDREN[bus]}" for bus in sorted(buses & BUS_CHILDREN.keys()))

    with Vm(options, ztest=True) as vm:
        t = vm.ztest
        rng = random.Random(f"{FUZZ_SEED[0] if FUZZ_SEED else 7}-{name}")
        noise = 0x100000
        t.write(RAM, rng.randbytes(noise))
        config = ECAM + (SLOT << 15)
        assert t.readw(config) != 0xffff, f"{name} is not at slot {SLOT}"
        targets = assign_bars(t, config)

        def value(step):
            if rng.random() < 0.5:
                span = noise if rng.random() < 0.75 else 64 << 20
                return (RAM + rng.randrange(span)) & ((1 << 8 * step) - 1)
            return rng.getrandbits(8 * step)

        for n in range(FUZZ_ACCESSES):
            base, size = (config, 0x1000) if not targets or rng.random() < 0.1 else rng.choice(targets)
            step = rng.choice((1, 2, 4, 8))
            address = base + rng.randrange(0, max(size - step, 1), step)
            width = "bwlq"[step.bit_length() - 1]
            if rng.random() < 0.6:
                getattr(t, "write" + width)(address, value(step))
            else:
                getattr(t, "read" + width)(address)
            if n % 100 == 99:
                t.clock_step(rng.randrange(1, 1000000))
        t.write(RAM, b"alive")
        assert t.read(RAM, 5) == b"alive"
        assert vm.zmp("query-status")["status"] in ("running", "paused", "shutdown", "guest-panicked")
