"""A small software TPM 2.0 for the tests: it speaks the control protocol of the TPM emulator back end on a Unix
socket that zova connects to, takes the data channel that zova passes over it, and answers a handful of TPM 2.0
commands there. It keeps a log of the control commands it got and can hold a command's response back until it
is released or cancelled.
"""

import array
import socket
import struct
import threading
from pathlib import Path

from .channels import TIMEOUT
from .waiting import stop_serving

# Control commands.
GET_CAPABILITY, INIT, SHUTDOWN, GET_TPMESTABLISHED, SET_LOCALITY = 1, 2, 3, 4, 5
CANCEL_TPM_CMD, RESET_TPMESTABLISHED, GET_STATEBLOB, SET_STATEBLOB = 9, 11, 12, 13
STOP, SET_DATAFD, SET_BUFFERSIZE, LOCK_STORAGE = 14, 16, 17, 19

# What follows the command number, and how long the fixed answer is.
INPUT_LENGTH = {INIT: 4, SET_LOCALITY: 4, RESET_TPMESTABLISHED: 4, GET_STATEBLOB: 12, SET_STATEBLOB: 12,
                SET_BUFFERSIZE: 4, LOCK_STORAGE: 4}

ALL_CAPABILITIES = 0x1ffff
TPM2_ST_NO_SESSIONS = 0x8001
TPM2_CC_GET_RANDOM = 0x17B
TPM2_CC_GET_CAPABILITY = 0x17A
TPM2_CC_READ_CLOCK = 0x181
TPM_RC_FAILURE = 0x101
TPM_TAG_RSP_COMMAND = 0x00C4


def random_bytes(count):
    """What GetRandom answers: the same bytes every time, so that a test can check them."""
    return bytes((0xA5 + 7 * i) & 0xFF for i in range(count))


