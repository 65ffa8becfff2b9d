"""The xHCI controller through the test protocol: a small driver that sets up the rings, addresses a keyboard and
a hub and runs control transfers on them, and hostile rings (link loops, reserved and malformed TRBs, slots out
of range, event rings that cannot exist) that must end in an error event or a halted controller, never a hang or
a crash."""

import random
import struct
import time

import pytest

from harness.pci import find_function
from harness.vm import QUARANTINE_PEAK
from harness.waiting import step_until, wait_for_migration, wait_until

ECAM = 0x40_1000_0000
BAR = 0x1000_0000
RAM = 0x4000_0000
DCBAA, CMD, ERST, EVENTS, INPUT, OUTPUT, EP0, DATA = (RAM + 0x10_0000 + i * 0x1_0000 for i in range(8))
OPER, RUNTIME, DOORBELL = BAR + 0x40, BAR + 0x1000, BAR + 0x2000
EVENT_TRBS = 64

# TRB types and completion codes.
NORMAL, SETUP, DATA_TRB, STATUS, LINK, EVENT_DATA = 1, 2, 3, 4, 6, 7
ENABLE_SLOT, DISABLE_SLOT, ADDRESS_DEVICE, CONFIGURE_EP, EVALUATE, RESET_EP, STOP_EP, SET_DEQUEUE = range(9, 17)
NOOP_CMD = 23
TRANSFER, COMMAND_COMPLETE, PORT_STATUS_CHANGE = 32, 33, 34
SUCCESS, TRB_ERROR, STALL, NO_SLOTS, SLOT_NOT_ENABLED, EP_NOT_ENABLED, CONTEXT_STATE = 1, 5, 6, 9, 11, 12, 19
SHORT_PACKET = 13
HCE = 1 << 12


@pytest.fixture
def vm(launch):
    vm = launch("-M virt -cpu cortex-a57 -m 256M -nodefaults -device zova-xhci,id=xhci"
                " -device usb-kbd,id=kbd -device usb-hub,id=hub -device usb-tablet,port=2.3"
                " -device usb-wacom-tablet,port=2.5", ztest=True)
    z = vm.ztest
    config = find_function(z, 0x000d_1b36, "controller")
    z.writel(config + 0x10, BAR | 0x4)
    z.writel(config + 0x14, 0)
    z.writew(config + 0x04, 0x6)  # memory and bus master
    return vm


def trb(parameter, status, control):
    return struct.pack("<QII", parameter, status, control)


class Driver:
    """Just enough of a driver: one event ring, the command ring and the control ring of each slot, polled."""

    def __init__(self, z):
        self.z = z

    def start(self):
        z = self.z
        z.writel(OPER, 1 << 1)  # HCRST
        assert z.readl(OPER + 0x04) & 1  # halted
        z.write(DCBAA, bytes(0x800))
        z.write(CMD, bytes(0x1000))
        z.write(EVENTS, bytes(EVENT_TRBS * 16))
        z.writel(OPER + 0x38, 64)
        z.writeq(OPER + 0x30, DCBAA)
        z.writeq(OPER + 0x18, CMD | 1)
        z.write(ERST, struct.pack("<QII", EVENTS, EVENT_TRBS, 0))
        z.writel(RUNTIME + 0x28, 1)  # ERSTSZ
        z.writeq(RUNTIME + 0x38, EVENTS)  # ERDP
        z.writeq(RUNTIME + 0x30, ERST)  # ERSTBA
        z.writel(OPER, 1)  # run
        self.cmd_index, self.cmd_cycle = 0, 1
        self.event_index, self.event_cycle = 0, 1
        self.rings = {}

    def status(self):
        return self.z.readl(OPER + 0x04)

    def next_event(self):
        z = self.z
        parameter, status, control = struct.unpack("<QII", z.read(EVENTS + self.event_index * 16, 16))
        if control & 1 != self.event_cycle:
            return None
        self.event_index += 1
        if self.event_index == EVENT_TRBS:
            self.event_index, self.event_cycle = 0, self.event_cycle ^ 1
        z.writeq(RUNTIME + 0x38, (EVENTS + self.event_index * 16) | 8)
        return (control >> 10) & 0x3f, status >> 24, parameter, status & 0xffffff, control

    def events(self):
        found = []
        while (event := self.next_event()) is not None:
            found.append(event)
        return found

    def command(self, kind, parameter=0, status=0, flags=0):
        """Queues one command and returns its completion code and slot, skipping other events."""
        z = self.z
        address = CMD + self.cmd_index * 16
        z.write(address, trb(parameter, status, flags | kind << 10 | self.cmd_cycle))
        self.cmd_index += 1
        z.writel(DOORBELL, 0)
        for event in self.events():
            if event[0] == COMMAND_COMPLETE and event[2] == address:
                return event[1], event[4] >> 24
        pytest.fail("no command completion")

    def find_port(self, speed):
        for n in range(1, 9):
            portsc = self.z.readl(BAR + 0x440 + 16 * (n - 1))
            if portsc & 1 and (portsc >> 10) & 0xf == speed:
                return n
        pytest.fail("no device of that speed")

    def reset_port(self, n):
        portsc = BAR + 0x440 + 16 * (n - 1)
        self.z.writel(portsc, (1 << 9) | (1 << 4))
        assert any(e[0] == PORT_STATUS_CHANGE and e[2] >> 24 == n for e in self.events())
        self.z.writel(portsc, (1 << 9) | (1 << 17) | (1 << 21))  # clear the connect and reset changes

    def address(self, slot, port, route=0, add=0x3, bsr=False, max_packet=64, interrupter=0):
        z = self.z
        output = OUTPUT + slot * 0x400
        ring = EP0 + slot * 0x400
        z.write(output, bytes(0x400))
        z.write(ring, bytes(0x400))
        z.writeq(DCBAA + 8 * slot, output)
        slot_ctx = struct.pack("<4I", route | 1 << 27, port << 16, interrupter << 22, 0)
        ep0_ctx = struct.pack("<5I", 0, 3 << 1 | 4 << 3 | max_packet << 16, ring | 1, 0, 8)
        z.write(INPUT, struct.pack("<8I", 0, add, 0, 0, 0, 0, 0, 0) + slot_ctx + bytes(16) + ep0_ctx + bytes(12))
        self.rings[slot] = [ring, 0, 1]
        return self.command(ADDRESS_DEVICE, INPUT, flags=(slot << 24) | (bsr << 9))[0]

    def configure(self, slot, endpoints):
        """Adds endpoints by their context index: {index: (type, max packet)}; each gets a ring."""
        z = self.z
        add = 1
        contexts = bytearray(32 * 33)
        for index, (kind, max_packet) in endpoints.items():
            ring = EP0 + slot * 0x400 + 0x4000 + index * 0x200
            z.write(ring, bytes(0x200))
            self.rings[(slot, index)] = [ring, 0, 1]
            add |= 1 << index
            contexts[32 + 32 * index:32 + 32 * index + 20] = struct.pack("<5I", 0, 3 << 1 | kind << 3 | max_packet << 16,
                                                                         ring | 1, 0, max_packet)
        contexts[0:8] = struct.pack("<2I", 0, add)
        contexts[32:48] = struct.pack("<4I", 31 << 27, 0, 0, 0)
        z.write(INPUT, bytes(contexts))
        return self.command(CONFIGURE_EP, INPUT, flags=slot << 24)[0]

    def bulk(self, slot, index, length, out=b""):
        """One Normal TRB on an endpoint; returns (code, residue, data)."""
        z = self.z
        ring = self.rings[(slot, index)]
        if out or length:  # a zero-length packet moves nothing
            z.write(DATA, out or bytes(length))
        z.write(ring[0] + ring[1] * 16, trb(DATA, len(out) or length, NORMAL << 10 | 1 << 5 | 1 << 2 | ring[2]))
        ring[1] += 1
        z.writel(DOORBELL + 4 * slot, index)
        # Disk reads complete in the background; each exchange with the test protocol lets them run.
        events = wait_until(lambda: [e for e in self.events() if e[0] == TRANSFER], "no transfer event",
                            interval=0.001)
        code, residue = events[-1][1], events[-1][3]
        return code, residue, z.read(DATA, length) if length and not out else b""

    def queue(self, slot, trbs):
        z = self.z
        ring = self.rings[slot]
        addresses = []
        for parameter, status, control in trbs:
            address = ring[0] + ring[1] * 16
            z.write(address, trb(parameter, status, control | ring[2]))
            addresses.append(address)
            ring[1] += 1
        return addresses

    def control(self, slot, request_type, request, value=0, index=0, length=0, data_in=True, setup_flags=0,
                out=b""):
        """Runs a control transfer on endpoint 0 and returns (code, data); `out` is the data of an OUT stage."""
        if out:
            length, data_in = len(out), False
        setup = struct.pack("<BBHHH", request_type, request, value, index, length)
        trbs = [(int.from_bytes(setup, "little"), 8, SETUP << 10 | 1 << 6 | (3 if data_in else 0) << 16 | setup_flags)]
        if length:
            trbs.append((DATA, length, DATA_TRB << 10 | (1 << 16 if data_in else 0)))
        trbs.append((0, 0, STATUS << 10 | 1 << 5 | (0 if data_in else 1 << 16)))
        self.z.write(DATA, out or bytes(max(length, 16)))
        self.queue(slot, trbs)
        self.z.writel(DOORBELL + 4 * slot, 1)
        events = [e for e in self.events() if e[0] == TRANSFER]
        assert events, "no transfer event"
        code = events[-1][1]
        if code == STALL:
            self.recover(slot)
        return code, self.z.read(DATA, length) if length else b""

    def recover_endpoint(self, slot, index):
        ring = self.rings[(slot, index)]
        assert self.command(RESET_EP, flags=slot << 24 | index << 16) == (SUCCESS, slot)
        assert self.command(SET_DEQUEUE, (ring[0] + ring[1] * 16) | ring[2], flags=slot << 24 | index << 16) == (
            SUCCESS, slot)

    def recover(self, slot):
        """Resets a halted endpoint 0 and moves its dequeue pointer past what was queued, as drivers do."""
        ring = self.rings[slot]
        assert self.command(RESET_EP, flags=slot << 24 | 1 << 16) == (SUCCESS, slot)
        assert self.command(SET_DEQUEUE, (ring[0] + ring[1] * 16) | ring[2], flags=slot << 24 | 1 << 16) == (
            SUCCESS, slot)


def started(vm):
    d = Driver(vm.ztest)
    d.start()
    return d


def keyboard(d):
    port = d.find_port(3)  # high speed
    d.reset_port(port)
    code, slot = d.command(ENABLE_SLOT)
    assert code == SUCCESS
    assert d.address(slot, port) == SUCCESS
    return slot


