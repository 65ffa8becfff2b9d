// The human monitor's line editor: keys and VT100 sequences in, an edited line with history and completion out.
// It knows nothing of commands; its owner prints, flushes, finds candidates and takes the finished lines.

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/util/callback.h"

namespace zova {

inline constexpr int READLINE_CMD_BUF_SIZE = 4095;
inline constexpr int READLINE_MAX_CMDS = 64;
inline constexpr int READLINE_MAX_COMPLETIONS = 256;

struct ReadlineState;

// Each is bound to what it works on: the editor's user, or whoever asked for the line.
using ReadlinePrintFn = Callback<void(std::string_view text)>;
using ReadlineFlushFn = Callback<void()>;
/// Called with the line up to the cursor; it offers candidates and sets the offset.
using ReadlineCompletionFn = Callback<void(ReadlineState* rs, const std::string& text)>;
using ReadlineFunc = Callback<void(const char* line)>;

/// At a secret prompt, what is typed is wiped once the line is taken, and when the editor goes.
struct ReadlineState {
    ~ReadlineState();

    std::string line_text;
    int cursor_pos = 0;
    std::string shown_text;
    int shown_cursor = 0;
    int escape_state = 0;
    int escape_number = 0;
    /// Oldest first.
    std::vector<std::string> recent_lines;
    int recall_index = -1;
    ReadlineCompletionFn candidate_finder;
    std::vector<std::string> candidates;
    int candidate_offset = 0;
    ReadlineFunc on_line;
    bool secret_input = false;
    std::string prompt_text;
    ReadlinePrintFn print_out;
    ReadlineFlushFn flush_out;
};

std::unique_ptr<ReadlineState> readline_state_new(ReadlinePrintFn print_out, ReadlineFlushFn flush_out,
                                                  ReadlineCompletionFn candidate_finder);
void readline_state_start(ReadlineState* rs, std::string_view prompt, bool secret_input, ReadlineFunc on_line);
void readline_state_reset(ReadlineState* rs);
void readline_state_show_prompt(ReadlineState* rs);
void readline_state_feed(ReadlineState* rs, uint8_t byte);
void readline_state_add_candidate(ReadlineState* rs, std::string_view text);
void readline_state_set_candidate_offset(ReadlineState* rs, int offset);
/// Null above the last entry.
const char* readline_state_history(const ReadlineState* rs, int index);

}  // namespace zova
