"""The kernel's vhost-net serving a guest's card behind tap, where the host has it; where it has not, a tap that
asks for it goes on without it, unless it insists."""

import os
import shlex
import subprocess

import pytest

from harness.vm import ZOVA
from system.test_virtio_net import BOARD, card, tap_guest

needs_tap = pytest.mark.skipif(os.geteuid() != 0 or not os.path.exists("/dev/net/tun"),
                               reason="needs root and /dev/net/tun")


@pytest.fixture
def netns():
    from system.test_net_tap import Namespace
    namespace = Namespace()
    yield namespace
    namespace.close()


@needs_tap
@pytest.mark.skipif(not os.path.exists("/dev/vhost-net"), reason="the host has no /dev/vhost-net")
def test_the_kernel_serves_the_card(netns):
    vm = tap_guest(netns, tap=",vhost=on,vhostforce=on")
    try:
        assert " 0% packet loss" in vm.run("ping -c 3 -W 10 10.0.4.1", timeout=60)
        (device,) = [d for d in vm.zmp("x-query-virtio") if d["name"] == "virtio-net"]
        assert vm.zmp("x-query-virtio-status", path=device["path"])["vhost-started"] is True
    finally:
        vm.close()


@needs_tap
@pytest.mark.skipif(os.path.exists("/dev/vhost-net"), reason="the host has /dev/vhost-net")
def test_without_the_kernel_device(netns):
    # Asked for, the data path stays in zova with a warning; insisted on, the back end is refused.
    vm = tap_guest(netns, tap=",vhost=on")
    try:
        assert " 0% packet loss" in vm.run("ping -c 3 -W 10 10.0.4.1", timeout=60)
        assert "tap: open vhost char device failed" in vm.output
    finally:
        vm.close()
    result = subprocess.run([*netns.prefix, str(ZOVA), *shlex.split(BOARD), "-display", "none", "-nodefaults",
                             "-netdev", "tap,id=n0,ifname=zt1,script=no,downscript=no,vhost=on,vhostforce=on",
                             *shlex.split(card("52:54:00:12:00:22"))],
                            capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert result.returncode != 0 and "tap: open vhost char device failed" in result.stderr, result.stderr


@pytest.mark.parametrize("options, message", [
    ("", "vhost-vdpa: neither vhostdev= nor vhostfd= was specified"),
    (",vhostdev=/dev/null,vhostfd=3", "vhost-vdpa: vhostdev= and vhostfd= are mutually exclusive"),
    (",vhostdev=/nonexistent/vhost-vdpa-0", "Could not open '/nonexistent/vhost-vdpa-0'"),
    # Not a vDPA device: it cannot tell its features.
    (",vhostdev=/dev/null", "Fail to query features from vhost-vDPA device"),
])
def test_vdpa_options_are_checked(options, message):
    from harness.vm import run_zova
    result = run_zova("-M virt -display none -nodefaults", f"-netdev vhost-vdpa,id=n0{options}")
    assert result.returncode != 0 and message in result.stderr, result.stderr