def test_capabilities_name_the_ports_and_the_superspeed_ones_first(vm):
    z = vm.ztest
    assert z.readl(BAR) == 0x0100_0040
    assert z.readl(BAR + 0x04) == (8 << 24) | (16 << 8) | 64
    assert z.readl(BAR + 0x10) == 0x0008_7001  # 64-bit, streams, extended capabilities
    assert (z.readl(BAR + 0x20), z.readl(BAR + 0x24), z.readl(BAR + 0x28)) == (0x0200_0402, 0x2042_5355, 4 << 8 | 5)
    assert (z.readl(BAR + 0x30), z.readl(BAR + 0x38)) == (0x0300_0002, 4 << 8 | 1)
    assert (z.readl(BAR + 0x14), z.readl(BAR + 0x18)) == (0x2000, 0x1000)
    # They are read-only: writes of every width leave them as they were.
    for offset, write in ((0x00, z.writeb), (0x04, z.writew), (0x10, z.writel)):
        write(BAR + offset, 0)
    assert (z.readl(BAR), z.readl(BAR + 0x04), z.readl(BAR + 0x10)) == (0x0100_0040, (8 << 24) | (16 << 8) | 64,
                                                                        0x0008_7001)


def test_a_keyboard_is_addressed_and_answers_standard_requests(vm):
    d = started(vm)
    slot = keyboard(d)
    # The USB address is the slot's, and the output slot context shows it addressed.
    slot_ctx = struct.unpack("<4I", vm.ztest.read(OUTPUT + slot * 0x400, 16))
    assert slot_ctx[3] == (2 << 27) | slot
    code, device = d.control(slot, 0x80, 6, 0x0100, 0, 255)
    assert code == SUCCESS
    assert device[:18] == bytes.fromhex("1201 0002 000000 40 2706 0100 0000 01 04 0b 01")
    assert d.control(slot, 0x80, 6, 0x0300, 0, 255)[1][:4] == bytes.fromhex("04030904")
    # The OS string, while OS descriptors are in use.
    assert d.control(slot, 0x80, 6, 0x03ee, 0, 18)[1] == bytes([18, 3]) + "MSFT100Z".encode("utf-16-le")
    # A high-speed device answers the qualifier from its full-speed set.
    assert d.control(slot, 0x80, 6, 0x0600, 0, 10)[1] == bytes.fromhex("0a06 0001 000000 08 01 00")
    code, config = d.control(slot, 0x80, 6, 0x0200, 0, 9)
    assert code == SUCCESS and config[:4] == bytes.fromhex("0902 2200")  # cut, with the whole length
    assert d.control(slot, 0x00, 9, 1, data_in=False)[0] == SUCCESS
    assert d.control(slot, 0x80, 8, 0, 0, 1)[1] == b"\x01"
    assert d.control(slot, 0x00, 9, 7, data_in=False)[0] == STALL
    assert d.control(slot, 0x80, 8, 0, 0, 1)[1] == b"\x01"
    # SET_SEL is only for SuperSpeed; GET_INTERFACE beyond the interfaces stalls.
    assert d.control(slot, 0x00, 0x30, 0, 0, 6, data_in=False)[0] == STALL
    assert d.control(slot, 0x81, 0x0a, 0, 1, 1)[0] == STALL
    # HID: the report descriptor, the protocol after reset, and an idle rate of 5 (20 ms).
    code, report = d.control(slot, 0x81, 6, 0x2200, 0, 255)
    assert code == SUCCESS and report[:6] == bytes.fromhex("050109 06a101") and report[63:] == bytes(192)
    assert d.control(slot, 0xa1, 0x03, 0, 0, 1)[1] == b"\x01"
    assert d.control(slot, 0x21, 0x0a, 0x0500, data_in=False)[0] == SUCCESS
    assert d.control(slot, 0xa1, 0x02, 0, 0, 1)[1] == b"\x05"


def test_hub_ports_report_a_device_and_its_reset(vm):
    d = started(vm)
    port = d.find_port(1)  # the full-speed hub
    d.reset_port(port)
    code, slot = d.command(ENABLE_SLOT)
    assert d.address(slot, port, max_packet=8) == SUCCESS
    code, descriptor = d.control(slot, 0xa0, 6, 0x2900, 0, 64)
    assert code == SUCCESS and descriptor[:3] == bytes([7 + 2 + 1, 0x29, 8]) and descriptor[3] == 0x0a
    # The tablet on hub port 3: connected and powered, with the change to report.
    assert d.control(slot, 0xa3, 0, 0, 3, 4)[1] == struct.pack("<HH", 0x0101, 0x0001)
    assert d.control(slot, 0x23, 1, 16, 3, data_in=False)[0] == SUCCESS  # clear the connection change
    assert d.control(slot, 0x23, 3, 4, 3, data_in=False)[0] == SUCCESS  # reset
    assert d.control(slot, 0xa3, 0, 0, 3, 4)[1] == struct.pack("<HH", 0x0103, 0x0012)
    # Ports outside 1..8 and unknown features stall.
    assert d.control(slot, 0xa3, 0, 0, 9, 4)[0] == STALL
    assert d.control(slot, 0x23, 3, 21, 3, data_in=False)[0] == STALL
    # The tablet behind it is addressed by route string.
    code, tablet = d.command(ENABLE_SLOT)
    assert d.address(tablet, port, route=3) == SUCCESS
    assert d.control(tablet, 0x80, 6, 0x0100, 0, 18)[1][8:12] == bytes.fromhex("27060100")


@pytest.mark.parametrize("flags, slot_field, expected", [
    (0, 0, TRB_ERROR),        # slot 0
    (0, 65, TRB_ERROR),       # beyond the slots
    (0, 7, SLOT_NOT_ENABLED),
])
def test_commands_naming_unusable_slots_fail(vm, flags, slot_field, expected):
    d = started(vm)
    for kind in (DISABLE_SLOT, ADDRESS_DEVICE, CONFIGURE_EP, EVALUATE, STOP_EP, RESET_EP):
        assert d.command(kind, INPUT, flags=flags | slot_field << 24 | 1 << 16) == (expected, 0)


def test_command_errors_end_in_error_events(vm):
    d = started(vm)
    slot = keyboard(d)
    # Unknown and vendor commands; an input context that adds more than the slot and endpoint 0.
    assert d.command(30) == (TRB_ERROR, 0)
    assert d.command(49) == (TRB_ERROR, 0)
    assert d.command(NOOP_CMD) == (SUCCESS, 0)
    assert d.command(ADDRESS_DEVICE, INPUT, flags=slot << 24) == (SUCCESS, slot)
    z = vm.ztest
    z.write(INPUT, struct.pack("<2I", 0, 0x7))
    assert d.command(ADDRESS_DEVICE, INPUT, flags=slot << 24) == (TRB_ERROR, slot)
    # Endpoint commands on endpoints that are missing, or in the wrong state.
    assert d.command(STOP_EP, flags=slot << 24 | 5 << 16) == (EP_NOT_ENABLED, slot)
    assert d.command(STOP_EP, flags=slot << 24 | 0 << 16) == (TRB_ERROR, slot)
    assert d.command(SET_DEQUEUE, EP0, flags=slot << 24 | 1 << 16) == (CONTEXT_STATE, slot)
    assert d.command(RESET_EP, flags=slot << 24 | 1 << 16) == (CONTEXT_STATE, slot)
    assert d.command(STOP_EP, flags=slot << 24 | 1 << 16) == (SUCCESS, slot)
    assert d.command(RESET_EP, flags=slot << 24 | 1 << 16) == (CONTEXT_STATE, slot)
    # Every slot taken: the next one is refused.
    for _ in range(63):
        assert d.command(ENABLE_SLOT)[0] == SUCCESS
    assert d.command(ENABLE_SLOT) == (NO_SLOTS, 0)


def test_a_looping_command_ring_ends_the_run(vm):
    d = started(vm)
    z = vm.ztest
    # A link TRB that points at itself, then one that points back at the start.
    z.write(CMD, trb(CMD, 0, LINK << 10 | 1))
    z.writel(DOORBELL, 0)
    assert d.events() == []
    z.write(CMD, trb(CMD + 0x100, 0, LINK << 10 | 1))
    z.write(CMD + 0x100, trb(CMD, 0, LINK << 10 | 1))
    z.writel(DOORBELL, 0)
    assert d.events() == []
    # A reserved-type TRB with the right cycle ends the run and is consumed; the controller keeps working.
    z.write(CMD, trb(0, 0, 1))
    z.write(CMD + 0x10, trb(0, 0, NOOP_CMD << 10 | 1))
    d.cmd_index = 2
    z.writeq(OPER + 0x18, CMD | 1)
    z.writel(DOORBELL, 0)
    assert d.events() == []
    z.writel(DOORBELL, 0)
    assert [e[:3] for e in d.events()] == [(COMMAND_COMPLETE, SUCCESS, CMD + 0x10)]
    assert d.status() & HCE == 0


def test_malformed_control_tds_give_no_event_and_later_ones_run(vm):
    d = started(vm)
    slot = keyboard(d)
    setup = int.from_bytes(struct.pack("<BBHHH", 0x80, 6, 0x0100, 0, 18), "little")
    d.queue(slot, [(setup, 8, SETUP << 10 | 3 << 16), (0, 0, STATUS << 10 | 1 << 5)])  # no immediate data
    d.queue(slot, [(setup, 7, SETUP << 10 | 1 << 6 | 3 << 16), (0, 0, STATUS << 10 | 1 << 5)])  # length 7
    d.queue(slot, [(DATA, 18, DATA_TRB << 10 | 1 << 16 | 1 << 5)])  # data without setup
    vm.ztest.writel(DOORBELL + 4 * slot, 1)
    assert d.events() == []
    code, device = d.control(slot, 0x80, 6, 0x0100, 0, 18)
    assert code == SUCCESS and device[:2] == b"\x12\x01"


def test_refused_tds_keep_no_copy_of_their_trbs(vm):
    """A malformed control TD is refused and stays queued until the endpoint's transfers are dropped; the copies
    of its TRBs go at once. Sixteen refused TDs of the longest length, which one stretch of guest memory behind a
    Link TRB describes again and again, would otherwise hold 64 MiB of the host's memory on one endpoint."""
    d = started(vm)
    slot = keyboard(d)
    ring, length = d.rings[slot][0], 0x2_0000 - 1
    area = RAM + 0x80_0000
    normal = trb(DATA, 8, NORMAL << 10 | 1 << 4 | 1)  # chained: no Setup TRB starts the TD
    d.z.write(area, normal * (length - 1) + trb(DATA, 8, NORMAL << 10 | 1) + trb(area, 0, LINK << 10 | 1))
    d.z.write(ring, trb(area, 0, LINK << 10 | 1))

    def resident():
        with open(f"/proc/{vm.process.pid}/status") as status:
            return next(int(line.split()[1]) << 10 for line in status if line.startswith("VmRSS:"))

    before = resident()
    d.z.writel(DOORBELL + 4 * slot, 1)
    assert resident() - before < (16 << 20) + QUARANTINE_PEAK
    assert not [e for e in d.events() if e[0] == TRANSFER]
    # A Stop Endpoint drops them, and the ring goes on from where the walk left it.
    assert d.command(STOP_EP, flags=slot << 24 | 1 << 16) == (SUCCESS, slot)


