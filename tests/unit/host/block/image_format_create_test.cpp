// Creation of the writable image formats from option sets: whether it succeeds or fails after the file
// is open, the nodes it opened on the way are gone when it returns.

#include "tests/unit/host/block/image_format_fixture.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

using ImageFormatCreateTest = ImageFormatTest;

TEST_F(ImageFormatCreateTest, CreationFromOptionsLeavesNoNodeBehind) {
    const struct {
        const char* format;
        std::string options;
        int ret;
    } cases[] = {
        {"vdi", "size=1M", 0},
        {"vdi", "size=600T", -ENOTSUP},
        {"vhdx", "size=1M", 0},
        {"vhdx", "size=65T", -EINVAL},
        {"vpc", "size=1M", 0},
        // Refused while the schema record is read, with the file already open.
        {"vpc", "size=1M,subformat=nonesuch", -EINVAL},
        {"zcow", "size=1M", 0},
        {"zcow", "size=0", -EINVAL},
        {"zed", "size=1M", 0},
        {"zed", "size=1M,cluster_size=1000", -EINVAL},
        {"parallels", "size=1M", 0},
        {"parallels", "size=1M,cluster_size=2G", -EINVAL},
        {"zcow2", "size=1M", 0},
        {"zcow2", "size=1M,data_file=" + dir + "/data", 0},
        {"zcow2", "size=1M,cluster_size=1000", -EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.options);
        const size_t before = all_nodes().size();
        std::string message;
        EXPECT_EQ(create(c.format, c.options, &message), c.ret) << message;
        EXPECT_EQ(all_nodes().size(), before);
        unlink(image.c_str());
        unlink((dir + "/data").c_str());
    }
}

}  // namespace
}  // namespace zova
