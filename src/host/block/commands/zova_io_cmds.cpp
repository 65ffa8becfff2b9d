// The zova-io command interpreter: the command table, the parsing of one command line at a time against a
// backend, and the commands other than those that move data: truncation, length and information, discards,
// allocation maps, reopening, breakpoints, signals and sleeps.

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/clock.h"
#include "base/async/coroutine.h"
#include "base/async/main_loop.h"
#include "base/async/timer.h"
#include "base/hmp/monitor.h"
#include "base/hmp/monitor_ref.h"
#include "base/options/opts.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "base/util/numbers.h"
#include "base/zapi/enum.h"
#include "base/zobject/zdict.h"
#include "host/block/commands/zova_io.h"
#include "host/block/commands/zova_io_internal.h"
#include "host/block/core/accounting.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "schema/block_info.h"

namespace zova {
namespace {

// Interprets one line: zovaio_command splits it into words, finds the command's row in a table
// sorted by name, checks the argument count, adds missing permissions to the backend and calls the
// row's function with an argv like that of main. The table is filled on first use by either entry
// point. Commands with flags read them with getopt, whose global state is reset before each call.
// They return 0 or a negative errno value. The option group of reopen and the permissions it took
// away live on between commands.
constexpr uint32_t CMD_FLAG_GLOBAL = 0x80000000;
// Lets a command run with a null backend. Without this flag or the global one, init_check_command
// refuses the command before its function is called.
constexpr uint32_t CMD_NOFILE_OK = 0x1;

using Argv = std::vector<char*>;

}  // namespace

// One row of the command table. The interpreter relies on the counts, flags and permissions; the
// text fields serve usage and help output.
struct ZovaioCmdInfo {
    const char* name;
    // A second name, or null. It works for lookup and help but is not offered as a completion.
    const char* altname;
    // Called with argc counting the command's own name, so the first argument is argv[1], and with
    // a null pointer after the last word.
    int (*cfunc)(BlockBackend* blk, int argc, char** argv);
    // Both limits count words after the command name, flags included. A maximum of -1 means no
    // upper limit.
    int argmin;
    int argmax;
    uint32_t flags;
    // May be null or empty when the command takes no arguments, so it is tested before printing.
    const char* args;
    const char* oneline;
    // Prints the long text for 'help name'; null when there is only the one-line form.
    void (*help)();
    // Permissions the backend must hold before the function runs. Nonzero only in rows that also
    // require a backend.
    uint64_t perm;
};

namespace {

std::vector<ZovaioCmdInfo>& cmdtab() {
    // Allocated once and never freed, so the table stays usable for as long as the process runs.
    static auto* table = new std::vector<ZovaioCmdInfo>;
    return *table;
}

// Keeps the table sorted after each addition. Adding or sorting moves rows, which makes earlier
// results of find_command stale; that is harmless while init_commands does all the adding before
// the first lookup.
void zovaio_add_command(const ZovaioCmdInfo& ci) {
    // A command that needs permissions needs a backend to hold them.
    assert(ci.perm == 0 || (ci.flags & (CMD_FLAG_GLOBAL | CMD_NOFILE_OK)) == 0);
    cmdtab().push_back(ci);
    std::sort(cmdtab().begin(), cmdtab().end(),
              [](const ZovaioCmdInfo& a, const ZovaioCmdInfo& b) { return strcmp(a.name, b.name) < 0; });
}

// Compares whole names, so abbreviations are not accepted: 'r' finds read through its second name,
// 're' finds nothing.
const ZovaioCmdInfo* find_command(const char* name) {
    for (const ZovaioCmdInfo& ci : cmdtab()) {
        if (!strcmp(ci.name, name) || (ci.altname && !strcmp(ci.altname, name))) {
            return &ci;
        }
    }
    return nullptr;
}

}  // namespace

// Returns -EINVAL so that a command can print its usage and leave in one statement. The row is
// dereferenced without a test, so it must exist.
int command_usage(const ZovaioCmdInfo* ci) {
    ZOVAIO_PRINTF("%s %s -- %s\n", ci->name, ci->args ? ci->args : "", ci->oneline);
    return -EINVAL;
}

// Gives functions outside the unnamed namespace a way to their own row. The name must match the
// table, since callers pass the result straight to command_usage.
const ZovaioCmdInfo* cmd_of(const char* name) { return find_command(name); }

namespace {

/// A size argument, or a negative error.
int64_t cvtnum(const char* s) {
    uint64_t value = 0;
    const int err = zova_strtosize(s, nullptr, &value);
    if (err < 0) {
        return err;
    }
    if (value > INT64_MAX) {
        return -ERANGE;
    }
    return static_cast<int64_t>(value);
}

void print_cvtnum_err(int64_t rc, const char* arg) {
    switch (rc) {
    case -EINVAL:
        ZOVAIO_PRINTF("Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- %s\n", arg);
        break;
    case -ERANGE: ZOVAIO_PRINTF("Parsing error: argument too large -- %s\n", arg); break;
    default: ZOVAIO_PRINTF("Parsing error: %s\n", arg); break;
    }
}

}  // namespace

/// A size argument; prints why it is not one.
int64_t cvtnum_arg(const char* arg) {
    const int64_t value = cvtnum(arg);
    if (value < 0) {
        print_cvtnum_err(value, arg);
    }
    return value;
}

/// Reads a request's offset and length from `args`: 0, or the error to return once it is reported. A length
/// over the largest request is refused unless `check` is None; LimitWithoutN says that -n would allow it.
int parse_offset_and_length(char** args, int64_t* offset, int64_t* length, LengthCheck check) {
    *offset = cvtnum_arg(args[0]);
    if (*offset < 0) {
        return static_cast<int>(*offset);
    }
    *length = cvtnum_arg(args[1]);
    if (*length < 0) {
        return static_cast<int>(*length);
    }
    // A length equal to the limit is still accepted. None leaves the decision to the caller's
    // request path.
    if (*length > BDRV_REQUEST_MAX_BYTES && check != LengthCheck::None) {
        if (check == LengthCheck::LimitWithoutN) {
            ZOVAIO_PRINTF("length cannot exceed %lu without -n, given %s\n", uint64_t(BDRV_REQUEST_MAX_BYTES), args[1]);
        } else {
            ZOVAIO_PRINTF("length cannot exceed %lu, given %s\n", uint64_t(BDRV_REQUEST_MAX_BYTES), args[1]);
        }
        return -EINVAL;
    }
    return 0;
}

/// "512 bytes", "1.500 KiB", "1 MiB".
std::string cvtstr(double value) {
    static constexpr struct {
        double unit;
        const char* name;
    } units[] = {{1ull << 60, " EiB"}, {1ull << 50, " PiB"}, {1ull << 40, " TiB"},
                 {1ull << 30, " GiB"}, {1ull << 20, " MiB"}, {1ull << 10, " KiB"}};
    char text[64];
    const char* suffix = " bytes";
    bool done = false;
    for (const auto& u : units) {
        if (value >= u.unit) {
            snprintf(text, sizeof(text), "%.3f", value / u.unit);
            suffix = u.name;
            done = true;
            break;
        }
    }
    if (!done) {
        snprintf(text, sizeof(text), "%f", value);
    }
    std::string s = text;
    // Cuts a fraction that begins with three zeros: 1048576 is first written as 1.000 and becomes
    // 1 MiB, and 512.000000 becomes 512 bytes. A fraction such as .500 stays.
    const size_t zeros = s.find(".000");
    if (zeros != std::string::npos) {
        s.resize(zeros);
    }
    return s + suffix;
}

namespace {

// Uses the clock form when asked for or when at least a second has passed: 3725.5 seconds give
// 1:02:05.50. A quarter of a second in the short form gives 00.25 sec.
std::string timestr(const timespec& t, bool full) {
    char text[64];
    if (full || t.tv_sec) {
        const unsigned hours = static_cast<unsigned>(t.tv_sec / 3600);
        const unsigned minutes = static_cast<unsigned>((t.tv_sec % 3600) / 60);
        const double seconds = static_cast<double>(t.tv_sec % 60) + static_cast<double>(t.tv_nsec) / 1e9;
        snprintf(text, sizeof(text), "%u:%02u:%05.2f", hours, minutes, seconds);
    } else {
        snprintf(text, sizeof(text), "%05.2f sec", static_cast<double>(t.tv_nsec) / 1e9);
    }
    return text;
}

}  // namespace

// Monotonic time, so that a change of the system clock during a request cannot distort the
// measured duration.
timespec now_monotonic() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// Expects a to be no earlier than b. A negative nanosecond part borrows one second: 5 s 100 ns
// less 3 s 200 ns is first 2 s and -100 ns, then 1 s and 999999900 ns.
timespec tsub(timespec a, timespec b) {
    timespec r{a.tv_sec - b.tv_sec, a.tv_nsec - b.tv_nsec};
    if (r.tv_nsec < 0) {
        r.tv_sec--;
        r.tv_nsec += 1000000000;
    }
    return r;
}

// Prints two lines for people, or with cflag a single comma-separated line of bytes, operations,
// time and the two rates. count is what was asked for, total what was done.
void print_report(const char* op, const timespec& t, int64_t offset, int64_t count, int64_t total, int cnt,
                  bool cflag) {
    const double secs = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    // A request can finish within the clock's resolution; the rates are then shown as 0 rather
    // than dividing by zero.
    const double bytes_per_sec = secs > 0 ? static_cast<double>(total) / secs : 0;
    const double ops_per_sec = secs > 0 ? cnt / secs : 0;
    if (!cflag) {
        ZOVAIO_PRINTF("%s %ld/%ld bytes at offset %ld\n", op, total, count, offset);
        ZOVAIO_PRINTF("%s, %d ops; %s (%s/sec and %.4f ops/sec)\n", cvtstr(static_cast<double>(total)).c_str(), cnt,
                      timestr(t, false).c_str(), cvtstr(bytes_per_sec).c_str(), ops_per_sec);
    } else {
        ZOVAIO_PRINTF("%ld,%d,%s,%.3f,%.3f\n", total, cnt, timestr(t, true).c_str(), bytes_per_sec, ops_per_sec);
    }
}

namespace {

// Expects exactly one word after the options. The table's maximum of 3 leaves room for -m, its
// value and the offset.
int truncate_f(BlockBackend* blk, int argc, char** argv) {
    PreallocMode prealloc = PreallocMode::PREALLOC_MODE_OFF;
    int c;
    while ((c = getopt(argc, argv, "m:")) != -1) {
        switch (c) {
        case 'm': {
            const auto mode = zapi_enum_parse<PreallocMode>(optarg, nullptr);
            if (!mode) {
                error_report_msg("Invalid preallocation mode '%s'", optarg);
                return -EINVAL;
            }
            prealloc = *mode;
            break;
        }
        default: return command_usage(cmd_of("truncate"));
        }
    }
    // The options may have taken every argument.
    if (optind != argc - 1) {
        return command_usage(cmd_of("truncate"));
    }
    const int64_t offset = cvtnum_arg(argv[optind]);
    if (offset < 0) {
        return static_cast<int>(offset);
    }
    LocalError err;
    const int ret = blk_truncate(blk, offset, false, prealloc, 0, err.out());
    if (ret < 0) {
        // The block layer explains the failure in err, so it is that text which is shown rather
        // than the errno value.
        err.report();
        return ret;
    }
    return 0;
}

int length_f(BlockBackend* blk, int, char**) {
    const int64_t size = blk_getlength(blk);
    if (size < 0) {
        ZOVAIO_PRINTF("getlength: %s\n", strerror(static_cast<int>(-size)));
        return static_cast<int>(size);
    }
    ZOVAIO_PRINTF("%s\n", cvtstr(static_cast<double>(size)).c_str());
    return 0;
}

/// The node of the backend, or null after printing why there is none that can answer.
BlockNode* node_with_driver(BlockBackend* blk) {
    BlockNode* bs = blk_root_bs(blk);
    if (!bs || !bs->drv) {
        ZOVAIO_PRINTF("no medium: %s\n", strerror(ENOMEDIUM));
        return nullptr;
    }
    return bs;
}

int info_f(BlockBackend* blk, int, char**) {
    BlockNode* bs = node_with_driver(blk);
    if (!bs) {
        return -ENOMEDIUM;
    }
    ZOVAIO_PRINTF("format name: %s\n", bdrv_get_format_name(bs));
    if (bs->drv->protocol_name) {
        ZOVAIO_PRINTF("format name: %s\n", bs->drv->protocol_name);
    }
    BlockDriverInfo bdi;
    // A driver that cannot describe itself ends the command here with its error, after the format
    // name has been printed.
    const int ret = bdrv_get_info(bs, &bdi);
    if (ret) {
        return ret;
    }
    ZOVAIO_PRINTF("cluster size: %s\n", cvtstr(bdi.cluster_size).c_str());
    ZOVAIO_PRINTF("vm state offset: %s\n", cvtstr(static_cast<double>(bdi.vm_state_offset)).c_str());
    // Optional for a driver. The call may also return nothing without an error, in which case the
    // heading is left out.
    if (bs->drv->bdrv_get_specific_info) {
        LocalError err;
        std::unique_ptr<ImageInfoSpecific> spec = bs->drv->bdrv_get_specific_info(bs, err.out());
        if (err) {
            err.report();
            return -EIO;
        }
        if (spec) {
            ZOVAIO_PRINTF("Format specific information:\n");
            dump_format_specific(monitor_cur(), *spec);
        }
    }
    return 0;
}

void discard_help() {
    ZOVAIO_PRINTF("\n"
                  " discards a range of bytes from the given offset\n"
                  "\n"
                  " Example:\n"
                  " 'discard 512 1k' - discards 1 kilobyte from 512 bytes into the file\n"
                  "\n"
                  " Discards a segment of the currently open file.\n"
                  " -C, -- report statistics in a machine parsable format\n"
                  " -q, -- quiet mode, do not show I/O statistics\n"
                  "\n");
}

int discard_f(BlockBackend* blk, int argc, char** argv) {
    bool cflag = false, qflag = false;
    int c;
    while ((c = getopt(argc, argv, "Cq")) != -1) {
        switch (c) {
        case 'C': cflag = true; break;
        case 'q': qflag = true; break;
        default: return command_usage(cmd_of("discard"));
        }
    }
    // Flags count towards the table's minimum, so 'discard -q 0' gets this far and is caught here.
    if (optind != argc - 2) {
        return command_usage(cmd_of("discard"));
    }
    int64_t offset = 0;
    int64_t bytes = 0;
    if (const int ret = parse_offset_and_length(&argv[optind], &offset, &bytes, LengthCheck::Limit)) {
        return ret;
    }
    optind++;
    // Only the discard itself lies between the two readings; parsing and printing are not part of
    // the reported time.
    const timespec t1 = now_monotonic();
    const int ret = blk_pdiscard(blk, offset, bytes);
    const timespec t2 = now_monotonic();
    if (ret < 0) {
        ZOVAIO_PRINTF("discard failed: %s\n", strerror(-ret));
        return ret;
    }
    if (!qflag) {
        print_report("discard", tsub(t2, t1), offset, bytes, bytes, 1, cflag);
    }
    return 0;
}

// Adds up the allocated bytes in a range, asking again from where each answer ended because one
// answer covers only a run of equal state. Takes no flags, so it reads argv directly.
int alloc_f(BlockBackend* blk, int argc, char** argv) {
    BlockNode* bs = node_with_driver(blk);
    if (!bs) {
        return -ENOMEDIUM;
    }
    const int64_t offset = cvtnum_arg(argv[1]);
    if (offset < 0) {
        return static_cast<int>(offset);
    }
    // Used when only an offset is given.
    int64_t count = 512;
    if (argc == 3) {
        count = cvtnum_arg(argv[2]);
        if (count < 0) {
            return static_cast<int>(count);
        }
    }
    int64_t remaining = count;
    int64_t sum_alloc = 0;
    int64_t pos = offset;
    while (remaining) {
        int64_t num = 0;
        const int ret = bdrv_is_allocated(bs, pos, remaining, &num);
        if (ret < 0) {
            ZOVAIO_PRINTF("is_allocated failed: %s\n", strerror(-ret));
            return ret;
        }
        pos += num;
        remaining -= num;
        if (ret) {
            sum_alloc += num;
        }
        // An empty answer means nothing more can be said past this point, as at the end of the
        // image. The count shrinks to what was examined: of 1 MiB asked with 64 KiB answered,
        // 983040 bytes remain and the report is out of 65536. Without this the loop would not end.
        if (num == 0) {
            count -= remaining;
            remaining = 0;
        }
    }
    ZOVAIO_PRINTF("%ld/%ld bytes allocated at offset %s\n", sum_alloc, count,
                  cvtstr(static_cast<double>(offset)).c_str());
    return 0;
}

/// The longest run from `offset` with the same allocation: its answer, with the length in `pnum`.
int map_is_allocated(BlockNode* bs, int64_t offset, int64_t bytes, int64_t* pnum) {
    int64_t num = 0;
    const int firstret = bdrv_is_allocated(bs, offset, bytes, &num);
    if (firstret < 0) {
        return firstret;
    }
    *pnum = num;
    bytes -= num;
    offset += num;
    while (bytes > 0) {
        const int ret = bdrv_is_allocated(bs, offset, bytes, &num);
        // An error here only ends the run, as the part before it is known. The next call starts at
        // that offset and meets the error in its first query, where it is returned.
        if (ret < 0 || ret != firstret || num == 0) {
            break;
        }
        offset += num;
        bytes -= num;
        *pnum += num;
    }
    return firstret;
}

// Prints one line per run over the whole image. map_is_allocated has already joined neighbouring
// answers of the same kind, so lines alternate unless a query broke off early.
int map_f(BlockBackend* blk, int, char**) {
    BlockNode* bs = node_with_driver(blk);
    if (!bs) {
        return -ENOMEDIUM;
    }
    const int64_t length = blk_getlength(blk);
    if (length < 0) {
        error_report_msg("Failed to query image length: %s", strerror(static_cast<int>(-length)));
        return static_cast<int>(length);
    }
    int64_t offset = 0;
    int64_t bytes_remaining = length;
    while (bytes_remaining) {
        int64_t num = 0;
        const int ret = map_is_allocated(bs, offset, bytes_remaining, &num);
        if (ret < 0) {
            error_report_msg("Failed to get allocation status: %s", strerror(-ret));
            return ret;
        }
        // Bytes remain but the query covered none of them. Going on would repeat the same question
        // forever.
        if (!num) {
            error_report_msg("Unexpected end of image");
            return -EIO;
        }
        ZOVAIO_PRINTF("%s (0x%lx) bytes %s at offset %s (0x%lx)\n", cvtstr(static_cast<double>(num)).c_str(), num,
                      ret ? "    allocated" : "not allocated", cvtstr(static_cast<double>(offset)).c_str(), offset);
        offset += num;
        bytes_remaining -= num;
    }
    return 0;
}

void reopen_help() {
    ZOVAIO_PRINTF("\n"
                  " Changes the open options of an already opened image\n"
                  "\n"
                  " Example:\n"
                  " 'reopen -o lazy-refcounts=on' - activates lazy refcount writeback on a zcow2 image\n"
                  "\n"
                  " -r, -- Reopen the image read-only\n"
                  " -w, -- Reopen the image read-write\n"
                  " -c, -- Change the cache mode to the given value\n"
                  " -o, -- Changes block driver options (cf. 'open' command)\n"
                  "\n");
}

// Static, as the option parser works on a group. Merging its lists makes several -o options add up
// to one set, which is later looked up without an id.
constinit ZovaOptsGroup reopen_opts{.name = "reopen", .merge_lists = true};

/// The write permissions that a read-only reopen took from a backend, to give back with a read-write one.
std::map<BlockBackend*, uint64_t>& dropped_perms() {
    // Keyed by backend, since the permissions were taken from that backend and not from the node
    // below it.
    static auto* perms = new std::map<BlockBackend*, uint64_t>;
    return *perms;
}

// Gathers flags and -o options into one dictionary, gives up write permissions if the result is
// read-only, and reopens the node. The backend's permissions and cache setting have to be handled
// around the reopen, because they belong to the backend while the options belong to the node.
int reopen_f(BlockBackend* blk, int argc, char** argv) {
    BlockNode* bs = node_with_driver(blk);
    if (!bs) {
        return -ENOMEDIUM;
    }
    int flags = bs->open_flags;
    // The backend stores the opposite sense, write cache enabled, so the value is negated here and
    // again when it is written back.
    bool writethrough = !blk_enable_write_cache(blk);
    bool has_rw_option = false;
    bool has_cache_option = false;
    int c;
    while ((c = getopt(argc, argv, "c:o:rw")) != -1) {
        switch (c) {
        case 'c':
            if (bdrv_parse_cache_mode(optarg, &flags, &writethrough) < 0) {
                error_report_msg("Invalid cache option: %s", optarg);
                return -EINVAL;
            }
            has_cache_option = true;
            break;
        case 'o':
            if (!zova_opts_parse_noisily(&reopen_opts, optarg, false)) {
                zova_opts_group_clear(&reopen_opts);
                return -EINVAL;
            }
            break;
        case 'r':
        case 'w':
            if (has_rw_option) {
                error_report_msg("Only one -r/-w option may be given");
                return -EINVAL;
            }
            // Edits only the read-write bit and keeps what the node was opened with otherwise.
            // Without -r or -w the node keeps its present mode.
            flags = c == 'r' ? flags & ~BDRV_O_RDWR : flags | BDRV_O_RDWR;
            has_rw_option = true;
            break;
        default: zova_opts_group_clear(&reopen_opts); return command_usage(cmd_of("reopen"));
        }
    }
    if (optind != argc) {
        zova_opts_group_clear(&reopen_opts);
        return command_usage(cmd_of("reopen"));
    }
    // A device has been told whether there is a write cache, so the setting may not change beneath
    // it. A cache mode that keeps the same setting is allowed.
    if (!writethrough != blk_enable_write_cache(blk) && blk_get_attached_dev(blk)) {
        error_report_msg("Cannot change cache.writeback: Device attached");
        zova_opts_group_clear(&reopen_opts);
        return -EBUSY;
    }
    // Read-only means the backend takes no write permission. What it held comes back when the reopen fails
    // or a later one makes the node writable again, since its device still writes.
    uint64_t orig_perm = 0;
    uint64_t orig_shared = 0;
    blk_get_perm(blk, &orig_perm, &orig_shared);
    // Only bits that the backend really holds count as dropped. A backend without write permission
    // gives 0, and there is then nothing to restore.
    const uint64_t dropped = !(flags & BDRV_O_RDWR) ? orig_perm & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED) : 0;
    if (dropped) {
        // Requests in flight may still be writing under the old permissions, so they are finished
        // before the permissions go.
        bdrv_drain_node(bs);
        blk_set_perm(blk, orig_perm & ~dropped, orig_shared, &error_abort);
    }
    ZovaOpts* group = zova_opts_lookup_id(&reopen_opts, nullptr);
    Ref<ZDict> opts = group ? zova_opts_to_dict(group) : zdict_create();
    // The dictionary now carries the options. The group outlives this command and is emptied so
    // that the next reopen starts with none.
    zova_opts_group_clear(&reopen_opts);
    // The way out for errors after the permissions were dropped. Returns from here on that leave
    // the node as it was must go through it, or the device would lose its right to write.
    const auto fail = [&](int ret) {
        if (dropped) {
            blk_set_perm(blk, orig_perm, orig_shared, nullptr);
        }
        return ret;
    };
    // The mode may come from a flag or from -o, but not from both. If -o does not mention it, the
    // flags decide, so the dictionary always states it explicitly.
    if (zdict_has_key(opts.get(), BDRV_OPT_READ_ONLY)) {
        if (has_rw_option) {
            error_report_msg("Cannot set both -r/-w and 'read-only'");
            return fail(-EINVAL);
        }
    } else {
        zdict_put_bool(opts.get(), BDRV_OPT_READ_ONLY, !(flags & BDRV_O_RDWR));
    }
    // The same rule for the cache: either of the two keys in -o rules out -c, and without them
    // both are filled in from the flags.
    if (zdict_has_key(opts.get(), BDRV_OPT_CACHE_DIRECT) || zdict_has_key(opts.get(), BDRV_OPT_CACHE_NO_FLUSH)) {
        if (has_cache_option) {
            error_report_msg("Cannot set both -c and the cache options");
            return fail(-EINVAL);
        }
    } else {
        zdict_put_bool(opts.get(), BDRV_OPT_CACHE_DIRECT, flags & BDRV_O_NOCACHE);
        zdict_put_bool(opts.get(), BDRV_OPT_CACHE_NO_FLUSH, flags & BDRV_O_NO_FLUSH);
    }
    LocalError err;
    if (bdrv_reopen(bs, std::move(opts), true, err.out()) < 0) {
        err.report();
        return fail(-EINVAL);
    }
    auto& dropped_before = dropped_perms();
    if (dropped) {
        // Recorded only after a successful reopen. Bits are added rather than replaced, and a
        // second read-only reopen finds none left to drop and skips this branch, so the first
        // record survives it.
        dropped_before[blk] |= dropped;
    } else if (!bdrv_is_read_only(bs)) {
        if (auto it = dropped_before.find(blk); it != dropped_before.end()) {
            uint64_t perm = 0;
            uint64_t shared = 0;
            // Read again instead of using orig_perm: the stored bits are added to whatever the
            // backend holds after the reopen.
            blk_get_perm(blk, &perm, &shared);
            if (blk_set_perm(blk, perm | it->second, shared, err.out()) < 0) {
                err.report();
            }
            dropped_before.erase(it);
        }
    }
    // Comes last, so that a failed reopen leaves the backend's cache setting as it was.
    blk_set_enable_write_cache(blk, !writethrough);
    return 0;
}

int break_f(BlockBackend* blk, int, char** argv) {
    BlockNode* bs = node_with_driver(blk);
    if (!bs) {
        return -ENOMEDIUM;
    }
    // The table fixes the count at two, so both the event and the tag are present.
    const int ret = bdrv_debug_breakpoint(bs, argv[1], argv[2]);
    if (ret < 0) {
        ZOVAIO_PRINTF("Could not set breakpoint: %s\n", strerror(-ret));
        return ret;
    }
    return 0;
}

int remove_break_f(BlockBackend* blk, int, char** argv) {
    BlockNode* bs = node_with_driver(blk);
    if (!bs) {
        return -ENOMEDIUM;
    }
    const int ret = bdrv_debug_remove_breakpoint(bs, argv[1]);
    if (ret < 0) {
        ZOVAIO_PRINTF("Could not remove breakpoint %s: %s\n", argv[1], strerror(-ret));
        return ret;
    }
    return 0;
}

int resume_f(BlockBackend* blk, int, char** argv) {
    BlockNode* bs = node_with_driver(blk);
    if (!bs) {
        return -ENOMEDIUM;
    }
    const int ret = bdrv_debug_resume(bs, argv[1]);
    if (ret < 0) {
        ZOVAIO_PRINTF("Could not resume request: %s\n", strerror(-ret));
        return ret;
    }
    return 0;
}

// Runs the backend's event loop until a request with this tag is stopped at its breakpoint. It has
// no timeout: a tag that no request ever reaches keeps the command waiting.
int wait_break_f(BlockBackend* blk, int, char** argv) {
    BlockNode* bs = node_with_driver(blk);
    if (!bs) {
        return -ENOMEDIUM;
    }
    // Without a debugging filter nothing is ever suspended.
    if (!bdrv_find_debug_node(bs)) {
        ZOVAIO_PRINTF("Could not wait for breakpoint: %s\n", strerror(ENOTSUP));
        return -ENOTSUP;
    }
    // The predicate keeps a pointer to the argument vector, which is valid because the wait
    // finishes before this function returns.
    aio_wait_while(blk_get_aio_context(blk), [bs, argv] { return !bdrv_debug_is_suspended(bs, argv[1]); });
    return 0;
}

[[noreturn]] int abort_f(BlockBackend*, int, char**) { abort(); }

void sigraise_help() {
    ZOVAIO_PRINTF("\n"
                  " raises the given signal\n"
                  "\n"
                  " Example:\n"
                  " 'sigraise %i' - raises SIGTERM\n"
                  "\n"
                  " Invokes raise(signal), where \"signal\" is the mandatory integer argument\n"
                  " given to sigraise.\n"
                  "\n",
                  SIGTERM);
}

int sigraise_f(BlockBackend*, int, char** argv) {
    const int64_t sig = cvtnum_arg(argv[1]);
    if (sig < 0) {
        return static_cast<int>(sig);
    }
    if (sig > NSIG) {
        ZOVAIO_PRINTF("signal argument '%s' is too large to be a valid signal\n", argv[1]);
        return -EINVAL;
    }
    // The signal may end the process without the usual exit handling, and buffered output would
    // then be lost.
    fflush(stdout);
    fflush(stderr);
    raise(static_cast<int>(sig));
    return 0;
}

void sleep_cb(bool* expired) { *expired = true; }

int sleep_f(BlockBackend*, int, char** argv) {
    char* endptr = nullptr;
    // Base 0 accepts the C prefixes, so 0x10 is 16 milliseconds and 010 is 8. Anything left after
    // the number is refused.
    const long ms = strtol(argv[1], &endptr, 0);
    if (ms < 0 || *endptr != '\0') {
        ZOVAIO_PRINTF("%s is not a valid number\n", argv[1]);
        return -EINVAL;
    }
    Timer timer;
    bool expired = false;
    timer_setup(&timer, ZovaClockType::Host, SCALE_NS, {sleep_cb, &expired});
    timer_arm_ns(&timer, zova_clock_now_ns(ZovaClockType::Host) + ms * SCALE_MS);
    // Keeps the main loop turning while it waits, so other events are still served. The loop must
    // not be left before the callback has run, since both the timer and the flag it sets are on
    // this stack frame.
    while (!expired) {
        main_loop_wait(false);
    }
    return 0;
}

// Shows the name as the user typed it, so 'help r' starts its line with r and not with read.
void help_oneline(const char* cmd, const ZovaioCmdInfo* ct) {
    ZOVAIO_PRINTF("%s ", cmd ? cmd : ct->name);
    if (ct->args && *ct->args) {
        ZOVAIO_PRINTF("%s ", ct->args);
    }
    ZOVAIO_PRINTF("-- %s\n", ct->oneline);
}

int help_f(BlockBackend*, int argc, char** argv) {
    // argc includes the word help itself, so 1 means that no command was named.
    if (argc == 1) {
        for (const ZovaioCmdInfo& ct : cmdtab()) {
            help_oneline(ct.name, &ct);
        }
        ZOVAIO_PRINTF("\nUse 'help commandname' for extended help.\n");
        return 0;
    }
    const ZovaioCmdInfo* ct = find_command(argv[1]);
    if (!ct) {
        ZOVAIO_PRINTF("command %s not found\n", argv[1]);
        return -EINVAL;
    }
    help_oneline(argv[1], ct);
    if (ct->help) {
        ct->help();
    }
    return 0;
}

constexpr uint64_t W = BLK_PERM_WRITE;

// The source of the table, in reading order; init_commands copies and sorts it. The counts are a
// first filter only: commands with flags check again after getopt. Commands that change data or
// size list the permissions for it, and a new writing command must do the same, as its function
// does not ask for them.
const ZovaioCmdInfo builtin_commands[] = {
    {"help", "?", help_f, 0, 1, CMD_FLAG_GLOBAL, "[command]", "help for one or all commands", nullptr, 0},
    {"read", "r", read_f, 2, -1, 0, "[-abCqv] [-P pattern [-s off] [-l len]] off len",
     "reads a number of bytes at a specified offset", read_help, 0},
    {"readv", nullptr, readv_f, 2, -1, 0, "[-Cqv] [-P pattern] off len [len..]",
     "reads a number of bytes at a specified offset", readv_help, 0},
    {"write", "w", write_f, 2, -1, 0, "[-bcCfnquz] [-P pattern | -s source_file] off len",
     "writes a number of bytes at a specified offset", write_help, W},
    {"writev", nullptr, writev_f, 2, -1, 0, "[-Cfq] [-P pattern] off len [len..]",
     "writes a number of bytes at a specified offset", writev_help, W},
    {"aio_read", nullptr, aio_read_f, 2, -1, 0, "[-Ciqv] [-P pattern] off len [len..]",
     "asynchronously reads a number of bytes", aio_read_help, 0},
    {"aio_write", nullptr, aio_write_f, 2, -1, 0, "[-Cfiquz] [-P pattern] off len [len..]",
     "asynchronously writes a number of bytes", aio_write_help, W},
    {"aio_flush", nullptr, aio_flush_f, 0, 0, 0, nullptr, "completes all outstanding aio requests", nullptr, 0},
    {"flush", "f", flush_f, 0, 0, 0, nullptr, "flush all in-core file state to disk", nullptr, 0},
    {"truncate", "t", truncate_f, 1, 3, 0, "[-m prealloc_mode] off", "truncates the current file at the given offset",
     nullptr, W | BLK_PERM_RESIZE},
    {"length", "l", length_f, 0, 0, 0, nullptr, "gets the length of the current file", nullptr, 0},
    {"info", "i", info_f, 0, 0, 0, nullptr, "prints information about the current file", nullptr, 0},
    {"discard", "d", discard_f, 2, -1, 0, "[-Cq] off len", "discards a number of bytes at a specified offset",
     discard_help, W},
    {"alloc", "a", alloc_f, 1, 2, 0, "offset [count]", "checks if offset is allocated in the file", nullptr, 0},
    {"map", nullptr, map_f, 0, 0, 0, "", "prints the allocated areas of a file", nullptr, 0},
    {"reopen", nullptr, reopen_f, 0, -1, 0, "[(-r|-w)] [-c cache] [-o options]", "reopens an image with new options",
     reopen_help, 0},
    {"break", nullptr, break_f, 2, 2, 0, "event tag", "sets a breakpoint on event and tags the stopped request as tag",
     nullptr, 0},
    {"remove_break", nullptr, remove_break_f, 1, 1, 0, "tag", "remove a breakpoint by tag", nullptr, 0},
    {"resume", nullptr, resume_f, 1, 1, 0, "tag", "resumes the request tagged as tag", nullptr, 0},
    {"wait_break", nullptr, wait_break_f, 1, 1, 0, "tag", "waits for the suspension of a request", nullptr, 0},
    {"abort", nullptr, abort_f, 0, 0, CMD_NOFILE_OK, nullptr, "simulate a program crash using abort(3)", nullptr, 0},
    {"sleep", nullptr, sleep_f, 1, 1, CMD_NOFILE_OK, nullptr, "waits for the given value in milliseconds", nullptr, 0},
    {"sigraise", nullptr, sigraise_f, 1, 1, CMD_NOFILE_OK, "signal", "raises a signal", sigraise_help, 0},
};

// Safe to call any number of times: a table with rows in it is left alone. Both public entry
// points call it, so neither depends on the other having run.
void init_commands() {
    if (!cmdtab().empty()) {
        return;
    }
    for (const ZovaioCmdInfo& ci : builtin_commands) {
        zovaio_add_command(ci);
    }
}

bool init_check_command(BlockBackend* blk, const ZovaioCmdInfo* ct) {
    if (ct->flags & CMD_FLAG_GLOBAL) {
        return true;
    }
    if (!(ct->flags & CMD_NOFILE_OK) && !blk) {
        ZOVAIO_EPRINTF("no file open, try 'help open'\n");
        return false;
    }
    return true;
}

}  // namespace

