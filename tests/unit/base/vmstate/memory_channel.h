// A stream channel over bytes in memory, for tests of saved state.

#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/util/error.h"
#include "base/vmstate/stream.h"

namespace zova {

class MemoryChannel : public StreamChannel {
public:
    bool write_all(std::span<const iovec> buffers, Error** errp) override {
        if (fail_writes) {
            error_set_msg(errp, "the channel refuses writes");
            return false;
        }
        for (const iovec& buffer : buffers) {
            const auto* bytes = static_cast<const uint8_t*>(buffer.iov_base);
            data.insert(data.end(), bytes, bytes + buffer.iov_len);
        }
        return true;
    }

    ssize_t read(std::span<uint8_t> buffer, Error** errp) override {
        ++reads;
        if (position == data.size() && read_failure) {
            error_set_msg(errp, "%s", read_failure);
            return -1;
        }
        const size_t length = std::min(buffer.size(), data.size() - position);
        if (length != 0) {
            memcpy(buffer.data(), data.data() + position, length);
        }
        position += length;
        return ssize_t(length);
    }

    std::vector<uint8_t> data;
    size_t position = 0;
    bool fail_writes = false;
    /// Where set, a read at the end fails with this message instead of ending the stream.
    const char* read_failure = nullptr;
    size_t reads = 0;
};

/// Writes with `save` and returns the bytes.
template <class Save>
std::vector<uint8_t> saved_bytes(Save save) {
    auto channel = make_ref<MemoryChannel>();
    ZOVAFile* f = zova_file_new_output(channel);
    save(f);
    zova_fclose(f);
    return channel->data;
}

/// Reads `bytes` with `load`, and returns its result or, if that is 0, the stream's error.
template <class Load>
int load_bytes(std::vector<uint8_t> bytes, Load load) {
    auto channel = make_ref<MemoryChannel>();
    channel->data = std::move(bytes);
    ZOVAFile* f = zova_file_new_input(channel);
    int result = load(f);
    if (result == 0) {
        result = zova_file_last_error(f);
    }
    zova_fclose(f);
    return result;
}

}  // namespace zova
