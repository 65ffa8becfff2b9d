// The debugger stub's remote protocol: each input is what a debugger sends, fed as the stub's character device
// would to its receive handler, on a small stopped board. Every input runs in a forked child of the machine, as
// the device target's do.
//
// The packets run for real, but those that would end the process or the connection never complete: as the last
// checksum digit of one of them arrives, the target changes that digit so that the stub refuses the packet as it
// refuses a garbled one, and the debugger's side goes on. Those are the kill packets, detaching and the monitor
// commands that a query passes to the human monitor, which the hmp target fuzzes.
//
// A packet that resumes or steps the guest runs it, on CPU 0, through a small program in RAM that loops, writes
// a word each round and takes an exception now and then, so that breakpoints, watchpoints and the exceptions'
// stops have something to hit. The target serves the main loop while the guest runs, until it stops, until the
// program has gone PROGRESS_ROUNDS rounds, or for RUN_NS of wall time (FIRST_RUN_NS the first time) if it goes no
// further, as the input may have changed the program or its registers; then it interrupts the guest as the
// debugger does. An interrupt byte that comes next in the input does so at once. An input runs the guest at most
// MAX_RUNS times and RUN_TOTAL_NS in all: after that, resuming packets are refused as the others.

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup.h"
#include "base/async/clock.h"
#include "base/util/host_memory.h"
#include "control/gdbstub/gdbstub.h"
#include "control/gdbstub/gdbstub_internal.h"
#include "host/chardev/char.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/vm_control.h"
#include "machine/memory/address_space.h"
#include "machine/memory/ram_block.h"
#include "machine/runstate/runstate.h"
#include "tests/fuzz/forked_runs.h"
#include "tests/fuzz/fuzz_target.h"

