// CPU and CPUClass: the part of a virtual CPU that does not depend on its architecture.

#pragma once

#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/intrusive_list.h"
#include "machine/cpu/icount_decr.h"
#include "machine/device/device.h"
#include "machine/memory/hwaddr.h"
#include "machine/memory/memattrs.h"

namespace zova {

struct ARMCPUState;
struct AccelCPUClass;
struct AddressSpace;
struct CPU;
struct CPUClass;
struct DisasInfo;
struct EngineCpuState;
struct GuestPanicInformation;
struct MemoryMappingList;
struct MemoryRegion;
struct TCGCPUOps;
struct VMStateDescription;
struct WorkQueue;
struct ZovaCond;
struct ZovaMutex;
struct ZovaThread;

inline constexpr char TYPE_CPU[] = "cpu";
/// The type that CPU model names are resolved against.
inline constexpr char CPU_RESOLVING_TYPE[] = "arm-cpu";

inline constexpr int UNASSIGNED_CPU_INDEX = -1;
inline constexpr int UNASSIGNED_CLUSTER_INDEX = -1;

// Values of `exception_index` that make the execution loop return. Smaller ones are the target's exceptions.
inline constexpr int EXCP_NONE = -1;
inline constexpr int EXCP_INTERRUPT = 0x10000;  ///< The thread has something to see to.
inline constexpr int EXCP_HLT = 0x10001;        ///< The vCPU has just halted.
inline constexpr int EXCP_DEBUG = 0x10002;      ///< A breakpoint, a watchpoint or a single step.
inline constexpr int EXCP_HALTED = 0x10003;     ///< Still halted; nothing was executed.
inline constexpr int EXCP_YIELD = 0x10004;      ///< The guest offers the thread to another vCPU.
inline constexpr int EXCP_ATOMIC = 0x10005;     ///< The instruction must run with all other vCPUs stopped.

// Bits of `interrupt_request`.
inline constexpr uint32_t CPU_INTERRUPT_HARD = 0x0002;
inline constexpr uint32_t CPU_INTERRUPT_EXITTB = 0x0004;  ///< Do not chain the last block to the next.
inline constexpr uint32_t CPU_INTERRUPT_HALT = 0x0020;
inline constexpr uint32_t CPU_INTERRUPT_DEBUG = 0x0080;
inline constexpr uint32_t CPU_INTERRUPT_RESET = 0x0400;
// The target names these: external sources, which a single step can hide, and then internal ones.
inline constexpr uint32_t CPU_INTERRUPT_TGT_EXT_0 = 0x0008;
inline constexpr uint32_t CPU_INTERRUPT_TGT_EXT_1 = 0x0010;
inline constexpr uint32_t CPU_INTERRUPT_TGT_EXT_2 = 0x0040;
inline constexpr uint32_t CPU_INTERRUPT_TGT_EXT_3 = 0x0200;
inline constexpr uint32_t CPU_INTERRUPT_TGT_EXT_4 = 0x1000;
inline constexpr uint32_t CPU_INTERRUPT_TGT_INT_0 = 0x0100;
inline constexpr uint32_t CPU_INTERRUPT_SSTEP_MASK = CPU_INTERRUPT_HARD | CPU_INTERRUPT_TGT_EXT_0 |
                                                     CPU_INTERRUPT_TGT_EXT_1 | CPU_INTERRUPT_TGT_EXT_2 |
                                                     CPU_INTERRUPT_TGT_EXT_3 | CPU_INTERRUPT_TGT_EXT_4;

// Bits of `singlestep_flags`.
inline constexpr int SSTEP_ENABLE = 0x1;
inline constexpr int SSTEP_NOIRQ = 0x2;
inline constexpr int SSTEP_NOTIMER = 0x4;

// Flags of cpu_dump_state().
inline constexpr int CPU_DUMP_FPU = 0x20000;
inline constexpr int CPU_DUMP_CCOP = 0x40000;

/// In `cflags_next`: nothing special is wanted.
inline constexpr uint32_t CFLAGS_NONE = ~uint32_t{0};

// Flags of breakpoints and watchpoints.
inline constexpr int BP_MEM_READ = 0x01;
inline constexpr int BP_MEM_WRITE = 0x02;
inline constexpr int BP_MEM_ACCESS = BP_MEM_READ | BP_MEM_WRITE;
inline constexpr int BP_STOP_BEFORE_ACCESS = 0x04;
inline constexpr int BP_GDB = 0x10;  ///< Set by the debugger.
inline constexpr int BP_CPU = 0x20;  ///< Set by the guest's debug registers.
inline constexpr int BP_WATCHPOINT_HIT_READ = 0x40;
inline constexpr int BP_WATCHPOINT_HIT_WRITE = 0x80;
inline constexpr int BP_WATCHPOINT_HIT = BP_WATCHPOINT_HIT_READ | BP_WATCHPOINT_HIT_WRITE;

struct CPUBreakpoint {
    uint64_t pc = 0;
    int flags = 0;
    ListLink link;
};

struct CPUWatchpoint {
    uint64_t start = 0;
    uint64_t len = 0;
    uint64_t hit_addr = 0;
    MemTxAttrs hit_attrs{};
    int flags = 0;
    ListLink link;
};

/// Writes part of a guest memory dump; negative on failure.
using WriteCoreDumpFunction = int (*)(const void* data, size_t size, void* opaque);

/// What the debug translations give for an unmapped address.
inline constexpr hwaddr NO_PHYS_PAGE = ~hwaddr{0};

/// How the rest of the machine looks into a CPU. Any slot may be empty; see the cpu_ function of the same name.
struct SysemuCPUOps {
    void (*get_memory_mapping)(CPU* cpu, MemoryMappingList* list, Error** errp);
    bool (*get_paging_enabled)(const CPU* cpu);
    hwaddr (*get_phys_page_debug)(CPU* cpu, uint64_t addr);
    hwaddr (*get_phys_page_attrs_debug)(CPU* cpu, uint64_t addr, MemTxAttrs* attrs);
    int (*asidx_from_attrs)(CPU* cpu, MemTxAttrs attrs);
    const GuestPanicInformation* (*get_crash_info)(CPU* cpu);
    int (*write_elf32_note)(WriteCoreDumpFunction write, CPU* cpu, int cpuid, void* opaque);
    int (*write_elf64_note)(WriteCoreDumpFunction write, CPU* cpu, int cpuid, void* opaque);
    int (*write_elf32_zovanote)(WriteCoreDumpFunction write, CPU* cpu, void* opaque);
    int (*write_elf64_zovanote)(WriteCoreDumpFunction write, CPU* cpu, void* opaque);
    bool (*virtio_is_big_endian)(CPU* cpu);
    /// Whether a target exception may be pending in a loaded state: one that the CPU's entry would not take fails
    /// the load.
    bool (*pending_exception_valid)(const CPU* cpu, int exception);
    /// Whether the entry takes the loaded pending exception to the level that the state names. The two come in
    /// records that a stream may order as it likes, or leave one out of: checked once every section is in.
    bool (*pending_exception_taken)(const CPU* cpu);
    const VMStateDescription* legacy_vmsd;
};

struct CPUClass : DeviceClass {
    /// The class of a model name, or null.
    ObjectClass* (*class_by_name)(const char* model);
    /// Takes what follows the model in -cpu, which may be null.
    void (*parse_features)(const char* type_name, const char* features, Error** errp);
    /// Whether a halted CPU has a reason to wake.
    bool (*has_work)(CPU* cpu);
    int (*memory_rw_debug)(CPU* cpu, uint64_t addr, void* data, size_t len, bool is_write);
    void (*dump_state)(CPU* cpu, FILE* out, int flags);
    int64_t (*get_arch_id)(CPU* cpu);
    void (*set_pc)(CPU* cpu, uint64_t value);
    uint64_t (*get_pc)(CPU* cpu);

