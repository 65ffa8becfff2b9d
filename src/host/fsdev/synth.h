// The "synth" file-system driver: a small tree in memory whose files are read and written by callbacks. Other
// code adds nodes; the guest can list, look up, stat, open, read and write them, but not change the tree.

#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "host/fsdev/file_ops.h"

namespace zova {

using SynthRead = ssize_t (*)(void* buf, int len, off_t offset, void* arg);
using SynthWrite = ssize_t (*)(void* buf, int len, off_t offset, void* arg);

struct V9fsSynthNodeAttr {
    int mode = 0;
    int inode = 0;
    int nlink = 0;
    SynthRead read = nullptr;
    SynthWrite write = nullptr;
};

struct V9fsSynthNode {
    std::atomic<V9fsSynthNode*> child{nullptr};  ///< The newest child; nodes are never removed.
    std::atomic<V9fsSynthNode*> sibling{nullptr};
    char name[255] = {};
    V9fsSynthNodeAttr* attr = nullptr;
    V9fsSynthNodeAttr own_attr;
    void* private_data = nullptr;
    int open_refs = 0;
};

/// 0, or a positive errno: EAGAIN before the driver's init, EINVAL for a bad name, EEXIST for a taken one.
int synth_mkdir(V9fsSynthNode* parent, int mode, const char* name, V9fsSynthNode** result);
int synth_add_file(V9fsSynthNode* parent, int mode, const char* name, SynthRead read, SynthWrite write, void* arg);

}  // namespace zova
