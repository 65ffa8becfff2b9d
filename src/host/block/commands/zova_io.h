// The zova-io command language: one line of a small debugging language run against a backend, for the
// human monitor's "zova-io" command. Results go to the current human monitor, or else to standard output;
// usage errors likewise to standard error. Main thread, with the backend's context lock held.

#pragma once

#include <cstdint>

namespace zova {

struct BlockBackend;
struct ImageInfoSpecific;
class Monitor;

/// Runs `line` against `blk`, which may be null: the command's result, -EINVAL for usage errors.
int zovaio_command(BlockBackend* blk, const char* line);
/// Calls `fn` with each command name that begins with `prefix`, in table order.
void zovaio_complete_command(const char* prefix, void (*fn)(void* opaque, const char* name), void* opaque);

/// Prints the format-specific part of an image's description, indented below a heading.
void dump_format_specific(Monitor* mon, const ImageInfoSpecific& info);

}  // namespace zova
