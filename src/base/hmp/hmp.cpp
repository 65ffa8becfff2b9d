// The registry of human-monitor handlers.

#include "base/hmp/hmp.h"

#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/never_destroyed.h"

namespace zova {
namespace {

constinit NeverDestroyed<std::vector<HmpHandler>> registered_handlers;

}  // namespace

constinit HmpCompleterFn hmp_block_device_completer = nullptr;

void HmpCompletion::offer(std::string_view candidate) {
    if (candidate.starts_with(word)) {
        candidates.emplace_back(candidate);
    }
}

HmpRegistration::HmpRegistration(std::initializer_list<HmpHandler> handlers) {
    for (const HmpHandler& handler : handlers) {
        assert(!hmp_find_handler(handler.name));
        registered_handlers->push_back(handler);
    }
}

const std::vector<HmpHandler>& hmp_registered_handlers() { return *registered_handlers; }

bool hmp_report_error(Monitor* mon, Error* err) {
    if (!err) {
        return false;
    }
    const LocalError owned(err);
    // A handler that runs without a human monitor, as -action does, reports on standard error.
    if (monitor_print_fmt(mon, "Error: %s\n", error_message_text(err)) < 0) {
        error_print_fmt("Error: %s\n", error_message_text(err));
    }
    if (!err->hint.empty() && monitor_print_fmt(mon, "%s", err->hint.c_str()) < 0) {
        error_print_fmt("%s", err->hint.c_str());
    }
    return true;
}

const HmpHandler* hmp_find_handler(std::string_view name) {
    for (const HmpHandler& handler : *registered_handlers) {
        if (handler.name == name) {
            return &handler;
        }
    }
    return nullptr;
}

}  // namespace zova
