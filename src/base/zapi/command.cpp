// The command registry and the dispatcher.

#include "base/zapi/command.h"

#include <algorithm>

#include "base/async/bottom_half.h"
#include "base/async/coroutine.h"
#include "base/async/main_loop.h"
#include "base/hmp/monitor.h"
#include "base/util/format.h"
#include "base/zapi/policy.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zobject/json.h"
#include "base/zobject/zdict.h"

namespace zova {
namespace {

template <class List>
auto* find_command(List* list, std::string_view name) {
    const auto found =
        std::find_if(list->begin(), list->end(), [&](const ZmpCommand& cmd) { return cmd.name == name; });
    return found == list->end() ? nullptr : &*found;
}

void set_enabled(ZmpCommandList* list, std::string_view name, bool enabled, const char* reason) {
    if (ZmpCommand* command = find_command(list, name)) {
        command->enabled = enabled;
        command->disable_reason = reason;
    }
}

/// Checks the members of a request, and returns the name of its command.
const char* check_request(const ZDict* request, bool allow_oob, Error** errp) {
    const char* verb = nullptr;
    for (const auto& [key, value, position] : *request) {
        if (key == "execute" || (key == "exec-oob" && allow_oob)) {
            if (value->type != ZTYPE_ZSTRING) {
                error_set_msg(errp, "ZMP input member '%s' must be a string", key.c_str());
                return nullptr;
            }
            if (verb) {
                error_set_msg(errp, "ZMP input member '%s' clashes with '%s'", key.c_str(), verb);
                return nullptr;
            }
            verb = key.c_str();
        } else if (key == "arguments") {
            if (value->type != ZTYPE_ZDICT) {
                error_set_msg(errp, "ZMP input member 'arguments' must be an object");
                return nullptr;
            }
        } else if (key != "id") {
            error_set_msg(errp, "ZMP input member '%s' is unexpected", key.c_str());
            return nullptr;
        }
    }
    if (!verb) {
        error_set_msg(errp, "ZMP input lacks member 'execute'");
        return nullptr;
    }
    return zdict_get_string(request, verb);
}

bool command_may_run(const ZmpCommand* command, bool oob, Error** errp) {
    if (!compat_policy_input_ok(command->special_features, &compat_policy, ErrorClass::CommandNotFound, "command",
                                command->name, errp)) {
        return false;
    }
    if (!command->enabled) {
        error_set_with_class(errp, ErrorClass::CommandNotFound, "Command %s has been disabled%s%s", command->name,
                             command->disable_reason ? ": " : "", text_or(command->disable_reason));
        return false;
    }
    if (oob && !(command->options & ZCO_ALLOW_OOB)) {
        error_set_msg(errp, "The command %s does not support OOB", command->name);
        return false;
    }
    return zmp_command_available(command, errp);
}

/// The command that a request asks for, if it may run now.
const ZmpCommand* select_command(const ZmpCommandList* list, const ZDict* request, bool allow_oob, Error** errp) {
    if (!request) {
        error_set_msg(errp, "ZMP input must be a JSON object");
        return nullptr;
    }
    const char* name = check_request(request, allow_oob, errp);
    if (!name) {
        return nullptr;
    }
    const ZmpCommand* command = zmp_find_command(list, name);
    if (!command) {
        error_set_with_class(errp, ErrorClass::CommandNotFound, "The command %s has not been found", name);
        return nullptr;
    }
    return command_may_run(command, zmp_request_is_oob(request), errp) ? command : nullptr;
}

Ref<ZObject> run_command(const ZmpCommand* command, const ZDict* request, Monitor* mon, Error** errp) {
    ZDict* given = zdict_get_dict(request, "arguments");
    const Ref<ZDict> args = given ? Ref(given) : zdict_create();
    Ref<ZObject> result;
    const auto run = [&] {
        const CurrentMonitorScope scope(mon);
        command->handler(args.get(), &result, errp);
    };

    if (bool(command->options & ZCO_COROUTINE) == zova_in_coroutine()) {
        run();
        return result;
    }
    assert(zova_in_coroutine() && !zmp_request_is_oob(request));
    const auto run_and_wake = [&run, dispatcher = zova_coroutine_self()] {
        run();
        aio_co_resume(dispatcher);
    };
    // From the main loop itself, as the dispatcher runs: not inside the wait of another thread that holds the big lock
    // and polls the main context.
    aio_bh_schedule_once(iohandler_get_aio_context(), run_and_wake, "do_zmp_dispatch_bh");
    zova_coroutine_yield();
    return result;
}

}  // namespace

bool (*zmp_machine_is_ready)() = [] { return true; };

bool zmp_command_available(const ZmpCommand* command, Error** errp) {
    if (!(command->options & ZCO_ALLOW_PRECONFIG) && !zmp_machine_is_ready()) {
        error_set_msg(errp, "The command '%s' is permitted only after machine initialization has completed",
                      command->name);
        return false;
    }
    return true;
}

void zmp_register_command(ZmpCommandList* list, const char* name, ZmpCommandFn handler, unsigned options,
                          unsigned special_features) {
    assert(!((options & ZCO_COROUTINE) && (options & ZCO_ALLOW_OOB)));
    list->push_back({name, handler, options, special_features});
}

const ZmpCommand* zmp_find_command(const ZmpCommandList* list, std::string_view name) {
    return find_command(list, name);
}

void zmp_disable_command(ZmpCommandList* list, std::string_view name, const char* reason) {
    set_enabled(list, name, false, reason);
}

void zmp_enable_command(ZmpCommandList* list, std::string_view name) { set_enabled(list, name, true, nullptr); }

Ref<ZDict> zmp_dispatch(const ZmpCommandList* list, ZObject* request, bool allow_oob, Monitor* mon) {
    const ZDict* members = zobject_to<ZDict>(request);
    LocalError err;
    const ZmpCommand* command = select_command(list, members, allow_oob, err.out());
    const Ref<ZObject> result = command ? run_command(command, members, mon, err.out()) : nullptr;

    Ref<ZDict> response;
    if (err) {
        response = zmp_error_response_new(err.get());
    } else if (command->options & ZCO_NO_SUCCESS_RESPONSE) {
        assert(!result);
        return nullptr;
    } else {
        response = zdict_create();
        zdict_put_value(response.get(), "return", result ? result : Ref<ZObject>(zdict_create()));
    }
    if (ZObject* id = members ? zdict_lookup(members, "id") : nullptr) {
        zdict_put_value(response.get(), "id", Ref(id));
    }
    return response;
}

bool zmp_request_is_oob(const ZDict* request) {
    return zdict_has_key(request, "exec-oob") && !zdict_has_key(request, "execute");
}

Ref<ZDict> zmp_error_response_new(const Error* err) {
    return zdict_from_jsonf_nofail("{ 'error': { 'class': %s, 'desc': %s } }", error_class_name(error_class_of(err)),
                                   error_message_text(err));
}

VisitorPtr zmp_input_visitor_new(ZObject* args) {
    VisitorPtr v = zobject_input_visitor_new(args);
    visit_set_policy(v.get(), &compat_policy);
    return v;
}

VisitorPtr zmp_output_visitor_new(Ref<ZObject>* result) {
    VisitorPtr v = zobject_output_visitor_new(result);
    visit_set_policy(v.get(), &compat_policy);
    return v;
}

}  // namespace zova
