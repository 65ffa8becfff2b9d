"""Live migration of a running Debian guest between two processes, and its failures."""

import shlex
import shutil
import socket
import struct
import sys
from pathlib import Path

import pytest

from harness.channels import ZmpError
from harness.guests import LinuxVm, build_guest, guest_image
from harness.ports import INCOMING, incoming_uri
from harness.vm import SANITIZED, Vm, run_zova, run_zova_measured
from harness.waiting import receive, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "unit" / "host" / "block"))
import zcow2_image  # noqa: E402

VIRT = "-M virt -cpu cortex-a57 -m 256M"
# The guest fills a file in RAM, keeps checking it and keeps writing more memory, and reports each check, to a log
# or to the console. The quotes keep the echo of the typed command from matching.
FILL = "dd if=/dev/urandom of=/root/mem bs=1M count=24 2>/dev/null && sha256sum /root/mem > /root/mem.sum"
LOOP = ("(while :; do if sha256sum -cs /root/mem.sum; then echo check-o''k; else echo MIS''MATCH; fi; "
        "dd if=/dev/urandom of=/root/churn bs=1M count=4 2>/dev/null; done > {} 2>&1 &)")
SETUP = f"{FILL} && {LOOP.format('/root/check.log')}"


@pytest.fixture(scope="module")
def image():
    return guest_image()


def incoming_vm():
    """A machine that waits for a migration on a port that the kernel picked: the URI to migrate to and the Vm."""
    vm = Vm(VIRT, f"-incoming {INCOMING}")
    try:
        return incoming_uri(vm), vm
    except BaseException:
        vm.close()
        raise


def wait_status(vm, wanted, timeout=40):
    return wait_until(lambda: (info := vm.zmp("query-migrate")).get("status") in wanted and info,
                      lambda: f"migration still {vm.zmp('query-migrate')}", timeout, interval=0.1)


def check_guest(vm):
    assert vm.run("sha256sum -cs /root/mem.sum && echo same") == "same"
    assert "MISMATCH" not in vm.run("cat /root/check.log")


def check_console(vm):
    """The checks that the guest goes on printing pass, twice over."""
    for _ in range(2):
        assert vm.serial.expect("check-ok|MISMATCH")[0] == "check-ok", vm.serial.text[-1500:]


def check_input(vm):
    """The guest's shell reads what is typed on its console. The quotes keep the echo from matching."""
    vm.serial.send("echo typed-''answered\n")
    vm.serial.expect("typed-answered")


@pytest.mark.parametrize("transport", ["tcp", "unix", "exec"])
def test_running_guest_moves_without_a_mismatch(image, tmp_path, transport):
    if transport == "tcp":
        # The destination's port is known once it listens.
        incoming, outgoing = INCOMING, None
    elif transport == "unix":
        incoming = outgoing = f"unix:{tmp_path / 'migration'}"
    else:
        stream = tmp_path / "stream"
        # The file appears only once the sending command has written all of it.
        outgoing, incoming = f"exec:cat > {stream}.part && mv {stream}.part {stream}", f"exec:cat {stream}"
    with LinuxVm(VIRT, image=image) as source:
        source.run(FILL)
        source.serial.send(LOOP.format("/dev/ttyAMA0") + "\n")
        check_console(source)
        if transport != "exec":
            destination = LinuxVm(VIRT, f"-incoming {shlex.quote(incoming)}", image=image, boot=False)
        source.zmp("migrate", uri=outgoing or incoming_uri(destination))
        info = wait_status(source, {"completed", "failed"})
        assert info["status"] == "completed", (info, source.output, destination.output if transport != "exec" else "")
        assert source.zmp("query-status")["status"] == "postmigrate"
        if transport == "exec":
            wait_until(stream.exists, "the stream was never written", timeout=20, interval=0.1)
            destination = LinuxVm(VIRT, f"-incoming {shlex.quote(incoming)}", image=image, boot=False)
        with destination:
            assert wait_status(destination, {"completed", "failed"})["status"] == "completed"
            # The listener closed with the migration.
            assert "socket-address" not in destination.zmp("query-migrate")
            assert destination.zmp("query-status")["status"] == "running"
            check_console(destination)
            check_input(destination)


