// Ops as text for the log, and the code generator's part of the monitor's statistics.

#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace zova {

struct TCGContext;
struct TCGHelperInfo;

/// The name of the helper's function, without its namespace and without "helper_".
std::string_view tcg_helper_name(const TCGHelperInfo& info);

/// A line for each op; `with_prefs` adds the registers that liveness analysis would like its outputs in.
void tcg_dump_ops(const TCGContext* s, FILE* out, bool with_prefs);

// These append to `text`.
void tcg_dump_info(std::string& text);
void tcg_dump_op_count(std::string& text);

}  // namespace zova
