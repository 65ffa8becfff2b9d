// The debugger stub: connection, framing, processes and threads, and stop replies; the commands are in
// gdbstub_commands.cpp.

#include "control/gdbstub/gdbstub.h"
#include "control/gdbstub/gdbstub_internal.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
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

// Connects a debugger speaking the gdb remote protocol to the machine through a character device.
// Received bytes pass one by one through a state machine that undoes escapes and run lengths,
// verifies the checksum and hands complete packets to gdb_handle_packet. In the other direction,
// changes of the machine's run state become stop replies, and monitor output becomes console
// packets. One shared state object holds the connection, the process table, the selected CPUs and
// the last packet sent. gdb_server_start must build the process table before the device's handlers
// are set, because the opened event attaches the first process.
ZOVA_TRACE_EVENT(gdbstub_op_start, "Starting gdbstub using device %s");
ZOVA_TRACE_EVENT(gdbstub_op_exiting, "notifying exit with code=0x%02x");
ZOVA_TRACE_EVENT(gdbstub_hit_watchpoint, "Watchpoint hit, type=\"%s\" cpu=%d, vaddr=0x%lx");
ZOVA_TRACE_EVENT(gdbstub_hit_break, "RUN_STATE_DEBUG");
ZOVA_TRACE_EVENT(gdbstub_hit_paused, "RUN_STATE_PAUSED");
ZOVA_TRACE_EVENT(gdbstub_hit_shutdown, "RUN_STATE_SHUTDOWN");
ZOVA_TRACE_EVENT(gdbstub_hit_io_error, "RUN_STATE_IO_ERROR");
ZOVA_TRACE_EVENT(gdbstub_hit_watchdog, "RUN_STATE_WATCHDOG");
ZOVA_TRACE_EVENT(gdbstub_hit_internal_error, "RUN_STATE_INTERNAL_ERROR");
ZOVA_TRACE_EVENT(gdbstub_hit_unknown, "Unknown run state=0x%x");
ZOVA_TRACE_EVENT(gdbstub_io_reply, "Sent: %s");
ZOVA_TRACE_EVENT(gdbstub_io_binaryreply, "0x%04zx: %s");
ZOVA_TRACE_EVENT(gdbstub_io_got_ack, "Got ACK");
ZOVA_TRACE_EVENT(gdbstub_io_got_unexpected, "Got 0x%02x when expecting ACK/NACK");
ZOVA_TRACE_EVENT(gdbstub_err_got_nack, "Got NACK, retransmitting");
ZOVA_TRACE_EVENT(gdbstub_err_garbage, "received garbage between packets: 0x%02x");
ZOVA_TRACE_EVENT(gdbstub_err_overrun, "command buffer overrun, dropping command");
ZOVA_TRACE_EVENT(gdbstub_err_invalid_repeat, "got invalid RLE count: 0x%02x");
ZOVA_TRACE_EVENT(gdbstub_err_invalid_rle, "got invalid RLE sequence");
ZOVA_TRACE_EVENT(gdbstub_err_checksum_invalid, "got invalid command checksum digit: 0x%02x");
ZOVA_TRACE_EVENT(gdbstub_err_checksum_incorrect,
                 "got command packet with incorrect checksum, expected=0x%02x, received=0x%02x");

GdbServerState& gdbserver_state() {
    // Built on first use and shared by all the functions here; there is one debugger connection at
    // a time.
    static NeverDestroyed<GdbServerState> state;
    return *state;
}

constinit bool gdb_phys_memory_mode = false;
constinit bool gdb_has_xml = false;

namespace {

// Keeps only the pointers, so the option texts must stay valid until
// gdb_start_command_line_servers has run.
std::vector<const char*>& command_line_devices() {
    static NeverDestroyed<std::vector<const char*>> devices;
    return *devices;
}

const CommandLineOption gdb_option{"gdb", [](const char* text) { command_line_devices().push_back(text); }};
const CommandLineOption s_option{"s", [](const char*) { command_line_devices().push_back("tcp::1234"); }};

}  // namespace

