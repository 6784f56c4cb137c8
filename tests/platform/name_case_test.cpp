#include "platform/name_case.h"

#include <gtest/gtest.h>

#include "test_support/name_case_cases.h"

namespace velmora::platform {
namespace {

TEST(FoldNameCase, GivesOneTextExactlyForNamesOfOneFileOnWindows) {
  for (const auto& pair : test_support::name_case_pairs()) {
    SCOPED_TRACE(pair.name);
    EXPECT_EQ(fold_name_case(pair.a) == fold_name_case(pair.b), pair.one_file);
  }
}

}  // namespace
}  // namespace velmora::platform
