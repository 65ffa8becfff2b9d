// Where the code buffer puts a block: its main line right after the one before, and everything else of it (its
// record, the code off its main line, its constants) in cold chunks that the region takes from its end downwards.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "jit/exec/translation_block.h"
#include "jit/tcg/context.h"
#include "jit/tcg/op.h"
#include "jit/tcg/region.h"
#include "jit/tcg/runtime.h"
#include "tests/unit/support/code_generator.h"

namespace zova {
namespace {

/// What the blocks below read and write in place of a CPU state.
struct Cell {
    uint64_t in;
    uint64_t out;
};

/// A block that stores 2 in `out`, or 3 by its side exit where `in` is 1. Null when the buffer is full.
TranslationBlock* compile_block() {
    for (;;) {
        TranslationBlock* tb = code_generator_start_block();
        if (!tb) {
            return nullptr;
        }
        TCGv_i64 in = tcg_temp_new_i64();
        tcg_gen_ld_i64(in, cpu_env, offsetof(Cell, in));
        TCGLabel* side_exit = gen_new_label();
        side_exit->leaves_block = true;
        tcg_gen_brcond_i64(TCG_COND_EQ, in, tcg_constant_i64(1), side_exit);
        tcg_gen_st_i64(tcg_constant_i64(2), cpu_env, offsetof(Cell, out));
        tcg_gen_exit_tb(nullptr, 0);
        gen_set_label(side_exit);
        tcg_gen_st_i64(tcg_constant_i64(3), cpu_env, offsetof(Cell, out));
        tcg_gen_exit_tb(nullptr, 0);
        const int size = code_generator_finish_block(tb);
        if (size == TCG_BUFFER_FULL) {
            // The next allocation goes on in the next chunk or region.
            continue;
        }
        EXPECT_GT(size, 0);
        return tb;
    }
}

uint64_t run(const TranslationBlock* tb, uint64_t in) {
    Cell cell{in, 0};
    EXPECT_EQ(tcg_tb_exec(&cell, tb->host_code), 0u);
    return cell.out;
}

bool overlaps(uintptr_t start, uintptr_t end, uintptr_t other_start, uintptr_t other_end) {
    return start < other_end && other_start < end;
}

TEST(CodeGeneratorBuffer, MainLinesFollowOneAnotherWithTheirRecordsAndColdCodeApart) {
    code_generator_init();
    tcg_region_reset_all();
    const TranslationBlock* first = compile_block();
    const TranslationBlock* second = compile_block();
    ASSERT_TRUE(first && second);
    const auto main_end = uintptr_t(first->host_code) + first->host_size;
    EXPECT_EQ(uintptr_t(second->host_code), (main_end + 15) / 16 * 16) << "nothing between the two main lines";
    for (const TranslationBlock* tb : {first, second}) {
        const auto record = uintptr_t(tcg_splitwx_to_rx(tb));
        EXPECT_GT(record, uintptr_t(second->host_code) + second->host_size);
        EXPECT_GE(uintptr_t(tb->cold_code), record + tb_record_size(CF_PARALLEL));
        EXPECT_EQ(uintptr_t(tb->cold_code) % 64, 0u) << "the cold code shares no line with the record it follows";
    }
    EXPECT_GT(uintptr_t(second->cold_code), uintptr_t(first->cold_code) + first->cold_size);
}

// Enough blocks to use several cold chunks: every block still runs both of its ways, and no block's record or cold
// code lies in another's main line.
TEST(CodeGeneratorBuffer, BlocksOverSeveralColdChunksRunAndKeepApart) {
    code_generator_init();
    tcg_region_reset_all();
    TCGContext* s = tcg_ctx;
    std::vector<const TranslationBlock*> blocks;
    std::vector<const uint8_t*> chunks{s->cold_chunk};
    while (chunks.size() < 4) {
        const TranslationBlock* tb = compile_block();
        ASSERT_NE(tb, nullptr) << "the buffer filled after " << blocks.size() << " blocks";
        blocks.push_back(tb);
        if (s->cold_chunk != chunks.back()) {
            EXPECT_LT(s->cold_chunk, chunks.back()) << "chunks are taken downwards";
            chunks.push_back(s->cold_chunk);
        }
    }
    const auto main_lines_end = uintptr_t(blocks.back()->host_code) + blocks.back()->host_size;
    for (const TranslationBlock* tb : blocks) {
        const auto record = uintptr_t(tcg_splitwx_to_rx(tb));
        ASSERT_GE(record, uintptr_t(tcg_splitwx_to_rx(s->cold_chunk)));
        ASSERT_FALSE(overlaps(record, uintptr_t(tb->cold_code) + tb->cold_size, uintptr_t(blocks.front()->host_code),
                              main_lines_end));
        ASSERT_EQ(run(tb, 0), 2u);
        ASSERT_EQ(run(tb, 1), 3u);
    }
    // The region fills once its main lines reach the lowest chunk, and the next allocation finds nothing.
    const size_t before = tcg_code_size();
    EXPECT_GT(before, size_t(main_lines_end - uintptr_t(blocks.front()->host_code)));
    while (compile_block()) {
    }
    EXPECT_LE(s->code_gen_ptr.load(), s->cold_chunk);
    EXPECT_GT(tcg_code_size(), before);
    tcg_region_reset_all();
}

// A writer that is half way through a huge page has the next one faulted in for it, on another thread: the main
// lines the page above theirs, the cold chunks the page below theirs.
constexpr size_t HUGE_PAGE = 2 << 20;

uint8_t* huge_page_of(const void* address) {
    return reinterpret_cast<uint8_t*>(uintptr_t(address) / HUGE_PAGE * HUGE_PAGE);
}

size_t resident_pages(uint8_t* page) {
    const size_t host_page = size_t(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> present(HUGE_PAGE / host_page);
    EXPECT_EQ(mincore(page, HUGE_PAGE, present.data()), 0);
    return size_t(std::count_if(present.begin(), present.end(), [](unsigned char bits) { return bits & 1; }));
}

/// Waits for the prefaulting thread, as long as a loaded machine may keep it from running.
bool becomes_resident(uint8_t* page) {
    const size_t all = HUGE_PAGE / size_t(sysconf(_SC_PAGESIZE));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (resident_pages(page) != all) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/// From an emptied buffer, the writers of the test's context up to half of their first huge pages: the page beyond
/// each, dropped first, is back before its writer gets there.
void expect_pages_ahead_faulted_in() {
    TCGContext* s = tcg_ctx;
    uint8_t* main_page = huge_page_of(s->code_gen_ptr.load());
    uint8_t* cold_page = huge_page_of(s->cold_chunk);
    ASSERT_LT(main_page + 2 * HUGE_PAGE, cold_page - HUGE_PAGE) << "the buffer keeps the two pages ahead apart";
    // Nothing is written beyond the writers: dropping those pages loses nothing. A request from before (filling the
    // buffer asked for every page, and emptying it asks again) that the other thread, on a busy host, serves only
    // now would fault a dropped page straight back in: those are all served first.
    tcg_region_prefault_wait();
    for (uint8_t* ahead : {main_page + HUGE_PAGE, cold_page - HUGE_PAGE}) {
        ASSERT_EQ(madvise(ahead, HUGE_PAGE, MADV_DONTNEED), 0);
        ASSERT_EQ(resident_pages(ahead), 0u);
    }
    // Emptying the buffer may itself ask for a page ahead (the cold chunks' first one, where the region ends off a
    // huge page), which the other thread may have faulted in before the page was dropped: the buffer is emptied
    // again, so that every request the check waits for comes after the drop.
    tcg_region_reset_all();
    ASSERT_EQ(huge_page_of(s->code_gen_ptr.load()), main_page);
    ASSERT_EQ(huge_page_of(s->cold_chunk), cold_page);
    // Each writer is checked where it passes half of its page, while the other may still be short of its own.
    const TranslationBlock* tb = nullptr;
    bool main_checked = false;
    bool cold_checked = false;
    while (!main_checked || !cold_checked) {
        tb = compile_block();
        ASSERT_NE(tb, nullptr);
        if (!main_checked &&
            static_cast<const uint8_t*>(tcg_splitwx_to_rw(tb->host_code)) >= main_page + HUGE_PAGE / 2) {
            main_checked = true;
            ASSERT_LT(s->code_gen_ptr.load(), main_page + HUGE_PAGE);
            EXPECT_TRUE(becomes_resident(main_page + HUGE_PAGE)) << "the page above the main lines";
        }
        if (!cold_checked && s->cold_chunk < cold_page + HUGE_PAGE / 2) {
            cold_checked = true;
            ASSERT_GE(s->cold_chunk, cold_page);
            EXPECT_TRUE(becomes_resident(cold_page - HUGE_PAGE)) << "the page below the cold chunks";
        }
    }
    EXPECT_EQ(run(tb, 0), 2u);
    EXPECT_EQ(run(tb, 1), 3u);
}

TEST(CodeGeneratorBuffer, TheHugePageAheadOfEachWriterIsFaultedInBeforeItGetsThere) {
    code_generator_init();
    tcg_region_reset_all();
    expect_pages_ahead_faulted_in();
    // Once the buffer has filled and been emptied, the writers start again from their first pages, and so do the
    // requests ahead of them.
    while (compile_block()) {
    }
    tcg_region_reset_all();
    expect_pages_ahead_faulted_in();
    tcg_region_reset_all();
}

// A block whose side exits each store many globals has more of its main line after its last op than the margin
// beyond the high-water mark. Where it comes to the end of the main lines, what it leaves at the start of the cold
// chunk, the records and cold code of the blocks before it, stays as it was.
constexpr unsigned WIDE_GLOBALS = 8;
constexpr unsigned WIDE_EXITS = 64;

struct WideCell {
    uint64_t in;
    uint64_t out;
    uint64_t globals[WIDE_GLOBALS];
};

TCGv_i64 wide_globals[WIDE_GLOBALS];

[[maybe_unused]] const bool wide_globals_added = code_generator_add_globals([] {
    static const char* const names[WIDE_GLOBALS] = {"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7"};
    for (unsigned i = 0; i < WIDE_GLOBALS; i++) {
        wide_globals[i] = tcg_global_mem_new_i64(cpu_env, offsetof(WideCell, globals) + 8 * i, names[i]);
    }
});

/// Sets global i to `in` + i, held in a register, then before each way out where `in` is 1 to WIDE_EXITS adds 1 to
/// one of them: each way out, which stores 3 in `out`, stores them all. Without one, the block stores 2. Null when
/// the buffer is full.
TranslationBlock* compile_wide_block() {
    for (;;) {
        TranslationBlock* tb = code_generator_start_block();
        if (!tb) {
            return nullptr;
        }
        TCGv_i64 in = tcg_temp_new_i64();
        tcg_gen_ld_i64(in, cpu_env, offsetof(WideCell, in));
        for (unsigned i = 0; i < WIDE_GLOBALS; i++) {
            tcg_gen_addi_i64(wide_globals[i], in, int64_t(i));
        }
        TCGLabel* side_exit = gen_new_label();
        side_exit->leaves_block = true;
        for (unsigned k = 1; k <= WIDE_EXITS; k++) {
            tcg_gen_brcond_i64(TCG_COND_EQ, in, tcg_constant_i64(int64_t(k)), side_exit);
            tcg_gen_addi_i64(wide_globals[k % WIDE_GLOBALS], wide_globals[k % WIDE_GLOBALS], 1);
        }
        tcg_gen_st_i64(tcg_constant_i64(2), cpu_env, offsetof(WideCell, out));
        tcg_gen_exit_tb(nullptr, 0);
        gen_set_label(side_exit);
        tcg_gen_st_i64(tcg_constant_i64(3), cpu_env, offsetof(WideCell, out));
        tcg_gen_exit_tb(nullptr, 0);
        const int size = code_generator_finish_block(tb);
        if (size == TCG_BUFFER_FULL) {
            continue;
        }
        EXPECT_GT(size, 0);
        return tb;
    }
}

/// What a block's record said once it was made.
struct Placed {
    const TranslationBlock* tb;
    bool wide;
    const uint8_t* host_code;
    size_t host_size;
    const uint8_t* cold_code;
    uint32_t cold_size;
};

TEST(CodeGeneratorBuffer, SideExitsAtTheEndOfTheMainLinesLeaveTheColdChunkAlone) {
    code_generator_init();
    tcg_region_reset_all();
    TCGContext* s = tcg_ctx;
    std::vector<Placed> blocks;
    const auto place = [&blocks](const TranslationBlock* tb, bool wide) {
        blocks.push_back({tb, wide, tb->host_code, tb->host_size, tb->cold_code, tb->cold_size});
    };
    const TranslationBlock* first = compile_wide_block();
    ASSERT_NE(first, nullptr);
    place(first, true);
    const size_t wide_size = first->host_size;
    ASSERT_GT(wide_size, 2 * 1024u) << "the side exits' stores are what goes past the margin";

    // Wide blocks, then narrow ones, bring the main lines to where a wide block's code before its stubs fits below
    // the high-water mark, and its stubs go on past the margin.
    for (;;) {
        const auto code = (uintptr_t(s->code_gen_ptr.load()) + 15) / 16 * 16;
        const size_t room = uintptr_t(s->code_gen_highwater) - code;
        if (room <= wide_size / 2) {
            break;
        }
        // The records of the blocks still to come must fit in the cold chunk, or the main lines stop with it full
        // short of their high-water mark. Where they would take under half a chunk but more than this one has left,
        // narrow blocks use it up, so that the next one is taken while the main lines leave room for it.
        const size_t chunk = size_t(s->cold_gen_highwater - s->cold_chunk);
        const size_t left = size_t(s->cold_gen_highwater - s->cold_gen_ptr.load());
        const size_t records = (room / wide_size + 16) * tb_record_size(CF_PARALLEL);
        if (records < chunk / 2 && left < records) {
            for (const uint8_t* full = s->cold_chunk; s->cold_chunk == full;) {
                const TranslationBlock* tb = compile_block();
                ASSERT_NE(tb, nullptr) << "the buffer filled after " << blocks.size() << " blocks";
                place(tb, false);
            }
            continue;
        }
        const bool wide = room > 2 * wide_size;
        const TranslationBlock* tb = wide ? compile_wide_block() : compile_block();
        ASSERT_NE(tb, nullptr) << "the buffer filled after " << blocks.size() << " blocks";
        place(tb, wide);
    }
    while (const TranslationBlock* tb = compile_wide_block()) {
        place(tb, true);
    }

    for (const Placed& placed : blocks) {
        const TranslationBlock* tb = placed.tb;
        const auto index = &placed - blocks.data();
        ASSERT_EQ(tb->host_code, placed.host_code) << "block " << index;
        ASSERT_EQ(tb->host_size, placed.host_size) << "block " << index;
        ASSERT_EQ(tb->cold_code, placed.cold_code) << "block " << index;
        ASSERT_EQ(tb->cold_size, placed.cold_size) << "block " << index;
        if (!placed.wide) {
            ASSERT_EQ(run(tb, 0), 2u);
            ASSERT_EQ(run(tb, 1), 3u);
            continue;
        }
        for (uint64_t in : {uint64_t{0}, uint64_t{1}, uint64_t{WIDE_EXITS}}) {
            WideCell cell{in, 0, {}};
            ASSERT_EQ(tcg_tb_exec(&cell, tb->host_code), 0u);
            ASSERT_EQ(cell.out, in ? 3u : 2u) << "block " << index << " in " << in;
            for (unsigned i = 0; i < WIDE_GLOBALS; i++) {
                uint64_t expected = in + i;
                for (unsigned k = 1; k < (in ? in : WIDE_EXITS + 1); k++) {
                    expected += k % WIDE_GLOBALS == i;
                }
                ASSERT_EQ(cell.globals[i], expected);
            }
        }
    }
    tcg_region_reset_all();
}

}  // namespace
}  // namespace zova
