/*
 * Computes epoch and slot figures on demand from the steady time elapsed since t0_, with no timer
 * or thread of its own. The mutex covers base_, t0_ and pinned_, which pin() changes together, so
 * now() never mixes old and new values. The slot count and lengths are set in the constructor and
 * stay fixed.
 */
#include "devnet/epoch_clock.hpp"

#include <algorithm>
#include <cmath>

namespace devnet {

namespace {
constexpr double kSlotSeconds = 0.4;
}  // namespace

EpochClock::EpochClock(std::uint64_t start, double seconds, bool pinned)
    : t0_(Clock::now()), base_(start), pinned_(pinned) {
  // Rounded to whole slots, at least one: 60 s gives 150 slots, while 0.1 s rounds to 0 and is
  // raised to 1.
  slots_ = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(seconds / kSlotSeconds)));
  epoch_len_ = std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
  slot_len_ = std::max(std::chrono::nanoseconds(1), epoch_len_ / static_cast<std::int64_t>(slots_));
}

EpochInfo EpochClock::now() const {
  std::lock_guard lock(mu_);
  const auto elapsed = Clock::now() - t0_;
  EpochInfo e;
  e.slots_in_epoch = slots_;
  std::uint64_t into = 0;
  if (pinned_) {
    e.epoch = base_;
    into = static_cast<std::uint64_t>(elapsed / slot_len_);
  } else {
    const auto k = static_cast<std::uint64_t>(elapsed / epoch_len_);
    e.epoch = base_ + k;
    into = static_cast<std::uint64_t>((elapsed - epoch_len_ * static_cast<std::int64_t>(k)) / slot_len_);
  }
  // While pinned, time runs on past the epoch's end, and the truncated slot length can also yield
  // one slot too many; both stop at the last slot.
  e.slot_index = std::min(into, slots_ - 1);
  e.absolute_slot = e.epoch * slots_ + e.slot_index;
  e.block_height = e.absolute_slot - e.absolute_slot / 25;  // one slot in 25 skipped
  e.transaction_count = e.absolute_slot * 1700 + e.slot_index * 3;
  return e;
}

void EpochClock::pin(std::uint64_t epoch) {
  std::lock_guard lock(mu_);
  base_ = epoch;
  t0_ = Clock::now();
  pinned_ = true;
}

void EpochClock::unpin() {
  std::lock_guard lock(mu_);
  if (!pinned_) return;
  // Restarting the clock makes the pinned epoch begin again at slot 0 instead of jumping ahead by
  // the time spent pinned.
  t0_ = Clock::now();
  pinned_ = false;
}

bool EpochClock::pinned() const {
  std::lock_guard lock(mu_);
  return pinned_;
}

}  // namespace devnet
