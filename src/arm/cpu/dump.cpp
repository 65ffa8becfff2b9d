// ELF core-dump notes of ARM CPUs, in the layouts that Linux core files use, and the dump's parameters.

#include "arm/cpu/dump.h"

#include <bit>
#include <cstring>
#include <vector>

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/cpu/fpscr.h"
#include "arm/cpu/psr.h"
#include "arm/cpu/vector_length.h"
#include "machine/cpu/cpu_list.h"

namespace zova {
namespace {

constexpr int EM_ARM = 40;
constexpr int EM_AARCH64 = 183;
constexpr int ELFCLASS32 = 1, ELFCLASS64 = 2;
constexpr int ELFDATA2LSB = 1, ELFDATA2MSB = 2;
constexpr uint32_t NT_PRSTATUS = 1, NT_PRFPREG = 2, NT_ARM_VFP = 0x400, NT_ARM_SVE = 0x405;

constexpr size_t NOTE_HEADER_SIZE = 20;  // three words and a name padded to eight bytes
constexpr size_t AARCH64_PRSTATUS_SIZE = 392;
constexpr size_t AARCH64_FPREGS_SIZE = 528;
constexpr size_t ARM_PRSTATUS_SIZE = 148;
constexpr size_t ARM_VFP_SIZE = 260;
constexpr uint16_t SVE_PT_REGS_SVE = 1;

bool dump_is_big_endian() {
    const CPU* first = first_cpu();
    return first && (static_cast<const ARMCPU*>(first)->env.sysregs.sctlr_el[1] & SCTLR_EE);
}

/// A note's bytes, in the dump's byte order.
class Note {
public:
    Note(const char* name, uint32_t type, size_t size) : big_(dump_is_big_endian()), data_(NOTE_HEADER_SIZE + size) {
        const size_t name_size = std::strlen(name) + 1;
        put(0, name_size, 4);
        put(4, size, 4);
        put(8, type, 4);
        std::memcpy(&data_[12], name, name_size);
    }

    // Offsets are within the description.
    /// Bytes as they are, whatever the byte order.
    void copy(size_t offset, const void* bytes, size_t length) {
        std::memcpy(&data_[NOTE_HEADER_SIZE + offset], bytes, length);
    }
    void put_desc32(size_t offset, uint32_t value) { put(NOTE_HEADER_SIZE + offset, value, 4); }
    void put_desc16(size_t offset, uint16_t value) { put(NOTE_HEADER_SIZE + offset, value, 2); }
    void put_desc64(size_t offset, uint64_t value) { put(NOTE_HEADER_SIZE + offset, value, 8); }
    bool big_endian() const { return big_; }

    int write(WriteCoreDumpFunction write, void* opaque) const {
        return write(data_.data(), data_.size(), opaque) < 0 ? -1 : 0;
    }

private:
    void put(size_t offset, uint64_t value, unsigned size) {
        for (unsigned i = 0; i < size; i++) {
            const unsigned shift = 8 * (big_ ? size - 1 - i : i);
            data_[offset + i] = static_cast<uint8_t>(value >> shift);
        }
    }

