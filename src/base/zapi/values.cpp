// Copying and destroying the value of a Variant.

#include "base/zapi/values.h"

namespace zova {

// Copies, moves and frees a heap value through its type's function table; a null value means
// empty, whatever the table pointer says.
VariantStorage::VariantStorage(const VariantStorage& other)
    : value_(other.value_ ? other.ops_->copy(other.value_) : nullptr), ops_(other.ops_) {}

VariantStorage::VariantStorage(VariantStorage&& other) noexcept
    : value_(std::exchange(other.value_, nullptr)), ops_(other.ops_) {}

// The argument is already a copy, so self-assignment works, and it frees the old value on return.
VariantStorage& VariantStorage::operator=(VariantStorage other) noexcept {
    std::swap(value_, other.value_);
    std::swap(ops_, other.ops_);
    return *this;
}

VariantStorage::~VariantStorage() {
    if (value_) {
        ops_->destroy(value_);
    }
}

}  // namespace zova
