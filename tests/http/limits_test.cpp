// The reply-byte budget of a group of clients: within its fair share a client is always served;
// beyond it, only while the group's total stays within the bound.
#include "http/limits.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace http_client {
namespace {

TEST(TransportLimits, EachClientKeepsItsFairShareOfTheReplyBytes) {
  // Bound 100 over two clients: a share of 50 each.
  auto limits = std::make_shared<TransportLimits>(TransportLimits::Bounds{4, 100});
  std::optional<TransportLimits::Account> clients[3];
  clients[0].emplace(limits);
  clients[1].emplace(limits);
  struct Step {
    const char* what;
    int client;
    long bytes;  // charged when positive, refunded when negative
    bool granted;
    std::size_t total;  // held over the group afterwards
  };
  const Step steps[] = {
      {"within its share", 0, 40, true, 40},
      {"beyond its share, within the bound", 0, 30, true, 70},
      {"the other, within its share, the bound passed", 1, 50, true, 120},
      {"beyond its share with the bound passed: refused", 0, 1, false, 120},
      {"also for the other", 1, 1, false, 120},
      {"bytes given back", 1, -50, true, 70},
      {"room again within the bound", 0, 30, true, 100},
      {"refused at the bound", 0, 1, false, 100},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto& account = *clients[s.client];
    if (s.bytes >= 0) {
      EXPECT_EQ(limits->charge(account, static_cast<std::size_t>(s.bytes)), s.granted);
    } else {
      limits->refund(account, static_cast<std::size_t>(-s.bytes));
    }
    EXPECT_EQ(limits->reply_bytes_held(), s.total);
  }
  // A third client shrinks the shares to 33: the first holds 100, far beyond; the new one is
  // served within its share although the bound is reached.
  clients[2].emplace(limits);
  EXPECT_TRUE(limits->charge(*clients[2], 33));
  EXPECT_FALSE(limits->charge(*clients[2], 1));
  limits->refund(*clients[2], 33);
  limits->refund(*clients[0], 100);
  EXPECT_EQ(limits->reply_bytes_held(), 0u);
}

}  // namespace
}  // namespace http_client
