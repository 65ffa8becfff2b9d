"""The sbsa-ref board: its limits on CPUs, RAM and CPU types, firmware in the Secure flash that powers the machine
off or restarts it through the embedded controller, and the devices at their fixed places."""

import struct

import pytest
from harness import Vm, run_zova
from harness.waiting import wait_until

# A program for the Secure flash: stores `value` to the embedded controller's power register, then spins.
#   mov x0, #0x50000000; mov w1, #value; str w1, [x0]; b .
def ec_program(value):
    return struct.pack("<4I", 0xd2aa0000, 0x52800001 | value << 5, 0xb9000001, 0x14000000)


# What both worlds see, and what only the Secure world sees: base, size, kind, region.
NORMAL_MAP = [
    (0x10000000, 0x10000000, "romd", "sbsa.flash1"),
    (0x40060000, 0x10000, "i/o", "gicv3_dist"),
    (0x50010000, 0x1000, "i/o", "sbsa_gwdt.refresh"),
    (0x50011000, 0x1000, "i/o", "sbsa_gwdt.control"),
    (0x60000000, 0x1000, "i/o", "pl011"),
    (0x60010000, 0x1000, "i/o", "pl031"),
    (0x60020000, 0x1000, "i/o", "pl061"),
    (0x60050000, 0x20000, "i/o", "arm-smmuv3"),
    (0x60100000, 0x1000, "i/o", "ahci"),
    (0x60110000, 0x1000, "i/o", "ehci"),
    (0x10000000000, 1 << 30, "ram", "sbsa-ref.ram"),
]
SECURE_MAP = [
    (0, 0x10000000, "romd", "sbsa.flash0"),
    (0x20000000, 0x20000000, "ram", "sbsa-ref.secure-ram"),
    (0x50000000, 0x1000, "i/o", "sbsa-ec"),
    (0x60030000, 0x1000, "i/o", "pl011"),
    (0x60040000, 0x1000, "i/o", "pl011"),
]


def quit_run(*arguments):
    return run_zova("-M sbsa-ref -display none -nodefaults -S -zmp stdio", *arguments,
                    input='{"execute": "zmp_capabilities"}\n{"execute": "quit"}\n', timeout=120)


@pytest.mark.parametrize("arguments, message", [
    ("-smp 513", "max CPUs supported by machine 'sbsa-ref' is 512"),
    ("-cpu cortex-a15", "Invalid CPU type: cortex-a15-arm-cpu"),
    # Without reserving it, the host can back more RAM than the board can address.
    ("-object memory-backend-ram,id=m,size=8193G,reserve=off -M memory-backend=m -m 8193G",
     "sbsa-ref: cannot model more than 8192GB RAM"),
    ("-bios no-such-firmware.bin", "Could not find ROM image 'no-such-firmware.bin'"),
])
def test_what_the_board_refuses(arguments, message):
    result = quit_run(arguments)
    assert result.returncode == 1, result.stderr
    assert message in result.stderr


def test_both_firmware_sources_are_refused(tmp_path):
    firmware = tmp_path / "fw.bin"
    firmware.write_bytes(ec_program(1))
    flash = tmp_path / "flash.img"
    flash.write_bytes(bytes(256 << 20))
    result = quit_run(f"-bios {firmware} -drive if=pflash,format=raw,file={flash}")
    assert result.returncode == 1
    assert "you cannot use both options at once" in result.stderr


@pytest.mark.parametrize("arguments", [
    "-smp 512",
    "-object memory-backend-ram,id=m,size=8T,reserve=off -M memory-backend=m -m 8T",
    "-cpu max",
])
def test_the_largest_machine_starts(arguments):
    result = quit_run(arguments)
    assert result.returncode == 0, result.stderr[-2000:]