def test_a_data_stage_shorter_than_the_request_moves_what_fits(vm):
    d = started(vm)
    slot = keyboard(d)
    z = vm.ztest
    # wLength 18 into a buffer of 8, and wLength 8 out of a buffer of 2: the controller moves what fits.
    setup = int.from_bytes(struct.pack("<BBHHH", 0x80, 6, 0x0100, 0, 18), "little")
    z.write(DATA, bytes(16))
    d.queue(slot, [(setup, 8, SETUP << 10 | 1 << 6 | 3 << 16), (DATA, 8, DATA_TRB << 10 | 1 << 16 | 1 << 2),
                   (0, 0, STATUS << 10 | 1 << 5)])
    z.writel(DOORBELL + 4 * slot, 1)
    assert [e[1] for e in d.events() if e[0] == TRANSFER] == [SUCCESS]
    assert z.read(DATA, 16) == bytes.fromhex("1201 0002 000000 40") + bytes(8)
    setup = int.from_bytes(struct.pack("<BBHHH", 0x21, 0x09, 0x0200, 0, 8), "little")
    d.queue(slot, [(setup, 8, SETUP << 10 | 1 << 6 | 2 << 16), (DATA, 2, DATA_TRB << 10),
                   (0, 0, STATUS << 10 | 1 << 5 | 1 << 16)])
    z.writel(DOORBELL + 4 * slot, 1)
    assert [e[1] for e in d.events() if e[0] == TRANSFER] == [SUCCESS]


def test_a_stalled_control_transfer_reports_and_halts(vm):
    d = started(vm)
    slot = keyboard(d)
    # An unknown request stalls; endpoint 0 is halted, its dequeue pointer at the failed TD, until the guest
    # resets it.
    z = vm.ztest
    ring = d.rings[slot]
    first = ring[0] + ring[1] * 16
    d.queue(slot, [(int.from_bytes(struct.pack("<BBHHH", 0xc0, 0x77, 0, 0, 4), "little"), 8,
                    SETUP << 10 | 1 << 6 | 3 << 16), (DATA, 4, DATA_TRB << 10 | 1 << 16),
                   (0, 0, STATUS << 10 | 1 << 5)])
    z.writel(DOORBELL + 4 * slot, 1)
    assert [e[1] for e in d.events() if e[0] == TRANSFER] == [STALL]
    ep0 = struct.unpack("<5I", z.read(OUTPUT + slot * 0x400 + 32, 20))
    assert ep0[0] & 7 == 2 and (ep0[2] & ~0xf) == first
    # While halted nothing runs.
    d.queue(slot, [(0, 0, STATUS << 10 | 1 << 5)])
    z.writel(DOORBELL + 4 * slot, 1)
    assert d.events() == []
    d.recover(slot)
    assert d.control(slot, 0x80, 6, 0x0100, 0, 18)[0] == SUCCESS


def test_event_rings_that_cannot_exist_halt_with_an_error(vm):
    d = started(vm)
    z = vm.ztest
    # Two segments are not supported.
    z.writel(RUNTIME + 0x28, 2)
    z.writel(RUNTIME + 0x34, 0)
    assert d.status() & HCE
    d.start()
    assert d.status() & HCE == 0
    # A segment of 8 TRBs is too small.
    z.write(ERST, struct.pack("<QII", EVENTS, 8, 0))
    z.writeq(RUNTIME + 0x30, ERST)
    assert d.status() & HCE


def test_doorbells_while_halted_do_nothing(vm):
    d = started(vm)
    z = vm.ztest
    z.writel(OPER, 0)
    assert d.status() & 1
    z.write(CMD, trb(0, 0, NOOP_CMD << 10 | 1))
    z.writel(DOORBELL, 0)
    z.writel(OPER, 1)
    assert d.events() == []
    z.writel(DOORBELL, 0)
    assert [e[:2] for e in d.events()] == [(COMMAND_COMPLETE, SUCCESS)]


def test_port_link_states_follow_the_guest(vm):
    d = started(vm)
    z = vm.ztest
    port = d.find_port(3)
    d.reset_port(port)
    portsc = BAR + 0x440 + 16 * (port - 1)
    pls = lambda: (z.readl(portsc) >> 5) & 0xf  # noqa: E731
    assert pls() == 0
    z.writel(portsc, 1 << 9 | 1 << 16 | 15 << 5)  # Resume: ignored
    assert pls() == 0
    z.writel(portsc, 1 << 9 | 1 << 16 | 3 << 5)  # U3, without an event
    assert pls() == 3 and d.events() == []
    z.writel(portsc, 1 << 9 | 1 << 16 | 0 << 5)  # back to U0, with a change event
    assert pls() == 0
    assert [e[0] for e in d.events()] == [PORT_STATUS_CHANGE]


@pytest.mark.parametrize("seed", range(3))
def test_a_hostile_guest_leaves_the_controller_working(vm, seed):
    z = vm.ztest
    rng = random.Random(seed)
    d = started(vm)
    slot = keyboard(d)
    targets = [RAM, BAR, BAR + 0x2000, 0, 0xffff_ffff_f000, CMD, EVENTS, DCBAA]
    for _ in range(400):
        choice = rng.randrange(7)
        if choice == 0:
            z.writel(DOORBELL + 4 * rng.randrange(70), rng.choice([0, 1, 2, 3, 31, 32, rng.getrandbits(32)]))
        elif choice == 1:
            # Garbage TRBs on the command ring and on the slot's control ring, with the right cycle.
            base = rng.choice([CMD, EP0 + slot * 0x400])
            z.write(base + rng.randrange(32) * 16, trb(rng.choice(targets), rng.getrandbits(32),
                                                        rng.getrandbits(31) << 1 | 1))
        elif choice == 2:
            z.writeq(OPER + rng.choice([0x18, 0x30]), rng.choice(targets) | rng.randrange(64))
        elif choice == 3:
            z.writel(RUNTIME + 0x20 + rng.randrange(0x200) & ~3, rng.getrandbits(32))
        elif choice == 4:
            # Contexts that point anywhere.
            z.write(INPUT + rng.randrange(0x40) * 4, struct.pack("<I", rng.getrandbits(32)))
            z.writeq(DCBAA + 8 * rng.randrange(65), rng.choice(targets))
        elif choice == 5:
            z.writel(BAR + 0x440 + 16 * rng.randrange(8), rng.getrandbits(32))
        else:
            z.writel(OPER + rng.choice([0x00, 0x04, 0x14, 0x38]), rng.getrandbits(32) & ~2)
    # A driver that starts again finds a working controller and device.
    d.start()
    slot = keyboard(d)
    assert d.control(slot, 0x80, 6, 0x0100, 0, 18)[0] == SUCCESS


def test_the_pen_tablet_reports_motion_then_pen_positions(vm):
    d = started(vm)
    port = d.find_port(1)  # the hub, with the pen tablet on its port 5
    d.reset_port(port)
    hub = d.command(ENABLE_SLOT)[1]
    assert d.address(hub, port, max_packet=8) == SUCCESS
    assert d.control(hub, 0x23, 3, 4, 5, data_in=False)[0] == SUCCESS  # reset hub port 5
    pen = d.command(ENABLE_SLOT)[1]
    assert d.address(pen, port, route=5, max_packet=8) == SUCCESS
    assert d.control(pen, 0x80, 6, 0x0100, 0, 18)[1][8:14] == bytes.fromhex("6a05 0000 1042")

    def report(length):
        code, data = d.control(pen, 0xa1, 0x01, 0x0100, 0, length)
        assert code == SUCCESS
        return data

    report(4)  # installs the relative handler
    vm.zmp("input-send-event", events=[{"type": "rel", "data": {"axis": "x", "value": 300}}])
    assert [report(4)[1] for _ in range(3)] == [127, 127, 46]
    # On the interrupt pipe, packets too short for the three bytes of a mouse report get nothing.
    assert d.control(pen, 0x00, 9, 1, data_in=False)[0] == SUCCESS
    assert d.configure(pen, {3: (7, 8)}) == SUCCESS
    z = vm.ztest
    for length in (1, 2, 3):
        vm.zmp("input-send-event", events=[{"type": "rel", "data": {"axis": "x", "value": 5}}])
        (td,) = d.queue((pen, 3), [(DATA, length, NORMAL << 10 | 1 << 5 | 1 << 2)])
        z.writel(DOORBELL + 4 * pen, 3)
        events = []

        def ended():
            events.extend(d.events())
            return [e for e in events if e[0] == TRANSFER and e[2] == td]

        done = step_until(z, ended, "no transfer event")
        assert [(e[1], length - e[3]) for e in done] == [(SHORT_PACKET, 0) if length < 3 else (SUCCESS, 3)], length
    # The driver's mode: absolute positions in the pen's own units.
    assert d.control(pen, 0x21, 0x09, 0x0302, 0, out=b"\x02")[0] == SUCCESS
    report(7)
    vm.zmp("input-send-event", events=[{"type": "abs", "data": {"axis": "x", "value": 0x7fff}},
                                      {"type": "abs", "data": {"axis": "y", "value": 0x7fff}}])
    data = report(7)
    assert data[0] == 2 and struct.unpack_from("<HH", data, 1) == (5040, 3780) and data[6] == 0x81
    # Too little room for a pen report gives nothing.
    assert report(6) == bytes(6)


def launch_with(launch, devices, controller="zova-xhci", ident=0x000d_1b36):
    vm = launch(f"-M virt -cpu cortex-a57 -m 256M -nodefaults -device {controller} {devices}", ztest=True)
    z = vm.ztest
    for devfn in range(0, 256, 8):
        if z.readl(ECAM + (devfn << 12)) == ident:
            z.writel(ECAM + (devfn << 12) + 0x10, BAR | 0x4)
            z.writel(ECAM + (devfn << 12) + 0x14, 0)
            z.writew(ECAM + (devfn << 12) + 0x04, 0x6)
    return vm


def test_switched_hub_ports_connect_after_power_on(launch):
    vm = launch_with(launch, "-device usb-hub,port-power=on -device usb-mouse,port=1.4")
    d = started(vm)
    port = d.find_port(1)
    d.reset_port(port)
    hub = d.command(ENABLE_SLOT)[1]
    assert d.address(hub, port, max_packet=8) == SUCCESS
    assert d.control(hub, 0xa0, 6, 0x2900, 0, 64)[1][3] == 0x09  # individual power switching
    assert d.control(hub, 0x23, 1, 8, 4, data_in=False)[0] == SUCCESS  # power off
    assert d.control(hub, 0xa3, 0, 0, 4, 4)[1] == struct.pack("<HH", 0, 0)
    assert d.control(hub, 0x23, 3, 8, 4, data_in=False)[0] == SUCCESS  # power on
    assert d.control(hub, 0xa3, 0, 0, 4, 4)[1] == struct.pack("<HH", 0x0100, 0)
    # The connection comes back 5 ms later, with its change.
    vm.ztest.clock_step(5_000_000)
    assert d.control(hub, 0xa3, 0, 0, 4, 4)[1] == struct.pack("<HH", 0x0101, 0x0001)


