"""The VNC server, driven by an RFB client written here: versions and security types, ServerInit, updates in
several pixel formats, the pseudo-encodings, share policies, the extended clipboard, WebSocket, the option
errors of -vnc, the monitor commands, and clients that break the protocol."""

import base64
import hashlib
import os
import re
import socket
import subprocess
import struct
import zlib

import pytest
from harness import lifetime, run_zova
from harness.channels import TIMEOUT, ZmpError
from harness.patience import Patience
from harness.ports import vnc_address, vnc_port
from harness.vm import ZOVA, Vm
from harness.waiting import accept, receive, wait_until

WIDTH, HEIGHT = 640, 480


def recv_exact(sock, count):
    return receive(sock, count, "the server sent too little")


def closed_by_server(sock):
    try:
        while receive(sock, what="the server kept the connection open"):
            pass
    except ConnectionResetError:
        pass
    return True


def open_socket(port):
    return socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)


def server_init(sock, shared=True):
    sock.sendall(bytes([1 if shared else 0]))
    width, height = struct.unpack(">HH", recv_exact(sock, 4))
    pixel_format = recv_exact(sock, 16)
    name = recv_exact(sock, struct.unpack(">I", recv_exact(sock, 4))[0])
    return width, height, pixel_format, name


def connect(port, shared=True):
    """A 3.8 client through security type none up to ServerInit."""
    sock = open_socket(port)
    assert recv_exact(sock, 12) == b"RFB 003.008\n"
    sock.sendall(b"RFB 003.008\n")
    count = recv_exact(sock, 1)[0]
    assert recv_exact(sock, count) == b"\x01"
    sock.sendall(b"\x01")
    assert recv_exact(sock, 4) == bytes(4)
    return sock, server_init(sock, shared)


def set_encodings(sock, *encodings):
    sock.sendall(struct.pack(">BxH", 2, len(encodings)) + b"".join(struct.pack(">i", e) for e in encodings))


def read_update(sock):
    """The rectangle headers of one FramebufferUpdate whose rectangles carry nothing or raw pixels of `bpp`."""
    kind, _, count = struct.unpack(">BBH", recv_exact(sock, 4))
    assert kind == 0
    return count, [struct.unpack(">HHHHi", recv_exact(sock, 12)) for _ in range(count)]


def request_raw(sock, bpp=4, incremental=False, area=(0, 0, WIDTH, HEIGHT)):
    sock.sendall(struct.pack(">BBHHHH", 3, incremental, *area))
    kind, _, count = struct.unpack(">BBH", recv_exact(sock, 4))
    assert kind == 0
    rects = []
    for _ in range(count):
        x, y, w, h, encoding = struct.unpack(">HHHHi", recv_exact(sock, 12))
        assert encoding == 0
        rects.append(((x, y, w, h), recv_exact(sock, w * h * bpp)))
    return rects


@pytest.fixture
def vnc_vm():
    with Vm("-M virt -nodefaults -S", f"-vnc {vnc_address()}") as vm:
        vm.zmp("query-status")  # the main loop runs, so the server listens
        yield vm, vnc_port(vm)


def test_serverinit_and_raw_updates_in_two_pixel_formats(vnc_vm):
    _, port = vnc_vm
    sock, (width, height, pixel_format, name) = connect(port)
    assert (width, height) == (WIDTH, HEIGHT)
    assert pixel_format == bytes([32, 24, 0, 1]) + struct.pack(">HHHBBB", 255, 255, 255, 16, 8, 0) + bytes(3)
    assert name == b"ZOVA"

    [(area, pixels)] = request_raw(sock)
    assert area == (0, 0, WIDTH, HEIGHT)
    # Without a display device the server shows the placeholder: its notice in grey on black.
    # The fourth byte of each pixel is padding, which depth 24 leaves to the server.
    black, grey = bytes(3), bytes([0xaa, 0xaa, 0xaa])
    colours = {pixels[i:i + 3] for i in range(0, len(pixels), 4)}
    assert colours == {black, grey}, f"colours other than black and grey: {sorted(colours - {black, grey})[:4]}"
    text32 = [pixels[i:i + 3] == grey for i in range(0, len(pixels), 4)]

    # 16 bits a pixel, 5-6-5, big-endian: the same picture.
    sock.sendall(struct.pack(">Bxxx BBBB HHH BBB xxx", 0, 16, 16, 1, 1, 31, 63, 31, 11, 5, 0))
    [(area, pixels)] = request_raw(sock, bpp=2)
    assert area == (0, 0, WIDTH, HEIGHT) and len(pixels) == WIDTH * HEIGHT * 2
    grey16 = struct.pack(">H", (0xaa >> 3) << 11 | (0xaa >> 2) << 5 | 0xaa >> 3)
    text16 = [pixels[i:i + 2] == grey16 for i in range(0, len(pixels), 2)]
    assert all(pixels[i:i + 2] in (bytes(2), grey16) for i in range(0, len(pixels), 2))
    assert text16 == text32

    # The area asked for is sent in whole 16-pixel columns.
    [(area, _)] = request_raw(sock, bpp=2, area=(600, 470, 100, 100))
    assert area == (592, 470, 48, 10)

    # Keys, pointer and cut text reach the input core and the clipboard; the session stays in step.
    sock.sendall(struct.pack(">BBxxI", 4, 1, ord("a")) + struct.pack(">BBxxI", 4, 0, ord("a")))
    sock.sendall(struct.pack(">BBHH", 5, 1, 10, 20) + struct.pack(">BBHH", 5, 0, 10, 20))
    sock.sendall(struct.pack(">BxxxI", 6, 5) + b"hello")
    assert request_raw(sock, bpp=2)[0][0] == (0, 0, WIDTH, HEIGHT)
    sock.close()


