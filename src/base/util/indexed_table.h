// A constant table indexed by an enumeration, written as rows of an index and its value, so that a memory map
// reads as the list of its regions in whatever order suits the reader.

#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <type_traits>

namespace zova {

/// A row of an indexed table: its index, of an enumeration of either kind or an integer, and its value.
template <typename T>
struct IndexedRow {
    template <typename Index>
    requires std::is_enum_v<Index> || std::is_integral_v<Index>
    constexpr IndexedRow(Index index_, const T& value_) : index(static_cast<size_t>(index_)), value(value_) {}

    size_t index;
    T value;
};

/// Not defined: reached only while a table is made, where it stops the build.
void indexed_table_row_past_the_end_or_named_twice();

/// The table of `N` values that `rows` gives by index; an index that no row names holds a value-initialised `T`.
/// It is made while compiling, so an index past the end or named twice fails the build.
template <typename T, size_t N>
consteval std::array<T, N> indexed_table(std::initializer_list<IndexedRow<T>> rows) {
    std::array<T, N> table{};
    std::array<bool, N> named{};
    for (const IndexedRow<T>& row : rows) {
        if (row.index >= N || named[row.index]) {
            indexed_table_row_past_the_end_or_named_twice();
        }
        named[row.index] = true;
        table[row.index] = row.value;
    }
    return table;
}

}  // namespace zova
