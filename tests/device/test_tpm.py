"""The TPM TIS interface on the virt board's platform bus, driven through its registers, with the TPM emulator back
end talking to a small software TPM of the tests' own, and the passthrough back end talking to a pseudo-terminal
that stands in for a host TPM device."""

import json
import os
import select
import signal
import struct
import threading
import time
import tty
from pathlib import Path

import pytest

from harness import tpm_peer
from harness.channels import TIMEOUT
from harness.tpm_peer import TpmPeer, TpmResponder, random_bytes
from harness.vm import run_zova
from harness.waiting import wait_for_migration, wait_until

TIS = 0x0C00_0000  # the first device on the platform bus
VIRT = "-M virt -cpu cortex-a57 -m 128M -nodefaults"

ACCESS, INT_ENABLE, INT_VECTOR, INT_STATUS, INTF_CAPABILITY, STS, FIFO, INTERFACE_ID = \
    0x00, 0x08, 0x0C, 0x10, 0x14, 0x18, 0x24, 0x30
DID_VID, RID = 0xF00, 0xF04

REQUEST_USE, PENDING_REQUEST, SEIZE, BEEN_SEIZED, ACTIVE = 0x02, 0x04, 0x08, 0x10, 0x20
REG_VALID = 0x80
STS_EXPECT, STS_DATA_AVAIL, STS_GO, STS_READY, STS_VALID = 0x08, 0x10, 0x20, 0x40, 0x80
FAMILY_2_0 = 0x0400_0000
INT_ENABLED, INT_LOCALITY_CHANGED, INT_DATA_AVAIL, INT_STS_VALID = 0x8000_0000, 0x04, 0x01, 0x02


def get_random(count):
    return struct.pack(">HIIH", 0x8001, 12, tpm_peer.TPM2_CC_GET_RANDOM, count)


def reg(locality, offset):
    return TIS + locality * 0x1000 + offset


class Tis:
    """The guest's side of the interface."""

    def __init__(self, ztest):
        self.z = ztest

    def readl(self, locality, offset):
        return self.z.readl(reg(locality, offset))

    def writel(self, locality, offset, value):
        self.z.writel(reg(locality, offset), value)

    def access(self, locality):
        return self.z.readb(reg(locality, ACCESS))

    def set_access(self, locality, value):
        self.z.writeb(reg(locality, ACCESS), value)

    def wait_active(self, locality, timeout=20):
        """Waits until `locality` holds the TPM: a change asked for while a command runs waits for its end, and
        registers of a locality that is not active read as all ones."""
        wait_until(lambda: self.access(locality) & ACTIVE, lambda: f"ACCESS {self.access(locality):#x}", timeout,
                   interval=0.001)

    def wait_sts(self, locality, bits, timeout=20):
        def status():
            sts = self.readl(locality, STS)
            return sts if sts & bits == bits else None

        return wait_until(status, lambda: f"STS {self.readl(locality, STS):#x}", timeout, interval=0.001)

    def send(self, locality, command):
        self.writel(locality, STS, STS_READY)
        for byte in command:
            self.z.writeb(reg(locality, FIFO), byte)
        assert self.readl(locality, STS) & (STS_EXPECT | STS_VALID) == STS_VALID
        self.writel(locality, STS, STS_GO)

    def receive(self, locality):
        sts = self.wait_sts(locality, STS_DATA_AVAIL | STS_VALID)
        length = (sts >> 8) & 0xFFFF
        data = bytes(self.z.readb(reg(locality, FIFO)) for _ in range(length))
        assert self.readl(locality, STS) & STS_DATA_AVAIL == 0
        return data

    def run(self, locality, command):
        self.send(locality, command)
        return self.receive(locality)


@pytest.fixture
def peer(tmp_path):
    with TpmPeer(tmp_path / "tpm.sock") as p:
        yield p


def tpm_vm(launch, peer, *more):
    vm = launch(VIRT, peer.chardev(), "-tpmdev emulator,id=tpm0,chardev=chrtpm",
                "-device tpm-tis-device,tpmdev=tpm0", *more, ztest=True)
    return vm, Tis(vm.ztest)