def _read_exactly(connection, length):
    data = b""
    while len(data) < length:
        chunk = connection.recv(length - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


class TpmResponder:
    """Answers TPM 2.0 commands, or with `tpm12` those of a TPM 1.2, which all succeed with an empty response.
    `buffer_size` is what it reports as its limits; with `oversize` set, GetRandom gets a response larger than any
    command buffer."""

    def __init__(self, buffer_size=4096, tpm12=False):
        self.buffer_size = buffer_size
        self.tpm12 = tpm12
        self.oversize = False

    def respond(self, code, body):
        """The response to a command."""
        if self.tpm12:
            return struct.pack(">HII", TPM_TAG_RSP_COMMAND, 10, 0)
        if code == TPM2_CC_GET_RANDOM and self.oversize:
            payload = bytes(5000)
        elif code == TPM2_CC_GET_RANDOM and len(body) >= 2:
            count, = struct.unpack(">H", body[:2])
            count = min(count, 32)
            payload = struct.pack(">H", count) + random_bytes(count)
        elif code == TPM2_CC_GET_CAPABILITY:
            payload = self._capability(body)
        else:
            payload = b""
        return struct.pack(">HII", TPM2_ST_NO_SESSIONS, 10 + len(payload), 0) + payload

    def _capability(self, body):
        capability, prop, _ = struct.unpack(">III", body[:12])
        if capability == 6:  # TPM properties
            pairs = {0x11E: self.buffer_size, 0x11F: self.buffer_size, 0x100: 0x322E3000}
            value = pairs.get(prop, 0)
            if prop == 0x11E:
                return struct.pack(">BIIIIII", 0, 6, 2, 0x11E, value, 0x11F, value)
            return struct.pack(">BIIII", 0, 6, 1, prop, value)
        return struct.pack(">BII", 0, capability, 0)


class TpmPeer(TpmResponder):
    """Listens at `path`. `caps` are the capabilities it reports; `buffer_size` what it says its buffer is. Unless
    `releases_on_cancel`, a cancel does not release a response held back, which then never comes. The reply to
    `cut_reply`, a control command, ends halfway with a hang-up."""

    def __init__(self, path, caps=ALL_CAPABILITIES, buffer_size=4096, tpm12=False, releases_on_cancel=True,
                 cut_reply=None):
        super().__init__(buffer_size, tpm12)
        self.cut_reply = cut_reply  # a control command answered with half its reply, and then the hang-up
        self.path = Path(path)
        self.caps = caps
        self.releases_on_cancel = releases_on_cancel
        self.log = []  # (command, input bytes)
        self.commands = []  # TPM commands received on the data channel
        self.blobs = {1: b"permanent-state", 2: b"", 3: b"saved-state"}
        self.blob_flags = {1: 0, 2: 0, 3: 0}
        self.blob_result = 0
        self.established = 1
        self.hold = threading.Event()  # set: answer at once
        self.hold.set()
        self.holding = threading.Event()  # set while a response is held back
        self.changed = threading.Condition()
        self._listener = socket.socket(socket.AF_UNIX)
        self._listener.bind(str(self.path))
        self._listener.listen()
        self._control = None
        self._data = None
        self._threads = [threading.Thread(target=self._serve_control, daemon=True)]
        self._threads[0].start()

    def close(self):
        self.hold.set()
        stop_serving([self._listener, self._control, self._data], self._threads)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def chardev(self, id="chrtpm"):
        return f"-chardev socket,id={id},path={self.path}"

    def commands_sent(self, command):
        with self.changed:
            return [data for number, data in self.log if number == command]

    def wait_for(self, predicate, timeout=TIMEOUT):
        with self.changed:
            assert self.changed.wait_for(predicate, timeout), f"the peer saw {self.log}"

    # ---- control channel ----

    def _serve_control(self):
        try:
            self._control, _ = self._listener.accept()
            while True:
                fds = array.array("i")
                message, ancillary, _, _ = self._control.recvmsg(4, socket.CMSG_SPACE(fds.itemsize))
                if not message:
                    return
                message += _read_exactly(self._control, 4 - len(message))
                for level, kind, data in ancillary:
                    if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                        fds.frombytes(data[:len(data) - len(data) % fds.itemsize])
                command, = struct.unpack(">I", message)
                data = _read_exactly(self._control, INPUT_LENGTH.get(command, 0))
                answer = self._control_answer(command, data, list(fds))
                with self.changed:
                    self.log.append((command, data))
                    self.changed.notify_all()
                if answer is not None and command == self.cut_reply:
                    self._control.sendall(answer[:len(answer) // 2])
                    self._control.shutdown(socket.SHUT_RDWR)
                    return
                if answer is not None:
                    self._control.sendall(answer)
        except (OSError, EOFError):
            pass

    def _control_answer(self, command, data, fds):
        ok = struct.pack(">I", 0)
        if command == GET_CAPABILITY:
            return struct.pack(">Q", self.caps)
        if command == SET_DATAFD:
            self._data = socket.socket(fileno=fds[0])
            thread = threading.Thread(target=self._serve_data, daemon=True)
            thread.start()
            self._threads.append(thread)
            return ok
        if command == GET_TPMESTABLISHED:
            return struct.pack(">IB3x", 0, self.established)
        if command == SET_BUFFERSIZE:
            wanted, = struct.unpack(">I", data)
            if wanted:
                self.buffer_size = wanted
            return struct.pack(">IIII", 0, self.buffer_size, 128, 4096)
        if command == GET_STATEBLOB:
            _, kind, _ = struct.unpack(">III", data)
            blob = self.blobs[kind]
            return struct.pack(">IIII", self.blob_result, self.blob_flags[kind], len(blob), len(blob)) + blob
        if command == SET_STATEBLOB:
            flags, kind, length = struct.unpack(">III", data)
            self.blobs[kind] = _read_exactly(self._control, length)
            self.blob_flags[kind] = flags
            return ok
        if command == CANCEL_TPM_CMD:
            if self.releases_on_cancel:
                self.hold.set()
            return ok
        if command == RESET_TPMESTABLISHED:
            self.established = 0
            return ok
        return ok

    # ---- data channel ----

    def _serve_data(self):
        try:
            while True:
                header = _read_exactly(self._data, 10)
                _, length, code = struct.unpack(">HII", header)
                body = _read_exactly(self._data, max(length - 10, 0))
                with self.changed:
                    self.commands.append(header + body)
                    self.changed.notify_all()
                response = self.respond(code, body)
                if not self.hold.is_set():
                    self.holding.set()
                    self.hold.wait()
                    self.holding.clear()
                self._data.sendall(response)
        except (OSError, EOFError):
            pass
