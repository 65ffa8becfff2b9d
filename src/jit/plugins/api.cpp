// The functions that plugins call. zova_plugin.h describes them.

#include <glib.h>

#include <cstring>

#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/log.h"
#include "base/zapi/parse.h"
#include "jit/exec/disas.h"
#include "jit/exec/engine_cpu.h"
#include "jit/exec/tlb_internal.h"
#include "jit/plugins/plugin.h"
#include "machine/board/machine.h"
#include "machine/cpu/symbols.h"

using namespace zova;

struct zova_plugin_hwaddr {
    const MemoryRegion* device;  ///< Null for RAM.
    hwaddr phys_addr;
};

namespace {

// To a plugin, our records are incomplete types.
PluginTB* record(const zova_plugin_tb* tb) { return reinterpret_cast<PluginTB*>(const_cast<zova_plugin_tb*>(tb)); }
PluginInsn* record(const zova_plugin_insn* insn) {
    return reinterpret_cast<PluginInsn*>(const_cast<zova_plugin_insn*>(insn));
}

template <class F>
const void* erased(F function) {
    return reinterpret_cast<const void*>(function);
}

template <class Record>
void request_on_exec(Record* target, const PluginDynCb& request) {
    if (!target->mem_only) {
        target->exec_requests.add(request);
    }
}

PluginDynCb inline_request(zova_plugin_op op, void* counter, uint64_t addend, unsigned access = PLUGIN_ACCESS_BOTH) {
    assert(op == ZOVA_PLUGIN_INLINE_ADD_U64);
    return {.pointer = counter, .addend = addend, .access = access};
}

MemOp memop_of(zova_plugin_meminfo_t info) { return get_memop(uint16_t(info)); }

/// Where an access that has just been made went.
zova_plugin_hwaddr tlb_plugin_lookup(CPU* cpu, uint64_t addr, int mmu_idx, bool is_store) {
    const TlbSlot slot = tlb_slot(cpu->env_ptr, mmu_idx, addr);
    const uint64_t comparator = slot.comparator(is_store ? MMU_DATA_STORE : MMU_DATA_LOAD);
    if (comparator == TLB_NO_ACCESS || !tlb_hit(comparator & ~uint64_t{TLB_INVALID_MASK}, addr)) {
        // Only a device can have flushed the entry since.
        return {cpu->engine->saved_iotlb.mr, cpu->engine->saved_iotlb.phys_addr};
    }
    return {comparator & TLB_MMIO ? slot.full->section->mr : nullptr, slot.full->phys_addr + target_page_offset(addr)};
}

}  // namespace

void zova_plugin_register_vcpu_init_cb(zova_plugin_id_t id, zova_plugin_vcpu_simple_cb_t cb) {
    plugin_register_cb(id, PLUGIN_EV_VCPU_INIT, erased(cb));
}

void zova_plugin_register_vcpu_exit_cb(zova_plugin_id_t id, zova_plugin_vcpu_simple_cb_t cb) {
    plugin_register_cb(id, PLUGIN_EV_VCPU_EXIT, erased(cb));
}

void zova_plugin_register_vcpu_idle_cb(zova_plugin_id_t id, zova_plugin_vcpu_simple_cb_t cb) {
    plugin_register_cb(id, PLUGIN_EV_VCPU_IDLE, erased(cb));
}

void zova_plugin_register_vcpu_resume_cb(zova_plugin_id_t id, zova_plugin_vcpu_simple_cb_t cb) {
    plugin_register_cb(id, PLUGIN_EV_VCPU_RESUME, erased(cb));
}

void zova_plugin_register_vcpu_tb_trans_cb(zova_plugin_id_t id, zova_plugin_vcpu_tb_trans_cb_t cb) {
    plugin_register_cb(id, PLUGIN_EV_VCPU_TB_TRANS, erased(cb));
}

void zova_plugin_register_vcpu_syscall_cb(zova_plugin_id_t id, zova_plugin_vcpu_syscall_cb_t cb) {
    plugin_register_cb(id, PLUGIN_EV_VCPU_SYSCALL, erased(cb));
}

void zova_plugin_register_vcpu_syscall_ret_cb(zova_plugin_id_t id, zova_plugin_vcpu_syscall_ret_cb_t cb) {
    plugin_register_cb(id, PLUGIN_EV_VCPU_SYSCALL_RET, erased(cb));
}

void zova_plugin_register_flush_cb(zova_plugin_id_t id, zova_plugin_simple_cb_t cb) {
    plugin_register_cb(id, PLUGIN_EV_FLUSH, erased(cb));
}

void zova_plugin_register_atexit_cb(zova_plugin_id_t id, zova_plugin_udata_cb_t cb, void* userdata) {
    plugin_register_cb(id, PLUGIN_EV_ATEXIT, erased(cb), userdata);
}

void zova_plugin_reset(zova_plugin_id_t id, zova_plugin_simple_cb_t cb) { plugin_reset_or_uninstall(id, cb, true); }
void zova_plugin_uninstall(zova_plugin_id_t id, zova_plugin_simple_cb_t cb) {
    plugin_reset_or_uninstall(id, cb, false);
}

void zova_plugin_register_vcpu_tb_exec_cb(zova_plugin_tb* tb, zova_plugin_vcpu_udata_cb_t cb, zova_plugin_cb_flags,
                                          void* userdata) {
    request_on_exec(record(tb), {.function = erased(cb), .pointer = userdata});
}

void zova_plugin_register_vcpu_tb_exec_inline(zova_plugin_tb* tb, zova_plugin_op op, void* ptr, uint64_t imm) {
    request_on_exec(record(tb), inline_request(op, ptr, imm));
}