def test_identity_and_a_command_through_the_emulator(launch, peer):
    vm, tis = tpm_vm(launch, peer)
    assert tis.readl(0, DID_VID) == 0x0001_1014
    assert tis.readl(0, RID) == 1
    assert tis.readl(0, INTF_CAPABILITY) == 0x3000_0697
    assert tis.readl(0, INTERFACE_ID) == 0x2100
    assert tis.readl(0, INT_VECTOR) == 5
    assert tis.readl(0, INT_ENABLE) == 0x08
    # Only the active locality sees the status and the FIFO.
    assert tis.readl(0, STS) == 0xFFFF_FFFF
    assert tis.readl(0, FIFO) == 0xFFFF_FFFF
    # The peer's established flag is set, so tpmEstablishment reads as clear.
    assert tis.access(0) == REG_VALID
    tis.set_access(0, REQUEST_USE)
    assert tis.access(0) == REG_VALID | ACTIVE
    tis.writel(0, STS, STS_READY)
    # A one-byte read of the burst count says 255 of the 4096 free bytes, a two-byte read all of them.
    assert tis.readl(0, STS) == FAMILY_2_0 | 4096 << 8 | STS_READY
    assert tis.z.readb(reg(0, STS + 1)) == 0xFF
    assert tis.z.readw(reg(0, STS + 1)) == 4096
    # The length field says 12: expect stays set until the twelfth byte.
    command = get_random(8)
    for i, byte in enumerate(command):
        tis.z.writeb(reg(0, FIFO), byte)
        if i >= 1:
            assert bool(tis.readl(0, STS) & STS_EXPECT) == (i < 11), i
    tis.writel(0, STS, STS_GO)
    response = tis.receive(0)
    assert response == struct.pack(">HIIH", 0x8001, 20, 0, 8) + random_bytes(8)
    assert peer.commands[-1] == command
    # responseRetry reads the same response again, with a burst count that counts down.
    tis.writel(0, STS, 0x02)
    assert (tis.readl(0, STS) >> 8) & 0xFFFF == 20
    assert tis.z.readl(reg(0, FIFO)) == 0x0000_0180  # four bytes at once: 80 01 00 00
    assert (tis.readl(0, STS) >> 8) & 0xFFFF == 16
    # A second command from the same locality sets the locality only once.
    assert tis.run(0, get_random(4))[12:] == random_bytes(4)
    assert peer.commands_sent(tpm_peer.SET_LOCALITY) == [bytes(4)]


def test_locality_arbitration(launch, peer):
    vm, tis = tpm_vm(launch, peer)
    # Locality 2 takes the free TPM, enables its locality-change interrupt and lets it go.
    tis.set_access(2, REQUEST_USE)
    tis.writel(2, INT_ENABLE, INT_ENABLED | INT_LOCALITY_CHANGED)
    assert tis.readl(2, INT_STATUS) == 0  # enabled after it became active
    tis.set_access(2, ACTIVE)
    assert tis.access(2) & ACTIVE == 0
    # Locality 0 becomes active; 2 asks for use and waits.
    tis.set_access(0, REQUEST_USE)
    tis.set_access(2, REQUEST_USE)
    assert tis.access(2) == REG_VALID | REQUEST_USE
    assert tis.access(0) == REG_VALID | ACTIVE | PENDING_REQUEST
    # Writes from a locality that is not active change nothing.
    tis.writel(2, INT_ENABLE, 0)
    tis.writel(2, STS, STS_READY)
    # (The write replaced the polarity field too.)
    assert tis.readl(2, INT_ENABLE) == INT_ENABLED | INT_LOCALITY_CHANGED
    # 0 releases: 2 is active and has its interrupt.
    tis.set_access(0, ACTIVE)
    assert tis.access(2) == REG_VALID | ACTIVE
    assert tis.access(0) == REG_VALID
    assert tis.readl(2, INT_STATUS) == INT_LOCALITY_CHANGED
    tis.writel(2, INT_STATUS, INT_LOCALITY_CHANGED)
    assert tis.readl(2, INT_STATUS) == 0
    # 1 cannot seize from 2; 3 can, and 2 learns that it was seized.
    tis.set_access(1, SEIZE)
    assert tis.access(2) & ACTIVE
    tis.set_access(3, SEIZE)
    assert tis.access(3) == REG_VALID | ACTIVE
    assert tis.access(2) == REG_VALID | BEEN_SEIZED
    tis.set_access(2, BEEN_SEIZED)
    assert tis.access(2) == REG_VALID
    # Locality 4's page is the hardware's: writes there are ignored.
    tis.set_access(4, SEIZE)
    tis.set_access(4, REQUEST_USE)
    assert tis.access(3) & ACTIVE and not tis.access(4) & ACTIVE
    # IntfSelLock, written from any locality, locks all of them.
    tis.writel(1, INTERFACE_ID, 1 << 19)
    assert all(tis.readl(l, INTERFACE_ID) == 0x2100 | 1 << 19 for l in range(5))


