// The debugger stub's command set: the parser of packets, and the handlers of each command, from registers and
// memory to breakpoints, threads, queries and vCont.

#include "control/gdbstub/gdbstub_internal.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arm/cpu/cpu.h"
#include "arm/cpu/gdb.h"
#include "base/async/timer.h"
#include "base/options/command_line.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/never_destroyed.h"
#include "base/util/strings.h"
#include "base/zom/object.h"
#include "control/dump/dump.h"
#include "control/gdbstub/syscalls.h"
#include "control/monitor/monitor.h"
#include "control/replay/replay.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "jit/exec/tb_maintenance.h"
#include "machine/board/machine.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_cluster.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/engine_hooks.h"
#include "machine/cpu/vcpu.h"
#include "machine/cpu/vm_control.h"
#include "machine/memory/address_space.h"
#include "machine/runstate/runstate.h"
#include "schema/char.h"

namespace zova {

// Takes one unframed packet at a time and turns it into a handler call. gdb_handle_packet picks a
// table entry by the first letter, process_string_cmd splits the rest by the entry's schema, and
// the handler gets the pieces as Params; the q, Q and v handlers run the same step again on a
// table of their own. Handlers share the GdbServerState: cont_cpu for running and breakpoints,
// regs_cpu for registers and memory, reply and mem_buf as scratch. Resuming commands send no reply
// when they succeed, and an empty reply tells the debugger that a command is not supported.
ZOVA_TRACE_EVENT(gdbstub_op_continue, "Continuing all CPUs");
ZOVA_TRACE_EVENT(gdbstub_op_continue_cpu, "Continuing CPU %d");
ZOVA_TRACE_EVENT(gdbstub_op_stepping, "Stepping CPU %d");
ZOVA_TRACE_EVENT(gdbstub_op_extra_info, "Thread extra info: %s");
ZOVA_TRACE_EVENT(gdbstub_io_command, "Received: %s");

// ---- Registers ----

namespace {

// The table is indexed by cpu_index and grows on demand, so a CPU without sets gets an empty list.
// Growing it may move the lists, so a returned reference must not be kept across a call for
// another CPU.
std::vector<GdbRegisterSet>& cpu_register_sets(CPU* cpu) {
    GdbServerState& s = gdbserver_state();
    const size_t index = size_t(cpu->cpu_index);
    if (s.register_sets.size() <= index) {
        s.register_sets.resize(index + 1);
    }
    return s.register_sets[index];
}

/// Adds a register set after the ones that the CPU has; `g_pos`, when not 0, puts it in the g packet.
void gdb_cpu_add_register_set(CPU* cpu, const ARMGdbRegisterSet& set, int g_pos) {
    std::vector<GdbRegisterSet>& sets = cpu_register_sets(cpu);
    // A set is known by its XML name, so registering it again changes nothing and uses up no
    // register numbers.
    for (const GdbRegisterSet& existing : sets) {
        if (!strcmp(existing.set.xml, set.xml)) {
            return;
        }
    }
    // The new set starts at the first free number. With 34 registers so far, a set of 10 gets base
    // 34, covers 34 to 43 and leaves gdb_num_regs at 44. The base must be taken before the count
    // is raised.
    sets.push_back({cpu->gdb_num_regs, set});
    cpu->gdb_num_regs += set.num_regs;
    if (g_pos) {
        // The g packet holds registers 0 up to gdb_num_g_regs without gaps, so a set can join it
        // only when its base is the position asked for; otherwise it stays reachable by number
        // alone.
        if (g_pos != sets.back().base_reg) {
            error_report_msg("Error: Bad gdb register numbering for '%s', expected %d got %d", set.xml, g_pos,
                             sets.back().base_reg);
        } else {
            cpu->gdb_num_g_regs = cpu->gdb_num_regs;
        }
    }
}

}  // namespace

// The order of arm->gdb_register_sets decides the register numbers, and passing 0 keeps these sets
// out of the g packet. CPUs that are not ARM get no sets, which is what lets the register
// functions below cast to ARMCPU when they use one.
void gdb_register_cpu_sets(CPU* cpu) {
    if (!object_dynamic_cast(cpu, TYPE_ARM_CPU)) {
        return;
    }
    ARMCPU* arm = static_cast<ARMCPU*>(cpu);
    for (const ARMGdbRegisterSet& set : arm->gdb_register_sets) {
        gdb_cpu_add_register_set(cpu, set, 0);
    }
}

namespace {

/// Whether `reg` names one of the CPU's registers: the debugger's number may be any value.
bool gdb_register_exists(CPU* cpu, uint64_t reg) { return reg < uint64_t(std::max(cpu->gdb_num_regs, 0)); }

// Returns the register's size in bytes, or 0 when no range holds the number. Core registers come
// first, then the added sets, which get the number relative to their base: 36 in a set based at 34
// is its register 2. handle_read_all_regs calls this in a row on one buffer, so a reader must
// append to it and not overwrite it.
int gdb_read_register(CPU* cpu, std::vector<uint8_t>& buf, int reg) {
    if (reg < 0) {
        return 0;
    }
    if (reg < cpu->cc->gdb_num_core_regs) {
        return cpu->cc->gdb_read_register(cpu, buf, reg);
    }
    for (const GdbRegisterSet& r : cpu_register_sets(cpu)) {
        if (r.base_reg <= reg && reg < r.base_reg + r.set.num_regs) {
            return r.set.read(static_cast<ARMCPU*>(cpu), buf, reg - r.base_reg);
        }
    }
    return 0;
}

// Looks the number up just as gdb_read_register does. The buffer carries no length, so the caller
// must make sure that it holds the whole register.
int gdb_write_register(CPU* cpu, const uint8_t* buf, int reg) {
    if (reg < 0) {
        return 0;
    }
    if (reg < cpu->cc->gdb_num_core_regs) {
        return cpu->cc->gdb_write_register(cpu, buf, reg);
    }
    for (const GdbRegisterSet& r : cpu_register_sets(cpu)) {
        if (r.base_reg <= reg && reg < r.base_reg + r.set.num_regs) {
            return r.set.write(static_cast<ARMCPU*>(cpu), buf, reg - r.base_reg);
        }
    }
    return 0;
}

/// The size of a register, reading it into a scratch buffer.
int gdb_register_size(CPU* cpu, int reg) {
    std::vector<uint8_t> scratch;
    return gdb_read_register(cpu, scratch, reg);
}

}  // namespace

// ---- The accelerator's part ----

bool gdb_accel_supports_debug() {
    // An accelerator without the hook counts as one that cannot debug.
    const AccelOpsClass* ops = cpus_get_accel();
    return ops && ops->supports_guest_debug && ops->supports_guest_debug();
}

namespace {

// A missing hook and a type outside 0 to 4 both give -ENOSYS, which breakpoint_reply turns into
// the empty reply. The range has to be checked before the cast to GdbBreakpointType.
int gdb_accel_insert_breakpoint(CPU* cpu, int type, uint64_t addr, uint64_t len) {
    const AccelOpsClass* ops = cpus_get_accel();
    if (!ops || !ops->insert_breakpoint || type < 0 || type > 4) {
        return -ENOSYS;
    }
    return ops->insert_breakpoint(cpu, GdbBreakpointType(type), addr, len);
}

int gdb_accel_remove_breakpoint(CPU* cpu, int type, uint64_t addr, uint64_t len) {
    const AccelOpsClass* ops = cpus_get_accel();
    if (!ops || !ops->remove_breakpoint || type < 0 || type > 4) {
        return -ENOSYS;
    }
    return ops->remove_breakpoint(cpu, GdbBreakpointType(type), addr, len);
}

// Accepts a null CPU and an accelerator without the hook, and does nothing for either.
void gdb_accel_remove_all_breakpoints(CPU* cpu) {
    const AccelOpsClass* ops = cpus_get_accel();
    if (cpu && ops && ops->remove_all_breakpoints) {
        ops->remove_all_breakpoints(cpu);
    }
}

// ---- Running ----

// A memory dump keeps the machine stopped until it ends, and then restarts the machine itself.
void gdb_continue() {
    // When a reset is required or a dump is active the call does nothing and sends nothing.
    // Handlers therefore ask refused_for_dump first, to give the debugger an answer.
    if (!runstate_requires_reset() && !dump_is_active()) {
        trace_gdbstub_op_continue();
        vm_start_running();
    }
}

// Tells the debugger of the exit before the process ends. gdb_handle_packet relies on this not
// returning.
[[noreturn]] void gdb_kill() {
    error_report_msg("ZOVA: Terminated via GDBstub");
    gdb_notify_exit(0);
    exit(0);
}

// ---- The command parser ----

struct GdbCmdParam {
    // Points into the packet's text, not to a copy, and runs to the end of the packet: the parser
    // does not cut it at the separator. It is valid only while the packet is.
    const char* data = nullptr;
    char opcode = 0;
    // The same number as val_ull, cut to the width of the host's long; addresses and register
    // numbers are taken from val_ull for that reason.
    unsigned long val_ul = 0;
    uint64_t val_ull = 0;
    GdbThreadId thread_id;
};

using Params = std::vector<GdbCmdParam>;

// The schema is a row of letter pairs, a parameter type and then the separator after it. Types: l
// and L a hex number, s the text from here on, o one character, t a thread id, ? nothing stored.
// Separators: 0 ends the list, . steps over one character, ? goes past the next of , ; : or =, and
// another character stands for itself. A null schema skips parsing and gives the handler no
// parameters.
struct GdbCmdEntry {
    void (*handler)(Params& params);
    const char* cmd;
    bool prefix_match;
    const char* schema;
};

// Returns the start of the next parameter, or the terminating zero when the separator is not
// found, which ends the loop in cmd_parse_params.
const char* next_separator(const char* p, char separator) {
    if (separator == '?') {
        while (*p && !strchr(",;:=", *p)) {
            p++;
        }
        return *p ? p + 1 : p;
    }
    if (separator == '0') {
        return p + strlen(p);
    }
    if (separator == '.') {
        return *p ? p + 1 : p;
    }
    const char* found = strchr(p, separator);
    return found ? found + 1 : p + strlen(p);
}

// Advances p past the hex digits only on success. errno is cleared first because strtoull reports
// overflow only there, and a number too large for 64 bits is refused, not clamped.
bool parse_number(const char*& p, uint64_t& value) {
    char* end;
    errno = 0;
    value = strtoull(p, &end, 16);
    if (end == p || errno) {
        return false;
    }
    p = end;
    return true;
}

// Running out of text is not an error: the remaining parameters are just left out, so each handler
// must check the count before it uses one. Only a bad number or an unknown type letter fails. For
// "10=aabb" with "L?s0", L gives 0x10 and stops at "=", ? steps past it, and s gives "aabb".
bool cmd_parse_params(const char* data, const char* schema, Params& params) {
    const char* p = data;
    for (const char* sc = schema; sc[0] && sc[1] && *p; sc += 2) {
        GdbCmdParam param;
        const char* end = p;
        switch (sc[0]) {
        case 'l':
        case 'L': {
            uint64_t value;
            if (!parse_number(end, value)) {
                return false;
            }
            param.val_ul = (unsigned long)value;
            param.val_ull = value;
            break;
        }
        case 's': param.data = p; break;
        case 'o': param.opcode = *p; break;
        case 't': param.thread_id = gdb_read_thread_id(end); break;
        case '?': break;
        default: return false;
        }
        // A skipped field takes no slot. In "D;1" with "?.l0" the semicolon is passed over and the
        // process id is params[0].
        if (sc[0] != '?') {
            params.push_back(param);
        }
        p = next_separator(end, sc[1]);
    }
    return true;
}

/// 0 when an entry matched, -1 otherwise.
int process_string_cmd(const char* data, const GdbCmdEntry* cmds, size_t count) {
    // The first entry that matches decides, even when its parameters then fail to parse, so a
    // longer command must stand before one that is its prefix. The callers answer -1 with the
    // empty reply.
    for (size_t i = 0; i < count; i++) {
        const GdbCmdEntry& cmd = cmds[i];
        assert(cmd.handler && cmd.cmd);
        const size_t len = strlen(cmd.cmd);
        if (cmd.prefix_match ? strncmp(data, cmd.cmd, len) != 0 : strcmp(data, cmd.cmd) != 0) {
            continue;
        }
        Params params;
        if (cmd.schema && !cmd_parse_params(data + len, cmd.schema, params)) {
            return -1;
        }
        cmd.handler(params);
        return 0;
    }
    return -1;
}

// ---- Commands ----

void stop_reply_for(CPU* cpu, int signal) {
    // Only fills the reply; the caller sends it with gdb_put_strbuf. The signal is two hex digits,
    // so 5 begins the text with "T05".
    gdbserver_state().reply = string_printf("T%02xthread:%s;", signal, gdb_fmt_thread_id(cpu).c_str());
}

// With no CPU selected the answer is W00, a process that has exited. A debugger asks this when it
// connects, so breakpoints that an earlier session left on the CPU do not outlive this reply.
void handle_stop_reason(Params&) {
    GdbServerState& s = gdbserver_state();
    if (!s.cont_cpu) {
        gdb_send_packet("W00");
        return;
    }
    stop_reply_for(s.cont_cpu, GDB_SIGNAL_TRAP);
    gdb_put_strbuf();
    gdb_accel_remove_all_breakpoints(s.cont_cpu);
}

// The address is optional: without one the CPU goes on from its present PC. The CPU's state is
// synchronised before the PC is changed.
void set_pc_from(Params& params) {
    GdbServerState& s = gdbserver_state();
    if (!params.empty() && s.cont_cpu) {
        cpu_sync_state(s.cont_cpu);
        s.cont_cpu->cc->set_pc(s.cont_cpu, params[0].val_ull);
    }
}

/// Refuses a command that would let the machine go on while a dump holds it, so that the debugger is not left
/// waiting for a stop that cannot come.
bool refused_for_dump() {
    if (!dump_is_active()) {
        return false;
    }
    gdb_send_packet("E16");
    return true;
}

// The dump check comes before the PC is set, so a refused command leaves the CPU as it was.
void handle_continue(Params& params) {
    if (refused_for_dump()) {
        return;
    }
    set_pc_from(params);
    gdb_continue();
}

// The signal number is parsed but has no effect; the machine continues as for a plain c.
void handle_cont_with_sig(Params&) {
    if (!refused_for_dump()) {
        gdb_continue();
    }
}

void handle_step(Params& params) {
    GdbServerState& s = gdbserver_state();
    if (!s.cont_cpu) {
        gdb_send_packet("E22");
        return;
    }
    if (refused_for_dump()) {
        return;
    }
    set_pc_from(params);
    // Stepping is set up before the machine starts, so that the CPU does not run past its one
    // instruction.
    cpu_single_step(s.cont_cpu, s.sstep_flags);
    gdb_continue();
}

void handle_backward(Params& params) {
    // Going back means replaying from an earlier snapshot, so it is possible only while a log is played.
    if (replay_mode() != REPLAY_MODE_PLAY) {
        gdb_send_packet("E22");
        return;
    }
    if (params.empty()) {
        gdb_send_packet("");  // Neither a step nor a continue.
        return;
    }
    // Checked before the replay calls, so that a refusal does not move the replay position. Other
    // letters fall through to the empty reply, dump or not.
    if ((params[0].opcode == 's' || params[0].opcode == 'c') && refused_for_dump()) {
        return;
    }
    switch (params[0].opcode) {
    case 's':
        if (replay_reverse_step()) {
            gdb_continue();
        } else {
            gdb_send_packet("E14");
        }
        return;
    case 'c':
        if (replay_reverse_continue()) {
            gdb_continue();
        } else {
            gdb_send_packet("E14");
        }
        return;
    default: gdb_send_packet(""); return;
    }
}

// Without the multiprocess extension the packet names no process and 1 is meant. With it the id is
// required.
void handle_detach(Params& params) {
    GdbServerState& s = gdbserver_state();
    uint32_t pid = 1;
    if (s.multiprocess) {
        if (params.empty()) {
            gdb_send_packet("E22");
            return;
        }
        pid = uint32_t(params[0].val_ul);
    }
    GdbProcess* process = gdb_get_process(pid);
    if (!process) {
        gdb_send_packet("E22");
        return;
    }
    for (CPU* cpu = gdb_get_first_cpu_in_process(process); cpu; cpu = gdb_next_cpu_in_process(cpu)) {
        gdb_accel_remove_all_breakpoints(cpu);
    }
    // Cleared before the search for replacement CPUs, so that the process being detached is not
    // among the attached ones they are chosen from.
    process->attached = false;
    if (s.cont_cpu && gdb_get_cpu_pid(s.cont_cpu) == process->pid) {
        s.cont_cpu = gdb_first_attached_cpu();
    }
    if (s.regs_cpu && gdb_get_cpu_pid(s.regs_cpu) == process->pid) {
        s.regs_cpu = gdb_first_attached_cpu();
    }
    gdb_send_packet("OK");
    // Reached when no attached process is left: nobody could resume the machine any more, so it is
    // set running here. While another process is still attached, the machine stays as it is.
    if (!s.cont_cpu) {
        gdb_syscalls_disable();
        gdb_continue();
    }
}

// The protocol has its own errno numbers. Those listed pass through unchanged, which relies on the
// host using the same values; ENAMETOOLONG is 91 there but 36 on Linux, and a number not listed
// becomes EINVAL.
int host_errno_of(uint64_t gdb_errno) {
    switch (gdb_errno) {
    case 1:
    case 2:
    case 4:
    case 9:
    case 13:
    case 14:
    case 16:
    case 17:
    case 19:
    case 20:
    case 21:
    case 22:
    case 23:
    case 24:
    case 27:
    case 28:
    case 29:
    case 30: return int(gdb_errno);
    case 91: return ENAMETOOLONG;
    default: return EINVAL;
    }
}

// The debugger's answer to a system call: result, errno, and C when the user interrupted it.
// "F-1,2,C" gives a result of all ones, error 2, and a T02 stop reply in place of a resume.
// Without the C the machine goes on.
void handle_file_io(Params& params) {
    GdbServerState& s = gdbserver_state();
    if (!params.empty() && s.syscall_done) {
        const uint64_t result = params[0].val_ull;
        const int error = params.size() > 1 ? (params[1].val_ull ? host_errno_of(params[1].val_ull) : 0) : 0;
        // The callback is taken out and both fields are cleared before it runs, so that it may
        // start another system call whose state is not wiped afterwards.
        GdbCompletion done = std::move(s.syscall_done);
        s.syscall_done = {};
        CPU* cpu = s.syscall_cpu ? s.syscall_cpu : s.cont_cpu;
        s.syscall_cpu = nullptr;
        done(cpu, result, error);
    }
    if (params.size() > 2 && params[2].opcode == 'C') {
        gdb_send_packet("T02");
        return;
    }
    if (!refused_for_dump()) {
        gdb_continue();
    }
}

// Sends the registers below gdb_num_g_regs back to back in number order, with nothing between
// them. The state is synchronised once, before the first is read.
void handle_read_all_regs(Params&) {
    GdbServerState& s = gdbserver_state();
    if (!s.regs_cpu) {
        gdb_send_packet("E14");
        return;
    }
    cpu_sync_state(s.regs_cpu);
    s.mem_buf.clear();
    for (int reg = 0; reg < s.regs_cpu->gdb_num_g_regs; reg++) {
        gdb_read_register(s.regs_cpu, s.mem_buf, reg);
    }
    gdb_hex_encode(s.reply, s.mem_buf.data(), s.mem_buf.size());
    gdb_put_strbuf();
}

void handle_write_all_regs(Params& params) {
    GdbServerState& s = gdbserver_state();
    if (params.empty()) {
        return;
    }
    if (!s.regs_cpu) {
        gdb_send_packet("E14");
        return;
    }
    cpu_sync_state(s.regs_cpu);
    // Two hex digits make a byte, and an odd last digit is dropped.
    const size_t len = strlen(params[0].data) / 2;
    gdb_hex_decode(s.mem_buf, params[0].data, len);
    size_t offset = 0;
    for (int reg = 0; reg < s.regs_cpu->gdb_num_g_regs && offset < len; reg++) {
        // The packet gives no sizes, so each one is found by reading the register. With 8-byte
        // registers and 20 bytes of data, registers 0 and 1 are written, and the loop stops at 2
        // because 16 + 8 is more than 20.
        const int size = gdb_register_size(s.regs_cpu, reg);
        if (size <= 0 || offset + size_t(size) > len) {
            break;  // A register that the data does not cover whole is left alone.
        }
        gdb_write_register(s.regs_cpu, s.mem_buf.data() + offset, reg);
        offset += size_t(size);
    }
    gdb_send_packet("OK");
}

void handle_get_reg(Params& params) {
    GdbServerState& s = gdbserver_state();
    // Single registers are served only after the debugger has read a description through
    // handle_query_xfer_features. Before that the empty reply makes it use the g packet.
    if (!gdb_has_xml) {
        gdb_send_packet("");
        return;
    }
    // The check uses the full 64-bit number, before the cast to int: 0x100000001 would otherwise
    // pass as register 1.
    if (params.empty() || !s.regs_cpu || !gdb_register_exists(s.regs_cpu, params[0].val_ull)) {
        gdb_send_packet("E14");
        return;
    }
    s.mem_buf.clear();
    const int size = gdb_read_register(s.regs_cpu, s.mem_buf, int(params[0].val_ull));
    if (!size) {
        gdb_send_packet("E14");
        return;
    }
    gdb_hex_encode(s.reply, s.mem_buf.data(), s.mem_buf.size());
    gdb_put_strbuf();
}

void handle_set_reg(Params& params) {
    GdbServerState& s = gdbserver_state();
    if (!gdb_has_xml) {
        gdb_send_packet("");
        return;
    }
    if (params.size() < 2 || !s.regs_cpu) {
        gdb_send_packet("E22");
        return;
    }
    const int reg = int(params[0].val_ull);
    const int size = gdb_register_exists(s.regs_cpu, params[0].val_ull) ? gdb_register_size(s.regs_cpu, reg) : 0;
    const size_t len = strlen(params[1].data) / 2;
    if (!size) {
        // No such register: nothing is written.
        gdb_send_packet("E14");
        return;
    }
    gdb_hex_decode(s.mem_buf, params[1].data, len);
    // Data shorter than the register leaves the rest of it as it was.
    std::vector<uint8_t> value;
    gdb_read_register(s.regs_cpu, value, reg);
    // Lays the new bytes over the current value. For an 8-byte register, "0102" replaces the first
    // two bytes and keeps six; data beyond the register's size is ignored.
    std::copy_n(s.mem_buf.begin(), std::min(len, value.size()), value.begin());
    gdb_write_register(s.regs_cpu, value.data(), reg);
    gdb_send_packet("OK");
}

void handle_read_mem(Params& params) {
    GdbServerState& s = gdbserver_state();
    // Each byte becomes two hex digits in the reply, hence half the packet length. The test also
    // stands before the resize, so a huge length allocates nothing.
    if (params.size() < 2 || params[1].val_ull > MAX_PACKET_LENGTH / 2) {
        gdb_send_packet("E22");
        return;
    }
    s.mem_buf.resize(params[1].val_ull);
    if (!s.regs_cpu || gdb_memory_rw(s.regs_cpu, params[0].val_ull, s.mem_buf.data(), s.mem_buf.size(), false)) {
        gdb_send_packet("E14");
        return;
    }
    gdb_hex_encode(s.reply, s.mem_buf.data(), s.mem_buf.size());
    gdb_put_strbuf();
}

void handle_write_mem(Params& params) {
    GdbServerState& s = gdbserver_state();
    // The stated length must be covered by the text: 4 bytes need at least 8 digits. Extra digits
    // are ignored.
    if (params.size() < 3 || params[1].val_ull > strlen(params[2].data) / 2) {
        gdb_send_packet("E22");
        return;
    }
    gdb_hex_decode(s.mem_buf, params[2].data, params[1].val_ull);
    if (!s.regs_cpu || gdb_memory_rw(s.regs_cpu, params[0].val_ull, s.mem_buf.data(), s.mem_buf.size(), true)) {
        gdb_send_packet("E14");
        return;
    }
    gdb_send_packet("OK");
}

/// The type of a breakpoint packet, or -1 for a number that is none, however large.
int breakpoint_type(uint64_t type) { return type <= INT_MAX ? int(type) : -1; }

// Keeps "not supported" apart from "failed": an empty reply for -ENOSYS, E22 for other errors.
void breakpoint_reply(int result) { gdb_send_packet(result >= 0 ? "OK" : result == -ENOSYS ? "" : "E22"); }

// "Z0,1000,4" arrives as type 0, address 0x1000 and length 4. The breakpoint goes in through
// cont_cpu, the CPU set by Hc, not through regs_cpu.
void handle_insert_bp(Params& params) {
    GdbServerState& s = gdbserver_state();
    if (params.size() < 3 || !s.cont_cpu) {
        gdb_send_packet("E22");
        return;
    }
    breakpoint_reply(gdb_accel_insert_breakpoint(s.cont_cpu, breakpoint_type(params[0].val_ull), params[1].val_ull,
                                                 params[2].val_ull));
}

void handle_remove_bp(Params& params) {
    GdbServerState& s = gdbserver_state();
    if (params.size() < 3 || !s.cont_cpu) {
        gdb_send_packet("E22");
        return;
    }
    breakpoint_reply(gdb_accel_remove_breakpoint(s.cont_cpu, breakpoint_type(params[0].val_ull), params[1].val_ull,
                                                 params[2].val_ull));
}

void handle_set_thread(Params& params) {
    GdbServerState& s = gdbserver_state();
    if (params.size() < 2 || params[1].thread_id.kind == GDB_READ_THREAD_ERR) {
        gdb_send_packet("E22");
        return;
    }
    // "Any" and "all" are accepted without changing the selection, so the CPU chosen earlier stays
    // in use.
    if (params[1].thread_id.kind != GDB_ONE_THREAD) {
        gdb_send_packet("OK");
        return;
    }
    CPU* cpu = gdb_get_cpu(params[1].thread_id.pid, params[1].thread_id.tid);
    if (!cpu) {
        gdb_send_packet("E22");
        return;
    }
    if (params.empty()) {
        gdb_send_packet("");  // Neither a step nor a continue.
        return;
    }
    switch (params[0].opcode) {
    // c chooses the CPU for resuming, stepping and breakpoints, g the one for registers and
    // memory. The two are independent.
    case 'c':
        s.cont_cpu = cpu;
        gdb_send_packet("OK");
        break;
    case 'g':
        s.regs_cpu = cpu;
        gdb_send_packet("OK");
        break;
    default: gdb_send_packet("E22"); break;
    }
}

void handle_thread_alive(Params& params) {
    if (params.empty() || params[0].thread_id.kind == GDB_READ_THREAD_ERR ||
        params[0].thread_id.kind != GDB_ONE_THREAD || !gdb_get_cpu(params[0].thread_id.pid, params[0].thread_id.tid)) {
        gdb_send_packet("E22");
        return;
    }
    gdb_send_packet("OK");
}

// Lists the step flags with their values, so that the debugger can combine them for
// handle_set_sstep. NOIRQ and NOTIMER appear only when supported.
void handle_query_sstepbits(Params&) {
    GdbServerState& s = gdbserver_state();
    s.reply = string_printf("ENABLE=%x", SSTEP_ENABLE);
    if (s.supported_sstep_flags & SSTEP_NOIRQ) {
        s.reply += string_printf(",NOIRQ=%x", SSTEP_NOIRQ);
    }
    if (s.supported_sstep_flags & SSTEP_NOTIMER) {
        s.reply += string_printf(",NOTIMER=%x", SSTEP_NOTIMER);
    }
    gdb_put_strbuf();
}

void handle_query_sstep(Params&) { gdb_send_packet(string_printf("0x%x", gdbserver_state().sstep_flags)); }

void handle_set_sstep(Params& params) {
    GdbServerState& s = gdbserver_state();
    if (params.empty()) {
        return;
    }
    const unsigned long value = params[0].val_ul;
    // One unsupported bit refuses the whole value and the old flags stay. An accepted value
    // replaces them all; it is not merged.
    if (value & ~(unsigned long)s.supported_sstep_flags) {
        gdb_send_packet("E22");
        return;
    }
    s.sstep_flags = int(value);
    gdb_send_packet("OK");
}

// Names the first CPU of the process that regs_cpu belongs to, which need not be regs_cpu itself.
void handle_current_thread(Params&) {
    GdbServerState& s = gdbserver_state();
    GdbProcess* process = s.regs_cpu ? gdb_get_cpu_process(s.regs_cpu) : nullptr;
    CPU* cpu = process ? gdb_get_first_cpu_in_process(process) : nullptr;
    if (!cpu) {
        gdb_send_packet("E22");
        return;
    }
    gdb_send_packet("QC" + gdb_fmt_thread_id(cpu));
}

// Sends one thread per reply and keeps its place in query_cpu. With two CPUs the debugger gets an
// m reply for each and then l, the end of the list. handle_first_threads restarts the walk.
void handle_next_threads(Params&) {
    GdbServerState& s = gdbserver_state();
    if (!s.query_cpu) {
        gdb_send_packet("l");
        return;
    }
    gdb_send_packet("m" + gdb_fmt_thread_id(s.query_cpu));
    s.query_cpu = gdb_next_attached_cpu(s.query_cpu);
}

void handle_first_threads(Params& params) {
    gdbserver_state().query_cpu = gdb_first_attached_cpu();
    handle_next_threads(params);
}

void handle_thread_extra_info(Params& params) {
    GdbServerState& s = gdbserver_state();
    if (params.empty() || params[0].thread_id.kind == GDB_READ_THREAD_ERR) {
        gdb_send_packet("E22");
        return;
    }
    CPU* cpu = gdb_get_cpu(params[0].thread_id.pid, params[0].thread_id.tid);
    if (!cpu) {
        return;
    }
    cpu_sync_state(cpu);
    // The space after "halted" makes both words the same width.
    const char* state = cpu->stopped || vcpu_is_stopped(cpu) ? "halted " : "running";
    std::string text;
    if (s.multiprocess && s.processes.size() > 1) {
        text = string_printf("%s %s [%s]", object_get_typename(cpu), object_get_canonical_path(cpu).c_str(), state);
    } else {
        text = string_printf("CPU#%d [%s]", cpu->cpu_index, state);
    }
    trace_gdbstub_op_extra_info(text.c_str());
    gdb_hex_encode(s.reply, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    gdb_put_strbuf();
}

// The monitor command comes hex-coded, "68656c70" for "help", so an odd number of digits is
// refused. It is decoded, ended with a zero byte and fed to monitor_chr as input.
void handle_query_rcmd(Params& params) {
    GdbServerState& s = gdbserver_state();
    if (params.empty()) {
        gdb_send_packet("E22");
        return;
    }
    const size_t len = strlen(params[0].data);
    if (len % 2) {
        gdb_send_packet("E01");
        return;
    }
    s.mem_buf.clear();
    gdb_hex_decode(s.mem_buf, params[0].data, len / 2);
    s.mem_buf.push_back(0);
    zova_chr_be_write(s.monitor_chr, s.mem_buf.data(), int(s.mem_buf.size()));
    gdb_send_packet("OK");
}

void handle_query_supported(Params& params) {
    GdbServerState& s = gdbserver_state();
    s.reply = string_printf("PacketSize=%x", MAX_PACKET_LENGTH);
    // Features are announced only when they can be served: descriptions need a core XML file, and
    // reverse execution needs a log being played, the same condition that handle_backward checks.
    if (first_cpu() && first_cpu()->cc->gdb_core_xml_file) {
        s.reply += ";qXfer:features:read+";
    }
    if (replay_cpu_hooks.mode == REPLAY_MODE_PLAY) {
        s.reply += ";ReverseStep+;ReverseContinue+";
    }
    // Changes how later packets are read: handle_detach then requires a process id. The flag is
    // only set here, never cleared.
    if (!params.empty() && params[0].data && strstr(params[0].data, "multiprocess+")) {
        s.multiprocess = true;
    }
    s.reply += ";vContSupported+;multiprocess+";
    gdb_put_strbuf();
}

// The name is copied because the annex is followed by the rest of the packet, not by a zero. After
// target.xml, the CPU's dynamic descriptions are tried before the built-in ones; null means that
// none has the name. The process must have at least one CPU.
const char* get_feature_xml(const char* annex, size_t annex_len, GdbProcess* process) {
    CPU* cpu = gdb_get_first_cpu_in_process(process);
    CPUClass* cc = cpu->cc;
    const std::string name(annex, annex_len);
    if (name == "target.xml") {
        // Built once per process from its first CPU and then kept, so register sets added later do
        // not show up in it. The includes follow the order of the sets, which is also the order of
        // their numbers.
        if (process->target_xml.empty()) {
            std::string& x = process->target_xml;
            x = "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\"><target>";
            if (cc->gdb_arch_name) {
                x += "<architecture>" + cc->gdb_arch_name(cpu) + "</architecture>";
            }
            x += string_printf("<xi:include href=\"%s\"/>", cc->gdb_core_xml_file);
            for (const GdbRegisterSet& r : cpu_register_sets(cpu)) {
                x += string_printf("<xi:include href=\"%s\"/>", r.set.xml);
            }
            x += "</target>";
        }
        return process->target_xml.c_str();
    }
    if (cc->gdb_get_dynamic_xml) {
        if (const char* xml = cc->gdb_get_dynamic_xml(cpu, name.c_str())) {
            return xml;
        }
    }
    return gdb_builtin_xml(name.c_str());
}

void handle_query_xfer_features(Params& params) {
    GdbServerState& s = gdbserver_state();
    if (params.size() < 3) {
        gdb_send_packet("E22");
        return;
    }
    if (!s.regs_cpu || !s.regs_cpu->cc->gdb_core_xml_file) {
        gdb_send_packet("");
        return;
    }
    // From here on the p and P packets are answered.
    gdb_has_xml = true;
    const char* annex = params[0].data;
    const char* colon = strchr(annex, ':');
    const size_t annex_len = colon ? size_t(colon - annex) : strlen(annex);
    GdbProcess* process = gdb_get_cpu_process(s.regs_cpu);
    const char* xml = process ? get_feature_xml(annex, annex_len, process) : nullptr;
    if (!xml) {
        gdb_send_packet("E00");
        return;
    }
    const size_t total = strlen(xml);
    const unsigned long offset = params[1].val_ul;
    // Halved because escaping can turn one byte into two.
    unsigned long len = std::min(params[2].val_ul, (unsigned long)(MAX_PACKET_LENGTH - 5) / 2);
    // Keeps total - offset below from wrapping. An offset equal to the total is valid and gives an
    // empty last piece.
    if (offset > total) {
        gdb_send_packet("E00");
        return;
    }
    std::string data;
    // m means that more follows, l that this is the last piece. Of 1000 bytes, offset 0 with
    // length 400 gives m and 400 bytes; offset 800 gives l and the remaining 200.
    if (len < total - offset) {
        data = "m" + std::string(xml + offset, len);
    } else {
        data = "l" + std::string(xml + offset);
    }
    gdb_send_packet_binary(gdb_binary_escape(data));
}

// 1 says that the debugger attached to something already running, so on quitting it detaches and
// does not kill the machine.
void handle_query_attached(Params&) { gdb_send_packet("1"); }

void handle_query_zova_supported(Params&) { gdb_send_packet("sstepbits;sstep;PhyMemMode"); }

void handle_query_phy_mem_mode(Params&) { gdb_send_packet(string_printf("%d", gdb_phys_memory_mode ? 1 : 0)); }

void handle_set_phy_mem_mode(Params& params) {
    if (params.empty()) {
        gdb_send_packet("E22");
        return;
    }
    gdb_phys_memory_mode = params[0].val_ul != 0;
    gdb_send_packet("OK");
}

void handle_vcont_query(Params&) { gdb_send_packet("vCont;c;C;s;S"); }

/// 0, or -EINVAL for a bad number or thread, -ENOTSUP for a form that is not supported.
int gdb_handle_vcont(const char* p) {
    GdbServerState& s = gdbserver_state();
    const int max_cpus = current_machine ? current_machine->smp.max_cpus : 1;
    // One slot per cpu_index: 0 for no such CPU, 1 for a CPU without an action yet, then c or s.
    // An action is stored only over a 1, so the leftmost that matches a CPU wins: "vCont;s:1;c"
    // steps thread 1 and continues the others. Nothing is resumed until the whole packet has been
    // parsed, so an error leaves every CPU stopped.
    std::vector<char> actions(size_t(std::max(max_cpus, 1)), 0);
    for (CPU* cpu : all_cpus()) {
        // An index may lie beyond the machine's CPU limit, so the list grows to fit. The loops
        // below index it without a check of their own.
        if (size_t(cpu->cpu_index) >= actions.size()) {
            actions.resize(size_t(cpu->cpu_index) + 1, 0);
        }
        actions[size_t(cpu->cpu_index)] = 1;
    }
    while (*p) {
        if (*p++ != ';') {
            return -ENOTSUP;
        }
        // If the text ends here, the terminating zero is taken as the action and refused below,
        // before p is read again.
        char action = *p++;
        if (action == 'C' || action == 'S') {
            // C and S become c and s. Their signal number must be valid but has no further effect.
            action = char(action - 'A' + 'a');
            uint64_t signal;
            if (!parse_number(p, signal)) {
                return -EINVAL;
            }
        } else if (action != 'c' && action != 's') {
            return -ENOTSUP;
        }
        GdbThreadId id;
        // An action without a thread applies to every attached CPU that has none yet, so it serves
        // as the default at the end of the list.
        if (*p == '\0' || *p == ';') {
            id.kind = GDB_ALL_PROCESSES;
        } else if (*p++ == ':') {
            id = gdb_read_thread_id(p);
        } else {
            return -ENOTSUP;
        }
        switch (id.kind) {
        case GDB_READ_THREAD_ERR: return -EINVAL;
        case GDB_ALL_PROCESSES:
            for (CPU* cpu = gdb_first_attached_cpu(); cpu; cpu = gdb_next_attached_cpu(cpu)) {
                if (actions[size_t(cpu->cpu_index)] == 1) {
                    actions[size_t(cpu->cpu_index)] = action;
                }
            }
            break;
        case GDB_ALL_THREADS: {
            GdbProcess* process = gdb_get_process(id.pid);
            if (!process || !process->attached) {
                return -EINVAL;
            }
            for (CPU* cpu = gdb_get_first_cpu_in_process(process); cpu; cpu = gdb_next_cpu_in_process(cpu)) {
                if (actions[size_t(cpu->cpu_index)] == 1) {
                    actions[size_t(cpu->cpu_index)] = action;
                }
            }
            break;
        }
        case GDB_ONE_THREAD: {
            CPU* cpu = gdb_get_cpu(id.pid, id.tid);
            if (!cpu) {
                return -EINVAL;
            }
            if (actions[size_t(cpu->cpu_index)] == 1) {
                actions[size_t(cpu->cpu_index)] = action;
            }
            break;
        }
        }
    }
    if (runstate_requires_reset()) {
        return 0;
    }
    if (dump_is_active()) {
        return -EBUSY;
    }
    // The start is told beforehand whether a CPU will step. If it declines, no CPU is resumed and
    // no reply is sent.
    const bool stepping = std::ranges::find(actions, 's') != actions.end();
    if (!vm_start_prepare(stepping)) {
        return 0;
    }
    bool resumed = false;
    for (CPU* cpu : all_cpus()) {
        const char action = actions[size_t(cpu->cpu_index)];
        if (action == 's') {
            trace_gdbstub_op_stepping(cpu->cpu_index);
            // Step mode is set before the CPU is let go. CPUs still at 1 are skipped and stay
            // stopped.
            cpu_single_step(cpu, s.sstep_flags);
            vcpu_resume(cpu);
            resumed = true;
        } else if (action == 'c') {
            trace_gdbstub_op_continue_cpu(cpu->cpu_index);
            vcpu_resume(cpu);
            resumed = true;
        }
    }
    // The virtual clock starts only if a CPU was resumed, so that guest time does not pass while
    // they all stand still.
    if (resumed) {
        zova_clock_enable(ZovaClockType::Virtual, true);
    }
    return 0;
}

void handle_vcont(Params& params) {
    if (params.empty()) {
        return;
    }
    // A result of 0 sends nothing, since the debugger waits for a stop reply, not for an OK.
    const int result = gdb_handle_vcont(params[0].data);
    if (result == -EINVAL) {
        gdb_send_packet("E22");
    } else if (result == -EBUSY) {
        gdb_send_packet("E16");
    } else if (result) {
        gdb_send_packet("");
    }
}

// Attaching also selects the first CPU of the process for both roles and answers with a stop
// reply. The machine is not resumed.
void handle_vattach(Params& params) {
    GdbServerState& s = gdbserver_state();
    GdbProcess* process = params.empty() ? nullptr : gdb_get_process(uint32_t(params[0].val_ul));
    CPU* cpu = process ? gdb_get_first_cpu_in_process(process) : nullptr;
    if (!cpu) {
        gdb_send_packet("E22");
        return;
    }
    process->attached = true;
    s.cont_cpu = s.regs_cpu = cpu;
    stop_reply_for(cpu, GDB_SIGNAL_TRAP);
    gdb_put_strbuf();
}

void handle_vkill(Params&) {
    // Sent first because gdb_kill does not return.
    gdb_send_packet("OK");
    gdb_kill();
}

// Tried before the table of each letter, so these names work after both q and Q.
const GdbCmdEntry common_table[] = {
    {handle_query_sstepbits, "zova.sstepbits", false, nullptr},
    {handle_query_sstep, "zova.sstep", false, nullptr},
    {handle_set_sstep, "zova.sstep=", true, "l0"},
};

const GdbCmdEntry query_table[] = {
    {handle_current_thread, "C", false, nullptr},
    {handle_next_threads, "sThreadInfo", false, nullptr},
    {handle_first_threads, "fThreadInfo", false, nullptr},
    {handle_thread_extra_info, "ThreadExtraInfo,", true, "t0"},
    {handle_query_rcmd, "Rcmd,", true, "s0"},
    {handle_query_supported, "Supported:", true, "s0"},
    {handle_query_supported, "Supported", false, "s0"},
    {handle_query_xfer_features, "Xfer:features:read:", true, "s:l,l0"},
    {handle_query_attached, "Attached:", true, nullptr},
    {handle_query_attached, "Attached", false, nullptr},
    {handle_query_zova_supported, "zova.Supported", false, nullptr},
    {handle_query_phy_mem_mode, "zova.PhyMemMode", false, nullptr},
};

const GdbCmdEntry set_table[] = {
    {handle_set_sstep, "zova.sstep:", true, "l0"},
    {handle_set_phy_mem_mode, "zova.PhyMemMode:", true, "l0"},
};

// "Cont?" must stand before "Cont", which would otherwise match it by prefix and read the question
// mark as an action.
const GdbCmdEntry v_table[] = {
    {handle_vcont_query, "Cont?", true, nullptr},
    {handle_vcont, "Cont", true, "s0"},
    {handle_vattach, "Attach;", true, "l0"},
    {handle_vkill, "Kill;", true, nullptr},
};

void handle_gen_query(Params& params) {
    if (params.empty()) {
        return;
    }
    // 0 means handled, so the query table is tried only when no common entry took the text.
    if (!process_string_cmd(params[0].data, common_table, std::size(common_table))) {
        return;
    }
    if (process_string_cmd(params[0].data, query_table, std::size(query_table))) {
        gdb_send_packet("");
    }
}

void handle_gen_set(Params& params) {
    if (params.empty()) {
        return;
    }
    if (!process_string_cmd(params[0].data, common_table, std::size(common_table))) {
        return;
    }
    if (process_string_cmd(params[0].data, set_table, std::size(set_table))) {
        gdb_send_packet("");
    }
}

void handle_v_commands(Params& params) {
    if (params.empty()) {
        return;
    }
    if (process_string_cmd(params[0].data, v_table, std::size(v_table))) {
        gdb_send_packet("");
    }
}

// Each handler's parameter indexes follow from its schema here, so the two must change together.
// "Hg1" with "o.t0" gives g as params[0] and the thread id 1 as params[1]; "m1000,4" with "L,L0"
// gives address 0x1000 and length 4.
const GdbCmdEntry letter_table[] = {
    {handle_stop_reason, "?", true, nullptr}, {handle_continue, "c", true, "L0"},
    {handle_cont_with_sig, "C", true, "l0"},  {handle_step, "s", true, "L0"},
    {handle_backward, "b", true, "o0"},       {handle_detach, "D", true, "?.l0"},
    {handle_file_io, "F", true, "L,L,o0"},    {handle_read_all_regs, "g", true, nullptr},
    {handle_write_all_regs, "G", true, "s0"}, {handle_get_reg, "p", true, "L0"},
    {handle_set_reg, "P", true, "L?s0"},      {handle_read_mem, "m", true, "L,L0"},
    {handle_write_mem, "M", true, "L,L:s0"},  {handle_insert_bp, "Z", true, "l?L?L0"},
    {handle_remove_bp, "z", true, "l?L?L0"},  {handle_set_thread, "H", true, "o.t0"},
    {handle_thread_alive, "T", true, "t0"},   {handle_gen_query, "q", true, "s0"},
    {handle_gen_set, "Q", true, "s0"},        {handle_v_commands, "v", true, "s0"},
};

}  // namespace

void gdb_handle_packet(const char* line) {
    GdbServerState& s = gdbserver_state();
    trace_gdbstub_io_command(line);
    switch (line[0]) {
    case '!': gdb_send_packet("OK"); return;
    case 'k': gdb_kill();
    default: break;
    }
    for (const GdbCmdEntry& entry : letter_table) {
        if (line[0] && entry.cmd[0] == line[0]) {
            // Handlers append to both buffers, so what an earlier packet left there has to go
            // first.
            s.reply.clear();
            s.mem_buf.clear();
            // Passes just the entry found, so a packet whose parameters do not parse gets the
            // empty reply and no other entry is tried.
            if (process_string_cmd(line, &entry, 1)) {
                gdb_send_packet("");
            }
            return;
        }
    }
    gdb_send_packet("");
}

}  // namespace zova
