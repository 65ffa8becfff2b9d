"""The virt board's versioned machine types and the nodes of its firmware devices, as dtc reads them."""

import re
import subprocess

import pytest

from harness.vm import run_zova


def dump_tree(tmp_path, machine, options=""):
    blob = tmp_path / "virt.dtb"
    result = run_zova(f"-M {machine},dumpdtb={blob} -cpu cortex-a57 {options} -display none -nodefaults")
    assert result.returncode == 0, result.stderr
    return subprocess.run(["dtc", "-I", "dtb", "-O", "dts", blob], capture_output=True, text=True, check=True).stdout


def test_firmware_nodes(tmp_path):
    source = dump_tree(tmp_path, "virt")
    assert 'fw-cfg@9020000 {\n\t\tdma-coherent;\n\t\treg = <0x00 0x9020000 0x00 0x18>;' in source
    assert 'compatible = "zova,fw-cfg-mmio";' in source
    assert "flash@0 {\n\t\tbank-width = <0x04>;\n\t\treg = <0x00 0x00 0x00 0x4000000 0x00 0x4000000 0x00 " \
           "0x4000000>;" in source
    assert "platform-bus@c000000" in source


@pytest.mark.parametrize("machine, its", [
    ("virt,gic-version=3", True),
    ("virt-7.2,gic-version=3", True),
    ("virt-6.2,gic-version=3", True),
    ("virt-6.1,gic-version=3", False),  # no emulated ITS before 6.2, whatever "its" says
    ("virt-6.1,gic-version=3,its=on", False),
    ("virt,gic-version=3,its=off", False),
])
def test_its_by_release(tmp_path, machine, its):
    assert ("its@8080000" in dump_tree(tmp_path, machine)) == its


def test_machine_list_and_limits():
    listing = run_zova("-M help").stdout
    versions = ["2.6", "2.7", "2.8", "2.9", "2.10", "2.11", "2.12", "3.0", "3.1", "4.0", "4.1", "4.2", "5.0", "5.1",
                "5.2", "6.0", "6.1", "6.2", "7.0", "7.1", "7.2"]
    for version in versions:
        assert f"virt-{version:<15} ZOVA {version} ARM Virtual Machine" in listing
    assert "virt                 ZOVA 7.2 ARM Virtual Machine (alias of virt-7.2)" in listing
    # From 2.12 down at most 255 CPUs.
    result = run_zova("-M virt-2.12,gic-version=3 -cpu cortex-a57 -smp 256 -display none -nodefaults")
    assert result.returncode == 1
    assert "The max CPUs supported by machine 'virt-2.12' is 255" in result.stderr


def test_secure_ram_and_uart_are_the_secure_worlds(tmp_path):
    source = dump_tree(tmp_path, "virt,secure=on")
    secram = source[source.index("secram@e000000 {"):]
    assert 'secure-status = "okay";\n\t\tstatus = "disabled";\n\t\treg = <0x00 0xe000000 0x00 0x1000000>;' in secram
    uart = source[source.index("pl011@9040000 {"):]
    assert 'secure-status = "okay";\n\t\tstatus = "disabled";' in uart
    assert 'stdout-path = "/pl011@9040000";' in source[source.index("secure-chosen {"):]


def test_mte_needs_a_cpu_with_tag_memory():
    result = run_zova("-M virt,mte=on -cpu cortex-a57 -display none -nodefaults")
    assert result.returncode == 1
    assert "MTE requested, but not supported by the guest CPU" in result.stderr


def test_virtio_iommu_is_described_and_alone(tmp_path):
    source = dump_tree(tmp_path, "virt", "-device virtio-iommu-pci")
    # Every requester but the IOMMU's own (bus 0, device 1) goes through it.
    phandle = re.search(r"virtio_iommu@1,0 \{.*?phandle = <(0x[0-9a-f]+)>", source, re.S)[1]
    assert f"iommu-map = <0x00 {phandle} 0x00 0x08 0x09 {phandle} 0x09 0xfff7>;" in source
    assert 'compatible = "virtio,pci-iommu\\0pci1af4,1057";' in source
    for machine, options in [("virt", "-device virtio-iommu-pci -device virtio-iommu-pci"),
                             ("virt,iommu=smmuv3", "-device virtio-iommu-pci")]:
        result = run_zova(f"-M {machine} -cpu cortex-a57 -nodefaults -display none {options}")
        assert result.returncode == 1, result.stderr
        assert "virt machine does not support multiple IOMMUs" in result.stderr, result.stderr


@pytest.mark.parametrize("machine, timer_flags, topology", [
    ("virt", "0x04", True),
    ("virt-6.1", "0x04", False),  # no CPU topology from 6.1 down
    ("virt-2.8", "0x01", False),  # and edge-triggered timers from 2.8 down
])
def test_releases_describe_timers_and_topology(tmp_path, machine, timer_flags, topology):
    source = dump_tree(tmp_path, f"{machine},gic-version=3", "-smp 2")
    timer = re.search(r"timer \{.*?interrupts = <([^>]*)>", source, re.S)[1].split()
    assert timer[2::3] == [timer_flags] * 4
    assert ("cpu-map" in source) == topology
