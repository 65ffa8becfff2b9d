// The line editor of the human monitor.

#include "control/monitor/readline.h"

#include <algorithm>
#include <climits>

#include "base/util/format.h"
#include "base/util/wipe.h"

namespace zova {
namespace {

enum EscapeState { IS_NORM, IS_ESC, IS_CSI, IS_SS3 };

void print(ReadlineState* rs, std::string_view text) { rs->print_out(text); }

void insert_text(ReadlineState* rs, std::string_view text) {
    for (const char c : text) {
        if (int(rs->line_text.size()) >= READLINE_CMD_BUF_SIZE) {
            return;
        }
        rs->line_text.insert(size_t(rs->cursor_pos), 1, c);
        ++rs->cursor_pos;
    }
}

void delete_char(ReadlineState* rs) {
    if (rs->cursor_pos < int(rs->line_text.size())) {
        rs->line_text.erase(size_t(rs->cursor_pos), 1);
    }
}

void backspace(ReadlineState* rs) {
    if (rs->cursor_pos > 0) {
        --rs->cursor_pos;
        delete_char(rs);
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void backword(ReadlineState* rs) {
    if (rs->cursor_pos == 0) {
        return;
    }
    int start = rs->cursor_pos - 1;
    while (start > 0 && is_blank(rs->line_text[size_t(start)])) {
        --start;
    }
    while (start > 0) {
        if (is_blank(rs->line_text[size_t(start)])) {
            ++start;
            break;
        }
        --start;
    }
    rs->line_text.erase(size_t(start), size_t(rs->cursor_pos - start));
    rs->cursor_pos = start;
}

void set_line(ReadlineState* rs, std::string_view text) {
    rs->line_text = text.substr(0, READLINE_CMD_BUF_SIZE);
    rs->cursor_pos = int(rs->line_text.size());
}

void hist_add(ReadlineState* rs, const std::string& line) {
    if (line.empty()) {
        return;
    }
    auto& lines = rs->recent_lines;
    int match = -1;
    if (rs->recall_index != -1 && rs->recall_index < int(lines.size()) && lines[size_t(rs->recall_index)] == line) {
        match = rs->recall_index;
    } else {
        const auto found = std::ranges::find(lines, line);
        match = found == lines.end() ? -1 : int(found - lines.begin());
    }
    if (match == READLINE_MAX_CMDS - 1) {
        return;
    }
    if (match >= 0) {
        std::string entry = std::move(lines[size_t(match)]);
        lines.erase(lines.begin() + match);
        lines.push_back(std::move(entry));
    } else {
        if (int(lines.size()) == READLINE_MAX_CMDS) {
            lines.erase(lines.begin());
        }
        lines.push_back(line);
    }
    rs->recall_index = -1;
}

void hist_previous(ReadlineState* rs) {
    if (rs->recall_index == 0) {
        return;
    }
    if (rs->recall_index == -1) {
        rs->recall_index = int(rs->recent_lines.size());
    }
    --rs->recall_index;
    if (rs->recall_index >= 0) {
        set_line(rs, rs->recent_lines[size_t(rs->recall_index)]);
    }
}

void hist_next(ReadlineState* rs) {
    if (rs->recall_index == -1) {
        return;
    }
    if (rs->recall_index < READLINE_MAX_CMDS - 1 && rs->recall_index + 1 < int(rs->recent_lines.size())) {
        ++rs->recall_index;
        set_line(rs, rs->recent_lines[size_t(rs->recall_index)]);
    } else {
        rs->line_text.clear();
        rs->recall_index = -1;
    }
    rs->cursor_pos = int(rs->line_text.size());
}

void accept_line(ReadlineState* rs) {
    std::string line = std::move(rs->line_text);
    const bool secret = rs->secret_input;
    if (!secret) {
        hist_add(rs, line);
    }
    print(rs, "\n");
    rs->line_text.clear();
    rs->cursor_pos = 0;
    if (secret) {
        wipe_secret(rs->shown_text);  // What is shown is stars, but the copy kept to compare is the password.
    }
    rs->shown_text.clear();
    rs->shown_cursor = 0;
    rs->on_line(line.c_str());
    if (secret) {
        wipe_secret(line);
    }
}

void clear_screen(ReadlineState* rs) {
    print(rs, "\033[2J\033[1;1H");
    readline_state_show_prompt(rs);
}

void complete(ReadlineState* rs) {
    if (!rs->candidate_finder) {
        return;
    }
    rs->candidates.clear();
    rs->candidate_offset = 0;
    rs->candidate_finder(rs, rs->line_text.substr(0, size_t(rs->cursor_pos)));
    std::vector<std::string> candidates = std::move(rs->candidates);
    rs->candidates.clear();
    if (candidates.empty()) {
        return;
    }
    const size_t offset = size_t(std::max(rs->candidate_offset, 0));
    if (candidates.size() == 1) {
        const std::string& only = candidates[0];
        if (offset < only.size()) {
            insert_text(rs, std::string_view(only).substr(offset));
        }
        if (!only.empty() && only.back() != '/') {
            insert_text(rs, " ");
        }
        return;
    }
    std::ranges::sort(candidates);
    print(rs, "\n");
    size_t prefix = candidates[0].size();
    size_t width = 0;
    for (const std::string& candidate : candidates) {
        size_t common = 0;
        while (common < prefix && common < candidate.size() && candidate[common] == candidates[0][common]) {
            ++common;
        }
        prefix = common;
        width = std::max(width, candidate.size());
    }
    if (prefix > offset) {
        insert_text(rs, std::string_view(candidates[0]).substr(offset, prefix - offset));
    }
    width = std::clamp<size_t>(width + 2, 10, 80);
    const size_t columns = 80 / width;
    for (size_t i = 0; i < candidates.size(); ++i) {
        print(rs, string_printf("%-*s", int(width), candidates[i].c_str()));
        if (i % columns == columns - 1 || i + 1 == candidates.size()) {
            print(rs, "\n");
        }
    }
    readline_state_show_prompt(rs);
}

void update(ReadlineState* rs) {
    if (rs->line_text != rs->shown_text) {
        std::string text;
        for (int i = 0; i < rs->shown_cursor; ++i) {
            text += "\033[D";
        }
        if (rs->secret_input) {
            text.append(rs->line_text.size(), '*');
        } else {
            text += rs->line_text;
        }
        text += "\033[K";
        print(rs, text);
        rs->shown_text = rs->line_text;
        rs->shown_cursor = int(rs->line_text.size());
    }
    if (rs->cursor_pos != rs->shown_cursor) {
        const bool right = rs->cursor_pos > rs->shown_cursor;
        std::string text;
        for (int i = std::abs(rs->cursor_pos - rs->shown_cursor); i > 0; --i) {
            text += right ? "\033[C" : "\033[D";
        }
        print(rs, text);
        rs->shown_cursor = rs->cursor_pos;
    }
    rs->flush_out();
}

void feed_csi(ReadlineState* rs, uint8_t byte) {
    switch (byte) {
    case 'A':
    case 'F': hist_previous(rs); break;
    case 'B':
    case 'E': hist_next(rs); break;
    case 'C': rs->cursor_pos = std::min(rs->cursor_pos + 1, int(rs->line_text.size())); break;
    case 'D': rs->cursor_pos = std::max(rs->cursor_pos - 1, 0); break;
    case '~':
        switch (rs->escape_number) {
        case 1: rs->cursor_pos = 0; break;
        case 3: delete_char(rs); break;
        case 4: rs->cursor_pos = int(rs->line_text.size()); break;
        default: break;
        }
        break;
    default:
        if (byte >= '0' && byte <= '9') {
            // A peer may send any number of digits: the number saturates.
            const int digit = byte - '0';
            rs->escape_number = rs->escape_number > (INT_MAX - digit) / 10 ? INT_MAX : rs->escape_number * 10 + digit;
            return;
        }
        break;
    }
    rs->escape_state = IS_NORM;
}

void feed_normal(ReadlineState* rs, uint8_t byte) {
    switch (byte) {
    case 1: rs->cursor_pos = 0; break;
    case 4: delete_char(rs); break;
    case 5: rs->cursor_pos = int(rs->line_text.size()); break;
    case 8:
    case 127: backspace(rs); break;
    case 9: complete(rs); break;
    case 10:
    case 13: accept_line(rs); break;
    case 12: clear_screen(rs); break;
    case 23: backword(rs); break;
    case 27: rs->escape_state = IS_ESC; break;
    case 155: rs->escape_state = IS_CSI; break;
    default:
        if (byte >= 32) {
            insert_text(rs, std::string_view(reinterpret_cast<const char*>(&byte), 1));
        }
        break;
    }
}

}  // namespace

std::unique_ptr<ReadlineState> readline_state_new(ReadlinePrintFn print_out, ReadlineFlushFn flush_out,
                                                  ReadlineCompletionFn candidate_finder) {
    auto rs = std::make_unique<ReadlineState>();
    rs->print_out = print_out;
    rs->flush_out = flush_out;
    rs->candidate_finder = candidate_finder;
    return rs;
}

void readline_state_start(ReadlineState* rs, std::string_view prompt, bool secret_input, ReadlineFunc on_line) {
    rs->prompt_text = prompt.substr(0, 255);
    rs->on_line = on_line;
    rs->secret_input = secret_input;
    readline_state_reset(rs);
    if (secret_input) {
        // Room for the longest line, so that no buffer that held part of the password is given up as it grows.
        rs->line_text.reserve(READLINE_CMD_BUF_SIZE);
        rs->shown_text.reserve(READLINE_CMD_BUF_SIZE);
    }
}

ReadlineState::~ReadlineState() {
    // A password that was being typed.
    wipe_secret(line_text);
    wipe_secret(shown_text);
}

void readline_state_reset(ReadlineState* rs) {
    wipe_secret(rs->line_text);
    rs->line_text.clear();
    rs->cursor_pos = 0;
}

void readline_state_show_prompt(ReadlineState* rs) {
    print(rs, rs->prompt_text);
    rs->flush_out();
    rs->shown_cursor = 0;
    rs->shown_text.clear();
    rs->escape_state = IS_NORM;
}

void readline_state_feed(ReadlineState* rs, uint8_t byte) {
    switch (rs->escape_state) {
    case IS_NORM: feed_normal(rs, byte); break;
    case IS_ESC:
        if (byte == '[' || byte == 'O') {
            rs->escape_state = byte == '[' ? IS_CSI : IS_SS3;
            rs->escape_number = 0;
        } else {
            rs->escape_state = IS_NORM;
        }
        break;
    case IS_CSI: feed_csi(rs, byte); break;
    case IS_SS3:
        if (byte == 'F') {
            rs->cursor_pos = int(rs->line_text.size());
        } else if (byte == 'H') {
            rs->cursor_pos = 0;
        }
        rs->escape_state = IS_NORM;
        break;
    }
    update(rs);
}

void readline_state_add_candidate(ReadlineState* rs, std::string_view text) {
    if (int(rs->candidates.size()) < READLINE_MAX_COMPLETIONS &&
        std::ranges::find(rs->candidates, text) == rs->candidates.end()) {
        rs->candidates.emplace_back(text);
    }
}

void readline_state_set_candidate_offset(ReadlineState* rs, int offset) { rs->candidate_offset = offset; }

const char* readline_state_history(const ReadlineState* rs, int index) {
    return index >= 0 && index < int(rs->recent_lines.size()) ? rs->recent_lines[size_t(index)].c_str() : nullptr;
}

}  // namespace zova