def test_full_buffer_and_data_interrupts(launch, tmp_path):
    with TpmPeer(tmp_path / "tpm.sock", buffer_size=64) as peer:
        vm, tis = tpm_vm(launch, peer)
        tis.set_access(0, REQUEST_USE)
        tis.writel(0, INT_ENABLE, INT_ENABLED | INT_DATA_AVAIL | INT_STS_VALID)
        tis.writel(0, STS, STS_READY)
        assert (tis.readl(0, STS) >> 8) & 0xFFFF == 64
        # A command that claims 200 bytes fills the 64-byte buffer, which then refuses more.
        command = struct.pack(">HII", 0x8001, 200, tpm_peer.TPM2_CC_GET_RANDOM) + bytes(190)
        for byte in command[:70]:
            tis.z.writeb(reg(0, FIFO), byte)
        assert tis.readl(0, STS) & (STS_EXPECT | STS_VALID) == STS_VALID
        assert (tis.readl(0, STS) >> 8) & 0xFFFF == 0
        # Aborting the reception empties the buffer; a command that fits then runs and interrupts.
        tis.writel(0, STS, STS_READY)
        assert tis.readl(0, STS) & (STS_READY | STS_EXPECT) == STS_READY
        assert tis.run(0, get_random(4))[12:] == random_bytes(4)
        assert tis.readl(0, INT_STATUS) == INT_DATA_AVAIL | INT_STS_VALID
        tis.writel(0, INT_STATUS, INT_DATA_AVAIL | INT_STS_VALID)
        assert tis.readl(0, INT_STATUS) == 0
        assert peer.commands[-1] == get_random(4)


def test_a_locality_that_gave_the_tpm_up_leaves_the_next_a_buffer_it_can_write(launch, peer):
    """A locality may let go of the TPM without an abort, leaving the buffer full or its own command half
    written: the next one's command starts at the beginning of the buffer, and the half-written one, taken up
    again, finds it full and not one byte past it."""
    vm, tis = tpm_vm(launch, peer)
    xfifo = 0x80

    def fill(locality):
        # A command that claims more than the buffer holds, 64 bytes at a time through the wide FIFO window.
        data = struct.pack(">HII", 0x8001, 0xFFFF, tpm_peer.TPM2_CC_GET_RANDOM) + bytes(4096 - 10)
        for i in range(0, 4096, 64):
            tis.z.write(reg(locality, xfifo), data[i:i + 64])
        assert tis.readl(locality, STS) & (STS_EXPECT | STS_VALID) == STS_VALID

    # Locality 0 fills the buffer and lets the TPM go with nobody waiting; 1 takes it and runs a command.
    tis.set_access(0, REQUEST_USE)
    tis.writel(0, STS, STS_READY)
    fill(0)
    tis.set_access(0, ACTIVE)
    tis.set_access(1, REQUEST_USE)
    assert tis.run(1, get_random(2))[12:] == random_bytes(2)
    assert peer.commands[-1] == get_random(2)
    tis.set_access(1, ACTIVE)
    # Locality 0 starts a command and lets the TPM go halfway; 1 fills the buffer; 0 takes the TPM up again.
    tis.set_access(0, REQUEST_USE)
    tis.writel(0, STS, STS_READY)
    for byte in get_random(4)[:4]:
        tis.z.writeb(reg(0, FIFO), byte)
    tis.set_access(0, ACTIVE)
    tis.set_access(1, REQUEST_USE)
    tis.writel(1, STS, STS_READY)
    fill(1)
    tis.set_access(1, ACTIVE)
    tis.set_access(0, REQUEST_USE)
    tis.z.writeb(reg(0, FIFO), 0x80)
    sts = tis.readl(0, STS)
    assert sts & (STS_EXPECT | STS_VALID) == STS_VALID
    assert (sts >> 8) & 0xFFFF == 0
    # An abort gives it an empty buffer.
    tis.writel(0, STS, STS_READY)
    assert tis.run(0, get_random(2))[12:] == random_bytes(2)


