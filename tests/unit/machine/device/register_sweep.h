// A sweep over a block's registers that writes down all it sees: every offset as found, after writing zeros and
// after writing ones, then every offset again after a reset, each line with what the block logged and traced
// meanwhile. Two versions of a block that give the same transcript behave alike at every offset; the tests keep
// its digest. With REGISTER_SWEEP_DUMP set to a file's name, each transcript is also appended to that file, to be
// compared with one of another version.

#pragma once

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/trace/control.h"
#include "machine/memory/hwaddr.h"
#include "machine/memory/memop.h"
#include "machine/memory/mmio.h"
#include "tests/unit/base/util/log_capture.h"

namespace zova {

struct RegisterSweep {
    hwaddr size = 0;
    unsigned step = 4;
    unsigned access = 4;
    /// The accesses go to this region, unless `read` and `write` are given.
    MemoryRegion* region = nullptr;
    /// 8-byte accesses write all 64 bits and write down all they read; narrower ones 32.
    std::function<uint64_t(hwaddr offset, unsigned size)> read;
    std::function<void(hwaddr offset, uint64_t value, unsigned size)> write;
    std::function<void()> reset;
    /// Trace events, by glob, whose lines go into the transcript.
    std::vector<const char*> traces;
    /// Written as "DEV" in the transcript, so that it does not depend on what else the process made before.
    std::string device_path;
};

inline uint64_t register_sweep_digest(std::string_view text) {
    uint64_t hash = 0xcbf29ce484222325;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 0x100000001b3;
    }
    return hash;
}

inline std::string register_sweep_transcript(RegisterSweep sweep) {
    if (!sweep.read) {
        sweep.read = [region = sweep.region](hwaddr offset, unsigned size) {
            uint64_t value = 0;
            memory_region_io_read(region, offset, &value, size_memop(size), MEMTXATTRS_UNSPECIFIED);
            return size == 8 ? value : uint32_t(value);
        };
    }
    if (!sweep.write) {
        sweep.write = [region = sweep.region](hwaddr offset, uint64_t value, unsigned size) {
            memory_region_io_write(region, offset, value, size_memop(size), MEMTXATTRS_UNSPECIFIED);
        };
    }
    std::vector<TraceEvent*> events;
    for (const char* pattern : sweep.traces) {
        for (TraceEvent* event : trace_events_matching(pattern)) {
            events.push_back(event);
        }
    }
    LogCapture log(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP | LOGMASK_TRACE);
    for (TraceEvent* event : events) {
        trace_event_set_state_dynamic(event, true);
    }
    std::string text;
    const auto take = [&] {
        std::string logged = log.take();
        if (!sweep.device_path.empty()) {
            for (size_t at = logged.find(sweep.device_path); at != std::string::npos;
                 at = logged.find(sweep.device_path, at + 3)) {
                logged.replace(at, sweep.device_path.size(), "DEV");
            }
        }
        return logged;
    };
    const bool wide = sweep.access == 8;
    const uint64_t all_ones = wide ? ~uint64_t{0} : ~uint32_t{0};
    const auto read = [&](hwaddr offset) {
        const uint64_t value = sweep.read(offset, sweep.access);
        return wide ? value : uint32_t(value);
    };
    char line[96];
    for (hwaddr offset = 0; offset < sweep.size; offset += sweep.step) {
        const uint64_t found = read(offset);
        sweep.write(offset, 0, sweep.access);
        const uint64_t zeros = read(offset);
        sweep.write(offset, all_ones, sweep.access);
        const uint64_t ones = read(offset);
        if (wide) {
            snprintf(line, sizeof(line), "%05" PRIx64 " %016" PRIx64 " %016" PRIx64 " %016" PRIx64 "\n",
                     uint64_t(offset), found, zeros, ones);
        } else {
            snprintf(line, sizeof(line), "%05" PRIx64 " %08x %08x %08x\n", uint64_t(offset), uint32_t(found),
                     uint32_t(zeros), uint32_t(ones));
        }
        text += line;
        text += take();
    }
    sweep.reset();
    text += take();
    for (hwaddr offset = 0; offset < sweep.size; offset += sweep.step) {
        if (wide) {
            snprintf(line, sizeof(line), "reset %05" PRIx64 " %016" PRIx64 "\n", uint64_t(offset), read(offset));
        } else {
            snprintf(line, sizeof(line), "reset %05" PRIx64 " %08x\n", uint64_t(offset), uint32_t(read(offset)));
        }
        text += line;
        text += take();
    }
    for (TraceEvent* event : events) {
        trace_event_set_state_dynamic(event, false);
    }
    if (const char* dump = getenv("REGISTER_SWEEP_DUMP")) {
        if (FILE* f = fopen(dump, "a")) {
            fprintf(f, "=== step %u, %u-byte accesses\n%s", sweep.step, sweep.access, text.c_str());
            fclose(f);
        }
    }
    return text;
}

}  // namespace zova
