/*
 * Rethrows the exception being handled to read its text, then passes that text to PanicHandler.
 */
#include "toolkit/crash/recover.h"

#include <exception>

#include "toolkit/base/any.h"
#include "toolkit/crash/panic.h"

namespace toolkit::crash {

std::string CurrentFailureText() noexcept {
  try {
    // With no exception being handled, this calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "panic: exception of unknown type";
  }
}

void RecoverCurrent() noexcept { PanicHandler(toolkit::base::Any(CurrentFailureText())); }

}  // namespace toolkit::crash
