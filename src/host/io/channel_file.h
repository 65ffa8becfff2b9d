// Simple channels: a host descriptor that is not a socket (or a path opened as one), a sink that discards
// writes and reads end of file, and a growable memory buffer that is read and written like a file.

#pragma once

#include <vector>

#include "host/io/channel.h"

namespace zova {

inline constexpr char TYPE_ZIO_CHANNEL_FILE[] = "zio-channel-file";
inline constexpr char TYPE_ZIO_CHANNEL_NULL[] = "zio-channel-null";
inline constexpr char TYPE_ZIO_CHANNEL_BUFFER[] = "zio-channel-buffer";

struct ZIOChannelFile : ZIOChannel {
    int fd = -1;  ///< Owned; -1 once closed.
};

struct ZIOChannelNull : ZIOChannel {
    bool closed = false;
};

struct ZIOChannelBuffer : ZIOChannel {
    size_t capacity = 0;
    size_t usage = 0;   ///< The end of the data.
    size_t offset = 0;  ///< Where the next read or write goes.
    std::vector<uint8_t> data;
};

inline constexpr ObjectCast<ZIOChannelFile> ZIO_CHANNEL_FILE{TYPE_ZIO_CHANNEL_FILE};
inline constexpr ObjectCast<ZIOChannelNull> ZIO_CHANNEL_NULL{TYPE_ZIO_CHANNEL_NULL};
inline constexpr ObjectCast<ZIOChannelBuffer> ZIO_CHANNEL_BUFFER{TYPE_ZIO_CHANNEL_BUFFER};

/// Takes over `fd`.
ZIOChannelFile* zio_channel_file_new_fd(int fd);
ZIOChannelFile* zio_channel_file_new_path(const char* path, int flags, mode_t mode, Error** errp);
ZIOChannelNull* zio_channel_null_new();
ZIOChannelBuffer* zio_channel_buffer_new(size_t capacity);

}  // namespace zova
