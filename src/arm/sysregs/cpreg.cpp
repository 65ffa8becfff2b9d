// Expanding register descriptions into the CPU's table, the migration list, and register reset.

#include "arm/sysregs/cpreg.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "arm/cpu/cpu.h"
#include "arm/sysregs/cpreg_table.h"
#include "base/util/assertions.h"

namespace zova {

// Turns each register description into table entries, one for each encoding and security bank it
// covers, and drives migration and reset from that table. A definition passes through
// check_description(), is unrolled over its wildcards, states and banks, and reaches
// ARMCPRegTable::insert() by way of add_cpreg_to_hashtable(), which also decides which of the
// copies owns the state. Once the definitions are finished, init_cpreg_list() fixes the migration
// list, and the two sync functions move values between the CPU state and that list through the raw
// accessors. Reset walks the same table and passes over aliases, so shared storage is left to its
// owner.
ARMCPRegInfo* ARMCPRegTable::find(uint32_t key) const {
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second->info;
}

// Each entry has its own heap allocation, so the returned pointer stays good while other keys are
// added. Inserting under a key already in use destroys the old entry, and pointers to it dangle.
ARMCPRegInfo* ARMCPRegTable::insert(uint32_t key, const ARMCPRegInfo& reg, std::string name) {
    auto entry = std::make_unique<Entry>(Entry{reg, std::move(name)});
    // The name has to be taken after the string has reached its final place: a short string keeps
    // its characters inside the object, so a pointer from before the move would dangle.
    entry->info.name = entry->name.c_str();
    ARMCPRegInfo* stored = &entry->info;
    entries_[key] = std::move(entry);
    return stored;
}

// Unlike insert(), this leaves an existing entry alone and returns null, so the caller has to test
// the result.
ARMCPRegInfo* ARMCPRegTable::insert_new(uint32_t key, const ARMCPRegInfo& reg, std::string name) {
    return entries_.contains(key) ? nullptr : insert(key, reg, std::move(name));
}

void ARMCPRegTable::remove(uint32_t key) { entries_.erase(key); }

std::vector<uint32_t> ARMCPRegTable::keys() const {
    std::vector<uint32_t> keys;
    keys.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) {
        keys.push_back(key);
    }
    return keys;
}

const ARMCPRegInfo* arm_cp_reg_lookup(const ARMCPRegTable* cp_regs, uint32_t key) { return cp_regs->find(key); }

