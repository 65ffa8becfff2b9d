// Distributions and their histograms.

#include "base/util/zdist.h"

#include <algorithm>
#include <cmath>

#include "base/util/format.h"

namespace zova {
namespace {

constexpr const char* blocks[] = {"\u2581", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588"};
constexpr size_t HIGHEST_BLOCK = std::size(blocks) - 1;

/// The counts of `bins` equal ranges, each open at its upper end except the last.
std::vector<uint64_t> zdist_rebin(const Zdist* dist, size_t bins) {
    if (bins == 0 || dist->entries.size() == 1) {
        bins = dist->entries.size();
    }
    const double minimum = zdist_minimum(dist);
    const double step = (zdist_maximum(dist) - minimum) / bins;
    std::vector<uint64_t> counts(bins);
    size_t bin = 0;
    for (const ZdistEntry& entry : dist->entries) {
        while (bin + 1 < bins && entry.x >= minimum + (bin + 1) * step) {
            ++bin;
        }
        counts[bin] += entry.count;
    }
    return counts;
}

std::string zdist_label_text(const Zdist* dist, size_t bins, unsigned options, bool is_left) {
    if (!(options & ZDIST_SHOW_LABELS)) {
        return {};
    }
    const int decimals = options & ZDIST_NO_DECIMAL ? 0 : 1;
    const double scale = options & ZDIST_TIMES_100 ? 100 : 1;
    const double x = scale * (is_left ? zdist_minimum(dist) : zdist_maximum(dist));
    const double step = scale * (zdist_maximum(dist) - zdist_minimum(dist)) / (bins ? bins : dist->entries.size());

    std::string label = options & ZDIST_NO_BIN_RANGE ? string_printf("%.*f", decimals, x)
                        : is_left                    ? string_printf("[%.*f,%.*f)", decimals, x, decimals, x + step)
                                                     : string_printf("[%.*f,%.*f]", decimals, x - step, decimals, x);
    return options & ZDIST_PERCENT ? label + '%' : label;
}

}  // namespace

void zdist_add_count(Zdist* dist, double x, uint64_t count) {
    auto place = std::ranges::lower_bound(dist->entries, x, {}, &ZdistEntry::x);
    if (place == dist->entries.end() || place->x != x) {
        place = dist->entries.insert(place, {x, 0});
    }
    place->count += count;
}

uint64_t zdist_sample_count(const Zdist* dist) {
    uint64_t total = 0;
    for (const ZdistEntry& entry : dist->entries) {
        total += entry.count;
    }
    return total;
}

double zdist_minimum(const Zdist* dist) { return dist->entries.empty() ? NAN : dist->entries.front().x; }

double zdist_maximum(const Zdist* dist) { return dist->entries.empty() ? NAN : dist->entries.back().x; }

double zdist_average(const Zdist* dist) {
    const uint64_t total = zdist_sample_count(dist);
    if (total == 0) {
        return NAN;
    }
    long double sum = 0;
    for (const ZdistEntry& entry : dist->entries) {
        sum += static_cast<long double>(entry.x) * entry.count;
    }
    return sum / total;
}

std::string zdist_histogram_text(const Zdist* dist, size_t bins) {
    if (dist->entries.empty()) {
        return "(empty)";
    }
    const std::vector<uint64_t> counts = zdist_rebin(dist, bins);
    const auto [least, most] = std::ranges::minmax(counts);
    std::string text;
    for (const uint64_t count : counts) {
        const double height = most == least ? 1 : static_cast<double>(count - least) / (most - least);
        text += count == 0 ? " " : blocks[static_cast<size_t>(height * HIGHEST_BLOCK)];
    }
    return text;
}

std::string zdist_summary_text(const Zdist* dist, size_t bins, unsigned options) {
    const std::string histogram = zdist_histogram_text(dist, bins);
    if (dist->entries.empty()) {
        return histogram;
    }
    const char* border = options & ZDIST_SHOW_BORDER ? "|" : "";
    return zdist_label_text(dist, bins, options, true) + border + histogram + border +
           zdist_label_text(dist, bins, options, false);
}

}  // namespace zova
