#include "common/raise_nesting.h"

#include <utility>
#include <vector>

namespace tolvern::detail {
namespace {

struct Nesting {
  int depth = 0;
  std::vector<std::function<void()>> waiting;  // for the raises to unwind below the bound
};

Nesting& ThisThread() noexcept {
  thread_local Nesting nesting;
  return nesting;
}

}  // namespace

NestedRaise::NestedRaise() noexcept {
  ++ThisThread().depth;
}

NestedRaise::~NestedRaise() {
  Nesting& nesting = ThisThread();
  if (--nesting.depth >= kMaxNestedRaises || nesting.waiting.empty()) return;
  std::vector<std::function<void()>> due;
  due.swap(nesting.waiting);
  for (const std::function<void()>& resume : due) resume();
}

bool RaisesAtBound() noexcept {
  return ThisThread().depth >= kMaxNestedRaises;
}

void WhenRaisesUnwind(std::function<void()> resume) {
  Nesting& nesting = ThisThread();
  if (nesting.depth < kMaxNestedRaises) {
    resume();
    return;
  }
  nesting.waiting.push_back(std::move(resume));
}

}  // namespace tolvern::detail
