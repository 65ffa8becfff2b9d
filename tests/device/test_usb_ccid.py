"""The usb-ccid reader through the xHCI controller and the test protocol, with no card on its bus: slot status,
power-on and APDUs answered at once as for a missing card, protocol parameters, messages gathered over several
packets, and the malformed messages and class requests that stall."""

import struct

import pytest

from device.test_usb_xhci import (BAR, BULK_IN, BULK_OUT, DATA, DOORBELL, ECAM, ENABLE_SLOT, NORMAL, STALL, SUCCESS,
                                  TRANSFER, Driver)
from harness.pci import find_function
from harness.waiting import step_until, wait_for_migration, wait_until

BULK_IN_INDEX, BULK_OUT_INDEX = 5, 6  # endpoints 2 IN and 3 OUT
NO_CARD, FAILED = 2, 1 << 6


ARGUMENTS = "-M virt -cpu cortex-a57 -m 256M -nodefaults -device zova-xhci -device usb-ccid"


@pytest.fixture
def reader(launch):
    return attach(launch(ARGUMENTS, ztest=True))


def attach(vm):
    z = vm.ztest
    config = find_function(z, 0x000D_1B36, "controller")
    z.writel(config + 0x10, BAR | 0x4)
    z.writel(config + 0x14, 0)
    z.writew(config + 0x04, 0x6)
    d = Driver(z)
    d.start()
    port = d.find_port(1)  # full speed only
    d.reset_port(port)
    slot = d.command(ENABLE_SLOT)[1]
    assert d.address(slot, port) == SUCCESS
    assert d.control(slot, 0x00, 9, 1, data_in=False)[0] == SUCCESS
    assert d.configure(slot, {BULK_IN_INDEX: (BULK_IN, 64), BULK_OUT_INDEX: (BULK_OUT, 64)}) == SUCCESS
    return d, slot


def message(kind, seq, data=b"", byte7=0):
    return struct.pack("<BIBBBBB", kind, len(data), 0, seq, byte7, 0, 0) + data


def send(reader, raw, packet=64):
    d, slot = reader
    codes = [d.bulk(slot, BULK_OUT_INDEX, 0, out=raw[i:i + packet])[0] for i in range(0, len(raw), packet)]
    return codes[-1]


def answer(reader, length=64):
    d, slot = reader
    code, residue, data = d.bulk(slot, BULK_IN_INDEX, length)
    assert code in (SUCCESS, 13)  # short packets end with their own code
    return data[:length - residue]


def test_descriptor_names_a_smart_card_class_and_its_functional_descriptor(reader):
    d, slot = reader
    code, config = d.control(slot, 0x80, 6, 0x0200, 0, 93)
    assert code in (SUCCESS, 13)
    assert config[9 + 5] == 0x0B  # interface class
    assert config[18:20] == b"\x36\x21" and config[20:22] == b"\x10\x01"


def test_a_missing_card_answers_at_once(reader):
    assert send(reader, message(0x65, 1)) == SUCCESS
    status = answer(reader)
    assert status[0] == 0x81 and status[6] == 1 and status[7] == NO_CARD
    send(reader, message(0x62, 2))
    block = answer(reader)
    assert block[0] == 0x80 and block[7] == NO_CARD | FAILED and block[8] == 0xFE
    # An APDU for no card comes back empty.
    send(reader, message(0x6F, 3, bytes(5)))
    block = answer(reader)
    assert block[0] == 0x80 and struct.unpack_from("<I", block, 1)[0] == 0 and block[6] == 3


def test_parameters_follow_set_and_reset(reader):
    send(reader, message(0x6C, 1))
    params = answer(reader)
    assert params[0] == 0x82 and len(params) == 17 and params[9] == 0
    assert params[10:17] == bytes([0x77, 0, 0, 0, 0, 0xFE, 0])
    send(reader, message(0x61, 2, bytes([1, 2, 3, 4, 5, 6, 7]), byte7=1))
    params = answer(reader)
    assert params[9] == 1 and params[10:17] == bytes([1, 2, 3, 4, 5, 6, 7])
    # Protocols other than T=0 and T=1 fail and change nothing.
    send(reader, message(0x61, 3, bytes(7), byte7=2))
    params = answer(reader)
    assert params[7] & FAILED and params[9] == 1
    send(reader, message(0x6D, 4))
    assert answer(reader)[9:17] == bytes([0, 0x77, 0, 0, 0, 0, 0xFE, 0])


def test_messages_are_gathered_over_full_packets(reader):
    # 128 bytes in two packets: handled at the second.
    raw = message(0x6F, 5, bytes(118))
    assert send(reader, raw[:64]) == SUCCESS
    assert send(reader, raw[64:]) == SUCCESS
    block = answer(reader)
    assert block[0] == 0x80 and block[6] == 5
    # 300 bytes: four full packets and a short one.
    send(reader, message(0x6F, 6, bytes(290)))
    assert answer(reader)[6] == 6


