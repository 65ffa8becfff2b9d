// How a component provides commands of the human monitor.
//
// Each command's syntax and help is a row of the tables in control/monitor/hmp_commands.cpp. The component that
// implements it attaches a handler in its own file; until one does, the command says that it is not available.
//
//     void hmp_balloon(Monitor* mon, const ZDict* args) {
//         Error* err = nullptr;
//         zmp_balloon(zdict_get_integer(args, "value"), &err);
//         hmp_report_error(mon, err);
//     }
//
//     const HmpRegistration balloon_commands{
//         {"balloon", hmp_balloon},
//         {"info balloon", hmp_info_balloon},
//     };
//
// Handlers run in the main thread, under the global lock.

#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "base/hmp/monitor.h"
#include "base/util/callback.h"
#include "base/zobject/zdict.h"

namespace zova {

struct Error;
struct HumanReadableText;

/// The word that the user has asked to complete, and what it could become.
struct HmpCompletion {
    /// Adds `candidate` if it starts with `word`.
    void offer(std::string_view candidate);

    /// Of the line, counting the command's name and `word`: 2 while the first argument is being typed.
    size_t word_count = 0;
    /// What has been typed of the last word. A completer of only its end removes the rest first.
    std::string_view word;
    std::vector<std::string> candidates;
};

/// `args` has the keys that the command's row names; an optional argument that was not given is absent.
using HmpHandlerFn = void (*)(Monitor* mon, const ZDict* args);
/// For an info command that only shows the text which a ZMP command returns.
using HmpTextFn = HumanReadableText (*)(Error** errp);
using HmpCompleterFn = void (*)(HmpCompletion* completion);

struct HmpHandler {
    /// `command` is the row's first name, after "info " for a row of the info table.
    constexpr HmpHandler(const char* command, HmpHandlerFn handler, HmpCompleterFn complete = nullptr)
        : name(command), cmd(handler), completer(complete) {}
    constexpr HmpHandler(const char* command, HmpTextFn text) : name(command), cmd_info_hrt(text) {}

    const char* name;
    HmpHandlerFn cmd = nullptr;
    HmpTextFn cmd_info_hrt = nullptr;
    HmpCompleterFn completer = nullptr;
};

/// Attaches handlers, whatever the order of static initialisation. A command may be given only one.
struct HmpRegistration {
    HmpRegistration(std::initializer_list<HmpHandler> handlers);
};

const std::vector<HmpHandler>& hmp_registered_handlers();

/// Null for a command that has none.
const HmpHandler* hmp_find_handler(std::string_view name);

/// Completes the names of block devices, for every command that takes one. The block layer sets it.
extern HmpCompleterFn hmp_block_device_completer;

/// If there is an error, prints it as "Error: ...", frees it and returns true.
bool hmp_report_error(Monitor* mon, Error* err);

using HmpPasswordFn = Callback<void(Monitor* mon, const char* password)>;

/// Reads the next line as a password and hands it to `callback`, after which the monitor takes commands again.
/// Returns -ENOTTY, with a message, on a monitor that is not interactive.
int hmp_prompt_password(Monitor* mon, HmpPasswordFn callback);

}  // namespace zova