def test_a_client_without_true_colour_gets_a_colour_map(vnc_vm):
    _, port = vnc_vm
    sock, _ = connect(port)
    sock.sendall(struct.pack(">Bxxx BBBB HHH BBB xxx", 0, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0))
    kind, _, first, count = struct.unpack(">BBHH", recv_exact(sock, 6))
    assert (kind, first, count) == (1, 0, 256)
    colours = [struct.unpack(">HHH", recv_exact(sock, 6)) for _ in range(256)]
    assert colours[255] == (0xE000, 0xE000, 0xC000)
    assert colours[0] == (0, 0, 0)
    [(_, pixels)] = request_raw(sock, bpp=1)
    assert len(pixels) == WIDTH * HEIGHT
    sock.close()


def test_pixel_formats_with_wide_maxima_or_shifts_past_the_pixel(vnc_vm):
    """A maximum of 256 is kept to 8 bits as 255, not 0, and a client whose channel lies outside its pixel is
    closed."""
    vm, port = vnc_vm
    sock, _ = connect(port)
    set_encodings(sock, 7, -260)  # tight, with PNG rectangles
    sock.sendall(struct.pack(">Bxxx BBBB HHH BBB xxx", 0, 32, 24, 0, 1, 256, 256, 256, 16, 8, 0))
    sock.sendall(struct.pack(">BBHHHH", 3, 0, 0, 0, WIDTH, HEIGHT))
    kind, _, count = struct.unpack(">BBH", recv_exact(sock, 4))
    assert kind == 0 and count > 0
    sock.close()
    for shifts in ((16, 5, 0), (11, 5, 40)):
        sock, _ = connect(port)
        sock.sendall(struct.pack(">Bxxx BBBB HHH BBB xxx", 0, 16, 16, 0, 1, 31, 63, 31, *shifts))
        sock.sendall(struct.pack(">BBHHHH", 3, 0, 0, 0, WIDTH, HEIGHT))
        assert closed_by_server(sock)
        sock.close()
    vm.zmp("query-status")


def test_older_protocol_versions(vnc_vm):
    _, port = vnc_vm
    # 3.5 is served as 3.3: the security type as a u32, without a list and without a result.
    sock = open_socket(port)
    recv_exact(sock, 12)
    sock.sendall(b"RFB 003.005\n")
    assert struct.unpack(">I", recv_exact(sock, 4))[0] == 1
    assert server_init(sock)[:2] == (WIDTH, HEIGHT)
    sock.close()
    # 3.7 choosing none goes straight on to ClientInit.
    sock = open_socket(port)
    recv_exact(sock, 12)
    sock.sendall(b"RFB 003.007\n")
    assert recv_exact(sock, 2) == b"\x01\x01"
    sock.sendall(b"\x01")
    assert server_init(sock)[:2] == (WIDTH, HEIGHT)
    sock.close()
    # 4.0 is refused with a zero word.
    sock = open_socket(port)
    recv_exact(sock, 12)
    sock.sendall(b"RFB 004.000\n")
    assert recv_exact(sock, 4) == bytes(4)
    assert closed_by_server(sock)
    sock.close()


def test_pseudo_encodings_are_answered(vnc_vm):
    _, port = vnc_vm
    sock, _ = connect(port)
    # Extended key events are acknowledged at once with a rectangle of the whole screen.
    set_encodings(sock, 0, -258)
    assert read_update(sock) == (1, [(0, 0, WIDTH, HEIGHT, -258)])
    # A pointer-type-change client learns the mode right after SetEncodings: relative without a tablet.
    set_encodings(sock, 0, -257)
    assert read_update(sock) == (1, [(0, 0, WIDTH, HEIGHT, -257)])
    # An extended-desktop-size client gets the size with status 0 before every full update.
    set_encodings(sock, 0, -308)
    sock.sendall(struct.pack(">BBHHHH", 3, 0, 0, 0, WIDTH, HEIGHT))
    assert read_update(sock) == (1, [(0, 0, WIDTH, HEIGHT, -308)])
    assert recv_exact(sock, 4) == b"\x01\x00\x00\x00"
    assert struct.unpack(">IHHHHI", recv_exact(sock, 16)) == (0, 0, 0, WIDTH, HEIGHT, 0)
    count, [header] = read_update(sock)
    assert header == (0, 0, WIDTH, HEIGHT, 0)
    recv_exact(sock, WIDTH * HEIGHT * 4)
    # The placeholder takes no size hints: status 3 and the size unchanged.
    sock.sendall(struct.pack(">BxHHBx", 251, 800, 600, 1) + bytes(16))
    assert read_update(sock) == (1, [(1, 3, WIDTH, HEIGHT, -308)])
    recv_exact(sock, 20)
    # XVP is refused while power control is off.
    sock.sendall(bytes([250, 0, 1, 2]))
    assert closed_by_server(sock)
    sock.close()