namespace {

bool raw_accessors_invalid(const ARMCPRegInfo* ri) {
    // A register that migrates needs a way to be read and written without side effects: its field, or hooks.
    if (ri->fieldoffset) {
        return false;
    }
    // An ordinary hook counts too, because cpreg_raw_value() and cpreg_raw_store() fall back to it
    // when there is no raw one.
    return !(ri->raw_readfn || ri->readfn) || !(ri->raw_writefn || ri->writefn);
}

/// The widest rights that an AArch64 encoding with this op1 may give.
uint32_t access_mask_for_op1(uint8_t opc1) {
    switch (opc1) {
    case 0:
    case 1:
    case 2:
    case 7: return PL1_RW;
    case 3: return PL0_RW;
    case 4:
    case 5: return PL2_RW;
    case 6: return PL3_RW;
    }
    // CP_ANY in opc1 also ends here, so a description visible to AArch64 has to name one opc1.
    assert_not_reached();
}

void check_description(const ARMCPUState* env, const ARMCPRegInfo* r) {
    // MRRC and MCRR encode neither crn nor opc2, so a value in either would give a key that no
    // such instruction looks up.
    assert(!((r->type & ARM_CP_64BIT) && (r->opc2 || r->crn)));
    assert((r->state != ARM_CP_STATE_AA32) || (r->opc0 == 0));
    assert((r->state != ARM_CP_STATE_AA64) || !(r->type & ARM_CP_64BIT));
    switch (r->state) {
    case ARM_CP_STATE_BOTH:
        if (r->cp == 0) {
            break;
        }
        [[fallthrough]];
    case ARM_CP_STATE_AA32:
        if (arm_feature(env, ARM_FEATURE_V8) && !arm_feature(env, ARM_FEATURE_M)) {
            assert(r->cp >= 14 && r->cp <= 15);
        } else {
            assert(r->cp < 8 || (r->cp >= 14 && r->cp <= 15));
        }
        break;
    case ARM_CP_STATE_AA64: assert(r->cp == 0 || r->cp == CP_REG_ARM64_SYSREG_CP); break;
    default: assert_not_reached();
    }
    if (r->state != ARM_CP_STATE_AA32) {
        const uint32_t mask = access_mask_for_op1(r->opc1);
        // With opc1 0 the mask is PL1_RW, 0xfc. A description that grants PL0_R has bit 1 set as
        // well, which lies outside the mask and fails here.
        assert((r->access & ~mask) == 0);
    }
    // Bits 0-4: a special kind, or a constant.
    if (!(r->type & (ARM_CP_SPECIAL_MASK | ARM_CP_CONST))) {
        // A right includes those of the higher levels, so the EL3 bit is set whenever some level
        // may read; testing it alone covers them. The same holds for writes below.
        if (r->access & PL3_R) {
            assert((r->fieldoffset || (r->bank_fieldoffsets[0] && r->bank_fieldoffsets[1])) || r->readfn);
        }
        if (r->access & PL3_W) {
            assert((r->fieldoffset || (r->bank_fieldoffsets[0] && r->bank_fieldoffsets[1])) || r->writefn);
        }
    }
}

/// The lowest level whose rights the register names.
int lowest_el(uint32_t access) { return std::countr_zero(access) / 2; }

// Adds one concrete copy: crm, opc1 and opc2 are plain numbers here, while r may still hold
// wildcards. It builds the key, settles whether the register exists on this CPU, resolves the bank
// to a single field, and marks the copies that must not reset or migrate the state a second time.
void add_cpreg_to_hashtable(ARMCPU* cpu, const ARMCPRegInfo* r, void* opaque, CPState state, CPSecureState secstate,
                            int crm, int opc1, int opc2, std::string name) {
    ARMCPUState* env = &cpu->env;
    const bool is64 = r->type & ARM_CP_64BIT;
    const bool ns = secstate & ARM_CP_SECSTATE_NS;
    int cp = r->cp;
    uint32_t key;
    switch (state) {
    case ARM_CP_STATE_AA32:
        if (cp == 0 && r->state == ARM_CP_STATE_BOTH) {
            cp = 15;
        }
        // The bank is part of an AArch32 key. For cp 15 and crn 1 with the rest zero, the Secure
        // copy has key 0x000f0800 and the Non-secure one 0x200f0800.
        key = cp_reg_key_aa32(cp, is64, ns, r->crn, crm, opc1, opc2);
        break;
    case ARM_CP_STATE_AA64:
        if (cp == 0 || r->state == ARM_CP_STATE_BOTH) {
            cp = CP_REG_ARM64_SYSREG_CP;
        }
        // No bank bit here: opc0 3, crn 1 and the rest zero give 0x1013c080 whatever secstate is.
        key = cp_reg_key_aa64(r->opc0, opc1, r->crn, crm, opc2);
        break;
    default: assert_not_reached();
    }

    // It is enough for either the new or the old definition to carry ARM_CP_OVERRIDE. Two plain
    // definitions of one key are a mistake in the tables and stop here.
    if (!(r->type & ARM_CP_OVERRIDE)) {
        if (const ARMCPRegInfo* oldreg = cpu->cp_regs->find(key)) {
            assert(oldreg->type & ARM_CP_OVERRIDE);
        }
    }

    bool make_const = false;
    if (arm_feature(env, ARM_FEATURE_EL3)) {
        // An EL2 register on a CPU with EL3 but no EL2 is RES0 unless its flags say otherwise.
        if (lowest_el(r->access) == 2 && !arm_feature(env, ARM_FEATURE_EL2)) {
            // Returning before the insert leaves the key out of the table, so a lookup finds no
            // register.
            if (r->type & ARM_CP_EL3_NO_EL2_UNDEF) {
                return;
            }
            make_const = !(r->type & ARM_CP_EL3_NO_EL2_KEEP);
        }
    } else {
        const uint32_t max_el = arm_feature(env, ARM_FEATURE_EL2) ? PL2_RW : PL1_RW;
        if (!(r->access & max_el)) {
            return;
        }
    }

    // The edits go to a copy, since the same description is expanded again for other encodings.
    // The tests below still consult r for what the description said, such as its wildcards and its
    // original state.
    ARMCPRegInfo copy = *r;
    ARMCPRegInfo* r2 = &copy;
    r2->cp = cp;
    r2->crm = crm;
    r2->opc1 = opc1;
    r2->opc2 = opc2;
    r2->state = state;
    r2->secure = secstate;
    if (opaque) {
        r2->opaque = opaque;
    }

    if (make_const) {
        const uint32_t old_special = r2->type & ARM_CP_SPECIAL_MASK;
        assert(old_special == 0 || old_special == ARM_CP_NOP);
        r2->type = (r2->type & ~(ARM_CP_SPECIAL_MASK | ARM_CP_CONST)) | ARM_CP_CONST;
        if (!(r->type & ARM_CP_EL3_NO_EL2_C_NZ)) {
            r2->resetvalue = 0;
        }
        // With no hooks and no field left, reads come from resetvalue and reset_one() finds
        // nothing to do. accessfn stays, so its access check is kept.
        r2->readfn = nullptr;
        r2->writefn = nullptr;
        r2->raw_readfn = nullptr;
        r2->raw_writefn = nullptr;
        r2->resetfn = nullptr;
        r2->fieldoffset = 0;
        r2->bank_fieldoffsets[0] = 0;
        r2->bank_fieldoffsets[1] = 0;
    } else {
        // An offset of 0 means no storage, so a register counts as banked only when both offsets
        // are set.
        const bool banked = r->bank_fieldoffsets[0] && r->bank_fieldoffsets[1];
        if (banked) {
            // AArch64 copies use the Non-secure bank.
            const bool secure_copy = state == ARM_CP_STATE_AA32 && !ns;
            r2->fieldoffset = r->bank_fieldoffsets[secure_copy ? 0 : 1];
            if (state == ARM_CP_STATE_AA32) {
                // On ARMv8 the Secure copy of a banked register is the AArch64 EL3 register, which migrates on its
                // own; a both-state register migrates through its AArch64 view.
                if ((r->state == ARM_CP_STATE_BOTH && ns) || (arm_feature(env, ARM_FEATURE_V8) && !ns)) {
                    // reset_one() and the migration list skip aliases. A both-state banked
                    // register gives three copies: the AArch64 one owns the Non-secure bank and
                    // the AArch32 Non-secure one is its alias. The Secure copy is an alias on
                    // ARMv8, but before ARMv8 it owns its bank.
                    r2->type |= ARM_CP_ALIAS;
                }
            }
        } else if (state == ARM_CP_STATE_AA32 && !ns && secstate != r->secure) {
            // The Secure view of an unbanked register is the register itself.
            r2->type |= ARM_CP_ALIAS;
        }
        // The flag also exempts special kinds, which may have neither field nor hooks, from the
        // accessor check below.
        if (r->type & ARM_CP_SPECIAL_MASK) {
            r2->type |= ARM_CP_NO_RAW;
        }
    }

    // Of the encodings a wildcard covers, the one with zero in its place owns the state. With crm
    // as CP_ANY, crm 0 resets and migrates, and crm 1 to 15 are aliases.
    if ((r->crm == CP_ANY && crm != 0) || (r->opc1 == CP_ANY && opc1 != 0) || (r->opc2 == CP_ANY && opc2 != 0)) {
        r2->type |= ARM_CP_ALIAS | ARM_CP_NO_GDB;
    }

    // This has to wait until the bank is resolved, because a banked description has no fieldoffset
    // before that.
    if (!(r2->type & (ARM_CP_NO_RAW | ARM_CP_CONST))) {
        assert(!raw_accessors_invalid(r2));
    }

    cpu->cp_regs->insert(key, copy, std::move(name));
}

}  // namespace