// ---- Processes and threads ----

uint32_t gdb_get_cpu_pid(CPU* cpu) {
    GdbServerState& s = gdbserver_state();
    // CPUs outside a cluster belong to the extra process that create_processes puts last. The
    // table must therefore have been built before this is called, as back() needs an element.
    if (cpu->cluster_index == UNASSIGNED_CLUSTER_INDEX) {
        return s.processes.back().pid;
    }
    return uint32_t(cpu->cluster_index) + 1;
}

GdbProcess* gdb_get_process(uint32_t pid) {
    GdbServerState& s = gdbserver_state();
    if (s.processes.empty()) {
        return nullptr;
    }
    // Process 0 means any process, and the first one is taken.
    if (!pid) {
        return &s.processes[0];
    }
    for (GdbProcess& process : s.processes) {
        if (process.pid == pid) {
            return &process;
        }
    }
    return nullptr;
}

GdbProcess* gdb_get_cpu_process(CPU* cpu) { return gdb_get_process(gdb_get_cpu_pid(cpu)); }

namespace {

bool cpu_attached(CPU* cpu) {
    GdbProcess* process = gdb_get_cpu_process(cpu);
    return process && process->attached;
}

}  // namespace

// A null argument starts from the first CPU; otherwise the search begins after the given one.
// Returns null at the end of the list, without wrapping round.
CPU* gdb_next_attached_cpu(CPU* cpu) {
    for (cpu = cpu ? cpu->next_cpu.load() : first_cpu(); cpu; cpu = cpu->next_cpu.load()) {
        if (cpu_attached(cpu)) {
            return cpu;
        }
    }
    return nullptr;
}

CPU* gdb_first_attached_cpu() { return gdb_next_attached_cpu(nullptr); }

CPU* gdb_get_first_cpu_in_process(GdbProcess* process) {
    for (CPU* cpu : all_cpus()) {
        if (gdb_get_cpu_pid(cpu) == process->pid) {
            return cpu;
        }
    }
    return nullptr;
}

CPU* gdb_next_cpu_in_process(CPU* cpu) {
    const uint32_t pid = gdb_get_cpu_pid(cpu);
    for (cpu = cpu->next_cpu.load(); cpu; cpu = cpu->next_cpu.load()) {
        if (gdb_get_cpu_pid(cpu) == pid) {
            return cpu;
        }
    }
    return nullptr;
}

namespace {

// Thread ids start at 1 because 0 stands for any thread in the protocol: CPU index 0 is thread 1.
int gdb_get_cpu_index(CPU* cpu) { return cpu->cpu_index + 1; }

CPU* find_cpu_by_tid(uint32_t tid) {
    for (CPU* cpu : all_cpus()) {
        if (uint32_t(gdb_get_cpu_index(cpu)) == tid) {
            return cpu;
        }
    }
    return nullptr;
}

}  // namespace

CPU* gdb_get_cpu(uint32_t pid, uint32_t tid) {
    // With neither id given, any attached CPU will do. With only a process, its first CPU is
    // taken, provided the process is attached.
    if (!pid && !tid) {
        return gdb_first_attached_cpu();
    }
    if (pid && !tid) {
        GdbProcess* process = gdb_get_process(pid);
        return process && process->attached ? gdb_get_first_cpu_in_process(process) : nullptr;
    }
    CPU* cpu = find_cpu_by_tid(tid);
    // A thread id is unique across processes, so the process id only has to agree with it; 0
    // agrees with any. Threads of processes that are not attached are treated as missing.
    if (!cpu || !cpu_attached(cpu) || (pid && gdb_get_cpu_pid(cpu) != pid)) {
        return nullptr;
    }
    return cpu;
}

std::string gdb_fmt_thread_id(CPU* cpu) {
    if (gdbserver_state().multiprocess) {
        return string_printf("p%02x.%02x", gdb_get_cpu_pid(cpu), gdb_get_cpu_index(cpu));
    }
    return string_printf("%02x", gdb_get_cpu_index(cpu));
}

