"""The dbus-vmstate object: peers on a private message bus have their state saved with the machine's and handed
back after a load."""

import shutil
import subprocess
import sys

import pytest
from harness import Vm, ZmpError
from harness.vm import SANITIZED, run_zova_measured
from harness.waiting import wait_until

pytestmark = pytest.mark.skipif(not shutil.which("dbus-daemon"), reason="no dbus-daemon")

INTERFACE = "org.zova.VMState1"

PEER = r'''
import sys
from gi.repository import Gio, GLib

address, ident, out = sys.argv[1], sys.argv[2], sys.argv[4]
with open(sys.argv[3], "rb") as f:
    state = f.read()
xml = """<node><interface name='org.zova.VMState1'>
<property name='Id' type='s' access='read'/>
<method name='Save'><arg name='data' type='ay' direction='out'/></method>
<method name='Load'><arg name='data' type='ay' direction='in'/></method>
</interface></node>"""
info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
bus = Gio.DBusConnection.new_for_address_sync(
    address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None, None)

# Built whole from the bytes: a variant made byte by byte takes seconds for a megabyte on a busy host, longer
# than the caller waits.
reply = GLib.Variant.new_tuple(GLib.Variant.new_from_bytes(GLib.VariantType("ay"), GLib.Bytes.new(state), True))

def call(connection, sender, path, interface, method, params, invocation):
    if method == "Save":
        invocation.return_value(reply)
    else:
        with open(out, "wb") as f:
            f.write(params.get_child_value(0).get_data_as_bytes().get_data())
        invocation.return_value(None)

def get(connection, sender, path, interface, name):
    return GLib.Variant("s", ident)

bus.register_object("/org/zova/VMState1", info, call, get, None)
bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
              GLib.Variant("(su)", ("org.zova.VMState1", 0)), None, 0, -1, None)
print("ready", flush=True)
GLib.MainLoop().run()
'''


@pytest.fixture
def bus(tmp_path):
    socket = tmp_path / "bus"
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--address=unix:path={socket}",
                               "--print-address=1"], stdout=subprocess.PIPE, text=True)
    daemon.stdout.readline()  # the bus is up once it has printed its address
    address = f"unix:path={socket}"
    peers = []

    def peer(ident, state):
        out = tmp_path / f"loaded-{ident}-{len(peers)}"
        script = tmp_path / "peer.py"
        script.write_text(PEER)
        saved = tmp_path / f"saved-{ident}-{len(peers)}"
        saved.write_bytes(state)
        p = subprocess.Popen([sys.executable, str(script), address, ident, str(saved), str(out)],
                             stdout=subprocess.PIPE, text=True)
        assert p.stdout.readline().strip() == "ready"
        peers.append(p)
        return out

    yield address, peer
    for p in peers:
        p.kill()
        p.wait()
    daemon.kill()
    daemon.wait()


def migration_status(vm, timeout=30):
    return wait_until(lambda: (status := vm.zmp("query-migrate").get("status")) in ("completed", "failed") and status,
                      lambda: f"migration still {vm.zmp('query-migrate')}", timeout, interval=0.05)


def save(tmp_path, options):
    state = tmp_path / "state"
    with Vm(options) as source:
        source.zmp("migrate", uri=f"exec:cat > {state}")
        status = migration_status(source)
        output = source.output
    return state, status, output


def test_peer_state_is_saved_and_loaded(tmp_path, bus):
    address, peer = bus
    out = peer("a", b"peer state \x00\xff")
    options = f"-M virt -nodefaults -S -object dbus-vmstate,id=dv,addr={address}"
    state, status, _ = save(tmp_path, options)
    assert status == "completed"
    blob = state.read_bytes()
    assert b"\x00\x00\x00\x01a\x00\x00\x00\x0dpeer state \x00\xff" in blob
    with Vm(options, f"-incoming 'exec:cat {state}'") as destination:
        assert migration_status(destination) == "completed", destination.output[-2000:]
    assert out.read_bytes() == b"peer state \x00\xff"


def test_a_blob_that_the_stream_only_claims_takes_no_memory(tmp_path, bus):
    address, peer = bus
    peer("a", b"state")
    options = f"-M virt -nodefaults -S -object dbus-vmstate,id=dv,addr={address}"
    state, status, _ = save(tmp_path, options)
    assert status == "completed"
    whole = state.read_bytes()
    # The blob's size comes before it: the stream claims almost 4 GiB and ends there.
    size = whole.index(b"\x00\x00\x00\x01\x00\x00\x00\x01a\x00\x00\x00\x05state") - 4
    assert whole[size:size + 4] == (4 + 4 + 1 + 4 + 5).to_bytes(4, "big")
    damaged = tmp_path / "damaged"
    damaged.write_bytes(whole[:size] + (0xFFFF_FFF0).to_bytes(4, "big") + whole[size + 4:size + 4 + 64])
    code, stderr, peak = run_zova_measured(options, f"-display none -incoming 'exec:cat {damaged}'")
    assert code == 1 and "load of migration failed" in stderr, stderr[-2000:]
    # The peak counts KiB; a blob made before its bytes came would be all of what was claimed.
    assert SANITIZED or peak < 1 << 20, peak


def test_required_ids_and_duplicates(tmp_path, bus):
    address, peer = bus
    peer("a", b"1")
    state, status, output = save(tmp_path, f"-M virt -nodefaults -S -object dbus-vmstate,id=dv,addr={address},"
                                           "id-list=a,,b")
    assert status == "failed"
    assert "Required VMState Id are missing: b" in output
    peer("a", b"2")
    state, status, output = save(tmp_path, f"-M virt -nodefaults -S -object dbus-vmstate,id=dv,addr={address}")
    assert status == "failed"
    assert "Duplicated VMState Id 'a'" in output


def test_a_too_large_state_fails_the_save(tmp_path, bus):
    address, peer = bus
    peer("big", b"\x01" * (1024 * 1024 + 1))
    peer("small", b"ok")
    options = f"-M virt -nodefaults -S -object dbus-vmstate,id=dv,addr={address}"
    state, status, output = save(tmp_path, options)
    # A saved blob that leaves a peer out could never be loaded: the save fails instead.
    assert status == "failed"
    assert "Too large vmstate data to save: 1048577" in output


def test_only_one_object_and_addr_is_required(launch):
    vm = launch("-M virt -nodefaults -S")
    with pytest.raises(ZmpError, match="Parameter 'addr' is missing"):
        vm.zmp("object-add", {"zom-type": "dbus-vmstate", "id": "d0"})
    with pytest.raises(ZmpError, match="failed to connect to DBus"):
        vm.zmp("object-add", {"zom-type": "dbus-vmstate", "id": "d1", "addr": "unix:path=/nonexistent/bus"})