// A both-state description with both banks and no wildcards makes three entries: Secure AArch32,
// Non-secure AArch32 and AArch64. Each wildcard multiplies that, by 16 for crm and by 8 for opc1
// or opc2.
void define_one_arm_cp_reg_with_opaque(ARMCPU* cpu, const ARMCPRegInfo& reg, void* opaque) {
    const ARMCPRegInfo* r = &reg;
    check_description(&cpu->env, r);

    const int crmmin = r->crm == CP_ANY ? 0 : r->crm;
    const int crmmax = r->crm == CP_ANY ? 15 : r->crm;
    const int opc1min = r->opc1 == CP_ANY ? 0 : r->opc1;
    const int opc1max = r->opc1 == CP_ANY ? 7 : r->opc1;
    const int opc2min = r->opc2 == CP_ANY ? 0 : r->opc2;
    const int opc2max = r->opc2 == CP_ANY ? 7 : r->opc2;

    for (int crm = crmmin; crm <= crmmax; crm++) {
        for (int opc1 = opc1min; opc1 <= opc1max; opc1++) {
            for (int opc2 = opc2min; opc2 <= opc2max; opc2++) {
                for (CPState state : {ARM_CP_STATE_AA32, ARM_CP_STATE_AA64}) {
                    if (r->state != state && r->state != ARM_CP_STATE_BOTH) {
                        continue;
                    }
                    if (state == ARM_CP_STATE_AA64) {
                        add_cpreg_to_hashtable(cpu, r, opaque, state, ARM_CP_SECSTATE_NS, crm, opc1, opc2, r->name);
                        continue;
                    }
                    switch (r->secure) {
                    case ARM_CP_SECSTATE_S:
                    case ARM_CP_SECSTATE_NS:
                        // Passing r->secure on makes secstate equal to it, so an unbanked register
                        // defined for the Secure bank alone is not taken for an alias and keeps
                        // its own reset and migration.
                        add_cpreg_to_hashtable(cpu, r, opaque, state, r->secure, crm, opc1, opc2, r->name);
                        break;
                    case ARM_CP_SECSTATE_BOTH:
                        add_cpreg_to_hashtable(cpu, r, opaque, state, ARM_CP_SECSTATE_S, crm, opc1, opc2,
                                               std::string(r->name) + "_S");
                        add_cpreg_to_hashtable(cpu, r, opaque, state, ARM_CP_SECSTATE_NS, crm, opc1, opc2, r->name);
                        break;
                    default: assert_not_reached();
                    }
                }
            }
        }
    }
}

