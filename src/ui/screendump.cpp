// Screen dumps: the picture of a console, written to a file as PPM or PNG once its device has drawn it afresh.

#include <fcntl.h>
#include <png.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/coroutine.h"
#include "base/hmp/hmp.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/file.h"
#include "base/util/format.h"
#include "base/util/scope_guard.h"
#include "base/zapi/enum.h"
#include "host/io/channel_file.h"
#include "schema/vnc.h"
#include "ui/console.h"
#include "ui/screendump.h"

namespace zova {

ZOVA_TRACE_EVENT(ppm_save, "fd=%d image=%p");

/// A file channel on a duplicate of `fd`, which the caller keeps and closes. In a coroutine (a monitor's command) a
/// file that is slow to drain makes its writes yield, not stop the main loop. They wait for room in the main
/// context, which a human monitor polls while its command runs.
ZIOChannel* screendump_channel(int fd) {
    ZIOChannel* ioc = zio_channel_file_new_fd(zova_dup_cloexec(fd));
    if (zova_in_coroutine()) {
        zio_channel_set_blocking(ioc, false, nullptr);
        zio_channel_attach_aio_context(ioc, zova_get_aio_context());
    }
    return ioc;
}

bool ppm_save(int fd, pixman_image_t* image, Error** errp) {
    const int width = pixman_image_get_width(image);
    const int height = pixman_image_get_height(image);
    trace_ppm_save(fd, static_cast<void*>(image));
    ZIOChannel* ioc = screendump_channel(fd);
    ScopeGuard release_channel([ioc] { object_unref(ioc); });
    const std::string header = string_printf("P6\n%d %d\n%d\n", width, height, 255);
    if (zio_channel_write_all(ioc, header.data(), header.size(), errp) < 0) {
        return false;
    }
    pixman_image_t* linebuf = zova_pixman_linebuf_create(ZOVA_PIXMAN_BYTES_RGB, width);
    ScopeGuard drop_linebuf([linebuf] { zova_pixman_drop_image(linebuf); });
    for (int y = 0; y < height; y++) {
        zova_pixman_linebuf_fill(linebuf, image, width, 0, y);
        if (zio_channel_write_all(ioc, pixman_image_get_data(linebuf), static_cast<size_t>(width) * 3, errp) < 0) {
            return false;
        }
    }
    return true;
}

/// A stdio stream that writes through a channel, which it releases when closed. The stream cannot be trusted to
/// report a failed write (an unbuffered one may count it as done), so the first failure is kept here.
struct ChannelStream {
    ZIOChannel* ioc = nullptr;
    /// The errno of the first write that failed, after which nothing more is written.
    int error = 0;
};

FILE* channel_stream_open(ChannelStream* stream) {
    cookie_io_functions_t functions{};
    functions.write = [](void* cookie, const char* buf, size_t size) -> ssize_t {
        auto* stream = static_cast<ChannelStream*>(cookie);
        if (!stream->error) {
            LocalError err;
            errno = 0;
            if (zio_channel_write_all(stream->ioc, buf, size, err.out()) == 0) {
                return ssize_t(size);
            }
            stream->error = errno ? errno : EIO;
        }
        errno = stream->error;
        return -1;
    };
    functions.close = [](void* cookie) {
        object_unref(static_cast<ChannelStream*>(cookie)->ioc);
        return 0;
    };
    FILE* f = fopencookie(stream, "wb", functions);
    if (f) {
        // A write may yield, and the coroutine must hold no lock of the stream's while it does. Nor may the stream
        // hold data back: a process that ends while the write waits would try to flush it, and wait again.
        __fsetlocking(f, FSETLOCKING_BYCALLER);
        setvbuf(f, nullptr, _IONBF, 0);
    }
    return f;
}

bool png_save(int fd, pixman_image_t* image, Error** errp) {
    const int width = pixman_image_get_width(image);
    const int height = pixman_image_get_height(image);
    pixman_image_t* linebuf = zova_pixman_linebuf_create(ZOVA_PIXMAN_BYTES_RGBA, width);
    ScopeGuard drop_linebuf([linebuf] { zova_pixman_drop_image(linebuf); });
    ChannelStream stream{.ioc = screendump_channel(fd)};
    FILE* f = channel_stream_open(&stream);
    if (!f) {
        error_set_errno_msg(errp, errno, "Failed to create file from file descriptor");
        object_unref(stream.ioc);
        return false;
    }
    png_structp png_ptr = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png_ptr) {
        error_set_msg(errp, "PNG creation failed. Unable to write struct");
        fclose(f);
        return false;
    }
    png_infop info_ptr = png_create_info_struct(png_ptr);
    if (!info_ptr) {
        error_set_msg(errp, "PNG creation failed. Unable to write info");
        fclose(f);
        png_destroy_write_struct(&png_ptr, nullptr);
        return false;
    }
    // libpng reports its own failures by a long jump back here; nothing with a destructor is live across it.
    if (setjmp(png_jmpbuf(png_ptr))) {
        error_set_msg(errp, "PNG creation failed. Unable to write image");
        png_destroy_write_struct(&png_ptr, &info_ptr);
        fclose(f);
        return false;
    }
    png_init_io(png_ptr, f);
    png_set_IHDR(png_ptr, info_ptr, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png_ptr, info_ptr);
    auto* row = reinterpret_cast<png_bytep>(pixman_image_get_data(linebuf));
    const bool opaque = PIXMAN_FORMAT_A(pixman_image_get_format(image)) == 0;
    // Once a write has failed, the rest is not worth encoding.
    for (int y = 0; y < height && !stream.error; y++) {
        zova_pixman_linebuf_fill(linebuf, image, width, 0, y);
        if (opaque) {
            for (int x = 0; x < width; x++) {
                row[x * 4 + 3] = 0xff;
            }
        }
        png_write_row(png_ptr, row);
    }
    if (!stream.error) {
        png_write_end(png_ptr, nullptr);
    }
    png_destroy_write_struct(&png_ptr, &info_ptr);
    const bool closed = fclose(f) == 0;
    if (!closed || stream.error) {
        error_set_errno_msg(errp, stream.error ? stream.error : errno, "PNG creation failed. Unable to close file");
        return false;
    }
    return true;
}

