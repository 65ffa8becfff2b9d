// The messages of the return path as the source reads them, the stream commands as the destination dispatches
// them, the queue of pages that the destination asks for, the received bitmaps of recovery, and the free page hints
// that take pages out of the dirty bitmap.

#include <gtest/gtest.h>
#include <sched.h>

#include <cstring>
#include <optional>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/bitmap.h"
#include "base/util/error.h"
#include "base/vmstate/precopy.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/savevm.h"
#include "base/vmstate/stream.h"
#include "base/zom/object.h"
#include "machine/memory/dirty_log.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/target_page.h"
#include "migration/colo.h"
#include "migration/migration.h"
#include "migration/postcopy_ram.h"
#include "migration/ram_flags.h"
#include "migration/ram_load.h"
#include "migration/stream_commands.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/migration/migration_object.h"
#include "tests/unit/support/running_machine.h"

namespace zova {
namespace {

/// Big-endian bytes of the given widths.
struct Bytes {
    std::vector<uint8_t> data;

    Bytes& be(uint64_t value, int width) {
        for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) {
            data.push_back(uint8_t(value >> shift));
        }
        return *this;
    }
    Bytes& u8(uint8_t value) { return be(value, 1); }
    Bytes& be16(uint16_t value) { return be(value, 2); }
    Bytes& be32(uint32_t value) { return be(value, 4); }
    Bytes& be64(uint64_t value) { return be(value, 8); }
    Bytes& text(const char* value) {
        data.insert(data.end(), value, value + strlen(value));
        return *this;
    }
};

/// A stream that reads `bytes`; closed at the end of the test.
class InputStream {
public:
    explicit InputStream(std::vector<uint8_t> bytes) : channel_(make_ref<MemoryChannel>()) {
        channel_->data = std::move(bytes);
        file_ = zova_file_new_input(channel_);
    }
    InputStream(const InputStream&) = delete;
    ~InputStream() { zova_fclose(file_); }
    ZOVAFile* get() const { return file_; }

private:
    Ref<MemoryChannel> channel_;
    ZOVAFile* file_;
};

class ReturnPathTest : public testing::Test {
protected:
    /// Reads one message; returns whether the return path goes on.
    bool read(const Bytes& message) {
        InputStream rp(message.data);
        done_ = false;
        return source_return_path_process_message(&s_, rp.get(), &done_);
    }

    MigrationState s_;
    bool done_ = false;
};

TEST_F(ReturnPathTest, MalformedMessagesEndTheReturnPathWithAnError) {
    const struct {
        const char* what;
        Bytes message;
    } cases[] = {
        {"type 0", Bytes().be16(0).be16(0)},
        {"type 7", Bytes().be16(7).be16(4).be32(0)},
        {"PONG of 8 bytes", Bytes().be16(MIG_RP_MSG_PONG).be16(8).be64(0)},
        {"REQ_PAGES of 13 bytes", Bytes().be16(MIG_RP_MSG_REQ_PAGES).be16(13).be64(0).be32(0).u8(0)},
        {"a variable length above 512", Bytes().be16(MIG_RP_MSG_RECV_BITMAP).be16(513)},
        {"REQ_PAGES_ID of 12 bytes", Bytes().be16(MIG_RP_MSG_REQ_PAGES_ID).be16(12).be64(0).be32(4096)},
        {"REQ_PAGES_ID whose name overruns it",
         Bytes().be16(MIG_RP_MSG_REQ_PAGES_ID).be16(14).be64(0).be32(4096).u8(2).u8('a')},
        {"a payload cut short", Bytes().be16(MIG_RP_MSG_PONG).be16(4).be16(0)},
        {"a header cut short", Bytes().be16(MIG_RP_MSG_PONG)},
        {"RECV_BITMAP without a name", Bytes().be16(MIG_RP_MSG_RECV_BITMAP).be16(0)},
        {"RESUME_ACK other than 1", Bytes().be16(MIG_RP_MSG_RESUME_ACK).be16(4).be32(2)},
        {"SHUT with an error", Bytes().be16(MIG_RP_MSG_SHUT).be16(4).be32(1)},
    };
    for (const auto& c : cases) {
        s_.rp_error = false;
        EXPECT_FALSE(read(c.message)) << c.what;
        EXPECT_TRUE(s_.rp_error) << c.what;
    }
}

TEST_F(ReturnPathTest, ShutPongAndResumeAck) {
    EXPECT_TRUE(read(Bytes().be16(MIG_RP_MSG_PONG).be16(4).be32(3)));
    EXPECT_FALSE(s_.rp_error);

    EXPECT_FALSE(read(Bytes().be16(MIG_RP_MSG_SHUT).be16(4).be32(0)));
    EXPECT_TRUE(done_);
    EXPECT_FALSE(s_.rp_error);

    // An acknowledgement moves a recovering migration back to postcopy and wakes the thread that waits for it.
    s_.state = int(MIGRATION_STATUS_POSTCOPY_RECOVER);
    EXPECT_TRUE(read(Bytes().be16(MIG_RP_MSG_RESUME_ACK).be16(4).be32(1)));
    EXPECT_EQ(s_.state, int(MIGRATION_STATUS_POSTCOPY_ACTIVE));
    EXPECT_EQ(zova_sem_wait_timeout(&s_.rp_sem, 0), 0);
}

/// A process with the migration state and one RAM block of 64 pages, "test.ram".
class MigrationTest : public MainLoopTest {
protected:
    static constexpr uint64_t PAGES = 64;