def test_share_policy_allow_exclusive(vnc_vm):
    _, port = vnc_vm
    first, _ = connect(port)
    second, _ = connect(port, shared=False)
    assert closed_by_server(first)
    # A shared client arriving while an exclusive one is connected is turned away.
    third = open_socket(port)
    recv_exact(third, 12)
    third.sendall(b"RFB 003.008\n")
    recv_exact(third, 2)
    third.sendall(b"\x01")
    recv_exact(third, 4)
    third.sendall(b"\x01")
    assert closed_by_server(third)
    assert request_raw(second)[0][0] == (0, 0, WIDTH, HEIGHT)
    for sock in (first, second, third):
        sock.close()


@pytest.mark.parametrize(
    "share, first_shared, second_shared",
    [
        ("allow-exclusive", True, True),
        # The policy ignores the flag: an exclusive client counts like a shared one.
        ("ignore", True, False),
        ("ignore", False, True),
    ],
)
def test_connection_limit(share, first_shared, second_shared):
    with Vm("-M virt -nodefaults -S", f"-vnc {vnc_address()},connections=1,share={share}") as vm:
        port = vnc_port(vm)
        first, _ = connect(port, shared=first_shared)
        second = open_socket(port)
        recv_exact(second, 12)
        second.sendall(b"RFB 003.008\n\x01")
        recv_exact(second, 2 + 4)
        second.sendall(bytes([1 if second_shared else 0]))
        assert closed_by_server(second)
        assert request_raw(first)[0][0] == (0, 0, WIDTH, HEIGHT)
        first.close()
        second.close()


def inflate_provide(payload):
    flags = struct.unpack(">I", payload[:4])[0]
    data = zlib.decompress(payload[4:])
    length = struct.unpack(">I", data[:4])[0]
    return flags, data[4:4 + length]


def read_ext_cut(sock):
    kind, length = struct.unpack(">Bxxxi", recv_exact(sock, 8))
    assert kind == 3 and length < 0
    return recv_exact(sock, -length)


def test_extended_clipboard_between_clients(vnc_vm):
    _, port = vnc_vm
    ext, _ = connect(port)
    set_encodings(ext, 0, -1063131698)
    caps = read_ext_cut(ext)
    assert struct.unpack(">II", caps) == (0x1B000001, 0)
    classic, _ = connect(port)
    classic.sendall(struct.pack(">BxxxI", 6, 11) + b"hello world")
    # The extended client hears of the text, asks for it, and gets it compressed.
    assert struct.unpack(">I", read_ext_cut(ext))[0] == (1 << 27) | 1
    ext.sendall(struct.pack(">Bxxxi", 6, -4) + struct.pack(">I", (1 << 25) | 1))
    flags, text = inflate_provide(read_ext_cut(ext))
    assert flags == (1 << 28) | 1 and text == b"hello world"
    # Its own notify does not come back to it; the classic client never hears of the clipboard.
    ext.sendall(struct.pack(">Bxxxi", 6, -4) + struct.pack(">I", (1 << 27) | 1))
    assert request_raw(ext)[0][0] == (0, 0, WIDTH, HEIGHT)
    assert request_raw(classic)[0][0] == (0, 0, WIDTH, HEIGHT)
    ext.close()
    classic.close()


def test_cut_text_limit(vnc_vm):
    _, port = vnc_vm
    sock, _ = connect(port)
    sock.sendall(struct.pack(">BxxxI", 6, 1 << 20) + bytes(1 << 20))
    assert request_raw(sock)[0][0] == (0, 0, WIDTH, HEIGHT)
    sock.sendall(struct.pack(">BxxxI", 6, (1 << 20) + 1))
    assert closed_by_server(sock)
    sock.close()


def websocket_frame(data):
    mask = os.urandom(4)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
    assert len(data) < 126
    return bytes([0x82, 0x80 | len(data)]) + mask + masked


def read_websocket_frame(sock):
    opcode, length = recv_exact(sock, 2)
    assert opcode & 0x0f == 2 and not length & 0x80
    length &= 0x7f
    if length == 126:
        length = struct.unpack(">H", recv_exact(sock, 2))[0]
    return recv_exact(sock, length)


