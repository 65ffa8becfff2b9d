"""Plugins built against the installed header, on bare-metal programs."""

import shutil
import subprocess
from pathlib import Path

import pytest
from harness.guests import build_assembly, run_until_power_off
from harness.vm import ZOVA, run_zova

HERE = Path(__file__).parent
pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")


def build_plugin(tmp_path, source):
    prefix = tmp_path / "installed"
    if not prefix.exists():
        subprocess.run(["cmake", "--install", Path(ZOVA).parent, "--prefix", prefix], check=True, capture_output=True)
    plugin = tmp_path / f"{Path(source).stem}.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-Wall", "-Werror", f"-I{prefix}/include", HERE / source, "-o", plugin],
                   check=True)
    return plugin


def test_sample_plugin_counts_instructions(tmp_path):
    plugin = build_plugin(tmp_path, "insn_count.c")
    program = build_assembly(tmp_path, HERE / "count.S")
    result = run_zova("-M none -cpu max,psci-conduit=1 -m 16M -nodefaults -display none -d plugin",
                      f"-plugin {plugin}", f"-device loader,file={program},cpu-num=0")
    assert result.returncode == 0, result.stderr[-3000:]
    assert "instructions: 2004\n" in result.stderr


def test_sample_plugin_counts_the_same_instructions_where_system_calls_enter_from_their_blocks(tmp_path):
    # A counted run takes its system calls from the main loop, any other from the blocks that make them, which go on
    # straight to their vectors' blocks: the blocks' callbacks count the same instructions either way.
    plugin = build_plugin(tmp_path, "insn_count.c")
    program = build_assembly(tmp_path, HERE.parent / "exceptions/svc_vector.S")
    counts = []
    for options in ("", "-icount shift=0"):
        result = run_zova("-M none -cpu max -m 16M -nodefaults -display none -d plugin", options,
                          "-semihosting-config enable=on,userspace=on", f"-plugin {plugin}",
                          f"-device loader,file={program},cpu-num=0")
        assert result.returncode == 0, result.stderr[-3000:]
        counts.append([line for line in result.stderr.splitlines() if line.startswith("instructions: ")])
    assert len(counts[0]) == 1 and counts[0] == counts[1], counts


def test_instrumented_code_translates_dc_zva(tmp_path):
    # Every instruction has a callback for its accesses.
    plugin = build_plugin(tmp_path, "addresses.c")
    program = build_assembly(tmp_path, HERE / "zva.S")
    result = run_zova("-M none -cpu max,psci-conduit=1 -m 16M -nodefaults -display none -d plugin",
                      f"-plugin {plugin}", f"-device loader,file={program},cpu-num=0")
    assert result.returncode == 0, result.stderr[-3000:]
    assert "loads 0 ram 0 io 0 device - mismatches 0\n" in result.stderr, result.stderr[-3000:]


def test_memory_accesses_carry_their_physical_addresses(tmp_path):
    # The program works in the second node's RAM, whose block is not the first, so that the block's own offset
    # would show in a wrong address.
    plugin = build_plugin(tmp_path, "addresses.c")
    program = build_assembly(tmp_path, HERE / "accesses.S", base=0x40080000)
    result = run_zova("-M virt -cpu max -m 128M -nodefaults -display none -d plugin -serial null",
                      "-object memory-backend-ram,id=m0,size=64M -object memory-backend-ram,id=m1,size=64M",
                      "-numa node,memdev=m0 -numa node,memdev=m1",
                      f"-plugin {plugin}", f"-kernel {program}")
    assert result.returncode == 0, result.stderr[-3000:]
    # The loop makes 100 stores and 100 loads, and the two literal loads add 2 more.
    assert "loads 102 ram 202 io 1 device pl011 mismatches 0\n" in result.stderr, result.stderr[-3000:]


# Observed or not, a pair whose second page faults stores nothing, and each fault is the one that the pair takes.
@pytest.mark.parametrize("model", ["cortex-a57", "max"])
def test_a_pair_across_a_faulting_page_edge_stores_nothing_while_a_plugin_sees_each_access(tmp_path, model):
    plugin = build_plugin(tmp_path, "addresses.c")
    program = build_assembly(tmp_path, HERE.parent / "mmu/pair_edges.S", "armv8-a", base=0x40100000)
    run_until_power_off(program, model, f"-plugin {plugin}", machine="-M virt,secure=on,virtualization=on -m 64M")


def test_a_plugin_sees_each_unit_of_a_pair_once_and_in_order(tmp_path):
    plugin = build_plugin(tmp_path, "stores.c")
    program = build_assembly(tmp_path, HERE / "pairs.S")
    result = run_zova("-M none -cpu max,psci-conduit=1 -m 16M -nodefaults -display none -d plugin",
                      f"-plugin {plugin}", f"-device loader,file={program},cpu-num=0")
    assert result.returncode == 0, result.stderr[-3000:]
    edge = 0x104000
    units = [(-32, 3), (-24, 3),                            # within a page
             (-8, 3), (0, 3), (-4, 2), (0, 2), (-8, 3), (0, 3),  # X, W and D registers across the edge
             (-8, 3), (0, 3),                               # a Q register, as two units
             (-24, 3), (-16, 3), (-8, 3), (0, 3)]           # two Q registers
    expected = [f"store {edge + offset:#x} {shift}" for offset, shift in units]
    assert [line for line in result.stderr.splitlines() if line.startswith("store ")] == expected, result.stderr[-3000:]
