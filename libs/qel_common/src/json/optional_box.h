#pragma once
// An optional value kept on the heap, with value semantics (copies are deep). Used for a large
// content that few messages carry, so that every message value stays small: a variant is as
// large as its largest alternative, and each one is zeroed whole when it is constructed.

#include <memory>
#include <optional>
#include <utility>

#include "qel_common/src/json/shape.h"

namespace qel_common::json {

template <typename T>
class OptionalBox {
  public:
    OptionalBox() = default;
    OptionalBox(std::nullopt_t) {}
    OptionalBox(T value) : value_(std::make_unique<T>(std::move(value))) {}
    OptionalBox(const OptionalBox& other)
        : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
    OptionalBox(OptionalBox&&) noexcept = default;
    OptionalBox& operator=(const OptionalBox& other) {
        if (this != &other) {
            value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
        }
        return *this;
    }
    OptionalBox& operator=(OptionalBox&&) noexcept = default;

    bool has_value() const { return value_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return value_.get(); }
    const T* operator->() const { return value_.get(); }

    T& emplace() {
        value_ = std::make_unique<T>();
        return *value_;
    }
    void reset() { value_.reset(); }

    friend bool operator==(const OptionalBox& a, const OptionalBox& b) {
        return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
    }

  private:
    std::unique_ptr<T> value_;
};

// null for absent, otherwise the inner shape; the value is an OptionalBox.
template <typename Inner>
using BoxedOptional = OptionalIn<OptionalBox, Inner>;

}  // namespace qel_common::json
