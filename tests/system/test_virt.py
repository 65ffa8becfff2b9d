"""The virt board: its device tree as dtc reads it, and Debian's Linux booted on it."""

import gzip
import hashlib
import re
import struct
import subprocess
import time

import pytest

from harness.guests import LinuxVm, guest_image
from harness.vm import Vm, run_zova
from harness.waiting import wait_until


def dump_tree(tmp_path, options):
    blob = tmp_path / "virt.dtb"
    result = run_zova(f"-M virt,dumpdtb={blob}{options} -display none -nodefaults")
    assert result.returncode == 0, result.stderr
    return subprocess.run(["dtc", "-I", "dtb", "-O", "dts", blob], capture_output=True, text=True, check=True).stdout


def start_and_quit(options):
    return run_zova(f"-M virt {options} -display none -nodefaults -S -zmp stdio",
                    input='{"execute": "zmp_capabilities"}\n{"execute": "quit"}\n')


def small_image(path, aarch64):
    """A kernel file with the AArch64 Image header, gzipped as distributions ship it, or 64 bytes of AArch32 code."""
    header = bytearray(64)
    if aarch64:
        header[16:24] = (1 << 20).to_bytes(8, "little")  # image size
        header[56:60] = b"ARM\x64"
    path.write_bytes(gzip.compress(bytes(header)) if aarch64 else bytes(header))
    return path


AARCH64_WARNING = "is an AArch64 Image, but CPU 'cortex-a15' cannot run AArch64 code: choose an AArch64 CPU with " \
                  "the -cpu option"


@pytest.mark.parametrize("kernel, cpu, warns", [
    ("debian", "", True),
    ("gzipped", "", True),
    ("debian", "-cpu cortex-a57", False),
    ("aarch32", "", False),
])
def test_an_aarch64_kernel_on_a_32_bit_cpu_is_named_and_boots_on(tmp_path, kernel, cpu, warns):
    if kernel == "debian":
        path = guest_image() / "kernel"
    else:
        path = small_image(tmp_path / "kernel", aarch64=kernel == "gzipped")
    result = start_and_quit(f"-kernel {path} {cpu}")
    assert result.returncode == 0, result.stderr
    assert (f"zova: warning: kernel '{path}' {AARCH64_WARNING}" in result.stderr) == warns, result.stderr


@pytest.mark.parametrize("text_offset, image_size, fits", [
    (0, 1 << 20, True),
    (1 << 40, 1 << 20, False),  # far beyond RAM
    ((1 << 64) - 0x1000, 1 << 20, False),  # wraps past the top of the address space
    (0, 127 << 20, False),  # 2 MiB up, with less than the image's size left above it
])
def test_an_aarch64_image_must_fit_the_ram_above_its_text_offset(tmp_path, text_offset, image_size, fits):
    header = bytearray(64)
    header[8:16] = text_offset.to_bytes(8, "little")
    header[16:24] = image_size.to_bytes(8, "little")
    header[56:60] = b"ARM\x64"
    path = tmp_path / "Image"
    path.write_bytes(bytes(header))
    result = start_and_quit(f"-cpu cortex-a57 -m 128M -kernel {path}")
    if fits:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode == 1, result.stderr
        assert f"kernel '{path}' is too large to fit in RAM (kernel size {image_size}, RAM size {128 << 20})" \
            in result.stderr, result.stderr


FOUR_TIMERS = ["0x0d", "0x0e", "0x0b", "0x0a"]


@pytest.mark.parametrize("options, gic, ppi_flags, timers", [
    (",gic-version=2 -cpu cortex-a57 -smp 4 -m 512M", "arm,cortex-a15-gic", "0xf04", FOUR_TIMERS),
    (",gic-version=3 -cpu cortex-a57 -smp 2 -m 3G", "arm,gic-v3", "0x04", FOUR_TIMERS),
    # A CPU with the virtualization host extensions has the EL2 virtual timer too.
    (",gic-version=3 -cpu max -smp 2 -m 3G", "arm,gic-v3", "0x04", [*FOUR_TIMERS, "0x0c"]),
])
def test_dumped_tree_reads_back(tmp_path, options, gic, ppi_flags, timers):
    source = dump_tree(tmp_path, options)
    assert 'compatible = "linux,dummy-virt";' in source
    assert f'compatible = "{gic}";' in source
    assert re.search(r"memory@40000000 \{\s*reg = <0x00 0x40000000 0x0[01] 0x[0-9a-f]+>;", source)
    assert 'stdout-path = "/pl011@9000000";' in source
    assert 'compatible = "arm,pl031\\0arm,primecell";' in source
    # The timer interrupts, level-high, with the CPU mask only for GICv2.
    timer = re.search(r"timer \{.*?interrupts = <([^>]*)>", source, re.S)[1].split()
    assert timer[0::3] == ["0x01"] * len(timers) and timer[1::3] == timers
    assert timer[2::3] == [ppi_flags] * len(timers)
    assert 'method = "hvc";' in source
    assert source.count('device_type = "cpu";') == (4 if "-smp 4" in options else 2)
    assert re.search(r'pcie@10000000 \{.*?compatible = "pci-host-ecam-generic";', source, re.S)
    # The 32 virtio-mmio transports, in increasing address order, on SPIs 16 up, rising-edge.
    transports = re.findall(r"virtio_mmio@([0-9a-f]+) \{.*?interrupts = <0x00 (0x[0-9a-f]+) 0x01>", source, re.S)
    assert [int(address, 16) for address, _ in transports] == [0xa000000 + 0x200 * i for i in range(32)]
    assert [int(spi, 16) for _, spi in transports] == list(range(16, 48))


