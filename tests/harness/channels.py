"""Clients for the three connections to a machine: its serial port, ZMP and the test protocol."""

import base64
import json
import re
import select
import socket

from .patience import Patience

# A wait's timeout, in seconds of progress; see Patience.
TIMEOUT = 120


class Stream:
    """A socket that remembers all that it has received. Its waits fail by calling `fail` with a reason, or
    `timed_out`, if given, when nothing came in time. `pid` is the process at the other end, whose waits for a host
    CPU extend them."""

    def __init__(self, connection, fail, timed_out=None, pid=None):
        self.socket = connection
        self.pid = pid
        self.socket.setblocking(False)
        self.fail = fail
        self.timed_out = timed_out or fail
        self.received = bytearray()
        self.consumed = 0

    def patience(self, timeout):
        return Patience(timeout, None if self.pid is None else [self.pid])

    def _exchange(self, patience, what, outgoing=b""):
        """Waits until something can be received or sent, and returns how much was sent."""
        poller = select.poll()
        poller.register(self.socket, select.POLLIN | (select.POLLOUT if outgoing else 0))
        while not (ready := poller.poll(max(patience.remaining(), 0) * 1000)):
            if patience.expired():
                self.timed_out(f"timed out {what}, {patience.why()}")
        if ready[0][1] == select.POLLOUT:
            patience.progressed()
            return self.socket.send(outgoing)
        try:
            data = self.socket.recv(1 << 16)
        except ConnectionResetError:
            data = b""
        if not data:
            self.fail(f"connection closed {what}")
        self.received += data
        patience.progressed()
        return 0

    def send(self, data, timeout=TIMEOUT):
        data = memoryview(data.encode() if isinstance(data, str) else data)
        patience = self.patience(timeout)
        while data:
            data = data[self._exchange(patience, "while sending", data):]

    def expect(self, pattern, timeout=TIMEOUT):
        """Waits for a regular expression, consumes up to its end and returns the match. The timeout is extended
        while zova waits for a host CPU and while the output still comes (see Patience)."""
        patience = self.patience(timeout)
        while not (match := re.search(pattern, self.received[self.consumed:].decode("latin-1"), re.DOTALL)):
            self._exchange(patience, f"while waiting for {pattern!r}")
        self.consumed += match.end()
        return match

    def take_waiting(self, limit=1 << 20):
        """Receives what has come and not been read, without waiting, and returns it: at most `limit` bytes, so that
        a guest that writes without a pause cannot keep it reading."""
        start = len(self.received)
        while (left := limit - (len(self.received) - start)) > 0:
            try:
                data = self.socket.recv(min(1 << 16, left))
            except OSError:  # Nothing more now, or a socket reset or closed.
                break
            if not data:
                break
            self.received += data
        return bytes(self.received[start:])

    def read_line(self, timeout=TIMEOUT):
        return self.expect(r"\A([^\n]*)\n", timeout)[1].rstrip("\r").encode("latin-1").decode(errors="replace")

    @property
    def text(self):
        return self.received.decode(errors="replace")


class ZmpError(Exception):
    def __init__(self, error):
        super().__init__(error["desc"])
        self.error_class = error["class"]


class Zmp(Stream):
    """`zmp("device_del", id="disk")` returns the command's result or raises ZmpError."""

    def __init__(self, connection, fail, timed_out=None, pid=None):
        super().__init__(connection, fail, timed_out, pid)
        self.events = []
        self.greeting = json.loads(self.read_line())
        self("zmp_capabilities")

    def __call__(self, command, arguments=None, /, **more):
        """Underscores in keyword names stand for dashes; the dictionary's names are sent as they are."""
        arguments = {**(arguments or {}), **{name.replace("_", "-"): value for name, value in more.items()}}
        message = self.request({"execute": command, "arguments": arguments})
        if "error" in message:
            raise ZmpError(message["error"])
        return message["return"]

    def message(self, timeout=TIMEOUT):
        """The next message that is not an event. Events on the way are kept in `events`."""
        while "event" in (message := json.loads(self.read_line(timeout))):
            self.events.append(message)
        return message

    def request(self, request, fds=(), timeout=TIMEOUT):
        """Sends a request, a dictionary or any text, with descriptors if given, and returns the whole response."""
        data = (request if isinstance(request, str) else json.dumps(request) + "\n").encode()
        if fds:
            self.socket.setblocking(True)
            try:
                socket.send_fds(self.socket, [data], list(fds))
            finally:
                self.socket.setblocking(False)
        else:
            self.send(data)
        return self.message(timeout)

    def wait_event(self, name, timeout=TIMEOUT, **members):
        """Removes the first such event whose data has these members, waiting if need be, and returns its data."""
        while True:
            for event in self.events:
                data = event.get("data", {})
                if event["event"] == name and all(data.get(key) == value for key, value in members.items()):
                    self.events.remove(event)
                    return data
            self.events.append(json.loads(self.read_line(timeout)))

    def human(self, line):
        return self("human-monitor-command", command_line=line).replace("\r\n", "\n")


def _reader(command):
    return lambda self, address: int(self(command, hex(address)), 0)


def _writer(command):
    return lambda self, address, value: self(command, hex(address), hex(value))


class ZTest(Stream):
    """Memory, interrupt lines and the clock. `irq_levels` follows the lines of the intercepted device."""

    def __init__(self, connection, fail, timed_out=None, pid=None):
        super().__init__(connection, fail, timed_out, pid)
        self.irq_levels = {}

    def __call__(self, *words):
        self.send(" ".join(map(str, words)) + "\n")
        while (reply := self.read_line()).startswith("IRQ "):
            _, change, line = reply.split()
            self.irq_levels[int(line)] = change == "raise"
        if not reply.startswith("OK"):
            self.fail(f"{words[0]}: {reply}")
        return reply[3:]

    readb, readw, readl, readq = (_reader("read" + width) for width in "bwlq")
    writeb, writew, writel, writeq = (_writer("write" + width) for width in "bwlq")

    def read(self, address, length):
        return base64.b64decode(self("b64read", hex(address), length))

    def write(self, address, data):
        self("b64write", hex(address), len(data), base64.b64encode(data).decode())

    def clock_step(self, nanoseconds=None):
        """Advances the guest's clock, by default to the next timer, and returns the time."""
        return int(self("clock_step") if nanoseconds is None else self("clock_step", nanoseconds))

    def irq(self, line):
        self("endianness")  # Any round trip collects the changes reported so far.
        return self.irq_levels.get(line, False)