namespace zova::fuzz {
namespace {

/// Bounds the work of one input.
constexpr size_t MAX_INPUT_BYTES = 64 * 1024;

/// How far the guest runs after a resuming packet before the target interrupts it, and how often: the rounds of
/// its program (64 take a call and an undefined instruction), or the wall time if it makes no such progress. The
/// first run of an input has longer, as its vCPU thread starts and translates the program anew.
constexpr uint32_t PROGRESS_ROUNDS = 128;
constexpr int64_t RUN_NS = 100 * 1000 * 1000;
constexpr int64_t FIRST_RUN_NS = 1000 * 1000 * 1000;
constexpr int64_t RUN_TOTAL_NS = int64_t{2} * 1000 * 1000 * 1000;
constexpr int MAX_RUNS = 32;
/// How long the main loop may take to stop the guest once it has been asked to: a bound, never reached unless
/// the stop is lost.
constexpr int64_t STOP_NS = int64_t{2} * 1000 * 1000 * 1000;

/// The debugger's interrupt.
constexpr uint8_t INTERRUPT = 0x03;

/// Packets that never complete, by the start of their text.
constexpr std::string_view refused_packets[] = {
    "k",       // ends the process
    "vKill",   // ends the process
    "D",       // detaches and resumes the guest
    "qRcmd,",  // a human-monitor command line
};

/// Packets that run the guest, refused once an input has used its runs.
constexpr std::string_view resuming_packets[] = {"c", "C", "s", "S", "vCont;", "F"};

// The guest's program, at the bottom of RAM, in the A32 instruction set:
//   start:   movw r1, #0x0100; movt r1, #0x4000
//            mcr p15, 0, r1, c12, c0, 0       @ the vectors below
//            movw r2, #0x1000; movt r2, #0x4000
//            mov r0, #0
//   loop:    add r0, r0, #1
//            str r0, [r2]                     @ the rounds, for a watchpoint to watch
//            tst r0, #0x3f
//            bne loop
//            svc #0                           @ every 64 rounds, a call and then an undefined instruction
//            udf #0
//            b loop
// and at +0x100 the vectors: reset and the aborts and interrupts go back to start, the undefined instruction and
// the call return past themselves.
constexpr uint64_t PROGRAM = 0x40000000;
constexpr uint64_t VECTORS = PROGRAM + 0x100;
constexpr uint64_t ROUNDS = PROGRAM + 0x1000;
constexpr std::array<uint32_t, 13> program_code = {
    0xe3001100, 0xe3441000, 0xee0c1f10, 0xe3012000, 0xe3442000, 0xe3a00000, 0xe2800001,
    0xe5820000, 0xe310003f, 0x1afffffb, 0xef000000, 0xe7f000f0, 0xeafffff8,
};
constexpr std::array<uint32_t, 8> vector_code = {
    0xeaffffbe, 0xe1b0f00e, 0xe1b0f00e, 0xeaffffbb, 0xeaffffba, 0xeaffffb9, 0xeaffffb8, 0xeaffffb7,
};

Chardev* gdb_chr;
int runs_left;
int64_t run_ns_left;

bool starts_one_of(const char* line, std::span<const std::string_view> starts) {
    for (std::string_view start : starts) {
        if (strncmp(line, start.data(), start.size()) == 0) {
            return true;
        }
    }
    return false;
}

bool refused(const char* line) {
    return starts_one_of(line, refused_packets) ||
           ((runs_left <= 0 || run_ns_left <= 0) && starts_one_of(line, resuming_packets));
}

void write_words(uint64_t address, std::span<const uint32_t> words) {
    for (uint32_t word : words) {
        const uint8_t bytes[4] = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
        address_space_write(&system_address_space, address, MEMTXATTRS_UNSPECIFIED, bytes);
        address += 4;
    }
}

/// The machine's RAM is kept out of forked children, which here run the guest and read and write its memory.
void share_ram_with_children() {
    for (RAMBlock* block : ram_blocks()) {
        zova_madvise(block->host, block->max_length, MADV_DOFORK);
    }
}

/// Puts the program in RAM and starts CPU 0 at it.
void load_program() {
    write_words(PROGRAM, program_code);
    write_words(VECTORS, vector_code);
    cpu_set_pc(first_cpu(), PROGRAM);
}

bool gdb_init(std::string_view) {
    static const char* const args[] = {
        "zova",        "-accel", "tcg", "-display",         "none",
        "-nodefaults", "-S",     "-M",  "virt,highmem=off", "-m",
        "64M",         "-smp",   "2",   "-action",          "panic=none,watchdog=none",
    };
    std::vector<std::string> words(std::begin(args), std::end(args));
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    zova_init(static_cast<int>(words.size()), argv.data());
    if (gdb_server_start("null") != 0) {
        fprintf(stderr, "gdb: the debugger stub did not start\n");
        return false;
    }
    share_ram_with_children();
    load_program();
    gdb_chr = zova_chr_find("gdb");
    if (!gdb_chr) {
        fprintf(stderr, "gdb: the debugger stub has no character device\n");
        return false;
    }
    // A debugger connects: the stub attaches to the first process.
    zova_chr_be_event(gdb_chr, CHAR_EVENT_OPENED);
    forked_runs_prepare();
    return true;
}

uint32_t rounds() {
    uint8_t bytes[4];
    address_space_read_bytes(&system_address_space, ROUNDS, MEMTXATTRS_UNSPECIFIED, bytes);
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

/// Serves the main loop until the guest stops, `far_enough` holds or `ns` have passed: false if the machine shut
/// down.
template <class FarEnough>
bool serve_while_running(int64_t ns, FarEnough far_enough) {
    const int64_t end = zova_clock_now_ns(ZovaClockType::Realtime) + ns;
    while (runstate_running() && !far_enough() && zova_clock_now_ns(ZovaClockType::Realtime) < end) {
        if (main_loop_step(true)) {
            return false;
        }
        usleep(100);
    }
    // A stop that a vCPU asked for is carried out, and its reply sent.
    return !main_loop_step(true);
}

bool serve_until_stopped() {
    return serve_while_running(STOP_NS, [] { return false; });
}

/// Lets the resumed guest run for a while, then interrupts it as the debugger would. The stub takes the
/// interrupt byte only once the debugger has acknowledged its last reply; if it has not, the guest stops all the
/// same, as the debugger would go on to stop it. False if the machine shut down.
bool run_guest() {
    const uint32_t from = rounds();
    const int64_t start = zova_clock_now_ns(ZovaClockType::Realtime);
    const int64_t ns = runs_left == MAX_RUNS - 1 ? FIRST_RUN_NS : RUN_NS;
    const bool up =
        serve_while_running(std::min(ns, run_ns_left), [from] { return rounds() - from >= PROGRESS_ROUNDS; });
    run_ns_left -= zova_clock_now_ns(ZovaClockType::Realtime) - start;
    if (!up) {
        return false;
    }
    if (runstate_running()) {
        const uint8_t interrupt = INTERRUPT;
        zova_chr_be_write(gdb_chr, &interrupt, 1);
    }
    if (runstate_running()) {
        vm_stop_to_state(RUN_STATE_PAUSED);
    }
    return serve_until_stopped();
}

void feed_packets(std::span<const uint8_t> input) {
    forked_child_start_vcpus();
    GdbServerState& s = gdbserver_state();
    input = input.first(std::min(input.size(), MAX_INPUT_BYTES));
    runs_left = MAX_RUNS;
    run_ns_left = RUN_TOTAL_NS;
    // Whether the guest, running, has been let run only until the input's next byte, an interrupt.
    bool ran_until_interrupt = false;
    for (size_t i = 0; i < input.size(); i++) {
        uint8_t byte = input[i];
        if (s.rx_state == RX_CHKSUM2 && refused(s.line)) {
            // Any digit but the one that completes the checksum.
            static const char digits[] = "0123456789abcdef";
            byte = static_cast<uint8_t>(digits[(s.line_sum + 1) & 0xf]);
        }
        zova_chr_be_write(gdb_chr, &byte, 1);
        forked_child_check_heap();
        if (!runstate_running()) {
            ran_until_interrupt = false;
            continue;
        }
        if (!ran_until_interrupt) {
            runs_left--;
        }
        if (!ran_until_interrupt && i + 1 < input.size() && input[i + 1] == INTERRUPT) {
            ran_until_interrupt = true;
            if (main_loop_step(true)) {
                return;
            }
        } else if (!run_guest()) {
            return;
        }
    }
    if (runstate_running()) {
        run_guest();
    }
}

void gdb_run(std::span<const uint8_t> input) { run_forked(feed_packets, input); }

const FuzzTargetRegistration gdb_target{{.name = "gdb", .init = gdb_init, .run = gdb_run, .forks = true}};

}  // namespace
}  // namespace zova::fuzz