def test_a_capture_records_control_requests_whole(launch, tmp_path):
    capture = tmp_path / "kbd.pcap"
    vm = launch_with(launch, f"-device usb-kbd,pcap={capture}")
    d = started(vm)
    slot = keyboard(d)
    assert d.control(slot, 0x80, 6, 0x0100, 0, 18)[0] == SUCCESS
    data = capture.read_bytes()
    assert struct.unpack_from("<IHHiIII", data) == (0xa1b2c3d4, 2, 4, 0, 0, 4160, 220)
    records, offset = [], 24
    while offset < len(data):
        _, _, included, original = struct.unpack_from("<IIII", data, offset)
        records.append((data[offset + 16:offset + 16 + included], original))
        offset += 16 + included
    # SET_ADDRESS from the controller, then GET_DESCRIPTOR: a submit with the setup bytes and no data, and a
    # completion with the 18 descriptor bytes.
    submit, completion = [r for r, _ in records][-2:]
    assert (chr(submit[8]), submit[9], submit[10], submit[14], chr(submit[15])) == ("S", 2, 0x80, 0, "<")
    assert submit[40:48] == struct.pack("<BBHHH", 0x80, 6, 0x0100, 0, 18)
    assert (chr(completion[8]), completion[9], completion[10], chr(completion[14]), chr(completion[15])) == (
        "C", 2, 0x80, "-", "=")
    assert struct.unpack_from("<iII", completion, 28) == (0, 18, 64 + 18)
    assert completion[64:66] == b"\x12\x01"


def test_the_nec_model_answers_its_vendor_commands(launch):
    vm = launch_with(launch, "-device usb-kbd", controller="nec-usb-xhci,intrs=4,slots=8", ident=0x0194_1033)
    z = vm.ztest
    # The NEC properties reach the core, also when given after the object was made.
    assert z.readl(BAR + 0x04) == (8 << 24) | (4 << 8) | 8
    d = started(vm)
    z.write(CMD, trb(0, 0, 49 << 10 | 1))
    z.writel(DOORBELL, 0)
    d.cmd_index = 1
    event = d.events()[0]
    assert (event[0], event[3]) == (48, 0x3034)
    # A challenge is answered with a vendor event too, and the controller goes on.
    z.write(CMD + 16, trb(0x1234_5678_9abc_def0, 0, 50 << 10 | 1))
    z.writel(DOORBELL, 0)
    d.cmd_index = 2
    assert d.events()[0][0] == 48
    assert d.command(NOOP_CMD) == (SUCCESS, 0)


def test_interrupters_past_the_count_are_not_there(launch):
    vm = launch_with(launch, "", controller="nec-usb-xhci,intrs=1", ident=0x0194_1033)
    z = vm.ztest
    config = next(ECAM + (devfn << 12) for devfn in range(0, 256, 8)
                  if z.readl(ECAM + (devfn << 12)) == 0x0194_1033)
    cap = z.readb(config + 0x34)
    while z.readb(config + cap) != 0x11:
        cap = z.readb(config + cap + 1)
    z.writew(config + cap + 2, z.readw(config + cap + 2) | 0x8000)  # MSI-X on
    started(vm)
    # Interrupter 1 does not exist: its IMAN and ERDP read 0 and take nothing, and no vector is asked for it.
    z.writel(RUNTIME + 0x40 + 0x18, 0x1000 | 8)
    z.writel(RUNTIME + 0x40, 0x3)
    assert [z.readl(RUNTIME + 0x40), z.readl(RUNTIME + 0x40 + 0x18)] == [0, 0]
    assert z.readl(RUNTIME + 0x20) & 0x2 == 0 and vm.zmp("query-status")["status"] == "running"


BULK_OUT, BULK_IN = 2, 6
CBW_OUT, CBW_IN = 4, 3  # context indexes of endpoints 2 OUT and 1 IN


def cbw(tag, length, flags, cdb):
    return struct.pack("<IIIBBB16s", 0x43425355, tag, length, flags, 0, len(cdb), cdb)


def storage(d, max_packet=1024):
    port = d.find_port(4)  # SuperSpeed
    d.reset_port(port)
    slot = d.command(ENABLE_SLOT)[1]
    assert d.address(slot, port, max_packet=512) == SUCCESS
    assert d.control(slot, 0x00, 9, 1, data_in=False)[0] == SUCCESS
    assert d.configure(slot, {CBW_IN: (BULK_IN, max_packet), CBW_OUT: (BULK_OUT, max_packet)}) == SUCCESS
    return slot


def test_bulk_only_transport_commands_and_their_status(launch, tmp_path):
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(range(256)) * 2 * 64)
    vm = launch_with(launch, f"-drive if=none,id=d0,format=raw,file={disk} -device usb-storage,drive=d0")
    d = started(vm)
    slot = storage(d)
    assert d.control(slot, 0xa1, 0xfe, 0, 0, 1)[1] == b"\x00"  # Get Max LUN
    # TEST UNIT READY goes straight to the status. The first reports the power-on unit attention.
    for tag, status in ((1, 1), (2, 0)):
        assert d.bulk(slot, CBW_OUT, 0, out=cbw(tag, 0, 0, bytes(6)))[0] == SUCCESS
        code, _, csw = d.bulk(slot, CBW_IN, 13)
        assert code == SUCCESS and csw == struct.pack("<IIIB", 0x53425355, tag, 0, status)
    # READ(10) of one block into a 4096-byte transfer: the rest is counted, not written, and reported as residue.
    read = struct.pack(">BBIBHB", 0x28, 0, 0, 0, 1, 0)
    assert d.bulk(slot, CBW_OUT, 0, out=cbw(3, 4096, 0x80, read))[0] == SUCCESS
    code, residue, data = d.bulk(slot, CBW_IN, 4096)
    assert code == SUCCESS and residue == 0 and data[:512] == disk.read_bytes()[:512] and data[512:] == bytes(3584)
    assert d.bulk(slot, CBW_IN, 13)[2] == struct.pack("<IIIB", 0x53425355, 3, 3584, 0)
    # A command block length beyond the 16 bytes of the wrapper reads no further than they.
    long = bytearray(cbw(4, 0, 0, bytes(6)))
    long[14] = 200
    assert d.bulk(slot, CBW_OUT, 0, out=bytes(long))[0] == SUCCESS
    assert d.bulk(slot, CBW_IN, 13)[2][:8] == struct.pack("<II", 0x53425355, 4)
    # A wrapper of 30 bytes stalls the pipe.
    assert d.bulk(slot, CBW_OUT, 0, out=cbw(4, 0, 0, bytes(6))[:30])[0] == STALL


def test_a_write_whose_wrapper_announces_less_than_the_command_fails(launch, tmp_path):
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(range(256)) * 2 * 64)
    vm = launch_with(launch, f"-drive if=none,id=d0,format=raw,file={disk} -device usb-storage,drive=d0")
    d = started(vm)
    slot = storage(d)
    assert d.bulk(slot, CBW_OUT, 0, out=cbw(1, 0, 0, bytes(6)))[0] == SUCCESS  # the unit attention
    assert d.bulk(slot, CBW_IN, 13)[0] == SUCCESS
    # WRITE(10) of two blocks, of which the wrapper announces and the host sends one: the command fails, and
    # nothing the host did not send reaches the disk.
    write = struct.pack(">BBIBHB", 0x2a, 0, 0, 0, 2, 0)
    assert d.bulk(slot, CBW_OUT, 0, out=cbw(2, 512, 0x00, write))[0] == SUCCESS
    assert d.bulk(slot, CBW_OUT, 0, out=b"\xab" * 512)[0] == SUCCESS
    code, _, csw = d.bulk(slot, CBW_IN, 13)
    assert code == SUCCESS and csw == struct.pack("<IIIB", 0x53425355, 2, 0, 1)
    assert disk.read_bytes()[:1024] == bytes(range(256)) * 4
    # The function goes on with the next command.
    assert d.bulk(slot, CBW_OUT, 0, out=cbw(3, 0, 0, bytes(6)))[0] == SUCCESS
    assert d.bulk(slot, CBW_IN, 13)[2] == struct.pack("<IIIB", 0x53425355, 3, 0, 0)


def test_a_status_read_left_waiting_by_a_mass_storage_reset_ends_at_the_next_wrapper(launch, tmp_path):
    """A status read waits for a command whose data the host never takes; a Mass Storage Reset leaves it waiting.
    The next wrapper ends it with a stall: the new command's data does not go into it, and a write takes only the
    bytes that the host sends."""
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(range(256)) * 2 * 64)
    vm = launch_with(launch, f"-drive if=none,id=d0,format=raw,file={disk} -device usb-storage,drive=d0")
    d = started(vm)
    z = vm.ztest
    slot = storage(d)
    assert d.bulk(slot, CBW_OUT, 0, out=cbw(1, 0, 0, bytes(6)))[0] == SUCCESS  # the unit attention
    assert d.bulk(slot, CBW_IN, 13)[0] == SUCCESS
    # INQUIRY with no data phase announced: its data waits, and so does the status read.
    inquiry = struct.pack(">BBBHB", 0x12, 0, 0, 36, 0)
    assert d.bulk(slot, CBW_OUT, 0, out=cbw(2, 0, 0x80, inquiry))[0] == SUCCESS
    (status_td,) = d.queue((slot, CBW_IN), [(DATA + 0x1000, 4096, NORMAL << 10 | 1 << 5 | 1 << 2)])
    z.writel(DOORBELL + 4 * slot, CBW_IN)
    assert not [e for e in d.events() if e[0] == TRANSFER]
    assert d.control(slot, 0x21, 0xff, 0, 0, data_in=False)[0] == SUCCESS  # Mass Storage Reset
    # WRITE(10) of one block.
    write = struct.pack(">BBIBHB", 0x2a, 0, 0, 0, 1, 0)
    z.write(DATA, cbw(3, 512, 0x00, write))
    (wrapper_td,) = d.queue((slot, CBW_OUT), [(DATA, 31, NORMAL << 10 | 1 << 5 | 1 << 2)])
    z.writel(DOORBELL + 4 * slot, CBW_OUT)
    seen = {}
    wait_until(lambda: seen.update({e[2]: e[1] for e in d.events() if e[0] == TRANSFER}) or len(seen) == 2,
               "the wrapper and the waiting read did not both end", interval=0.001)
    assert seen == {wrapper_td: SUCCESS, status_td: STALL}
    d.recover_endpoint(slot, CBW_IN)
    assert d.bulk(slot, CBW_OUT, 0, out=b"\x5a" * 512)[0] == SUCCESS
    code, _, csw = d.bulk(slot, CBW_IN, 13)
    assert code == SUCCESS and csw == struct.pack("<IIIB", 0x53425355, 3, 0, 0)
    assert disk.read_bytes()[:512] == b"\x5a" * 512


