"""Every virtio device, on virtio-mmio and on PCI with ioeventfd on and off where it has the choice, with split and
with packed rings, with and without the event index, offered chains that a hostile guest builds on each of its
queues: a descriptor of 4 GiB - 1 in each direction, and tables that map all of RAM hundreds of times over. The
device may refuse them and mark itself broken; it must not end the process, stop answering, or take memory in
proportion to what the descriptors claim."""

import pytest

from harness.vm import QUARANTINE_PEAK
from harness.virtio import EVENT_IDX, INDIRECT_DESC, NEEDS_RESET, RAM, RING_PACKED, VERSION_1, Virtio

# 128 MiB of guest RAM and what the program needs besides; the chains below claim up to 60 GiB.
PEAK_LIMIT = (512 << 20) + QUARANTINE_PEAK
HUGE = 0xffff_ffff
ALIAS = 120 << 20  # RAM from its start, below the rings and the buffers' ends


def header(driver):
    return driver.alloc(b"\xff" * 64), 64, False


CHAINS = {
    "huge writable": lambda d: [(RAM + (1 << 20), HUGE, True)],
    "huge readable": lambda d: [(RAM + (1 << 20), HUGE, False)],
    "header then huge writable": lambda d: [header(d), (RAM + (1 << 20), HUGE, True)],
}
TABLES = {
    "RAM aliased both ways": lambda d: [(RAM, ALIAS, False)] * 256 + [(RAM, ALIAS, True)] * 256,
    "header then RAM aliased": lambda d: [header(d)] + [(RAM, ALIAS, True)] * 500,
}

# name: (virtio id, queues, options, whether its PCI proxy has the ioeventfd property, whether it is on MMIO)
DEVICES = {
    "net": (1, 3, "", True, True),
    "serial": (3, 4, " -device virtconsole,chardev=c0 -chardev null,id=c0", True, True),
    "rng": (4, 1, "", True, True),
    "balloon": (5, 3, "", False, True),
    "scsi": (8, 3, ",id=hba -device scsi-hd,drive=n0,bus=hba.0 "
             "-blockdev driver=null-co,size=1048576,read-zeroes=on,node-name=n0", True, True),
    "9p": (9, 1, ",fsdev=fs0,mount_tag=t -fsdev local,id=fs0,path={folder},security_model=none", True, True),
    "keyboard": (18, 2, "", False, True),
    "crypto": (20, 2, ",cryptodev=c0 -object cryptodev-backend-builtin,id=c0", True, True),
    "iommu": (23, 2, "", False, False),
    "gpu": (16, 2, "", True, True),
    "mem": (24, 1, ",memdev=m0,requested-size=64M -m 128M,maxmem=1G -object memory-backend-ram,id=m0,size=256M",
            False, False),
}
# Features of a device's own that its driver must accept: virtio-mem's unplugged memory that stays inaccessible.
OWN_FEATURES = {"mem": 1 << 1}


def cases():
    for name, (_, _, _, has_ioeventfd, on_mmio) in DEVICES.items():
        if on_mmio:
            yield name, "mmio"
        yield name, "pci"
        if has_ioeventfd:
            yield name, "pci-no-ioeventfd"


@pytest.mark.parametrize("ring", ["split", "split with event index", "packed", "packed with event index"])
@pytest.mark.parametrize("name, transport", list(cases()))
def test_hostile_chains_on_every_queue(launch, tmp_path, name, transport, ring):
    device_id, queues, options, has_ioeventfd, _ = DEVICES[name]
    options = options.format(folder=tmp_path)
    first, _, rest = options.partition(" ")
    features = VERSION_1 | INDIRECT_DESC | OWN_FEATURES.get(name, 0)
    if ring.startswith("packed"):
        first += ",packed=on"
        features |= RING_PACKED
    if ring.endswith("event index"):
        features |= EVENT_IDX
    device = f"virtio-{name}-device" if transport == "mmio" else f"virtio-{name}-pci"
    if transport == "mmio":
        command = f"-global virtio-mmio.force-legacy=false -device {device}{first} {rest}"
    else:
        flag = ",ioeventfd=" + ("on" if transport == "pci" else "off") if has_ioeventfd else ""
        command = f"-device {device}{first}{flag} {rest}"
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults", command, ztest=True)
    z = vm.ztest
    driver = Virtio(z, "mmio" if transport == "mmio" else "pci", device_id, queues, features, queue_size=8)
    assert driver.packed == ring.startswith("packed")
    assert bool(driver.features & EVENT_IDX) == ring.endswith("event index")
    shapes = [(False, chain) for chain in CHAINS.values()] + [(True, table) for table in TABLES.values()]
    for indirect, shape in shapes:
        for q in range(queues):
            if indirect:
                driver.offer_indirect(q, shape(driver))
            else:
                driver.offer(q, shape(driver))
            driver.notify(q)
        for _ in range(20):
            z.clock_step(1_000_000)
        assert vm.peak_memory() < PEAK_LIMIT, f"{vm.peak_memory() >> 20} MiB"
        driver.start(driver.features)


@pytest.mark.parametrize("transport", ["mmio", "pci"])
def test_an_available_index_beyond_the_ring_breaks_the_device_before_it_takes_a_head(launch, transport):
    """A driver has at most as many heads available as its ring has entries. An available index moved 65535 on is a
    broken driver: the balloon, which gives each head back before it takes the next, took all 65535 of the same
    chain of 4096 page numbers in one notification, which ran for minutes."""
    if transport == "mmio":
        command = "-global virtio-mmio.force-legacy=false -device virtio-balloon-device"
    else:
        command = "-device virtio-balloon-pci"
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults", command, ztest=True)
    z = vm.ztest
    driver = Virtio(z, transport, 5, 3, queue_size=8)
    driver.offer(0, [(driver.alloc(16384), 16384, False)])
    z.writew(driver.ring(0) + 0x1000 + 2, 0xffff)
    driver.notify(0)
    assert driver.status() & NEEDS_RESET
    assert z.readw(driver.ring(0) + 0x2000 + 2) == 0, "the device took heads"
