// The human monitor: a command language of lines, read through the line editor or as whole messages, and the
// tables of its commands.

#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/hmp/hmp.h"
#include "control/monitor/monitor.h"
#include "control/monitor/readline.h"

namespace zova {

/// One row of a command table.
struct HmpCommand {
    /// Alternatives separated by "|", the principal one first; messages show the whole field. Null ends a table.
    const char* name = nullptr;
    const char* arg_types = "";
    const char* synopsis = "";
    const char* help_text = "";
    /// "p": available before the machine has been created.
    const char* flags = nullptr;
    HmpHandlerFn cmd = nullptr;
    HmpTextFn cmd_info_hrt = nullptr;
    bool runs_in_coroutine = false;
    /// The handler returns text, which the interpreter prints.
    bool wants_text = false;
    /// Argument values are completed by the row's own completer.
    bool has_completer = false;
    HmpCommand* subcommands = nullptr;
    HmpCompleterFn completer = nullptr;
};

/// The main table and the table of "info", sorted by name; both end with an empty row.
std::span<HmpCommand> hmp_main_table();
std::span<HmpCommand> hmp_info_table();
HmpCommand* hmp_main_table_start();

struct MonitorHmp : Monitor {
    ~MonitorHmp() override;
    bool interactive() const override { return line_editing; }
    void input_resumed() override;
    void take_input(std::span<const uint8_t> bytes) override;
    void connection_event(MonitorChrEvent event) override;

    bool line_editing = false;
    std::unique_ptr<ReadlineState> rs;
};

MonitorHmp* monitor_hmp_create_on(std::unique_ptr<MonitorIo> io, bool line_editing);
/// Input that the monitor takes, through the line editor or as one whole command; and the device's event handler.
void hmp_chardev_read(MonitorHmp* mon, std::span<const uint8_t> bytes);
void hmp_chardev_event(MonitorHmp* mon, MonitorChrEvent event);

void handle_hmp_command(MonitorHmp* mon, const char* cmdline);
/// Finds the command of `cmdline` and parses its arguments as handle_hmp_command does, without running it:
/// the arguments, or null with the error printed on `mon`. For tests of the parser.
Ref<ZDict> hmp_parse_command_line(Monitor* mon, const char* cmdline);
void hmp_start_line(MonitorHmp* mon, bool show_prompt);
void hmp_show_help(Monitor* mon, const char* words);
bool hmp_command_available(const HmpCommand* row);
bool hmp_name_matches(std::string_view word, const char* name_field);

inline constexpr size_t HMP_MAX_ARGS = 16;
/// The tokens of a line, at most 16; false when a token is malformed or there are more. What is wrong with a
/// malformed token is told to `mon`, if given.
bool hmp_split_words(const char* line, std::vector<std::string>* words, Monitor* mon = nullptr);

/// Reads one token at `*position`: quoted or up to a blank. False at the end of the line or on a malformed one,
/// whose message goes to `mon`, if given: never to standard output, which may carry a machine protocol.
bool hmp_get_token(const char** position, std::string* token, Monitor* mon = nullptr);

/// The host physical address behind a host pointer, from the kernel's page map; -1 with an error. The page is
/// touched first, by a read when its mapping is read-only.
int64_t vtop(void* ptr, bool read_only, Error** errp);

/// Help on the items of "log".
void hmp_print_log_help(Monitor* mon);

/// The completion operation of every line editor.
void hmp_complete_line(Monitor* mon, ReadlineState* rs, const std::string& text);

/// Completes the labels of ring-buffer character devices.
void hmp_complete_ringbuf_device(HmpCompletion* completion);

/// The monitor's own argument completers, for rows whose values it knows.
HmpCompleterFn hmp_builtin_completer(const char* row_name);

}  // namespace zova
