// The source's reader of the return path: what a destination sends back while it loads, pongs, requests of pages
// by a block's name and by the last one named, the received bitmaps of a postcopy recovery, the acknowledgement of
// a resume and its end. The input is that stream, on a small machine whose "ram" section is set up as an outgoing
// migration sets it up. Its first byte picks the migration's state (bit 0: recovering postcopy, else running
// postcopy) and whether the source has asked for the received bitmap of each RAM block (bit 1); the messages
// follow. Each input runs in a forked child; after its messages the child sends what they asked for, as the
// migration thread does, into a stream of its own.

#include <cstdio>

#include "base/async/rcu.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/stream.h"
#include "host/io/channel_file.h"
#include "machine/memory/ram_block.h"
#include "migration/migration.h"
#include "migration/postcopy_ram.h"
#include "tests/fuzz/forked_runs.h"
#include "tests/fuzz/fuzz_machine.h"
#include "tests/fuzz/fuzz_target.h"

namespace zova::fuzz {
namespace {

/// The "ram" section, set up before the first input.
SaveStateEntry* ram_entry = nullptr;

bool return_path_init(std::string_view) {
    if (!machine_start("-M virt,highmem=off -m 16M")) {
        return false;
    }
    ram_entry = savevm_find_entry("ram", 0);
    if (!ram_entry) {
        fprintf(stderr, "return-path: the machine has no \"ram\" section\n");
        return false;
    }
    MigrationState* s = migrate_get_current();
    // Where the section's set-up, the bitmap requests and the requested pages go; nothing reads it.
    s->to_dst_file = zova_file_new_output(migration_channel_stream(zio_channel_buffer_new(0)));
    if (ram_entry->ops->save_setup(ram_entry->opaque, s->to_dst_file) < 0) {
        fprintf(stderr, "return-path: the \"ram\" section cannot be set up\n");
        return false;
    }
    forked_runs_prepare();
    return true;
}

void read_return_path(std::span<const uint8_t> input) {
    MigrationState* s = migrate_get_current();
    const uint8_t how = input.empty() ? 0 : input[0];
    const std::span<const uint8_t> messages = input.empty() ? input : input.subspan(1);
    s->state = int((how & 1) ? MIGRATION_STATUS_POSTCOPY_RECOVER : MIGRATION_STATUS_POSTCOPY_ACTIVE);
    if (how & 2) {
        RcuReadGuard rcu;
        for (RAMBlock* block : ram_blocks()) {
            if (ram_block_is_migratable(block)) {
                ram_dirty_bitmap_request(s, block);
            }
        }
    }
    ZIOChannelBuffer* channel = zio_channel_buffer_new(messages.size());
    channel->data.assign(messages.begin(), messages.end());
    channel->usage = messages.size();
    s->from_dst_file = zova_file_new_input(migration_channel_stream(channel));
    object_unref(channel);
    bool done = false;
    while (source_return_path_process_message(s, s->from_dst_file, &done)) {
        forked_child_check_heap();
    }
    // The pages asked for go out with the next pass.
    ram_entry->ops->save_live_iterate(ram_entry->opaque, s->to_dst_file);
}

void return_path_run(std::span<const uint8_t> input) { run_forked(read_return_path, input); }

const FuzzTargetRegistration return_path_target{
    {.name = "return-path", .init = return_path_init, .run = return_path_run, .forks = true}};

}  // namespace
}  // namespace zova::fuzz