def test_abort_of_an_executing_command_cancels_it(launch, peer):
    vm, tis = tpm_vm(launch, peer)
    tis.set_access(0, REQUEST_USE)
    peer.hold.clear()
    tis.send(0, get_random(8))
    wait_until(peer.holding.is_set, "the peer was sent no command", timeout=20)
    # FIFO reads in execution give no data.
    assert tis.z.readb(reg(0, FIFO)) == 0xFF
    # commandReady during execution cancels; the locality is ready once the command has completed.
    tis.writel(0, STS, STS_READY)
    peer.wait_for(lambda: peer.commands_sent(tpm_peer.CANCEL_TPM_CMD))
    sts = tis.wait_sts(0, STS_READY)
    assert sts & STS_DATA_AVAIL == 0
    assert tis.run(0, get_random(2))[12:] == random_bytes(2)


FATAL_ERROR = bytes.fromhex("00c4 0000000a 00000009")


def test_commands_that_the_buffer_does_not_hold_whole_fail_at_once(launch, peer):
    """A TPM reads a command's header and then as many bytes as its length field says: one cut short would have it
    wait for ever, with the back end's worker and the machine at its next reset, and bytes past the length would
    be the start of the next command."""
    vm, tis = tpm_vm(launch, peer)
    tis.set_access(0, REQUEST_USE)
    sent = len(peer.commands)
    # A length shorter than the header.
    assert tis.run(0, struct.pack(">HII", 0x8001, 6, 0x17B)[:6]) == FATAL_ERROR
    # A whole command, emptied by a seizure: locality 3 seizes the TPM and gives it up, and 0 takes it again.
    tis.writel(0, STS, STS_READY)
    for byte in get_random(4):
        tis.z.writeb(reg(0, FIFO), byte)
    tis.set_access(3, SEIZE)
    tis.set_access(3, ACTIVE)
    tis.set_access(0, REQUEST_USE)
    tis.wait_active(0)
    tis.writel(0, STS, STS_GO)
    assert tis.receive(0) == FATAL_ERROR
    assert peer.commands[sent:] == []
    # A command of 10 bytes in three 4-byte writes goes without the two bytes after it.
    read_clock = struct.pack(">HII", 0x8001, 10, 0x181)
    tis.writel(0, STS, STS_READY)
    for i in range(0, 12, 4):
        tis.z.writel(reg(0, FIFO), int.from_bytes((read_clock + bytes(2))[i:i + 4], "little"))
    tis.writel(0, STS, STS_GO)
    tis.receive(0)
    assert tis.run(0, get_random(2))[12:] == random_bytes(2)
    assert peer.commands[sent:] == [read_clock, get_random(2)]
    vm.zmp("system_reset")


def main_thread_waits_for_a_lock(pid):
    """Whether the main thread of `pid` sleeps on a lock (x86-64 numbering of the futex call), and not in the main
    loop's poll."""
    return Path(f"/proc/{pid}/task/{pid}/syscall").read_text().startswith("202 ")


@pytest.mark.parametrize("migrating", [False, True], ids=["running", "saving"])
def test_a_signal_ends_zova_while_the_emulator_never_answers_a_command(launch, tmp_path, migrating):
    """The worker that waits for the response gives up once a termination signal has come. While a migration saves
    the state it waits for that worker with the big lock held, so that the main loop cannot take the signal until
    then: one signal must be enough all the same."""
    with TpmPeer(tmp_path / "tpm.sock", releases_on_cancel=False) as peer:
        vm, tis = tpm_vm(launch, peer)
        tis.set_access(0, REQUEST_USE)
        peer.hold.clear()
        tis.send(0, get_random(8))
        wait_until(peer.holding.is_set, "the peer was sent no command", timeout=20)
        if migrating:
            target = launch(VIRT, "-incoming defer")
            target.zmp("migrate-incoming", uri=f"unix:{tmp_path / 'migration'}")
            vm.zmp("migrate", uri=f"unix:{tmp_path / 'migration'}")
            # A request wakes the main loop, which then waits for the big lock for as long as the migration thread
            # holds it; the replies are never read.
            seen = 0

            def held():
                nonlocal seen
                vm.zmp.send(json.dumps({"execute": "query-status"}) + "\n")
                time.sleep(0.05)
                seen = seen + 1 if main_thread_waits_for_a_lock(vm.process.pid) else 0
                return seen >= 5

            wait_until(held, "the migration did not come to the TPM's state", timeout=60, interval=0)
        vm.process.send_signal(signal.SIGTERM)
        assert vm.wait(timeout=30) == 0


