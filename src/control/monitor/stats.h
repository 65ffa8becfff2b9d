// The providers of query-stats. A provider registers at start-up; both statistics commands walk the providers in
// the order of registration.

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "schema/stats.h"

namespace zova {

struct Error;

using StatRetrieveFunc = void (*)(std::vector<StatsResult>* results, StatsTarget target,
                                  const std::optional<std::vector<std::string>>& names,
                                  const std::optional<std::vector<std::string>>& vcpus, Error** errp);
using SchemaRetrieveFunc = void (*)(std::vector<StatsSchema>* schemas, Error** errp);

void stats_provider_register(StatsProvider provider, StatRetrieveFunc stats_fn, SchemaRetrieveFunc schemas_fn);

/// Puts a result at the head of `results`; `path` may be null.
void stats_result_add(std::vector<StatsResult>* results, StatsProvider provider, const char* path,
                      std::vector<Stats> stats);
void stats_schema_add(std::vector<StatsSchema>* schemas, StatsProvider provider, StatsTarget target,
                      std::vector<StatsSchemaValue> stats);

/// Whether `name` passes a names filter; an absent filter passes everything.
bool stats_name_filter_match(const std::string& name, const std::optional<std::vector<std::string>>& names);

}  // namespace zova
