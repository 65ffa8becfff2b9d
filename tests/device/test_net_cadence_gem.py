"""The GEM Ethernet controller of the Zynq-7000 board through the test protocol: a receive ring that the guest
fills up and then gives back in memory, as its driver does, with no register write in between."""

import struct

from harness.waiting import step_until
from system.test_net import LOOPBACK, launch_with_udp_peer

GEM = 0xE000B000
NWCTRL, NWCFG, DMACFG, RXQBASE, RXSTATUS, ISR, IER, RXRESERR = 0x000, 0x004, 0x010, 0x018, 0x020, 0x024, 0x028, 0x1A0
RXENA, COPY_ALL = 1 << 2, 1 << 4
NOBUF, FRMRCVD = 1 << 0, 1 << 1
RXCMPL, RXUSED = 1 << 1, 1 << 2
RING, BUF = 0x0010_0000, 0x0011_0000
USED, WRAP = 1 << 0, 1 << 1


def launch_gem(launch, peer):
    vm, local = launch_with_udp_peer(launch, peer, "-M xilinx-zynq-a9 -m 256M -nodefaults",
                                     "-net nic,netdev=n0,model=cadence_gem", ztest=True)
    return vm.ztest, local


def test_full_ring_given_back_in_memory(launch, peer):
    z, local = launch_gem(launch, peer)
    # One descriptor, wrapping to itself: a frame fills the ring.
    z.write(RING, struct.pack("<II", BUF | WRAP, 0))
    z.writel(GEM + DMACFG, 24 << 16)  # 1536-byte buffers
    z.writel(GEM + NWCFG, z.readl(GEM + NWCFG) | COPY_ALL)
    z.writel(GEM + RXQBASE, RING)
    z.writel(GEM + IER, RXCMPL | RXUSED)
    z.writel(GEM + NWCTRL, RXENA)

    first = bytes(range(6)) * 2 + bytes(range(50))
    peer.sendto(first, (LOOPBACK, local))
    step_until(z, lambda: z.readl(GEM + RXSTATUS) & FRMRCVD, "the first frame was not stored", steps=500, step=1000)
    assert z.read(BUF, len(first)) == first
    word0, word1 = struct.unpack("<II", z.read(RING, 8))
    assert word0 & USED and word1 & 0x1FFF == len(first) + 4
    z.writel(GEM + RXSTATUS, 0xF)
    z.readl(GEM + ISR)

    # The ring is full: the next frame is lost, and the loss is told and counted.
    peer.sendto(bytes(64), (LOOPBACK, local))
    step_until(z, lambda: z.readl(GEM + RXRESERR) == 1, "the frame that met the full ring was not counted",
               steps=500, step=1000)
    assert z.readl(GEM + RXSTATUS) & NOBUF and z.readl(GEM + ISR) & RXUSED
    assert z.read(BUF, len(first)) == first

    # The driver takes its frame and gives the descriptor back in memory alone; the next frame lands there.
    z.write(RING, struct.pack("<II", BUF | WRAP, 0))
    z.writel(GEM + RXSTATUS, 0xF)
    third = bytes.fromhex("ffffffffffff") + bytes(range(6)) + bytes([0x33]) * 60
    peer.sendto(third, (LOOPBACK, local))
    step_until(z, lambda: z.readl(GEM + RXSTATUS) & FRMRCVD, "the frame after the ring was given back was held",
               steps=500, step=1000)
    assert z.read(BUF, len(third)) == third and z.readl(GEM + RXRESERR) == 1
