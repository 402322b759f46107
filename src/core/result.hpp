#pragma once
// A value or an error: how the core reports failures without exceptions. An error's kind is for
// the code that acts on a failure; its text is for the person who reads it, and no code reads it.

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace sorvel {

// What kind of failure, for the callers that act on one. New kinds come with a caller that
// tells them apart.
enum class ErrorKind {
  failed,          // nothing to tell apart: report the text
  invalid,         // an argument, a file or a peer's answer does not hold what it must
  refused,         // the peer or a rule said no
  unreachable,     // the peer could not be reached, or did not answer in time
  not_stored,      // done and in use for this run, but the settings or the keyring did not keep it
  channel_closed,  // the task that was to carry it on is gone
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::failed;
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
  const std::string& error() const { return failure().text; }
  ErrorKind error_kind() const { return failure().kind; }
  const Error& failure() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error&& failure() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, Error> v_;
};

// Done or not, with nothing to hand back: `return {};` is success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit by design

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }

  const std::string& error() const { return failure().text; }
  ErrorKind error_kind() const { return failure().kind; }
  const Error& failure() const& {
    assert(!ok());
    return error_;
  }
  Error&& failure() && {
    assert(!ok());
    return std::move(error_);
  }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace sorvel
