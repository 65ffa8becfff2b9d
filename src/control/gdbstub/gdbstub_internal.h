// What the debugger stub's files share: the server's state and the functions that framing, stop replies and
// the commands call in one another.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arm/cpu/cpu.h"
#include "control/gdbstub/gdbstub.h"
#include "control/gdbstub/syscalls.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"

namespace zova {

constexpr int MAX_PACKET_LENGTH = 4096;
constexpr int GDB_SIGNAL_TRAP = 5;
constexpr int GDB_SIGNAL_INT = 2;

enum RxState { RX_INACTIVE, RX_IDLE, RX_GETLINE, RX_GETLINE_ESC, RX_GETLINE_RLE, RX_CHKSUM1, RX_CHKSUM2 };

struct GdbProcess {
    uint32_t pid = 0;
    bool attached = false;
    std::string target_xml;
};

/// A set of registers beyond the core ones, numbered from `base_reg`.
struct GdbRegisterSet {
    int base_reg;
    ARMGdbRegisterSet set;
};

struct GdbServerState {
    bool initialised = false;
    CPU* cont_cpu = nullptr;
    CPU* regs_cpu = nullptr;
    CPU* query_cpu = nullptr;
    RxState rx_state = RX_INACTIVE;
    char line[MAX_PACKET_LENGTH] = {};
    int line_len = 0;
    int line_sum = 0;
    int line_checksum = 0;
    std::string last_packet;
    CharFrontEnd chr;
    Chardev* monitor_chr = nullptr;
    std::vector<GdbProcess> processes;
    std::string reply;
    std::vector<uint8_t> mem_buf;
    bool multiprocess = false;
    int sstep_flags = 0;
    int supported_sstep_flags = 0;
    GdbCompletion syscall_done;
    /// The CPU that made the pending File-I/O request; its call is completed on it.
    CPU* syscall_cpu = nullptr;
    std::string syscall_request;
    /// The register sets of each CPU, by CPU index.
    std::vector<std::vector<GdbRegisterSet>> register_sets;
};

enum GdbThreadIdKind { GDB_ONE_THREAD, GDB_ALL_THREADS, GDB_ALL_PROCESSES, GDB_READ_THREAD_ERR };

struct GdbThreadId {
    GdbThreadIdKind kind = GDB_READ_THREAD_ERR;
    uint32_t pid = 0;
    uint32_t tid = 0;
};

// ---- Shared between the stub's files ----

GdbServerState& gdbserver_state();
/// Memory accesses use physical addresses ("Qzova.PhyMemMode").
extern bool gdb_phys_memory_mode;
/// The debugger asked for the target description.
extern bool gdb_has_xml;
uint32_t gdb_get_cpu_pid(CPU* cpu);
GdbProcess* gdb_get_process(uint32_t pid);
GdbProcess* gdb_get_cpu_process(CPU* cpu);
CPU* gdb_next_attached_cpu(CPU* cpu);
CPU* gdb_first_attached_cpu();
CPU* gdb_get_first_cpu_in_process(GdbProcess* process);
CPU* gdb_next_cpu_in_process(CPU* cpu);
CPU* gdb_get_cpu(uint32_t pid, uint32_t tid);
std::string gdb_fmt_thread_id(CPU* cpu);
GdbThreadId gdb_read_thread_id(const char*& p);
void gdb_send_packet(const std::string& text);
void gdb_send_packet_binary(const std::string& data);
void gdb_put_strbuf();
void gdb_register_cpu_sets(CPU* cpu);
bool gdb_accel_supports_debug();
void gdb_handle_packet(const char* line);

}  // namespace zova
