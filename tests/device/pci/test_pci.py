"""PCI through the monitor on a board without a host bridge: the listings are empty and PCI devices have nowhere
to go."""

from harness import run_zova


def test_listings_without_a_host_bridge(launch):
    vm = launch("-M none -nodefaults")
    assert vm.zmp("query-pci") == []
    assert vm.zmp.human("info pci") == ""


def test_pci_device_needs_a_pci_bus():
    result = run_zova("-M none -nodefaults -display none -device i82801b11-bridge")
    assert result.returncode == 1
    assert "No 'PCI' bus found for device 'i82801b11-bridge'" in result.stderr
