// The yank registry: named owners of network connections (a block node, a character device, migration), each
// with callbacks that cut those connections at once, so that a peer that hangs cannot hold up the program.
//
// Any thread may use it. Callbacks run with the registry's lock held and must not call back into it.

#pragma once

#include "base/util/callback.h"
#include "base/util/error.h"

namespace zova {

struct YankInstance;

using YankFn = Callback<void()>;

/// Fails when an equal instance is registered already.
bool yank_register_instance(const YankInstance& instance, Error** errp);
/// The instance must be registered and have no callbacks left.
void yank_unregister_instance(const YankInstance& instance);
void yank_register_function(const YankInstance& instance, YankFn func);
/// A callback equal to `func` must be registered.
void yank_unregister_function(const YankInstance& instance, YankFn func);

}  // namespace zova
