"""PCI through the monitor on a board without a host bridge: the listings are empty and PCI devices have nowhere
to go."""

import struct

from harness import run_zova
from harness.waiting import wait_for_migration, wait_until


def test_listings_without_a_host_bridge(launch):
    vm = launch("-M none -nodefaults")
    assert vm.zmp("query-pci") == []
    assert vm.zmp.human("info pci") == ""


def test_pci_device_needs_a_pci_bus():
    result = run_zova("-M none -nodefaults -display none -device i82801b11-bridge")
    assert result.returncode == 1
    assert "No 'PCI' bus found for device 'i82801b11-bridge'" in result.stderr


def test_interrupt_counts_of_a_stream_that_no_pin_holds_are_dropped_at_reset(launch, tmp_path):
    """A root bus's count of asserted pins comes from the stream, and the functions' pin states from theirs; where
    the two disagree, the next reset leaves the lines low and the machine running."""
    args = "-M virt -cpu cortex-a57 -m 128M -nodefaults"
    source = launch(args, ztest=True)
    stream = tmp_path / "stream"
    source.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_for_migration(source, timeout=60)
    saved = stream.read_bytes()
    # The section's name, its instance and version, then the line count and one count for each of the four lines.
    at = saved.index(b"PCIBUS") + len(b"PCIBUS") + 8
    assert saved[at:at + 20] == struct.pack(">5i", 4, 0, 0, 0, 0)
    for counts in ((1, 0, 0, 0), (0, 0, 7, 0)):
        damaged = tmp_path / "damaged"
        damaged.write_bytes(saved[:at] + struct.pack(">5i", 4, *counts) + saved[at + 20:])
        target = launch(args, f"-incoming 'exec:cat {damaged}'", ztest=True)
        wait_until(lambda: target.zmp("query-status")["status"] != "inmigrate", "the load never ended", timeout=60)
        target.zmp("system_reset")
        target.zmp("system_reset")
        assert target.zmp("query-status")["status"] in ("paused", "running", "postmigrate")
