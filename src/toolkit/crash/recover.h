// Panic recovery for routines: run work, and hand any exception that escapes it to
// PanicHandler instead of letting it end the process.
//
// The failure text is what() of a std::exception, or "panic: exception of unknown type"
// for anything else thrown. RunRecovered returns whether the work completed. SpawnFunc runs
// the work under recovery on a new std::thread and returns it: join it to wait for the
// routine, or detach it. Starting the thread can fail like any std::thread (std::system_error).
// Thread safety: any thread.
#pragma once

#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace toolkit::crash {

// The text of the exception being handled; call it only inside a catch block.
std::string CurrentFailureText() noexcept;

// PanicHandler with CurrentFailureText(); call it only inside a catch block.
void RecoverCurrent() noexcept;

template <class F>
bool RunRecovered(F&& work) noexcept {
  try {
    std::forward<F>(work)();
    return true;
  } catch (...) {
    RecoverCurrent();
    return false;
  }
}

template <class F>
std::thread SpawnFunc(F&& work) {
  return std::thread([fn = std::decay_t<F>(std::forward<F>(work))]() mutable { RunRecovered(fn); });
}

}  // namespace toolkit::crash
