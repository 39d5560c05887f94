#pragma once
// Runs a step when the scope ends, whether it ends normally or by an
// exception: the undo of a half-done operation, written once.
#include <utility>

template <typename Step>
class TScopeExit {
 public:
  explicit TScopeExit(Step step) : step_(std::move(step)) {}
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;
  ~TScopeExit() { step_(); }

 private:
  Step step_;
};