def test_without_firmware_the_cpus_wait_at_the_empty_secure_flash():
    with Vm("-M sbsa-ref -nodefaults -S") as vm:
        registers = vm.zmp.human("info registers")
        assert " PC=0000000000000000 " in registers
        # In the Secure world at EL3, as all four do.
        assert "EL3h" in registers
        assert len(vm.zmp("query-cpus-fast")) == 4
        tree = vm.zmp.human("info mtree")
        normal, secure = tree.split("address-space: memory\n")[1].split("address-space: I/O\n")[0], \
            tree.split("secure-memory\n", 1)[1]
        for base, size, kind, name in NORMAL_MAP:
            line = f"{base:016x}-{base + size - 1:016x} (prio 0, {kind}): {name}"
            assert line in normal and line in secure, line
        for base, size, kind, name in SECURE_MAP:
            line = f"{base:016x}-{base + size - 1:016x} (prio 0, {kind}): {name}"
            assert line in secure and line not in normal, line


def test_a_kernel_is_told_that_the_board_boots_through_its_firmware(tmp_path):
    kernel = tmp_path / "Image"
    header = bytearray(64)
    header[16:24] = (1 << 20).to_bytes(8, "little")
    header[56:60] = b"ARM\x64"
    kernel.write_bytes(bytes(header))
    result = quit_run(f"-kernel {kernel}")
    assert result.returncode == 0, result.stderr
    assert f"warning: machine 'sbsa-ref' boots Linux through its firmware, given with -bios or as the first flash " \
           f"drive: without it, kernel '{kernel}' starts on a device tree that names only the CPUs and memory, " \
           f"where Linux finds no console and prints nothing" in result.stderr
    # With the firmware there, the kernel has no way to it.
    firmware = tmp_path / "fw.bin"
    firmware.write_bytes(ec_program(1))
    result = quit_run(f"-kernel {kernel} -bios {firmware}")
    assert result.returncode == 1
    assert "does not support loading both a guest firmware/BIOS image and a guest kernel" in result.stderr


def test_the_embedded_controller_powers_off_and_restarts(tmp_path):
    firmware = tmp_path / "off.bin"
    firmware.write_bytes(ec_program(1))
    # The machine waits for the monitor, so that the events cannot come before it listens.
    with Vm(f"-M sbsa-ref -smp 1 -nodefaults -S -bios {firmware}") as vm:
        vm.zmp("cont")
        assert vm.zmp.wait_event("SHUTDOWN")["reason"] == "guest-shutdown"
        assert vm.wait() == 0

    firmware = tmp_path / "reset.bin"
    firmware.write_bytes(ec_program(2))
    with Vm(f"-M sbsa-ref -smp 1 -nodefaults -S -bios {firmware}") as vm:
        vm.zmp("cont")
        assert vm.zmp.wait_event("RESET")["reason"] == "guest-reset"

    # Any other command is the guest's mistake, and the machine goes on.
    firmware = tmp_path / "odd.bin"
    firmware.write_bytes(ec_program(0x102))
    log = tmp_path / "guest.log"
    with Vm(f"-M sbsa-ref -smp 1 -nodefaults -bios {firmware} -d guest_errors -D {log}") as vm:
        wait_until(lambda: vm.zmp("query-status") and log.exists() and "unknown power command" in log.read_text(),
                   "the controller did not refuse the command", timeout=60)
        assert "sbsa-ec: unknown power command" in log.read_text()
        assert vm.zmp("query-status")["status"] == "running"


def test_ide_drives_go_to_the_ahci_ports_in_order(tmp_path):
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(1 << 20))
    with Vm(f"-M sbsa-ref -nodefaults -S -drive if=ide,index=5,file={disk},format=raw") as vm:
        (block,) = vm.zmp("query-block")
        assert vm.zmp("zom-get", path=block["zdev"], property="parent_bus").endswith("/ide.5")
        assert vm.zmp("zom-get", path=block["zdev"], property="unit") == 0


def test_powering_down_presses_the_gpio_key():
    with Vm("-M sbsa-ref -smp 1 -nodefaults", ztest=True) as vm:
        data = 0x60020000 + 0x3fc  # all eight lines through the address mask
        assert vm.ztest.readl(data) & 0x08 == 0
        vm.zmp("system_powerdown")
        # The request is served by the main loop, after the command returns.
        wait_until(lambda: vm.ztest.readl(data) & 0x08, "the key was not pressed", timeout=60, interval=0.001)
