// The zova-io commands that move data: reads and writes of the disk or the VM state area, their vector and
// asynchronous forms with pattern checks and dumps, and flushes.

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/main_loop.h"
#include "base/hmp/monitor.h"
#include "base/hmp/monitor_ref.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "host/block/commands/zova_io_internal.h"
#include "host/block/core/accounting.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"

namespace zova {
namespace {

// Returns the byte value 0 to 255, or -EINVAL after printing why, so callers can test for a
// negative result. Base 0 lets strtol take decimal, hex and octal: "0xff" gives 255, "010" gives
// 8, while "256", "-1" and "12x" are refused, the last because endptr stops at the x.
int parse_pattern(const char* arg) {
    char* endptr = nullptr;
    const long pattern = strtol(arg, &endptr, 0);
    if (pattern < 0 || pattern > UCHAR_MAX || *endptr != '\0') {
        ZOVAIO_PRINTF("%s is not a valid pattern byte\n", arg);
        return -EINVAL;
    }
    return static_cast<int>(pattern);
}

// Allocates through the backend, so that the memory has the alignment its requests want, and fills
// it with the low byte of `pattern`. Returns null when there is no memory, which each caller has
// to check.
AlignedBuffer zovaio_alloc(BlockBackend* blk, size_t len, int pattern) {
    // A length of 0 still asks for one byte, so that a null result means a failed allocation and
    // not an empty request. The memset below keeps to the real length.
    AlignedBuffer buf(static_cast<uint8_t*>(blk_blockalign_try(blk, std::max<size_t>(len, 1))));
    if (buf) {
        memset(buf.get(), pattern, len);
    }
    return buf;
}

/// The buffer, filled with the contents of `file_name` repeated; null after printing why not.
AlignedBuffer zovaio_alloc_from_file(BlockBackend* blk, size_t len, const char* file_name) {
    // The "e" in the mode opens the file close-on-exec, so that a child process does not inherit
    // the descriptor.
    FILE* f = fopen(file_name, "re");
    if (!f) {
        perror(file_name);
        return nullptr;
    }
    AlignedBuffer buf = zovaio_alloc(blk, len, 0);
    // A file longer than the buffer is read up to `len` bytes, and the rest of it is ignored.
    size_t got = buf ? fread(buf.get(), 1, len, f) : 0;
    // The error state has to be read before fclose, after which the stream may not be used. A
    // short count alone does not tell a read error from the end of the file.
    const bool failed = ferror(f);
    fclose(f);
    if (failed) {
        perror(file_name);
        return nullptr;
    }
    // Without any bytes there is nothing to repeat, and the loop below would not advance: `done`
    // grows by `got` on each pass.
    if (got == 0) {
        ZOVAIO_EPRINTF("%s: file is empty\n", file_name);
        return nullptr;
    }
    // Repeats the first `got` bytes until the buffer is full. With a file "abc" and a length of 8,
    // got is 3: three bytes are copied to position 3, then min(3, 2) = 2 bytes to position 6,
    // which gives "abcabcab". Each copy reads from the start and writes at or beyond `got`, so
    // source and target do not overlap.
    for (size_t done = got; done < len; done += got) {
        const size_t n = std::min(got, len - done);
        memcpy(buf.get() + done, buf.get(), n);
    }
    return buf;
}

// Prints 16 bytes a line as hex and then as characters. `offset` goes into the line labels and
// does not index the buffer, whose first byte belongs to that offset. For offset 512 and 20 bytes
// the lines are labelled 00000200 with 16 bytes and 00000210 with 4; the short line is not padded,
// so its character column starts further left.
void dump_buffer(const uint8_t* buffer, int64_t offset, int64_t len) {
    for (int64_t i = 0; i < len; i += 16) {
        ZOVAIO_PRINTF("%08lx:  ", offset + i);
        const int64_t n = std::min<int64_t>(16, len - i);
        for (int64_t j = 0; j < n; j++) {
            ZOVAIO_PRINTF("%02x ", buffer[i + j]);
        }
        ZOVAIO_PRINTF(" ");
        for (int64_t j = 0; j < n; j++) {
            const int c = buffer[i + j];
            // What is not a letter or digit becomes a dot, including spaces and punctuation, so
            // control bytes do not reach the terminal.
            ZOVAIO_PRINTF("%c", isalnum(c) ? c : '.');
        }
        ZOVAIO_PRINTF("\n");
    }
}

/// One buffer for all the lengths in `argv`, cut into one vector element per length.
AlignedBuffer create_iovec(BlockBackend* blk, ZovaIovec* ziov, char** argv, int nr_iov, int pattern) {
    // The lengths are all parsed and checked before anything is allocated, so a bad one leaves
    // `ziov` untouched. For "1k 512" the sizes are 1024 and 512, the buffer has 1536 bytes, and
    // the second element starts 1024 bytes in.
    std::vector<size_t> sizes;
    uint64_t count = 0;
    for (int i = 0; i < nr_iov; i++) {
        const int64_t len = cvtnum_arg(argv[i]);
        // cvtnum_arg has already printed the reason, so the null result is enough here.
        if (len < 0) {
            return nullptr;
        }
        if (len > BDRV_REQUEST_MAX_BYTES) {
            ZOVAIO_PRINTF("Argument '%s' exceeds maximum size %lu\n", argv[i], uint64_t(BDRV_REQUEST_MAX_BYTES));
            return nullptr;
        }
        // Compares by subtraction so that the sum is not formed before it is known to fit. The
        // check above keeps `len` within the limit, so the unsigned subtraction cannot wrap below
        // zero.
        if (count > uint64_t(BDRV_REQUEST_MAX_BYTES) - uint64_t(len)) {
            ZOVAIO_PRINTF("The total number of bytes exceed the maximum size %lu\n", uint64_t(BDRV_REQUEST_MAX_BYTES));
            return nullptr;
        }
        sizes.push_back(static_cast<size_t>(len));
        count += uint64_t(len);
    }
    AlignedBuffer buf = zovaio_alloc(blk, count, pattern);
    if (!buf) {
        return nullptr;
    }
    // From here on the vector points into `buf` and does not own the memory: the caller has to
    // keep the returned buffer for as long as a request uses the vector.
    zova_iovec_alloc(ziov, nr_iov);
    uint8_t* p = buf.get();
    for (size_t len : sizes) {
        zova_iovec_add(ziov, p, len);
        p += len;
    }
    return buf;
}

/// Whether the range is in whole sectors, as the saved-state area and compressed writes take it; says which end
/// is not.
bool sector_aligned(int64_t offset, int64_t count) {
    // The mask takes the low nine bits, the remainder of a division by 512: 1024 leaves 0 and
    // passes, 1000 leaves 488 and is refused.
    if (offset & 0x1ff) {
        ZOVAIO_PRINTF("%ld is not a sector-aligned value for 'offset'\n", offset);
        return false;
    }
    if (count & 0x1ff) {
        ZOVAIO_PRINTF("%ld is not a sector-aligned value for 'count'\n", count);
        return false;
    }
    return true;
}

/// Waits in the main loop for a callback-style request of the backend.
int wait_aio(const Closure<void(AioCompletion)>& submit) {
    struct Result {
        // INT_MAX stands for "not finished yet". A completion brings zero or a negative errno on
        // the usual convention, so it is not mistaken for the marker.
        int ret = INT_MAX;
        static void done(Result* r, int ret) { r->ret = ret; }
    } result;
    // `result` is on this stack frame and the request holds a pointer to it, so the function must
    // not return before the callback has run. If the request completes during the submission
    // itself, the loop below is skipped.
    submit({Result::done, &result});
    while (result.ret == INT_MAX) {
        // Running the main loop here is what lets the completion be delivered; other handlers of
        // the loop can run meanwhile too.
        main_loop_wait(false);
    }
    return result.ret;
}

}  // namespace

// The help text is itself the format string, as in the other help functions here, so a literal
// percent sign added to it has to be doubled.
void read_help() {
    ZOVAIO_PRINTF("\n"
                  " reads a range of bytes from the given offset\n"
                  "\n"
                  " Example:\n"
                  " 'read -v 512 1k' - dumps 1 kilobyte read from 512 bytes into the file\n"
                  "\n"
                  " Reads a segment of the currently open file, optionally dumping it to the\n"
                  " standard output stream (with -v option) for subsequent inspection.\n"
                  " -b, -- read from the VM state rather than the virtual disk\n"
                  " -C, -- report statistics in a machine parsable format\n"
                  " -l, -- length for pattern verification (only with -P)\n"
                  " -p, -- ignored for backwards compatibility\n"
                  " -P, -- use a pattern to verify read data\n"
                  " -q, -- quiet mode, do not show I/O statistics\n"
                  " -s, -- start offset for pattern verification (only with -P)\n"
                  " -v, -- dump buffer to standard output\n"
                  "\n");
}

// Parses the options, checks the ranges, reads into one buffer and then verifies, dumps and
// reports in that order. Returns 0, a negative errno, or what command_usage returns for a
// malformed command line.
int read_f(BlockBackend* blk, int argc, char** argv) {
    bool cflag = false, qflag = false, vflag = false, pflag = false, vmstate = false, lflag = false, sflag = false;
    int pattern = 0;
    int64_t pattern_offset = 0, pattern_count = 0;
    int c;
    while ((c = getopt(argc, argv, "bCl:pP:qs:v")) != -1) {
        switch (c) {
        case 'b': vmstate = true; break;
        case 'C': cflag = true; break;
        case 'l':
            lflag = true;
            pattern_count = cvtnum_arg(optarg);
            if (pattern_count < 0) {
                return static_cast<int>(pattern_count);
            }
            break;
        case 'p': break;
        case 'P':
            pflag = true;
            pattern = parse_pattern(optarg);
            if (pattern < 0) {
                return -EINVAL;
            }
            break;
        case 'q': qflag = true; break;
        case 's':
            sflag = true;
            pattern_offset = cvtnum_arg(optarg);
            if (pattern_offset < 0) {
                return static_cast<int>(pattern_offset);
            }
            break;
        case 'v': vflag = true; break;
        default: return command_usage(cmd_of("read"));
        }
    }
    // Exactly two operands have to remain after the options, the offset and the length. For "read
    // -v 512 1k" argc is 4 and optind ends at 2, which passes.
    if (optind != argc - 2) {
        return command_usage(cmd_of("read"));
    }
    int64_t offset = 0;
    int64_t count = 0;
    if (const int ret = parse_offset_and_length(&argv[optind], &offset, &count, LengthCheck::Limit)) {
        return ret;
    }
    optind++;
    // -l and -s describe which part of the data to compare, so without -P, which gives the byte to
    // compare with, they are a usage error.
    if (!pflag && (lflag || sflag)) {
        return command_usage(cmd_of("read"));
    }
    // Without -l the check runs from the -s position to the end of the data: "-s 512" on a 1k read
    // gives 1024 - 512 = 512 bytes. The positions are relative to the data read, not to the disk.
    if (!lflag) {
        pattern_count = count - pattern_offset;
    }
    // A start beyond the data shows up as a negative count: "-s 1536" on a 1k read gives -512.
    // With an explicit length the end is tested instead: "-s 512 -l 600" ends at 1112, beyond
    // 1024. This has to hold before the memcmp below, which would otherwise read outside the
    // buffer.
    if (pattern_count < 0 || pattern_offset + pattern_count > count) {
        ZOVAIO_PRINTF("pattern verification range exceeds end of read data\n");
        return -EINVAL;
    }
    if (vmstate && !sector_aligned(offset, count)) {
        return -EINVAL;
    }
    // The buffer starts out as 0xab, so bytes that the request leaves unwritten stand out in a
    // dump and fail a check for another pattern.
    AlignedBuffer buf = zovaio_alloc(blk, static_cast<size_t>(count), 0xab);
    if (!buf) {
        return -ENOMEM;
    }
    const timespec t1 = now_monotonic();
    // The VM state call takes an int length. The cast relies on LengthCheck::Limit above, which
    // has refused lengths over the largest request.
    int ret = vmstate ? blk_load_vmstate(blk, buf.get(), offset, static_cast<int>(count))
                      : blk_pread(blk, offset, count, buf.get(), 0);
    const timespec t2 = now_monotonic();
    if (ret < 0) {
        ZOVAIO_PRINTF("read failed: %s\n", strerror(-ret));
        return ret;
    }
    // A non-negative result of either call counts as success and is reduced to 0, so that it does
    // not become the result of the command. From here on `ret` changes only when the pattern does
    // not match.
    ret = 0;
    if (pflag) {
        std::vector<uint8_t> cmp(static_cast<size_t>(pattern_count), static_cast<uint8_t>(pattern));
        if (memcmp(buf.get() + pattern_offset, cmp.data(), cmp.size())) {
            ZOVAIO_PRINTF("Pattern verification failed at offset %ld, %ld bytes\n", offset + pattern_offset,
                          pattern_count);
            ret = -EINVAL;
        }
    }
    // Quiet mode leaves out the dump as well as the statistics, even with -v. A pattern mismatch
    // has already been printed and is still returned.
    if (qflag) {
        return ret;
    }
    if (vflag) {
        dump_buffer(buf.get(), offset, count);
    }
    // A mismatch does not stop the dump or the statistics, so the user can look at the wrong data;
    // the -EINVAL is returned afterwards.
    print_report("read", tsub(t2, t1), offset, count, count, 1, cflag);
    return ret;
}

void readv_help() {
    ZOVAIO_PRINTF("\n"
                  " reads a range of bytes from the given offset into multiple buffers\n"
                  "\n"
                  " Example:\n"
                  " 'readv -v 512 1k 1k ' - dumps 2 kilobytes read from 512 bytes into the file\n"
                  "\n"
                  " Reads a segment of the currently open file, optionally dumping it to the\n"
                  " standard output stream (with -v option) for subsequent inspection.\n"
                  " Uses multiple iovec buffers if more than one byte range is specified.\n"
                  " -C, -- report statistics in a machine parsable format\n"
                  " -P, -- use a pattern to verify read data\n"
                  " -v, -- dump buffer to standard output\n"
                  " -q, -- quiet mode, do not show I/O statistics\n"
                  "\n");
}

/// The common part of readv and writev: options, offset and buffers. Returns the operand index or a
/// negative errno.
namespace {

// The options that readv and writev parse with getopt. readv uses `vflag` and `pflag`, writev uses
// `flags`, and writev replaces the default pattern of 0 with its own fill byte.
struct VectorArgs {
    bool cflag = false;
    bool qflag = false;
    bool vflag = false;
    bool pflag = false;
    BdrvReqFlags flags = 0;
    int pattern = 0;
};

}  // namespace

int readv_f(BlockBackend* blk, int argc, char** argv) {
    VectorArgs a;
    int c;
    while ((c = getopt(argc, argv, "CP:qv")) != -1) {
        switch (c) {
        case 'C': a.cflag = true; break;
        case 'P':
            a.pflag = true;
            a.pattern = parse_pattern(optarg);
            if (a.pattern < 0) {
                return -EINVAL;
            }
            break;
        case 'q': a.qflag = true; break;
        case 'v': a.vflag = true; break;
        default: return command_usage(cmd_of("readv"));
        }
    }
    // At least an offset and one length are needed, and more lengths may follow. For "readv 0 1k
    // 1k" argc is 4 and optind is 1, which is not above 2.
    if (optind > argc - 2) {
        return command_usage(cmd_of("readv"));
    }
    const int64_t offset = cvtnum_arg(argv[optind]);
    if (offset < 0) {
        return static_cast<int>(offset);
    }
    optind++;
    ZovaIovec ziov;
    // optind now stands at the first length, so argc - optind is the number of vector elements: 4
    // - 2 = 2 in "readv 0 1k 1k".
    AlignedBuffer buf = create_iovec(blk, &ziov, &argv[optind], argc - optind, 0xab);
    if (!buf) {
        return -EINVAL;
    }
    const timespec t1 = now_monotonic();
    // `ziov` and `buf` are locals that the request works on. That holds because wait_aio comes
    // back only after the completion.
    int ret = wait_aio([&](AioCompletion cb) { blk_aio_preadv(blk, offset, &ziov, 0, cb); });
    const timespec t2 = now_monotonic();
    if (ret < 0) {
        ZOVAIO_PRINTF("readv failed: %s\n", strerror(-ret));
        return ret;
    }
    ret = 0;
    const int64_t total = static_cast<int64_t>(ziov.size);
    if (a.pflag) {
        std::vector<uint8_t> cmp(ziov.size, static_cast<uint8_t>(a.pattern));
        // The elements lie one after the other in a single buffer, so one comparison from its
        // start covers the whole vector.
        if (memcmp(buf.get(), cmp.data(), cmp.size())) {
            ZOVAIO_PRINTF("Pattern verification failed at offset %ld, %zu bytes\n", offset, ziov.size);
            ret = -EINVAL;
        }
    }
    if (a.qflag) {
        return ret;
    }
    if (a.vflag) {
        dump_buffer(buf.get(), offset, total);
    }
    print_report("read", tsub(t2, t1), offset, total, total, 1, a.cflag);
    return ret;
}

void write_help() {
    ZOVAIO_PRINTF("\n"
                  " writes a range of bytes from the given offset\n"
                  "\n"
                  " Example:\n"
                  " 'write 512 1k' - writes 1 kilobyte at 512 bytes into the open file\n"
                  "\n"
                  " Writes into a segment of the currently open file, using a buffer\n"
                  " filled with a set pattern (0xcdcdcdcd).\n"
                  " -b, -- write to the VM state rather than the virtual disk\n"
                  " -c, -- write compressed data with blk_write_compressed\n"
                  " -f, -- use Force Unit Access semantics\n"
                  " -n, -- with -z, don't allow slow fallback\n"
                  " -p, -- ignored for backwards compatibility\n"
                  " -P, -- use different pattern to fill file\n"
                  " -s, -- use a pattern file to fill the write buffer\n"
                  " -C, -- report statistics in a machine parsable format\n"
                  " -q, -- quiet mode, do not show I/O statistics\n"
                  " -u, -- with -z, allow unmapping\n"
                  " -z, -- write zeroes using blk_co_pwrite_zeroes\n"
                  "\n");
}

// The option checks come before any parsing of numbers or allocation, and later steps rely on
// them: they decide which of the four write paths runs and which flags can reach it.
int write_f(BlockBackend* blk, int argc, char** argv) {
    bool bflag = false, cflag = false, qflag = false, zflag = false, compressed = false, pflag = false, sflag = false;
    bool fflag = false, nflag = false, uflag = false;
    BdrvReqFlags flags = 0;
    int pattern = 0xcd;
    const char* file_name = nullptr;
    int c;
    while ((c = getopt(argc, argv, "bcCfnpP:qs:uz")) != -1) {
        switch (c) {
        case 'b': bflag = true; break;
        case 'c': compressed = true; break;
        case 'C': cflag = true; break;
        case 'f':
            fflag = true;
            flags |= BDRV_REQ_FORCE_UNIT_ACCESS;
            break;
        case 'n':
            nflag = true;
            flags |= BDRV_REQ_NO_FALLBACK;
            break;
        case 'p': break;
        case 'P':
            pflag = true;
            pattern = parse_pattern(optarg);
            if (pattern < 0) {
                return -EINVAL;
            }
            break;
        case 'q': qflag = true; break;
        case 's':
            sflag = true;
            file_name = optarg;
            break;
        case 'u':
            uflag = true;
            flags |= BDRV_REQ_UNMAP_OK;
            break;
        case 'z': zflag = true; break;
        default: return command_usage(cmd_of("write"));
        }
    }
    if (optind != argc - 2) {
        return command_usage(cmd_of("write"));
    }
    if (bflag && zflag) {
        ZOVAIO_PRINTF("-b and -z cannot be specified at the same time\n");
        return -EINVAL;
    }
    // The VM state and compressed calls below take no request flags, so -f could not be passed on
    // to them and is refused here.
    if (fflag && (bflag || compressed)) {
        ZOVAIO_PRINTF("-f and -b or -c cannot be specified at the same time\n");
        return -EINVAL;
    }
    if (nflag && !zflag) {
        ZOVAIO_PRINTF("-n requires -z to be specified\n");
        return -EINVAL;
    }
    if (uflag && !zflag) {
        ZOVAIO_PRINTF("-u requires -z to be specified\n");
        return -EINVAL;
    }
    // These three each decide what the data is. The flags are added as numbers, so any two of them
    // give at least 2 and are refused.
    if (int(zflag) + int(pflag) + int(sflag) > 1) {
        ZOVAIO_PRINTF("Only one of -z, -P, and -s can be specified at the same time\n");
        return -EINVAL;
    }
    int64_t offset = 0;
    int64_t count = 0;
    // -n lifts the length limit, and by the checks above it comes with -z, without -b. So the
    // paths that allocate a buffer, and the VM state path that narrows the length to int, still
    // get a limited length.
    if (const int ret = parse_offset_and_length(&argv[optind], &offset, &count,
                                                nflag ? LengthCheck::None : LengthCheck::LimitWithoutN)) {
        return ret;
    }
    optind++;
    if ((bflag || compressed) && !sector_aligned(offset, count)) {
        return -EINVAL;
    }
    AlignedBuffer buf;
    // Writing zeroes needs no data, so `buf` stays null with -z and the zero path below must not
    // touch it.
    if (!zflag) {
        buf = sflag ? zovaio_alloc_from_file(blk, static_cast<size_t>(count), file_name)
                    : zovaio_alloc(blk, static_cast<size_t>(count), pattern);
        if (!buf) {
            return -EINVAL;
        }
    }
    const timespec t1 = now_monotonic();
    int64_t total = count;
    int ret;
    if (bflag) {
        ret = blk_save_vmstate(blk, buf.get(), offset, static_cast<int>(count));
        // The VM state call may report its own byte count. The statistics then show that as the
        // total, beside the requested `count`.
        if (ret >= 0) {
            total = ret;
        }
    } else if (zflag) {
        // In a coroutine of the node's context, which may be another thread's.
        AioContext* ctx = blk_get_aio_context(blk);
        // Atomic because the coroutine may set it on another thread while this one tests it.
        std::atomic<bool> done{false};
        ret = 0;
        aio_co_enter(ctx, zova_coroutine_new([&] {
                         // `ret` is stored before `done` is set, so the waiter that sees `done`
                         // also sees the result. The lambda refers to locals of this function,
                         // which may return as soon as `done` is true; the wake-up after it
                         // therefore uses none of them.
                         ret = blk_co_pwrite_zeroes(blk, offset, count, flags);
                         done = true;
                         aio_wait_wake_waiters();
                     }));
        // Keeps this frame, and with it the captured variables, alive until the coroutine has
        // finished.
        aio_wait_while(ctx, [&done] { return !done; });
    } else if (compressed) {
        ret = blk_pwrite_compressed(blk, offset, count, buf.get());
    } else {
        // Of the flags, just Force Unit Access can be set here, since -n and -u were refused
        // without -z.
        ret = blk_pwrite(blk, offset, count, buf.get(), flags);
    }
    const timespec t2 = now_monotonic();
    if (ret < 0) {
        ZOVAIO_PRINTF("write failed: %s\n", strerror(-ret));
        return ret;
    }
    if (!qflag) {
        print_report("wrote", tsub(t2, t1), offset, count, total, 1, cflag);
    }
    return 0;
}

void writev_help() {
    ZOVAIO_PRINTF("\n"
                  " writes a range of bytes from the given offset source from multiple buffers\n"
                  "\n"
                  " Example:\n"
                  " 'writev 512 1k 1k' - writes 2 kilobytes at 512 bytes into the open file\n"
                  "\n"
                  " Writes into a segment of the currently open file, using a buffer\n"
                  " filled with a set pattern (0xcdcdcdcd).\n"
                  " -P, -- use different pattern to fill file\n"
                  " -C, -- report statistics in a machine parsable format\n"
                  " -f, -- use Force Unit Access semantics\n"
                  " -q, -- quiet mode, do not show I/O statistics\n"
                  "\n");
}

// Works like readv_f in the other direction: the vector is filled with the pattern before the
// request is submitted, and the command waits for its completion.
int writev_f(BlockBackend* blk, int argc, char** argv) {
    VectorArgs a;
    // Replaces the struct's default of 0, so that data written without -P can be told from zeroes
    // on the disk.
    a.pattern = 0xcd;
    int c;
    while ((c = getopt(argc, argv, "CfqP:")) != -1) {
        switch (c) {
        case 'C': a.cflag = true; break;
        case 'f': a.flags |= BDRV_REQ_FORCE_UNIT_ACCESS; break;
        case 'q': a.qflag = true; break;
        case 'P':
            a.pattern = parse_pattern(optarg);
            if (a.pattern < 0) {
                return -EINVAL;
            }
            break;
        default: return command_usage(cmd_of("writev"));
        }
    }
    if (optind > argc - 2) {
        return command_usage(cmd_of("writev"));
    }
    const int64_t offset = cvtnum_arg(argv[optind]);
    if (offset < 0) {
        return static_cast<int>(offset);
    }
    optind++;
    ZovaIovec ziov;
    AlignedBuffer buf = create_iovec(blk, &ziov, &argv[optind], argc - optind, a.pattern);
    if (!buf) {
        return -EINVAL;
    }
    const timespec t1 = now_monotonic();
    const int ret = wait_aio([&](AioCompletion cb) { blk_aio_pwritev(blk, offset, &ziov, a.flags, cb); });
    const timespec t2 = now_monotonic();
    if (ret < 0) {
        ZOVAIO_PRINTF("writev failed: %s\n", strerror(-ret));
        return ret;
    }
    if (!a.qflag) {
        const int64_t total = static_cast<int64_t>(ziov.size);
        print_report("wrote", tsub(t2, t1), offset, total, total, 1, a.cflag);
    }
    return 0;
}

/// An asynchronous request that lives until its completion, which is reported to the monitor that started it even
/// when its command has returned by then.
namespace {

// Holds everything that a request needs after its command has returned: the buffer, the vector
// pointing into it, the options and the accounting. The command owns it through a unique_ptr until
// submission; then the completion callback owns it and frees it.
struct AioCtx {
    BlockBackend* blk = nullptr;
    // Taken when the command creates the context, since by the time of the completion another
    // monitor, or none, may be current.
    MonitorRef mon = MonitorRef::current();
    ZovaIovec ziov;
    AlignedBuffer buf;
    int64_t offset = 0;
    // The length for the write statistics. It is kept apart from ziov.size because a -z write has
    // no vector.
    int64_t bytes = 0;
    bool vflag = false;
    bool qflag = false;
    bool pflag = false;
    bool cflag = false;
    bool zflag = false;
    int pattern = 0;
    // Filled by block_acct_start and closed by exactly one of block_acct_done and
    // block_acct_failed in the callback.
    BlockAcctCookie acct;
    timespec t1{};
};

void aio_write_done(AioCtx* ctx, int ret) {
    // Takes over the context that aio_write_f released, so that each return below frees it. It is
    // declared before the monitor scope, so the scope ends first, while the context it was made
    // from still exists.
    std::unique_ptr<AioCtx> owned(ctx);
    // Sends the output below to the monitor that started the request.
    const MonitorRefScope monitor(ctx->mon);
    const timespec t2 = now_monotonic();
    if (ret < 0) {
        ZOVAIO_PRINTF("aio_write failed: %s\n", strerror(-ret));
        block_acct_failed(blk_get_stats(ctx->blk), &ctx->acct);
        return;
    }
    block_acct_done(blk_get_stats(ctx->blk), &ctx->acct);
    if (!ctx->qflag) {
        print_report("wrote", tsub(t2, ctx->t1), ctx->offset, ctx->bytes, ctx->bytes, 1, ctx->cflag);
    }
}

void aio_read_done(AioCtx* ctx, int ret) {
    std::unique_ptr<AioCtx> owned(ctx);
    const MonitorRefScope monitor(ctx->mon);
    const timespec t2 = now_monotonic();
    if (ret < 0) {
        ZOVAIO_PRINTF("readv failed: %s\n", strerror(-ret));
        block_acct_failed(blk_get_stats(ctx->blk), &ctx->acct);
        return;
    }
    // The command returned long before this check, so a mismatch can be printed but not returned.
    // The request itself did succeed and is accounted as done.
    if (ctx->pflag) {
        std::vector<uint8_t> cmp(ctx->ziov.size, static_cast<uint8_t>(ctx->pattern));
        if (memcmp(ctx->buf.get(), cmp.data(), cmp.size())) {
            ZOVAIO_PRINTF("Pattern verification failed at offset %ld, %zu bytes\n", ctx->offset, ctx->ziov.size);
        }
    }
    block_acct_done(blk_get_stats(ctx->blk), &ctx->acct);
    if (ctx->qflag) {
        return;
    }
    if (ctx->vflag) {
        dump_buffer(ctx->buf.get(), ctx->offset, static_cast<int64_t>(ctx->ziov.size));
    }
    print_report("read", tsub(t2, ctx->t1), ctx->offset, static_cast<int64_t>(ctx->ziov.size),
                 static_cast<int64_t>(ctx->ziov.size), 1, ctx->cflag);
}

}  // namespace

void aio_read_help() {
    ZOVAIO_PRINTF("\n"
                  " asynchronously reads a range of bytes from the given offset\n"
                  "\n"
                  " Example:\n"
                  " 'aio_read -v 512 1k 1k ' - dumps 2 kilobytes read from 512 bytes into the file\n"
                  "\n"
                  " Reads a segment of the currently open file, optionally dumping it to the\n"
                  " standard output stream (with -v option) for subsequent inspection.\n"
                  " The read is performed asynchronously and the aio_flush command must be\n"
                  " used to ensure all outstanding aio requests have been completed.\n"
                  " Note that due to its asynchronous nature, this command will be\n"
                  " considered successful once the request is submitted, independently\n"
                  " of potential I/O errors or pattern mismatches.\n"
                  " -C, -- report statistics in a machine parsable format\n"
                  " -P, -- use a pattern to verify read data\n"
                  " -i, -- treat request as invalid, for exercising stats\n"
                  " -v, -- dump buffer to standard output\n"
                  " -q, -- quiet mode, do not show I/O statistics\n"
                  "\n");
}

// Submits a read and returns 0 without waiting; aio_read_done reports the outcome. Until the
// submission the unique_ptr frees the context on each early return.
int aio_read_f(BlockBackend* blk, int argc, char** argv) {
    auto ctx = std::make_unique<AioCtx>();
    ctx->blk = blk;
    int c;
    while ((c = getopt(argc, argv, "CP:iqv")) != -1) {
        switch (c) {
        case 'C': ctx->cflag = true; break;
        case 'P':
            ctx->pflag = true;
            ctx->pattern = parse_pattern(optarg);
            if (ctx->pattern < 0) {
                return -EINVAL;
            }
            break;
        // Counts an invalid read in the statistics and ends the command at once: no request is
        // made, and operands and later options are not looked at.
        case 'i':
            ZOVAIO_PRINTF("injecting invalid read request\n");
            block_acct_invalid(blk_get_stats(blk), BLOCK_IO_READ);
            return 0;
        case 'q': ctx->qflag = true; break;
        case 'v': ctx->vflag = true; break;
        default: return command_usage(cmd_of("aio_read"));
        }
    }
    if (optind > argc - 2) {
        return command_usage(cmd_of("aio_read"));
    }
    ctx->offset = cvtnum_arg(argv[optind]);
    if (ctx->offset < 0) {
        return static_cast<int>(ctx->offset);
    }
    optind++;
    ctx->buf = create_iovec(blk, &ctx->ziov, &argv[optind], argc - optind, 0xab);
    // Bad lengths, and a failed allocation too, are counted as an invalid request. Accounting with
    // a cookie has not started yet, so there is nothing to close.
    if (!ctx->buf) {
        block_acct_invalid(blk_get_stats(blk), BLOCK_IO_READ);
        return -EINVAL;
    }
    ctx->t1 = now_monotonic();
    block_acct_start(blk_get_stats(blk), &ctx->acct, static_cast<int64_t>(ctx->ziov.size), BLOCK_IO_READ);
    // Ownership is given up before the submission because the callback may free the context as
    // soon as the request is handed over. `raw` must not be used after the call below.
    AioCtx* raw = ctx.release();
    blk_aio_preadv(blk, raw->offset, &raw->ziov, 0, {aio_read_done, raw});
    return 0;
}

void aio_write_help() {
    ZOVAIO_PRINTF("\n"
                  " asynchronously writes a range of bytes from the given offset source\n"
                  " from multiple buffers\n"
                  "\n"
                  " Example:\n"
                  " 'aio_write 512 1k 1k' - writes 2 kilobytes at 512 bytes into the open file\n"
                  "\n"
                  " Writes into a segment of the currently open file, using a buffer\n"
                  " filled with a set pattern (0xcdcdcdcd).\n"
                  " The write is performed asynchronously and the aio_flush command must be\n"
                  " used to ensure all outstanding aio requests have been completed.\n"
                  " Note that due to its asynchronous nature, this command will be\n"
                  " considered successful once the request is submitted, independently\n"
                  " of potential I/O errors or pattern mismatches.\n"
                  " -P, -- use different pattern to fill file\n"
                  " -C, -- report statistics in a machine parsable format\n"
                  " -f, -- use Force Unit Access semantics\n"
                  " -i, -- treat request as invalid, for exercising stats\n"
                  " -q, -- quiet mode, do not show I/O statistics\n"
                  " -u, -- with -z, allow unmapping\n"
                  " -z, -- write zeroes using blk_aio_pwrite_zeroes\n"
                  "\n");
}

// Chooses between writing a vector of patterned data and, with -z, writing zeroes without a
// buffer. Both ways end in aio_write_done, which relies on `bytes`, `t1` and `acct` having been
// set before the submission.
int aio_write_f(BlockBackend* blk, int argc, char** argv) {
    auto ctx = std::make_unique<AioCtx>();
    ctx->blk = blk;
    int pattern = 0xcd;
    BdrvReqFlags flags = 0;
    int c;
    while ((c = getopt(argc, argv, "CfiqP:uz")) != -1) {
        switch (c) {
        case 'C': ctx->cflag = true; break;
        case 'f': flags |= BDRV_REQ_FORCE_UNIT_ACCESS; break;
        case 'q': ctx->qflag = true; break;
        case 'u': flags |= BDRV_REQ_UNMAP_OK; break;
        case 'P':
            ctx->pflag = true;
            pattern = parse_pattern(optarg);
            if (pattern < 0) {
                return -EINVAL;
            }
            break;
        case 'i':
            ZOVAIO_PRINTF("injecting invalid write request\n");
            block_acct_invalid(blk_get_stats(blk), BLOCK_IO_WRITE);
            return 0;
        case 'z': ctx->zflag = true; break;
        default: return command_usage(cmd_of("aio_write"));
        }
    }
    if (optind > argc - 2) {
        return command_usage(cmd_of("aio_write"));
    }
    // The zero request takes one offset and one length, so a list of lengths, which the vector
    // form accepts, is refused.
    if (ctx->zflag && optind != argc - 2) {
        ZOVAIO_PRINTF("-z supports only a single length parameter\n");
        return -EINVAL;
    }
    if ((flags & BDRV_REQ_UNMAP_OK) && !ctx->zflag) {
        ZOVAIO_PRINTF("-u requires -z to be specified\n");
        return -EINVAL;
    }
    if (ctx->zflag && ctx->pflag) {
        ZOVAIO_PRINTF("-z and -P cannot be specified at the same time\n");
        return -EINVAL;
    }
    ctx->offset = cvtnum_arg(argv[optind]);
    if (ctx->offset < 0) {
        return static_cast<int>(ctx->offset);
    }
    optind++;
    // No buffer or vector is made on this path. The length goes straight from the argument to the
    // request and to `bytes`, and create_iovec with its size limit is not involved.
    if (ctx->zflag) {
        const int64_t count = cvtnum_arg(argv[optind]);
        if (count < 0) {
            return static_cast<int>(count);
        }
        ctx->bytes = count;
        ctx->t1 = now_monotonic();
        block_acct_start(blk_get_stats(blk), &ctx->acct, count, BLOCK_IO_WRITE);
        AioCtx* raw = ctx.release();
        blk_aio_pwrite_zeroes(blk, raw->offset, count, flags, {aio_write_done, raw});
        return 0;
    }
    ctx->buf = create_iovec(blk, &ctx->ziov, &argv[optind], argc - optind, pattern);
    if (!ctx->buf) {
        block_acct_invalid(blk_get_stats(blk), BLOCK_IO_WRITE);
        return -EINVAL;
    }
    // Copied from the vector so that the callback can report both forms of the write from the same
    // field.
    ctx->bytes = static_cast<int64_t>(ctx->ziov.size);
    ctx->t1 = now_monotonic();
    block_acct_start(blk_get_stats(blk), &ctx->acct, ctx->bytes, BLOCK_IO_WRITE);
    AioCtx* raw = ctx.release();
    blk_aio_pwritev(blk, raw->offset, &raw->ziov, flags, {aio_write_done, raw});
    return 0;
}

// Waits until outstanding requests have ended. It returns 0 even if some of them failed, since
// their own callbacks print and account the errors.
int aio_flush_f(BlockBackend* blk, int, char**) {
    BlockAcctCookie cookie;
    // The flush is accounted with 0 bytes, and its time covers the whole wait, including the
    // giving up and retaking of the context.
    block_acct_start(blk_get_stats(blk), &cookie, 0, BLOCK_IO_FLUSH);
    // The wait covers every backend, those of I/O threads too, whose requests end only once their thread holds its
    // context: a caller's hold on this backend's context is given up meanwhile.
    AioContext* ctx = blk_get_aio_context(blk);
    const int depth = aio_context_unlock_all(ctx);
    blk_drain_all();
    // Restores the same lock depth, so that a caller who held the context, perhaps more than once,
    // can release it as often as it took it.
    aio_context_relock(ctx, depth);
    block_acct_done(blk_get_stats(blk), &cookie);
    return 0;
}

// Runs synchronously and hands the backend's result on as the result of the command, without
// printing or accounting anything here.
int flush_f(BlockBackend* blk, int, char**) { return blk_flush(blk); }

}  // namespace zova