void define_arm_cp_regs_with_opaque(ARMCPU* cpu, std::span<const ARMCPRegInfo> regs, void* opaque) {
    for (const ARMCPRegInfo& reg : regs) {
        define_one_arm_cp_reg_with_opaque(cpu, reg, opaque);
    }
}

// The offset counts bytes from the start of env, and memcpy reads the field without assuming its
// declared type. A banked description has to be expanded first, as only its copies have
// fieldoffset set.
uint64_t raw_read(ARMCPUState* env, const ARMCPRegInfo* ri) {
    assert(ri->fieldoffset);
    const auto* field = reinterpret_cast<const char*>(env) + ri->fieldoffset;
    if (cpreg_is_64bit(ri)) {
        uint64_t value;
        memcpy(&value, field, sizeof(value));
        return value;
    }
    uint32_t value;
    memcpy(&value, field, sizeof(value));
    return value;
}

void raw_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    assert(ri->fieldoffset);
    auto* field = reinterpret_cast<char*>(env) + ri->fieldoffset;
    if (cpreg_is_64bit(ri)) {
        memcpy(field, &value, sizeof(value));
    } else {
        // A 32-bit view drops the high half of the value and leaves the four bytes after its own
        // untouched: writing 0x100000002 stores 2.
        const uint32_t low = value;
        memcpy(field, &low, sizeof(low));
    }
}

