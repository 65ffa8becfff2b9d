"""Page tables of one and two stages, their faults, the update of descriptors and debug exceptions, in bare-metal
programs on the empty board.

Each program ends the emulator through PSCI when all its checks passed, and otherwise only switches its CPU off."""

import shutil
import struct
from pathlib import Path

import pytest
from harness.guests import (build_assembly, build_guest, check_in_regions, check_reached, in_regions, page,
                            run_until_power_off, span, symbols)
from harness.vm import run_zova

HERE = Path(__file__).parent
pytestmark = pytest.mark.skipif(not shutil.which("aarch64-linux-gnu-gcc"), reason="needs the cross compiler")


# The cortex-a57 has no hardware management of the access flag, so it runs the checks up to there.
def run_in_regions(program, model, options, regions=(), covers=(), reached=(), **keywords):
    """run_until_power_off, which also checks, where `options` turn the second tier on, that regions formed in each
    of `regions`, that one region covered each of `covers` (see check_in_regions) and that each of `reached` ran in a
    region (see check_reached)."""
    tracing = in_regions(options, regions, [*covers, *reached], logged=["int"])
    result = run_until_power_off(program, model, *options, *tracing, **keywords)
    if tracing:
        check_in_regions(result.stderr, regions, covers)
        check_reached(result.stderr, reached)
    return result


@pytest.mark.parametrize("model", ["cortex-a57", "max"])
def test_walks_faults_and_descriptor_updates(tmp_path, model):
    run_until_power_off(build_assembly(tmp_path, HERE / "aarch64.S", "armv8.3-a"), model)


@pytest.mark.parametrize("granule", [16, 64])
def test_walks_of_the_larger_granules(tmp_path, granule):
    program = build_assembly(tmp_path, HERE / "granules.S", "armv8.3-a", [f"-Wa,--defsym,GRANULE={granule}"])
    run_until_power_off(program, "max")


@pytest.mark.parametrize("model, options", [("cortex-a57", []), ("max", []),
                                            ("cortex-a57", ["-accel", "tcg,region-threshold=2"])])
def test_each_asid_sees_its_own_pages_after_invalidations(tmp_path, model, options):
    program = build_assembly(tmp_path, HERE / "asid.S", "armv8-a")
    # The code page that the two address spaces map to different code.
    run_in_regions(program, model, options, regions=[page(symbols(program)["VA_CODE"])])


# A page that a region's loop reads moves in the middle of the loop: its later rounds see the new page.
@pytest.mark.parametrize("options", [[], ["-accel", "tcg,region-threshold=2"], ["-accel", "tcg,region-threshold=50"]])
def test_a_loop_that_moves_its_page_and_flushes_its_entry_sees_the_new_page(tmp_path, options):
    program = build_assembly(tmp_path, HERE / "region_flush.S", "armv8.4-a")
    # Each loop's region holds its loads, the move's first instruction and the way round, whether or not the move ends
    # the region's code there.
    address = symbols(program)
    loops = [(address[f"flushing_round_{step}"], address[f"flushing_move_{step}"] + 4) for step in range(3, 9)]
    loops += [span(program, f"flushing_next_{step}", f"flushing_done_{step}") for step in range(3, 9)]
    run_in_regions(program, "max", options, covers=loops)


@pytest.mark.parametrize("model", ["cortex-a57", "max"])
def test_twelve_address_spaces_keep_their_entries_while_the_others_run(tmp_path, model):
    run_until_power_off(build_assembly(tmp_path, HERE / "spaces.S", "armv8-a"), model)


# Also with the code translated again as regions, whose loops run on past the changes of the tables and the TLB.
@pytest.mark.parametrize("options", [[], ["-icount", "shift=0"], ["-accel", "tcg,region-threshold=2"]])
def test_jumps_to_other_pages_follow_the_address_space_and_the_tables(tmp_path, options):
    program = build_assembly(tmp_path, HERE / "cross_page.S", "armv8-a")
    # The loop whose call through a register follows the tables.
    run_in_regions(program, "cortex-a57", options, covers=[span(program, "loop_x9_round", "fail")])


@pytest.mark.parametrize("model", ["cortex-a57", "max"])
def test_each_half_of_a_pair_faults_and_is_watched_on_its_own(tmp_path, model):
    run_until_power_off(build_assembly(tmp_path, HERE / "pairs.S", "armv8-a"), model)


# Also with instructions counted, and with the code translated again as regions, whose loops hold the pairs' values
# across their rounds.
@pytest.mark.parametrize("model, options", [("cortex-a57", []), ("max", []), ("cortex-a57", ["-icount", "shift=0"]),
                                            ("cortex-a57", ["-accel", "tcg,region-threshold=2"])])
def test_a_pair_across_a_page_edge_takes_each_half_from_its_own_page_and_faults_before_storing(tmp_path, model,
                                                                                              options):
    program = build_assembly(tmp_path, HERE / "pair_edges.S", "armv8-a", base=0x40100000)
    # Each loop of three rounds of an access.
    address = symbols(program)
    loops = [(start, address[name.replace("thrice_", "thrice_done_")]) for name, start in address.items()
             if name.startswith("thrice_") and not name.startswith("thrice_done_")]
    run_in_regions(program, model, options, reached=loops, machine="-M virt,secure=on,virtualization=on -m 64M")


@pytest.mark.parametrize("options", [[], ["-icount", "shift=0"], ["-accel", "tcg,region-threshold=2"]])
def test_each_access_of_a_run_through_one_base_faults_and_is_watched_on_its_own(tmp_path, options):
    program = build_assembly(tmp_path, HERE / "runs.S", "armv8-a")
    # The loop whose branch leaves before its accesses every other round, which runs on into the next page.
    run_in_regions(program, "cortex-a57", options, regions=[span(program, "branch_loop", "branch_loop_done")])


