// The debugger stub's remote protocol: each input is what a debugger sends, fed as the stub's character device
// would to its receive handler, on a small stopped board. Every input runs in a forked child of the machine, as
// the device target's do.
//
// The packets run for real, but those that would end the process or the connection, or run the guest without
// end, never complete: as the last checksum digit of one of them arrives, the target changes that digit so that
// the stub refuses the packet as it refuses a garbled one, and the debugger's side goes on. Those are the kill
// packets, detaching, resuming and stepping (whose end is the guest's), a file-I/O reply (which resumes) and the
// monitor commands that a query passes to the human monitor, which the hmp target fuzzes.

#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup.h"
#include "control/gdbstub/gdbstub.h"
#include "control/gdbstub/gdbstub_internal.h"
#include "host/chardev/char.h"
#include "tests/fuzz/forked_runs.h"
#include "tests/fuzz/fuzz_target.h"

namespace zova::fuzz {
namespace {

/// Bounds the work of one input.
constexpr size_t MAX_INPUT_BYTES = 64 * 1024;

/// Packets that never complete, by the start of their text.
constexpr std::string_view refused_packets[] = {
    "k",                                // ends the process
    "vKill",                            // ends the process
    "D",                                // detaches and resumes the guest
    "c",      "C", "s", "S", "vCont;",  // run the guest until it stops, perhaps never
    "F",                                // a file-I/O reply resumes the guest
    "qRcmd,",                           // a human-monitor command line
};

Chardev* gdb_chr;

bool refused(const char* line) {
    for (std::string_view start : refused_packets) {
        if (strncmp(line, start.data(), start.size()) == 0) {
            return true;
        }
    }
    return false;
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
    gdb_chr = zova_chr_find("gdb");
    if (!gdb_chr) {
        fprintf(stderr, "gdb: the debugger stub has no character device\n");
        return false;
    }
    forked_runs_prepare();
    return true;
}

void feed_packets(std::span<const uint8_t> input) {
    GdbServerState& s = gdbserver_state();
    input = input.first(std::min(input.size(), MAX_INPUT_BYTES));
    for (uint8_t byte : input) {
        if (s.rx_state == RX_CHKSUM2 && refused(s.line)) {
            // Any digit but the one that completes the checksum.
            static const char digits[] = "0123456789abcdef";
            byte = static_cast<uint8_t>(digits[(s.line_sum + 1) & 0xf]);
        }
        zova_chr_be_write(gdb_chr, &byte, 1);
        forked_child_check_heap();
    }
}

void gdb_run(std::span<const uint8_t> input) { run_forked(feed_packets, input); }

const FuzzTargetRegistration gdb_target{{.name = "gdb", .init = gdb_init, .run = gdb_run, .forks = true}};

}  // namespace
}  // namespace zova::fuzz