    void SetUp() override {
        // 4 KiB, as Linux and the host use.
        set_preferred_target_page_bits(12);
        finalize_target_page_bits();
        // The migration state is the process's, made once as at start-up; TearDown puts back what tests change.
        migration_object_made();
        mis_ = migration_incoming_get_current();
        LocalError err;
        ASSERT_TRUE(memory_region_init_ram_migratable(&ram_, nullptr, "test.ram", PAGES * TARGET_PAGE_SIZE, err.out()))
            << err.message();
        block_ = ram_block_find_by_id("test.ram");
        ASSERT_NE(block_, nullptr);
    }

    // The region and its block go, so that the next test makes "test.ram" afresh.
    void TearDown() override {
        migrate_get_current()->state = int(MIGRATION_STATUS_NONE);
        postcopy_incoming_state_set(POSTCOPY_INCOMING_NONE);
        mis_->assembly_pages.clear();
        mis_->page_requested.clear();
        mis_->page_requested_count = 0;
        mis_->last_requested_block.clear();
        object_unparent(&ram_);
        rcu_drain_callbacks();
    }

    /// Loads one command, after its type byte; the return path, if asked for, goes to `rp_`.
    int command(const Bytes& bytes, bool with_return_path = false) {
        InputStream in(bytes.data);
        if (with_return_path) {
            mis_->to_src_file = zova_file_new_output(rp_);
        }
        const int ret = loadvm_process_command(in.get());
        if (mis_->to_src_file) {
            zova_fclose(std::exchange(mis_->to_src_file, nullptr));
        }
        return ret;
    }

    /// The sending side of the "ram" section, from its setup to its clean-up, writing to a stream of its own.
    class RamSection {
    public:
        RamSection() : entry_(savevm_find_entry("ram", 0)), out_(zova_file_new_output(channel_)) {
            EXPECT_NE(entry_, nullptr);
            EXPECT_EQ(entry_->ops->save_setup(entry_->opaque, out_), 0);
        }
        RamSection(const RamSection&) = delete;
        ~RamSection() {
            entry_->ops->save_cleanup(entry_->opaque);
            zova_fclose(out_);
        }
        int iterate() { return entry_->ops->save_live_iterate(entry_->opaque, out_); }

    private:
        // The passes run while the guest does: the clean-up of a machine that stands still leaves the dirty log on
        // until it runs again, and the cases that follow would find it on.
        const RunningMachine running_;
        SaveStateEntry* entry_;
        Ref<MemoryChannel> channel_ = make_ref<MemoryChannel>();
        ZOVAFile* out_;
    };

