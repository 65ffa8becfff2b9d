// The -fsdev entries: which driver takes which options, and what the options set in an entry.

#include "host/fsdev/fsdev.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/options/config.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "host/fsdev/file_ops.h"

namespace zova {
namespace {

/// Adds an -fsdev: the error's message, or "" on success.
std::string add(const char* text) {
    ZovaOptsGroup* group = zova_find_opts_group("fsdev", &error_abort);
    LocalError err;
    // The entry keeps nothing of its set.
    const UniqueOpts opts(zova_opts_parse_text(group, text, true, err.out()));
    if (!opts) {
        return err.message();
    }
    zova_fsdev_add(opts.get(), err.out());
    return err.message();
}

TEST(Fsdev, OptionErrors) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"local,path=/tmp,security_model=none", "fsdev: No id specified"},
        {"id=a,path=/tmp", "fsdev: No fsdriver specified"},
        {"nine,id=a", "fsdev: fsdriver nine not found"},
        {"synth,id=a,path=/tmp", "'path' is invalid for fsdriver 'synth'"},
        {"local,id=a,path=/tmp", "security_model property not set"},
        {"local,id=a,path=/tmp,security_model=open", "invalid security_model property 'open'"},
        {"local,id=a,security_model=none", "path property not set"},
        {"local,id=a,path=/tmp,security_model=none,multidevs=many", "invalid multidevs property 'many'"},
        {"local,id=a,path=/tmp,security_model=passthrough,fmode=0644", "fmode is only valid for mapped security modes"},
        {"local,id=a,path=/tmp,security_model=none,dmode=0755", "dmode is only valid for mapped security modes"},
        {"proxy,id=a", "both socket and sock_fd properties are missing"},
        {"proxy,id=a,socket=/x,sock_fd=3", "both socket and sock_fd properties are set"},
        {"local,id=a,path=/tmp,security_model=none,throttling.bps-total=-1", "invalid throttle configuration: "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(add(c.text).substr(0, strlen(c.error)), c.error) << c.text;
        EXPECT_EQ(zova_fsdev_find("a"), nullptr) << c.text;
    }
}

TEST(Fsdev, EntriesTakeTheirSettings) {
    EXPECT_EQ(add("local,id=w,path=/tmp,security_model=mapped,writeout=immediate,readonly=on,multidevs=remap,"
                  "fmode=01755"),
              "");
    const FsDriverEntry* w = zova_fsdev_find("w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->path, "/tmp");
    EXPECT_EQ(w->ops, &local_ops);
    EXPECT_EQ(w->export_flags, FS_EXPORT_WRITEOUT | FS_EXPORT_RDONLY | FS_SM_MAPPED_XATTR | FS_MULTIDEVS_REMAP);
    EXPECT_EQ(w->fmode, 0755u);
    EXPECT_EQ(w->dmode, 0700u);

    EXPECT_EQ(add("local,id=l,path=/srv,security_model=mapped-file,writeout=later,multidevs=forbid"), "");
    EXPECT_EQ(zova_fsdev_find("l")->export_flags, FS_SM_MAPPED_FILE | FS_MULTIDEVS_FORBID);
    EXPECT_EQ(add("synth,id=s"), "");
    EXPECT_EQ(zova_fsdev_find("s")->ops, &synth_ops);
    EXPECT_EQ(add("proxy,id=p,sock_fd=7"), "");
    EXPECT_EQ(zova_fsdev_find("p")->export_flags, FS_PROXY_SOCK_FD);
    EXPECT_EQ(zova_fsdev_find("p")->path, "7");
    EXPECT_EQ(zova_fsdev_find(nullptr), nullptr);
}

bool close_on_exec(int fd) { return fd >= 0 && (fcntl(fd, F_GETFD) & FD_CLOEXEC); }

TEST(Fsdev, TheLocalDriversDescriptorsAreCloseOnExec) {
    // A program that the host starts must inherit no file of the export.
    char folder[] = "/tmp/fsdev-cloexec-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    FsContext ctx;
    ctx.share_path = folder;
    ctx.export_flags = FS_SM_NONE;
    ASSERT_EQ(local_ops.init(&ctx, &error_abort), 0);
    ScopedV9fsPath root, file;
    v9fs_path_sprintf(root.get(), "%s", ".");
    FsCred cred{.fc_uid = getuid(), .fc_gid = getgid(), .fc_mode = 0600, .fc_rdev = 0};
    V9fsFidOpenState created, opened, dir;
    ASSERT_GE(local_ops.open2(&ctx, root.get(), "f", O_RDWR | O_CREAT, &cred, &created), 0);
    EXPECT_TRUE(close_on_exec(created.fd));
    v9fs_path_sprintf(file.get(), "%s", "f");
    ASSERT_GE(local_ops.open(&ctx, file.get(), O_RDONLY, &opened), 0);
    EXPECT_TRUE(close_on_exec(opened.fd));
    ASSERT_EQ(local_ops.opendir(&ctx, root.get(), &dir), 0);
    EXPECT_TRUE(close_on_exec(dirfd(dir.dir.stream)));
    local_ops.close(&ctx, &created);
    local_ops.close(&ctx, &opened);
    local_ops.closedir(&ctx, &dir);
    local_ops.cleanup(&ctx);
    unlink((std::string(folder) + "/f").c_str());
    rmdir(folder);
}

}  // namespace
}  // namespace zova
