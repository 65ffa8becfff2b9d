"""The Ethernet controller of the Stellaris LM3S6965 board through the test protocol: frames held while the
receive queue is full come in once the guest empties the queue, by reading it or by resetting it."""

from harness.waiting import step_until
from system.test_net import LOOPBACK, launch_with_udp_peer

ENET = 0x40048000
RIS, RCTL, DATA, NP = 0x00, 0x08, 0x10, 0x34
RXEN, RSTFIFO = 0x01, 0x10
QUEUE = 31


def frames_waiting(z, count, what):
    step_until(z, lambda: z.readl(ENET + NP) == count, what, steps=500, step=1000)


def test_full_queue_emptied_by_a_reset(launch, peer):
    vm, local = launch_with_udp_peer(launch, peer, "-M lm3s6965evb -nodefaults",
                                     "-net nic,netdev=n0,model=stellaris", ztest=True)
    z = vm.ztest
    z.writel(ENET + RCTL, RXEN)
    for i in range(QUEUE + 1):
        peer.sendto(bytes([i]) * 60, (LOOPBACK, local))
    frames_waiting(z, QUEUE, "the queue did not fill")

    # Resetting the queue lets the frame that waited in, and the ones after it.
    z.writel(ENET + RCTL, RXEN | RSTFIFO)
    frames_waiting(z, 1, "the frame held for room did not come in after the reset")
    # The length word (frame, length and CRC), then the frame: the one that waited.
    assert z.readl(ENET + DATA) == 66 | (QUEUE * 0x0101) << 16
    peer.sendto(bytes([0xEE]) * 60, (LOOPBACK, local))
    frames_waiting(z, 2, "a frame after the reset did not come in")
