// The process's migration state, made once as at start-up, for every test that needs it.

#pragma once

#include "migration/migration.h"

namespace zova {

inline void migration_object_made() { [[maybe_unused]] static const bool made = (migration_object_init(), true); }

}  // namespace zova
