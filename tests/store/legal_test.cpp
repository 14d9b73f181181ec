#include "server/store/legal.h"

#include <gtest/gtest.h>

namespace tavek::store {
namespace {

TEST(LegalPolicy, DigestOfTheShippedPageIsSettledByTheBuild) { EXPECT_EQ(legal_policy_hash().size(), 64u); }

}  // namespace
}  // namespace tavek::store
