// The names of guest addresses, from the symbol tables of the images that were loaded. For logs and plugins.

#pragma once

#include <cstdint>

#include "base/util/callback.h"

namespace zova {

/// Gives the name of the symbol that covers an address, or "". The name lasts as long as the program.
using SymbolLookup = Closure<const char*(uint64_t addr)>;

/// The newest table is asked first. The global lock is held.
void symbol_table_add(SymbolLookup lookup);

/// "" when no table knows the address. Any thread may call this.
const char* lookup_symbol(uint64_t addr);

}  // namespace zova
