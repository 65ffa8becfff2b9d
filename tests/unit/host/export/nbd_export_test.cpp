// The NBD export and the context of its node: the export follows the node that it serves from thread to thread,
// also when a job has put another node under it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/util/error.h"
#include "host/block/core/block.h"
#include "host/export/export.h"
#include "host/nbd/server.h"
#include "schema/block_export.h"
#include "schema/sockets.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

class NbdExportTest : public MainLoopTest {
public:
    NbdExportTest() {
        disk_.data.resize(1 << 20);
        next_disk_.data.resize(1 << 20);
        mem_disk_current = &disk_;
        node_ = bdrv_new_open_driver(&mem_disk_driver, "nbd-disk", BDRV_O_RDWR, &error_abort);
        mem_disk_current = &next_disk_;
        next_ = bdrv_new_open_driver(&mem_disk_driver, "nbd-next", BDRV_O_RDWR, &error_abort);
        const std::string socket_name = "zova-nbd-export-test-" + std::to_string(getpid());
        nbd_server_start({.type = SOCKET_ADDRESS_TYPE_UNIX, .u = UnixSocketAddress{socket_name, true, true}}, nullptr,
                         nullptr, 0, &error_abort);
        BlockExportOptions opts;
        opts.type = BLOCK_EXPORT_TYPE_NBD;
        opts.id = "exp";
        opts.node_name = "nbd-disk";
        opts.writable = true;
        opts.u = BlockExportOptionsNbd{};
        exp_ = blk_exp_add(opts, &error_abort);
    }
    ~NbdExportTest() override {
        blk_exp_request_shutdown(exp_);
        run_until([] { return !blk_exp_lookup("exp"); });
        zmp_nbd_server_stop(&error_abort);
        bdrv_unref(next_);
        bdrv_unref(node_);
    }

    /// Moves `bs`, which is in `from`, and what is attached to it, into `to`.
    static void move(BlockNode* bs, AioContext* from, AioContext* to) {
        AioContextGuard guard(from);
        ASSERT_EQ(bdrv_try_change_aio_context(bs, to, nullptr, &error_abort), 0);
    }

    MemDisk disk_;
    MemDisk next_disk_;
    BlockNode* node_ = nullptr;
    BlockNode* next_ = nullptr;
    BlockExport* exp_ = nullptr;
};

TEST_F(NbdExportTest, TheExportFollowsItsNodeAndTheNodeThatReplacedIt) {
    LoopThread thread;
    AioContext* main_ctx = zova_get_aio_context();
    move(node_, main_ctx, thread.ctx());
    EXPECT_EQ(exp_->ctx, thread.ctx());
    move(node_, thread.ctx(), main_ctx);
    EXPECT_EQ(exp_->ctx, main_ctx);
    // As a mirror's completion does: the export's requests go to the new node from now on.
    ASSERT_EQ(bdrv_replace_node(node_, next_, &error_abort), 0);
    move(next_, main_ctx, thread.ctx());
    EXPECT_EQ(exp_->ctx, thread.ctx());
    // The old node is no longer the export's.
    move(node_, main_ctx, thread.ctx());
    move(node_, thread.ctx(), main_ctx);
    EXPECT_EQ(exp_->ctx, thread.ctx());
    move(next_, thread.ctx(), main_ctx);
    EXPECT_EQ(exp_->ctx, main_ctx);
}

}  // namespace
}  // namespace zova
