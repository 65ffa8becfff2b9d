// Screen dump writers: the exact PPM bytes, and a PNG read back by libpng.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/util/error.h"
#include "ui/pixel_format.h"
#include "ui/screendump.h"

namespace zova {
namespace {

struct TempFile {
    std::string path;
    int fd;
    TempFile() {
        char name[] = "/tmp/screendump-XXXXXX";
        fd = mkstemp(name);
        path = name;
    }
    ~TempFile() {
        close(fd);
        unlink(path.c_str());
    }
    std::string contents() const {
        std::string data;
        FILE* f = fopen(path.c_str(), "rb");
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;) {
            data.append(buf, n);
        }
        fclose(f);
        return data;
    }
};

pixman_image_t* picture(int width, int height) {
    pixman_image_t* image = pixman_image_create_bits(PIXMAN_x8r8g8b8, width, height, nullptr, 0);
    uint32_t* px = pixman_image_get_data(image);
    px[0] = 0x00ff0000;
    px[1] = 0x0000ff00;
    px[width - 1] = 0x000000ff;
    return image;
}

TEST(Screendump, Ppm) {
    TempFile file;
    pixman_image_t* image = picture(641, 2);
    ASSERT_TRUE(ppm_save(file.fd, image, &error_abort));
    const std::string data = file.contents();
    const std::string header = "P6\n641 2\n255\n";
    ASSERT_EQ(data.size(), header.size() + 641 * 3 * 2);
    EXPECT_EQ(data.substr(0, header.size()), header);
    EXPECT_EQ(data.substr(header.size(), 6), std::string("\xff\x00\x00\x00\xff\x00", 6));
    EXPECT_EQ(data.substr(header.size() + 640 * 3, 3), std::string("\x00\x00\xff", 3));
    pixman_image_unref(image);
}

TEST(Screendump, Png) {
    TempFile file;
    pixman_image_t* image = picture(3, 2);
    ASSERT_TRUE(png_save(file.fd, image, &error_abort));
    pixman_image_unref(image);

    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&png, file.path.c_str()));
    EXPECT_EQ(png.width, 3u);
    EXPECT_EQ(png.height, 2u);
    png.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(png));
    ASSERT_TRUE(png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr));
    EXPECT_EQ(std::vector<uint8_t>(pixels.begin(), pixels.begin() + 12),
              (std::vector<uint8_t>{0xff, 0, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0, 0xff, 0xff}));
}

TEST(Screendump, WriteFailure) {
    pixman_image_t* image = picture(4, 4);
    signal(SIGPIPE, SIG_IGN);
    for (const auto save : {ppm_save, png_save}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        close(fds[0]);
        LocalError err;
        EXPECT_FALSE(save(fds[1], image, err.out()));
        EXPECT_TRUE(err);
        close(fds[1]);
    }
    pixman_image_unref(image);
}

}  // namespace
}  // namespace zova