def test_no_locality_touches_the_buffer_while_a_command_runs(launch, peer):
    vm, tis = tpm_vm(launch, peer)
    tis.set_access(0, REQUEST_USE)
    peer.hold.clear()
    tis.send(0, get_random(8))
    wait_until(peer.holding.is_set, "the peer was sent no command", timeout=20)
    # Locality 0 gives the TPM up while its command runs; locality 1 takes it and tries to send one of its own.
    tis.set_access(0, ACTIVE)
    tis.set_access(1, REQUEST_USE)
    tis.writel(1, STS, STS_READY)
    for byte in get_random(2):
        tis.z.writeb(reg(1, FIFO), byte)
    tis.writel(1, STS, STS_GO)
    assert (tis.readl(1, STS) >> 8) & 0xFFFF == 0
    peer.hold.set()
    tis.set_access(0, REQUEST_USE)
    tis.set_access(1, ACTIVE)
    tis.wait_active(0)
    assert tis.receive(0) == struct.pack(">HIIH", 0x8001, 20, 0, 8) + random_bytes(8)
    assert peer.commands[1:] == [get_random(8)]  # after the probe of the version
    assert "There is a TPM request pending" not in vm.output


def test_oversized_response_fails_and_the_channel_stays_in_step(launch, peer):
    vm, tis = tpm_vm(launch, peer)
    tis.set_access(0, REQUEST_USE)
    peer.oversize = True
    assert tis.run(0, get_random(8)) == bytes.fromhex("00c4 0000000a 00000009")
    peer.oversize = False
    assert tis.run(0, get_random(8))[12:] == random_bytes(8)


def test_established_flag_is_cached_until_reset(launch, peer):
    vm, tis = tpm_vm(launch, peer)
    assert tis.access(0) & 0x01 == 0 and tis.access(1) & 0x01 == 0
    assert len(peer.commands_sent(tpm_peer.GET_TPMESTABLISHED)) == 1
    # Only localities 3 and 4 may reset it; the process is told the locality in use.
    tis.set_access(2, REQUEST_USE)
    tis.writel(2, STS, 1 << 25)
    tis.set_access(2, ACTIVE)
    assert peer.commands_sent(tpm_peer.RESET_TPMESTABLISHED) == []
    tis.set_access(3, REQUEST_USE)
    assert tis.run(3, get_random(1))[12:] == random_bytes(1)
    tis.writel(3, STS, 1 << 25)
    assert peer.commands_sent(tpm_peer.RESET_TPMESTABLISHED) == [bytes([3, 0, 0, 0])]
    assert tis.access(3) & 0x01
    assert len(peer.commands_sent(tpm_peer.GET_TPMESTABLISHED)) == 2


def test_a_vanished_process_fails_commands_without_ending_the_machine(launch, peer):
    vm, tis = tpm_vm(launch, peer)
    tis.set_access(0, REQUEST_USE)
    peer.close()
    assert tis.run(0, get_random(8)) == bytes.fromhex("00c4 0000000a 00000009")
    assert vm.zmp("query-status")["status"] == "running"


def test_queries_and_info(launch, peer):
    vm, tis = tpm_vm(launch, peer)
    assert vm.zmp("query-tpm") == [{"id": "tpm0", "model": "tpm-tis",
                                    "options": {"type": "emulator", "data": {"chardev": "chrtpm"}}}]
    assert vm.zmp("query-tpm-models") == ["tpm-tis"]
    assert vm.zmp("query-tpm-types") == ["passthrough", "emulator"]
    assert vm.zmp.human("info tpm") == "TPM device:\n tpm0: model=tpm-tis\n  \\ tpm0: type=emulator,chardev=chrtpm\n"


def test_back_end_unbound_is_not_listed(launch, peer):
    vm = launch(VIRT, peer.chardev(), "-tpmdev emulator,id=tpm0,chardev=chrtpm", ztest=True)
    assert vm.zmp("query-tpm") == []


