// The list of guest symbol tables.

#include "machine/cpu/symbols.h"

#include <atomic>

namespace zova {
namespace {

// Tables form a linked list with the newest at the head, and a lookup stops at the first non-empty
// name. Nodes are never freed, so readers need no lock.
struct SymbolTable {
    SymbolLookup lookup;
    const SymbolTable* next;
};

constinit std::atomic<const SymbolTable*> syminfos;

}  // namespace

// Reading the old head and storing the new one are separate steps, so adders must not overlap.
void symbol_table_add(SymbolLookup lookup) { syminfos = new SymbolTable{std::move(lookup), syminfos}; }

const char* lookup_symbol(uint64_t addr) {
    for (const SymbolTable* table = syminfos; table; table = table->next) {
        if (const char* name = table->lookup(addr); *name) {
            return name;
        }
    }
    return "";
}

}  // namespace zova
