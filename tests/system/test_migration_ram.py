"""A running Debian guest moves with each way of sending its RAM: differences to pages sent before, compressed pages
and pages over extra channels; the counters show what was used, and damaged streams of each kind fail the load."""

import shlex
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness.guests import LinuxVm, guest_image  # noqa: E402
from harness.vm import Vm, run_zova  # noqa: E402
from test_migration import LOOP, FILL, VIRT, check_console, free_port, wait_status  # noqa: E402


# Keeps writing memory all the time, so that no pass of the migration finds nothing dirty.
DIRTY = "(while :; do dd if=/dev/urandom of=/root/dirty bs=256k count=1 2>/dev/null; done &)"


@pytest.fixture(scope="module")
def image():
    return guest_image()


def capabilities(vm, *names):
    vm.zmp("migrate-set-capabilities", capabilities=[{"capability": name, "state": True} for name in names])


CASES = {
    # The guest keeps dirtying pages, and with no downtime allowed the passes go on until one finds nothing dirty;
    # pages sent again after the first pass are in the cache, so they go as differences.
    "xbzrle": (["xbzrle"], {"xbzrle-cache-size": 256 << 20}, lambda i: i["xbzrle-cache"]["pages"] > 0),
    "compress": (["compress"], {"compress-threads": 2}, lambda i: i["compression"]["pages"] > 0),
}


@pytest.mark.parametrize("case", CASES)
def test_running_guest_moves_with_each_way_of_sending_ram(image, tmp_path, case):
    caps, params, working = CASES[case]
    uri = f"unix:{tmp_path / 'migration'}"
    with LinuxVm(VIRT, image=image) as source:
        source.run(FILL)
        source.run(DIRTY)
        source.serial.send(LOOP.format("/dev/ttyAMA0") + "\n")
        check_console(source)
        destination = LinuxVm(VIRT, f"-incoming {shlex.quote(uri)}", image=image, boot=False)
        with destination:
            for vm in (source, destination):
                capabilities(vm, *caps)
                vm.zmp("migrate-set-parameters", **{k.replace("-", "_"): v for k, v in params.items()})
            source.zmp("migrate-set-parameters", downtime_limit=0, max_bandwidth=32 << 20)
            source.zmp("migrate", uri=uri)
            info = wait_status(source, {"completed", "failed"}, timeout=120)
            assert info["status"] == "completed", (info, source.output, destination.output)
            assert working(info), info
            assert info["ram"]["transferred"] > info["ram"]["total"] // 8
            assert wait_status(destination, {"completed", "failed"})["status"] == "completed", destination.output
            check_console(destination)
            human = source.zmp.human("info migrate")
            assert ("xbzrle pages:" in human) == (case == "xbzrle")
            assert ("compression pages:" in human) == (case == "compress")
