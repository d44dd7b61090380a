// The simulated epochs and slots: an epoch every `seconds` from `start`, slots of 0.4 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "devnet/devnet.hpp"

namespace devnet {

class EpochClock {
 public:
  EpochClock(std::uint64_t start, double seconds, bool pinned);

  EpochInfo now() const;
  // Holds the epoch at `epoch`; its slot index counts up from 0 to the last slot and stays.
  void pin(std::uint64_t epoch);
  // Advances again from the pinned epoch.
  void unpin();
  bool pinned() const;

 private:
  using Clock = std::chrono::steady_clock;
  mutable std::mutex mu_;
  Clock::time_point t0_;
  std::uint64_t base_;
  bool pinned_;
  std::uint64_t slots_ = 1;
  std::chrono::nanoseconds epoch_len_{};
  std::chrono::nanoseconds slot_len_{};
};

}  // namespace devnet