def websocket_upgrade(sock):
    """Upgrades `sock` to a WebSocket and reads the server's protocol version in the first frame."""
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Protocol: binary\r\n"
                  f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
    reply = b""
    while b"\r\n\r\n" not in reply:
        reply += receive(sock, 1, "the upgrade was not answered")
    accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
    assert b" 101 " in reply.split(b"\r\n")[0] and accept in reply
    assert read_websocket_frame(sock) == b"RFB 003.008\n"


def test_websocket_carries_rfb():
    # The kernel picks the WebSocket port; the plain one is the first free one of the range.
    with Vm("-M virt -nodefaults -S", f"-vnc {vnc_address()},websocket=127.0.0.1:0") as vm:
        ws_port, port = vnc_port(vm, websocket=True), vnc_port(vm)
        [server] = vm.zmp("query-vnc-servers")
        # The WebSocket listener comes first, the plain one last.
        assert [(s["service"], s["websocket"]) for s in server["server"]] == [(str(ws_port), True), (str(port), False)]
        assert ws_port != 0 and port >= 5900
        sock = open_socket(ws_port)
        websocket_upgrade(sock)
        sock.sendall(websocket_frame(b"RFB 003.008\n"))
        assert read_websocket_frame(sock) == b"\x01\x01"
        sock.close()


def test_a_client_closed_in_its_websocket_handshake_leaves_nothing_waiting():
    # The connections limit closes a client whose upgrade request is not finished. Its handshake must go with it:
    # left waiting, it fired on the next connection that took the descriptor, for the freed client.
    traces = "-trace zio_channel_websock_handshake_* -trace vnc_client_disconnect_finish"
    with Vm(f"-M virt -nodefaults -S {traces}", f"-vnc {vnc_address()},websocket=127.0.0.1:0,connections=1") as vm:
        ws_port, port = vnc_port(vm, websocket=True), vnc_port(vm)
        first = open_socket(ws_port)
        first.sendall(b"GET / HTTP/1.1\r\n")
        wait_until(lambda: "zio_channel_websock_handshake_start" in vm.output, "the handshake did not start")
        second = open_socket(port)
        assert recv_exact(second, 12) == b"RFB 003.008\n"
        assert closed_by_server(first)
        second.close()
        wait_until(lambda: vm.output.count("vnc_client_disconnect_finish") == 2, "the clients were not released")
        third = open_socket(ws_port)
        websocket_upgrade(third)
        assert "zio_channel_websock_handshake_fail" not in vm.output
        third.close()
        first.close()


def test_monitor_queries_and_passwords(vnc_vm):
    vm, port = vnc_vm
    older, _ = connect(port)
    newer = open_socket(port)
    recv_exact(newer, 12)
    info = vm.zmp("query-vnc")
    assert info["enabled"] and info["auth"] == "none"
    assert (info["host"], info["service"], info["family"]) == ("127.0.0.1", str(port), "ipv4")
    ports = [c["service"] for c in info["clients"]]
    assert ports == [str(newer.getsockname()[1]), str(older.getsockname()[1])]
    [server] = vm.zmp("query-vnc-servers")
    assert server["id"] == "default" and server["auth"] == "none"
    assert server["server"][0]["service"] == str(port) and len(server["clients"]) == 2
    # A display without password authentication takes no password, and says how to get one.
    with pytest.raises(ZmpError, match="Could not set password"):
        vm.zmp("change-vnc-password", password="secret")
    assert "Server:" in vm.zmp.human("info vnc")
    older.close()
    newer.close()


def test_human_monitor_password_and_key_commands(vnc_vm):
    vm, _ = vnc_vm
    HINT = "If you want use passwords please enable password auth using '-vnc ${dpy},password'.\n"
    for line, reply in [
        ("change vnc passw", "Expected 'password' after 'vnc'\n"),
        ("change vnc password secret retain", "Parameter 'read-only-mode' is invalid for VNC\n"),
        # This display has no password authentication.
        ("change vnc password secret", HINT + "Error: Could not set password\n"),
        ("set_password vnc secret", HINT + "Error: Could not set password\n"),
        # An unknown action is reported before an unknown protocol.
        ("set_password spicy secret nope", "Error: invalid parameter value: nope\n"),
        ("set_password spicy secret", "Error: invalid parameter value: spicy\n"),
        ("set_password vnc secret fail", "Error: Invalid parameter 'connected'\n"),
        ("expire_password spicy now", "Error: invalid parameter value: spicy\n"),
        ("expire_password vnc now", ""),
        ("change nosuch /tmp/image", "Error: Device 'nosuch' not found\n"),
        ("sendkey ctrl-0x1z", "invalid parameter: 0x1z\n"),
        ("sendkey ctrl--", "invalid parameter: \n"),
    ]:
        assert vm.zmp.human(line) == reply, line


