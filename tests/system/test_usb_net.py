"""usb-net under Debian's cdc_ether and rndis_host drivers: two guests joined by a datagram back end on loopback,
one driving the adapter as CDC Ethernet and one as RNDIS, bring their links up, ping each other and copy a file
intact."""


from harness.guests import LinuxVm, guest_image
from system.test_net import LOOPBACK, free_udp_port, start_with_free_ports
from system.test_virtio_net import copy_file

BOARD = "-M virt -cpu cortex-a57 -m 512M"
MODULES = ["xhci_pci", "cdc_ether", "rndis_host"]


def usb_net_interface(vm):
    """The name of the guest's interface on the adapter, once it is there."""
    vm.run_until("ls /sys/bus/usb/drivers/*/*:*/net 2>/dev/null | grep -q .", "the adapter's interface never came")
    return vm.run("ls /sys/bus/usb/drivers/*/*:*/net | grep -v : | head -1")


def test_cdc_and_rndis_guests_ping_and_copy_a_file():
    image = guest_image(modules=MODULES)

    def make():
        ports = free_udp_port(), free_udp_port()
        vms = []
        try:
            for mine, theirs, mac in ((ports[0], ports[1], "52:54:00:12:00:31"),
                                      (ports[1], ports[0], "52:54:00:12:00:32")):
                vms.append(LinuxVm(BOARD, f"-netdev dgram,id=n0,local.type=inet,local.host={LOOPBACK},"
                                   f"local.port={mine},remote.type=inet,remote.host={LOOPBACK},remote.port={theirs}",
                                   f"-device zova-xhci -device usb-net,netdev=n0,mac={mac}", image=image))
            return vms
        except BaseException:
            for vm in vms:
                vm.close()
            raise

    first, second = start_with_free_ports(make)
    try:
        cdc = usb_net_interface(first)
        assert first.run(f"basename $(readlink /sys/class/net/{cdc}/device/driver)") == "cdc_ether"
        # The adapter's own address: 0x40 and the last five bytes of "mac".
        assert first.run(f"cat /sys/class/net/{cdc}/address") == "40:54:00:12:00:31"
        # The second guest moves the adapter to its RNDIS configuration.
        usb_net_interface(second)
        second.run("for d in /sys/bus/usb/devices/*; do [ \"$(cat $d/idProduct 2>/dev/null)\" = a4a2 ] &&"
                   " echo 2 > $d/bConfigurationValue; done; true")
        second.run_until("ls /sys/bus/usb/drivers/rndis_host/*:*/net 2>/dev/null | grep -q .",
                         "the RNDIS interface never came")
        rndis = second.run("ls /sys/bus/usb/drivers/rndis_host/*:*/net | grep -v : | head -1")
        assert rndis
        first.run(f"ip addr add 10.0.6.1/24 dev {cdc} && ip link set {cdc} up")
        second.run(f"ip addr add 10.0.6.2/24 dev {rndis} && ip link set {rndis} up")
        assert " 0% packet loss" in first.run("ping -c 3 -W 10 10.0.6.2", timeout=60)
        sent, received = copy_file(first, second, "10.0.6.2", 1)
        assert sent == received
        sent, received = copy_file(second, first, "10.0.6.1", 1)
        assert sent == received
    finally:
        first.close()
        second.close()
