"""Programs built by the cross compiler, run on the empty board, print what their host builds print.

Each program is built at -O0 and -O3, and some for more than one architecture level, so that the compiler picks
different instructions for the same source. The board has no console: console.c keeps the output in memory, and the
test reads it through the monitor once the program has turned the machine off."""

import shutil
import subprocess
from pathlib import Path

import pytest
from harness import LinuxVm, Vm, build_guest, guest_image, run_on_host
from harness.guests import build_assembly, check_regions, run_until_power_off
from harness.vm import run_zova

pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")

LOAD_ADDRESS = 0x100000
# (program, what the guest build adds to the common flags)
BUILDS = [
    ("integer.c", []),
    ("float.c", []),
    ("vector.c", []),
    ("vector.c", ["-march=armv8.4-a+fp16"]),
    ("atomic.c", ["-march=armv8-a"]),
    ("atomic.c", ["-march=armv8.1-a"]),
    ("crypto.c", ["-march=armv8.2-a+crypto+sha3"]),
]


def symbol(program, name):
    for line in subprocess.run(["aarch64-linux-gnu-nm", program], capture_output=True, text=True,
                               check=True).stdout.splitlines():
        address, _, found = line.split()
        if found == name:
            return int(address, 16)
    raise AssertionError(f"{program} has no {name}")


def sized_symbol(program, name):
    """The address and the size of a function."""
    for line in subprocess.run(["aarch64-linux-gnu-nm", "-S", program], capture_output=True, text=True,
                               check=True).stdout.splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[3] == name:
            return int(fields[0], 16), int(fields[1], 16)
    raise AssertionError(f"{program} has no {name}")


def run_on_board(tmp_path, program, cpu="max", accel="tcg", events=()):
    """What the program printed, and the status that it ended with. The trace of `events` goes to tmp_path/trace."""
    # The CPU starts once the monitor is there to see the program's end.
    with Vm("-M none -m 64M -nodefaults -no-shutdown -S", f"-accel {accel}", f"-cpu {cpu},psci-conduit=1",
            f"-device loader,file={program},cpu-num=0", *(f"-trace {event}" for event in events)) as vm:
        vm.zmp("cont")
        vm.zmp.wait_event("SHUTDOWN")
        if events:
            (tmp_path / "trace").write_text(vm.output)
        dump = tmp_path / "console"
        size_at, status_at, output_at = (symbol(program, name) for name in
                                         ("console_size", "console_status", "console_output"))
        vm.zmp("pmemsave", val=size_at, size=8, filename=str(dump))
        size = int.from_bytes(dump.read_bytes(), "little")
        vm.zmp("pmemsave", val=status_at, size=4, filename=str(dump))
        status = int.from_bytes(dump.read_bytes(), "little", signed=True)
        vm.zmp("pmemsave", val=output_at, size=max(size, 1), filename=str(dump))
        return dump.read_bytes()[:size].decode(), status


@pytest.mark.parametrize("optimization", ["-O0", "-O3"])
@pytest.mark.parametrize("source, flags", BUILDS, ids=[" ".join([source, *flags]) for source, flags in BUILDS])
def test_program_prints_what_its_host_build_prints(tmp_path, source, flags, optimization):
    expected = run_on_host(f"a64/{source}")
    program = build_guest(tmp_path, f"a64/{source}", "a64/console.c", flags=[optimization, *flags],
                          base=LOAD_ADDRESS)
    output, status = run_on_board(tmp_path, program)
    assert status == 0, output[-4000:]
    assert output == expected


def test_traps_and_lane_loads_at_the_edges(tmp_path):
    """edges.S checks itself: the machine goes off only when every check passed."""
    program = build_assembly(tmp_path, Path(__file__).parent / "edges.S")
    run_until_power_off(program, "max,sve-max-vq=4")


@pytest.mark.parametrize("model", ["max", "cortex-a57"])
def test_ordered_exclusive_and_atomic_accesses_are_aligned_as_lse2_and_sctlr_naa_say(tmp_path, model):
    """ordered.S checks itself: the machine goes off only when every check passed."""
    run_until_power_off(build_assembly(tmp_path, Path(__file__).parent / "ordered.S"), model)


@pytest.mark.parametrize("model", ["max", "cortex-a57"])
def test_el1_sees_the_identification_and_status_that_el2_gives_it(tmp_path, model):
    """el2_views.S checks itself: the machine goes off only when every check passed."""
    run_until_power_off(build_assembly(tmp_path, Path(__file__).parent / "el2_views.S"), model)


@pytest.mark.parametrize("model", ["max", "cortex-a57"])
def test_registers_that_keep_nothing_read_as_zero(tmp_path, model):
    program = build_assembly(tmp_path, Path(__file__).parent / "read_as_zero.S")
    result = run_zova(f"-M none -cpu {model} -m 16M -nodefaults -display none -semihosting",
                      f"-device loader,file={program},cpu-num=0", timeout=30)
    assert result.returncode == 0, f"step {result.returncode} failed\n" + result.stdout + result.stderr