def test_reset_starts_the_tpm_again(launch, peer):
    # The device has no physical-presence memory of its own, so "ppi" changes nothing here.
    vm, tis = tpm_vm(launch, peer, "-global tpm-tis-device.ppi=on")
    inits = len(peer.commands_sent(tpm_peer.INIT))
    tis.set_access(0, REQUEST_USE)
    vm.zmp("system_reset")
    peer.wait_for(lambda: len(peer.commands_sent(tpm_peer.INIT)) == inits + 1)
    # Each reset: stop, ask the buffer size, stop, set it, initialise with a fresh volatile state.
    tail = [number for number, _ in peer.log][-5:]
    assert tis.access(0) == REG_VALID
    assert tail == [tpm_peer.STOP, tpm_peer.SET_BUFFERSIZE, tpm_peer.STOP, tpm_peer.SET_BUFFERSIZE, tpm_peer.INIT]
    assert peer.commands_sent(tpm_peer.INIT)[-1] == bytes(4)


def test_tpm12_self_test_and_its_registers(launch, tmp_path):
    with TpmPeer(tmp_path / "tpm.sock", caps=0x340F, tpm12=True) as peer:
        vm, tis = tpm_vm(launch, peer)
        assert tis.readl(0, INTF_CAPABILITY) == 0x2000_0697
        assert tis.readl(0, INTERFACE_ID) == 0xFFFF_FFFF
        tis.set_access(0, REQUEST_USE)
        tis.writel(0, STS, STS_READY)
        assert tis.readl(0, STS) & 0xFF00_00FF == STS_READY
        # TPM_ContinueSelfTest succeeds: every locality now says that the self-test is done.
        assert tis.run(0, struct.pack(">HII", 0x00C1, 10, 0x53)) == struct.pack(">HII", 0x00C4, 10, 0)
        assert tis.readl(0, STS) & 0x04
        tis.set_access(0, ACTIVE)
        tis.set_access(2, REQUEST_USE)
        assert tis.readl(2, STS) & 0x04
        # commandCancel and resetEstablishmentBit are TPM 2.0 bits.
        tis.set_access(2, ACTIVE)
        tis.set_access(3, REQUEST_USE)
        peer.hold.clear()
        tis.send(3, struct.pack(">HII", 0x00C1, 10, 0xF1))
        wait_until(peer.holding.is_set, "the peer was sent no command", timeout=20)
        tis.writel(3, STS, 3 << 24)
        peer.hold.set()
        tis.receive(3)
        assert peer.commands_sent(tpm_peer.CANCEL_TPM_CMD) == []
        assert peer.commands_sent(tpm_peer.RESET_TPMESTABLISHED) == []


@pytest.mark.parametrize("caps, message", [
    (0x340F, "tpm-emulator: TPM does not implement minimum set of required capabilities for TPM 2 (0x348f)"),
])
def test_emulator_missing_capabilities(tmp_path, caps, message):
    with TpmPeer(tmp_path / "tpm.sock", caps=caps) as peer:
        result = run_zova(VIRT, "-display none", peer.chardev(), "-tpmdev emulator,id=tpm0,chardev=chrtpm")
    assert result.returncode == 1
    assert message in result.stderr


def test_a_control_reply_cut_short_is_a_failed_exchange(tmp_path):
    """An emulator that answers the capability query with half its reply and hangs up: the probe fails, and no
    capabilities are made of what the reply left out."""
    with TpmPeer(tmp_path / "tpm.sock", cut_reply=tpm_peer.GET_CAPABILITY) as peer:
        result = run_zova(VIRT, "-display none", peer.chardev(), "-tpmdev emulator,id=tpm0,chardev=chrtpm")
    assert result.returncode == 1
    assert "tpm-emulator: probing failed : Input/output error" in result.stderr, result.stderr


def test_emulator_without_state_blobs_blocks_migration(launch, tmp_path):
    # Stop is required anyway; without getting and setting the blobs the state cannot move.
    with TpmPeer(tmp_path / "tpm.sock", caps=0x1ffff & ~0x300) as peer:
        vm, tis = tpm_vm(launch, peer)
        with pytest.raises(Exception, match="Migration disabled: TPM emulator does not support migration"):
            vm.zmp("migrate", uri=f"unix:{tmp_path / 'nowhere'}")
        # It still runs commands.
        tis.set_access(0, REQUEST_USE)
        assert tis.run(0, get_random(1))[12:] == random_bytes(1)


