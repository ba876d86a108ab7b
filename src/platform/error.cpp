/*
 * Recovers the in-flight exception's text by rethrowing it; outside a catch block the bare throw
 * calls std::terminate.
 */
#include "platform/error.h"

namespace kavro {

std::string CurrentExceptionMessage() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

void RethrowWithPrefix(const std::string& prefix) {
  throw Error(prefix + CurrentExceptionMessage());
}

}  // namespace kavro
