"""A small RFB client for the display devices' tests: the handshake through security type none, and the
rich-cursor rectangles that a server sends."""

import socket
import struct

from .waiting import receive

RICH_CURSOR = -239


class RfbClient:
    def __init__(self, port, encodings=(0, RICH_CURSOR)):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        assert self.recv(12) == b"RFB 003.008\n"
        self.sock.sendall(b"RFB 003.008\n")
        assert self.recv(self.recv(1)[0]) == b"\x01"
        self.sock.sendall(b"\x01")
        assert self.recv(4) == bytes(4)
        self.sock.sendall(b"\x01")
        self.width, self.height = struct.unpack(">HH", self.recv(4))
        self.recv(16)
        self.recv(struct.unpack(">I", self.recv(4))[0])
        self.sock.sendall(struct.pack(">BxH", 2, len(encodings)) + b"".join(struct.pack(">i", e) for e in encodings))

    def recv(self, count):
        return receive(self.sock, count, "the server sent too little")

    def next_cursor(self):
        """Skips raw updates up to the next rich cursor: (hot x, hot y, width, height, 32-bit pixels, mask)."""
        while True:
            kind, _, count = struct.unpack(">BBH", self.recv(4))
            assert kind == 0
            for _ in range(count):
                x, y, w, h, encoding = struct.unpack(">HHHHi", self.recv(12))
                if encoding == RICH_CURSOR:
                    pixels = struct.unpack(f"<{w * h}I", self.recv(w * h * 4))
                    return x, y, w, h, pixels, self.recv((w + 7) // 8 * h)
                assert encoding == 0
                self.recv(w * h * 4)

    def close(self):
        self.sock.close()
