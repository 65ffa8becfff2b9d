"""A device that the guest lets go of is deleted within moments even while the vCPU spins in guest code without
taking interrupts (here virt without firmware, whose vCPU loops through the exceptions of an empty flash): the grace
period after which its memory is freed makes the vCPU leave its read section."""

import pytest

from harness.patience import Patience

# Far longer than the deletion takes, in seconds of zova's progress (see Patience), and far shorter than the seconds
# it took while the vCPU held the grace period up.
LIMIT = 4


@pytest.mark.parametrize("threads", ["multi", "single"])
def test_device_del_completes_while_the_vcpu_spins(launch, threads):
    vm = launch(f"-M virt -cpu cortex-a57 -nodefaults -accel tcg,thread={threads}",
                "-device pcie-root-port,id=rp,chassis=1")
    assert vm.zmp("query-status")["status"] == "running"
    for n in range(3):
        # Added to a slot that no guest has powered, the device leaves as soon as it is asked to.
        vm.zmp("device_add", driver="virtio-rng-pci", id=f"rng{n}", bus="rp")
        # The time counts as zova's while it could run: a loaded host that keeps its threads waiting for a CPU
        # makes the deletion late on the wall, not in what zova did.
        wait = Patience(LIMIT, [vm.process.pid])
        vm.zmp("device_del", id=f"rng{n}")
        vm.zmp.wait_event("DEVICE_DELETED", device=f"rng{n}", timeout=LIMIT)
        assert not (wait.remaining() <= 0 and wait.expired()), f"rng{n} was deleted late ({wait.why()})"
