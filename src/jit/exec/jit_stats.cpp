// The monitor's view of the engine: "info jit" and "info opcount".

#include <algorithm>

#include "base/async/clock.h"
#include "base/async/rcu.h"
#include "base/hmp/hmp.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "jit/exec/clock_align.h"
#include "jit/exec/tb_table.h"
#include "jit/exec/tlb.h"
#include "jit/tcg/dump.h"
#include "jit/tcg/region.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/guest_clock.h"
#include "machine/cpu/icount.h"
#include "schema/machine.h"
#include "schema/migration.h"

namespace zova {
namespace {

// Also the limit up to which chain lengths are shown without being gathered into bins.
constexpr size_t HISTOGRAM_BINS = 10;

// Sums over the translated blocks, gathered in one walk. Averages and percentages are derived
// afterwards, so the walk does nothing but add.
struct BlockTotals {
    size_t blocks = 0;
    size_t host_bytes = 0;
    size_t guest_bytes = 0;
    size_t max_guest_bytes = 0;
    size_t cross_page = 0;
    size_t one_jump = 0;
    size_t two_jumps = 0;

    void add(const TranslationBlock* tb) {
        blocks++;
        // A block's host code lies in two parts, and both count towards the expansion ratio.
        host_bytes += tb->host_size + tb->cold_size;
        guest_bytes += tb->size;
        max_guest_bytes = std::max<size_t>(max_guest_bytes, tb->size);
        // The comparison adds 1 for a block that has a second guest page and 0 otherwise.
        cross_page += tb->page_addr[1] != TB_NO_PAGE;
        // Blocks with two jumps are counted in both fields. Three blocks with none, one and two
        // jumps give one_jump 2 and two_jumps 1.
        if (tb->jmp_reset_offset[0] != TB_JMP_OFFSET_INVALID) {
            one_jump++;
            two_jumps += tb->jmp_reset_offset[1] != TB_JMP_OFFSET_INVALID;
        }
    }