@pytest.mark.parametrize("offset, length", [(512, 0x7FFF_0000), (0x7FFF_0000, 512), (0x2_0000 - 256, 512)],
                         ids=["length past the buffer", "offset past the buffer", "across the buffer's end"])
def test_a_loaded_read_position_outside_the_requests_buffer_stalls(launch, tmp_path, offset, length):
    """The device's position in the data of a read in flight travels with it, and the request's buffer after it:
    a position outside that buffer (of 128 KiB) stalls the pipe at the first data packet, as a command whose
    direction disagrees with its wrapper does, until the host resets the device."""
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(range(256)) * 2 * 128)
    devices = f"-drive if=none,id=d0,format=raw,file={disk} -device usb-storage,drive=d0"
    vm = launch_with(launch, devices)
    d = started(vm)
    slot = storage(d)
    assert d.bulk(slot, CBW_OUT, 0, out=cbw(1, 0, 0, bytes(6)))[0] == SUCCESS  # the unit attention
    assert d.bulk(slot, CBW_IN, 13)[0] == SUCCESS
    # READ(10) of 64 blocks, of which the host takes one.
    read = struct.pack(">BBIBHB", 0x28, 0, 0, 0, 64, 0)
    assert d.bulk(slot, CBW_OUT, 0, out=cbw(2, 32768, 0x80, read))[0] == SUCCESS
    assert d.bulk(slot, CBW_IN, 512)[:2] == (SUCCESS, 0)
    vm.zmp("stop")
    path = tmp_path / "stream"
    vm.zmp("migrate", uri=f"exec:cat > {path}")
    wait_for_migration(vm, timeout=60)
    stream = path.read_bytes()
    # The mode, the length and offset left in the request's buffer, and what the wrapper has left.
    at = stream.rindex(struct.pack(">IIII", 2, 32256, 512, 32256)) + 4
    damaged = tmp_path / "damaged"
    damaged.write_bytes(stream[:at] + struct.pack(">II", length, offset) + stream[at + 8:])
    destination = launch(f"-M virt -cpu cortex-a57 -m 256M -nodefaults -device zova-xhci {devices}",
                         f"-incoming 'exec:cat {damaged}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    destination.zmp("cont")
    d.z = destination.ztest
    assert d.bulk(slot, CBW_IN, 512)[0] == STALL
    d.recover_endpoint(slot, CBW_IN)
    assert d.bulk(slot, CBW_IN, 512)[0] == STALL
    assert destination.zmp("query-status")["status"] == "running"


def test_a_loaded_status_with_no_command_behind_it_stalls(launch, tmp_path):
    """A stream that has the device waiting to send a status, but holds no status wrapper and no command in
    flight: the status read stalls, as a broken exchange does, until the host resets the device."""
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(64 << 10))
    devices = f"-drive if=none,id=d0,format=raw,file={disk} -device usb-storage,drive=d0"
    vm = launch_with(launch, devices)
    d = started(vm)
    slot = storage(d)
    assert d.bulk(slot, CBW_OUT, 0, out=cbw(0x1234_ABCD, 0, 0, bytes(6)))[0] == SUCCESS
    vm.zmp("stop")
    path = tmp_path / "stream"
    vm.zmp("migrate", uri=f"exec:cat > {path}")
    wait_for_migration(vm, timeout=60)
    stream = path.read_bytes()
    # The mode, the positions, and the wrapper's signature and tag.
    at = stream.rindex(struct.pack(">IIIIII", 3, 0, 0, 0, 0x53425355, 0x1234_ABCD)) + 16
    damaged = tmp_path / "damaged"
    damaged.write_bytes(stream[:at] + bytes(4) + stream[at + 4:])
    destination = launch(f"-M virt -cpu cortex-a57 -m 256M -nodefaults -device zova-xhci {devices}",
                         f"-incoming 'exec:cat {damaged}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    destination.zmp("cont")
    d.z = destination.ztest
    assert d.bulk(slot, CBW_IN, 13)[0] == STALL
    d.recover_endpoint(slot, CBW_IN)
    assert d.bulk(slot, CBW_OUT, 0, out=cbw(2, 0, 0, bytes(6)))[0] == STALL
    # The port reset makes the function usable again.
    d.reset_port(d.find_port(4))
    d.recover_endpoint(slot, CBW_OUT)
    assert d.bulk(slot, CBW_OUT, 0, out=cbw(3, 0, 0, bytes(6)))[0] == SUCCESS
    code, _, csw = d.bulk(slot, CBW_IN, 13)
    assert code == SUCCESS and csw[:8] == struct.pack("<II", 0x53425355, 3)
    assert destination.zmp("query-status")["status"] == "running"


def test_choosing_an_interface_keeps_the_packets_waiting_on_its_endpoints(launch):
    # A disk that holds the read until the test lets it go, so that the data packet waits on its endpoint.
    vm = launch_with(launch, "-drive if=none,id=d0,format=raw,file.driver=blkdebug,file.image.driver=null-co"
                             " -device usb-storage,drive=d0")
    d = started(vm)
    z = vm.ztest
    slot = storage(d)
    assert d.bulk(slot, CBW_OUT, 0, out=cbw(1, 0, 0, bytes(6)))[0] == SUCCESS  # the unit attention
    assert d.bulk(slot, CBW_IN, 13)[0] == SUCCESS
    vm.zmp.human('zova-io d0 "break read_aio held"')
    read = struct.pack(">BBIBHB", 0x28, 0, 0, 0, 1, 0)
    assert d.bulk(slot, CBW_OUT, 0, out=cbw(2, 512, 0x80, read))[0] == SUCCESS
    (td,) = d.queue((slot, CBW_IN), [(DATA + 0x1000, 512, NORMAL << 10 | 1 << 5 | 1 << 2)])
    z.writel(DOORBELL + 4 * slot, CBW_IN)
    try:
        assert vm.zmp.human('zova-io d0 "wait_break held"') == ""
        # SET_INTERFACE while the data packet waits: the endpoints are described again, their queues kept.
        assert d.control(slot, 0x01, 11, 0, 0, data_in=False)[0] == SUCCESS
        assert not [e for e in d.events() if e[0] == TRANSFER and e[2] == td]
    finally:
        vm.zmp.human('zova-io d0 "resume held"')
    wait_until(lambda: [e for e in d.events() if e[0] == TRANSFER and e[2] == td], "the data never came",
               timeout=20)
    assert d.bulk(slot, CBW_IN, 13)[2] == struct.pack("<IIIB", 0x53425355, 2, 0, 0)


def test_a_direction_that_contradicts_the_command_needs_a_reset(launch, tmp_path):
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(64 << 10))
    vm = launch_with(launch, f"-drive if=none,id=d0,format=raw,file={disk} -device usb-storage,drive=d0")
    d = started(vm)
    slot = storage(d)
    # INQUIRY, whose data is there at once, announced as a write.
    inquiry = struct.pack(">BBBHB", 0x12, 0, 0, 36, 0)
    assert d.bulk(slot, CBW_OUT, 0, out=cbw(1, 36, 0x00, inquiry))[0] == SUCCESS
    assert d.bulk(slot, CBW_IN, 13)[0] == STALL
    # Until a USB reset every data packet stalls, even a good wrapper.
    ring = d.rings[(slot, CBW_IN)]
    assert d.command(RESET_EP, flags=slot << 24 | CBW_IN << 16) == (SUCCESS, slot)
    assert d.command(SET_DEQUEUE, (ring[0] + ring[1] * 16) | 1, flags=slot << 24 | CBW_IN << 16) == (SUCCESS, slot)
    assert d.bulk(slot, CBW_OUT, 0, out=cbw(2, 0, 0, bytes(6)))[0] == STALL
    # The port reset that the host then does makes the function usable again.
    d.reset_port(d.find_port(4))
    ring = d.rings[(slot, CBW_OUT)]
    assert d.command(RESET_EP, flags=slot << 24 | CBW_OUT << 16) == (SUCCESS, slot)
    assert d.command(SET_DEQUEUE, (ring[0] + ring[1] * 16) | 1, flags=slot << 24 | CBW_OUT << 16) == (SUCCESS, slot)
    assert d.bulk(slot, CBW_OUT, 0, out=cbw(3, 0, 0, bytes(6)))[0] == SUCCESS
    code, _, csw = d.bulk(slot, CBW_IN, 13)
    assert code == SUCCESS and csw[:8] == struct.pack("<II", 0x53425355, 3)


def test_get_max_lun_counts_the_luns_that_follow_each_other(launch, tmp_path):
    drives = ""
    for lun in (0, 1, 3):
        (tmp_path / f"{lun}.img").write_bytes(bytes(64 << 10))
        drives += (f" -drive if=none,id=d{lun},format=raw,file={tmp_path}/{lun}.img"
                   f" -device scsi-hd,bus=bot.0,drive=d{lun},lun={lun}")
    vm = launch_with(launch, "-device usb-bot,id=bot" + drives)
    d = started(vm)
    slot = storage(d)
    assert d.control(slot, 0xa1, 0xfe, 0, 0, 1)[1] == b"\x01"


def test_serial_converter_requests(launch):
    vm = launch_with(launch, "-chardev null,id=line -device usb-serial,chardev=line,always-plugged=on")
    d = started(vm)
    port = d.find_port(1)
    d.reset_port(port)
    slot = d.command(ENABLE_SLOT)[1]
    assert d.address(slot, port, max_packet=8) == SUCCESS
    assert d.control(slot, 0x80, 6, 0x0100, 0, 18)[1][8:12] == bytes.fromhex("0304 0160")
    # A back end without modem lines reports CTS, DSR and carrier.
    assert d.control(slot, 0xc0, 0x05, 0, 0, 2)[1] == b"\xb1\x60"
    assert d.control(slot, 0x40, 0x03, 0x4138, 0, data_in=False)[0] == SUCCESS  # 9600 baud
    for value, code in ((0x0008, SUCCESS), (0x0208, SUCCESS), (0x0808, STALL), (0x0308, STALL)):
        assert d.control(slot, 0x40, 0x04, value, 0, data_in=False)[0] == code, hex(value)
    assert d.control(slot, 0x40, 0x09, 16, 0, data_in=False)[0] == SUCCESS
    assert d.control(slot, 0xc0, 0x0a, 0, 0, 1)[1] == b"\x10"
    assert d.control(slot, 0x40, 0x42, 0, 0, data_in=False)[0] == STALL


