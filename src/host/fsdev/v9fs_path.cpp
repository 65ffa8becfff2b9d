// The driver's file handles (V9fsPath) and credentials.

#include <cstdarg>
#include <cstring>

#include <glib.h>

#include "host/fsdev/file_ops.h"

namespace zova {

// Manages V9fsPath values, whose data is a GLib allocation and whose size counts the terminating
// zero, and provides prefix tests and replacement on them.
void v9fs_path_init(V9fsPath* path) {
    path->data = nullptr;
    path->size = 0;
}

void v9fs_path_free(V9fsPath* path) {
    g_free(path->data);
    path->data = nullptr;
    path->size = 0;
}

void v9fs_path_sprintf(V9fsPath* path, const char* fmt, ...) {
    v9fs_path_free(path);
    va_list ap;
    va_start(ap, fmt);
    path->data = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    // A driver's paths are short; the protocol's sizes are 16-bit.
    path->size = uint16_t(strlen(path->data) + 1);
}

// dst is freed first, so it must not be src.
void v9fs_path_copy(V9fsPath* dst, const V9fsPath* src) {
    v9fs_path_free(dst);
    dst->size = src->size;
    dst->data = static_cast<char*>(g_memdup2(src->data, src->size));
}

// A path counts as its own ancestor. For "a/b", len is 3: "a/b/c" matches because a slash follows,
// while "a/bc" does not.
bool v9fs_path_is_ancestor(const V9fsPath* s1, const V9fsPath* s2) {
    if (!s1->size || !s2->size || !s1->data || !s2->data) {
        return false;
    }
    const size_t len = s1->size - 1u;
    if (s2->size < len || memcmp(s1->data, s2->data, len) != 0) {
        return false;
    }
    return s2->data[len] == '\0' || s2->data[len] == '/';
}

void v9fs_path_replace_prefix(V9fsPath* path, const V9fsPath* str, size_t len) {
    V9fsPath result;
    // Built in a local because the old text is an input: with "a/b/c", len 3 and str "x" the
    // result is "x/c". len must not exceed the old text's length.
    v9fs_path_sprintf(&result, "%s%s", str->data, path->data + len);
    v9fs_path_free(path);
    *path = result;
}

void v9fs_path_array_new(V9fsPath** slot, size_t n) {
    v9fs_path_array_free(slot);
    auto* block = static_cast<size_t*>(g_malloc0(sizeof(size_t) + n * sizeof(V9fsPath)));
    // The count sits in front of the elements, where v9fs_path_array_free looks for it.
    block[0] = n;
    *slot = reinterpret_cast<V9fsPath*>(block + 1);
}

void v9fs_path_array_free(V9fsPath** slot) {
    if (!*slot) {
        return;
    }
    size_t* block = reinterpret_cast<size_t*>(*slot) - 1;
    for (size_t i = 0; i < block[0]; i++) {
        v9fs_path_free(&(*slot)[i]);
    }
    g_free(block);
    *slot = nullptr;
}

void cred_init(FsCred* credp) {
    credp->fc_uid = UINT32_MAX;
    credp->fc_gid = UINT32_MAX;
    credp->fc_mode = UINT32_MAX;
    credp->fc_rdev = UINT64_MAX;
}

}  // namespace zova
