"""Debian's Linux on virt finds the IndustryPack carrier among its PCI devices, with its six BARs assigned. The
guest kernel has no IndustryPack drivers, so the channels are exercised by the device tests alone."""

from harness.guests import LinuxVm


def test_guest_lists_the_carrier():
    with LinuxVm("-M virt -cpu cortex-a57 -m 512M", "-chardev ringbuf,id=c0", "-device tpci200",
                 "-device ipoctal232,chardev0=c0") as vm:
        found = vm.run("grep -l 0x30c8 /sys/bus/pci/devices/*/device")
        folder = found.rsplit("/", 1)[0]
        assert vm.run(f"cat {folder}/vendor {folder}/class {folder}/subsystem_vendor {folder}/subsystem_device"
                      ).split() == ["0x1498", "0x068000", "0x1498", "0x300a"]
        # Six BARs: a memory and an I/O window of 128 bytes, then 256 bytes, 1 KiB, 32 MiB and 16 MiB.
        sizes = []
        for line in vm.run(f"head -6 {folder}/resource").splitlines():
            start, end, _ = (int(word, 16) for word in line.split())
            sizes.append(end - start + 1 if end else 0)
        assert sizes == [128, 128, 256, 1024, 32 << 20, 16 << 20]