// The order matters: a constant has no storage to read, and a raw hook goes before the ordinary
// one, which may have side effects. The field is read directly only when there is no read hook at
// all.
uint64_t cpreg_raw_value(ARMCPUState* env, const ARMCPRegInfo* ri) {
    if (ri->type & ARM_CP_CONST) {
        return ri->resetvalue;
    }
    if (ri->raw_readfn) {
        return ri->raw_readfn(env, ri);
    }
    if (ri->readfn) {
        return ri->readfn(env, ri);
    }
    return raw_read(env, ri);
}

void cpreg_raw_store(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    if (ri->type & ARM_CP_CONST) {
        // The value is dropped silently; write_list_to_cpustate() notices a difference when it
        // reads the register back.
        return;
    }
    if (ri->raw_writefn) {
        ri->raw_writefn(env, ri, value);
    } else if (ri->writefn) {
        ri->writefn(env, ri, value);
    } else {
        raw_write(env, ri, value);
    }
}

uint64_t hook_read_as_zero(ARMCPUState*, const ARMCPRegInfo*) { return 0; }
void hook_write_ignored(ARMCPUState*, const ARMCPRegInfo*, uint64_t) {}
// reset_one() prefers a hook to resetvalue, so a register with this one keeps its field through a
// reset.
void hook_reset_ignored(ARMCPUState*, const ARMCPRegInfo*) {}

// The list indexes have the layout of Linux KVM's register ids, which keeps the stream format of other hosts.
namespace {
// The top byte of an id is the architecture, bits 52 to 55 are the base-2 logarithm of the size in
// bytes, and the low word is the key less the flags that those two express.
constexpr uint64_t KVM_REG_ARM64 = 0x6000000000000000;
constexpr uint64_t KVM_REG_ARM = 0x4000000000000000;
constexpr uint64_t KVM_REG_SIZE_U32 = 0x0020000000000000;
constexpr uint64_t KVM_REG_SIZE_U64 = 0x0030000000000000;
constexpr uint64_t KVM_REG_SIZE_MASK = 0x00f0000000000000;
constexpr uint64_t KVM_REG_ARCH_MASK = 0xff00000000000000;

// Constants are not excluded, so they are listed and their values are compared on load.
bool migrates(const ARMCPRegInfo* ri) { return !(ri->type & (ARM_CP_NO_RAW | ARM_CP_ALIAS)); }
}  // namespace

uint64_t cpreg_to_kvm_id(uint32_t key) {
    // This test comes first because bit 15, the 64-bit flag of an AArch32 key, belongs to opc0 in
    // an AArch64 key and must survive. Key 0x1013c080 becomes 0x603000000013c080.
    if (key & CP_REG_AA64_MASK) {
        return KVM_REG_ARM64 | KVM_REG_SIZE_U64 | (key & ~CP_REG_AA64_MASK);
    }
    const uint64_t size = key & CP_REG_64BIT_MASK ? KVM_REG_SIZE_U64 : KVM_REG_SIZE_U32;
    return KVM_REG_ARM | size | (key & ~CP_REG_64BIT_MASK);
}

uint32_t kvm_to_cpreg_id(uint64_t index) {
    const uint32_t low = static_cast<uint32_t>(index);
    if ((index & KVM_REG_ARCH_MASK) == KVM_REG_ARM64) {
        return low | CP_REG_AA64_MASK;
    }
    // Bit 29, the Non-secure bank, travels in the low word as it is.
    return (index & KVM_REG_SIZE_MASK) == KVM_REG_SIZE_U64 ? low | CP_REG_64BIT_MASK : low;
}

