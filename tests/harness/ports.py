"""Ports on the loopback interface for zova to listen on.

A port that a probe found free is free only until something else binds it: another test's zova, or a probe of its
own, may take it before zova does. Where zova can, it binds a port of its own choice, port 0 or the first free one
of a range, and the test asks it which port it bound (`vnc_address`, `vnc_port`, `incoming_uri`, `chardev_port`), or
finds it among the sockets of zova's process (`udp_ports`). Where it cannot, a test that hands zova a port connects only once zova itself listens there, which tells zova's listener from another
process's, and starts zova again on a new port when it could not bind."""

import os
import socket
import subprocess
from pathlib import Path

from . import lifetime
from .waiting import communicate, wait_until

LOOPBACK = "127.0.0.1"
# What zova says when the port that it was given is taken.
TAKEN = ("Address already in use", "can't bind")


def free_port(kind=socket.SOCK_STREAM):
    """A port of the loopback interface that nothing has bound, for now."""
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind((LOOPBACK, 0))
        return probe.getsockname()[1]


def _first_ephemeral_port():
    try:
        return int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


# VNC displays are numbered from port 5900; zova binds the first of a range that it can. The range ends below the
# ports that the kernel hands out to sockets bound to port 0 and to connections, which other tests' probes take.
VNC_BASE = 5900
VNC_LAST = _first_ephemeral_port() - 1 - VNC_BASE


def vnc_address(host="127.0.0.1"):
    """The value of "-vnc" (before any further options) for a display that zova places itself on the first free
    port of `host` from 5900 up; `vnc_port` tells which it took."""
    return f"{host}:0,to={VNC_LAST}"


def vnc_port(vm, display="default", websocket=False):
    """The port that the VNC display with id `display` of `vm` listens on, its WebSocket port if `websocket`."""
    servers = vm.zmp("query-vnc-servers")
    for server in servers:
        if server["id"] == display:
            for address in server["server"]:
                if address["websocket"] == websocket:
                    return int(address["service"])
    raise AssertionError(f"display {display!r} listens on no {'WebSocket ' if websocket else ''}port: {servers}")


# An incoming migration on this address listens on a port that the kernel picks.
INCOMING = f"tcp:{LOOPBACK}:0"


def incoming_uri(vm):
    """The tcp: URI of the port that `vm` listens on for an incoming migration, last opened (by -incoming, or by
    migrate-incoming or migrate-recover) on `INCOMING`."""
    addresses = vm.zmp("query-migrate").get("socket-address", [])
    if not addresses or addresses[-1]["type"] != "inet":
        raise AssertionError(f"zova listens for no migration on a TCP port: {addresses}")
    return f"tcp:{addresses[-1]['host']}:{addresses[-1]['port']}"


def chardev_port(vm, label):
    """The TCP port that the socket character device `label` of `vm`, a server, listens on, from its filename in
    query-chardev: "disconnected:tcp:127.0.0.1:PORT,server=on" until a client comes, "127.0.0.1:PORT,server=on <->
    ..." while one is connected (and telnet or websocket for tcp by its options)."""
    filenames = {device["label"]: device["filename"] for device in vm.zmp("query-chardev")}
    filename = filenames.get(label, "")
    address = filename.removeprefix("disconnected:").split(",server=on", 1)
    if len(address) != 2 or not address[0].rsplit(":", 1)[-1].isdigit():
        raise AssertionError(f"character device {label!r} is no listening TCP server: {filenames}")
    return int(address[0].rsplit(":", 1)[1])


def _socket_inodes(pid):
    inodes = set()
    try:
        entries = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return inodes
    for entry in entries:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{entry}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    return inodes


def _local_ports(pid, tables, state=None):
    """The local ports of the sockets of process `pid` in the /proc/net `tables`, those in `state` alone if given."""
    ours = _socket_inodes(pid)
    found = set()
    for table in tables:
        try:
            lines = Path(f"/proc/net/{table}").read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            # The local address, as hexadecimal address:port, the state (0A is LISTEN) and the socket's inode.
            fields = line.split()
            if fields[9] in ours and (state is None or fields[3] == state):
                found.add(int(fields[1].rsplit(":", 1)[1], 16))
    return found


def listens(pid, port):
    """Whether process `pid` has a TCP socket listening on `port` of the loopback interface (or of every one)."""
    return port in _local_ports(pid, ("tcp", "tcp6"), state="0A")


def udp_ports(pid):
    """The ports that the UDP sockets of process `pid` are bound to: where zova was told to bind port 0, the one
    that the kernel gave it."""
    return _local_ports(pid, ("udp", "udp6")) - {0}


def taken(failure):
    """Whether a start that failed with `failure`, an exception or the text that zova printed, failed because its
    port was taken."""
    return any(reason in str(failure) for reason in TAKEN)


def on_free_port(start, tries=5):
    """Calls `start` with a free port and returns what it returns. A start that fails because the port was taken
    between the probe and zova's bind, which it says by raising an AssertionError that tells so (see `taken`), is
    made again on a new port, up to `tries` times."""
    for _ in range(tries - 1):
        try:
            return start(free_port())
        except AssertionError as failure:
            if not taken(failure):
                raise
    return start(free_port())


def wait_for_listener(process, port, what="zova did not listen"):
    """Waits until zova's `process`, a Popen whose standard error is a pipe, listens on `port`. If it ends first,
    fails with what it printed, which says whether the port was taken (see `on_free_port`)."""
    def ready():
        return listens(process.pid, port) or process.poll() is not None

    wait_until(ready, f"{what} on port {port}", pids=[process.pid])
    if process.poll() is not None:
        printed = process.stderr.read() if process.stderr else ""
        raise AssertionError(f"{what} on port {port}: zova ended, with status {process.returncode}:\n{printed}")


def listening_process(command, what="zova did not listen"):
    """Starts `command(port)`, a zova that listens on `port`, with its output in pipes as text, on a free port, and
    returns the port and the Popen once zova listens there; on another port if the first was taken."""
    def start(port):
        process = lifetime.started(subprocess.Popen([str(word) for word in command(port)], stdout=subprocess.PIPE,
                                                    stderr=subprocess.PIPE, text=True,
                                                    **lifetime.ended_with_run({})))
        try:
            wait_for_listener(process, port, what)
        except BaseException:
            if process.poll() is None:
                process.kill()
            communicate(process)
            raise
        return port, process

    return on_free_port(start)
