// HostLibrary: a shared library of the host that a feature opens when it is first used, so that a run which does
// not use the feature neither maps the library nor what the library brings along. The feature derives its own
// record from HostLibrary with a member for each function it calls, typed from the library's own declaration:
//
//     struct SoundLibrary : HostLibrary {
//         decltype(&::snd_pcm_open) snd_pcm_open = nullptr;
//     };
//     ok = library.open("libasound.so.2", errp) && ZOVA_HOST_BIND(library, snd_pcm_open, errp);
//
// The record owns the library: destroying it closes the library, so a record whose binding failed leaves nothing
// mapped. A record that is bound stays for the rest of the process and is never destroyed.

#pragma once

#include "base/util/error.h"

namespace zova {

class HostLibrary {
public:
    HostLibrary() = default;
    HostLibrary(const HostLibrary&) = delete;
    HostLibrary& operator=(const HostLibrary&) = delete;
    ~HostLibrary();

    /// Opens the library by its run-time name (the versioned one, "libpulse.so.0"), with its symbols kept local.
    bool open(const char* soname, Error** errp);

    /// Looks `name` up and stores it in `slot`, whose type the caller takes from the function's declaration.
    template <class F>
    bool bind(F*& slot, const char* name, Error** errp) {
        slot = reinterpret_cast<F*>(symbol(name, errp));
        return slot != nullptr;
    }

private:
    void* symbol(const char* name, Error** errp);

    void* module_ = nullptr;
};

/// Binds the member `name` of `library` to the function of that name, so that the two cannot differ.
#define ZOVA_HOST_BIND(library, name, errp) (library).bind((library).name, #name, (errp))

}  // namespace zova