@pytest.mark.parametrize("model", ["a64fx", "cortex-a57"])
@pytest.mark.parametrize("gic", [2, 3])
def test_the_gic_system_registers_are_announced_only_behind_a_gicv3(tmp_path, model, gic):
    """gic_field.S checks itself: the machine goes off only when every check passed. a64fx is the model whose own
    identification claims the interface."""
    program = build_assembly(tmp_path, Path(__file__).parent / "gic_field.S", base=0x40100000,
                             flags=[f"-DHAVE_GIC_SYSREGS={int(gic == 3)}"])
    run_until_power_off(program, model, machine=f"-M virt,secure=on,gic-version={gic} -m 64M")


def test_atomic_accesses_are_aligned_alike_where_other_vcpus_may_run(tmp_path):
    """The same checks in blocks translated for vCPUs that run side by side, whose atomic operations are the host's
    own (a second possible CPU makes them so): a misaligned read-modify-write faults as its read, as it does in a
    serial block."""
    program = build_assembly(tmp_path, Path(__file__).parent / "ordered.S", base=0x40100000)
    run_until_power_off(program, "max", machine="-M virt,secure=on,virtualization=on -smp 1,maxcpus=2 -m 64M")


@pytest.mark.parametrize("cpu, accel", [("cortex-a57", "tcg"), ("max", "tcg"), ("cortex-a57", "tcg,region-threshold=8")])
def test_double_precision_flags_do_not_depend_on_an_earlier_inexact_result(tmp_path, cpu, accel):
    """float_flags.c checks itself, in every rounding mode, on the operands at the edges of the format, in blocks and
    in the regions of the second tier. The blocks of its runs beyond the windows are translated again to test their
    results, and it checks them before and after."""
    program = build_guest(tmp_path, "a64/float_flags.c", "a64/console.c", flags=["-O2"], base=LOAD_ADDRESS)
    in_regions = "region-threshold" in accel
    output, status = run_on_board(tmp_path, program, cpu, accel,
                                  events=["variant_form", *(["region_form"] if in_regions else [])])
    assert status == 0, output[-4000:]
    assert output.endswith(" differ\n") and ", 0 differ" in output, output[-4000:]
    start, size = sized_symbol(program, "beyond_the_windows")
    trace = (tmp_path / "trace").read_text()
    # pc and the variant's bits: 1 tests the results.
    formed = [(int(line.split(" pc:")[1].split()[0], 16), int(line.split(" bits:")[1], 16))
              for line in trace.splitlines() if line.startswith("variant_form")]
    assert any(start <= pc < start + size and bits & 1 for pc, bits in formed), formed
    if in_regions:
        # The checks' loops, and the runs beyond the windows that they call, ran in regions.
        main_start, main_size = sized_symbol(program, "main")
        check_regions(trace, [(main_start, main_start + main_size), (start, start + size)])


@pytest.mark.parametrize("cpu", ["cortex-a57", "max"])
def test_narrowing_shifts_and_conversions_from_integers_give_their_known_results(tmp_path, cpu):
    """narrow_convert.c checks itself against a table of results."""
    program = build_guest(tmp_path, "a64/narrow_convert.c", "a64/console.c", flags=["-O2"], base=LOAD_ADDRESS)
    output, status = run_on_board(tmp_path, program, cpu)
    assert status == 0, output[-4000:]
    assert output == "0 differ\n", output[-4000:]


# The arm64 kernel's drivers that use the cryptographic extensions that max announces, and some of the algorithms
# they register: each passes the kernel's own self-test as it registers.
CRYPTO_MODULES = ["sha1-ce", "sha2-ce", "sha512-ce", "sha3-ce", "aes-ce-cipher", "aes-ce-blk", "aes-neon-bs",
                  "aes-ce-ccm", "ghash-ce", "polyval-ce", "crct10dif-ce", "chacha-neon", "poly1305-neon"]
CRYPTO_DRIVERS = ["sha1-ce", "sha256-ce", "sha512-ce", "sha3-256-ce", "aes-ce", "xts-aes-ce", "ctr-aes-neonbs",
                  "ccm-aes-ce", "gcm-aes-ce", "polyval-ce", "crct10dif-arm64-ce", "chacha20-neon", "poly1305-neon"]


def test_the_kernels_drivers_for_the_cryptographic_extensions_pass_their_self_tests():
    with LinuxVm("-M virt -cpu max -m 1G", image=guest_image(modules=CRYPTO_MODULES)) as vm:
        tested = dict(line.split() for line in vm.run(
            "awk '/^driver/ { driver = $3 } /^selftest/ { print driver, $3 }' /proc/crypto | sort -u").splitlines())
        assert {driver: tested.get(driver) for driver in CRYPTO_DRIVERS} == dict.fromkeys(CRYPTO_DRIVERS, "passed")
        assert all(result in ("passed", "unknown") for result in tested.values()), tested
