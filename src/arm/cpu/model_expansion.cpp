// The monitor's view of the CPU models: a model spelled out as its properties, and the GIC versions emulated.

#include <string>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/zapi/visitor.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zobject/zdict.h"
#include "base/zom/object.h"
#include "base/zom/property.h"
#include "schema/machine_target.h"
#include "schema/misc_target.h"

namespace zova {
namespace {

/// The properties that an expansion may set and reports, in this order.
constexpr const char* ADVERTISED_PROPERTIES[] = {
    "aarch64", "pmu",     "sve",     "sve128",          "sve256",         "sve384",  "sve512",       "sve640",
    "sve768",  "sve896",  "sve1024", "sve1152",         "sve1280",        "sve1408", "sve1536",      "sve1664",
    "sve1792", "sve1920", "sve2048", "kvm-no-adjvtime", "kvm-steal-time", "pauth",   "pauth-impdef",
};

/// Sets the advertised properties that `props` names; any other name in it is an error.
bool apply_properties(Object* obj, ZObject* props, Error** errp) {
    // The dict view serves the key lookups below, while the values themselves are read through the
    // visitor. It is null for props of another type, which are refused before a visitor exists.
    const ZDict* dict = zobject_to<ZDict>(props);
    if (!dict) {
        error_set_msg(errp, "Invalid parameter type for '%s', expected: %s", "props", "dict");
        return false;
    }
    VisitorPtr visitor = zobject_input_visitor_new(props);
    if (!visit_start_struct(visitor.get(), nullptr, errp)) {
        return false;
    }
    bool ok = true;
    for (const char* name : ADVERTISED_PROPERTIES) {
        // An absent name is skipped before its setter runs, as the visitor would have no value to
        // give it. Names are set in the order of the table, whatever their order in the dict.
        if (zdict_has_key(dict, name) && !object_property_set(obj, name, visitor.get(), errp)) {
            ok = false;
            break;
        }
    }
    // This check finds the keys that no setter consumed, which is how a name outside the table
    // becomes an error. It is skipped after a failed setter, whose error already stands in errp.
    ok = ok && visit_check_struct(visitor.get(), errp);
    visit_end_struct(visitor.get());
    return ok;
}

}  // namespace

CpuModelExpansionInfo zmp_query_cpu_model_expansion(CpuModelExpansionType type, const CpuModelInfo& model,
                                                    Error** errp) {
    if (type != CPU_MODEL_EXPANSION_TYPE_FULL) {
        error_set_msg(errp, "The requested expansion type is not supported");
        return {};
    }
    if (model.name == "host") {
        error_set_msg(errp, "The CPU type '%s' requires KVM", model.name.c_str());
        return {};
    }
    ObjectClass* klass = cpu_class_by_name(TYPE_ARM_CPU, model.name.c_str());
    if (!klass) {
        error_set_msg(errp, "The CPU type '%s' is not a recognized ARM CPU type", model.name.c_str());
        return {};
    }

    // The instance is scratch and owned here, so each return below has to drop it first.
    Object* obj = object_new_with_class(klass);
    ARMCPU* cpu = ARM_CPU(obj);
    if (model.props) {
        // The features settle after the last property is set, because vector lengths are judged as
        // a set and not one by one.
        if (!apply_properties(obj, model.props->get(), errp) || !arm_cpu_settle_features(cpu, errp)) {
            object_unref(obj);
            return {};
        }
    } else {
        // The defaults of a model always settle.
        [[maybe_unused]] const bool settled = arm_cpu_settle_features(cpu, nullptr);
        assert(settled);
    }

    CpuModelExpansionInfo expansion;
    expansion.model.name = model.name;
    Ref<ZDict> props = zdict_create();
    for (const char* name : ADVERTISED_PROPERTIES) {
        // The values are read after settling, so implied lengths show too: max with sve384 on also
        // reports sve128 and sve256 as true. A model without a property, as cortex-a57 is without
        // sve, leaves that name out of the reply.
        if (object_property_find(obj, name)) {
            zdict_put_value(props.get(), name, object_property_get_zobject(obj, name, nullptr));
        }
    }
    if (zdict_size(props.get())) {
        expansion.model.props = Ref<ZObject>(props.get());
    }
    object_unref(obj);
    return expansion;
}

std::vector<GICCapability> zmp_query_gic_capabilities(Error**) {
    return {{.version = 3, .emulated = true, .kernel = false}, {.version = 2, .emulated = true, .kernel = false}};
}

}  // namespace zova