def test_a_guest_with_a_zcow2_disk_moves_with_its_disk(tmp_path):
    """Shared storage: the source hands the image over at the switchover, and the destination goes on writing it."""
    image = guest_image(modules=["virtio_pci", "virtio_blk"])
    disk = tmp_path / "disk.zcow2"
    zcow2_image.write_image(disk, size=64 << 20)
    drive = f"-drive file={disk},format=zcow2,if=none,id=disk0 -device virtio-blk-pci,drive=disk0"
    disk_sum = "dd if=/dev/vda bs=1M count=2 iflag=direct 2>/dev/null | sha256sum"
    uri = f"unix:{tmp_path / 'migration'}"
    with LinuxVm(VIRT, drive, image=image) as source:
        source.run(FILL)
        source.run("dd if=/dev/urandom of=/dev/vda bs=1M count=2 oflag=direct 2>/dev/null")
        written = source.run(disk_sum)
        destination = LinuxVm(VIRT, drive, f"-incoming {uri}", image=image, boot=False)
        source.zmp("migrate", uri=uri)
        assert wait_status(source, {"completed", "failed"})["status"] == "completed", source.output
        with destination:
            assert wait_status(destination, {"completed", "failed"})["status"] == "completed"
            assert destination.run(disk_sum) == written
            assert destination.run("sha256sum -cs /root/mem.sum && echo same") == "same"
            destination.run("dd if=/dev/urandom of=/dev/vda bs=1M count=2 oflag=direct 2>/dev/null")
            assert destination.run(disk_sum) != written


@pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")
def test_a_guest_rounding_upward_in_a_loop_goes_on_rounding_upward_where_it_moves(tmp_path):
    """FPCR's modes move with the CPU, and the destination translates the loop for them."""
    program = build_guest(tmp_path, "a64/rounding_loop.c", flags=["-O2"])
    bare = f"-M virt -cpu cortex-a57 -m 64M -nodefaults -kernel {program}"
    uri = f"unix:{tmp_path / 'migration'}"

    def check_rounds(vm):
        for _ in range(2):
            assert vm.serial.expect("rounds-ok|WRONG")[0] == "rounds-ok", vm.serial.text[-500:]

    with Vm(bare, serial=True) as source:
        check_rounds(source)
        destination = Vm(bare, f"-incoming {uri}", serial=True)
        source.zmp("migrate", uri=uri)
        assert wait_status(source, {"completed", "failed"})["status"] == "completed", source.output
        with destination:
            assert wait_status(destination, {"completed", "failed"})["status"] == "completed"
            check_rounds(destination)


def test_cancel_and_a_killed_destination_leave_the_source_running(image):
    with LinuxVm(VIRT, image=image) as source:
        source.run(SETUP)
        source.zmp("migrate-set-parameters", max_bandwidth=1 << 20)
        uri, destination = incoming_vm()
        with destination:
            source.zmp("migrate", uri=uri)
            wait_status(source, {"active"})
            with pytest.raises(ZmpError, match="There's a migration process in progress"):
                source.zmp("migrate", uri=uri)
            source.zmp("migrate_cancel")
            assert wait_status(source, {"cancelled"})["status"] == "cancelled"
            destination.kill()
        check_guest(source)
        assert source.zmp("query-status")["status"] == "running"

        uri, destination = incoming_vm()
        source.zmp("migrate", uri=uri)
        wait_status(source, {"active"})
        destination.kill()
        info = wait_status(source, {"failed"})
        assert info["error-desc"]
        destination.close()
        assert source.zmp("query-status")["status"] == "running"
        check_guest(source)