    bool big_;
    std::vector<uint8_t> data_;
};

/// The SVE note of a vector length of `vq` quadwords.
constexpr size_t sve_note_size(unsigned vq) {
    const size_t fp_offset = 16 + (546 * vq + 15) / 16 * 16;
    return fp_offset + 16;
}

unsigned current_vq(const ARMCPUState* env) { return sve_vqm1_current_sm(env, arm_current_el(env)) + 1; }

size_t aarch64_notes_size(const ARMCPU* cpu) {
    size_t size = 2 * NOTE_HEADER_SIZE + AARCH64_PRSTATUS_SIZE + AARCH64_FPREGS_SIZE;
    if (cpu_isar_feature(aa64_sve, cpu)) {
        size += NOTE_HEADER_SIZE + sve_note_size(current_vq(&cpu->env));
    }
    return size;
}

size_t arm_notes_size(const ARMCPU* cpu) {
    size_t size = NOTE_HEADER_SIZE + ARM_PRSTATUS_SIZE;
    if (cpu_isar_feature(aa32_vfp_simd, cpu)) {
        size += NOTE_HEADER_SIZE + ARM_VFP_SIZE;
    }
    return size;
}

int write_sve_note(WriteCoreDumpFunction write, ARMCPU* cpu, void* opaque) {
    ARMCPUState* env = &cpu->env;
    const unsigned vq = current_vq(env);
    const size_t size = sve_note_size(vq);
    Note note("LINUX", NT_ARM_SVE, size);
    note.put_desc32(0, size);
    note.put_desc32(4, sve_note_size(cpu->sve_max_vq));
    note.put_desc16(8, 16 * vq);
    note.put_desc16(10, 16 * cpu->sve_max_vq);
    note.put_desc16(12, SVE_PT_REGS_SVE);
    // The registers go as they are stored, in little-endian words.
    for (unsigned n = 0; n < 32; n++) {
        note.copy(16 + 16 * vq * n, env->vfp.zregs[n].d, 16 * vq);
    }
    for (unsigned n = 0; n <= FFR_PRED_NUM; n++) {
        note.copy(16 + 512 * vq + 2 * vq * n, env->vfp.pregs[n].p, 2 * vq);
    }
    const size_t fp_offset = size - 16;
    note.put_desc32(fp_offset, vfp_read_fpsr(env));
    note.put_desc32(fp_offset + 4, vfp_read_fpcr(env));
    return note.write(write, opaque);
}

}  // namespace

int arm_cpu_get_dump_info(ArchDumpInfo* info, bool have_blocks, uint64_t lowest_block_start) {
    const CPU* first = first_cpu();
    if (!first) {
        return -1;
    }
    const ARMCPU* cpu = static_cast<const ARMCPU*>(first);
    *info = {};
    if (arm_feature(&cpu->env, ARM_FEATURE_AARCH64)) {
        info->d_machine = EM_AARCH64;
        info->d_class = ELFCLASS64;
        info->page_size = 0x10000;
        if (have_blocks) {
            info->phys_base = lowest_block_start;
        }
    } else {
        info->d_machine = EM_ARM;
        info->d_class = ELFCLASS32;
        info->page_size = 0x1000;
        if (have_blocks && lowest_block_start < 0xffffffff) {
            info->phys_base = lowest_block_start;
        }
    }
    info->d_endian = cpu->env.sysregs.sctlr_el[1] & SCTLR_EE ? ELFDATA2MSB : ELFDATA2LSB;
    return 0;
}

size_t arm_cpu_get_note_size(int elf_class) {
    size_t size = 0;
    // Each CPU's notes have its own vector length.
    for (CPU* cs : all_cpus()) {
        const ARMCPU* cpu = static_cast<const ARMCPU*>(cs);
        size += elf_class == ELFCLASS64 ? aarch64_notes_size(cpu) : arm_notes_size(cpu);
    }
    return size;
}

int arm_cpu_write_elf64_note(WriteCoreDumpFunction write, CPU* cs, int cpuid, void* opaque) {
    ARMCPU* cpu = static_cast<ARMCPU*>(cs);
    ARMCPUState* env = &cpu->env;
    uint64_t pstate, sp;
    if (env->aarch64) {
        pstate = arm_pstate_read(env);
        sp = env->xregs[31];
    } else {
        aarch32_regs_to_xregs(env);
        pstate = arm_cpsr_read(env);
        sp = 0;
    }

    Note prstatus("CORE", NT_PRSTATUS, AARCH64_PRSTATUS_SIZE);
    prstatus.put_desc32(32, cpuid);
    for (unsigned i = 0; i < 31; i++) {
        prstatus.put_desc64(112 + 8 * i, env->xregs[i]);
    }
    prstatus.put_desc64(112 + 8 * 31, sp);
    prstatus.put_desc64(112 + 8 * 32, env->pc);
    prstatus.put_desc64(112 + 8 * 33, pstate);
    prstatus.put_desc32(112 + 8 * 34, 1);
    if (prstatus.write(write, opaque) < 0) {
        return -1;
    }

    Note fp("CORE", NT_PRFPREG, AARCH64_FPREGS_SIZE);
    for (unsigned i = 0; i < 32; i++) {
        // A big-endian dump has the whole 128-bit value big-endian: the high half first.
        const uint64_t* q = env->vfp.zregs[i].d;
        fp.put_desc64(16 * i, fp.big_endian() ? q[1] : q[0]);
        fp.put_desc64(16 * i + 8, fp.big_endian() ? q[0] : q[1]);
    }
    fp.put_desc32(512, vfp_read_fpsr(env));
    fp.put_desc32(516, vfp_read_fpcr(env));
    if (fp.write(write, opaque) < 0) {
        return -1;
    }
    if (cpu_isar_feature(aa64_sve, cpu) && write_sve_note(write, cpu, opaque) < 0) {
        return -1;
    }
    return 0;
}

int arm_cpu_write_elf32_note(WriteCoreDumpFunction write, CPU* cs, int cpuid, void* opaque) {
    ARMCPU* cpu = static_cast<ARMCPU*>(cs);
    ARMCPUState* env = &cpu->env;
    const bool has_fp = cpu_isar_feature(aa32_vfp_simd, cpu);

    Note prstatus("CORE", NT_PRSTATUS, ARM_PRSTATUS_SIZE);
    prstatus.put_desc32(24, cpuid);
    for (unsigned i = 0; i < 16; i++) {
        prstatus.put_desc32(72 + 4 * i, env->regs[i]);
    }
    prstatus.put_desc32(72 + 4 * 16, arm_cpsr_read(env));
    prstatus.put_desc32(72 + 4 * 18, has_fp);
    if (prstatus.write(write, opaque) < 0) {
        return -1;
    }
    if (has_fp) {
        Note vfp("LINUX", NT_ARM_VFP, ARM_VFP_SIZE);
        for (unsigned i = 0; i < 32; i++) {
            vfp.put_desc64(8 * i, aa32_vfp_dreg(env, i));
        }
        vfp.put_desc32(256, vfp_read_fpscr(env));
        if (vfp.write(write, opaque) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace zova
