// Zdist: a distribution of samples, which prints as a one-line histogram.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zova {

struct ZdistEntry {
    double x;
    uint64_t count;
};

struct Zdist {
    std::vector<ZdistEntry> entries;  ///< Distinct values, ascending.
};

void zdist_add_count(Zdist* dist, double x, uint64_t count);
inline void zdist_add_one(Zdist* dist, double x) { zdist_add_count(dist, x, 1); }

inline size_t zdist_unique_entries(const Zdist* dist) { return dist->entries.size(); }
uint64_t zdist_sample_count(const Zdist* dist);
// These three are NaN for an empty distribution.
double zdist_minimum(const Zdist* dist);
double zdist_maximum(const Zdist* dist);
double zdist_average(const Zdist* dist);

enum ZdistOption : unsigned {
    ZDIST_SHOW_BORDER = 1,
    ZDIST_SHOW_LABELS = 2,
    ZDIST_NO_DECIMAL = 4,
    ZDIST_PERCENT = 8,
    ZDIST_TIMES_100 = 16,
    ZDIST_NO_BIN_RANGE = 32,
};

/// A block character for each of `bins` equal ranges; 0 bins means one for each distinct value.
std::string zdist_histogram_text(const Zdist* dist, size_t bins);
/// The same with labels and borders.
std::string zdist_summary_text(const Zdist* dist, size_t bins, unsigned options);

}  // namespace zova