namespace {

/// Reads a hexadecimal number, or -1; false when there are no digits.
bool read_thread_number(const char*& p, int64_t& value) {
    // Checked ahead of strtoull, which would accept the minus sign and wrap the value.
    if (p[0] == '-' && p[1] == '1') {
        p += 2;
        value = -1;
        return true;
    }
    char* end;
    // strtoull reports overflow only through errno, so it must be cleared first. On failure p is
    // left where it was.
    errno = 0;
    const unsigned long long v = strtoull(p, &end, 16);
    if (end == p || errno || v > UINT32_MAX) {
        return false;
    }
    p = end;
    value = int64_t(v);
    return true;
}

}  // namespace

GdbThreadId gdb_read_thread_id(const char*& p) {
    GdbThreadId id;
    // Without a "p" prefix the thread is taken to be in process 1.
    int64_t pid = 1;
    int64_t tid;
    if (*p == 'p') {
        p++;
        if (!read_thread_number(p, pid)) {
            return id;
        }
        if (*p != '.') {
            // A process without a thread part means all its threads: "p2" reads like "p2.-1".
            tid = -1;
        } else {
            p++;
            if (!read_thread_number(p, tid)) {
                return id;
            }
        }
    } else if (!read_thread_number(p, tid)) {
        return id;
    }
    // All processes wins over whatever thread was given, so "p-1.5" selects everything. The thread
    // part has still been parsed, which leaves p after it.
    if (pid == -1) {
        id.kind = GDB_ALL_PROCESSES;
        return id;
    }
    id.pid = uint32_t(pid);
    if (tid == -1) {
        id.kind = GDB_ALL_THREADS;
        return id;
    }
    id.kind = GDB_ONE_THREAD;
    id.tid = uint32_t(tid);
    return id;
}

// ---- Sending ----

namespace {

void put_buffer(const uint8_t* buf, size_t len) { zova_chr_fe_write_all(&gdbserver_state().chr, buf, int(len)); }

/// Traces the payload 16 bytes a line: the bytes in hexadecimal in groups of four, then as text.
void trace_binary_reply(const std::string& payload) {
    constexpr char digits[] = "0123456789abcdef";
    for (size_t start = 0; start < payload.size(); start += 16) {
        // Column 3 * i + i / 4 adds one more space after every fourth byte. Byte 15 lands in
        // columns 48 and 49, the text starts at 52, and 52 + 16 gives the width of 68.
        std::string line(68, ' ');
        for (size_t i = 0; i < 16 && start + i < payload.size(); i++) {
            const uint8_t byte = uint8_t(payload[start + i]);
            const size_t column = 3 * i + i / 4;
            line[column] = digits[byte >> 4];
            line[column + 1] = digits[byte & 0xf];
            line[52 + i] = byte >= 0x20 && byte <= 0x7e ? char(byte) : '.';
        }
        trace_gdbstub_io_binaryreply(start, line.c_str());
    }
}

void send_packet_bytes(const std::string& payload, bool dump) {
    GdbServerState& s = gdbserver_state();
    if (dump) {
        if (trace_gdbstub_io_binaryreply_enabled()) {
            trace_binary_reply(payload);
        }
    } else {
        trace_gdbstub_io_reply(payload.c_str());
    }
    // The checksum is the sum of the payload bytes modulo 256, without the framing: "OK" is 0x4f +
    // 0x4b = 0x9a and goes out as "$OK#9a".
    unsigned sum = 0;
    for (const char c : payload) {
        sum += uint8_t(c);
    }
    // The framed packet is kept for retransmission until it is acknowledged; a non-empty
    // last_packet is what makes gdb_read_byte expect an acknowledgement. Sending again before that
    // replaces it, so only the newest packet can be repeated.
    s.last_packet = "$" + payload + string_printf("#%02x", sum & 0xff);
    put_buffer(reinterpret_cast<const uint8_t*>(s.last_packet.data()), s.last_packet.size());
}

}  // namespace

