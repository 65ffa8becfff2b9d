// The trace events that both parallel flash models fire, under the same names.

#pragma once

#include "base/trace/trace.h"

namespace zova {

ZOVA_TRACE_EVENT(pflash_reset, "%s: reset");
ZOVA_TRACE_EVENT(pflash_mode_read_array, "%s: read array mode");
ZOVA_TRACE_EVENT(pflash_read_status, "%s: status:0x%x");
ZOVA_TRACE_EVENT(pflash_data_read, "%s: data offset:0x%04lx size:%u value:0x%04x");
ZOVA_TRACE_EVENT(pflash_data_write, "%s: data offset:0x%04lx size:%u value:0x%04x counter:0x%016lx");
ZOVA_TRACE_EVENT(pflash_io_read, "%s: offset:0x%04lx size:%u value:0x%04x cmd:0x%02x wcycle:%u");
ZOVA_TRACE_EVENT(pflash_io_write, "%s: offset:0x%04lx size:%u value:0x%04x wcycle:%u");
ZOVA_TRACE_EVENT(pflash_write, "%s: %s");

}  // namespace zova