// Sorting by id makes the list independent of the order in which registers were defined. A
// register defined after this call is not in the list and does not migrate.
void init_cpreg_list(ARMCPU* cpu) {
    std::vector<uint32_t> keys = cpu->cp_regs->keys();
    std::sort(keys.begin(), keys.end(), [](uint32_t a, uint32_t b) { return cpreg_to_kvm_id(a) < cpreg_to_kvm_id(b); });
    const auto arraylen = static_cast<size_t>(
        std::count_if(keys.begin(), keys.end(), [cpu](uint32_t key) { return migrates(cpu->cp_regs->find(key)); }));

    cpu->cpreg_indexes.clear();
    cpu->cpreg_indexes.reserve(arraylen);
    cpu->cpreg_array_len = 0;
    for (uint32_t key : keys) {
        if (migrates(cpu->cp_regs->find(key))) {
            cpu->cpreg_indexes.push_back(cpreg_to_kvm_id(key));
            cpu->cpreg_array_len++;
        }
    }
    assert(cpu->cpreg_array_len == arraylen);
    // The value arrays run parallel to cpreg_indexes: entry i of each belongs to the same
    // register, which the sync functions rely on.
    cpu->cpreg_values.assign(arraylen, 0);
    cpu->cpreg_vmstate_indexes.assign(arraylen, 0);
    cpu->cpreg_vmstate_values.assign(arraylen, 0);
    cpu->cpreg_vmstate_array_len = static_cast<int32_t>(arraylen);
}

namespace {

/// Calls `visit(ri, value)` for each register of the CPU's list that has a raw value, with its value in the list.
/// False where the list names a register that the CPU does not have, or where a visit returns false.
template <class Visit>
bool for_each_listed_register(ARMCPU* cpu, Visit visit) {
    // A failure is remembered but does not end the walk, so the remaining registers are still
    // transferred.
    bool ok = true;
    for (size_t i = 0; i < cpu->cpreg_indexes.size(); i++) {
        const ARMCPRegInfo* ri = cpu->cp_regs->find(kvm_to_cpreg_id(cpu->cpreg_indexes[i]));
        if (!ri) {
            ok = false;
        } else if (!(ri->type & ARM_CP_NO_RAW) && !visit(ri, cpu->cpreg_values[i])) {
            ok = false;
        }
    }
    return ok;
}

}  // namespace

bool write_cpustate_to_list(ARMCPU* cpu) {
    return for_each_listed_register(cpu, [cpu](const ARMCPRegInfo* ri, uint64_t& value) {
        // The value is taken by reference, so this assignment fills the slot in cpreg_values.
        value = cpreg_raw_value(&cpu->env, ri);
        return true;
    });
}

bool write_list_to_cpustate(ARMCPU* cpu) {
    return for_each_listed_register(cpu, [cpu](const ARMCPRegInfo* ri, uint64_t value) {
        cpreg_raw_store(&cpu->env, ri, value);
        // Reading back catches bits that a hook masked and constants that differ: a constant of
        // 0xc00 with 0 in the list gives false. Registers stored before or after the mismatch keep
        // their new values.
        return cpreg_raw_value(&cpu->env, ri) == value;
    });
}

namespace {

// A constant without a reset hook or a field falls through both branches, as its value never
// changes.
void reset_one(ARMCPUState* env, const ARMCPRegInfo* ri) {
    if (ri->type & (ARM_CP_SPECIAL_MASK | ARM_CP_ALIAS)) {
        return;
    }
    if (ri->resetfn) {
        ri->resetfn(env, ri);
    } else if (ri->fieldoffset) {
        raw_write(env, ri, ri->resetvalue);
    }
}

}  // namespace

void cp_reg_reset(ARMCPU* cpu) {
    cpu->cp_regs->for_each([cpu](uint32_t, const ARMCPRegInfo* ri) { reset_one(&cpu->env, ri); });
}

// Run this straight after cp_reg_reset(), while fields still hold their reset values. If two
// entries reset one field to 1 and then 2, the field holds 2; resetting the first entry again
// turns it into 1, and the comparison fails.
void cp_reg_check_reset(ARMCPU* cpu) {
    cpu->cp_regs->for_each([cpu](uint32_t, const ARMCPRegInfo* ri) {
        if (ri->type & (ARM_CP_SPECIAL_MASK | ARM_CP_ALIAS | ARM_CP_NO_RAW)) {
            return;
        }
        const uint64_t oldvalue = cpreg_raw_value(&cpu->env, ri);
        reset_one(&cpu->env, ri);
        const uint64_t newvalue = cpreg_raw_value(&cpu->env, ri);
        assert(oldvalue == newvalue);
    });
}

}  // namespace zova