    /// These two return the register's size in bytes, or 0 when there is none. Reading appends to `bytes`.
    int (*gdb_read_register)(CPU* cpu, std::vector<uint8_t>& bytes, int reg);
    int (*gdb_write_register)(CPU* cpu, const uint8_t* bytes, int reg);
    uint64_t (*gdb_adjust_breakpoint)(CPU* cpu, uint64_t addr);
    const char* gdb_core_xml_file;
    std::string (*gdb_arch_name)(CPU* cpu);
    /// A target description that the CPU made for itself, or null.
    const char* (*gdb_get_dynamic_xml)(CPU* cpu, const char* name);

    void (*disas_set_info)(CPU* cpu, DisasInfo* info);

    const char* deprecation_note;
    AccelCPUClass* accel_cpu;
    /// Called once `accel_cpu` is set.
    void (*init_accel_cpu)(AccelCPUClass* accel_cpu, CPUClass* cc);
    const SysemuCPUOps* sysemu_ops;
    const TCGCPUOps* tcg_ops;

    int reset_dump_flags;
    int gdb_num_core_regs;
    bool gdb_stop_before_watchpoint;
};

/// Unless a field says otherwise, it belongs to the vCPU's own thread while that runs guest code, and to whoever holds
/// the global lock the rest of the time.
struct CPU : Device {
    CPU();
    ~CPU();

