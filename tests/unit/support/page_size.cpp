// The target page is the process's, and is fixed once: a case that let it fall to the smallest size, as making the
// memory map without asking for a size does, would fix it so for every later case of the process, whose TLBs,
// blocks and bounce buffers expect the 4 KiB of the machines that most of them build. Every case therefore runs
// with 4 KiB pages, fixed before the first, whether the process runs one case or all of them, in any order.

#include <gtest/gtest.h>

#include "machine/memory/target_page.h"

namespace zova {
namespace {

class FourKibPages : public testing::Environment {
    void SetUp() override {
        set_preferred_target_page_bits(12);
        finalize_target_page_bits();
    }
};

[[maybe_unused]] testing::Environment* const four_kib_pages = testing::AddGlobalTestEnvironment(new FourKibPages);

}  // namespace
}  // namespace zova