def test_devices_are_neither_added_nor_removed_while_migrating():
    with Vm(VIRT, "-S -device pcie-root-port,id=rp,chassis=1 -device virtio-rng-pci,id=rng,bus=rp") as vm:
        vm.zmp("migrate-set-parameters", max_bandwidth=1 << 10)
        vm.zmp("migrate", uri="exec:cat > /dev/null")
        wait_status(vm, {"active"})
        with pytest.raises(ZmpError, match="device_add not allowed while migrating"):
            vm.zmp("device_add", driver="virtio-rng-pci", bus="rp")
        with pytest.raises(ZmpError, match="device_del not allowed while migrating"):
            vm.zmp("device_del", id="rng")
        vm.zmp("migrate_cancel")
        assert wait_status(vm, {"cancelled"})["status"] == "cancelled"


def test_settings_are_checked(image):
    with Vm(VIRT, "-S") as vm:
        with pytest.raises(ZmpError, match="Parameter 'announce_step' expects a value between 0 and 10000"):
            vm.zmp("migrate-set-parameters", announce_step=0)
        vm.zmp("migrate-set-parameters", cpu_throttle_initial=30)
        with pytest.raises(ZmpError, match="cpu_throttle_initial to 99"):
            vm.zmp("migrate-set-parameters", max_cpu_throttle=20)
        vm.zmp("migrate-set-parameters", tls_creds=None, downtime_limit=500)
        params = vm.zmp("query-migrate-parameters")
        assert (params["tls-creds"], params["tls-authz"], params["downtime-limit"]) == ("", "", 500)
        with pytest.raises(ZmpError, match="Postcopy preempt requires postcopy-ram"):
            vm.zmp("migrate-set-capabilities", capabilities=[{"capability": "postcopy-preempt", "state": True}])
        # COLO takes the destination's answers itself, so no return-path thread may read them; the refused request
        # stores nothing, and COLO alone is taken.
        for other in ("return-path", "postcopy-ram"):
            with pytest.raises(ZmpError, match=f"COLO is not compatible with {other}"):
                vm.zmp("migrate-set-capabilities", capabilities=[{"capability": "x-colo", "state": True},
                                                                 {"capability": other, "state": True}])
        vm.zmp("migrate-set-capabilities", capabilities=[{"capability": "x-colo", "state": True}])
        with pytest.raises(ZmpError, match="COLO is not compatible with return-path"):
            vm.zmp("migrate-set-capabilities", capabilities=[{"capability": "return-path", "state": True}])
        vm.zmp("migrate-set-capabilities", capabilities=[{"capability": "x-colo", "state": False}])
        vm.zmp("migrate-set-capabilities", capabilities=[{"capability": "events", "state": True}])
        caps = {cap["capability"]: cap["state"] for cap in vm.zmp("query-migrate-capabilities")}
        assert len(caps) == 21 and caps["events"] and not caps["xbzrle"]
        with pytest.raises(ZmpError, match="Migration not in expected state: none"):
            vm.zmp("migrate-continue", state="pre-switchover")
        with pytest.raises(ZmpError, match="Parameter 'uri' expects a valid migration protocol"):
            vm.zmp("migrate", uri="bogus:1")
        assert vm.zmp("query-migrate")["status"] == "failed"
        with pytest.raises(ZmpError, match="'-incoming' was not specified on the command line"):
            vm.zmp("migrate-incoming", uri="tcp:127.0.0.1:0")
    with Vm(VIRT, "-incoming defer") as vm:
        with pytest.raises(ZmpError, match="unknown migration protocol: bogus:"):
            vm.zmp("migrate-incoming", uri="bogus:")
        vm.zmp("migrate-incoming", uri="tcp:127.0.0.1:0")
        assert vm.zmp("query-migrate")["socket-address"][0]["port"] != "0"
        with pytest.raises(ZmpError, match="The incoming migration has already been started"):
            vm.zmp("migrate-incoming", uri="tcp:127.0.0.1:0")
        with pytest.raises(ZmpError, match="Guest is waiting for an incoming migration"):
            vm.zmp("migrate", uri="tcp:127.0.0.1:1")


