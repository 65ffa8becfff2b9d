"""vfio-pci and vfio-platform on the command line of a host without an assignable device: each way of naming the
host device fails with its own message, and the process exits without starting the guest."""

import os

import pytest

from harness.vm import run_zova

VIRT = "-M virt -cpu cortex-a57 -nodefaults -display none"


@pytest.mark.parametrize("device, message", [
    ("vfio-pci", "-device vfio-pci: No provided host device\n"
     "Use -device vfio-pci,host=DDDD:BB:DD.F or -device vfio-pci,sysfsdev=PATH_TO_DEVICE"),
    ("vfio-pci,host=0000:7f:1f.7", "vfio 0000:7f:1f.7: /sys/bus/pci/devices/0000:7f:1f.7: no such host device: "
     "No such file or directory"),
    ("vfio-pci-nohotplug,ramfb=on", "-device vfio-pci-nohotplug,ramfb=on: No provided host device"),
    ("vfio-pci,x-nv-gpudirect-clique=16", "Property x-nv-gpudirect-clique: valid range 0-15"),
    ("vfio-platform", "-device vfio-platform: vfio error: wrong host device name"),
    ("vfio-calxeda-xgmac,host=fff51000.ethernet", "vfio fff51000.ethernet: failed to get the sysfs host device "
     "file status: No such file or directory"),
    ("vfio-amd-xgbe,sysfsdev=/sys/bus/platform/devices/e0700000.xgmac", "vfio e0700000.xgmac: failed to get the "
     "sysfs host device file status: No such file or directory"),
])
def test_host_function_errors(device, message):
    result = run_zova(VIRT, f"-device {device}", timeout=30)
    assert result.returncode == 1
    assert message in result.stderr
    assert result.stdout == ""


def test_function_without_iommu_group():
    path = "/sys/bus/pci/devices/0000:00:00.0"
    if not os.path.exists(path) or os.path.exists(path + "/iommu_group"):
        pytest.skip("needs a host PCI function outside any IOMMU group")
    result = run_zova(VIRT, f"-device vfio-pci,sysfsdev={path}", timeout=30)
    assert result.returncode == 1
    assert "vfio 0000:00:00.0: no iommu_group found: No such file or directory" in result.stderr