@pytest.mark.parametrize("machine, start, end", [
    # RAM at 1 GiB: one cell each.
    ("virt -cpu cortex-a57", "<0x44000000>", "<0x44001000>"),
    # RAM at 1 TiB: both addresses whole, in two cells each.
    ("sbsa-ref", "<0x100 0x8000000>", "<0x100 0x8001000>"),
])
def test_the_initrd_is_announced_at_its_whole_address(tmp_path, machine, start, end):
    kernel = tmp_path / "kernel"
    kernel.write_bytes(gzip.decompress(small_image(tmp_path / "kernel.gz", aarch64=True).read_bytes()))
    initrd = tmp_path / "initrd"
    initrd.write_bytes(bytes(4096))
    blob = tmp_path / "board.dtb"
    name, _, cpu = machine.partition(" ")
    result = run_zova(f"-M {name},dumpdtb={blob} {cpu} -kernel {kernel} -initrd {initrd} -display none -nodefaults")
    assert result.returncode == 0, result.stderr
    source = subprocess.run(["dtc", "-I", "dtb", "-O", "dts", blob], capture_output=True, text=True, check=True).stdout
    assert f"linux,initrd-start = {start};" in source
    assert f"linux,initrd-end = {end};" in source


def test_an_instruction_that_runs_from_the_flash_into_the_gic_is_read_and_run(tmp_path):
    # The firmware jumps to the Thumb code at the last halfword of the second flash: the first half of
    # "and.w r0, r0, #0", whose second half is the GIC distributor's first register, zero after reset.
    firmware = tmp_path / "firmware.bin"
    firmware.write_bytes(struct.pack("<3I", 0xe59f0000, 0xe12fff10, 0x07ffffff))  # ldr r0, [pc]; bx r0
    flash = tmp_path / "flash1.raw"
    with open(flash, "wb") as image:
        image.truncate(64 << 20)
        image.seek((64 << 20) - 2)
        image.write(struct.pack("<H", 0xf000))
    with Vm(f"-M virt -cpu cortex-a15 -nodefaults -bios {firmware}",
            f"-drive if=pflash,unit=1,file={flash},format=raw") as vm:
        wait_until(lambda: "R14=08000" in vm.zmp.human("info registers"),
                   lambda: f"the guest has not come there: {vm.zmp.human('info registers')}")
        assert vm.zmp("query-status")["status"] == "running"


def test_numa_distances_are_in_the_tree(tmp_path):
    nodes = ("-m 1G -smp 2 -object memory-backend-ram,id=m0,size=512M -object memory-backend-ram,id=m1,size=512M"
             " -numa node,nodeid=0,cpus=0,memdev=m0 -numa node,nodeid=1,cpus=1,memdev=m1")
    assert "distance-map" not in dump_tree(tmp_path, f" {nodes}")
    source = dump_tree(tmp_path, f" {nodes} -numa dist,src=0,dst=1,val=21")
    matrix = re.search(r'distance-map \{[^}]*?distance-matrix = <([^>]*)>;', source, re.S)
    assert 'compatible = "numa-distance-map-v1";' in source
    # Each ordered pair of nodes with its distance; the local one is 10, the other direction mirrors the one given.
    assert [int(cell, 16) for cell in matrix[1].split()] == [0, 0, 10, 0, 1, 21, 1, 0, 21, 1, 1, 10]