def test_a_serial_peer_that_stops_reading_holds_bulk_out_and_not_the_monitor(launch):
    """The bytes of a bulk OUT transfer that the character device cannot take are NAKed, not waited for in the
    doorbell write; they arrive in order, once, when the peer reads again. Unplugged while it waits, the device
    leaves nothing watching the character device."""
    vm = launch("-M virt -cpu cortex-a57 -m 256M -nodefaults -device zova-xhci"
                " -device usb-serial,id=ser,chardev=serial1,always-plugged=on", serial=True, serial_index=1,
                ztest=True)
    z = vm.ztest
    for devfn in range(0, 256, 8):
        if z.readl(ECAM + (devfn << 12)) == 0x000d_1b36:
            z.writel(ECAM + (devfn << 12) + 0x10, BAR | 0x4)
            z.writel(ECAM + (devfn << 12) + 0x14, 0)
            z.writew(ECAM + (devfn << 12) + 0x04, 0x6)
    d = started(vm)
    port = d.find_port(1)
    d.reset_port(port)
    slot = d.command(ENABLE_SLOT)[1]
    assert d.address(slot, port, max_packet=8) == SUCCESS
    assert d.control(slot, 0x00, 9, 1, data_in=False)[0] == SUCCESS
    assert d.configure(slot, {CBW_OUT: (BULK_OUT, 64)}) == SUCCESS
    peer = vm.serial.socket
    size = 0x10000

    def send(n):
        payload = bytes((n * 7 + i) % 251 for i in range(size))
        ring = d.rings[(slot, CBW_OUT)]
        z.write(DATA, payload)
        z.write(ring[0] + ring[1] * 16, trb(DATA, size, NORMAL << 10 | 1 << 5 | ring[2]))
        ring[1] += 1
        z.writel(DOORBELL + 4 * slot, CBW_OUT)
        return payload

    def transfers(polls):
        for _ in range(polls):
            if events := [e for e in d.events() if e[0] == TRANSFER]:
                return events
        return []

    # Nothing is read: the socket fills, and then a transfer waits.
    sent = b""
    for n in range(16):
        payload = send(n)
        sent += payload
        events = transfers(50)
        if not events:
            break
        assert [e[1] for e in events] == [SUCCESS]
    else:
        pytest.fail("the peer took everything")
    assert vm.zmp("query-status")["status"] == "running"
    # Once the peer reads, the transfer completes and every byte has arrived once, in order.
    received = bytearray()

    def delivered():
        nonlocal events
        try:
            received.extend(peer.recv(1 << 16))
        except BlockingIOError:
            pass
        events = events or transfers(1)
        return len(received) >= len(sent) and events

    wait_until(delivered, lambda: f"{len(received)} of {len(sent)} bytes came, transfer events {events}", timeout=30,
               interval=0.001)
    assert [e[1] for e in events] == [SUCCESS]
    assert bytes(received) == sent
    # Stalled again, then unplugged: the peer's reading wakes nothing that has gone.
    send(0)
    while transfers(50):
        send(0)
    vm.zmp("device_del", id="ser")
    vm.zmp.wait_event("DEVICE_DELETED", timeout=10)
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        try:
            peer.recv(1 << 16)
        except BlockingIOError:
            time.sleep(0.01)
    assert vm.zmp("query-status")["status"] == "running"


def command_iu(tag, cdb, lun=0):
    return struct.pack(">BBHBBBBQ16s", 1, 0, tag, 0, 0, 0, 0, lun, cdb)


def test_uas_at_high_speed_announces_data_phases(launch, tmp_path):
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(range(256)) * 256)
    log = tmp_path / "log"
    vm = launch_with(launch, f"-device usb-uas,id=uas -drive if=none,id=d0,format=raw,file={disk}"
                     f" -device scsi-hd,bus=uas.0,drive=d0 -d guest_errors -D {log}", controller="zova-xhci,p3=0")
    d = started(vm)
    port = d.find_port(3)
    d.reset_port(port)
    slot = d.command(ENABLE_SLOT)[1]
    assert d.address(slot, port) == SUCCESS
    assert d.control(slot, 0x00, 9, 1, data_in=False)[0] == SUCCESS
    command, status, data_in = 2, 5, 7  # context indexes of the command, status and data-in pipes
    assert d.configure(slot, {command: (BULK_OUT, 512), status: (BULK_IN, 512), data_in: (BULK_IN, 512),
                              8: (BULK_OUT, 512)}) == SUCCESS
    # Data before any command has been announced stalls.
    assert d.bulk(slot, data_in, 512)[0] == STALL
    d.recover_endpoint(slot, data_in)
    # The first command meets the power-on unit attention: a Sense unit with the device's sense data.
    assert d.bulk(slot, command, 0, out=command_iu(4, bytes(6)))[0] == SUCCESS
    code, residue, unit = d.bulk(slot, status, 64)
    assert 64 - residue == 34 and unit[:4] == bytes([3, 0, 0, 4]) and unit[6] == 2
    assert unit[14:16] == b"\0\x12" and (unit[16], unit[18] & 0xf) == (0x70, 0x06)
    # READ(10) of one block: a Read Ready unit first, then the data, then a good Sense unit of 16 bytes.
    read = struct.pack(">BBIBHB", 0x28, 0, 0, 0, 1, 0)
    assert d.bulk(slot, command, 0, out=command_iu(5, read))[0] == SUCCESS
    code, residue, unit = d.bulk(slot, status, 64)
    assert code == SHORT_PACKET and 64 - residue == 4 and unit[:4] == bytes([6, 0, 0, 5])
    code, residue, data = d.bulk(slot, data_in, 512)
    assert code == SUCCESS and data == disk.read_bytes()[:512]
    code, residue, unit = d.bulk(slot, status, 64)
    assert code == SHORT_PACKET and 64 - residue == 16 and unit[:4] == bytes([3, 0, 0, 5]) and unit[6] == 0 and unit[14:16] == b"\0\0"
    # A LUN in another form than the single-level one is refused in band, with LUN NOT SUPPORTED.
    assert d.bulk(slot, command, 0, out=command_iu(6, read, lun=0x0100_0000_0000_0000))[0] == SUCCESS
    code, residue, unit = d.bulk(slot, status, 64)
    assert 64 - residue == 34 and unit[:4] == bytes([3, 0, 0, 6]) and unit[6] == 2
    assert (unit[16], unit[18], unit[28], unit[29]) == (0x70, 0x05, 0x25, 0x00)
    # An unknown unit stalls the command pipe.
    assert d.bulk(slot, command, 0, out=bytes([9, 0, 0, 7]) + bytes(28))[0] == STALL
    # The guest's mistakes are in the log.
    assert ("usb_uas_handle_data: no inflight request\nusb_uas_handle_data: unknown command iu: id 0x9\n"
            in log.read_text())
    assert "usb_uas" not in vm.output


def test_uas_statuses_go_out_on_their_own_streams_whatever_waits_before_them(launch):
    """At super speed each command's status travels on its own stream: one that waits for the host to read its
    stream does not hold back the status of a later command whose stream the host reads already."""
    vm = launch_with(launch, "-device usb-uas,id=uas -drive if=none,id=d0,driver=null-co"
                     " -device scsi-hd,bus=uas.0,drive=d0")
    d = started(vm)
    z = vm.ztest
    port = d.find_port(4)
    d.reset_port(port)
    slot = d.command(ENABLE_SLOT)[1]
    assert d.address(slot, port, max_packet=512) == SUCCESS
    assert d.control(slot, 0x00, 9, 1, data_in=False)[0] == SUCCESS
    # The command pipe has a ring; the status pipe 32 streams (MaxPStreams 4), of which the test uses three.
    command, status = 2, 5
    streams = RAM + 0x30_0000
    contexts = bytearray(32 * 33)
    command_ring = EP0 + slot * 0x400 + 0x4000 + command * 0x200
    z.write(command_ring, bytes(0x200))
    d.rings[(slot, command)] = [command_ring, 0, 1]
    contexts[32 + 32 * command:32 + 32 * command + 20] = struct.pack("<5I", 0, 3 << 1 | BULK_OUT << 3 | 1024 << 16,
                                                                     command_ring | 1, 0, 1024)
    array = bytearray(16 * 32)
    for stream in (1, 2, 3):
        ring = streams + 0x1000 + stream * 0x200
        z.write(ring, bytes(0x200))
        d.rings[(slot, status, stream)] = [ring, 0, 1]
        array[16 * stream:16 * stream + 8] = struct.pack("<Q", ring | 1 << 1 | 1)  # primary ring, cycle 1
    z.write(streams, bytes(array))
    contexts[32 + 32 * status:32 + 32 * status + 20] = struct.pack("<5I", 4 << 10 | 1 << 15,
                                                                   3 << 1 | BULK_IN << 3 | 1024 << 16, streams, 0,
                                                                   1024)
    contexts[0:8] = struct.pack("<2I", 0, 1 | 1 << command | 1 << status)
    contexts[32:48] = struct.pack("<4I", 31 << 27, 0, 0, 0)
    z.write(INPUT, bytes(contexts))
    assert d.command(CONFIGURE_EP, INPUT, flags=slot << 24)[0] == SUCCESS
    ended = {}

    def read_status(stream):
        ring = d.rings[(slot, status, stream)]
        address = ring[0] + ring[1] * 16
        z.write(address, trb(DATA + 0x100 * stream, 64, NORMAL << 10 | 1 << 5 | 1 << 2 | ring[2]))
        ring[1] += 1
        z.writel(DOORBELL + 4 * slot, status | stream << 16)
        return address

    def statuses():
        ended.update({e[2]: e[1] for e in d.events() if e[0] == TRANSFER})
        return ended

    def send(tag):
        z.write(DATA + 0x1000, command_iu(tag, bytes(6)))
        (td,) = d.queue((slot, command), [(DATA + 0x1000, 32, NORMAL << 10 | 1 << 5 | 1 << 2)])
        z.writel(DOORBELL + 4 * slot, command)
        wait_until(lambda: td in statuses(), "the command unit was not taken", interval=0.001)
        assert ended[td] == SUCCESS

    # TEST UNIT READY with tag 1 meets the power-on unit attention; its status is read on stream 1.
    first = read_status(1)
    send(1)
    wait_until(lambda: first in statuses(), "no status on stream 1", interval=0.001)
    # Tag 2's status waits for its stream to be read; tag 3's stream is read before its command goes.
    send(2)
    third = read_status(3)
    send(3)
    wait_until(lambda: third in statuses(), "the status of tag 3 waited for that of tag 2", interval=0.001)
    assert z.read(DATA + 0x300, 16)[:4] == bytes([3, 0, 0, 3])
    second = read_status(2)
    wait_until(lambda: second in statuses(), "no status on stream 2", interval=0.001)
    assert z.read(DATA + 0x200, 16)[:4] == bytes([3, 0, 0, 2])
    assert (ended[second], ended[third]) == (SHORT_PACKET, SHORT_PACKET)