    MigrationIncomingState* mis_ = nullptr;
    MemoryRegion ram_;
    RAMBlock* block_ = nullptr;
    Ref<MemoryChannel> rp_ = make_ref<MemoryChannel>();
};

TEST_F(MigrationTest, CommandsWithBadCodesOrLengthsAreRefused) {
    EXPECT_EQ(command(Bytes().be16(MIG_CMD_PING).be16(8).be64(1)), -ERANGE);
    EXPECT_EQ(command(Bytes().be16(MIG_CMD_INVALID).be16(0)), -EINVAL);
    EXPECT_EQ(command(Bytes().be16(12).be16(0)), -EINVAL);
    EXPECT_EQ(command(Bytes().be16(MIG_CMD_PING).be16(4).be32(1)), -1) << "a ping needs a return path";
    // Postcopy commands in the wrong postcopy state.
    EXPECT_EQ(command(Bytes().be16(MIG_CMD_POSTCOPY_RUN).be16(0)), -1);
    EXPECT_EQ(command(Bytes().be16(MIG_CMD_POSTCOPY_RAM_DISCARD).be16(39)), -1);
    // A resume that comes when no recovery runs is reported and ignored.
    EXPECT_EQ(command(Bytes().be16(MIG_CMD_POSTCOPY_RESUME).be16(0)), 0);
    // A bitmap request whose length disagrees with its name.
    EXPECT_EQ(command(Bytes().be16(MIG_CMD_RECV_BITMAP).be16(3).u8(8).text("test.ram")), -EINVAL);
    EXPECT_EQ(command(Bytes().be16(MIG_CMD_RECV_BITMAP).be16(4).u8(3).text("nop")), -EINVAL);
}

TEST_F(MigrationTest, APackagedPingIsAnsweredOnTheReturnPath) {
    Bytes inner;
    inner.u8(ZOVA_VM_COMMAND).be16(MIG_CMD_PING).be16(4).be32(0x12345678).u8(ZOVA_VM_EOF);
    Bytes outer;
    outer.be16(MIG_CMD_PACKAGED).be16(4).be32(uint32_t(inner.data.size()));
    outer.data.insert(outer.data.end(), inner.data.begin(), inner.data.end());
    EXPECT_EQ(command(outer, true), 0);
    EXPECT_EQ(rp_->data, Bytes().be16(MIG_RP_MSG_PONG).be16(4).be32(0x12345678).data);

    // A package whose bytes end early fails.
    Bytes cut;
    cut.be16(MIG_CMD_PACKAGED).be16(4).be32(100).u8(0);
    EXPECT_LT(command(cut), 0);

    // A package inside a package is refused, and the next package is loaded again.
    Bytes nested;
    nested.u8(ZOVA_VM_EOF);
    for (int level = 0; level < 2; ++level) {
        Bytes wrapped;
        wrapped.u8(ZOVA_VM_COMMAND).be16(MIG_CMD_PACKAGED).be16(4).be32(uint32_t(nested.data.size()));
        wrapped.data.insert(wrapped.data.end(), nested.data.begin(), nested.data.end());
        nested = wrapped;
    }
    nested.data.erase(nested.data.begin());
    EXPECT_EQ(command(nested), -EINVAL);
    EXPECT_EQ(command(outer, true), 0);
}

/// The command that carries `inner` as a package, after its type byte; `inner` ends with its own EOF.
Bytes packaged(Bytes inner) {
    inner.u8(ZOVA_VM_EOF);
    Bytes outer;
    outer.be16(MIG_CMD_PACKAGED).be16(4).be32(uint32_t(inner.data.size()));
    outer.data.insert(outer.data.end(), inner.data.begin(), inner.data.end());
    return outer;
}

/// The listen command starts a thread that reads the incoming migration's main stream while the package is loaded
/// from memory. Anywhere else it would read a stream beside its loader, or one that its loader then closes.
TEST_F(MigrationTest, ListeningStartsOnlyInsideThePackageOfAnIncomingMigration) {
    // Postcopy of dirty bitmaps alone, which needs no userfaults: the advice is empty.
    const Bytes listen = Bytes().be16(MIG_CMD_POSTCOPY_LISTEN).be16(0);
    const Bytes listen_packaged = packaged(Bytes().u8(ZOVA_VM_COMMAND).be16(MIG_CMD_POSTCOPY_LISTEN).be16(0));
    struct Case {
        const char* what;
        const Bytes* bytes;
        MigrationStatus incoming;
        PostcopyState postcopy;
        int result;
    };
    const Case cases[] = {
        {"outside a package", &listen, MIGRATION_STATUS_ACTIVE, POSTCOPY_INCOMING_ADVISE, -EINVAL},
        {"in a snapshot's package", &listen_packaged, MIGRATION_STATUS_NONE, POSTCOPY_INCOMING_ADVISE, -EINVAL},
        {"in a COLO checkpoint's package", &listen_packaged, MIGRATION_STATUS_COLO, POSTCOPY_INCOMING_ADVISE, -EINVAL},
        {"before the advice", &listen_packaged, MIGRATION_STATUS_ACTIVE, POSTCOPY_INCOMING_NONE, -1},
    };
    for (const Case& c : cases) {
        mis_->state = int(c.incoming);
        postcopy_incoming_state_set(c.postcopy);
        EXPECT_EQ(command(*c.bytes), c.result) << c.what;
        EXPECT_FALSE(mis_->have_listen_thread) << c.what;
    }
    // Nor does a snapshot's stream prepare for postcopy.
    mis_->state = int(MIGRATION_STATUS_NONE);
    postcopy_incoming_state_set(POSTCOPY_INCOMING_NONE);
    EXPECT_EQ(command(Bytes().be16(MIG_CMD_POSTCOPY_ADVISE).be16(0)), -EINVAL);
    EXPECT_EQ(postcopy_incoming_state_get(), POSTCOPY_INCOMING_NONE);
}

/// A package that starts listening has given the main stream to the listen thread, and its loader reads no more of
/// it. A package that lets the guest run only once its device state is one that the guest can run from, and says
/// so with the run command: else the load fails, the guest stays stopped, and the listen thread, which finds the
/// end of the main stream, leaves the migration to fail instead of completing it.
TEST_F(MigrationTest, APackageThatListensMustRunAGuestThatCanRun) {
    const Bytes listen = Bytes().u8(ZOVA_VM_COMMAND).be16(MIG_CMD_POSTCOPY_LISTEN).be16(0);
    Bytes listen_and_run = listen;
    listen_and_run.u8(ZOVA_VM_COMMAND).be16(MIG_CMD_POSTCOPY_RUN).be16(0);
    struct Case {
        const char* what;
        const Bytes* package;
        int (*state_loaded)();
        int result;
    };
    const Case cases[] = {
        {"a package without the run command", &listen, [] { return 0; }, -EINVAL},
        {"a state that a vCPU cannot run from", &listen_and_run, [] { return -EINVAL; }, -EINVAL},
        {"a sound package", &listen_and_run, [] { return 0; }, LOADVM_QUIT},
    };
    const auto checks = savevm_hooks.state_loaded;
    for (const Case& c : cases) {
        const Ref<MemoryChannel> main_stream = make_ref<MemoryChannel>();
        main_stream->data = {ZOVA_VM_EOF};
        mis_->from_src_file = zova_file_new_input(main_stream);
        mis_->state = int(MIGRATION_STATUS_ACTIVE);
        postcopy_incoming_state_set(POSTCOPY_INCOMING_ADVISE);
        savevm_hooks.state_loaded = c.state_loaded;
        EXPECT_EQ(command(packaged(*c.package)), c.result) << c.what;
        savevm_hooks.state_loaded = checks;
        EXPECT_EQ(mis_->run_bh != nullptr, c.result == LOADVM_QUIT) << c.what << ": the guest is to run";

        // The load of the main thread is over, and the listen thread finishes its part.
        zova_event_set(&mis_->main_thread_load_event);
        {
            BigUnlockGuard unlocked;
            while (mis_->have_listen_thread) {
                sched_yield();
            }
        }
        if (c.result == LOADVM_QUIT) {
            EXPECT_EQ(mis_->state, int(MIGRATION_STATUS_COMPLETED)) << c.what;
            EXPECT_EQ(mis_->from_src_file, nullptr) << c.what;
            mis_->run_bh.reset();
        } else {
            EXPECT_EQ(mis_->state, int(MIGRATION_STATUS_POSTCOPY_ACTIVE)) << c.what;
            EXPECT_NE(postcopy_incoming_state_get(), POSTCOPY_INCOMING_RUNNING) << c.what;
            // The failed load closes the stream as the process ends.
            zova_fclose(std::exchange(mis_->from_src_file, nullptr));
            zova_event_reset(&mis_->main_thread_load_event);
        }
    }
    mis_->state = int(MIGRATION_STATUS_NONE);
}

/// A recovery with a channel of urgent pages resumes whether that channel has come yet or not, and the channel that
/// comes after the resume wakes its loader.
TEST_F(MigrationTest, ARecoveryResumesBeforeItsChannelOfUrgentPagesComes) {
    bool& preempt = migrate_get_current()->capabilities[int(MIGRATION_CAPABILITY_POSTCOPY_PREEMPT)];
    preempt = true;
    mis_->state = int(MIGRATION_STATUS_POSTCOPY_RECOVER);
    ASSERT_EQ(mis_->postcopy_zovafile_dst, nullptr);
    EXPECT_EQ(command(Bytes().be16(MIG_CMD_POSTCOPY_RESUME).be16(0), true), 0);
    EXPECT_EQ(mis_->state, int(MIGRATION_STATUS_POSTCOPY_ACTIVE));
    EXPECT_EQ(rp_->data, Bytes().be16(MIG_RP_MSG_RESUME_ACK).be16(4).be32(1).data);
    EXPECT_EQ(mis_->postcopy_pause_sem_fast_load.count, 1u);

    postcopy_preempt_new_channel(mis_, zova_file_new_input(make_ref<MemoryChannel>()));
    EXPECT_EQ(mis_->postcopy_pause_sem_fast_load.count, 2u);

    zova_fclose(std::exchange(mis_->postcopy_zovafile_dst, nullptr));
    mis_->postcopy_pause_sem_fast_load.count = 0;
    mis_->postcopy_pause_sem_fault.count = 0;
    mis_->state = int(MIGRATION_STATUS_NONE);
    preempt = false;
}

TEST_F(MigrationTest, DiscardCommandsAreCheckedBeforeAnythingIsDropped) {
    postcopy_incoming_state_set(POSTCOPY_INCOMING_DISCARD);
    block_->receivedmap.assign(bitmap_words(PAGES), ~uint64_t{0});
    const auto discard = [](uint16_t length, uint64_t start, uint64_t size) {
        return Bytes()
            .be16(MIG_CMD_POSTCOPY_RAM_DISCARD)
            .be16(length)
            .u8(0)
            .u8(8)
            .text("test.ram")
            .u8(0)
            .be64(start)
            .be64(size);
    };
    // The payload must be whole ranges after the name.
    EXPECT_EQ(command(discard(3 + 8 + 16 + 1, 0, TARGET_PAGE_SIZE)), -1);
    // A range that leaves the block, also by wrapping round, touches no bit.
    EXPECT_EQ(command(discard(3 + 8 + 16, (PAGES - 1) * TARGET_PAGE_SIZE, 2 * TARGET_PAGE_SIZE)), -1);
    EXPECT_EQ(command(discard(3 + 8 + 16, TARGET_PAGE_SIZE, ~uint64_t{0} - 0xfff)), -1);
    EXPECT_EQ(block_->receivedmap[0], ~uint64_t{0});
    // A good one forgets that its pages arrived. It comes in the block's host pages, which hold one target page or
    // more, whatever target page size the process settled on.
    const uint64_t unit = block_->page_size;
    const uint64_t per_unit = unit / TARGET_PAGE_SIZE;
    EXPECT_EQ(command(discard(3 + 8 + 16, 2 * unit, 3 * unit)), 0);
    EXPECT_EQ(block_->receivedmap[0], ~(((uint64_t{1} << (3 * per_unit)) - 1) << (2 * per_unit)));
}

TEST_F(MigrationTest, PageRequestsAreQueuedOnlyInsideTheBlock) {
    RamSection ram;
    const uint64_t length = PAGES * TARGET_PAGE_SIZE;
    const struct {
        const char* name;
        uint64_t start;
        uint64_t len;
        int expected;
    } cases[] = {
        {"test.ram", 0, TARGET_PAGE_SIZE, 0},
        {nullptr, length - TARGET_PAGE_SIZE, TARGET_PAGE_SIZE, 0},  // the block of the last request
        {"test.ram", length - TARGET_PAGE_SIZE, 2 * TARGET_PAGE_SIZE, -1},
        {"test.ram", ~uint64_t{0} - TARGET_PAGE_SIZE + 1, 2 * TARGET_PAGE_SIZE, -1},  // wraps round
        {"test.ram", length, TARGET_PAGE_SIZE, -1},
        {"test.ram", 0, 0, -1},
        {"other.ram", 0, TARGET_PAGE_SIZE, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ram_save_queue_pages(c.name, c.start, c.len), c.expected) << c.start << " " << c.len;
    }
}

TEST_F(MigrationTest, AQueuedPageRequestKeepsItsBlockWhenTheOwnerGoes) {
    Object* owner = object_new(TYPE_CONTAINER);
    MemoryRegion ram;
    LocalError err;
    ASSERT_TRUE(memory_region_init_ram_migratable(&ram, owner, "owned.ram", 4 * TARGET_PAGE_SIZE, err.out()))
        << err.message();
    RamSection section;
    ASSERT_EQ(ram_save_queue_pages("owned.ram", 0, 2 * TARGET_PAGE_SIZE), 0);
    // The owner goes, as an unplugged device does, while the request waits.
    object_unref(owner);
    rcu_drain_callbacks();
    RAMBlock* block = nullptr;
    {
        RcuReadGuard rcu;
        block = ram_block_find_by_id("owned.ram");
    }
    ASSERT_NE(block, nullptr) << "the request holds the block";
    // A request without a name is for the block of the last one, found again by its name.
    ASSERT_EQ(ram_save_queue_pages(nullptr, 3 * TARGET_PAGE_SIZE, TARGET_PAGE_SIZE), 0);

    // Sending the urgent pages lets go of the requests, and the block goes once the main loop has dropped them.
    EXPECT_GE(section.iterate(), 0);
    run_until([] {
        rcu_drain_callbacks();
        RcuReadGuard rcu;
        return ram_block_find_by_id("owned.ram") == nullptr;
    });
    rcu_drain_callbacks();
    EXPECT_EQ(ram_save_queue_pages(nullptr, 0, TARGET_PAGE_SIZE), -1) << "the last block is gone";
}

TEST_F(MigrationTest, RequestsLeftInTheQueueAreDroppedWithTheirReferences) {
    Object* owner = object_new(TYPE_CONTAINER);
    MemoryRegion ram;
    LocalError err;
    ASSERT_TRUE(memory_region_init_ram_migratable(&ram, owner, "owned.ram", 4 * TARGET_PAGE_SIZE, err.out()))
        << err.message();
    {
        RamSection section;
        ASSERT_EQ(ram_save_queue_pages("owned.ram", 0, TARGET_PAGE_SIZE), 0);
        object_unref(owner);
    }
    run_until([] {
        rcu_drain_callbacks();
        RcuReadGuard rcu;
        return ram_block_find_by_id("owned.ram") == nullptr;
    });
    rcu_drain_callbacks();
}

TEST_F(MigrationTest, DestinationAsksOnceForAPageThatHasNotCome) {
    block_->receivedmap.assign(bitmap_words(PAGES), 0);
    mis_->to_src_file = zova_file_new_output(rp_);
    uint8_t* host = block_->host;
    EXPECT_EQ(migrate_send_rp_req_pages(mis_, block_, 0, uint64_t(uintptr_t(host))), 0);
    // The same page again, from another vCPU, is still only counted once; the block is named only the first time.
    EXPECT_EQ(migrate_send_rp_req_pages(mis_, block_, 0, uint64_t(uintptr_t(host + 8))), 0);
    EXPECT_EQ(mis_->page_requested_count, 1);
    // A page that has arrived is not asked for.
    ramblock_recv_bitmap_set_range(block_, host + TARGET_PAGE_SIZE, 1);
    EXPECT_EQ(migrate_send_rp_req_pages(mis_, block_, TARGET_PAGE_SIZE, uint64_t(uintptr_t(host + TARGET_PAGE_SIZE))),
              0);
    EXPECT_EQ(mis_->page_requested_count, 1);
    zova_fclose(std::exchange(mis_->to_src_file, nullptr));

    Bytes expected;
    expected.be16(MIG_RP_MSG_REQ_PAGES_ID)
        .be16(13 + 8)
        .be64(0)
        .be32(uint32_t(block_->page_size))
        .u8(8)
        .text("test.ram");
    expected.be16(MIG_RP_MSG_REQ_PAGES).be16(12).be64(0).be32(uint32_t(block_->page_size));
    EXPECT_EQ(rp_->data, expected.data);
}

TEST_F(MigrationTest, APageRequestNamesABlockMadeWhereTheLastOneWas) {
    mis_->to_src_file = zova_file_new_output(rp_);
    // Two blocks in turn in the same storage, as when one is freed and the next allocation reuses its address.
    std::optional<RAMBlock> slot;
    const auto request = [&](const char* name, uint64_t start) {
        slot.reset();
        slot.emplace();
        slot->idstr = name;
        slot->page_size = TARGET_PAGE_SIZE;
        return migrate_send_rp_message_req_pages(mis_, &*slot, start);
    };
    EXPECT_EQ(request("first.ram", 0), 0);
    EXPECT_EQ(request("first.ram", TARGET_PAGE_SIZE), 0) << "the same name needs no naming again";
    EXPECT_EQ(request("second.ram", 2 * TARGET_PAGE_SIZE), 0);
    slot.reset();
    zova_fclose(std::exchange(mis_->to_src_file, nullptr));

    Bytes expected;
    expected.be16(MIG_RP_MSG_REQ_PAGES_ID).be16(13 + 9).be64(0).be32(TARGET_PAGE_SIZE).u8(9).text("first.ram");
    expected.be16(MIG_RP_MSG_REQ_PAGES).be16(12).be64(TARGET_PAGE_SIZE).be32(TARGET_PAGE_SIZE);
    expected.be16(MIG_RP_MSG_REQ_PAGES_ID)
        .be16(13 + 10)
        .be64(2 * TARGET_PAGE_SIZE)
        .be32(TARGET_PAGE_SIZE)
        .u8(10)
        .text("second.ram");
    EXPECT_EQ(rp_->data, expected.data);
}

TEST_F(MigrationTest, ReceivedBitmapsTravelWholeAndAreChecked) {
    // 64 pages: 8 bytes of bitmap, as 64-bit little-endian words, then the end mark.
    block_->postcopy_len = block_->used_length;
    block_->receivedmap.assign(1, 0x8000000000000005ULL);
    auto channel = make_ref<MemoryChannel>();
    ZOVAFile* out = zova_file_new_output(channel);
    EXPECT_EQ(ramblock_recv_bitmap_send(out, "test.ram"), 8 + 8);
    EXPECT_EQ(ramblock_recv_bitmap_send(out, "other.ram"), -1);
    zova_fclose(out);
    EXPECT_EQ(channel->data, Bytes().be64(8).u8(5).be(0, 6).u8(0x80).be64(0x0123456789ABCDEFULL).data);

    MigrationState* s = migrate_get_current();
    const auto reload = [&](std::vector<uint8_t> bytes) {
        InputStream in(std::move(bytes));
        s->from_dst_file = in.get();
        const int ret = ram_dirty_bitmap_reload(s, block_);
        s->from_dst_file = nullptr;
        return ret;
    };
    EXPECT_EQ(reload(channel->data), -EINVAL) << "only during recovery";
    s->state = int(MIGRATION_STATUS_POSTCOPY_RECOVER);
    // Each reload answers one request, made on the main stream.
    auto requests = make_ref<MemoryChannel>();
    s->to_dst_file = zova_file_new_output(requests);
    const auto request = [&] { ram_dirty_bitmap_request(s, block_); };
    EXPECT_EQ(reload(channel->data), -EINVAL) << "a bitmap not asked for";
    std::vector<uint8_t> bad_mark = channel->data;
    bad_mark.back() ^= 1;
    request();
    EXPECT_EQ(reload(bad_mark), -EINVAL);
    request();
    EXPECT_EQ(reload(Bytes().be64(16).data), -EINVAL) << "a size for another block";
    request();
    EXPECT_EQ(reload(std::vector<uint8_t>(channel->data.begin(), channel->data.end() - 4)), -EIO);
    request();
    EXPECT_EQ(reload(channel->data), 0);
    EXPECT_EQ(reload(channel->data), -EINVAL) << "a second answer to one request";
    zova_fclose(std::exchange(s->to_dst_file, nullptr));
    EXPECT_FALSE(requests->data.empty());
    // What did not arrive is sent again.
    ASSERT_EQ(block_->dirty_map.size(), 1u);
    EXPECT_EQ(block_->dirty_map[0], ~0x8000000000000005ULL);
}

TEST_F(MigrationTest, ThePostcopyDecoderRefusesWhatItCannotPlace) {
    std::vector<uint8_t> buffer(TARGET_PAGE_SIZE);
    mis_->assembly_pages.assign(1, PostcopyAssemblyPage{});
    mis_->assembly_pages[0].buffer = buffer.data();
    block_->postcopy_len = block_->used_length;
    const auto record = [](uint64_t word) { return Bytes().be64(word).u8(8).text("test.ram"); };
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        // Without the "compress" capability there is nothing to inflate it with.
        {"a compressed page", record(0x100).be32(16)},
        {"a page past the end", record(PAGES * TARGET_PAGE_SIZE | 0x08)},
        {"an unknown block", Bytes().be64(0x08).u8(3).text("nop")},
        {"unknown flags", Bytes().be64(0x200)},
    };
    for (const auto& c : cases) {
        InputStream in(c.bytes.data);
        EXPECT_EQ(ram_load_postcopy(in.get(), RAM_CHANNEL_PRECOPY), -EINVAL) << c.what;
        mis_->assembly_pages[0].pages_received = 0;
    }
    // A channel that has no page to gather into.
    InputStream in(Bytes().be64(0x10).data);
    EXPECT_EQ(ram_load_postcopy(in.get(), RAM_CHANNEL_POSTCOPY), -EINVAL);
}

