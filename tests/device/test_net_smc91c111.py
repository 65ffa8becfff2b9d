"""The SMC91C111 of the Integrator/CP board through the test protocol: frames held while every packet buffer is
taken come in once the guest frees the buffers, here by resetting the MMU."""

from harness.waiting import step_until
from system.test_net import LOOPBACK, launch_with_udp_peer

SMC = 0xC8000000
BANK = 14
RCR_HIGH, IN_USE = 5, 9  # bank 0
MMU, RX_FIFO = 0, 5  # bank 2
RXEN = 0x01
MMU_RESET = 2 << 5
BUFFERS = 4


def buffers_in_use(z):
    z.writeb(SMC + BANK, 0)
    return z.readb(SMC + IN_USE)


def test_full_buffers_freed_by_an_mmu_reset(launch, peer):
    vm, local = launch_with_udp_peer(launch, peer, "-M integratorcp -nodefaults",
                                     "-net nic,netdev=n0,model=smc91c111", ztest=True)
    z = vm.ztest
    z.writeb(SMC + BANK, 0)
    z.writeb(SMC + RCR_HIGH, RXEN)
    for i in range(BUFFERS + 1):
        peer.sendto(bytes([i]) * 64, (LOOPBACK, local))
    step_until(z, lambda: buffers_in_use(z) == BUFFERS, "the buffers did not fill", steps=500, step=1000)

    z.writeb(SMC + BANK, 2)
    z.writeb(SMC + MMU, MMU_RESET)
    step_until(z, lambda: buffers_in_use(z) == 1, "the frame held for a buffer did not come in after the reset",
               steps=500, step=1000)
    z.writeb(SMC + BANK, 2)
    assert z.readb(SMC + RX_FIFO) != 0x80