// Works on a copy of the line and cuts it in place. A blank line is a success that does nothing.
// The checks go from cheap to lasting: the permission change comes after the name, backend and
// count are known to be good.
int zovaio_command(BlockBackend* blk, const char* line) {
    init_commands();
    std::string copy = line;
    Argv argv;
    for (char* p = copy.data(); *p;) {
        // Overwriting the blanks ends the word before them, and the last word ends at the string's
        // own null. 'read  0 512' gives read, 0 and 512. Only spaces separate words and there is
        // no quoting, so an argument cannot contain a space.
        while (*p == ' ') {
            *p++ = '\0';
        }
        if (!*p) {
            break;
        }
        argv.push_back(p);
        while (*p && *p != ' ') {
            p++;
        }
    }
    if (argv.empty()) {
        return 0;
    }
    const ZovaioCmdInfo* ct = find_command(argv[0]);
    if (!ct) {
        ZOVAIO_EPRINTF("command \"%s\" not found\n", argv[0]);
        return -EINVAL;
    }
    if (!init_check_command(blk, ct)) {
        return -EINVAL;
    }
    // Leaves out the command name, to match how the table counts.
    const int argc = static_cast<int>(argv.size()) - 1;
    if (argc < ct->argmin || (ct->argmax != -1 && argc > ct->argmax)) {
        if (ct->argmax == -1) {
            ZOVAIO_EPRINTF("bad argument count %d to %s, expected at least %d arguments\n", argc, ct->name, ct->argmin);
        } else if (ct->argmin == ct->argmax) {
            ZOVAIO_EPRINTF("bad argument count %d to %s, expected %d arguments\n", argc, ct->name, ct->argmin);
        } else {
            ZOVAIO_EPRINTF("bad argument count %d to %s, expected between %d and %d arguments\n", argc, ct->name,
                           ct->argmin, ct->argmax);
        }
        return -EINVAL;
    }
    // A command gains the permissions it needs on the backend, and keeps them.
    if (ct->perm && blk_is_available(blk)) {
        uint64_t orig_perm = 0;
        uint64_t orig_shared_perm = 0;
        blk_get_perm(blk, &orig_perm, &orig_shared_perm);
        // Skips the call when nothing is missing. A backend holding only write that runs truncate
        // lacks the resize bit and is given both; what others may share stays unchanged.
        if (ct->perm & ~orig_perm) {
            LocalError err;
            const int ret = blk_set_perm(blk, orig_perm | ct->perm, orig_shared_perm, err.out());
            if (ret < 0) {
                err.report();
                return ret;
            }
        }
    }
    // Ends the vector the way getopt and the command functions know it from main. It is added
    // after argc was taken, so it is not counted.
    argv.push_back(nullptr);
    // Reset the option scanner for this argument vector.
    optind = 0;
    // The words point into copy, which lives until the command returns; a command must not keep
    // them any longer.
    return ct->cfunc(blk, argc + 1, argv.data());
}

void zovaio_complete_command(const char* prefix, void (*fn)(void* opaque, const char* name), void* opaque) {
    init_commands();
    const size_t len = strlen(prefix);
    for (const ZovaioCmdInfo& ct : cmdtab()) {
        // An empty prefix matches every row. Only main names are compared.
        if (!strncmp(prefix, ct.name, len)) {
            fn(opaque, ct.name);
        }
    }
}

}  // namespace zova