def seed_offsets(blob):
    """The offsets and lengths of the values of the tree's rng-seed and kaslr-seed properties."""
    struct_offset, strings_offset = struct.unpack_from(">II", blob, 8)
    spans, position = [], struct_offset
    while (token := struct.unpack_from(">I", blob, position)[0]) != 9:
        position += 4
        if token == 1:  # a node: its NUL-ended name, padded to four bytes
            position = (blob.index(b"\0", position) + 4) & ~3
        elif token == 3:  # a property: length, name offset, value
            length, name = struct.unpack_from(">II", blob, position)
            key = blob[strings_offset + name:blob.index(b"\0", strings_offset + name)]
            if key in (b"rng-seed", b"kaslr-seed"):
                spans.append((position + 8, length))
            position = (position + 8 + length + 3) & ~3
    return spans


def test_the_tree_in_ram_is_the_whole_tree_at_start_and_after_each_reset(tmp_path):
    """The tree is kept as its used bytes; RAM gets those and zeros up to the tree's whole size, with fresh seeds at
    each reset."""
    with Vm("-M virt -cpu cortex-a57 -m 256M -nodefaults -S -display none") as vm:
        vm.zmp("dumpdtb", filename=str(tmp_path / "tree.dtb"))
        tree = (tmp_path / "tree.dtb").read_bytes()
        assert tree[:4] == b"\xd0\x0d\xfe\xed" and len(tree) == 1 << 20
        spans = seed_offsets(tree)
        assert sorted(length for _, length in spans) == [8, 32]

        def in_ram(name):
            path = tmp_path / name
            vm.zmp("pmemsave", val=0x40000000, size=len(tree), filename=str(path))
            ram = bytearray(path.read_bytes())
            seeds = [bytes(ram[start:start + length]) for start, length in spans]
            for start, length in spans:
                ram[start:start + length] = tree[start:start + length]
            return bytes(ram), seeds

        first, first_seeds = in_ram("start.bin")
        assert first == tree
        vm.zmp("system_reset")
        again, again_seeds = in_ram("reset.bin")
        assert again == tree
        assert [seed for seed in again_seeds if len(seed) == 32] != [seed for seed in first_seeds if len(seed) == 32]


@pytest.mark.parametrize("options, cpus", [
    ("-M virt -cpu cortex-a57 -smp 2 -m 1G", 2),
    ("-M virt,gic-version=3 -cpu cortex-a57 -smp 4 -m 1G", 4),
    ("-M virt,gic-version=3,virtualization=on -cpu cortex-a57 -smp 4 -m 1G", 4),
    ("-M virt,gic-version=3 -cpu max -smp 2 -m 1G", 2),
    ("-M virt -cpu cortex-a57 -smp 4 -m 1G -accel tcg,thread=single", 4),
])
def test_linux_boots_to_a_shell(options, cpus):
    with LinuxVm(options) as vm:
        assert vm.run("grep -c ^processor /proc/cpuinfo") == str(cpus)
        log = vm.run("dmesg")
        assert not re.search(r"Oops|WARNING:|BUG:|self-tests? for .* failed", log), log[-3000:]
        assert "rtc-pl031 9010000.pl031: registered as rtc0" in log
        # The PCI Express host bridge is found through its ECAM window.
        assert vm.run("cat /sys/bus/pci/devices/0000:00:00.0/vendor /sys/bus/pci/devices/0000:00:00.0/device") == \
            "0x1b36\n0x0008"
        # The guest clock comes from the RTC and follows the host's.
        assert abs(int(vm.run("date +%s")) - time.time()) < 60


def test_cpus_go_down_and_the_machine_reboots_and_powers_off():
    with LinuxVm("-M virt -cpu cortex-a57 -smp 2 -m 1G") as vm:
        vm.run("echo 0 > /sys/devices/system/cpu/cpu1/online")
        assert vm.run("cat /sys/devices/system/cpu/online") == "0"
        vm.run("echo 1 > /sys/devices/system/cpu/cpu1/online")
        assert vm.run("cat /sys/devices/system/cpu/online") == "0-1"
        vm.serial.send("reboot -f\n")
        vm.wait_for_shell()
        assert vm.run("grep -c ^processor /proc/cpuinfo") == "2"
        vm.serial.send("poweroff -f\n")
        assert vm.wait() == 0


def test_power_button_reaches_the_guest():
    image = guest_image(modules=["gpio-pl061", "gpio_keys"])
    with LinuxVm("-M virt -cpu cortex-a57 -m 1G", image=image) as vm:
        line = "grep 'GPIO Key Poweroff' /proc/interrupts"
        assert vm.run(line).split()[1] == "0"
        vm.zmp("system_powerdown")
        # Waits, for up to 30 s, for the guest to take the key's interrupt.
        vm.run(f"i=0; while [ \"$({line} | awk '{{print $2}}')\" = 0 ] && [ $i -lt 300 ]; do i=$((i+1)); "
               "sleep 0.1; done")
        assert vm.run(line).split()[1] != "0"