def test_sendkey_presses_in_order_and_releases_in_reverse():
    with Vm("-M virt -nodefaults -display none", "-trace 'input_event_key_*'") as vm:
        assert vm.zmp.human("sendkey ctrl-0x38-< 5") == ""
        def keys():
            vm.zmp("query-status")
            return [line.split("input_event_key_")[1] for line in vm.output.splitlines()
                    if "input_event_key_" in line]

        wait_until(lambda: len(keys()) >= 6, lambda: f"the keys so far: {keys()}", interval=0.001)
        events = keys()
        assert events == ["zcode con -1, key zcode ctrl, down 1", "zcode con -1, key zcode alt, down 1",
                          "zcode con -1, key zcode less, down 1", "zcode con -1, key zcode less, down 0",
                          "zcode con -1, key zcode alt, down 0", "zcode con -1, key zcode ctrl, down 0"]


def test_vnc_authentication_needs_des_from_the_cipher_layer():
    # The challenge is answered with DES, and the cipher layer of this build offers AES only.
    result = run_zova(f"-M virt -nodefaults -S -display none -vnc {vnc_address()},password=on")
    assert result.returncode == 1
    assert "Cipher backend does not support DES algorithm" in result.stderr


@pytest.mark.parametrize("option, message", [
    (":65000", "port 65000 out of range"),
    (":abc", "can't convert to a number: abc"),
    ("127.0.0.1", "no vnc port specified"),
    ("127.0.0.1:", "vnc port cannot be empty"),
    ("127.0.0.1:1,websocket=unix:/tmp/x", "UNIX sockets not supported with websock"),
    ("127.0.0.1:1,vnc=127.0.0.1:2,websocket=on", "explicit websocket port is required"),
    ("127.0.0.1:1,share=other", "unknown vnc share= option"),
    ("127.0.0.1:1,sasl=on", "VNC SASL auth requires cyrus-sasl support"),
    ("127.0.0.1:1,tls-creds=nothing", "No TLS credentials with id 'nothing'"),
    ("127.0.0.1:1,tls-authz=a", "'tls-authz' provided but TLS is not enabled"),
    ("127.0.0.1:1,reverse=on,websocket=5", "Cannot use websockets in reverse mode"),
    ("127.0.0.1:1,vnc=127.0.0.1:2,reverse=on", "Expected a single address in reverse mode"),
    ("127.0.0.1:1,display=nosuch", "Device 'nosuch' not found"),
    ("127.0.0.1:1,password-secret=nope", "No secret with id 'nope'"),
    ("127.0.0.1:1,password-secret=nope,password=on", "'password' flag is redundant with 'password-secret'"),
    ("127.0.0.1:1,audiodev=a", "Audiodev 'a' not found"),
    ("127.0.0.1:1,sasl-authz=a", "'sasl-authz' provided but SASL auth is not enabled"),
])
def test_option_errors(option, message):
    result = run_zova(f"-M virt -nodefaults -S -display none -vnc {option}")
    assert result.returncode == 1
    assert message in result.stderr


def test_displays_without_a_listener_and_their_ids():
    with Vm("-M virt -nodefaults -S", "-vnc none", "-vnc none") as vm:
        assert vm.zmp("query-vnc") == {"enabled": False}
        assert sorted(s["id"] for s in vm.zmp("query-vnc-servers")) == ["default", "vnc2"]


