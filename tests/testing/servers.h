// Where the test servers started by scripts/servers.sh listen.
//
// QUILLO_REQUIRE_ENV(var, "NAME") reads an environment variable set by a server script;
// when it is absent the test is skipped with the reason, except under CI (CI=true), where
// a missing server is a failure (UnderCI and EnvOr are in testing/env.h).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testing/env.h"

#define QUILLO_REQUIRE_ENV(var, name)                                              \
  std::string var = ::quillo::testing::EnvOr(name);                                \
  if (var.empty()) {                                                               \
    if (::quillo::testing::UnderCI()) FAIL() << name " is not set (test server missing)"; \
    GTEST_SKIP() << name " is not set: start the test servers (scripts/servers.sh)"; \
  }
