/*
 * Pins known FNV-1a hash values, a method's qualified name and its id, so that a change to the
 * scheme shows up here.
 */
#include "framework/method_id.h"

#include <gtest/gtest.h>

#include "base/ids.h"

namespace quillo::framework {
namespace {

TEST(MethodIdTest, FnvVectorsAndQualifiedNames) {
  EXPECT_EQ(base::Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(base::Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(QualifiedMethodName("SettingsAPI", "Get"), "quillo/internal/app.SettingsAPI.Get");
  EXPECT_EQ(MethodId("SettingsAPI", "Get"), 0x0dc2b56au);
}

}  // namespace
}  // namespace quillo::framework
