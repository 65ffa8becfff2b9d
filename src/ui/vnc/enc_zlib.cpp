// The zlib encoding: the raw rows of a rectangle compressed with the client's one persistent deflate stream,
// each rectangle ending on a sync flush. Also the allocation pair of every deflate stream of the encoders.

#include <glib.h>

#include <cstdio>

#include "ui/vnc/server.h"

namespace zova {

voidpf vnc_zlib_zalloc(voidpf, uInt items, uInt size) {
    const uint32_t bytes = (uint32_t(items) * uint32_t(size) + 15) & ~uint32_t{15};
    return g_malloc0(bytes);
}

void vnc_zlib_zfree(voidpf, voidpf address) { g_free(address); }

namespace {

void vnc_zlib_start(VncState* vs) {
    buffer_reset_data(&vs->zlib->zlib);
    // The output buffer is parked while the raw rows are collected in the zlib buffer.
    std::swap(vs->zlib->tmp.buffer, vs->output.buffer);
    std::swap(vs->zlib->tmp.capacity, vs->output.capacity);
    std::swap(vs->zlib->tmp.offset, vs->output.offset);
    std::swap(vs->zlib->zlib.buffer, vs->output.buffer);
    std::swap(vs->zlib->zlib.capacity, vs->output.capacity);
    std::swap(vs->zlib->zlib.offset, vs->output.offset);
}

void vnc_zlib_stop_collecting(VncState* vs) {
    std::swap(vs->zlib->zlib.buffer, vs->output.buffer);
    std::swap(vs->zlib->zlib.capacity, vs->output.capacity);
    std::swap(vs->zlib->zlib.offset, vs->output.offset);
    std::swap(vs->zlib->tmp.buffer, vs->output.buffer);
    std::swap(vs->zlib->tmp.capacity, vs->output.capacity);
    std::swap(vs->zlib->tmp.offset, vs->output.offset);
}

/// The compressed size, or -1.
int vnc_zlib_stop(VncState* vs) {
    VncZlibState* z = vs->zlib;
    z_stream* zstream = &z->stream;
    const int level = vs->tight->compression;
    if (!z->stream_created) {
        zstream->zalloc = vnc_zlib_zalloc;
        zstream->zfree = vnc_zlib_zfree;
        if (deflateInit2(zstream, level, Z_DEFLATED, MAX_WBITS, MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK) {
            fprintf(stderr, "VNC: error initializing zlib\n");
            return -1;
        }
        z->stream_created = true;
        z->level = level;
    }
    if (z->level != level) {
        if (deflateParams(zstream, level, Z_DEFAULT_STRATEGY) != Z_OK) {
            return -1;
        }
        z->level = level;
    }
    const size_t start = vs->output.offset;
    zstream->next_in = z->zlib.buffer;
    zstream->avail_in = uInt(z->zlib.offset);
    zstream->data_type = Z_BINARY;
    // Called again while deflate leaves output pending for lack of room.
    do {
        buffer_ensure_room(&vs->output, z->zlib.offset + 64);
        zstream->next_out = vs->output.buffer + vs->output.offset;
        zstream->avail_out = uInt(vs->output.capacity - vs->output.offset);
        const uInt before = zstream->avail_out;
        if (deflate(zstream, Z_SYNC_FLUSH) != Z_OK) {
            fprintf(stderr, "VNC: error during zlib compression\n");
            return -1;
        }
        vs->output.offset += before - zstream->avail_out;
    } while (zstream->avail_out == 0);
    return int(vs->output.offset - start);
}

}  // namespace

int vnc_zlib_encode_rect(VncState* vs, int x, int y, int w, int h) {
    vnc_write_rect_header(vs, x, y, w, h, VNC_ENCODING_ZLIB);
    const size_t old_offset = vs->output.offset;
    vnc_write_s32(vs, 0);
    vnc_zlib_start(vs);
    vnc_raw_encode_rect(vs, x, y, w, h);
    vnc_zlib_stop_collecting(vs);
    const int bytes = vnc_zlib_stop(vs);
    if (bytes < 0) {
        // The header stays, announcing no data, so the update still parses.
        return 1;
    }
    const size_t new_offset = vs->output.offset;
    vs->output.offset = old_offset;
    vnc_write_u32(vs, uint32_t(bytes));
    vs->output.offset = new_offset;
    return 1;
}

void vnc_zlib_release(VncState* vs) {
    buffer_free(&vs->zlib->zlib);
    buffer_free(&vs->zlib->tmp);
    if (vs->zlib->stream_created) {
        deflateEnd(&vs->zlib->stream);
        vs->zlib->stream_created = false;
    }
}

}  // namespace zova
