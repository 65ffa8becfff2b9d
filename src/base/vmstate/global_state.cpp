// The "globalstate" section: the name of the run state, as it was when the source stopped.

#include "base/vmstate/global_state.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/vmstate.h"
#include "base/zapi/enum.h"

namespace zova {

GlobalStateHooks global_state_hooks;

namespace {

ZOVA_TRACE_EVENT(migrate_global_state_pre_save, "saved state: %s");
ZOVA_TRACE_EVENT(migrate_global_state_post_load, "loaded state: %s");
ZOVA_TRACE_EVENT(migrate_state_too_big, "");

constexpr size_t RUNSTATE_NAME_SIZE = 100;

struct GlobalState {
    uint32_t size = 0;
    uint8_t runstate[RUNSTATE_NAME_SIZE] = {};
    RunState state{};
    bool received = false;
};

constinit GlobalState global_state;

std::string_view stored_name(const GlobalState* s) {
    const auto* text = reinterpret_cast<const char*>(s->runstate);
    return {text, strnlen(text, sizeof(s->runstate))};
}

void store_name(const char* name) {
    memset(global_state.runstate, 0, sizeof(global_state.runstate));
    memcpy(global_state.runstate, name, strlen(name));
}

bool global_state_needed(GlobalState* s) {
    if (global_state_hooks.store_global_state()) {
        return true;
    }
    // A guest that runs or is paused needs no word about it; any other state does.
    const std::string_view name = stored_name(s);
    return name != "running" && name != "paused";
}

int global_state_pre_save(GlobalState* s) {
    trace_migrate_global_state_pre_save(std::string(stored_name(s)));
    s->size = uint32_t(stored_name(s).size() + 1);
    return 0;
}

int global_state_post_load(GlobalState* s, int) {
    s->received = true;
    // The name ends within the buffer, whatever the stream held.
    s->runstate[sizeof(s->runstate) - 1] = 0;
    const std::string name(stored_name(s));
    trace_migrate_global_state_post_load(name);
    LocalError err;
    const int value = zapi_enum_parse(zapi_enum_table(RunState{}), name.c_str(), -1, err.out());
    if (value < 0) {
        if (err) {
            err.report();
        }
        return -EINVAL;
    }
    s->state = RunState(value);
    return 0;
}

constexpr VMStateField global_state_fields[] = {
    VMSTATE(GlobalState, size),
    VMSTATE_BUFFER(GlobalState, runstate),
};

constexpr VMStateDescription vmstate_globalstate{
    .name = "globalstate",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<global_state_post_load>,
    .pre_save = hook<global_state_pre_save>,
    .needed = hook<global_state_needed>,
    .fields = global_state_fields,
};

}  // namespace

int global_state_store() {
    const char* name = zapi_enum_lookup(zapi_enum_table(RunState{}), int(global_state_hooks.current_runstate()));
    if (strlen(name) >= RUNSTATE_NAME_SIZE) {
        error_report_msg("runstate name too big: %s", name);
        trace_migrate_state_too_big();
        return -EINVAL;
    }
    store_name(name);
    return 0;
}

void global_state_store_running() { store_name("running"); }

bool global_state_received() { return global_state.received; }

RunState global_state_get_runstate() { return global_state.state; }

void global_state_setup() {
    // Each machine starts with nothing stored or received: a stream that an earlier machine of this process loaded
    // says nothing of this one.
    global_state = {};
    vmstate_register(nullptr, 0, &vmstate_globalstate, &global_state);
}

}  // namespace zova
