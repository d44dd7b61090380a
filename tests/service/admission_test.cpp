// The admission of signing requests: its default bound, the line with its wait limit and its
// length, and the bound following the node count.
#include "service/admission.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "loop.hpp"

namespace service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Ticket = Admission::Ticket;

TEST(Admission, DefaultBoundKeepsTheNodeCallSlotsBusy) {
  const struct Case {
    std::size_t slots, nodes, limit;
  } cases[] = {
      {8192, 1000, 16},    // the unit's descriptor limit, a thousand signers
      {5000, 1000, 9},     // 20,000 descriptors
      {8192, 100, 162},
      {8192, 0, 1024},     // no list yet: capped
      {100, 1000, 1},      // never below one
      {8192, 20000, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Admission::limit_for(c.slots, c.nodes), c.limit) << c.slots << " " << c.nodes;
}

// Requests that enter an admission, each keeping its ticket until told to drop it.
struct Entrants {
  test_support::Loop loop;
  std::vector<std::optional<std::optional<Ticket>>> outcomes;  // outer: entered yet
  std::vector<asio::cancellation_signal> cancels = std::vector<asio::cancellation_signal>(16);

  void enter(Admission& a) {
    const std::size_t i = outcomes.size();
    outcomes.emplace_back();
    asio::co_spawn(loop.io, a.enter(), asio::bind_cancellation_slot(cancels[i].slot(), [this, i](std::exception_ptr, std::optional<Ticket> t) {
      outcomes[i].emplace(std::move(t));
    }));
    loop.poll();
  }
  // "admitted", "refused" or "waiting", per request.
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& o : outcomes) out.push_back(!o ? "waiting" : *o ? "admitted" : "refused");
    return out;
  }
};

// Beyond the bound a request waits in line; the line is served in order as tickets come
// back; a wait ends in a refusal after max_wait, at once when the line is full, or when its
// caller cancels.
TEST(Admission, TheLineIsShortAndBounded) {
  AdmissionSettings settings;
  settings.fixed_limit = 2;
  settings.max_queued = 3;
  settings.max_wait = 300ms;
  Admission admission(settings, 8192, nullptr);
  Entrants e;
  for (int i = 0; i < 6; ++i) e.enter(admission);
  using V = std::vector<std::string>;
  EXPECT_EQ(e.states(), (V{"admitted", "admitted", "waiting", "waiting", "waiting", "refused"}));
  EXPECT_EQ(admission.status().in_progress, 2u);
  EXPECT_EQ(admission.status().waiting, 3u);

  e.outcomes[0]->reset();  // the first request ends: the first in line goes in
  e.loop.poll();
  EXPECT_EQ(e.states(), (V{"refused", "admitted", "admitted", "waiting", "waiting", "refused"}));
  e.cancels[4].emit(asio::cancellation_type::terminal);  // its client left
  e.loop.poll();
  EXPECT_EQ(e.states(), (V{"refused", "admitted", "admitted", "waiting", "refused", "refused"}));
  EXPECT_EQ(admission.status().waiting, 1u);

  e.loop.run_until([&] { return e.outcomes[3].has_value(); }, 5s);
  EXPECT_EQ(e.states(), (V{"refused", "admitted", "admitted", "refused", "refused", "refused"}));
  EXPECT_EQ(admission.status().in_progress, 2u);
  EXPECT_EQ(admission.status().waiting, 0u);
  e.outcomes.clear();  // every ticket back
  EXPECT_EQ(admission.status().in_progress, 0u);
}

// Without MAX_REQUESTS_IN_FLIGHT the bound follows the node count at each admission: a
// longer list lowers it, a shorter one raises it and serves the line.
TEST(Admission, TheDefaultBoundFollowsTheNodeCount) {
  std::size_t nodes = 19;  // 2 x 40 slots / 20 = 4
  AdmissionSettings settings;
  settings.max_wait = 10s;
  Admission admission(settings, 40, [&nodes] { return nodes; });
  EXPECT_EQ(admission.status().limit, 4u);
  Entrants e;
  for (int i = 0; i < 4; ++i) e.enter(admission);
  nodes = 39;  // 80 / 40 = 2: the four admitted keep their tickets
  e.enter(admission);
  EXPECT_EQ(admission.status().limit, 2u);
  EXPECT_EQ(e.states().back(), "waiting");
  e.outcomes[0]->reset();
  e.outcomes[1]->reset();
  e.loop.poll();
  EXPECT_EQ(e.states().back(), "waiting") << "two are still held: the bound of 2 is full";
  e.outcomes[2]->reset();
  e.loop.poll();
  EXPECT_EQ(e.states().back(), "admitted");
  EXPECT_EQ(admission.status().in_progress, 2u);
  e.outcomes.clear();
  nodes = 7;  // 80 / 8 = 10
  e.enter(admission);
  EXPECT_EQ(admission.status().limit, 10u);
  e.outcomes.clear();
}

}  // namespace
}  // namespace service
