// The one failure type of the system: an exception that carries its message text.
// Message texts are behaviour (they reach logs, failure lists and dialogs), so layers that
// add context build "prefix + caught message" through WrapError / Rethrow.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace kavro {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  const std::string message() const { return what(); }
};

// The message of whatever is in flight; "" for non-standard exceptions.
std::string CurrentExceptionMessage();

// Throws Error(prefix + message of the exception in flight). Call only from a catch block.
[[noreturn]] void RethrowWithPrefix(const std::string& prefix);

// Runs f; any exception it throws leaves as Error(prefix + its message).
template <class F>
auto WithPrefix(const std::string& prefix, F&& f) -> decltype(f()) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    RethrowWithPrefix(prefix);
  }
}

}  // namespace kavro
