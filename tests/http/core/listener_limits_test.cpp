// The listener's limits on what requests may hold: connection caps per address and in all, with
// 127.0.0.1's reserve, and the process-wide memory budget that requests' charges share.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "server/http/core/connection_caps.h"
#include "server/http/core/memory_budget.h"

namespace tavek::http {
namespace {

constexpr std::uint32_t kLocal = 0x7F000001;  // 127.0.0.1
constexpr std::uint32_t kOther = 0x7F000002;  // 127.0.0.2
constexpr std::uint32_t kThird = 0xC0A80105;  // 192.168.1.5

TEST(ConnectionCaps, EachAddressHasItsCapAndThisComputerItsReserve) {
  ConnectionCaps caps({2, 4, 3});
  EXPECT_TRUE(caps.admit(kOther));
  EXPECT_TRUE(caps.admit(kOther));
  EXPECT_FALSE(caps.admit(kOther));  // its own cap
  EXPECT_TRUE(caps.admit(kThird));
  EXPECT_TRUE(caps.admit(kLocal));   // 127.0.0.1 is held to no cap of its own
  EXPECT_FALSE(caps.admit(kThird));  // the global cap
  // 127.0.0.1 goes on into its reserve, and no further.
  EXPECT_TRUE(caps.admit(kLocal));
  EXPECT_TRUE(caps.admit(kLocal));
  EXPECT_TRUE(caps.admit(kLocal));
  EXPECT_FALSE(caps.admit(kLocal));
  EXPECT_EQ(caps.open(), 7u);

  caps.release(kOther);
  EXPECT_FALSE(caps.admit(kOther));  // the total still stands above the global cap
  for (int i = 0; i < 3; ++i) caps.release(kLocal);
  EXPECT_TRUE(caps.admit(kOther));
  EXPECT_FALSE(caps.admit(kOther));
}

class Budget : public ::testing::Test {
 protected:
  void TearDown() override { set_request_memory_budget(std::size_t{1} << 30); }
};

TEST_F(Budget, ChargesShareItAndGiveBackWhatTheyHeld) {
  set_request_memory_budget(1000);
  const std::size_t before = request_memory_in_use();
  {
    MemoryCharge a;
    MemoryCharge b;
    EXPECT_TRUE(a.grow(600));
    EXPECT_FALSE(b.grow(401));  // takes nothing when it would pass the budget
    EXPECT_TRUE(b.grow(400));
    EXPECT_THROW(b.grow_or_throw(1), ServerBusy);
    a.shrink(100);
    EXPECT_TRUE(b.grow(100));
    EXPECT_EQ(a.held(), 500u);
    EXPECT_EQ(a.peak(), 600u);
    EXPECT_EQ(request_memory_in_use(), before + 1000);
  }
  EXPECT_EQ(request_memory_in_use(), before);
}

}  // namespace
}  // namespace tavek::http
