"""SVE under Debian's Linux with -cpu max: loads and stores beside an unmapped page fault only for their active
elements, first-fault and no-fault loads trim FFR instead, and the tag-checked forms check tags; a pair of Q registers
stored across the edge of an unmapped page stores nothing. The program runs at several vector lengths, which the kernel
gives each new process."""

import shutil
import subprocess
from pathlib import Path

import pytest

from harness.guests import LinuxVm, guest_image

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")

SOURCE = Path(__file__).parent / "sve" / "faults.c"


@pytest.fixture(scope="module")
def program(tmp_path_factory):
    binary = tmp_path_factory.mktemp("sve") / "sve-faults"
    subprocess.run(["aarch64-linux-gnu-gcc", "-O2", "-static", "-march=armv8.5-a+sve+memtag", "-o", binary, SOURCE],
                   check=True)
    return binary


def test_faults_and_tags_at_several_vector_lengths(program):
    image = guest_image(files={"/bin/sve-faults": program})
    with LinuxVm("-M virt,gic-version=3,mte=on -cpu max -smp 1 -m 1G", image=image) as vm:
        # The board gives the CPU tag memory, and so the kernel MTE, which the tag-checked forms need.
        assert "mte" in vm.run("grep -o ' mte ' /proc/cpuinfo || true")
        for length in (16, 48, 64, 256):
            vm.run(f"echo {length} > /proc/sys/abi/sve_default_vector_length")
            output = vm.run("/bin/sve-faults mte")
            lines = output.splitlines()
            assert lines and all(line.startswith("ok ") for line in lines), f"at {length} bytes:\n{output}"
            assert len(lines) == 39