    // Rounds down, and gives 0 when nothing has been translated yet.
    size_t per_block(size_t total) const { return blocks ? total / blocks : 0; }
    // Multiplies before it divides: 1 of 3 blocks gives 100 / 3 = 33, where dividing first would
    // give 0.
    size_t percent(size_t count) const { return per_block(count * 100); }
};

void append_block_statistics(std::string& text) {
    BlockTotals t;
    tcg_tb_foreach([&t](TranslationBlock* tb) { t.add(tb); });
    text += "Translation buffer state:\n";
    string_append_printf(text, "gen code size       %zu/%zu\n", tcg_code_size(), tcg_code_capacity());
    string_append_printf(text, "TB count            %zu\n", t.blocks);
    string_append_printf(text, "TB avg target size  %zu max=%zu bytes\n", t.per_block(t.guest_bytes),
                         t.max_guest_bytes);
    // 600 host bytes for 100 guest bytes print as 6.0. The other branch avoids a division by zero,
    // and its 0 becomes a double as well, as the format needs.
    string_append_printf(text, "TB avg host size    %zu bytes (expansion ratio: %0.1f)\n", t.per_block(t.host_bytes),
                         t.guest_bytes ? double(t.host_bytes) / t.guest_bytes : 0);
    string_append_printf(text, "cross page TB count %zu (%zu%%)\n", t.cross_page, t.percent(t.cross_page));
    // Both percentages are of all blocks, not of those that jump: for the three blocks above, 66%
    // and 33%.
    string_append_printf(text, "direct jump count   %zu (%zu%%) (2 jumps=%zu %zu%%)\n", t.one_jump,
                         t.percent(t.one_jump), t.two_jumps, t.percent(t.two_jumps));
}

double spread(const Zdist& dist) { return zdist_maximum(&dist) - zdist_minimum(&dist); }

void append_hash_statistics(std::string& text) {
    // Held until the function returns. What a writer retires under RCU during the walk of the
    // table stays allocated until then.
    RcuReadGuard rcu;
    const ZhtStats stats = zht_statistics_collect(&tb_ctx.htable);
    // Without head buckets there is nothing to describe, and the percentage below would divide by
    // zero.
    if (!stats.head_buckets) {
        return;
    }
    string_append_printf(text, "TB hash buckets     %zu/%zu (%0.2f%% head buckets used)\n", stats.used_head_buckets,
                         stats.head_buckets, 100.0 * stats.used_head_buckets / stats.head_buckets);

    constexpr unsigned FRAMED = ZDIST_SHOW_BORDER | ZDIST_SHOW_LABELS;
    const unsigned in_percent = FRAMED | ZDIST_PERCENT | ZDIST_TIMES_100;
    // Occupancy is a fraction, shown times 100. When it runs the whole way from 0 to 1, ten bins
    // are exactly 10% wide and their labels need no decimals; a spread of 0.75 makes them 7.5%
    // wide.
    const std::string occupancy = zdist_summary_text(
        &stats.occupancy, HISTOGRAM_BINS, spread(stats.occupancy) == 1 ? in_percent | ZDIST_NO_DECIMAL : in_percent);
    string_append_printf(text, "TB hash occupancy   %0.2f%% avg chain occ. Histogram: %s\n",
                         zdist_average(&stats.occupancy) * 100, occupancy.c_str());

    // Lengths from 1 to 12 spread over 11 and are gathered into ten bins. Lengths from 1 to 4
    // spread over 3 and are shown as they are, with whole numbers for labels. A spread of exactly
    // 10 still takes the second form.
    const std::string chains =
        spread(stats.chain) > HISTOGRAM_BINS
            ? zdist_summary_text(&stats.chain, HISTOGRAM_BINS, FRAMED)
            : zdist_summary_text(&stats.chain, 0, FRAMED | ZDIST_NO_DECIMAL | ZDIST_NO_BIN_RANGE);
    string_append_printf(text, "TB hash avg chain   %0.3f buckets. Histogram: %s\n", zdist_average(&stats.chain),
                         chains.c_str());
}

void append_counters(std::string& text) {
    // Read once, so that the three TLB lines below come from the same call.
    const TlbFlushCounts flushes = tlb_flush_counts();
    text += "\nStatistics:\n";
    string_append_printf(text, "TB flush count      %u\n", tb_ctx.flush_count.load());
    string_append_printf(text, "TB invalidate count %u\n", tb_ctx.invalidate_count.load());
    string_append_printf(text, "TLB full flushes    %zu\n", flushes.full);
    string_append_printf(text, "TLB partial flushes %zu\n", flushes.part);
    string_append_printf(text, "TLB elided flushes  %zu\n", flushes.elided);
    tcg_dump_info(text);
}

void append_clock_drift(std::string& text) {
    // Positive when the host's clock is ahead of the guest's. The division drops the fraction
    // towards zero, so a lead of 1.9 ms prints as 1 and a lag of 0.9 ms as 0.
    string_append_printf(text, "Host - Guest clock  %li ms\n", (cpu_clock_get_ns() - icount_get()) / SCALE_MS);
    // The extremes are reported only when the guest's clock is being aligned with the host's;
    // otherwise the lines stay, with NA in place of a number.
    if (icount_align_option) {
        const ClockDrift drift = clock_align_drift();
        string_append_printf(text, "Max guest delay     %li ms\n", drift.max_delay_ns / SCALE_MS);
        string_append_printf(text, "Max guest advance   %li ms\n", drift.max_advance_ns / SCALE_MS);
    } else {
        text += "Max guest delay     NA\n";
        text += "Max guest advance   NA\n";
    }
}

const HmpRegistration jit_commands{
    {"info jit", zmp_x_query_jit},
    {"info opcount", zmp_x_query_opcount},
    {"info profile", zmp_x_query_profile},
};

}  // namespace

HumanReadableText zmp_x_query_jit(Error** errp) {
    // Tested before any statistics are gathered, since they all describe the TCG engine. The
    // caller gets the error and an empty text.
    if (!tcg_enabled()) {
        error_set_msg(errp, "JIT information is only available with accel=tcg");
        return {};
    }
    std::string text;
    append_block_statistics(text);
    append_hash_statistics(text);
    append_counters(text);
    // The drift compares the host's clock with the instruction counter, so it means something only
    // while instructions are counted.
    if (icount_enabled()) {
        append_clock_drift(text);
    }
    return {text};
}

HumanReadableText zmp_x_query_opcount(Error** errp) {
    if (!tcg_enabled()) {
        error_set_msg(errp, "Opcode count information is only available with accel=tcg");
        return {};
    }
    std::string text;
    tcg_dump_op_count(text);
    return {text};
}

HumanReadableText zmp_x_query_profile(Error** errp) {
    // Reports an error on each call, whichever accelerator runs, so "info profile" is a known
    // command that yields no text.
    error_set_msg(errp, "Internal profiler not compiled");
    return {};
}

// There is no Xen accelerator, so there is no dirty log of its own to switch.
void zmp_xen_set_global_dirty_log(bool, Error**) {}

}  // namespace zova
