"""The VNC server, driven by an RFB client written here: the handshake, the refusal of VNC authentication without
DES in the cipher layer, raw framebuffer updates in two pixel formats, input messages, and clients that break the protocol."""

import socket
import struct
import zlib

import pytest
from harness import run_zova
from harness.channels import TIMEOUT, ZmpError
from harness.vm import Vm

WIDTH, HEIGHT = 640, 480


def free_display():
    """A display number whose port is free now; the kernel picks the port."""
    while True:
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        if 5900 < port < 65535:
            return port - 5900


def recv_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError(f"closed after {len(data)} of {count} bytes")
        data += chunk
    return data


def connect(display):
    sock = socket.create_connection(("127.0.0.1", 5900 + display), timeout=TIMEOUT)
    assert recv_exact(sock, 12) == b"RFB 003.008\n"
    sock.sendall(b"RFB 003.008\n")
    count = recv_exact(sock, 1)[0]
    types = recv_exact(sock, count)
    assert types == b"\x01"
    sock.sendall(b"\x01")
    result = struct.unpack(">I", recv_exact(sock, 4))[0]
    if result:
        reason = recv_exact(sock, struct.unpack(">I", recv_exact(sock, 4))[0])
        sock.close()
        return None, reason.decode()
    sock.sendall(b"\x01")  # shared
    width, height = struct.unpack(">HH", recv_exact(sock, 4))
    pixel_format = recv_exact(sock, 16)
    name = recv_exact(sock, struct.unpack(">I", recv_exact(sock, 4))[0])
    return sock, (width, height, pixel_format, name)


def request_update(sock, incremental=False, area=(0, 0, WIDTH, HEIGHT)):
    sock.sendall(struct.pack(">BBHHHH", 3, incremental, *area))
    kind, _, count = struct.unpack(">BBH", recv_exact(sock, 4))
    assert kind == 0
    rects = []
    for _ in range(count):
        x, y, w, h, encoding = struct.unpack(">HHHHi", recv_exact(sock, 12))
        assert encoding == 0
        rects.append(((x, y, w, h), w * h))
    return rects


def decode_hextile(sock, w, h, bpp=4):
    """The pixels of a hextile rectangle, as rows of client pixels."""
    picture = [[None] * w for _ in range(h)]
    bg = fg = None
    for ty in range(0, h, 16):
        for tx in range(0, w, 16):
            tw, th = min(16, w - tx), min(16, h - ty)
            flags = recv_exact(sock, 1)[0]
            if flags & 1:
                for j in range(th):
                    for i in range(tw):
                        picture[ty + j][tx + i] = recv_exact(sock, bpp)
                continue
            if flags & 2:
                bg = recv_exact(sock, bpp)
            if flags & 4:
                fg = recv_exact(sock, bpp)
            for j in range(th):
                for i in range(tw):
                    picture[ty + j][tx + i] = bg
            if flags & 8:
                for _ in range(recv_exact(sock, 1)[0]):
                    colour = recv_exact(sock, bpp) if flags & 16 else fg
                    xy, wh = recv_exact(sock, 2)
                    for j in range((wh & 15) + 1):
                        for i in range((wh >> 4) + 1):
                            picture[ty + (xy & 15) + j][tx + (xy >> 4) + i] = colour
    return b"".join(b"".join(row) for row in picture)


def request_encoded(sock, encoding, inflater=None):
    sock.sendall(struct.pack(">BBHHHH", 3, 0, 0, 0, WIDTH, HEIGHT))
    kind, _, count = struct.unpack(">BBH", recv_exact(sock, 4))
    assert (kind, count) == (0, 1)
    x, y, w, h, got = struct.unpack(">HHHHi", recv_exact(sock, 12))
    assert (x, y, w, h, got) == (0, 0, WIDTH, HEIGHT, encoding)
    if encoding == 5:
        return decode_hextile(sock, w, h)
    length = struct.unpack(">I", recv_exact(sock, 4))[0]
    return inflater.decompress(recv_exact(sock, length))


def closed_by_server(sock):
    sock.settimeout(TIMEOUT)
    try:
        while sock.recv(65536):
            pass
    except ConnectionResetError:
        pass
    return True


@pytest.fixture
def vnc_vm():
    display = free_display()
    with Vm("-M virt -nodefaults -S", f"-vnc 127.0.0.1:{display}") as vm:
        vm.zmp("query-status")  # the main loop runs, so the server listens
        yield vm, display