@pytest.mark.parametrize("arguments, message", [
    ("-tpmdev emulator,id=tpm0", "tpm-emulator: parameter 'chardev' is missing"),
    ("-tpmdev emulator,id=tpm0,chardev=nope", "tpm-emulator: tpm chardev 'nope' not found"),
    ("-tpmdev passthrough", "Parameter 'id' is missing"),
    ("-tpmdev id=tpm0", "Parameter 'type' is missing"),
    ("-tpmdev bogus,id=tpm0", "Parameter 'type' expects a TPM backend type"),
    ("-tpmdev emulator,id=tpm0,chardev=c,path=x", "Invalid parameter 'path'"),
    ("-tpmdev passthrough,id=a,path=/nonexistent/tpm", "Cannot access TPM device using '/nonexistent/tpm': "),
    ("-tpmdev passthrough,id=a,path=/dev/null", "'/dev/null' is not a TPM device."),
    ("-device tpm-tis-device", "'tpmdev' property is required"),
    ("-device tpm-tis-device,tpmdev=none", "Property 'tpm-tis-device.tpmdev' can't find value 'none'"),
])
def test_start_up_errors(arguments, message):
    result = run_zova(VIRT, "-display none", arguments)
    assert result.returncode == 1, result.stderr
    assert message in result.stderr


def test_help_and_only_one_back_end(tmp_path, peer):
    result = run_zova("-tpmdev help")
    assert result.returncode == 1
    assert "Supported TPM types (choose only one):\n passthrough   Passthrough TPM backend driver\n" \
           "    emulator   TPM emulator backend driver\n" in result.stderr
    result = run_zova(VIRT, "-display none", peer.chardev(), "-tpmdev emulator,id=a,chardev=chrtpm",
                      "-tpmdev emulator,id=b,chardev=chrtpm")
    assert result.returncode == 1
    assert "Only one TPM is allowed." in result.stderr


def test_one_back_end_for_one_device(tmp_path, peer):
    result = run_zova(VIRT, "-display none", peer.chardev(), "-tpmdev emulator,id=tpm0,chardev=chrtpm",
                      "-device tpm-tis-device,tpmdev=tpm0", "-device tpm-tis-device,tpmdev=tpm0")
    assert result.returncode == 1
    assert "TPM backend 'tpm0' is already initialized" in result.stderr


def test_migration_completes_a_command_in_flight(launch, tmp_path):
    address = tmp_path / "migration"
    with TpmPeer(tmp_path / "a.sock") as source_tpm, TpmPeer(tmp_path / "b.sock") as target_tpm:
        source_tpm.blob_result = 0x800  # a result that still carries the blob
        source, tis = tpm_vm(launch, source_tpm)
        target, target_tis = tpm_vm(launch, target_tpm, f"-incoming unix:{address}")
        tis.set_access(1, REQUEST_USE)
        source_tpm.hold.clear()
        tis.send(1, get_random(8))
        wait_until(source_tpm.holding.is_set, "the peer was sent no command", timeout=20)
        source.zmp("migrate", uri=f"unix:{address}")
        # The state cannot be saved while the command runs: the response must go with it.
        assert source_tpm.commands_sent(tpm_peer.GET_STATEBLOB) == []
        source_tpm.hold.set()
        wait_for_migration(source, timeout=30)
        assert [struct.unpack(">III", data)[1] for data in source_tpm.commands_sent(tpm_peer.GET_STATEBLOB)] == [1, 2, 3]
        # The target got the blobs that are not empty, then was started from them.
        target_tpm.wait_for(lambda: target_tpm.commands_sent(tpm_peer.INIT)[-1:] == [struct.pack(">I", 1)])
        assert target_tpm.blobs == {1: b"permanent-state", 2: b"", 3: b"saved-state"}
        assert [struct.unpack(">III", data)[1] for data in target_tpm.commands_sent(tpm_peer.SET_STATEBLOB)] == [1, 3]
        # The response that was in flight is read on the target.
        assert target_tis.access(1) == REG_VALID | ACTIVE
        assert target_tis.receive(1) == struct.pack(">HIIH", 0x8001, 20, 0, 8) + random_bytes(8)
        # Should the source run on after all, it takes its storage back from the target's process.
        assert source_tpm.commands_sent(tpm_peer.LOCK_STORAGE) == []
        source.zmp("cont")
        source_tpm.wait_for(lambda: source_tpm.commands_sent(tpm_peer.LOCK_STORAGE) == [struct.pack(">I", 300)])