/// A COLO secondary keeps a copy of guest RAM from the enabling on, also of a block that the stream resizes after it.
TEST_F(MigrationTest, TheColoCopyHoldsEveryPageOfABlockThatGrows) {
    MemoryRegion grows;
    LocalError err;
    ASSERT_TRUE(memory_region_init_ram_resizeable(&grows, nullptr, "test.grows", 4 * TARGET_PAGE_SIZE,
                                                  PAGES * TARGET_PAGE_SIZE, nullptr, err.out()))
        << err.message();
    vmstate_register_ram_region_global(&grows);
    RAMBlock* block = ram_block_find_by_id("test.grows");
    ASSERT_NE(block, nullptr);

    // A stream enables COLO once, and only an incoming migration's stream does.
    const Bytes enable = Bytes().be16(MIG_CMD_ENABLE_COLO).be16(0);
    EXPECT_EQ(command(enable), -EINVAL) << "a snapshot's stream";
    EXPECT_FALSE(migration_incoming_colo_enabled());
    mis_->state = int(MIGRATION_STATUS_ACTIVE);
    ASSERT_EQ(command(enable), 0);
    EXPECT_TRUE(migration_incoming_colo_enabled());
    uint8_t* const copy = block->colo_cache;
    EXPECT_EQ(command(enable), -EINVAL) << "a second copy of guest RAM";
    EXPECT_EQ(block->colo_cache, copy);

    // The list of blocks grows the block to the source's length; a page at its end follows.
    Bytes ram;
    ram.be64((2 * PAGES * TARGET_PAGE_SIZE) | RAM_SAVE_FLAG_MEM_SIZE);
    ram.u8(8).text("test.ram").be64(PAGES * TARGET_PAGE_SIZE);
    ram.u8(10).text("test.grows").be64(PAGES * TARGET_PAGE_SIZE);
    ram.be64(((PAGES - 1) * TARGET_PAGE_SIZE) | RAM_SAVE_FLAG_PAGE).u8(10).text("test.grows");
    ram.data.insert(ram.data.end(), TARGET_PAGE_SIZE, 0x5a);
    ram.be64(RAM_SAVE_FLAG_EOS);
    {
        InputStream in(ram.data);
        EXPECT_EQ(ram_load(nullptr, in.get(), 4), 0);
    }
    EXPECT_EQ(block->used_length, PAGES * TARGET_PAGE_SIZE);
    const uint8_t* cached = colo_cache_from_block_offset(block, (PAGES - 1) * TARGET_PAGE_SIZE, false);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(cached, cached + TARGET_PAGE_SIZE), std::vector<uint8_t>(TARGET_PAGE_SIZE, 0x5a));

    {
        // The copy goes with the dirty log that COLO starts once it runs, which is stopped at once on a running
        // machine.
        const RunningMachine running;
        memory_global_dirty_log_start(GLOBAL_DIRTY_MIGRATION);
        colo_free_ram_cache();
    }
    migration_incoming_disable_colo();
    mis_->state = int(MIGRATION_STATUS_NONE);
    object_unparent(&grows);
}