def test_a_buffer_half_read_when_the_state_was_saved_carries_a_whole_answer_later(launch, tmp_path):
    vm = launch(ARGUMENTS, ztest=True)
    reader = attach(vm)
    send(reader, message(0x6C, 1))
    assert len(answer(reader, 16)) == 16
    vm.zmp("stop")
    path = tmp_path / "stream"
    vm.zmp("migrate", uri=f"exec:cat > {path}")
    wait_for_migration(vm, timeout=60)
    destination = launch(ARGUMENTS, f"-incoming 'exec:cat {path}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", "the load never ended", timeout=60)
    destination.zmp("cont")
    d, slot = reader
    d.z = destination.ztest
    # The half-read answer stays behind; eight new ones fill the buffers, its own last.
    for seq in range(2, 10):
        send(reader, message(0x65, seq))
    for seq in range(2, 10):
        status = answer(reader)
        assert len(status) == 10 and status[0] == 0x81 and status[6] == seq


@pytest.mark.parametrize("reset", [False, True], ids=["queued", "queued after a reset"])
def test_answers_queued_behind_one_half_read_keep_it_whole(reader, reset):
    # The parameters, of 17 bytes, read but for their last byte.
    send(reader, message(0x6C, 1))
    assert len(answer(reader, 16)) == 16
    if reset:
        # A reset drops the answers that wait, not the one under way.
        send(reader, message(0x65, 1))
        reader[0].reset_port(reader[0].find_port(1))
    # Eight more answers: with the half-read one, seven fill the eight buffers and the eighth is discarded.
    for seq in range(2, 10):
        send(reader, message(0x65, seq))
    assert answer(reader) == bytes([0])
    for seq in range(2, 9):
        status = answer(reader)
        assert len(status) == 10 and status[0] == 0x81 and status[6] == seq
    d, slot = reader
    (td,) = d.queue((slot, BULK_IN_INDEX), [(DATA, 64, NORMAL << 10 | 1 << 5 | 1 << 2)])
    d.z.writel(DOORBELL + 4 * slot, BULK_IN_INDEX)
    assert not [e for e in d.events() if e[0] == TRANSFER]


@pytest.mark.parametrize("raw", [
    bytes(5),  # no whole header
    message(0x65, 1) + b"extra",  # more data than announced
    struct.pack("<BIBBBBB", 0x6F, 100, 0, 1, 0, 0, 0) + bytes(20),  # a short packet before the end
])
def test_malformed_messages_stall(reader, raw):
    assert send(reader, raw) == STALL


def test_unknown_messages_fail_in_the_slot_status(reader):
    send(reader, message(0x6B, 9))  # Escape
    status = answer(reader)
    assert status[0] == 0x81 and status[7] == NO_CARD | FAILED


def test_unimplemented_class_requests_stall(reader):
    d, slot = reader
    assert d.control(slot, 0xA1, 0x03, 0, 0, 16)[0] == STALL


def test_a_slot_change_that_does_not_fit_the_interrupt_packet_babbles(launch, tmp_path):
    from device.test_usb_xhci import DATA, DOORBELL, NORMAL, TRANSFER

    INT_IN, BABBLE = 7, 3  # endpoint type, completion code

    arguments = "-M virt -cpu cortex-a57 -m 256M -nodefaults -device zova-xhci -device usb-ccid"
    vm = launch(arguments, ztest=True)
    z = vm.ztest
    config = next(ECAM + (devfn << 12) for devfn in range(0, 256, 8)
                  if z.readl(ECAM + (devfn << 12)) == 0x000D_1B36)
    z.writel(config + 0x10, BAR | 0x4)
    z.writel(config + 0x14, 0)
    z.writew(config + 0x04, 0x6)
    d = Driver(z)
    d.start()
    port = d.find_port(1)
    d.reset_port(port)
    slot = d.command(ENABLE_SLOT)[1]
    assert d.address(slot, port) == SUCCESS
    assert d.control(slot, 0x00, 9, 1, data_in=False)[0] == SUCCESS
    assert d.configure(slot, {BULK_IN_INDEX: (BULK_IN, 64), BULK_OUT_INDEX: (BULK_OUT, 64), 3: (INT_IN, 8)}) == SUCCESS
    # The first packet of a longer message stays in the reader, where the saved state can be found by it.
    marker = message(0x6F, 1, bytes(1000))[:10] + bytes(range(100, 154))
    assert d.bulk(slot, BULK_OUT_INDEX, 0, out=marker)[0] == SUCCESS
    vm.zmp("stop")
    path = tmp_path / "stream"
    vm.zmp("migrate", uri=f"exec:cat > {path}")
    wait_for_migration(vm, timeout=60)
    stream = path.read_bytes()
    # Behind the 64 KiB of message buffer: its position, the slot state, the power, then the pending change.
    at = stream.rindex(marker) + 65536 + 4 + 1 + 1  # the last copy: the device state follows the RAM
    assert stream[at] == 0
    damaged = tmp_path / "damaged"
    damaged.write_bytes(stream[:at] + b"\x01" + stream[at + 1:])
    destination = launch(arguments, f"-incoming 'exec:cat {damaged}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", "the load never ended", timeout=60)
    destination.zmp("cont")
    d.z = z = destination.ztest
    # A one-byte interrupt packet cannot take the two-byte notification.
    (td,) = d.queue((slot, 3), [(DATA, 1, NORMAL << 10 | 1 << 5 | 1 << 2)])
    z.writel(DOORBELL + 4 * slot, 3)
    events = []

    def ended():
        events.extend(d.events())
        return [e for e in events if e[0] == TRANSFER and e[2] == td]

    step_until(z, ended, "no transfer event")
    assert [e[1] for e in events if e[0] == TRANSFER and e[2] == td] == [BABBLE]
    assert destination.zmp("query-status")["status"] == "running"