def test_pasted_text_arrives_whole_and_checksums_match_the_host():
    with LinuxVm("-M virt -cpu cortex-a57 -smp 2 -m 1G") as vm:
        # 64 KiB of short lines, which the line discipline takes one at a time, typed in at once.
        text = "".join(f"{i:05d} {hashlib.sha256(str(i).encode()).hexdigest()[:57]}\n" for i in range(1024))
        assert len(text) == 65536
        vm.run("stty -echo")
        # The shell has read its line, and no more, once it runs the first command of it.
        vm.serial.send("echo paste-''now; cat > /tmp/pasted\n")
        vm.serial.expect("paste-now")
        vm.serial.send(text + "\x04")
        assert vm.run("sha256sum < /tmp/pasted", timeout=120).split()[0] == hashlib.sha256(text.encode()).hexdigest()
        # The guest's own digests of 4 MiB agree with the host's.
        repeated = text.encode() * 64
        assert vm.run("for i in $(seq 64); do cat /tmp/pasted; done | sha256sum", timeout=120).split()[0] == \
            hashlib.sha256(repeated).hexdigest()
        assert vm.run("for i in $(seq 64); do cat /tmp/pasted; done | md5sum", timeout=120).split()[0] == \
            hashlib.md5(repeated).hexdigest()


def test_armhf_linux_boots_to_a_shell_on_a_32_bit_cpu():
    # Debian's armhf kernel for LPAE cores, and its user space, which uses VFP and, where the kernel offers it, Neon.
    with LinuxVm("-M virt -cpu cortex-a15 -m 1G", image=guest_image("armhf")) as vm:
        assert vm.run("uname -m") == "armv7l"
        cpuinfo = vm.run("cat /proc/cpuinfo")
        features = re.search(r"^Features\s*:(.*)$", cpuinfo, re.M)[1].split()
        assert {"vfpv4", "neon", "idiva", "lpae"} <= set(features), cpuinfo
        log = vm.run("dmesg")
        assert not re.search(r"Oops|WARNING:|BUG:|undefined instruction", log), log[-3000:]
        assert "VFP support v0.3: implementor 41" in log
        # Shell arithmetic, text tools and a pipe, all through the C library's string and memory routines.
        assert vm.run("echo $((123456789 * 7 % 1000)) | sed 's/3/three/'") == "52three"
        assert vm.run("seq 1 2000 | sort -rn | head -n 3 | tr '\\n' ' '") == "2000 1999 1998 "
        assert vm.run("printf '%s' abcdefghijklmnopqrstuvwxyz0123456789 | md5sum") == \
            "6d2286301265512f019781cc0ce7a39f  -"


def cpio_member(archive, wanted):
    """A file of an uncompressed "newc" archive, as scripts/guest-image writes them."""
    data = archive.read_bytes()
    at = 0
    while data[at:at + 6] == b"070701":
        fields = [int(data[at + 6 + 8 * i:at + 14 + 8 * i], 16) for i in range(13)]
        size, name_size = fields[6], fields[11]
        name_end = at + 110 + name_size
        name = data[at + 110:name_end - 1].decode()
        start = name_end + (-name_end % 4)
        if name == wanted:
            return data[start:start + size]
        at = start + size + (-(start + size) % 4)
    raise KeyError(wanted)


def test_armhf_programs_run_under_the_arm64_kernel(tmp_path):
    # The static BusyBox of armhf runs at EL0 in AArch32 state, on an ARMv8 core under Debian's arm64 kernel.
    busybox = tmp_path / "busybox32"
    busybox.write_bytes(cpio_member(guest_image("armhf") / "initramfs", "bin/busybox"))
    busybox.chmod(0o755)
    with LinuxVm("-M virt -cpu cortex-a57 -m 1G", image=guest_image(files={"/bin/busybox32": busybox})) as vm:
        # The kernel of the machine, and the personality that a 32-bit program asks for.
        assert vm.run("/bin/busybox32 uname -m") == "aarch64"
        assert vm.run("/bin/busybox32 linux32 /bin/busybox32 uname -m") == "armv8l"
        assert vm.run("/bin/busybox32 sh -c 'echo $((123456789 * 7 % 1000))'") == "523"
        assert vm.run("/bin/busybox32 seq 1 3000 | /bin/busybox32 sort -rn | /bin/busybox32 head -n 2 | tr '\\n' ' '") \
            == "3000 2999 "
        assert vm.run("printf '%s' abcdefghijklmnopqrstuvwxyz0123456789 | /bin/busybox32 sha256sum").split()[0] == \
            hashlib.sha256(b"abcdefghijklmnopqrstuvwxyz0123456789").hexdigest()
        assert "undefined instruction" not in vm.run("dmesg")
