"""Reads a record/replay log: the events in it with their offsets and the instruction count at each, for a test
that looks at what was recorded and for a stall report that tells where a replay stands in its log."""

import struct

HEADER = 12
ASYNC_KINDS = ("bh", "bh-oneshot", "input", "input-sync", "char-read", "block", "net")
CHECKPOINTS = ("clock-warp-start", "clock-warp-account", "reset-requested", "suspend-requested", "clock-virtual",
               "clock-host", "clock-virtual-rt", "init", "reset")


class Event:
    """One event: the offset of its kind byte, its kind, the instruction count at it (the instructions of an
    instruction event included), and a line that says what it holds."""

    def __init__(self, offset, kind, icount, text):
        self.offset, self.kind, self.icount, self.text = offset, kind, icount, text

    def __repr__(self):
        return f"{self.offset}: {self.text} (count {self.icount})"


def kind_name(kind):
    """What the kind byte `kind` stands for."""
    if kind == 0:
        return "instructions"
    if kind == 1:
        return "interrupt"
    if kind == 2:
        return "exception"
    if 3 <= kind <= 9:
        return f"async {ASYNC_KINDS[kind - 3]}"
    if 10 <= kind <= 21:
        return f"shutdown, cause {kind - 10}"
    names = {22: "char write", 23: "char read all", 24: "char read all error", 25: "audio out", 26: "audio in",
             27: "random", 28: "clock host", 29: "clock virtual-rt", 39: "end"}
    if kind in names:
        return names[kind]
    if 30 <= kind <= 38:
        return f"checkpoint {CHECKPOINTS[kind - 30]}"
    return f"unknown kind {kind}"


class _Reader:
    def __init__(self, data):
        self.data, self.at = data, HEADER

    def take(self, size):
        if self.at + size > len(self.data):
            raise EOFError
        chunk = self.data[self.at:self.at + size]
        self.at += size
        return chunk

    def u8(self):
        return self.take(1)[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def u64(self):
        return struct.unpack(">Q", self.take(8))[0]

    def blob(self):
        return self.take(self.u32())


def _payload(kind, read):
    """The text of what follows kind byte `kind`."""
    if kind == 0:
        return str(read.u32())
    if 3 <= kind <= 9:
        async_kind = kind - 3
        if async_kind in (0, 1, 5):
            return f"id {read.u64()}"
        if async_kind == 2:
            event_type = read.u32()
            if event_type == 0:
                value = read.u64() if read.u32() == 0 else read.u32()
                return f"key {value} down {read.u8()}"
            if event_type == 1:
                return f"button {read.u32()} down {read.u8()}"
            return f"axis {read.u32()} value {read.u64()}"
        if async_kind == 4:
            index = read.u8()
            return f"chardev {index} {bytes(read.blob())!r}"
        if async_kind == 6:
            index, flags = read.u8(), read.u32()
            return f"filter {index} flags {flags:#x} {len(read.blob())} bytes"
        return ""
    if kind == 22:
        return f"result {read.u32()} offset {read.u32()}"
    if kind == 23:
        return f"{bytes(read.blob())!r}"
    if kind in (24, 25):
        return str(read.u32() if kind == 24 else read.u64())
    if kind == 26:
        # The sample pairs that follow are not counted by the header: their number is the recorded count.
        recorded, position = read.u64(), read.u64()
        read.take(16 * recorded)
        return f"{recorded} samples up to {position}"
    if kind == 27:
        result = read.u32()
        return f"result {result}, {len(read.blob())} bytes"
    if kind in (28, 29):
        return f"{read.u64()} ns"
    return ""


def events(data):
    """The events of the log `data` (its bytes, header included), in order. A log cut short ends with its last
    complete event; one with a kind that does not exist, with that kind."""
    read, icount = _Reader(data), 0
    while read.at < len(data):
        offset = read.at
        kind = read.u8()
        try:
            text = _payload(kind, read)
        except EOFError:
            return
        if kind == 0:
            icount += int(text)
        yield Event(offset, kind, icount, f"{kind_name(kind)} {text}".rstrip())
        if kind >= 40:
            return
