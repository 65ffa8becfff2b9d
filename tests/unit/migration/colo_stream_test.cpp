// What the secondary of a COLO pair takes from its primary's stream at a checkpoint.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/vmstate/stream.h"
#include "host/io/channel_file.h"
#include "migration/colo.h"
#include "migration/migration.h"

namespace zova {
namespace {

/// A device-state message of the announced size, followed by `sent` bytes of the state.
std::vector<uint8_t> vmstate_message(uint64_t announced, size_t sent) {
    std::vector<uint8_t> bytes(12 + sent, 0x5a);
    store_be<uint32_t>(bytes.data(), uint32_t(COLO_MESSAGE_VMSTATE_SIZE));
    store_be<uint64_t>(bytes.data() + 4, announced);
    return bytes;
}

/// The announced size is the primary's word: the buffer grows as far as the bytes that come, and no further.
TEST(ColoStream, DeviceStateIsTakenAsFarAsItComes) {
    struct Case {
        uint64_t announced;
        size_t sent;
        const char* error;
    } cases[] = {
        {100, 100, ""},
        {3u << 20, 3u << 20, ""},
        {uint64_t(1) << 62, 10, " VMState data, less than expected 4611686018427387904"},
        {uint64_t(40) << 30, 4096, " VMState data, less than expected 42949672960"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.announced);
        const std::vector<uint8_t> stream = vmstate_message(c.announced, c.sent);
        ZIOChannelBuffer* in = zio_channel_buffer_new(stream.size());
        in->data = stream;
        in->usage = stream.size();
        ZOVAFile* f = zova_file_new_input(migration_channel_stream(in));
        ZIOChannelBuffer* state = zio_channel_buffer_new(1u << 20);

        LocalError err;
        EXPECT_EQ(colo_receive_vmstate(f, state, err.out()), !*c.error);
        const std::string message = err.message();
        EXPECT_TRUE(*c.error ? message.starts_with("Got ") && message.ends_with(c.error) : message.empty()) << message;
        if (!*c.error) {
            EXPECT_EQ(state->usage, c.sent);
            EXPECT_EQ(state->offset, 0u);
            EXPECT_EQ(std::vector<uint8_t>(state->data.begin(), state->data.begin() + c.sent),
                      std::vector<uint8_t>(c.sent, 0x5a));
        }
        EXPECT_LE(state->data.size(), 4u << 20);
        zova_fclose(f);
        object_unref(in);
        object_unref(state);
    }
}

}  // namespace
}  // namespace zova
