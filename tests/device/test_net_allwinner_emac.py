"""The EMAC of the Allwinner A10 (Cubieboard) through the test protocol: the interrupt line across the reset
that its driver runs through the control register."""

from harness.waiting import step_until
from system.test_net import LOOPBACK, launch_with_udp_peer

EMAC = 0x01C0B000
CTL, RX_FBC, INT_CTL, INT_STA = 0x00, 0x50, 0x54, 0x58
RESET, RX_EN = 1 << 0, 1 << 2
INT_RX = 1 << 8
EMAC_IRQ = 55


def test_reset_lowers_the_line(launch, peer):
    vm, local = launch_with_udp_peer(launch, peer, "-M cubieboard -nodefaults",
                                     "-net nic,netdev=n0,model=allwinner-emac", ztest=True)
    z = vm.ztest
    z("irq_intercept_in", "/machine/soc")
    z.writel(EMAC + INT_CTL, INT_RX)
    z.writel(EMAC + CTL, RX_EN)
    peer.sendto(bytes(72), (LOOPBACK, local))
    step_until(z, lambda: z.readl(EMAC + INT_STA) & INT_RX, "the frame was not taken", steps=500, step=1000)
    assert z.irq(EMAC_IRQ) and z.readl(EMAC + RX_FBC) == 1
    # The reset clears the status and the enables, and the line follows them.
    z.writel(EMAC + CTL, RESET)
    assert z.readl(EMAC + INT_STA) == 0 and not z.irq(EMAC_IRQ)