def test_display_help_and_the_default_server():
    result = run_zova("-display help")
    assert result.stdout == "Available display backend types:\nnone\n"
    # Without a display choice a server starts on the first free local display and says where.
    proc = subprocess.Popen([str(ZOVA), "-M", "virt", "-nodefaults", "-S"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            **lifetime.ended_with_run({}))
    try:
        line = proc.stderr.readline()
        assert line.startswith("VNC server running on ")
        port = int(line.rsplit(":", 1)[1])
        assert 5900 <= port <= 5999
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("attack", [
    b"HELLO WORLD!",                                   # not a protocol version
    b"RFB 003.008\n\x07",                              # a security type that was not offered
    b"RFB 003.008\n\x01\x01\x07",                      # an unknown message
    b"RFB 003.008\n\x01\x01\x06\0\0\0\xff\xff\xff\xff",  # a cut text of negative length below 4
    b"RFB 003.008\n\x01\x01\x00\0\0\0\x18\x18\0\1",    # 24 bits a pixel
    b"RFB 003.008\n\x01\x01\xff\x05",                  # an unknown extension message
])
def test_hostile_client_loses_only_its_connection(vnc_vm, attack):
    vm, port = vnc_vm
    sock = open_socket(port)
    recv_exact(sock, 12)
    sock.sendall(attack + bytes(32))
    assert closed_by_server(sock)
    sock.close()
    good, info = connect(port)
    assert info[:2] == (WIDTH, HEIGHT)
    good.close()
    vm.zmp("query-status")


def test_a_removed_text_console_leaves_the_display_on_the_placeholder():
    # The display shows the only console, a text console; removing its character device takes the console and its
    # surface, and the display goes on with the placeholder, not with the freed surface.
    with Vm("-M virt -nodefaults -S -chardev vc,id=text", f"-vnc {vnc_address()}") as vm:
        port = vnc_port(vm)
        sock, (width, height, _, _) = connect(port)
        assert (width, height) == (640, 384)
        vm.zmp("chardev-remove", id="text")
        assert request_raw(sock, area=(0, 0, width, height))
        other, info = connect(port)
        assert info[:2] == (640, 480)
        other.close()
        sock.close()


def input_events(vm):
    return [line.split("input_event_")[1] for line in vm.output.splitlines()
            if "input_event_" in line and "input_event_sync" not in line]


def test_keys_and_pointer_reach_the_input_core():
    with Vm("-M virt -nodefaults", "-trace 'input_event_*' -trace 'vnc_key_*'", f"-vnc {vnc_address()}",
            ztest=True) as vm:
        sock, _ = connect(vnc_port(vm))
        # Before SetEncodings the pointer mode is unknown, so positions go as absolute ones.
        sock.sendall(struct.pack(">BBHH", 5, 1, 320, 240))
        set_encodings(sock, 0)
        # An upper-case letter without Shift: the guest's Caps Lock is switched on first. Keys reach the guest only
        # through a graphic console, which this machine lacks.
        sock.sendall(struct.pack(">BBxxI", 4, 1, ord("A")) + struct.pack(">BBxxI", 4, 0, ord("A")))
        # A release of a key never pressed reaches nobody.
        sock.sendall(struct.pack(">BBxxI", 4, 0, ord("b")))
        # Relative mode without pointer-type-change: the first event only sets the position.
        sock.sendall(struct.pack(">BBHH", 5, 0, 100, 100) + struct.pack(">BBHH", 5, 0x20, 103, 96))
        assert request_raw(sock)[0][0] == (0, 0, WIDTH, HEIGHT)
        events = input_events(vm)
        assert events[:3] == ["btn con -1, button left, down 1", "abs con -1, axis x, value 0x3fff",
                              "abs con -1, axis y, value 0x3fff"]
        assert "vnc_key_event_map down 1, sym 0x41 -> keycode 0x1e [a]" in vm.output
        assert "vnc_key_sync_capslock 1" in vm.output
        assert not [e for e in events if e.startswith("key")]
        assert events[-3:] == ["btn con -1, button left, down 0", "rel con -1, axis x, value 3",
                               "rel con -1, axis y, value -4"]
        sock.close()


def test_keys_for_a_bound_display_stay_out_of_the_active_text_console():
    """A display bound to the graphic console of a device sends its keys to the guest only, even while a text
    console is the active one; the text console's serial port hears nothing."""
    uart_flags = 0x0900_0018
    with Vm("-M virt -nodefaults -chardev vc,id=v -serial chardev:v -device virtio-gpu-pci,id=gpu",
            f"-vnc {vnc_address()},display=gpu -vnc {vnc_address()},id=free", ztest=True) as vm:
        port, other = vnc_port(vm), vnc_port(vm, "free")
        z = vm.ztest
        z.writel(0x0900_0030, 0x301)  # UART enabled, receiving
        # Through the display that follows the active console, Ctrl+Alt+2 makes the text console, the second
        # console after the device's, the active one.
        free, _ = connect(other)
        for sym in (0xffe3, 0xffe9, ord("2")):
            free.sendall(struct.pack(">BBxxI", 4, 1, sym))
        for sym in (ord("2"), 0xffe9, 0xffe3):
            free.sendall(struct.pack(">BBxxI", 4, 0, sym))
        request_raw(free, area=(0, 0, 16, 16))
        sock, _ = connect(port)
        sock.sendall(struct.pack(">BBxxI", 4, 1, ord("a")) + struct.pack(">BBxxI", 4, 0, ord("a")))
        request_raw(sock, incremental=False, area=(0, 0, 16, 16))
        assert z.readl(uart_flags) & 0x10  # receive FIFO empty
        # Typed on the display that shows it, the key reaches the text console.
        free.sendall(struct.pack(">BBxxI", 4, 1, ord("b")) + struct.pack(">BBxxI", 4, 0, ord("b")))
        request_raw(free, area=(0, 0, 16, 16))
        assert not z.readl(uart_flags) & 0x10
        assert z.readl(0x0900_0000) & 0xff == ord("b")
        sock.close()
        free.close()


def test_reverse_connection_and_new_listening_addresses():
    viewer = socket.socket()
    viewer.bind(("127.0.0.1", 0))
    viewer.listen()
    with Vm("-M virt -nodefaults -S", f"-vnc 127.0.0.1:{viewer.getsockname()[1]},reverse=on") as vm:
        # Reverse mode connects to the viewer's own port, without the offset of 5900.
        sock = accept(viewer, "zova did not connect to the viewer", process=vm.process)
        assert recv_exact(sock, 12) == b"RFB 003.008\n"
        # A display without a listening socket emits no events and reports as disabled.
        assert vm.zmp("query-vnc") == {"enabled": False}
        # Port 0: the kernel picks the port, and the display reports the one it got.
        vm.zmp("display-update", type="vnc", addresses=[{"type": "inet", "host": "127.0.0.1", "port": "0"}])
        port = int(vm.zmp("query-vnc")["service"])
        assert port != 0
        other, _ = connect(port)
        other.close()
        sock.close()
    viewer.close()


def test_audio_requests(vnc_vm):
    vm, port = vnc_vm
    sock, _ = connect(port)
    set_encodings(sock, 0, -259)
    assert read_update(sock) == (1, [(0, 0, WIDTH, HEIGHT, -259)])
    sock.sendall(struct.pack(">BBHBBI", 255, 1, 2, 3, 2, 22050))  # signed 16-bit, stereo: accepted
    sock.sendall(struct.pack(">BBH", 255, 1, 1))  # disabling without a capture does nothing
    # Without an audiodev the capture goes to the default audio state; a second enable is refused.
    sock.sendall(struct.pack(">BBH", 255, 1, 0))
    sock.sendall(struct.pack(">BBH", 255, 1, 0))
    assert request_raw(sock)[0][0] == (0, 0, WIDTH, HEIGHT)
    assert "audio already running" in vm.output
    assert "Failed to add audio capture" not in vm.output
    # Disabling removes the capture, so it can be added again.
    sock.sendall(struct.pack(">BBH", 255, 1, 1))
    sock.sendall(struct.pack(">BBH", 255, 1, 0))
    assert request_raw(sock)[0][0] == (0, 0, WIDTH, HEIGHT)
    assert vm.output.count("audio already running") == 1
    # Three channels close the client.
    sock.sendall(struct.pack(">BBHBBI", 255, 1, 2, 3, 3, 22050))
    assert closed_by_server(sock)
    sock.close()


def test_the_oldest_client_in_the_handshake_makes_room():
    with Vm("-M virt -nodefaults -S", f"-vnc {vnc_address()},connections=1") as vm:
        port = vnc_port(vm)
        first = open_socket(port)
        recv_exact(first, 12)
        second = open_socket(port)
        assert recv_exact(second, 12) == b"RFB 003.008\n"
        assert closed_by_server(first)
        first.close()
        second.close()


def test_option_help():
    result = run_zova("-vnc help")
    assert result.returncode == 1
    assert "websocket" in result.stdout + result.stderr and "power-control" in result.stdout + result.stderr


def test_display_vnc_is_a_vnc_option():
    # The harness's own -display none comes first; the later -display gives the VNC server.
    with Vm("-M virt -nodefaults -S", f"-display vnc={vnc_address()}") as vm:
        port = int(vm.zmp("query-vnc")["service"])
        assert 5900 <= port == vnc_port(vm)
        sock, info = connect(port)
        assert info[:2] == (WIDTH, HEIGHT)
        sock.close()


def test_a_missing_keyboard_layout_stops_start_up():
    result = run_zova(f"-M virt -nodefaults -S -display none -k xx-nosuch -vnc {vnc_address()}")
    assert result.returncode == 1
    assert "could not read keymap file: 'xx-nosuch'" in result.stderr


def ext_cut(flags, payload=b""):
    return struct.pack(">Bxxxi", 6, -(4 + len(payload))) + struct.pack(">I", flags) + payload


def test_extended_clipboard_provided_by_a_client(vnc_vm):
    _, port = vnc_vm
    clients = []
    for _ in range(2):
        sock, _ = connect(port)
        set_encodings(sock, 0, -1063131698)
        read_ext_cut(sock)  # the capabilities
        clients.append(sock)
    owner, reader = clients
    owner.sendall(ext_cut((1 << 27) | 1))  # owner has text
    assert struct.unpack(">I", read_ext_cut(reader))[0] == (1 << 27) | 1
    reader.sendall(ext_cut((1 << 25) | 1))  # reader asks for it
    # The server asks the owner, which provides the text; the reader then gets it.
    assert struct.unpack(">I", read_ext_cut(owner))[0] == (1 << 25) | 1
    text = "grüße".encode()
    owner.sendall(ext_cut((1 << 28) | 1, zlib.compress(struct.pack(">I", len(text)) + text)))
    flags, got = inflate_provide(read_ext_cut(reader))
    assert flags == (1 << 28) | 1 and got == text
    # A provide that claims more text than it carries is ignored; the session goes on.
    owner.sendall(ext_cut((1 << 28) | 1, zlib.compress(struct.pack(">I", 100) + b"short")))
    assert request_raw(owner)[0][0] == (0, 0, WIDTH, HEIGHT)
    for sock in clients:
        sock.close()


def test_a_large_clipboard_text_crosses_compressed_both_ways(vnc_vm):
    """Text that compresses to far more than the first buffer is inflated from one client and deflated to the
    other whole."""
    _, port = vnc_vm
    clients = []
    for _ in range(2):
        sock, _ = connect(port)
        set_encodings(sock, 0, -1063131698)
        read_ext_cut(sock)  # the capabilities
        clients.append(sock)
    owner, reader = clients
    text = os.urandom(96 << 10).hex().encode()  # 192 KiB that compress to about half
    owner.sendall(ext_cut((1 << 27) | 1))
    assert struct.unpack(">I", read_ext_cut(reader))[0] == (1 << 27) | 1
    reader.sendall(ext_cut((1 << 25) | 1))
    assert struct.unpack(">I", read_ext_cut(owner))[0] == (1 << 25) | 1
    owner.sendall(ext_cut((1 << 28) | 1, zlib.compress(struct.pack(">I", len(text)) + text)))
    flags, got = inflate_provide(read_ext_cut(reader))
    assert flags == (1 << 28) | 1 and got == text
    for sock in clients:
        sock.close()


def test_a_display_number_alone_listens_on_every_address():
    with Vm("-M virt -nodefaults -S", f"-vnc {vnc_address('')}") as vm:
        info = vm.zmp("query-vnc")
        port = int(info["service"])
        assert info["host"] in ("0.0.0.0", "::") and port >= 5900
        sock, (width, height, _, _) = connect(port)
        assert (width, height) == (WIDTH, HEIGHT)
        sock.close()


def test_prompted_vnc_password_reports_a_refusal():
    """The form that asks for the password reports a refusal as the form with an argument does."""
    import pty
    import select
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(str(ZOVA), [str(ZOVA), "-M", "virt", "-nodefaults", "-S", "-display", "none",
                             "-vnc", vnc_address(), "-monitor", "stdio"])
    seen = b""

    def expect(token):
        nonlocal seen
        patience = Patience(TIMEOUT, [pid])
        while token not in seen:
            if patience.remaining() <= 0 and patience.expired():
                raise AssertionError(f"no {token!r} in {seen[-2000:]!r}\n({patience.why()})")
            if select.select([fd], [], [], max(patience.remaining(), 0))[0]:
                seen += os.read(fd, 4096)
                patience.progressed()
        seen = seen[seen.index(token) + len(token):]

    try:
        expect(b"(zova) ")
        os.write(fd, b"change vnc password\r")
        expect(b"Password: ")
        os.write(fd, b"secret\r")
        expect(b"Error: Could not set password")
        expect(b"(zova) ")
    finally:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        os.close(fd)


def test_authentication_is_traced_for_a_client_that_passes_and_one_that_is_refused():
    with Vm("-M virt -nodefaults -S", "-trace 'vnc_auth_*'", f"-vnc {vnc_address()}") as vm:
        port = vnc_port(vm)
        # Security type none, for the server and for its WebSocket side alike.
        assert re.search(r"^vnc_auth_init VNC auth init state=0x[0-9a-f]+ websock=0 auth=1 subauth=0$", vm.output, re.M)
        assert re.search(r"^vnc_auth_init VNC auth init state=0x[0-9a-f]+ websock=1 auth=1 subauth=0$", vm.output, re.M)
        good, _ = connect(port)
        state = re.search(r"^vnc_auth_start VNC client auth start state=(0x[0-9a-f]+) method=1$", vm.output, re.M)
        assert state, vm.output
        assert f"vnc_auth_pass VNC client auth passed state={state[1]} method=1" in vm.output.splitlines()
        bad = open_socket(port)
        recv_exact(bad, 12)
        bad.sendall(b"RFB 003.008\n\x07")
        assert closed_by_server(bad)
        vm.zmp("query-status")
        assert re.search(r"^vnc_auth_reject VNC client auth rejected state=0x[0-9a-f]+ method expected=1 got=7$",
                         vm.output, re.M), vm.output
        good.close()
        bad.close()


def test_a_client_is_traced_from_its_connection_through_an_update_to_its_end():
    with Vm("-M virt -nodefaults -S", "-trace 'vnc_client_*' -trace 'vnc_job_*'", f"-vnc {vnc_address()}") as vm:
        port = vnc_port(vm)
        sock, _ = connect(port)
        [(area, _)] = request_raw(sock)
        assert area == (0, 0, WIDTH, HEIGHT)
        sock.close()
        wait_until(lambda: "vnc_client_disconnect_finish" in vm.output, lambda: vm.output[-3000:])
        connected = re.search(r"^vnc_client_connect VNC client connect state=(0x[0-9a-f]+) ioc=(0x[0-9a-f]+)$",
                              vm.output, re.M)
        assert connected, vm.output
        state, ioc = connected.groups()
        job = re.search(rf"^vnc_job_add_rect VNC add rect state={state} job=(0x[0-9a-f]+) offset=0,0 "
                        rf"size={WIDTH}x{HEIGHT}$", vm.output, re.M)
        assert job, vm.output
        # The worker encodes from its own copy of the client's state.
        assert re.search(rf"^vnc_job_nrects VNC job state=0x[0-9a-f]+ job={job[1]} nrects=1$", vm.output, re.M)
        for event in ["EOF", "disconnect start", "disconnect finish"]:
            assert f"VNC client {event} state={state} ioc={ioc}" in vm.output, vm.output
