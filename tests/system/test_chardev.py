"""Character devices with real peers: bulk data through each back end, and peers that misbehave.

The monitor is the front end: a ringbuf-write of a large text and the ringbuf-read that brings it back
move the data through the back end under test in both directions.
"""

import base64
import fcntl
import json
import os
import select
import socket
import struct
import subprocess
import termios

import pytest
import websocket

from harness import Vm, lifetime, run_zova
from harness.channels import Stream, Zmp
from harness.ports import chardev_port, udp_ports
from harness.waiting import accept, exit_status, receive, wait_until

BULK = 256 * 1024


def payload(size):
    return base64.b64encode(os.urandom(size * 3 // 4)).decode()


def round_trip(zmp, size=BULK):
    data = payload(size)
    zmp("ringbuf-write", device="rb", data=data)
    assert zmp("ringbuf-read", device="rb", size=len(data)) == data


def ringbuf_vm(*arguments):
    return Vm("-M none", "-chardev ringbuf,id=rb,size=1M", *arguments)


def monitor_server_vm(name, options=""):
    """A ringbuf_vm whose monitor is character device `name`, a TCP server with `options` on a port that zova
    chose: returns the port and the Vm."""
    vm = ringbuf_vm(f"-chardev socket,id={name},host=127.0.0.1,port=0,server=on,wait=off{options}",
                    f"-mon chardev={name},mode=control")
    try:
        return chardev_port(vm, name), vm
    except BaseException:
        vm.close()
        raise


def connect_tcp(port):
    return socket.create_connection(("127.0.0.1", port))


def bound(sock):
    """Binds `sock` to a port of the loopback interface that the kernel picks, and returns the port."""
    sock.bind(("127.0.0.1", 0))
    return sock.getsockname()[1]


def test_tcp_server_survives_garbage_and_hang_ups():
    port, vm = monitor_server_vm("s")
    with vm:
        # A client that sends garbage and one that hangs up in the middle cost only their connections.
        bad = connect_tcp(port)
        bad.sendall(b"\xff\x00garbage{{{\n" * 1000)
        bad.close()
        half = connect_tcp(port)
        half.sendall(b'{"execute": "zmp_capa')
        half.close()
        good = Zmp(connect_tcp(port), vm.fail)
        round_trip(good)
        assert vm.zmp("query-chardev")
        info = {c["label"]: c for c in vm.zmp("query-chardev")}
        assert f"127.0.0.1:{port},server=on <-> 127.0.0.1:" in info["s"]["filename"]


def test_socat_over_a_unix_socket(tmp_path):
    path = tmp_path / "mon.sock"
    with ringbuf_vm(f"-chardev socket,id=s,path={path},server=on,wait=off", "-mon chardev=s,mode=control") as vm:
        data = payload(BULK)
        commands = "\n".join([
            json.dumps({"execute": "zmp_capabilities"}),
            json.dumps({"execute": "ringbuf-write", "arguments": {"device": "rb", "data": data}}),
            json.dumps({"execute": "ringbuf-read", "arguments": {"device": "rb", "size": len(data)}}),
        ]) + "\n"
        # socat passes its input's end on as a hang-up, so its input stays open until the answers came.
        socat = subprocess.Popen(["socat", "-", f"UNIX-CONNECT:{path}"], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        try:
            socat.stdin.write(commands)
            socat.stdin.flush()
            answers = [json.loads(socat.stdout.readline()) for _ in range(4)]
        finally:
            socat.stdin.close()
            exit_status(socat, "socat did not end with its input", 60, pids=[vm.process.pid])
        assert answers[-1] == {"return": data}
        vm.zmp("query-chardev")


def test_telnet_negotiation_and_commands():
    port, vm = monitor_server_vm("s", ",telnet=on")
    with vm:
        connection = connect_tcp(port)
        stream = Stream(connection, vm.fail)
        stream.expect(r"\xff\xfb\x01\xff\xfb\x03\xff\xfb\x00\xff\xfd\x00")
        # IAC NOP and IAC WILL ECHO in the middle of a command are not data; an escaped IAC would be.
        stream.expect(r'\{"ZMP".*\n')
        stream.send(b'{"execute"\xff\xf1: "zmp_capa\xff\xfb\x01bilities"}\n')
        stream.expect(r'\{"return": \{\}\}')


def test_client_reconnects_after_its_server_goes(tmp_path):
    # The server's port is bound from the start, so that no other process takes it, and refuses connections until it
    # listens.
    with socket.socket() as server, ringbuf_vm(
            f"-chardev socket,id=c,host=127.0.0.1,port={bound(server)},reconnect=1",
            "-mon chardev=c,mode=control") as vm:
        # The first attempt fails, once, with a message; then the peer comes up.
        wait_until(lambda: "Unable to connect character device c: " in vm.output, lambda: vm.output, timeout=60,
                   interval=0.05)
        server.listen()
        for _ in range(2):
            connection = accept(server, "zova did not connect again", process=vm.process)
            zmp = Zmp(connection, vm.fail)
            round_trip(zmp, 64 * 1024)
            connection.close()
        assert vm.output.count("Unable to connect character device c: ") == 1


def test_websocket_client(tmp_path):
    port, vm = monitor_server_vm("w", ",websocket=on")
    with vm:
        # A plain HTTP request for another path is refused, and costs only its connection.
        probe = connect_tcp(port)
        probe.sendall(b"GET /other HTTP/1.1\r\nHost: x\r\n\r\n")
        assert b"404 Not Found" in probe.recv(4096)
        probe.close()

        ws = websocket.create_connection(f"ws://127.0.0.1:{port}/", subprotocols=["binary"], timeout=60)
        received = bytearray()

        def read_line():
            while b"\n" not in received:
                received.extend(ws.recv())
            line, _, rest = bytes(received).partition(b"\n")
            received[:] = rest
            return json.loads(line)

        def call(command, **arguments):
            ws.send_binary(json.dumps({"execute": command, "arguments": arguments}).encode() + b"\n")
            return read_line()

        assert "ZMP" in read_line()
        assert call("zmp_capabilities") == {"return": {}}
        ws.ping(b"are you there")
        data = payload(BULK)
        assert call("ringbuf-write", device="rb", data=data) == {"return": {}}
        assert call("ringbuf-read", device="rb", size=len(data)) == {"return": data}
        ws.close()
        vm.zmp("query-chardev")


def test_pty_peer(tmp_path):
    with ringbuf_vm("-chardev pty,id=p", "-mon chardev=p,mode=control") as vm:
        filename = {c["label"]: c["filename"] for c in vm.zmp("query-chardev")}["p"]
        assert filename.startswith("pty:/dev/pts/")
        fd = os.open(filename[4:], os.O_RDWR | os.O_NOCTTY)
        try:
            zmp = Zmp(_PtySocket(fd), vm.fail)
            round_trip(zmp, 64 * 1024)
        finally:
            os.close(fd)


class _PtySocket:
    """Enough of a socket over a terminal's descriptor for the harness's stream."""

    def __init__(self, fd):
        self.fd = fd
        os.set_blocking(fd, False)

    def setblocking(self, _):
        pass

    def fileno(self):
        return self.fd

    def send(self, data):
        return os.write(self.fd, data)

    def recv(self, size):
        return os.read(self.fd, size)

    def close(self):
        pass


def test_udp_peer():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
        with ringbuf_vm(f"-chardev udp,id=u,host=127.0.0.1,port={bound(peer)},localaddr=127.0.0.1,localport=0",
                        "-mon chardev=u,mode=control") as vm:
            # The back end's socket is zova's only one: the port that the kernel gave it is where the peer sends.
            (port,) = udp_ports(vm.process.pid)
            # A UDP back end never opens, so the monitor does not greet; it answers all the same. An empty
            # datagram does not stop the input.
            peer.sendto(b"", ("127.0.0.1", port))
            peer.sendto(b'{"execute": "zmp_capabilities"}\n', ("127.0.0.1", port))
            assert json.loads(receive(peer, what="no answer", pids=[vm.process.pid])) == {"return": {}}
            peer.sendto(b'{"execute": "query-chardev-backends"}\n', ("127.0.0.1", port))
            assert {"name": "udp"} in json.loads(receive(peer, what="no answer", pids=[vm.process.pid]))["return"]
            vm.zmp("query-chardev")


def test_file_and_pipe_back_ends(tmp_path):
    out = tmp_path / "out"
    fifo = tmp_path / "p"
    os.mkfifo(f"{fifo}.in")
    os.mkfifo(f"{fifo}.out")
    writer = os.open(f"{fifo}.in", os.O_RDWR)
    reader = os.open(f"{fifo}.out", os.O_RDWR)
    try:
        with ringbuf_vm(f"-chardev file,id=f,path={out}", f"-chardev pipe,id=p,path={fifo}",
                        "-mon chardev=p,mode=control", "-mon chardev=f,mode=readline") as vm:
            os.write(writer, json.dumps({"execute": "zmp_capabilities"}).encode() + b"\n")
            answer = b""
            while b'"return"' not in answer:
                select.select([reader], [], [], 60)
                answer += os.read(reader, 65536)
            vm.zmp("query-chardev")
        assert out.read_text()
    finally:
        os.close(writer)
        os.close(reader)


def test_stdio_pipes():
    from harness import ZOVA
    data = payload(BULK)
    process = subprocess.Popen([ZOVA, "-M", "none", "-display", "none", "-chardev", "ringbuf,id=rb,size=1M",
                                "-zmp", "stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                               **lifetime.ended_with_run({}))
    try:
        assert "ZMP" in json.loads(process.stdout.readline())
        for command in [{"execute": "zmp_capabilities"},
                        {"execute": "ringbuf-write", "arguments": {"device": "rb", "data": data}},
                        {"execute": "ringbuf-read", "arguments": {"device": "rb", "size": len(data)}}]:
            process.stdin.write(json.dumps(command) + "\n")
            process.stdin.flush()
            answer = json.loads(process.stdout.readline())
        assert answer == {"return": data}
    finally:
        process.kill()
        process.wait()


def test_chardevs_at_run_time(tmp_path):
    with Vm("-M none") as vm:
        pty = vm.zmp("chardev-add", id="p", backend={"type": "pty", "data": {}})
        assert pty["pty"].startswith("/dev/pts/")
        assert {"label": "p", "filename": "pty:" + pty["pty"], "frontend-open": False} in vm.zmp("query-chardev")
        with pytest.raises(Exception, match="Chardev with id 'p' already exists"):
            vm.zmp("chardev-add", id="p", backend={"type": "null", "data": {}})
        log = tmp_path / "log"
        vm.zmp("chardev-change", id="p", backend={"type": "ringbuf", "data": {"logfile": str(log)}})
        vm.zmp("ringbuf-write", device="p", data="kept")
        assert vm.zmp("ringbuf-read", device="p", size=10) == "kept"
        vm.zmp("chardev-remove", id="p")
        with pytest.raises(Exception, match="Chardev 'p' not found"):
            vm.zmp("chardev-remove", id="p")
        with pytest.raises(Exception, match="size of ringbuf chardev must be power of two"):
            vm.zmp("chardev-add", id="r", backend={"type": "ringbuf", "data": {"size": 1000}})


def test_help_lists_the_back_ends():
    from harness import run_zova
    done = run_zova("-M none -display none -chardev help")
    assert done.returncode == 0
    assert "Available chardev backend types: \n  " in done.stdout
    assert "  socket" in done.stdout


@pytest.mark.parametrize("option, message", [
    ("socket,id=s,host=127.0.0.1,port=0,server=on,wait=off,tls-creds=nope", "No TLS credentials with id 'nope'"),
    ("socket,id=s,host=127.0.0.1,port=1,server=off,websocket=on", "Websocket client is not implemented"),
    ("socket,id=s,host=127.0.0.1,port=1,server=off,wait=off",
     "'wait' option is incompatible with socket in client connect mode"),
    ("socket,id=s,path=/x,host=y,port=1", "None or one of 'path', 'fd' or 'host' option required."),
    ("ringbuf,id=r,size=1000", "size of ringbuf chardev must be power of two"),
    ("file,id=f", "chardev: file: no filename given"),
    ("braille,id=b", "'braille' is not a valid char driver name"),
])
def test_creation_errors(option, message):
    from harness import run_zova
    done = run_zova("-M none -display none", f"-chardev {option}")
    assert done.returncode == 1
    assert message in done.stderr


def hang_up_after_writes(path, count, last_newline=True):
    """Sends `count` ringbuf-write requests to the monitor at `path` and hangs up at once; returns what they write."""
    client = socket.socket(socket.AF_UNIX)
    client.connect(str(path))
    commands = [{"execute": "zmp_capabilities"}] + [
        {"execute": "ringbuf-write", "arguments": {"device": "rb", "data": f"{i:04d}"}} for i in range(count)]
    text = "\n".join(json.dumps(c) for c in commands) + ("\n" if last_newline else "")
    client.sendall(text.encode())
    client.close()
    return "".join(f"{i:04d}" for i in range(count))


def wait_for_ring(vm, expected, what):
    """Waits until the ring buffer has given `expected`, which it must give exactly."""
    got = []

    def arrived():
        got.append(vm.zmp("ringbuf-read", device="rb", size=4096))
        return len("".join(got)) >= len(expected)

    wait_until(arrived, lambda: f"{what}: only {len(''.join(got)) // 4} of {len(expected) // 4} commands ran, "
                                f"the last {''.join(got)[-4:]!r}", timeout=30)
    assert "".join(got) == expected


def test_input_queued_before_a_hang_up_is_not_lost(tmp_path):
    path = tmp_path / "mon.sock"
    with ringbuf_vm(f"-chardev socket,id=s,path={path},server=on,wait=off", "-mon chardev=s,mode=control") as vm:
        # Every thread of zova on one host CPU, and the others behind the main loop's: the main loop then answers
        # a command, and finds the client gone, while the monitor's thread has yet to hold back the rest of what it
        # read last, which is where a close reported by the writer overtakes that input.
        cpu = min(os.sched_getaffinity(0))
        for thread in map(int, os.listdir(f"/proc/{vm.process.pid}/task")):
            os.sched_setaffinity(thread, {cpu})
            if thread != vm.process.pid:
                os.setpriority(os.PRIO_PROCESS, thread, 19)
        # The monitor takes one command at a time; what waits behind it must still run after the close.
        for connection in range(10):
            wait_for_ring(vm, hang_up_after_writes(path, 200), f"connection {connection}")


def test_the_last_command_of_a_client_that_hangs_up_runs(tmp_path):
    # Without a newline after it, nothing follows the last command in the monitor's input: the close comes while
    # that command waits to run.
    path = tmp_path / "mon.sock"
    with ringbuf_vm(f"-chardev socket,id=s,path={path},server=on,wait=off", "-mon chardev=s,mode=control") as vm:
        for connection in range(3):
            wait_for_ring(vm, hang_up_after_writes(path, 20, last_newline=False), f"connection {connection}")


def test_a_serial_peer_that_stops_reading_slows_the_guest_and_not_the_monitor(tmp_path):
    # A guest console loop as a driver writes it: wait while the PL011's FIFO is full, then write the next byte.
    program = tmp_path / "uart_loop.bin"
    program.write_bytes(b"".join(word.to_bytes(4, "little") for word in (
        0xD2A12001,  # movz x1, #0x0900, lsl #16    the UART
        0x52800822,  # movz w2, #'A'
        0xB9401823,  # 1: ldr w3, [x1, #0x18]       FR
        0x372FFFE3,  # tbnz w3, #5, 1b              TXFF
        0xB9000022,  # str w2, [x1]                 DR
        0x17FFFFFD,  # b 1b
    )))
    with Vm(f"-M virt -cpu cortex-a57 -m 128M -nodefaults -device loader,file={program},addr=0x41000000,cpu-num=0",
            serial=True) as vm:
        queued = lambda: struct.unpack("i", fcntl.ioctl(vm.serial.socket, termios.FIONREAD, b"\0" * 4))[0]
        # Nothing is read: the socket fills, and the monitor goes on answering all the while. Full is when the
        # guest has written and nothing more comes for 20 answers.
        seen = {"queued": 0, "steady": 0}

        def filled():
            reply = vm.zmp.request({"execute": "query-status"}, timeout=10)
            assert reply["return"]["status"] == "running"
            now = queued()
            seen["steady"] = seen["steady"] + 1 if now == seen["queued"] and now > 0 else 0
            seen["queued"] = now
            return seen["steady"] >= 20

        wait_until(filled, lambda: f"the socket did not fill: {queued()} bytes wait in it")
        # Reading again lets the guest's output go on.
        vm.serial.expect("A{100000}")
        assert set(vm.serial.received) == {ord("A")}


@pytest.mark.parametrize("echr, keys, typed", [
    ("2", "\x01x\x02x", True),  # ctrl-a and x reach the monitor; ctrl-b x ends the program
    ("foo", "\x01x", False),  # not a number: a note, and ctrl-a stays the escape
])
def test_the_escape_character_of_a_multiplexed_terminal(echr, keys, typed):
    result = run_zova("-M none -nodefaults -display none", f"-echr {echr} -serial mon:stdio", input=keys)
    assert result.returncode == 0, result.stderr
    assert ("Bad argument to echr\n" in result.stdout) == (echr == "foo")
    assert ("(zova) x" in result.stdout) == typed
    assert "ZOVA: Terminated" in result.stdout
