"""The USB bus as users meet it: which port a device gets, the automatic hub, speeds, hub depth, the legacy
-usbdevice names and the monitor listing."""

import re

import pytest

from harness import run_zova

BASE = "-M virt -cpu cortex-a57 -m 256M -nodefaults -display none"


def listing(vm):
    return vm.zmp("x-query-usb")["human-readable-text"]


def test_without_a_bus_the_listing_fails(launch):
    vm = launch(BASE)
    reply = vm.zmp.request({"execute": "x-query-usb"})
    assert reply["error"]["desc"] == "USB support not enabled"
    assert "USB support not enabled" in vm.zmp("human-monitor-command", **{"command-line": "info usb"})


def test_an_empty_bus_lists_nothing(launch):
    vm = launch(f"{BASE} -device zova-xhci")
    assert listing(vm) == ""


def test_the_last_free_port_goes_to_a_hub(launch):
    # Four root ports of each kind share four port records: the fourth device finds one free port and a hub
    # takes it first.
    vm = launch(f"{BASE} -device zova-xhci,p2=4,p3=4 " + " ".join(f"-device usb-mouse,id=m{i}" for i in range(4)))
    text = listing(vm)
    assert re.search(r"Port 4, Speed 12 Mb/s, Product ZOVA USB Hub\n", text), text
    assert re.search(r"Port 4\.1, Speed 12 Mb/s, Product ZOVA USB Mouse, ID: m3\n", text), text


@pytest.mark.parametrize("arguments, message", [
    ("-device usb-hub -device usb-kbd,port=1.9", "usb port 1.9 (bus usb-bus.0) not found (in use?)"),
    ("-device usb-kbd,port=1 -device usb-mouse,port=1", "usb port 1 (bus usb-bus.0) not found (in use?)"),
    ("-device usb-hub,ports=9", "num_ports (9) out of range (1..8)"),
    ("-device usb-hub,ports=0", "num_ports (0) out of range (1..8)"),
    ("-device usb-kbd,usb_version=3", "Invalid usb version 3 for usb hid device"),
    # A high-speed-only port takes no full-speed device.
    ("-device usb-hub -device usb-hub,port=1.1 -device usb-hub,port=1.1.1 -device usb-hub,port=1.1.1.1"
     " -device usb-hub,port=1.1.1.1.1 -device usb-hub,port=1.1.1.1.1.1", "usb hub chain too deep"),
    ("-device usb-storage", "drive property not set"),
    ("-device usb-serial", "Property chardev is required"),
    ("-device u2f-passthru", "u2f-passthru: Missing hidraw"),
    ("-device u2f-passthru,hidraw=/nonexistent/hidraw0", "u2f-passthru: Failed to open /nonexistent/hidraw0"),
    # A node that answers no report-descriptor request is no U2F key.
    ("-device u2f-passthru,hidraw=/dev/null", "u2f-passthru: Passed hidraw does not represent a U2F HID device"),
    # Attaching needs the port that realizing gives.
    ("-drive if=none,id=d,format=raw,file=null-co:// -device usb-bot,drive=d,attached=on",
     "a USB device is attached only once it is realized"),
])
def test_refused_devices_name_the_reason(arguments, message):
    result = run_zova(f"{BASE} -device zova-xhci {arguments}")
    assert result.returncode == 1
    assert message in result.stderr, result.stderr


def test_a_full_speed_device_does_not_fit_a_superspeed_only_controller():
    result = run_zova(f"{BASE} -device zova-xhci,p2=0,p3=2 -device usb-kbd,usb_version=1")
    assert result.returncode == 1
    assert ('Warning: speed mismatch trying to attach usb device "ZOVA USB Keyboard" (full speed) to bus '
            '"usb-bus.0", port "1" (super speed)') in result.stderr, result.stderr


@pytest.mark.parametrize("arguments, messages", [
    # The names are looked up before the bus: the board makes no controller here.
    ("-usbdevice mouse:foo", ["usbdevice parameters are not supported anymore",
                              "could not add USB device 'mouse:foo'"]),
    ("-usbdevice nothing", ["could not add USB device 'nothing'"]),
    ("-usbdevice tablet", ["Error: no usb bus to attach usbdevice tablet, please try -machine usb=on and check "
                           "that the machine model supports USB", "could not add USB device 'tablet'"]),
])
def test_legacy_names_that_fail(arguments, messages):
    result = run_zova(f"{BASE} {arguments}")
    assert result.returncode == 1
    for message in messages:
        assert message in result.stderr, result.stderr


def test_pcap_that_cannot_be_opened_undoes_the_device(tmp_path):
    result = run_zova(f"{BASE} -device zova-xhci -device usb-kbd,pcap={tmp_path}/missing/kbd.pcap")
    assert result.returncode == 1
    assert f"open {tmp_path}/missing/kbd.pcap failed" in result.stderr


def test_unplugging_frees_the_port(launch):
    vm = launch(f"{BASE} -device zova-xhci -device usb-kbd,id=k,port=2")
    vm.zmp("device_del", id="k")
    assert listing(vm) == ""
    vm.zmp("device_add", driver="usb-mouse", id="m", port="2")
    assert "Port 2, Speed 480 Mb/s, Product ZOVA USB Mouse, ID: m\n" in listing(vm)


def test_an_unplugged_controller_takes_its_bus_and_devices_with_it(launch):
    # Paused, so that nothing but the unplug has to end before the controller goes.
    vm = launch(f"{BASE} -S -device pcie-root-port,id=rp,chassis=1")
    vm.zmp("device_add", driver="zova-xhci", id="x", bus="rp")
    vm.zmp("device_add", driver="usb-kbd", id="k", bus="x.0")
    vm.zmp("device_del", id="x")
    vm.zmp.wait_event("DEVICE_DELETED", device="x", timeout=60)
    reply = vm.zmp.request({"execute": "x-query-usb"})
    assert reply["error"]["desc"] == "USB support not enabled"


def test_a_device_line_printed_during_a_human_command_reaches_that_monitor(launch):
    vm = launch(f"{BASE} -audiodev none,id=snd -device zova-xhci")

    def hmp(line):
        return vm.zmp("human-monitor-command", **{"command-line": line})

    hmp("device_add usb-audio,id=a,audiodev=snd,debug=1")
    assert hmp("device_del a") == "usb-audio: destroy\r\nusb-audio: set interface 0\r\n"
    assert "usb-audio" not in vm.output
