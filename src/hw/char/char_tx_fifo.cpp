// The transmit FIFO that UARTs share; see the header.

#include "hw/char/char_tx_fifo.h"

#include <cerrno>
#include <cstring>

#include "base/vmstate/vmstate.h"

namespace zova {
namespace {

gboolean char_tx_fifo_watch(void*, GIOCondition, CharTxFifo* f);

void char_tx_fifo_arm_watch(CharTxFifo* f) {
    f->watch_tag = zova_chr_fe_add_watch(f->chr, GIOCondition(G_IO_OUT | G_IO_HUP), hook<char_tx_fifo_watch>, f);
}

void char_tx_fifo_xmit(CharTxFifo* f) {
    while (f->count > 0) {
        const int written = zova_chr_fe_write(f->chr, f->data.data(), f->count);
        if (written > 0) {
            f->count -= written;
            std::memmove(f->data.data(), f->data.data() + written, size_t(f->count));
            continue;
        }
        if (written < 0 && errno == EAGAIN) {
            char_tx_fifo_arm_watch(f);
            if (f->watch_tag) {
                break;
            }
            // A device that cannot say when it has room is waited for here.
            zova_chr_fe_write_all(f->chr, f->data.data(), f->count);
        }
        // Without a device, or with one that has gone, the bytes go nowhere, as the line's would.
        f->count = 0;
    }
}

gboolean char_tx_fifo_watch(void*, GIOCondition, CharTxFifo* f) {
    f->watch_tag = 0;
    char_tx_fifo_xmit(f);
    if (f->drained) {
        f->drained();
    }
    return G_SOURCE_REMOVE;
}

int char_tx_fifo_post_load(CharTxFifo* f, int) {
    if (f->count < 0 || f->count > f->capacity) {
        return -1;
    }
    if (f->count && !f->watch_tag) {
        char_tx_fifo_arm_watch(f);
    }
    return 0;
}

constexpr VMStateField char_tx_fifo_fields[] = {VMSTATE(CharTxFifo, count), VMSTATE(CharTxFifo, data)};

}  // namespace

CharTxFifo::~CharTxFifo() {
    if (watch_tag) {
        g_source_remove(watch_tag);
    }
}

void char_tx_fifo_init(CharTxFifo* f, CharFrontEnd* chr, int32_t capacity, Callback<void()> drained) {
    f->chr = chr;
    f->capacity = capacity;
    f->drained = drained;
}

void char_tx_fifo_push(CharTxFifo* f, const uint8_t* buf, int32_t len) {
    std::memcpy(f->data.data() + f->count, buf, size_t(len));
    f->count += len;
    if (zova_chr_fe_write_is_replayed(f->chr)) {
        // Under record and replay the bytes go at once, so that the log has them at this instruction.
        zova_chr_fe_write_all(f->chr, f->data.data(), f->count);
        f->count = 0;
    } else if (!f->watch_tag) {
        // Otherwise older bytes wait for room, and these go after them.
        char_tx_fifo_xmit(f);
    }
}

void char_tx_fifo_clear(CharTxFifo* f) {
    if (f->watch_tag) {
        g_source_remove(f->watch_tag);
        f->watch_tag = 0;
    }
    f->count = 0;
}

const VMStateDescription char_tx_fifo_vmstate{
    .name = "char-tx-fifo",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<char_tx_fifo_post_load>,
    .fields = char_tx_fifo_fields,
};

}  // namespace zova
