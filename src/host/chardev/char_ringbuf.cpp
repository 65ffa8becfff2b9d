// The ring-buffer back end, which keeps the newest output for ringbuf-read, and its commands.

#include <glib.h>

#include <memory>
#include <new>

#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/strings.h"
#include "host/chardev/char.h"

namespace zova {
namespace {

// Keeps output in a circular array whose length is a power of two, and lets monitor commands add
// to it and drain it. prod and cons count bytes written and consumed since opening and are not
// wrapped to the array; masking with size - 1 turns them into positions. Their difference is the
// number of unread bytes, which ringbuf_chr_write holds at size or less by moving cons past the
// oldest ones. The commands reach the device through find_ringbuf, which checks its type first.
struct RingbufChardev : Chardev {
    uint64_t size = 0;
    uint64_t prod = 0;
    uint64_t cons = 0;
    std::unique_ptr<uint8_t[]> cbuf;
};

inline constexpr ObjectCast<RingbufChardev> RINGBUF_CHARDEV{TYPE_CHARDEV_RINGBUF};

int ringbuf_chr_write(Chardev* chr, const uint8_t* buf, int len) {
    RingbufChardev* d = RINGBUF_CHARDEV(chr);
    if (!d->cbuf || len < 0) {
        return -1;
    }
    for (int i = 0; i < len; i++) {
        // With size 8 and prod 10 the byte goes to position 10 & 7 = 2, and prod becomes 11. If
        // cons was 2, the difference of 9 exceeds 8, so cons moves to 3 and the oldest byte is
        // lost.
        d->cbuf[d->prod++ & (d->size - 1)] = buf[i];
        if (d->prod - d->cons > d->size) {
            d->cons = d->prod - d->size;
        }
    }
    return len;
}

void zova_chr_parse_ringbuf(ZovaOpts* opts, ChardevBackend* backend, Error**) {
    ChardevRingbuf ringbuf;
    zova_chr_parse_common(opts, &ringbuf);
    // All 64 bits: a size cut to 32 would silently become another one.
    const uint64_t size = zova_opt_size_value(opts, "size", 0);
    // Zero leaves the field unset, and opening then uses 65536. A value of 2^63 or more turns
    // negative in the cast, and opening rejects it.
    if (size != 0) {
        ringbuf.size = int64_t(size);
    }
    backend->type = CHARDEV_BACKEND_KIND_RINGBUF;
    backend->u = std::move(ringbuf);
}

void zova_chr_open_ringbuf(Chardev* chr, ChardevBackend* backend, bool*, Error** errp) {
    const ChardevRingbuf& opts = backend->u.get<ChardevRingbuf>();
    RingbufChardev* d = RINGBUF_CHARDEV(chr);
    const int64_t size = opts.size.value_or(65536);
    // The masking works for powers of two alone: 64 & 63 is 0 and passes, while 48 & 47 is 32 and
    // is refused.
    if (size <= 0 || (size & (size - 1))) {
        error_set_msg(errp, "size of ringbuf chardev must be power of two");
        return;
    }
    // A size that the host cannot give is the user's mistake, not a reason to end the program.
    d->cbuf.reset(new (std::nothrow) uint8_t[size_t(size)]());
    if (!d->cbuf) {
        error_set_msg(errp, "Could not allocate a ringbuf chardev of %lld bytes", (long long)size);
        return;
    }
    d->size = uint64_t(size);
    d->prod = d->cons = 0;
}

void char_ringbuf_class_init(ChardevClass* cc) {
    cc->parse = zova_chr_parse_ringbuf;
    cc->open = zova_chr_open_ringbuf;
    cc->chr_write = ringbuf_chr_write;
}

const TypeRegistration<RingbufChardev> char_ringbuf_type{{
    .name = TYPE_CHARDEV_RINGBUF,
    .parent = TYPE_CHARDEV,
    .class_init = hook<char_ringbuf_class_init>,
}};

// A second type name for the same back end; it inherits the class hooks, and the cast in
// find_ringbuf accepts it.
const TypeRegistration<RingbufChardev> char_memory_type{{
    .name = "chardev-memory",
    .parent = TYPE_CHARDEV_RINGBUF,
}};

RingbufChardev* find_ringbuf(const std::string& device, Error** errp) {
    Chardev* chr = zova_chr_find(device);
    if (!chr) {
        error_set_msg(errp, "Device '%s' not found", device.c_str());
        return nullptr;
    }
    if (!object_dynamic_cast(chr, TYPE_CHARDEV_RINGBUF)) {
        error_set_msg(errp, "%s is not a ringbuf device", device.c_str());
        return nullptr;
    }
    return RINGBUF_CHARDEV(chr);
}

}  // namespace

void zmp_ringbuf_write(const std::string& device, const std::string& data, std::optional<DataFormat> format,
                       Error** errp) {
    RingbufChardev* d = find_ringbuf(device, errp);
    if (!d) {
        return;
    }
    std::vector<uint8_t> bytes;
    // An absent format compares unequal to base64, so the data is then taken as text.
    if (format == DATA_FORMAT_BASE64) {
        std::optional<std::vector<uint8_t>> decoded = zbase64_decode(data, errp);
        if (!decoded) {
            return;
        }
        bytes = std::move(*decoded);
    } else {
        // Text ends at its first NUL: "ab\0cd" stores two bytes. Base64 is the way to write data
        // that contains NULs.
        bytes.assign(data.begin(), data.begin() + ptrdiff_t(strnlen(data.c_str(), data.size())));
    }
    if (ringbuf_chr_write(d, bytes.data(), int(bytes.size())) < 0) {
        error_set_msg(errp, "Failed to write to device %s", device.c_str());
    }
}

std::string zmp_ringbuf_read(const std::string& device, int64_t size, std::optional<DataFormat> format, Error** errp) {
    RingbufChardev* d = find_ringbuf(device, errp);
    if (!d) {
        return {};
    }
    if (size <= 0) {
        error_set_msg(errp, "size must be greater than zero");
        return {};
    }
    // Asking for more than is stored is no error; an empty buffer gives an empty string. What is
    // read here is consumed.
    const uint64_t count = std::min(uint64_t(size), d->prod - d->cons);
    std::string bytes;
    {
        LockGuard guard(d->chr_write_lock);
        for (uint64_t i = 0; i < count && d->cons != d->prod; i++) {
            bytes += char(d->cbuf[d->cons++ & (d->size - 1)]);
        }
    }
    if (format == DATA_FORMAT_BASE64) {
        gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
        std::string result = text;
        g_free(text);
        return result;
    }
    return bytes;
}

}  // namespace zova
