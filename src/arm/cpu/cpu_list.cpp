// The list of CPU models, for -cpu help and for the monitor's query-cpu-definitions.

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "arm/cpu/cpu.h"
#include "base/util/error_report.h"
#include "base/zom/type.h"
#include "schema/machine_target.h"

namespace zova {
namespace {

/// A model's name is its type's without "-arm-cpu".
std::string model_name(const ObjectClass* klass) {
    constexpr std::string_view SUFFIX = "-arm-cpu";
    std::string_view name = object_class_get_name(klass);
    if (name.ends_with(SUFFIX)) {
        name.remove_suffix(SUFFIX.size());
    }
    return std::string(name);
}

/// By type name, with the catch-all model last.
bool listed_before(const ObjectClass* a, const ObjectClass* b) {
    const std::string_view name_a = object_class_get_name(a);
    const std::string_view name_b = object_class_get_name(b);
    constexpr std::string_view ANY = ARM_CPU_TYPE_NAME("any");
    if ((name_a == ANY) != (name_b == ANY)) {
        return name_b == ANY;
    }
    return name_a < name_b;
}

}  // namespace

void arm_cpu_list() {
    std::vector<ObjectClass*> classes = object_class_get_list(TYPE_ARM_CPU, false);
    std::sort(classes.begin(), classes.end(), listed_before);
    print_fmt("Available CPUs:\n");
    for (const ObjectClass* klass : classes) {
        const auto* cc = static_cast<const CPUClass*>(klass);
        print_fmt(cc->deprecation_note ? "  %s (deprecated)\n" : "  %s\n", model_name(klass).c_str());
    }
}

std::vector<CpuDefinitionInfo> arm_query_cpu_definitions(Error**) {
    std::vector<CpuDefinitionInfo> definitions;
    for (const ObjectClass* klass : object_class_get_list(TYPE_ARM_CPU, false)) {
        CpuDefinitionInfo info;
        info.name = model_name(klass);
        info.typename_ = object_class_get_name(klass);
        // Each goes to the head of the list, which therefore runs against the order of the classes.
        definitions.insert(definitions.begin(), std::move(info));
    }
    return definitions;
}

std::vector<CpuDefinitionInfo> zmp_query_cpu_definitions(Error** errp) { return arm_query_cpu_definitions(errp); }

}  // namespace zova