    CPUClass* cc = nullptr;  ///< The object's class.
    ARMCPUState* env_ptr = nullptr;
    IcountDecr* icount_decr_ptr = nullptr;

    int cpu_index = UNASSIGNED_CPU_INDEX;
    int cluster_index = UNASSIGNED_CLUSTER_INDEX;
    int nr_cores = 1;
    int nr_threads = 1;
    std::atomic<CPU*> next_cpu = nullptr;  ///< See cpu_list.h.

    // Execution.
    int32_t exception_index = EXCP_NONE;
    /// Changed under the global lock; the execution loop peeks without it, through cpu_interrupt_request().
    uint32_t interrupt_request = 0;
    uint32_t halted = 0;
    std::atomic<bool> exit_request = false;
    bool start_powered_off = false;
    bool crash_occurred = false;
    uint32_t base_cflags = 0;
    uint32_t cflags_next = CFLAGS_NONE;  ///< Compile flags for the next block only.
    TraceVcpuState trace_state;          ///< Part of each block's key.
    sigjmp_buf jmp_env{};                ///< Where the execution loop resumes.
    EngineCpuState* engine = nullptr;    ///< The execution engine's own, while the CPU is realized.

    // Instruction counting.
    int64_t icount_budget = 0;
    int64_t icount_extra = 0;  ///< The part of the budget that is not yet in the decrementer.
    uint32_t can_do_io = 0;    ///< Whether the current instruction may access a device or the clock.

    // The thread. All vCPUs share one in round-robin mode.
    ZovaThread* thread = nullptr;
    ZovaCond* halt_cv = nullptr;
    /// Held by a kick while it broadcasts `halt_cv`, and by the thread from its last look at its work until it waits.
    ZovaMutex* halt_mutex = nullptr;
    int thread_id = 0;
    uint64_t random_seed = 0;
    std::atomic<bool> thread_created = false;
    std::atomic<bool> kick_pending = false;
    std::atomic<bool> throttle_queued = false;
    bool stop_request = false;
    bool stopped = false;
    bool unplug_request = false;

    // Work items and exclusive sections; see cpu_work.h.
    std::unique_ptr<WorkQueue> work;
    std::atomic<bool> running = false;
    /// How many times the vCPU has left guest code by cpu_exec_end(), for cpu_wait_others_left().
    std::atomic<uint32_t> guest_code_exits = 0;
    bool has_waiter = false;  ///< Guarded by the CPU list's lock.
    bool in_exclusive_context = false;

    // Memory.
    MemoryRegion* memory = nullptr;  ///< What the CPU sees, by default the system memory. Referenced.
    int num_ases = 0;
    std::vector<AddressSpace*> address_spaces;  ///< `num_ases` of them; some may be null.
    AddressSpace* as = nullptr;                 ///< The first.
    uintptr_t mem_io_pc = 0;                    ///< The host return address of the last device access.
    bool ignore_memory_transaction_failures = false;

    // Debugging.
    int singlestep_flags = 0;
    IntrusiveList<CPUBreakpoint, &CPUBreakpoint::link> breakpoints;
    IntrusiveList<CPUWatchpoint, &CPUWatchpoint::link> watchpoints;
    CPUWatchpoint* watchpoint_hit = nullptr;  ///< Hit and not yet reported.
    int gdb_num_regs = 0;
    int gdb_num_g_regs = 0;

