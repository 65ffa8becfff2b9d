"""The EMAC of the Allwinner H3 (Orange Pi PC) through the test protocol: a receive list that the guest fills up
and then gives back in memory, as its driver does, with no register write in between, and the interrupt line
across a soft reset."""

import struct

from harness.waiting import step_until
from system.test_net import LOOPBACK, launch_with_udp_peer

EMAC = 0x01C30000
BASIC_CTL_1, INT_STA, INT_EN, RX_CTL_0, RX_CTL_1, RX_DMA_DESC_LIST = 0x04, 0x08, 0x0C, 0x24, 0x28, 0x34
SOFT_RESET = 1 << 0
EMAC_SPI = 82
INT_RX, INT_RX_BUF_UA = 1 << 8, 1 << 9
RX_EN, RX_DMA_EN = 1 << 31, 1 << 30
LIST, BUF = 0x4010_0000, 0x4011_0000
DEVICE_OWNS = 1 << 31


def wait_for(z, bit, what):
    step_until(z, lambda: z.readl(EMAC + INT_STA) & bit, what, steps=500, step=1000)


def give(z):
    # One descriptor that links to itself: a frame fills the list.
    z.write(LIST, struct.pack("<4I", DEVICE_OWNS, 1536, BUF, LIST))


def launch_emac(launch, peer):
    vm, local = launch_with_udp_peer(launch, peer, "-M orangepi-pc -nodefaults",
                                     "-net nic,netdev=n0,model=allwinner-sun8i-emac", ztest=True)
    z = vm.ztest
    return z, local


def test_full_list_given_back_in_memory(launch, peer):
    z, local = launch_emac(launch, peer)
    give(z)
    z.writel(EMAC + RX_DMA_DESC_LIST, LIST)
    z.writel(EMAC + INT_EN, INT_RX | INT_RX_BUF_UA)
    z.writel(EMAC + RX_CTL_0, RX_EN)
    z.writel(EMAC + RX_CTL_1, RX_DMA_EN)

    first = bytes(range(12)) + bytes([0x11]) * 60
    peer.sendto(first, (LOOPBACK, local))
    wait_for(z, INT_RX, "the first frame was not stored")
    assert z.read(BUF, len(first)) == first
    assert not struct.unpack("<I", z.read(LIST, 4))[0] & DEVICE_OWNS
    z.writel(EMAC + INT_STA, 0xFFFFFFFF)

    # The list is full: the next frame is lost, and the loss is told.
    peer.sendto(bytes([0x22]) * 72, (LOOPBACK, local))
    wait_for(z, INT_RX_BUF_UA, "the frame that met the full list was not reported")
    assert not z.readl(EMAC + INT_STA) & INT_RX and z.read(BUF, len(first)) == first
    z.writel(EMAC + INT_STA, 0xFFFFFFFF)

    # The driver gives the descriptor back in memory alone; the next frame lands there.
    give(z)
    third = bytes(range(12)) + bytes([0x33]) * 60
    peer.sendto(third, (LOOPBACK, local))
    wait_for(z, INT_RX, "the frame after the list was given back was held")
    assert z.read(BUF, len(third)) == third


def test_soft_reset_lowers_the_line(launch, peer):
    z, local = launch_emac(launch, peer)
    z("irq_intercept_in", "/machine/soc/gic")
    give(z)
    z.writel(EMAC + RX_DMA_DESC_LIST, LIST)
    z.writel(EMAC + INT_EN, INT_RX)
    z.writel(EMAC + RX_CTL_0, RX_EN)
    peer.sendto(bytes(72), (LOOPBACK, local))
    wait_for(z, INT_RX, "the frame was not stored")
    assert z.irq(EMAC_SPI)
    # The reset clears the status and the enables, and the line follows them.
    z.writel(EMAC + BASIC_CTL_1, SOFT_RESET)
    assert z.readl(EMAC + INT_STA) == 0 and not z.irq(EMAC_SPI)