/// A list of blocks that would resize one after postcopy began discarding fails the load, and the block keeps its
/// length.
TEST_F(MigrationTest, ABlockIsNotResizedOncePostcopyDiscards) {
    MemoryRegion grows;
    LocalError err;
    ASSERT_TRUE(memory_region_init_ram_resizeable(&grows, nullptr, "test.grows", 4 * TARGET_PAGE_SIZE,
                                                  PAGES * TARGET_PAGE_SIZE, nullptr, err.out()))
        << err.message();
    vmstate_register_ram_region_global(&grows);
    RAMBlock* block = ram_block_find_by_id("test.grows");
    ASSERT_NE(block, nullptr);
    Bytes ram;
    ram.be64((8 * TARGET_PAGE_SIZE) | RAM_SAVE_FLAG_MEM_SIZE).u8(10).text("test.grows").be64(8 * TARGET_PAGE_SIZE);
    ram.be64(RAM_SAVE_FLAG_EOS);
    postcopy_incoming_state_set(POSTCOPY_INCOMING_DISCARD);
    {
        InputStream in(ram.data);
        EXPECT_EQ(ram_load(nullptr, in.get(), 4), -EINVAL);
    }
    EXPECT_EQ(block->used_length, 4 * TARGET_PAGE_SIZE);
    object_unparent(&grows);
}