def high_speed_uas(launch):
    """A UAS disk on a controller without super-speed ports, addressed and configured, its command pipe at endpoint
    2, its status pipe at 5, and its data in and out at 7 and 8: the machine, the driver and the slot."""
    vm = launch_with(launch, "-device usb-uas,id=uas -drive if=none,id=d0,driver=null-co"
                     " -device scsi-hd,bus=uas.0,drive=d0", controller="zova-xhci,p3=0")
    d = started(vm)
    port = d.find_port(3)
    d.reset_port(port)
    slot = d.command(ENABLE_SLOT)[1]
    assert d.address(slot, port) == SUCCESS
    assert d.control(slot, 0x00, 9, 1, data_in=False)[0] == SUCCESS
    assert d.configure(slot, {2: (BULK_OUT, 512), 5: (BULK_IN, 512), 7: (BULK_IN, 512), 8: (BULK_OUT, 512)}) == SUCCESS
    return vm, d, slot


def test_uas_task_aborted_in_mid_transfer_ends_its_waiting_data_packet(launch):
    vm, d, slot = high_speed_uas(launch)
    z = vm.ztest
    command, status, data_in = 2, 5, 7
    assert d.bulk(slot, command, 0, out=command_iu(4, bytes(6)))[0] == SUCCESS  # the unit attention
    assert d.bulk(slot, status, 64)[0] == SHORT_PACKET
    # One read a second: the second 128 KiB chunk of a read waits in the throttle, for as long as the test likes,
    # since limits set once the machine runs go by the guest's clock, which the test does not advance; on the host's
    # clock a busy host would let it go before the abort. The abort's drain lets it go.
    vm.zmp("block_set_io_throttle", {"device": "d0", "bps": 0, "bps_rd": 0, "bps_wr": 0, "iops": 0, "iops_rd": 1,
                                     "iops_wr": 0})
    # READ(10) of 512 blocks: the Read Ready unit comes with the first chunk.
    assert d.bulk(slot, command, 0, out=command_iu(5, struct.pack(">BBIBHB", 0x28, 0, 0, 0, 512, 0)))[0] == SUCCESS
    (td,) = d.queue((slot, status), [(DATA, 64, NORMAL << 10 | 1 << 5 | 1 << 2)])
    z.writel(DOORBELL + 4 * slot, status)
    wait_until(lambda: [e for e in d.events() if e[0] == TRANSFER and e[2] == td], "no Read Ready unit", timeout=20,
               interval=0.001)
    assert z.read(DATA, 4) == bytes([6, 0, 0, 5])
    assert d.bulk(slot, data_in, 0x1_0000)[:2] == (SUCCESS, 0)
    # A packet larger than the rest of the chunk waits for the next one, and the task is aborted meanwhile.
    (td,) = d.queue((slot, data_in), [(DATA + 0x2_0000, 0x1_8000, NORMAL << 10 | 1 << 5 | 1 << 2)])
    z.writel(DOORBELL + 4 * slot, data_in)
    abort = struct.pack(">BBHBBHQ", 5, 0, 6, 1, 0, 5, 0).ljust(32, b"\0")
    z.write(DATA + 0x1_0000, abort)
    d.queue((slot, command), [(DATA + 0x1_0000, len(abort), NORMAL << 10 | 1 << 5 | 1 << 2)])
    z.writel(DOORBELL + 4 * slot, command)
    events = []

    def ended():
        events.extend(d.events())
        return [e for e in events if e[0] == TRANSFER and e[2] == td]

    wait_until(ended, "the waiting data packet never ended", timeout=20, interval=0.001)
    # It ends with the half chunk it took.
    assert [(e[1], e[3]) for e in events if e[0] == TRANSFER and e[2] == td] == [(SHORT_PACKET, 0x8000)]
    code, residue, unit = d.bulk(slot, status, 64)
    assert unit[:4] == bytes([4, 0, 0, 6]) and unit[6] == 0  # Response: task management function complete
    # The endpoint can be stopped and the device goes on.
    assert d.command(STOP_EP, flags=slot << 24 | data_in << 16) == (SUCCESS, slot)
    assert vm.zmp("query-status")["status"] == "running"


def test_uas_statuses_never_fetched_hold_back_further_commands(launch):
    """A guest that sends commands and never reads their statuses: past a bound the command pipe answers NAK, and
    the status the guest then fetches lets the command that waited go on."""
    vm, d, slot = high_speed_uas(launch)
    z = vm.ztest
    command, status = 2, 5
    ring = d.rings[(slot, command)]

    def wrap():
        # The ring holds 32 TRBs: the last one links back to the first.
        if ring[1] == 31:
            z.write(ring[0] + 31 * 16, trb(ring[0], 0, LINK << 10 | 1 << 1 | ring[2]))
            ring[1], ring[2] = 0, ring[2] ^ 1

    # A command with an additional CDB length is refused at once, with a Sense unit for its tag.
    refused = struct.pack(">BBHBBBBQ16s", 1, 0, 9, 0, 0, 4, 0, 0, bytes(16))
    for _ in range(256):
        wrap()
        assert d.bulk(slot, command, 0, out=refused)[0] == SUCCESS
    wrap()
    z.write(DATA, refused)
    (waiting,) = d.queue((slot, command), [(DATA, len(refused), NORMAL << 10 | 1 << 5 | 1 << 2)])
    z.writel(DOORBELL + 4 * slot, command)
    assert not [e for e in d.events() if e[0] == TRANSFER]
    (fetch,) = d.queue((slot, status), [(DATA + 0x1000, 64, NORMAL << 10 | 1 << 5 | 1 << 2)])
    z.writel(DOORBELL + 4 * slot, status)
    events = []

    def both():
        events.extend(e for e in d.events() if e[0] == TRANSFER)
        return {e[2] for e in events} >= {waiting, fetch}

    wait_until(both, lambda: f"transfer events {events}", interval=0.001)
    assert z.read(DATA + 0x1000, 4) == bytes([3, 0, 0, 9])
    assert vm.zmp("query-status")["status"] == "running"


def test_uas_commands_beyond_a_full_task_set_end_with_task_set_full(launch):
    """At high speed tags are not bounded by streams: reads whose data the guest never fetches fill the disk's
    task set, and the next command ends at once with a Sense unit of status TASK SET FULL."""
    vm, d, slot = high_speed_uas(launch)
    z = vm.ztest
    command, status = 2, 5
    rings = {index: d.rings[(slot, index)] for index in (command, status)}

    def wrap(index):
        # Each ring holds 32 TRBs: the last one links back to the first.
        ring = rings[index]
        if ring[1] == 31:
            z.write(ring[0] + 31 * 16, trb(ring[0], 0, LINK << 10 | 1 << 1 | ring[2]))
            ring[1], ring[2] = 0, ring[2] ^ 1

    assert d.bulk(slot, command, 0, out=command_iu(0x1000, bytes(6)))[0] == SUCCESS  # the unit attention
    assert d.bulk(slot, status, 64)[0] == SHORT_PACKET
    read = struct.pack(">BBIBHB", 0x28, 0, 0, 0, 1, 0)
    for tag in range(1, 258):
        wrap(command)
        assert d.bulk(slot, command, 0, out=command_iu(tag, read))[0] == SUCCESS
    # The first read's Read Ready unit, and the refusal of the last, in whichever order they came.
    units = []
    for _ in range(2):
        wrap(status)
        code, residue, unit = d.bulk(slot, status, 64)
        units.append(unit[:64 - residue])
    assert sorted(u[:4] for u in units) == [bytes([3, 0, 1, 1]), bytes([6, 0, 0, 1])]
    refusal = next(u for u in units if u[0] == 3)
    assert len(refusal) == 16 and refusal[6] == 0x28 and refusal[14:16] == b"\0\0"
    assert vm.zmp("query-status")["status"] == "running"


@pytest.mark.parametrize("seed", range(3))
def test_hostile_bulk_rings_leave_the_storage_function_working(launch, tmp_path, seed):
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(64 << 10))
    vm = launch_with(launch, f"-drive if=none,id=d0,format=raw,file={disk} -device usb-storage,drive=d0")
    z = vm.ztest
    rng = random.Random(seed)
    d = started(vm)
    slot = storage(d)
    types = [NORMAL, DATA_TRB, STATUS, 5, LINK, EVENT_DATA, 8, 0, 63]
    for _ in range(300):
        index = rng.choice([CBW_IN, CBW_OUT])
        ring = d.rings[(slot, index)]
        flags = rng.getrandbits(10) << 1 & ~(0x3f << 10)
        parameter = rng.choice([DATA, DATA + 0xff0, 0, BAR, ring[0], rng.getrandbits(64)])
        status = rng.choice([0, 8, 9, 31, 512, 0x1ffff, rng.getrandbits(32)])
        z.write(ring[0] + rng.randrange(32) * 16, trb(parameter, status, rng.choice(types) << 10 | flags | 1))
        if rng.randrange(4) == 0:
            z.write(DATA, cbw(rng.getrandbits(32), rng.choice([0, 13, 512, 4096, rng.getrandbits(32)]),
                              rng.choice([0, 0x80]), bytes([rng.choice([0x00, 0x12, 0x28, 0x2a, 0x25])]) + bytes(9)))
        z.writel(DOORBELL + 4 * slot, rng.choice([index, rng.randrange(32)]))
        if rng.randrange(20) == 0:
            z.writel(BAR + 0x440 + 16 * (d.find_port(4) - 1), 1 << 9 | 1 << 4)
    d.events()
    # Starting again, the function answers a clean command.
    d.start()
    slot = storage(d)
    assert d.bulk(slot, CBW_OUT, 0, out=cbw(9, 0, 0, bytes(6)))[0] == SUCCESS
    code, _, csw = d.bulk(slot, CBW_IN, 13)
    assert code == SUCCESS and csw[:8] == struct.pack("<II", 0x53425355, 9)


ISOCH, ISOCH_OUT_EP, SIA, RING_UNDERRUN = 5, 1, 1 << 31, 14


