"""The FTGMAC100 Ethernet controller of the AST2600 board through the test protocol: a receive ring that the
guest fills up and then gives back in memory, as its driver does, with no poll demand."""

import struct

from harness.waiting import step_until
from system.test_net import LOOPBACK, launch_with_udp_peer

MAC1 = 0x1E660000
ISR, IER, RXR_BADR, RBSR, MACCR = 0x00, 0x04, 0x24, 0x4C, 0x50
RPKT_BUF, NO_RXBUF, RPKT_LOST = 1 << 0, 1 << 2, 1 << 3
RXDMA_EN, RXMAC_EN = 1 << 1, 1 << 3
RING, BUF = 0x8010_0000, 0x8011_0000
READY, END_OF_RING = 1 << 31, 1 << 30
MAC = bytes.fromhex("525400123456")


def wait_for(z, bit, what):
    step_until(z, lambda: z.readl(MAC1 + ISR) & bit, what, steps=500, step=1000)


def test_full_ring_given_back_in_memory(launch, peer):
    vm, local = launch_with_udp_peer(launch, peer, "-M ast2600-evb -nodefaults",
                                     "-net nic,netdev=n0,model=ftgmac100,macaddr=52:54:00:12:34:56", ztest=True)
    z = vm.ztest
    # One descriptor that ends the ring: a frame fills it.
    z.write(RING, struct.pack("<4I", END_OF_RING, 0, 0, BUF))
    z.writel(MAC1 + RXR_BADR, RING)
    z.writel(MAC1 + RBSR, 1536)
    z.writel(MAC1 + IER, RPKT_BUF | NO_RXBUF | RPKT_LOST)
    z.writel(MAC1 + MACCR, RXDMA_EN | RXMAC_EN)

    first = MAC + bytes(range(6)) + bytes(range(50))
    peer.sendto(first, (LOOPBACK, local))
    wait_for(z, RPKT_BUF, "the first frame was not stored")
    assert z.read(BUF, len(first)) == first
    assert struct.unpack("<I", z.read(RING, 4))[0] & READY
    z.writel(MAC1 + ISR, 0xFFFFFFFF)

    # The ring is full: the next frame is lost, and the loss is told.
    peer.sendto(MAC + bytes(60), (LOOPBACK, local))
    wait_for(z, RPKT_LOST, "the frame that met the full ring was not reported lost")
    assert z.readl(MAC1 + ISR) & (NO_RXBUF | RPKT_BUF) == NO_RXBUF
    assert z.read(BUF, len(first)) == first
    z.writel(MAC1 + ISR, 0xFFFFFFFF)

    # The driver takes its frame and gives the descriptor back in memory alone; the next frame lands there.
    z.write(RING, struct.pack("<4I", END_OF_RING, 0, 0, BUF))
    third = MAC + bytes(range(6)) + bytes([0x33]) * 60
    peer.sendto(third, (LOOPBACK, local))
    wait_for(z, RPKT_BUF, "the frame after the ring was given back was held")
    assert z.read(BUF, len(third)) == third and not z.readl(MAC1 + ISR) & RPKT_LOST