TEST_F(MigrationTest, AFreePageHintTakesOnlyThePagesItCoversWhole) {
    // A page that a hint covers only in part still holds data of the guest's, which must go.
    migrate_get_current()->state = int(MIGRATION_STATUS_ACTIVE);
    uint8_t* host = memory_region_get_ram_ptr(&ram_);
    const uint64_t half = TARGET_PAGE_SIZE / 2;
    const struct {
        uint64_t offset, length;
        std::vector<uint64_t> cleared;
    } cases[] = {
        {1 * TARGET_PAGE_SIZE + half, 2 * TARGET_PAGE_SIZE, {2}},
        {4 * TARGET_PAGE_SIZE, 2 * TARGET_PAGE_SIZE - 1, {4}},
        {8 * TARGET_PAGE_SIZE, 2 * TARGET_PAGE_SIZE, {8, 9}},
        {12 * TARGET_PAGE_SIZE + 1, TARGET_PAGE_SIZE - 2, {}},
        {16 * TARGET_PAGE_SIZE + half, TARGET_PAGE_SIZE, {}},
        {62 * TARGET_PAGE_SIZE - half, 2 * TARGET_PAGE_SIZE + half, {62, 63}},
    };
    for (const auto& c : cases) {
        block_->dirty_map.assign(1, ~uint64_t{0});
        const uint64_t remaining = ram_bytes_remaining();
        zova_guest_free_page_hint(host + c.offset, c.length);
        uint64_t expected = ~uint64_t{0};
        for (const uint64_t page : c.cleared) {
            expected &= ~(uint64_t{1} << page);
        }
        EXPECT_EQ(block_->dirty_map[0], expected) << std::hex << c.offset << "+" << c.length;
        EXPECT_EQ(remaining - ram_bytes_remaining(), c.cleared.size() * TARGET_PAGE_SIZE) << std::hex << c.offset;
    }
}

}  // namespace
}  // namespace zova