def test_isochronous_tds_late_by_more_than_a_frame_counter_wrap_still_go(launch):
    vm = launch_with(launch, "-audiodev none,id=snd -device usb-audio,audiodev=snd")
    z = vm.ztest
    d = started(vm)
    port = d.find_port(1)
    d.reset_port(port)
    slot = d.command(ENABLE_SLOT)[1]
    assert d.address(slot, port) == SUCCESS
    assert d.control(slot, 0x00, 9, 1, data_in=False)[0] == SUCCESS  # configuration 1
    assert d.control(slot, 0x01, 11, 1, 1, data_in=False)[0] == SUCCESS  # streaming interface, stereo
    assert d.configure(slot, {2: (ISOCH_OUT_EP, 192)}) == SUCCESS
    z.write(DATA, bytes(192))

    def send(count):
        """Queues TDs of one 192-byte packet, each due as soon as possible, and returns their addresses."""
        addresses = d.queue((slot, 2), [(DATA, 192, ISOCH << 10 | SIA | 1 << 5)] * count)
        z.writel(DOORBELL + 4 * slot, 2)
        return addresses

    def done():
        """The TDs completed since last asked; a walk that empties the ring also reports an underrun."""
        return [(e[2], e[1]) for e in d.events() if e[0] == TRANSFER and e[1] != RING_UNDERRUN]

    # A millisecond after the start, one TD goes at once and the next waits for its microframe.
    z.clock_step(1_000_000)
    first, second = send(2)
    assert done() == [(first, SUCCESS)]
    # The guest is away for longer than the 14-bit microframe counter's range: the waiting TD goes when its
    # timer fires, and one queued afterwards goes at once, not a counter period later.
    z.clock_step(3_000_000_000)
    assert done() == [(second, SUCCESS)]
    (late,) = send(1)
    assert done() == [(late, SUCCESS)]
    # Pacing then resumes from the new time.
    (paced,) = send(1)
    assert done() == []
    z.clock_step(125_000)
    assert done() == [(paced, SUCCESS)]


def test_an_isochronous_td_on_an_endpoint_with_nothing_to_give_ends_empty(launch):
    # The keyboard's interrupt endpoint, declared isochronous by the guest, answers NAK while no key is pressed.
    vm = launch_with(launch, "-device usb-kbd")
    z = vm.ztest
    d = started(vm)
    slot = keyboard(d)
    assert d.control(slot, 0x00, 9, 1, data_in=False)[0] == SUCCESS
    assert d.configure(slot, {3: (5, 8)}) == SUCCESS  # endpoint 1 IN as isochronous IN
    (td,) = d.queue((slot, 3), [(DATA, 8, ISOCH << 10 | SIA | 1 << 5)])
    z.writel(DOORBELL + 4 * slot, 3)
    for _ in range(100):
        z.clock_step(1_000_000)
        events = [e for e in d.events() if e[0] == TRANSFER and e[2] == td]
        if events:
            break
    assert [(e[1], e[3]) for e in events] in ([(SUCCESS, 8)], [(SHORT_PACKET, 8)])
    assert vm.zmp("query-status")["status"] == "running"


def test_addressing_a_slot_again_leaves_nothing_with_its_old_device(launch):
    """A slot addressed again, to another device, keeps no transfer that its old device holds: a key pressed on the
    keyboard that the slot left must not come back on it, nor reach a keyboard that has gone."""
    vm = launch_with(launch, "-device usb-kbd,id=kbd -device usb-mouse")
    d = started(vm)
    z = d.z
    keyboard_port, mouse_port = [n for n in range(1, 9) if z.readl(BAR + 0x440 + 16 * (n - 1)) & 1]
    d.reset_port(keyboard_port)
    slot = d.command(ENABLE_SLOT)[1]
    assert d.address(slot, keyboard_port) == SUCCESS
    assert d.control(slot, 0x00, 9, 1, data_in=False)[0] == SUCCESS
    assert d.configure(slot, {3: (7, 8)}) == SUCCESS
    (td,) = d.queue((slot, 3), [(DATA, 8, NORMAL << 10 | 1 << 5 | 1 << 2)])
    z.writel(DOORBELL + 4 * slot, 3)
    z.clock_step(1_000_000)  # no key yet: the keyboard NAKs, and the TD waits for another try
    d.reset_port(mouse_port)
    assert d.address(slot, mouse_port) == SUCCESS
    vm.zmp("input-send-event", events=[{"type": "key", "data": {"down": True, "key": {"type": "zcode", "data": "a"}}}])
    z.writel(DOORBELL + 4 * slot, 3)
    z.clock_step(10_000_000)
    assert not [e for e in d.events() if e[0] == TRANSFER]
    vm.zmp("device_del", id="kbd")
    z.writel(DOORBELL + 4 * slot, 3)
    assert vm.zmp("query-status")["status"] == "running"


def test_a_slots_interrupter_target_comes_along_with_a_migration(launch, tmp_path):
    """The events that a slot's context sends to its own interrupter, an isochronous ring's overrun among them,
    still go there after the machine moved."""
    vm = launch_with(launch, "-device usb-kbd")
    d = started(vm)
    z = d.z
    segment, table = EVENTS + 0x1000, ERST + 0x100
    z.write(segment, bytes(16 * 16))
    z.write(table, struct.pack("<QII", segment, 16, 0))
    z.writel(RUNTIME + 0x40 + 0x08, 1)  # interrupter 1: ERSTSZ, ERDP, ERSTBA
    z.writeq(RUNTIME + 0x40 + 0x18, segment)
    z.writeq(RUNTIME + 0x40 + 0x10, table)
    port = d.find_port(3)
    d.reset_port(port)
    slot = d.command(ENABLE_SLOT)[1]
    assert d.address(slot, port, interrupter=1) == SUCCESS
    assert d.control(slot, 0x00, 9, 1, data_in=False)[0] == SUCCESS
    assert d.configure(slot, {3: (5, 8)}) == SUCCESS  # endpoint 1 IN as isochronous IN, with an empty ring

    def overruns(z, index):
        """The ring overrun that the walk of the empty ring queued as event `index` of interrupter 1."""
        parameter, status, control = struct.unpack("<QII", z.read(segment + 16 * index, 16))
        return control & 1, (control >> 10) & 0x3f, status >> 24, control >> 24

    z.writel(DOORBELL + 4 * slot, 3)
    assert overruns(z, 0) == (1, TRANSFER, 15, slot)
    vm.zmp("stop")
    stream = tmp_path / "stream"
    vm.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_for_migration(vm, timeout=60)
    destination = launch("-M virt -cpu cortex-a57 -m 256M -nodefaults -device zova-xhci -device usb-kbd",
                         f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    destination.zmp("cont")
    d.z = destination.ztest
    d.z.writel(DOORBELL + 4 * slot, 3)
    assert overruns(d.z, 1) == (1, TRANSFER, 15, slot)
    assert not [e for e in d.events() if e[0] == TRANSFER]  # nothing on interrupter 0


def test_events_from_a_timer_do_not_reach_the_controllers_registers(vm):
    # The event ring's segment lies on the operational registers, so that the next event would be written over
    # USBCMD. The microframe counter's wrap event comes from a timer: its write is refused, and the controller
    # keeps running.
    z = vm.ztest
    started(vm)
    z.write(ERST, struct.pack("<QII", OPER, 16, 0))
    z.writeq(RUNTIME + 0x38, OPER)  # ERDP
    z.writeq(RUNTIME + 0x30, ERST)  # ERSTBA again: the ring starts over on its new segment
    z.writel(OPER, z.readl(OPER) | 1 << 10)  # EWE: an event on every wrap of MFINDEX
    z.clock_step(2_100_000_000)
    assert z.readl(OPER) & 1 and not z.readl(OPER + 0x04) & 1  # running, not halted
    assert vm.zmp("query-status")["status"] == "running"


def test_a_device_plugged_again_under_a_slot_is_not_used_before_it_is_addressed(launch, tmp_path):
    """A keyboard that left and came back while its slot kept running has not been reset since: the slot no longer
    reaches it, and after a migration it still does not, though the keyboard sits where the slot's route leads."""
    devices = "-device usb-kbd,id=kbd,port=1"
    vm = launch_with(launch, devices)
    d = started(vm)
    z = d.z
    slot = keyboard(d)
    assert d.control(slot, 0x00, 9, 1, data_in=False)[0] == SUCCESS
    assert d.configure(slot, {3: (7, 8)}) == SUCCESS
    d.queue((slot, 3), [(DATA, 8, NORMAL << 10 | 1 << 5 | 1 << 2)])
    z.writel(DOORBELL + 4 * slot, 3)
    z.clock_step(1_000_000)  # the keyboard NAKs: the endpoint runs, its TD waiting
    vm.zmp("device_del", id="kbd")
    vm.zmp("device_add", driver="usb-kbd", id="kbd", port="1")
    z.writel(DOORBELL + 4 * slot, 3)
    vm.zmp("stop")
    stream = tmp_path / "stream"
    vm.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_for_migration(vm, timeout=60)
    destination = launch(f"-M virt -cpu cortex-a57 -m 256M -nodefaults -device zova-xhci {devices}",
                         f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    destination.zmp("cont")
    d.z = destination.ztest
    d.z.clock_step(1_000_000)
    d.z.writel(DOORBELL + 4 * slot, 3)
    d.z.clock_step(1_000_000)
    assert not [e for e in d.events() if e[0] == TRANSFER]
    assert destination.zmp("query-status")["status"] == "running"


def test_a_controller_without_msix_comes_through_a_migration(launch, tmp_path):
    """Without an MSI-X table there are no vectors to mark as in use when the interrupters arrive."""
    options = "-M virt -cpu cortex-a57 -m 256M -nodefaults -device nec-usb-xhci,msix=off -device usb-kbd"
    source = launch(options, ztest=True)
    stream = tmp_path / "stream"
    source.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_for_migration(source, timeout=60)
    destination = launch(options, f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    assert destination.zmp("query-status")["status"] == "running"


def test_msi_with_fewer_vectors_than_interrupters_uses_what_is_enabled(launch):
    vm = launch_with(launch, "", controller="nec-usb-xhci,intrs=4,msix=off", ident=0x0194_1033)
    z = vm.ztest
    config = next(ECAM + (devfn << 12) for devfn in range(0, 256, 8)
                  if z.readl(ECAM + (devfn << 12)) == 0x0194_1033)
    cap = z.readb(config + 0x34)
    while z.readb(config + cap) != 0x05:
        cap = z.readb(config + cap + 1)
    doorbell = RAM + 0x50_0000
    z.writel(config + cap + 4, doorbell & 0xFFFFFFFF)
    z.writel(config + cap + 8, doorbell >> 32)
    z.writew(config + cap + 12, 0x4320)
    z.writew(config + cap + 2, (z.readw(config + cap + 2) & ~0x70) | 1)  # MSI on, one vector enabled
    started(vm)
    z.writel(OPER, z.readl(OPER) | 1 << 2)  # INTE
    # Interrupter 1 with a ring whose dequeue pointer trails the enqueue one: it asserts when ERDP is written.
    segment, table = EVENTS + 0x1000, ERST + 0x100
    z.write(table, struct.pack("<QII", segment, 16, 0))
    z.writel(RUNTIME + 0x40 + 0x08, 1)
    z.writeq(RUNTIME + 0x40 + 0x10, table)
    z.writel(RUNTIME + 0x40, 0x2)  # IMAN.IE
    z.writel(doorbell, 0)
    z.writeq(RUNTIME + 0x40 + 0x18, (segment + 16) | 8)
    # The one enabled vector is signalled, with the message's own data.
    assert z.readl(doorbell) == 0x4320 and z.readl(RUNTIME + 0x40) == 0x2
    assert vm.zmp("query-status")["status"] == "running"
