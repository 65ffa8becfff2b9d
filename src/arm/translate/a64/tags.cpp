// A64 loads and stores of allocation tags. None of them is tag checked. With tag access disabled, tags read as zero
// and writes to them are lost, but the addresses still fault.

#include "arm/helpers/a64.h"
#include "arm/helpers/mte.h"
#include "arm/translate/a64/translate_a64.h"

namespace zova {
namespace {

#include "arm/translate/a64/tags.records.inc"

// The mask `-bytes` clears the low bits only for a power of two: 0x1234 with 16 gives 0x1230. The
// result goes to a new temporary because `addr` can be a guest register's own global, which must
// keep its value.
TCGv_i64 align_down(TCGv_i64 addr, int bytes) {
    const TCGv_i64 aligned = tcg_temp_new_i64();
    tcg_gen_andi_i64(aligned, addr, -bytes);
    return aligned;
}

void gen_zero_granules(const DisasContext* s, TCGv_i64 start, int granules) {
    const TCGv_i64 addr = tcg_temp_new_i64();
    for (int offset = 0; offset < granules * TAG_GRANULE; offset += 8) {
        // Each address is computed afresh from `start`, which stays intact for the caller's
        // writeback. Only the first store asks for 16-byte alignment: the store at offset 8 could
        // never meet it, and once `start` is aligned the later ones need no check.
        tcg_gen_addi_i64(addr, start, offset);
        tcg_gen_zova_st_i64(tcg_constant_i64(0), addr, get_mem_index(s), offset == 0 ? MO_64 | MO_ALIGN_16 : MO_64);
    }
}

/// STG, STZG, ST2G and STZ2G.
bool trans_STG(DisasContext* s, const Granules& a) {
    const IndexedAddress address = gen_indexed_address(a.rn, a.indexing, a.offset);
    gen_store_tag(s, address.addr, a64_reg_or_sp(a.rt), a.pair);
    if (a.zero_data) {
        gen_zero_granules(s, address.addr, a.pair ? 2 : 1);
    }
    // The base register changes last, so a store that faults leaves it as it was, and the tag
    // comes from the old value where `rt` and `rn` are the same register.
    gen_writeback(address);
    return true;
}

bool trans_LDG(DisasContext* s, const Granules& a) {
    const TCGv_i64 addr = align_down(gen_indexed_address(a.rn, OFFSET, a.offset).addr, TAG_GRANULE);
    const TCGv_i64 pointer = a64_reg_or_zero(a.rt);
    if (s->ata) {
        gen_helper_ldg(pointer, cpu_env, addr, pointer);
    } else {
        gen_probe_access(s, addr, MMU_DATA_LOAD);
        // A tag of zero replaces the one in the pointer, and the other bits stay. The probe comes
        // first, so a fault leaves the register unchanged.
        tcg_gen_andi_i64(pointer, pointer, ~ADDRESS_TAG.mask());
    }
    return true;
}

bool trans_STZGM(DisasContext* s, const Block& a) {
    const TCGv_i64 addr = a64_reg_or_sp(a.rn);
    if (s->ata) {
        gen_helper_stzgm_tags(cpu_env, addr, a64_reg_or_zero(a.rt));
    }
    // The data is zeroed whether or not tags are accessible. The block size is kept as a power of
    // two of words: 4 means 4 << 4, or 64 bytes.
    gen_helper_dc_zva(cpu_env, align_down(addr, 4 << s->dcz_blocksize));
    return true;
}

bool trans_STGM(DisasContext* s, const Block& a) {
    const TCGv_i64 addr = a64_reg_or_sp(a.rn);
    if (s->ata) {
        gen_helper_stgm(cpu_env, addr, a64_reg_or_zero(a.rt));
    } else {
        gen_probe_access(s, align_down(addr, TAG_BLOCK_SIZE), MMU_DATA_STORE, TAG_BLOCK_SIZE);
    }
    return true;
}

bool trans_LDGM(DisasContext* s, const Block& a) {
    const TCGv_i64 addr = a64_reg_or_sp(a.rn);
    if (s->ata) {
        gen_helper_ldgm(a64_reg_or_zero(a.rt), cpu_env, addr);
    } else {
        gen_probe_access(s, align_down(addr, TAG_BLOCK_SIZE), MMU_DATA_LOAD, TAG_BLOCK_SIZE);
        tcg_gen_movi_i64(a64_reg_or_zero(a.rt), 0);
    }
    return true;
}

}  // namespace

#include "arm/translate/a64/tags.decode.inc"

}  // namespace zova
