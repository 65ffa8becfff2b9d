// What the files of the zova-io commands share: the command record, the output macros, the parsing of sizes and
// ranges, the statistics line, and the commands that move data, which the command table lists.

#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "base/util/error_report.h"

namespace zova {

struct BlockBackend;
struct ZovaioCmdInfo;

#define ZOVAIO_PRINTF(...) print_fmt(__VA_ARGS__)
#define ZOVAIO_EPRINTF(...) error_print_fmt(__VA_ARGS__)

/// Prints the command's usage line; returns -EINVAL for the command to return.
int command_usage(const ZovaioCmdInfo* ci);
const ZovaioCmdInfo* cmd_of(const char* name);

/// A size argument; prints why it is not one.
int64_t cvtnum_arg(const char* arg);

enum class LengthCheck { Limit, LimitWithoutN, None };

/// Reads a request's offset and length from `args`: 0, or the error to return once it is reported. A length
/// over the largest request is refused unless `check` is None; LimitWithoutN says that -n would allow it.
int parse_offset_and_length(char** args, int64_t* offset, int64_t* length, LengthCheck check);

/// "512 bytes", "1.500 KiB", "1 MiB".
std::string cvtstr(double value);
timespec now_monotonic();
timespec tsub(timespec a, timespec b);
/// The statistics of `cnt` requests of `total` bytes that took `t`; with `cflag` as one comma-separated line.
void print_report(const char* op, const timespec& t, int64_t offset, int64_t count, int64_t total, int cnt, bool cflag);

// The commands that move data, with their help texts.
void read_help();
int read_f(BlockBackend* blk, int argc, char** argv);
void readv_help();
int readv_f(BlockBackend* blk, int argc, char** argv);
void write_help();
int write_f(BlockBackend* blk, int argc, char** argv);
void writev_help();
int writev_f(BlockBackend* blk, int argc, char** argv);
void aio_read_help();
int aio_read_f(BlockBackend* blk, int argc, char** argv);
void aio_write_help();
int aio_write_f(BlockBackend* blk, int argc, char** argv);
int aio_flush_f(BlockBackend* blk, int, char**);
int flush_f(BlockBackend* blk, int, char**);

}  // namespace zova
