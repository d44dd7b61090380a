#include "korvax/observer.hpp"

#include <atomic>

namespace korvax {
namespace {
std::atomic<FlowObserver*> g_observer{nullptr};
}  // namespace

void set_flow_observer(FlowObserver* observer) noexcept { g_observer.store(observer, std::memory_order_release); }
FlowObserver* flow_observer() noexcept { return g_observer.load(std::memory_order_acquire); }

}  // namespace korvax