void gdb_send_packet(const std::string& text) { send_packet_bytes(text, false); }
void gdb_send_packet_binary(const std::string& data) { send_packet_bytes(data, true); }

void gdb_put_strbuf() { gdb_send_packet(gdbserver_state().reply); }

// ---- Receiving ----

namespace {

int hex_digit(int c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Takes one byte from the debugger. Acknowledgements are handled first, then bytes that arrive
// while the machine runs, and only then the packet state machine, so an acknowledgement for a
// pending packet does not stop a running machine.
void gdb_read_byte(uint8_t ch) {
    GdbServerState& s = gdbserver_state();
    if (!s.last_packet.empty()) {
        if (ch == '-') {
            trace_gdbstub_err_got_nack();
            put_buffer(reinterpret_cast<const uint8_t*>(s.last_packet.data()), s.last_packet.size());
            return;
        }
        if (ch == '+') {
            trace_gdbstub_io_got_ack();
            s.last_packet.clear();
            return;
        }
        trace_gdbstub_io_got_unexpected(ch);
        // A new packet start counts as an implied acknowledgement and falls through to be parsed;
        // other bytes are dropped while the acknowledgement is pending.
        if (ch != '$') {
            return;
        }
        s.last_packet.clear();
    }
    if (runstate_running()) {
        // gdb's interrupt: whatever arrives while the machine runs stops it.
        vm_stop_to_state(RUN_STATE_PAUSED);
        return;
    }
    switch (s.rx_state) {
    case RX_INACTIVE: break;
    case RX_IDLE:
        if (ch == '$') {
            s.line_len = 0;
            s.line_sum = 0;
            s.rx_state = RX_GETLINE;
        } else {
            trace_gdbstub_err_garbage(ch);
        }
        break;
    case RX_GETLINE:
        // The sum is taken over the bytes as transmitted, so the escape and repeat markers count
        // too, although they are not stored in the line.
        if (ch == '}') {
            s.rx_state = RX_GETLINE_ESC;
            s.line_sum += ch;
        } else if (ch == '*') {
            s.rx_state = RX_GETLINE_RLE;
            s.line_sum += ch;
        } else if (ch == '#') {
            // One place is kept free for the zero that ends the line. On overrun the command is
            // dropped with no reply, and the rest of it is skipped as garbage until the next "$".
            s.rx_state = RX_CHKSUM1;
        } else if (s.line_len >= MAX_PACKET_LENGTH - 1) {
            trace_gdbstub_err_overrun();
            s.rx_state = RX_IDLE;
        } else {
            s.line[s.line_len++] = char(ch);
            s.line_sum += ch;
        }
        break;
    case RX_GETLINE_ESC:
        // The packet ends here even though the escape has no byte to apply to; nothing is stored
        // for it.
        if (ch == '#') {
            s.rx_state = RX_CHKSUM1;
        } else if (s.line_len >= MAX_PACKET_LENGTH - 1) {
            trace_gdbstub_err_overrun();
            s.rx_state = RX_IDLE;
        } else {
            // The escaped byte was sent with bit 0x20 flipped, so 0x03 after "}" is stored as "#",
            // while the sum takes the byte as received.
            s.line[s.line_len++] = char(ch ^ 0x20);
            s.line_sum += ch;
            s.rx_state = RX_GETLINE;
        }
        break;
    case RX_GETLINE_RLE:
        if (ch < ' ' || ch > '~' || ch == '#' || ch == '$') {
            trace_gdbstub_err_invalid_repeat(ch);
            s.rx_state = RX_GETLINE;
        } else {
            // The count says how many further copies of the previous byte follow, with a minimum
            // of 3. In "0* " the space gives 32 - 32 + 3 = 3, so the line gets "0000".
            const int repeat = ch - ' ' + 3;
            if (s.line_len + repeat >= MAX_PACKET_LENGTH - 1) {
                trace_gdbstub_err_overrun();
                s.rx_state = RX_IDLE;
            } else if (s.line_len < 1) {
                trace_gdbstub_err_invalid_rle();
                s.rx_state = RX_GETLINE;
            } else {
                memset(s.line + s.line_len, s.line[s.line_len - 1], size_t(repeat));
                s.line_len += repeat;
                s.line_sum += ch;
                s.rx_state = RX_GETLINE;
            }
        }
        break;
    case RX_CHKSUM1:
        if (hex_digit(ch) < 0) {
            trace_gdbstub_err_checksum_invalid(ch);
            s.rx_state = RX_GETLINE;
            break;
        }
        // Terminates the line so that the packet handler can read it as a string.
        s.line[s.line_len] = 0;
        s.line_checksum = hex_digit(ch) << 4;
        s.rx_state = RX_CHKSUM2;
        break;
    case RX_CHKSUM2:
        if (hex_digit(ch) < 0) {
            trace_gdbstub_err_checksum_invalid(ch);
            s.rx_state = RX_GETLINE;
            break;
        }
        s.line_checksum |= hex_digit(ch);
        // Set before the packet is handled, so that a state set while handling it is not
        // overwritten afterwards.
        s.rx_state = RX_IDLE;
        if (s.line_checksum != (s.line_sum & 0xff)) {
            trace_gdbstub_err_checksum_incorrect(s.line_sum & 0xff, s.line_checksum);
            const uint8_t nack = '-';
            put_buffer(&nack, 1);
        } else {
            // The acknowledgement goes out before the command runs, so that it precedes any reply
            // the command sends.
            const uint8_t ack = '+';
            put_buffer(&ack, 1);
            gdb_handle_packet(s.line);
        }
        break;
    }
}

int gdb_chr_can_receive(void*) { return MAX_PACKET_LENGTH; }

void gdb_chr_receive(void*, const uint8_t* buf, int size) {
    for (int i = 0; i < size; i++) {
        gdb_read_byte(buf[i]);
    }
}

void gdb_chr_event(void*, CharEvent event) {
    GdbServerState& s = gdbserver_state();
    if (event != CHAR_EVENT_OPENED) {
        return;
    }
    // Each new connection starts with only the first process attached. This has to come before the
    // CPUs are selected, because gdb_first_attached_cpu looks at these flags.
    for (size_t i = 0; i < s.processes.size(); i++) {
        s.processes[i].attached = i == 0;
    }
    s.cont_cpu = s.regs_cpu = gdb_first_attached_cpu();
    vm_stop_to_state(RUN_STATE_PAUSED);
    replay_gdb_attached_snapshot();
    // A setting left by a previous debugger must not carry over to this connection.
    gdb_has_xml = false;
}

// ---- Stop replies ----

void gdb_vm_state_change(bool running, RunState state) {
    GdbServerState& s = gdbserver_state();
    // Only stops are reported, and only while a connection is in use.
    if (running || s.rx_state == RX_INACTIVE) {
        return;
    }
    // This stop was requested by gdb_send_syscall_request, so the debugger gets the call instead
    // of a stop reply.
    if (s.syscall_done) {
        gdb_send_packet(s.syscall_request);
        return;
    }
    CPU* cpu = s.cont_cpu;
    // No CPU has been selected yet, so there is no thread to report.
    if (!cpu) {
        return;
    }
    int signal;
    switch (state) {
    case RUN_STATE_DEBUG:
        if (CPUWatchpoint* wp = cpu->watchpoint_hit) {
            // The letter is put before "watch" to form the gdb stop reason: "rwatch" for reads,
            // "awatch" for either kind of access and plain "watch" for writes.
            const char* type = (wp->flags & BP_MEM_ACCESS) == BP_MEM_READ     ? "r"
                               : (wp->flags & BP_MEM_ACCESS) == BP_MEM_ACCESS ? "a"
                                                                              : "";
            trace_gdbstub_hit_watchpoint(type, gdb_get_cpu_index(cpu), wp->hit_addr);
            gdb_send_packet(string_printf("T%02xthread:%s;%swatch:%016" PRIx64 ";", GDB_SIGNAL_TRAP,
                                          gdb_fmt_thread_id(cpu).c_str(), type, wp->hit_addr));
            // Cleared once reported; otherwise the next debug stop would be announced as the same
            // watchpoint again.
            cpu->watchpoint_hit = nullptr;
            cpu_single_step(cpu, 0);
            return;
        }
        trace_gdbstub_hit_break();
        tb_flush(cpu);
        signal = GDB_SIGNAL_TRAP;
        break;
    case RUN_STATE_PAUSED:
        trace_gdbstub_hit_paused();
        signal = GDB_SIGNAL_INT;
        break;
    case RUN_STATE_SHUTDOWN:
        trace_gdbstub_hit_shutdown();
        signal = 3;
        break;
    case RUN_STATE_IO_ERROR:
        trace_gdbstub_hit_io_error();
        signal = 23;
        break;
    case RUN_STATE_WATCHDOG:
        trace_gdbstub_hit_watchdog();
        signal = 14;
        break;
    case RUN_STATE_INTERNAL_ERROR:
        trace_gdbstub_hit_internal_error();
        signal = 6;
        break;
    case RUN_STATE_FINISH_MIGRATE: signal = 24; break;
    case RUN_STATE_SAVE_VM:
    // These states are passed through while a snapshot is handled, and the debugger is told
    // nothing.
    case RUN_STATE_RESTORE_VM: return;
    default:
        trace_gdbstub_hit_unknown(unsigned(state));
        signal = 143;
        break;
    }
    gdb_select_stop_cpu(cpu);
    gdb_send_packet(string_printf("T%02xthread:%s;", signal, gdb_fmt_thread_id(cpu).c_str()));
    // Single stepping lasts for one resume only, so it is switched off after each reported stop.
    cpu_single_step(cpu, 0);
}

// ---- The monitor device ----

inline constexpr char TYPE_CHARDEV_GDB[] = "chardev-gdb";

int gdb_monitor_write(Chardev*, const uint8_t* buf, int len) {
    std::string packet = "O";
    for (int offset = 0; offset < len;) {
        // Keep each packet within what gdb takes.
        const int chunk = std::min(len - offset, (MAX_PACKET_LENGTH - 8) / 2);
        packet = "O";
        gdb_hex_encode(packet, buf + offset, size_t(chunk));
        gdb_send_packet(packet);
        offset += chunk;
    }
    return len;
}

void gdb_monitor_open(Chardev*, ChardevBackend*, bool* be_opened, Error**) { *be_opened = false; }

void char_gdb_class_init(ChardevClass* cc) {
    cc->internal = true;
    cc->open = gdb_monitor_open;
    cc->chr_write = gdb_monitor_write;
}

const TypeRegistration<Chardev> char_gdb_type{{
    .name = TYPE_CHARDEV_GDB,
    .parent = TYPE_CHARDEV,
    .class_init = hook<char_gdb_class_init>,
}};

// Serves as the SIGINT handler when the debugger is on stdio: the key stops the guest instead of
// ending the program.
void gdb_sigterm_handler(int) {
    if (runstate_running()) {
        vm_stop_to_state(RUN_STATE_PAUSED);
    }
}

void create_processes() {
    GdbServerState& s = gdbserver_state();
    s.processes.clear();
    object_child_foreach_recursive(object_get_root(), [&](Object* child) {
        if (auto* cluster = object_dynamic_cast<CPUClusterState>(child, TYPE_CPU_CLUSTER)) {
            // The process id is the cluster id plus one, as 0 means any process; this largest id
            // would wrap round to 0.
            assert(cluster->cluster_id != UINT32_MAX);
            s.processes.push_back({cluster->cluster_id + 1, false, {}});
        }
        return 0;
    });
    std::ranges::sort(s.processes, {}, &GdbProcess::pid);
    // After sorting, the last entry has the highest id, and the process for CPUs without a cluster
    // goes after it. Clusters 0 and 1 give processes 1, 2 and 3; with no clusters there is just
    // process 1. None is attached until a debugger connects.
    const uint32_t max_pid = s.processes.empty() ? 0 : s.processes.back().pid;
    s.processes.push_back({max_pid + 1, false, {}});
}

}  // namespace

// ---- Public ----

void gdb_hex_encode(std::string& out, const uint8_t* data, size_t len) {
    static constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
}

void gdb_hex_decode(std::vector<uint8_t>& out, const char* text, size_t bytes) {
    for (size_t i = 0; i < bytes; i++) {
        const int high = hex_digit(text[2 * i]);
        // The second digit is not read when the first is the end of the text. Missing or invalid
        // digits count as zero, so "4g" decodes to 0x40.
        const int low = text[2 * i] ? hex_digit(text[2 * i + 1]) : -1;
        out.push_back(uint8_t(std::max(high, 0) << 4 | std::max(low, 0)));
    }
}

std::string gdb_binary_escape(const std::string& data) {
    std::string out;
    for (const char c : data) {
        // These bytes have a meaning in the framing. Each is sent as "}" and the byte with bit
        // 0x20 flipped, so "}" itself becomes "}]".
        if (c == '#' || c == '$' || c == '*' || c == '}') {
            out += '}';
            out += char(c ^ 0x20);
        } else {
            out += c;
        }
    }
    return out;
}

int gdb_memory_rw(CPU* cpu, uint64_t addr, uint8_t* buf, size_t len, bool is_write) {
    // In physical mode the address bypasses the CPU's translation, and the result is always
    // success. Otherwise a CPU class may supply its own access function, which takes precedence
    // over the generic one.
    if (gdb_phys_memory_mode) {
        system_memory_rw(addr, std::span(buf, len), is_write);
        return 0;
    }
    if (cpu->cc->memory_rw_debug) {
        return cpu->cc->memory_rw_debug(cpu, addr, buf, len, is_write);
    }
    return cpu_debug_memory_rw(cpu, addr, buf, len, is_write);
}

void gdb_select_stop_cpu(CPU* cpu) {
    GdbServerState& s = gdbserver_state();
    // A CPU of an unattached process is ignored and the earlier selection stays, since the
    // debugger does not know that thread.
    if (s.initialised && cpu_attached(cpu)) {
        s.cont_cpu = s.regs_cpu = cpu;
    }
}

int gdb_server_start(const char* device) {
    GdbServerState& s = gdbserver_state();
    trace_gdbstub_op_start(device ? device : "(null)");
    if (!first_cpu()) {
        error_report_msg("gdbstub: meaningless to attach gdb to a machine without any CPU.");
        return -1;
    }
    if (!gdb_accel_supports_debug()) {
        error_report_msg("gdbstub: current accelerator doesn't support guest debugging");
        return -1;
    }
    if (!device) {
        return -1;
    }
    Chardev* chr = nullptr;
    // With "none" the stub is set up without a connection, and chr stays null.
    if (strcmp(device, "none") != 0) {
        std::string text = device;
        if (!strncmp(device, "tcp:", 4)) {
            text = string_printf("%s,wait=off,nodelay=on,server=on", device).substr(0, 127);
        } else if (!strcmp(device, "stdio")) {
            struct sigaction act {};
            act.sa_handler = gdb_sigterm_handler;
            sigaction(SIGINT, &act, nullptr);
        }
        // Opened before the old connection is closed, so that a device that cannot be opened
        // leaves an earlier connection in place.
        chr = zova_chr_new_noreplay("gdb", text.c_str(), true, nullptr);
        if (!chr) {
            return -1;
        }
    }
    // The state handler, the hooks and the monitor are set up only once. A later call just
    // releases the previous character device, which avoids registering them twice.
    if (!s.initialised) {
        s.initialised = true;
        // The 4 extra bytes are the "$", the "#" and the two checksum digits.
        s.last_packet.reserve(MAX_PACKET_LENGTH + 4);
        s.mem_buf.reserve(MAX_PACKET_LENGTH);
        s.supported_sstep_flags = accel_supported_gdbstub_sstep_flags();
        // Stepping asks for interrupts and timers to be held off, as far as the accelerator
        // supports it.
        s.sstep_flags = (SSTEP_ENABLE | SSTEP_NOIRQ | SSTEP_NOTIMER) & s.supported_sstep_flags;
        vm_state_change_handler_add(gdb_vm_state_change);
        debugger_hooks.select_stop_cpu = gdb_select_stop_cpu;
        arm_gdb_has_xml_hook = [] { return gdb_has_xml; };
        ChardevBackend backend{.type = CHARDEV_BACKEND_KIND_NULL};
        s.monitor_chr =
            zova_chardev_new(id_generate(IdSubsystem::Chr).c_str(), TYPE_CHARDEV_GDB, &backend, nullptr, &error_abort);
        monitor_hmp_create(s.monitor_chr, false, &error_abort);
    } else {
        zova_chr_fe_deinit(&s.chr, true);
    }
    for (CPU* cpu : all_cpus()) {
        gdb_register_cpu_sets(cpu);
    }
    create_processes();
    if (chr) {
        zova_chr_fe_init(&s.chr, chr, &error_abort);
        zova_chr_fe_set_handlers(&s.chr, {gdb_chr_can_receive, nullptr}, {gdb_chr_receive, nullptr},
                                 {gdb_chr_event, nullptr}, nullptr, nullptr, true);
    }
    s.rx_state = chr ? RX_IDLE : RX_INACTIVE;
    // A semihosting call still waiting on an earlier debugger is forgotten, so the next stop is
    // reported as a normal one.
    s.syscall_done = {};
    s.syscall_cpu = nullptr;
    return 0;
}

void gdb_start_command_line_servers() {
    for (const char* device : command_line_devices()) {
        if (gdb_server_start(device) < 0) {
            error_report_fatal("Could not open gdbserver on device '%s'", device);
        }
    }
}

// ---- The semihosting seam ----

bool gdb_debugger_attached() {
    const GdbServerState& s = gdbserver_state();
    // cont_cpu is first set when a connection opens, so a stub that is merely listening does not
    // count as attached.
    return s.initialised && s.cont_cpu;
}

void gdb_send_syscall_request(CPU* cpu, GdbCompletion complete, std::string request) {
    GdbServerState& s = gdbserver_state();
    // Must be set before the machine is stopped, because gdb_vm_state_change sends the request
    // only if it finds a completion.
    s.syscall_done = std::move(complete);
    s.syscall_cpu = cpu;
    // The debugger's memory accesses for the call are those of the calling CPU.
    if (cpu_attached(cpu)) {
        s.regs_cpu = cpu;
    }
    s.syscall_request = std::move(request);
    vm_stop_to_state(RUN_STATE_DEBUG);
    // Makes the calling CPU leave guest execution promptly so that the stop takes effect.
    vcpu_kick(cpu);
}

void gdb_notify_exit(int code) {
    GdbServerState& s = gdbserver_state();
    if (!s.initialised) {
        return;
    }
    trace_gdbstub_op_exiting(uint8_t(code));
    // The exit packet has to go out before the device is released. Only the low 8 bits of the code
    // are sent, so 256 is reported as "W00".
    if (s.rx_state != RX_INACTIVE) {
        gdb_send_packet(string_printf("W%02x", uint8_t(code)));
    }
    zova_chr_fe_deinit(&s.chr, true);
    // Later state changes then send nothing to the released device.
    s.rx_state = RX_INACTIVE;
}

}  // namespace zova