def test_a_load_after_a_command_to_the_flash_reads_the_device(tmp_path):
    program = build_guest(tmp_path, "mmu/flash_command.c")
    flash = tmp_path / "flash1.img"  # the first would be taken for firmware
    flash.write_bytes(b"\x11" * (64 << 20))
    result = run_zova("-M virt -cpu cortex-a57 -m 256M -nodefaults -display none", f"-kernel {program}",
                      f"-drive if=pflash,unit=1,format=raw,file={flash}",
                      "-semihosting-config enable=on,target=native", timeout=30)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert "flash command checked" in result.stdout + result.stderr


def test_a_write_of_sctlr_that_changes_only_pointer_authentication_keeps_the_tlb(tmp_path):
    run_until_power_off(build_assembly(tmp_path, HERE / "controls.S", "armv8.3-a"), "max")


@pytest.mark.parametrize("vq", [1, 2, 3, 4, 16], ids=["128", "256", "384", "512", "2048"])
def test_sve_byte_accesses_touch_only_their_active_bytes(tmp_path, vq):
    run_until_power_off(build_assembly(tmp_path, HERE / "sve_bytes.S"), f"max,sve-max-vq={vq}")


def test_pointer_authentication_follows_the_controls_of_the_current_regime(tmp_path):
    run_until_power_off(build_assembly(tmp_path, HERE / "pauth_regimes.S", "armv8.3-a"), "max")


def test_guarded_pages_check_where_calls_land(tmp_path):
    run_until_power_off(build_assembly(tmp_path, HERE / "guarded.S", "armv8.5-a"), "max")


def test_two_stages_pointer_authentication_trap_and_debug_exceptions(tmp_path):
    run_until_power_off(build_assembly(tmp_path, HERE / "two_stage.S", "armv8.3-a"), "max")


def test_secure_stage_2_walks_each_ipa_space_with_its_own_tables_into_the_space_its_controls_give(tmp_path):
    program = build_assembly(tmp_path, HERE / "secure_stage2.S", "armv8.4-a", base=0x40100000)
    run_until_power_off(program, "max", machine="-M virt,secure=on,virtualization=on -m 64M")


# An AArch32 EL1 under an AArch64 EL2: the syndromes of its loads' and stores' stage-2 aborts, as EL2 reads them.
def test_stage_2_aborts_of_an_aarch32_el1_report_the_access_to_el2(tmp_path):
    run_until_power_off(build_assembly(tmp_path, HERE / "aarch32_el1_stage2.S", "armv8-a"), "cortex-a57")


@pytest.mark.skipif(not shutil.which("arm-none-eabi-gcc"), reason="needs the bare-metal cross compiler")
@pytest.mark.parametrize("model", ["cortex-a15", "cortex-a7"])
def test_aarch32_short_and_long_descriptors(tmp_path, model):
    program = build_guest(tmp_path, "mmu/aarch32.c", arch="arm", flags=["-marm", "-march=armv7ve", "-mfloat-abi=soft"],
                          base=0x100000)
    result = run_zova(f"-M none -cpu {model} -m 16M -nodefaults -display none", f"-device loader,file={program},cpu-num=0",
                      "-semihosting-config enable=on,target=native", timeout=30)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert "aarch32 page tables checked" in result.stdout + result.stderr


def test_memory_tagging_with_the_boards_tag_memory(tmp_path):
    program = build_guest(tmp_path, "mmu/mte.c", flags=["-march=armv8.5-a+memtag"])
    result = run_zova("-M virt,mte=on -cpu max -m 256M -nodefaults -display none", f"-kernel {program}",
                      "-semihosting-config enable=on,target=native", timeout=30)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert "mte checks passed" in result.stdout + result.stderr


def test_a_flag_update_in_tables_of_the_flash_is_a_stage_1_fault(tmp_path):
    program = build_guest(tmp_path, "mmu/rom_tables.c")
    flash = tmp_path / "flash1.img"  # the first would be taken for firmware
    table = bytearray(64 << 20)
    for index, descriptor in [(0, 0x00000000 | 1 << 10 | 0 << 2 | 1),             # device, AF
                              (1, 0x40000000 | 1 << 10 | 3 << 8 | 1 << 2 | 1),  # normal, AF
                              (3, 0x40000000 | 3 << 8 | 1 << 2 | 1)]:            # normal, no AF
        struct.pack_into("<Q", table, 8 * index, descriptor)
    flash.write_bytes(table)
    result = run_zova("-M virt -cpu max -m 256M -nodefaults -display none", f"-kernel {program}",
                      f"-drive if=pflash,unit=1,format=raw,readonly=on,file={flash}",
                      "-semihosting-config enable=on,target=native", timeout=30)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert "rom tables checked" in result.stdout + result.stderr


def test_pointer_authentication_follows_its_enables_and_traps_as_they_change(tmp_path):
    run_until_power_off(build_assembly(tmp_path, HERE / "pauth_controls.S", "armv8.3-a"), "max")


def test_pointer_authentication_that_cannot_trap_takes_new_keys_and_faults_with_exact_state(tmp_path):
    run_until_power_off(build_assembly(tmp_path, HERE / "pauth_kept_state.S", "armv8.3-a"), "max")


def test_pointer_authentication_pairs_found_again_hold_only_under_their_own_keys_controls_and_level(tmp_path):
    run_until_power_off(build_assembly(tmp_path, HERE / "pauth_pairs.S", "armv8.3-a"), "max")
