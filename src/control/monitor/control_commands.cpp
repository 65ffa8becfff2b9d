// The protocol's own commands: negotiation, the version, the command list and the schema.

#include <algorithm>
#include <string>

#include "base/util/error.h"
#include "base/zapi/policy.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zobject/zlit.h"
#include "control/monitor/zmp.h"
#include "schema/compat.h"
#include "schema/control.h"
#include "schema/introspect.h"

namespace zova {
namespace {

// Answers the commands with which a client sets up its session and finds out what it can ask for.
// Negotiation checks the requested capabilities against those the monitor offered, records the
// enabled ones and then switches the monitor to the full command list. The command query reads
// that same list, so its answer changes once negotiation succeeds. The schema query instead
// expands a constant table and filters it by the compatibility policy.
bool has_deprecated(const std::optional<std::vector<std::string>>& features) {
    return features && std::ranges::find(*features, "deprecated") != features->end();
}

/// Whether the monitor offered every capability that the client asks for.
bool zmp_caps_accept(const MonitorZmp* mon, const std::vector<ZmpCapability>& enable, Error** errp) {
    // Gathers every refused capability, so that a single error names them all, separated by
    // commas.
    std::string missing;
    for (const ZmpCapability cap : enable) {
        if (!mon->caps_offered[int(cap)]) {
            missing += missing.empty() ? "" : ", ";
            missing += zapi_enum_name(cap);
        }
    }
    if (!missing.empty()) {
        error_set_msg(errp, "Capability %s not available", missing.c_str());
        return false;
    }
    return true;
}

}  // namespace

void zmp_zmp_capabilities(const std::optional<std::vector<ZmpCapability>>& enable, Error** errp) {
    MonitorZmp* mon = monitor_cur_zmp();
    assert(mon);
    // The command list doubles as the session's state: the full list means that negotiation is
    // over.
    if (mon->commands.load() == &*zmp_commands) {
        error_set_with_class(errp, ErrorClass::CommandNotFound,
                             "Capabilities negotiation is already complete, command ignored");
        return;
    }
    const bool asked = enable && !enable->empty();
    // Checked before anything is stored, so a refused request changes nothing and the client can
    // negotiate again.
    if (asked && !zmp_caps_accept(mon, *enable, errp)) {
        return;
    }
    for (int cap = 0; cap < ZMP_CAPABILITY__MAX; ++cap) {
        // Flags that were not asked for are written as false, so an absent or empty list turns
        // every capability off.
        mon->caps_enabled[cap] = asked && std::ranges::find(*enable, ZmpCapability(cap)) != enable->end();
    }
    // Stored last because it ends negotiation: monitors still on the negotiation list are passed
    // over when events are broadcast.
    mon->commands = &*zmp_commands;
}

VersionInfo zmp_query_version(Error**) {
    return VersionInfo{.zova = VersionTriple{.major = 7, .minor = 2, .micro = 0}, .package = ""};
}

std::vector<CommandInfo> zmp_query_commands(Error**) {
    const MonitorZmp* mon = monitor_cur_zmp();
    // With no current protocol monitor the full list answers.
    const ZmpCommandList* list = mon ? mon->commands.load() : &*zmp_commands;
    std::vector<CommandInfo> result;
    // Walked from the back, so the reply has the reverse of the list's order.
    for (auto command = list->rbegin(); command != list->rend(); ++command) {
        if (command->enabled) {
            result.push_back(CommandInfo{.name = command->name});
        }
    }
    return result;
}

std::vector<SchemaInfo> zmp_query_zmp_schema(Error**) {
    const Ref<ZObject> tree = zobject_from_zlit(zmp_schema_zlit);
    std::vector<SchemaInfo> schema = *zapi_from_zobject<std::vector<SchemaInfo>>(tree.get(), &error_abort);
    if (compat_policy.deprecated_output == COMPAT_POLICY_OUTPUT_HIDE) {
        // Whole entries go first, then the deprecated members of the object types that remain.
        std::erase_if(schema, [](const SchemaInfo& info) { return has_deprecated(info.features); });
        for (SchemaInfo& info : schema) {
            if (auto* object = info.u.get_if<SchemaInfoObject>()) {
                std::erase_if(object->members,
                              [](const SchemaInfoObjectMember& member) { return has_deprecated(member.features); });
            }
        }
    }
    return schema;
}

}  // namespace zova