void zmp_screendump(const std::string& filename, const std::optional<std::string>& device, std::optional<int64_t> head,
                    std::optional<ImageFormat> format, Error** errp) {
    ZovaConsole* con;
    if (device) {
        con = zova_console_lookup_by_device_name(device->c_str(), static_cast<uint32_t>(head.value_or(0)), errp);
        if (!con) {
            return;
        }
    } else {
        if (head) {
            error_set_msg(errp, "'head' must be specified together with 'device'");
            return;
        }
        con = zova_console_lookup_by_index(0);
        if (!con) {
            error_set_msg(errp, "There is no console to take a screendump from");
            return;
        }
    }

    // Screen dumps waiting at the same time share one update.
    if (zova_co_queue_is_empty(&con->dump_queue)) {
        graphic_hw_update_bh_schedule(con);
    }
    zova_co_queue_wait(&con->dump_queue);

    DisplaySurface* surface = zova_console_current_surface(con);
    if (!surface) {
        error_set_msg(errp, "no surface");
        return;
    }
    // The picture may change while a write yields, which can only tear it.
    pixman_image_t* image = pixman_image_ref(surface->image);
    ScopeGuard drop_image([image] { pixman_image_unref(image); });

    // The file may be a FIFO that nobody has opened yet.
    const int fd = aio_wait_open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        error_set_msg(errp, "failed to open file '%s': %s", filename.c_str(), strerror(errno));
        return;
    }
    const bool written = format.value_or(ImageFormat::IMAGE_FORMAT_PPM) == ImageFormat::IMAGE_FORMAT_PNG
                             ? png_save(fd, image, errp)
                             : ppm_save(fd, image, errp);
    zova_close_fd(fd);
    if (!written) {
        zova_unlink_unless_fdset(filename.c_str());
    }
}

}  // namespace zova

namespace zova {
namespace {

void hmp_screendump(Monitor* mon, const ZDict* args) {
    LocalError err;
    std::optional<ImageFormat> format;
    if (const char* name = zdict_get_string_opt(args, "format")) {
        format = zapi_enum_parse<ImageFormat>(name, err.out());
    }
    if (!err) {
        const char* device = zdict_get_string_opt(args, "device");
        std::optional<int64_t> head;
        if (zdict_has_key(args, "head")) {
            head = zdict_get_integer(args, "head");
        }
        zmp_screendump(zdict_get_string(args, "filename"), device ? std::optional<std::string>(device) : std::nullopt,
                       head, format, err.out());
    }
    hmp_report_error(mon, err.release());
}

const HmpRegistration screendump_commands{{"screendump", hmp_screendump}};

}  // namespace
}  // namespace zova