def test_tls_credentials_fail_the_migration_before_anything_is_sent():
    # The peer is a plain listener: with TLS asked for, not one byte of the state may reach it in the clear. No
    # credentials object can be made in this build, so the setting names one that does not exist, and the TLS
    # channel's set-up fails on it.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        with Vm(VIRT, "-S") as vm:
            vm.zmp("migrate-set-parameters", tls_creds="tls0")
            vm.zmp("migrate", uri=f"tcp:127.0.0.1:{port}")
            info = wait_status(vm, {"failed", "completed"})
            assert info["status"] == "failed", info
            assert "No TLS credentials with id 'tls0'" in info.get("error-desc", ""), info
            assert vm.zmp("query-status")["status"] == "prelaunch"
            connection, _ = listener.accept()
            with connection:
                assert receive(connection, what="the failed migration kept its connection open",
                               pids=[vm.process.pid]) == b""


def test_tls_credentials_keep_a_plain_incoming_connection_from_loading():
    # A destination that asks for TLS reads nothing of a connection until its handshake is done; here the
    # credentials cannot be found, so the connection is refused with a message and the machine goes on waiting.
    with Vm(VIRT, "-incoming defer") as vm:
        vm.zmp("migrate-set-parameters", tls_creds="tls0")
        vm.zmp("migrate-incoming", uri="tcp:127.0.0.1:0")
        port = int(vm.zmp("query-migrate")["socket-address"][0]["port"])
        with socket.create_connection(("127.0.0.1", port)) as client:
            client.sendall(b"not a migration stream")
            wait_until(lambda: "No TLS credentials with id 'tls0'" in vm.output, lambda: vm.output[-1500:])
        assert vm.zmp("query-status")["status"] == "inmigrate"


def test_the_migration_object_takes_settings_from_global():
    settings = ["x-xbzrle=on", "x-postcopy-ram=on", "x-postcopy-preempt=on", "x-compress-level=7",
                "x-max-bandwidth=64M", "xbzrle-cache-size=128M", "multifd-compression=zlib", "x-downtime-limit=1000",
                "send-section-footer=off", "x-clear-bitmap-shift=20", "x-postcopy-preempt-break-huge=off"]
    with Vm(VIRT, "-S", *[f"-global migration.{setting}" for setting in settings]) as vm:
        caps = {cap["capability"]: cap["state"] for cap in vm.zmp("query-migrate-capabilities")}
        assert caps["xbzrle"] and caps["postcopy-ram"] and caps["postcopy-preempt"] and not caps["compress"]
        params = vm.zmp("query-migrate-parameters")
        assert (params["compress-level"], params["max-bandwidth"], params["xbzrle-cache-size"],
                params["multifd-compression"], params["downtime-limit"]) == (7, 64 << 20, 128 << 20, "zlib", 1000)
        info = vm.zmp.human("info migrate")
        assert "send-section-footer: off\n" in info and "clear-bitmap-shift: 20\n" in info
    # The same checks as the commands', at start-up.
    for setting, message in [("x-compress-level=10", "Parameter 'compress_level' expects a value between 0 and 9"),
                             ("x-postcopy-preempt=on", "Postcopy preempt requires postcopy-ram"),
                             ("x-colo=on -global migration.x-return-path=on",
                              "COLO is not compatible with return-path")]:
        result = run_zova(VIRT, "-display none -nodefaults", f"-global migration.{setting}")
        assert result.returncode == 1 and message in result.stderr, result.stderr
    result = run_zova(VIRT, "-display none -nodefaults -device migration")
    assert result.returncode == 1, result.stderr