    // Plugins.
    uint32_t plugin_mask = 0;              ///< The events that some plugin listens to.
    const void* plugin_mem_cbs = nullptr;  ///< The memory callbacks of the instruction that is in a helper.
};

inline constexpr ObjectCast<CPU> CPU_OBJECT{TYPE_CPU};
inline constexpr ClassCast<CPUClass> CPU_CLASS{TYPE_CPU};

/// The vCPU that the calling thread runs, or null.
CPU* current_cpu();
void set_current_cpu(CPU* cpu);

/// Creates and realizes a CPU; failure ends the program.
CPU* cpu_create(const char* type_name);
/// The class of `model` in the family of `type_name`, or null.
ObjectClass* cpu_class_by_name(const char* type_name, const char* model);
/// Takes the text of -cpu and returns the CPU's type name; failure ends the program.
const char* parse_cpu_option(const char* text);

/// The state common to every CPU, "cpu_common", saved under the CPU's index when the CPU has no record of its own.
extern const VMStateDescription cpu_common_vmstate;

/// Once every section of a load is in: each vCPU's pending exception must be one that it takes, at its level.
/// Returns 0, or -EINVAL with a message.
int cpu_check_loaded_states();

/// A model's realize calls this before it calls zova_init_vcpu() and its parent's realize. It lists the CPU, which
/// gives it its index, and sets up the accelerator's part and migration.
bool cpu_exec_realizefn(CPU* cpu, Error** errp);

/// Creates address space number `index`, which is below `num_ases`, and names it "<prefix>-<cpu_index>".
void cpu_address_space_init(CPU* cpu, int index, const char* prefix, MemoryRegion* root);
inline AddressSpace* cpu_address_space_get(const CPU* cpu, int index) { return cpu->address_spaces[index]; }

void cpu_reset(CPU* cpu);

inline bool cpu_has_work(CPU* cpu) {
    assert(cpu->cc->has_work);
    return cpu->cc->has_work(cpu);
}

inline void cpu_set_pc(CPU* cpu, uint64_t pc) { cpu->cc->set_pc(cpu, pc); }

/// The pending interrupts, for a reader that may not hold the global lock.
inline uint32_t cpu_interrupt_request(CPU* cpu) {
    return std::atomic_ref(cpu->interrupt_request).load(std::memory_order_relaxed);
}

/// Sets bits of `interrupt_request` and gets the vCPU's attention. The global lock is held.
void cpu_raise_interrupt(CPU* cpu, uint32_t mask);
/// Clears them, taking the global lock if need be.
void cpu_reset_interrupt(CPU* cpu, uint32_t mask);

/// Makes the vCPU leave guest code at the next block boundary. Any thread may call this.
void cpu_exit(CPU* cpu);

/// On the vCPU's own thread, where guest code may have unmasked interrupts: if any is pending, the next block leaves
/// for the main loop before its first instruction, so that the loop takes it. One raised later asks for that itself.
void cpu_look_at_interrupts(CPU* cpu);

/// `flags` is 0 or a set of SSTEP_ bits.
void cpu_single_step(CPU* cpu, int flags);

void cpu_dump_state(CPU* cpu, FILE* out, int flags);
/// Prints the message and the registers, and aborts.
[[noreturn, gnu::format(printf, 2, 3)]] void cpu_abort(CPU* cpu, const char* format, ...);

/// Reads or writes guest virtual memory as a debugger does: without faults or watchpoints, and into ROM as well.
/// Returns 0, or -1 at the first unmapped page.
int cpu_debug_memory_rw(CPU* cpu, uint64_t addr, void* data, size_t len, bool is_write);

/// The physical address of the page at `addr`, or NO_PHYS_PAGE.
hwaddr cpu_get_phys_page_debug(CPU* cpu, uint64_t addr);
hwaddr cpu_asidx_get_phys_page_attrs_debug(CPU* cpu, uint64_t addr, MemTxAttrs* attrs);
/// Which of the CPU's address spaces serves an access.
int cpu_asidx_from_attrs(CPU* cpu, MemTxAttrs attrs);

bool cpu_paging_enabled(const CPU* cpu);
void cpu_get_memory_mapping(CPU* cpu, MemoryMappingList* list, Error** errp);
/// Null unless the CPU knows why it crashed; the CPU keeps the record.
const GuestPanicInformation* cpu_get_crash_info(CPU* cpu);
int cpu_write_elf32_note(WriteCoreDumpFunction write, CPU* cpu, int cpuid, void* opaque);
int cpu_write_elf64_note(WriteCoreDumpFunction write, CPU* cpu, int cpuid, void* opaque);
int cpu_write_elf32_zovanote(WriteCoreDumpFunction write, CPU* cpu, void* opaque);
int cpu_write_elf64_zovanote(WriteCoreDumpFunction write, CPU* cpu, void* opaque);
bool cpu_virtio_is_big_endian(CPU* cpu);

/// The guest's default byte order.
constexpr bool target_words_bigendian() { return false; }

}  // namespace zova
