"""Debian's SJA1000 driver on two Kvaser PCICANx cards that share one CAN bus: frames that can-utils sends on one
interface arrive on the other, standard, extended and remote."""

from harness.guests import LinuxVm, guest_image

BOARD = "-M virt -cpu cortex-a57 -m 512M"


def test_two_kvaser_cards_on_one_bus():
    image = guest_image(packages=["can-utils", "iproute2"], modules=["kvaser_pci", "can_raw"])
    with LinuxVm(BOARD, "-object can-bus,id=bus0", "-device kvaser_pci,canbus=bus0",
                 "-device kvaser_pci,canbus=bus0", image=image) as vm:
        assert vm.run("ls /sys/class/net | grep can").split() == ["can0", "can1"]
        # The shell prefers its own ip applet, which knows no CAN links.
        for link in ("can0", "can1"):
            vm.run(f"/bin/ip link set {link} type can bitrate 500000 && /bin/ip link set {link} up")
        vm.run("(candump -n 3 can1 > /tmp/dump &)")
        vm.run("until grep -q can1 /proc/net/can/rcvlist_all; do sleep 0.05; done")
        vm.run("cansend can0 123#DEADBEEF && cansend can0 12345678#0102 && cansend can0 7FF#R")
        vm.run("until [ $(wc -l < /tmp/dump) -ge 3 ]; do sleep 0.05; done")
        lines = [line.split() for line in vm.run("cat /tmp/dump").splitlines()]
        assert lines == [["can1", "123", "[4]", "DE", "AD", "BE", "EF"],
                         ["can1", "12345678", "[2]", "01", "02"],
                         ["can1", "7FF", "[0]", "remote", "request"]]
        # The sender's own interface counts what it sent, the other what it took.
        assert vm.run("cat /sys/class/net/can0/statistics/tx_packets") == "3"
        assert vm.run("cat /sys/class/net/can1/statistics/rx_packets") == "3"
