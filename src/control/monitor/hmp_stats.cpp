// "info stats": the statistics of the registered providers, labelled and scaled by the schemas they publish.

#include <cinttypes>

#include "base/util/error.h"
#include "base/util/numbers.h"
#include "base/zapi/enum.h"
#include "base/zobject/zdict.h"
#include "base/zom/object.h"
#include "control/monitor/hmp_expr.h"
#include "control/monitor/hmp_monitor.h"
#include "control/monitor/stats.h"
#include "machine/cpu/cpu_list.h"

namespace zova {
namespace {

/// The pieces of `text` between its commas; none for no text or an empty one. A final comma adds nothing.
std::optional<std::vector<std::string>> hmp_comma_list_parse(const char* text) {
    if (!text || !*text) {
        return std::nullopt;
    }
    std::vector<std::string> list;
    std::string_view rest = text;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        list.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) {
            break;
        }
        rest = rest.substr(comma + 1);
    }
    return list;
}

StatsFilter hmp_stats_filter(StatsTarget target, const char* names, CPU* cpu, int provider) {
    StatsFilter filter{.target = target};
    if (target == STATS_TARGET_VCPU) {
        filter.u = StatsVCPUFilter{.vcpus = std::vector<std::string>{object_get_canonical_path(cpu)}};
    }
    if (!names && provider == STATS_PROVIDER__MAX) {
        return filter;
    }
    std::vector<StatsRequest> requests;
    for (int value = 0; value < STATS_PROVIDER__MAX; ++value) {
        if (provider != STATS_PROVIDER__MAX && provider != value) {
            continue;
        }
        StatsRequest request{.provider = StatsProvider(value)};
        if (names && std::string_view(names) != "*") {
            request.names = hmp_comma_list_parse(names);
        }
        requests.insert(requests.begin(), std::move(request));
    }
    filter.providers = std::move(requests);
    return filter;
}

void print_stats_schema_value(Monitor* mon, const StatsSchemaValue& value) {
    const int base = value.base.value_or(0);
    const int exponent = value.exponent;
    monitor_print_fmt(mon, "    %s (%s%s", value.name.c_str(), zapi_enum_name(value.type),
                      value.unit || exponent ? ", " : "");
    const char* short_unit = !value.unit                         ? nullptr
                             : *value.unit == STATS_UNIT_BYTES   ? "B"
                             : *value.unit == STATS_UNIT_SECONDS ? "s"
                                                                 : nullptr;
    if (short_unit && base == 10 && exponent >= -18 && exponent <= 18 && exponent % 3 == 0) {
        monitor_print_fmt(mon, "%s%s", si_prefix(exponent), short_unit);
    } else if (short_unit && base == 2 && exponent >= 0 && exponent <= 60 && exponent % 10 == 0) {
        monitor_print_fmt(mon, "%s%s", iec_binary_prefix(unsigned(exponent)), short_unit);
    } else if (exponent) {
        monitor_print_fmt(mon, "* %d^%d%s", base, exponent, value.unit ? " " : "");
        if (value.unit) {
            monitor_print_fmt(mon, "%s", zapi_enum_name(*value.unit));
        }
    } else if (value.unit) {
        monitor_print_fmt(mon, "%s", short_unit ? short_unit : zapi_enum_name(*value.unit));
    }
    if (value.type == STATS_TYPE_LINEAR_HISTOGRAM && value.bucket_size) {
        monitor_print_fmt(mon, ", bucket size=%d", int(*value.bucket_size));
    }
    monitor_print_fmt(mon, ")");
}

void print_stats_results(Monitor* mon, StatsTarget target, bool show_provider, const StatsResult& result,
                         const std::vector<StatsSchema>& schemas) {
    const StatsSchema* schema = nullptr;
    for (const StatsSchema& candidate : schemas) {
        if (candidate.provider == result.provider && candidate.target == target) {
            schema = &candidate;
            break;
        }
    }
    if (!schema || schema->stats.empty()) {
        monitor_print_fmt(mon, "failed to find schema list for %s\n", zapi_enum_name(result.provider));
        return;
    }
    if (show_provider) {
        monitor_print_fmt(mon, "provider: %s\n", zapi_enum_name(result.provider));
    }
    auto entry = schema->stats.begin();
    for (const Stats& stat : result.stats) {
        while (entry != schema->stats.end() && entry->name != stat.name) {
            ++entry;
        }
        if (entry == schema->stats.end()) {
            monitor_print_fmt(mon, "failed to find schema entry for %s\n", stat.name.c_str());
            return;
        }
        print_stats_schema_value(mon, *entry);
        if (const auto* number = stat.value.u.get_if<uint64_t>()) {
            monitor_print_fmt(mon, ": %" PRId64 "\n", int64_t(*number));
        } else if (const auto* flag = stat.value.u.get_if<bool>()) {
            monitor_print_fmt(mon, ": %s\n", *flag ? "yes" : "no");
        } else if (const auto* list = stat.value.u.get_if<std::vector<uint64_t>>()) {
            monitor_print_fmt(mon, ": ");
            for (size_t i = 0; i < list->size(); ++i) {
                monitor_print_fmt(mon, "[%d]=%" PRId64 " ", int(i + 1), int64_t((*list)[i]));
            }
            monitor_print_fmt(mon, "\n");
        }
        ++entry;
    }
}

void hmp_info_stats(Monitor* mon, const ZDict* args) {
    const char* target_text = zdict_get_string(args, "target");
    const char* names = zdict_get_string_opt(args, "names");
    const char* provider_text = zdict_get_string_opt(args, "provider");
    const std::optional<StatsTarget> target = zapi_enum_parse<StatsTarget>(target_text, nullptr);
    if (!target) {
        monitor_print_fmt(mon, "invalid stats target %s\n", target_text);
        return;
    }
    int provider = STATS_PROVIDER__MAX;
    if (provider_text) {
        const std::optional<StatsProvider> parsed = zapi_enum_parse<StatsProvider>(provider_text, nullptr);
        if (!parsed) {
            monitor_print_fmt(mon, "invalid stats provider %s\n", provider_text);
            return;
        }
        provider = int(*parsed);
    }
    CPU* cpu = nullptr;
    if (*target == STATS_TARGET_VCPU) {
        // Statistics of the current vCPU need one.
        cpu = zova_get_cpu(monitor_cpu_index(mon));
        if (!cpu) {
            monitor_print_fmt(mon, "No CPU available\n");
            return;
        }
    }
    LocalError err;
    const std::vector<StatsSchema> schemas = zmp_query_stats_schemas(
        provider_text ? std::optional<StatsProvider>(StatsProvider(provider)) : std::nullopt, err.out());
    if (err) {
        monitor_print_fmt(mon, "%s\n", err.message());
        return;
    }
    const StatsFilter filter = hmp_stats_filter(*target, names, cpu, provider);
    const std::vector<StatsResult> results = zmp_query_stats(filter, err.out());
    if (err) {
        monitor_print_fmt(mon, "%s\n", err.message());
        return;
    }
    for (const StatsResult& result : results) {
        print_stats_results(mon, *target, !provider_text, result, schemas);
    }
}

const HmpRegistration stats_commands{{"info stats", hmp_info_stats}};

}  // namespace
}  // namespace zova