def test_handshake_updates_and_input(vnc_vm):
    vm, display = vnc_vm
    sock, (width, height, pixel_format, name) = connect(display)
    assert (width, height) == (WIDTH, HEIGHT)
    bpp, depth, big_endian, true_colour = pixel_format[:4]
    assert (bpp, depth, true_colour) == (32, 24, 1)
    assert name == b"ZOVA"

    sock.sendall(struct.pack(">BxH", 2, 2) + struct.pack(">ii", 0, -223))
    rects = request_update(sock)
    assert [r for r, _ in rects] == [(0, 0, WIDTH, HEIGHT)]
    pixels = recv_exact(sock, WIDTH * HEIGHT * 4)
    # Without a display device the server shows the black placeholder.
    assert pixels == bytes(len(pixels))

    # 16 bits a pixel, 5-6-5, big-endian.
    sock.sendall(struct.pack(">Bxxx BBBB HHH BBB xxx", 0, 16, 16, 1, 1, 31, 63, 31, 11, 5, 0))
    rects = request_update(sock)
    assert rects[0][0] == (0, 0, WIDTH, HEIGHT)
    assert recv_exact(sock, WIDTH * HEIGHT * 2) == bytes(WIDTH * HEIGHT * 2)

    # Only the area asked for is sent.
    rects = request_update(sock, area=(600, 470, 100, 100))
    assert rects[0][0] == (600, 470, 40, 10)
    recv_exact(sock, 40 * 10 * 2)

    # Keys and pointer events go to the input core; with the machine stopped they are dropped.
    sock.sendall(struct.pack(">BBxxI", 4, 1, ord("a")) + struct.pack(">BBxxI", 4, 0, ord("a")))
    sock.sendall(struct.pack(">BBHH", 5, 1, 10, 20) + struct.pack(">BBHH", 5, 0, 10, 20))
    sock.sendall(struct.pack(">BxxxI", 6, 5) + b"hello")
    rects = request_update(sock)  # the server is still in step
    recv_exact(sock, rects[0][1] * 2)
    sock.close()
    vm.zmp("query-status")


def test_monitor_queries(vnc_vm):
    vm, display = vnc_vm
    sock, _ = connect(display)
    info = vm.zmp("query-vnc")
    assert info["enabled"] and info["auth"] == "none"
    assert (info["host"], info["service"], info["family"]) == ("127.0.0.1", str(5900 + display), "ipv4")
    assert [c["host"] for c in info["clients"]] == ["127.0.0.1"]
    [server] = vm.zmp("query-vnc-servers")
    assert server["auth"] == "none" and server["server"][0]["service"] == str(5900 + display)
    assert len(server["clients"]) == 1
    # A display without password authentication takes no password.
    with pytest.raises(ZmpError, match="Could not set password"):
        vm.zmp("change-vnc-password", password="secret")
    sock.close()


def test_encodings_decode_to_the_raw_pixels(vnc_vm):
    vm, display = vnc_vm
    sock, _ = connect(display)
    raw = None
    for encoding in (0, 5, 6):
        sock.sendall(struct.pack(">BxH", 2, 2) + struct.pack(">ii", encoding, -250))
        if encoding == 0:
            request_update(sock)
            raw = recv_exact(sock, WIDTH * HEIGHT * 4)
        elif encoding == 5:
            assert request_encoded(sock, 5) == raw
        else:
            # One inflate stream serves every rectangle of the connection.
            inflater = zlib.decompressobj()
            assert request_encoded(sock, 6, inflater) == raw
            assert request_encoded(sock, 6, inflater) == raw
    sock.close()


def test_vnc_authentication_needs_des_from_the_cipher_layer():
    # The challenge is answered with DES, and the cipher layer of this build offers AES only.
    result = run_zova(f"-M virt -nodefaults -S -display none -vnc 127.0.0.1:{free_display()},password=on")
    assert result.returncode == 1
    assert "Failed to start VNC server: Cipher backend does not support DES algorithm" in result.stderr


def test_set_password_without_a_display():
    with Vm("-M virt -nodefaults -S") as vm:
        assert vm.zmp("query-vnc") == {"enabled": False}
        assert vm.zmp("query-vnc-servers") == []
        with pytest.raises(ZmpError, match="Could not set password"):
            vm.zmp("change-vnc-password", password="secret")


@pytest.mark.parametrize("attack", [
    b"HELLO WORLD!",                                   # not a protocol version
    b"RFB 003.008\n\x07",                              # a security type that was not offered
    b"RFB 003.008\n\x01\x01\xff",                      # an unknown message
    b"RFB 003.008\n\x01\x01\x06\0\0\0\xff\xff\xff\xff",  # a cut text of 4 GiB
    b"RFB 003.008\n\x01\x01\x00\0\0\0\x08\x08\0\0",    # a palette pixel format
])
def test_hostile_client_loses_only_its_connection(vnc_vm, attack):
    vm, display = vnc_vm
    sock = socket.create_connection(("127.0.0.1", 5900 + display), timeout=TIMEOUT)
    recv_exact(sock, 12)
    sock.sendall(attack + bytes(32))
    assert closed_by_server(sock)
    sock.close()
    good, info = connect(display)
    assert info[:2] == (WIDTH, HEIGHT)
    good.close()
    vm.zmp("query-status")
