// The lock profiler: how long threads wait at each place that takes a mutex or waits on a condition.

#pragma once

#include <cstddef>

namespace zova {

/// Switching it off keeps what has been measured.
void zsp_enable();
void zsp_disable();
bool zsp_enabled_check();

/// Prints the `max_rows` places with the longest total or average wait since the baseline. With `coalesce`,
/// all locks that one source line takes share a row. This and the next need the big lock.
void zsp_report(size_t max_rows, bool sort_by_average, bool coalesce);
/// Makes later reports start from now.
void zsp_snapshot_baseline();

}  // namespace zova
