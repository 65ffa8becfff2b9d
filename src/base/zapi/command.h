// Lists of ZMP commands, and the dispatcher that takes a request to one of them.
//
// To implement a command, include its module's header and define the zmp_ function that it declares.

#pragma once

#include <vector>

#include "base/zapi/visitor.h"

namespace zova {

class Monitor;
struct ZLitObject;

/// A marshaller. It leaves `*ret` alone when the command has no result.
using ZmpCommandFn = void (*)(ZDict* args, Ref<ZObject>* ret, Error** errp);

enum ZmpCommandOption : unsigned {
    ZCO_NO_SUCCESS_RESPONSE = 1,
    ZCO_ALLOW_OOB = 2,        ///< May run at once in the thread that reads it, without the global lock.
    ZCO_ALLOW_PRECONFIG = 4,  ///< May run before the machine exists.
    ZCO_COROUTINE = 8,        ///< Runs in a coroutine.
};

struct ZmpCommand {
    const char* name;
    ZmpCommandFn handler;
    unsigned options;
    unsigned special_features;
    bool enabled = true;
    const char* disable_reason = nullptr;
};

/// In the order of registration. A list has no lock: it is filled before any monitor reads it.
using ZmpCommandList = std::vector<ZmpCommand>;

/// `name`, like `reason` below, is a static string.
void zmp_register_command(ZmpCommandList* list, const char* name, ZmpCommandFn handler, unsigned options,
                          unsigned special_features);

/// Makes `list` hold every command of the schema.
void zmp_register_all_commands(ZmpCommandList* list);

const ZmpCommand* zmp_find_command(const ZmpCommandList* list, std::string_view name);
void zmp_disable_command(ZmpCommandList* list, std::string_view name, const char* reason);
void zmp_enable_command(ZmpCommandList* list, std::string_view name);

/// The schema's description of itself: a list of SchemaInfo.
extern const ZLitObject zmp_schema_zlit;

/// Whether commands without ZCO_ALLOW_PRECONFIG may run yet. The monitor's start-up fills this in.
extern bool (*zmp_machine_is_ready)();

/// Whether the machine's phase lets `command` run now; if not, says why.
bool zmp_command_available(const ZmpCommand* command, Error** errp);

/// Checks a request, runs its command with `mon` as the current monitor, and returns the response; null if the
/// command wants none. From a coroutine, a command that must not run in one goes through the main loop.
Ref<ZDict> zmp_dispatch(const ZmpCommandList* list, ZObject* request, bool allow_oob, Monitor* mon);

bool zmp_request_is_oob(const ZDict* request);
Ref<ZDict> zmp_error_response_new(const Error* err);

/// The value-tree visitors, under the compatibility policy.
VisitorPtr zmp_input_visitor_new(ZObject* args);
VisitorPtr zmp_output_visitor_new(Ref<ZObject>* result);

}  // namespace zova
