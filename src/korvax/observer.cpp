#include "korvax/observer.hpp"

#include <atomic>

namespace korvax {
namespace {
std::atomic<FlowObserver*> g_observer{nullptr};
}  // namespace

std::string_view to_string(NodeFailure reason) noexcept {
  switch (reason) {
    case NodeFailure::Call: return "call";
    case NodeFailure::Answer: return "invalid_answer";
    case NodeFailure::Mismatch: return "mismatch";
  }
  return "call";
}

void set_flow_observer(FlowObserver* observer) noexcept { g_observer.store(observer, std::memory_order_release); }
FlowObserver* flow_observer() noexcept { return g_observer.load(std::memory_order_acquire); }

}  // namespace korvax