# ---- passthrough ----

class PtyTpm:
    """A pseudo-terminal in raw mode whose far end answers as a TPM 2.0 would, or with `bad` responses."""

    def __init__(self):
        # The far end reads nothing while no one holds the near end open, so the stand-in keeps it open too.
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.peer = TpmResponder()
        self.bad = False
        self.commands = []
        # Written to by close(): the far end's reads wait on it too, as closing the near end wakes none of them
        # while zova holds the terminal open.
        self._stop, self._stopping = os.pipe()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        pending = b""
        try:
            while True:
                if self._stop in select.select([self.master, self._stop], [], [])[0]:
                    return
                pending += os.read(self.master, 8192)
                while len(pending) >= 10 and len(pending) >= struct.unpack(">I", pending[2:6])[0]:
                    length = struct.unpack(">I", pending[2:6])[0]
                    command, pending = pending[:length], pending[length:]
                    self.commands.append(command)
                    response = self.peer.respond(struct.unpack(">I", command[6:10])[0], command[10:])
                    if self.bad and struct.unpack(">I", command[6:10])[0] == tpm_peer.TPM2_CC_GET_RANDOM:
                        response = response[:2] + struct.pack(">I", len(response) + 1) + response[6:]
                    os.write(self.master, response)
        except OSError:
            pass

    def close(self):
        # The descriptors are closed once the thread that reads and writes them has ended: a later test in this
        # worker may open others under the same numbers.
        os.write(self._stopping, b"x")
        self._thread.join(TIMEOUT)
        assert not self._thread.is_alive(), "the pseudo-terminal's far end did not end"
        for fd in (self.slave, self.master, self._stop, self._stopping):
            os.close(fd)


def test_passthrough_runs_commands_and_cancels_through_the_cancel_file(launch, tmp_path):
    host = PtyTpm()
    cancel = tmp_path / "cancel"
    cancel.write_bytes(b"")
    try:
        vm = launch(VIRT, f"-tpmdev passthrough,id=tpm0,path={host.path},cancel-path={cancel}",
                    "-device tpm-tis-device,tpmdev=tpm0", ztest=True)
        tis = Tis(vm.ztest)
        assert tis.readl(0, INTF_CAPABILITY) == 0x3000_0697
        tis.set_access(0, REQUEST_USE)
        assert tis.run(0, get_random(8))[12:] == random_bytes(8)
        # A response whose header length is not what arrived reaches the guest as the TPM failure response.
        host.bad = True
        assert tis.run(0, get_random(8)) == bytes.fromhex("00c4 0000000a 00000009")
        assert vm.zmp("query-tpm")[0]["options"] == {
            "type": "passthrough", "data": {"path": host.path, "cancel-path": str(cancel)}}
        assert "tpm_passthrough: received invalid response packet from TPM" in vm.output
    finally:
        host.close()


def test_passthrough_host_buffer_larger_than_the_interface_stops_start_up(tmp_path):
    host = PtyTpm()
    host.peer.buffer_size = 8192
    cancel = tmp_path / "cancel"
    cancel.write_bytes(b"")
    try:
        result = run_zova(VIRT, "-display none", f"-tpmdev passthrough,id=tpm0,path={host.path},cancel-path={cancel}",
                          "-device tpm-tis-device,tpmdev=tpm0")
        assert result.returncode == 1
        assert "Requested buffer size of 4096 is smaller than host TPM's fixed buffer size of 8192" in result.stderr
    finally:
        host.close()


def test_passthrough_without_a_cancel_file(tmp_path):
    host = PtyTpm()
    try:
        # A pseudo-terminal has no cancel entry in sysfs.
        result = run_zova(VIRT, "-display none", f"-tpmdev passthrough,id=tpm0,path={host.path}")
        assert result.returncode == 1
        assert "tpm_passthrough: Could not guess TPM cancel path" in result.stderr
    finally:
        host.close()