void zova_plugin_register_vcpu_insn_exec_cb(zova_plugin_insn* insn, zova_plugin_vcpu_udata_cb_t cb,
                                            zova_plugin_cb_flags, void* userdata) {
    request_on_exec(record(insn), {.function = erased(cb), .pointer = userdata});
}

void zova_plugin_register_vcpu_insn_exec_inline(zova_plugin_insn* insn, zova_plugin_op op, void* ptr, uint64_t imm) {
    request_on_exec(record(insn), inline_request(op, ptr, imm));
}

void zova_plugin_register_vcpu_mem_cb(zova_plugin_insn* insn, zova_plugin_vcpu_mem_cb_t cb, zova_plugin_cb_flags,
                                      zova_plugin_mem_rw rw, void* userdata) {
    record(insn)->mem_requests.add({.function = erased(cb), .pointer = userdata, .access = rw});
}

void zova_plugin_register_vcpu_mem_inline(zova_plugin_insn* insn, zova_plugin_mem_rw rw, zova_plugin_op op, void* ptr,
                                          uint64_t imm) {
    record(insn)->mem_requests.add(inline_request(op, ptr, imm, rw));
}

size_t zova_plugin_tb_n_insns(const zova_plugin_tb* tb) { return record(tb)->insns.size(); }
uint64_t zova_plugin_tb_vaddr(const zova_plugin_tb* tb) { return record(tb)->vaddr; }

zova_plugin_insn* zova_plugin_tb_get_insn(const zova_plugin_tb* tb, size_t index) {
    const auto& insns = record(tb)->insns;
    return index < insns.size() ? reinterpret_cast<zova_plugin_insn*>(insns[index].get()) : nullptr;
}

const void* zova_plugin_insn_data(const zova_plugin_insn* insn) { return record(insn)->bytes.data(); }
size_t zova_plugin_insn_size(const zova_plugin_insn* insn) { return record(insn)->bytes.size(); }
uint64_t zova_plugin_insn_vaddr(const zova_plugin_insn* insn) { return record(insn)->vaddr; }
void* zova_plugin_insn_haddr(const zova_plugin_insn* insn) { return const_cast<void*>(record(insn)->haddr); }

char* zova_plugin_insn_disas(const zova_plugin_insn* insn) {
    return strdup(plugin_disas(current_cpu(), record(insn)->vaddr, record(insn)->bytes.size()).c_str());
}

const char* zova_plugin_insn_symbol(const zova_plugin_insn* insn) {
    const char* name = lookup_symbol(record(insn)->vaddr);
    return *name ? name : nullptr;
}

unsigned int zova_plugin_mem_size_shift(zova_plugin_meminfo_t info) { return memop_of(info) & MO_SIZE; }
bool zova_plugin_mem_is_sign_extended(zova_plugin_meminfo_t info) { return memop_of(info) & MO_SIGN; }
bool zova_plugin_mem_is_big_endian(zova_plugin_meminfo_t info) { return memop_big_endian(memop_of(info)); }
bool zova_plugin_mem_is_store(zova_plugin_meminfo_t info) {
    return (info >> PLUGIN_ACCESS_SHIFT) & PLUGIN_ACCESS_WRITE;
}

zova_plugin_hwaddr* zova_plugin_get_hwaddr(zova_plugin_meminfo_t info, uint64_t vaddr) {
    static thread_local zova_plugin_hwaddr location;
    const int mmu_idx = get_mmuidx(info);
    assert(mmu_idx < NB_MMU_MODES);
    if (!current_cpu()) {
        error_report_msg("invalid use of zova_plugin_get_hwaddr");
        return nullptr;
    }
    location = tlb_plugin_lookup(current_cpu(), vaddr, mmu_idx, zova_plugin_mem_is_store(info));
    return &location;
}

bool zova_plugin_hwaddr_is_io(const zova_plugin_hwaddr* hwaddr) { return hwaddr && hwaddr->device; }
uint64_t zova_plugin_hwaddr_phys_addr(const zova_plugin_hwaddr* hwaddr) { return hwaddr ? hwaddr->phys_addr : 0; }

const char* zova_plugin_hwaddr_device_name(const zova_plugin_hwaddr* hwaddr) {
    if (!zova_plugin_hwaddr_is_io(hwaddr)) {
        return g_intern_static_string("RAM");
    }
    const MemoryRegion* mr = hwaddr->device;
    const uint64_t tag = uint32_t(reinterpret_cast<uintptr_t>(mr));
    return g_intern_string(mr->name.empty() ? string_printf("anon%08lx", tag).c_str() : mr->name.c_str());
}

void zova_plugin_vcpu_for_each(zova_plugin_id_t id, zova_plugin_vcpu_simple_cb_t cb) {
    if (cb) {
        for (int index : plugin_vcpu_indexes()) {
            cb(id, index);
        }
    }
}

int zova_plugin_n_vcpus() { return current_machine->smp.cpus; }
int zova_plugin_n_max_vcpus() { return current_machine->smp.max_cpus; }

void zova_plugin_outs(const char* text) { log_if(LOGMASK_PLUGIN, "%s", text); }

bool zova_plugin_bool_parse(const char* name, const char* value, bool* result) {
    return name && value && zapi_bool_parse(name, value, result, nullptr);
}

const char* zova_plugin_path_to_binary() { return nullptr; }
uint64_t zova_plugin_start_code() { return 0; }
uint64_t zova_plugin_end_code() { return 0; }
uint64_t zova_plugin_entry_code() { return 0; }