def test_a_truncated_or_damaged_stream_fails_the_load(tmp_path):
    stream = tmp_path / "stream"
    # The destination has the same devices, so that only the damage can fail the load.
    with Vm(VIRT, "-S -nodefaults") as source:
        source.zmp("migrate", uri=f"exec:cat > {stream}.part && mv {stream}.part {stream}")
        assert wait_status(source, {"completed", "failed"})["status"] == "completed"
    wait_until(stream.exists, "the stream was never written", timeout=20)
    whole = stream.read_bytes()
    damaged = tmp_path / "damaged"
    # A stream cut before its devices end, one with a wrong magic number, one whose first RAM block has a name unknown
    # here, and one whose sizes do not fit.
    cases = [(whole[:length], "") for length in (0, 4, 100, len(whole) // 2, len(whole) * 9 // 10)]
    cases.append((b"XOVM" + whole[4:], ""))
    cases.append((whole.replace(b"mach-virt.ram", b"mach-virt.rom", 1), ""))
    # ACPI tables larger than the region that holds them can grow to.
    acpi = whole.index(b"\x0efw_cfg/acpi_mr") + 15 + 4
    cases.append((whole[:acpi] + (1 << 40).to_bytes(8, "big") + whole[acpi + 8:], "Size too large: /rom@etc/acpi/tables"))
    # A packaged sub-stream of almost 4 GiB, after the configuration, in a stream that then ends.
    configured = whole.index(b"configuration/target-page-bits") + 30 + 8
    cases.append((whole[:configured] + bytes([8, 0, 7, 0, 4]) + (0xFFFF_FFF0).to_bytes(4, "big"),
                  "CMD_PACKAGED: Buffer receive fail"))
    # Packages inside packages, as deep as the loading coroutine's stack would not hold.
    nested = bytes([0])
    for _ in range(3000):
        nested = bytes([8, 0, 7, 0, 4]) + len(nested).to_bytes(4, "big") + nested
    cases.append((whole[:configured] + nested, "CMD_PACKAGED: a packaged sub-stream inside another one is refused"))
    baseline = 0
    for data, message in cases:
        damaged.write_bytes(data)
        code, stderr, peak = run_zova_measured(VIRT, f"-display none -nodefaults -incoming 'exec:cat {damaged}'")
        assert code == 1, (len(data), code, stderr[-2000:])
        assert "load of migration failed" in stderr and message in stderr, stderr[-2000:]
        # What the stream claims takes no memory before it has come (a sanitizer build's own memory is more than
        # the bound, whatever the stream). The peak of a process counts what it was before it ran zova, a copy of
        # this one, so each case is measured against the first, whose empty stream claims nothing.
        baseline = baseline or peak
        assert SANITIZED or peak < baseline + (1 << 20), (len(data), peak, baseline)


def test_a_stopped_state_that_cannot_follow_a_load_leaves_the_guest_paused(tmp_path):
    """A source stopped by its debugger sends "debug", which this side, not being debugged, cannot take up; nor the
    states of a snapshot in progress, which a peer may send all the same. The machine then waits, paused."""
    stream = tmp_path / "stream"
    with Vm(VIRT, "-S -nodefaults") as source:
        source.zmp("migrate", uri=f"exec:cat > {stream}.part && mv {stream}.part {stream}")
        assert wait_status(source, {"completed", "failed"})["status"] == "completed"
    wait_until(stream.exists, "the stream was never written", timeout=20)
    whole = stream.read_bytes()
    stored = b"prelaunch\0"  # in a buffer of 100 bytes, the rest of them zeros too
    assert whole.count(stored) == 1
    sent = tmp_path / "sent"
    for state in ("debug", "save-vm", "restore-vm", "prelaunch"):
        sent.write_bytes(whole.replace(stored, state.encode().ljust(len(stored), b"\0")))
        with Vm(VIRT, f"-S -nodefaults -incoming 'exec:cat {sent}'") as destination:
            wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", "the load never ended")
            wanted = "prelaunch" if state == "prelaunch" else "paused"
            assert destination.zmp("query-status")["status"] == wanted, (state, destination.output[-2000:])
            destination.zmp("cont")
            assert destination.zmp("query-status")["status"] == "running"


def test_a_load_whose_peer_goes_away_says_why(tmp_path):
    stream = tmp_path / "stream"
    with Vm(VIRT, "-S -nodefaults") as source:
        source.zmp("migrate", uri=f"exec:cat > {stream}.part && mv {stream}.part {stream}")
        assert wait_status(source, {"completed", "failed"})["status"] == "completed"
    wait_until(stream.exists, "the stream was never written", timeout=20)
    whole = stream.read_bytes()
    half = whole[:len(whole) // 2]
    # The last device section ends with its footer, the end of the devices and the description that follows them.
    footer = whole.index(b'{"page_size"') - 5 - 1 - 5
    assert whole[footer] == 0x7E, whole[footer - 8:footer + 12]
    # A peer that sends half the stream and ends its side of the connection, one that resets the connection once
    # the load has begun, and one that ends where a footer is due: the destination fails with the cause, not with
    # what the zeros after it look like.
    eof = "Unexpected end-of-file before all data were read"
    for data, reset, cause in [(half, False, eof), (half, True, "Unable to read from socket: Connection reset by peer"),
                               (whole[:footer], False, eof)]:
        with Vm(VIRT, "-S -nodefaults -incoming defer") as destination:
            destination.zmp("migrate-incoming", uri=INCOMING)
            host, port = incoming_uri(destination).split(":")[1:]
            peer = socket.create_connection((host, int(port)))
            try:
                peer.sendall(data)
                if reset:
                    wait_status(destination, {"active"})
                    peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    peer.close()
                else:
                    peer.shutdown(socket.SHUT_WR)
                assert destination.wait() == 1
            finally:
                peer.close()
            assert f"load of migration failed: {cause}\n" in destination.output, (reset, destination.output[-2000:])
            if data is not half:
                assert f"check_section_footer: Read section footer failed: -5 ({cause})\n" in destination.output, \
                    destination.output[-2000:]


def test_human_monitor_commands():
    with Vm(VIRT, "-S") as vm:
        info = vm.zmp.human("info migrate")
        assert info.startswith("globals:\nstore-global-state: on\n") and "Migration status" not in info
        assert vm.zmp.human("migrate_set_parameter max-bandwidth 32") == ""
        assert vm.zmp.human("migrate_set_parameter xbzrle-cache-size 128M") == ""
        params = vm.zmp.human("info migrate_parameters")
        assert "max-bandwidth: 33554432 bytes/second\n" in params and "xbzrle-cache-size: 134217728 bytes\n" in params
        assert "zlib" not in params.replace("multifd-compression: none", "")
        assert "invalid parameter value: bogus" in vm.zmp.human("migrate_set_parameter bogus 1")
        assert vm.zmp.human("migrate_set_parameter compress-level 300").startswith("Error: ")
        assert "only be set through ZMP" in vm.zmp.human("migrate_set_parameter block-bitmap-mapping x")
        assert vm.zmp.human("migrate_set_capability events on") == ""
        assert "events: on\n" in vm.zmp.human("info migrate_capabilities")
        assert "Migration not in expected state: none" in vm.zmp.human("migrate_continue pre-switchover")
        assert "Parameter 'uri' expects a valid migration protocol" in vm.zmp.human("migrate nowhere:1")
        assert "Migration status: failed\n" in vm.zmp.human("info migrate")
        # This system has no SPICE display to hand the destination to.
        assert vm.zmp.human("client_migrate_info vnc host 5900") == "Error: Parameter 'protocol' expects 'spice'\n"
        assert vm.zmp.human("client_migrate_info spice host 5900") == "Error: SPICE is not in use\n"
