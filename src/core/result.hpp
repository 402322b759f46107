#pragma once
// A value or an error text: how the core reports failures without exceptions.

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace sorvel {

struct Error {
  std::string text;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  const std::string& error() const {
    assert(!ok());
    return std::get<1>(v_).text;
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace sorvel
