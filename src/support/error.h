#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace support {

// A failure: a message and, optionally, the failure that caused it and the
// system's error number. Wrapping puts a short context prefix in front of the
// cause's message and keeps the cause reachable, the way "%w" does in a format.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // A failure of a system call, whose caller may act on `error_number`.
  Error(std::string message, int error_number) : message_(std::move(message)), error_number_(error_number) {}

  // Returns an error reading "<prefix>: <cause's message>" that keeps `cause`.
  static Error Wrap(const std::string& prefix, Error cause) {
    Error wrapped(prefix + ": " + cause.message_);
    wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
    return wrapped;
  }

  // The whole text, causes included.
  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr when there is none.
  const Error* cause() const { return cause_.get(); }
  // The system's error number (errno) of this failure, else 0.
  int error_number() const { return error_number_; }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int error_number_ = 0;
};

// The outcome of an operation that returns nothing: absent on success.
using Status = std::optional<Error>;

// A value or the error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : state_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  const Error& error() const { return std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace support
