// A fixture for the tests that run against a real SQL server started by scripts/servers.sh.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <string>

#include "db_test.h"
#include "testing/servers.h"

namespace quillo::dbconn {

class SqlServerTest : public DbTest {
 protected:
  // Reads PREFIX_HOST, _PORT, _USER, _PASSWORD and (when present) _DATABASE.
  void Load(const std::string& kind, const std::string& prefix) {
    std::string port_var = prefix + "_PORT";
    std::string port = testing::EnvOr(port_var.c_str());
    if (port.empty()) {
      if (testing::UnderCI()) FAIL() << port_var << " is not set (test server missing)";
      GTEST_SKIP() << port_var << " is not set: start the test servers (scripts/servers.sh)";
    }
    spec_.kind = kind;
    spec_.host = testing::EnvOr((prefix + "_HOST").c_str(), "127.0.0.1");
    spec_.port = std::stoi(port);
    spec_.user = testing::EnvOr((prefix + "_USER").c_str());
    spec_.password = testing::EnvOr((prefix + "_PASSWORD").c_str());
    spec_.database = testing::EnvOr((prefix + "_DATABASE").c_str());
  }

  // The scratch database (or schema) of this test, so tests can run side by side: every word
  // "qt" of a statement names it.
  std::string Scratch() const {
    std::string name = std::string("qt_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
  }
  std::string S(const std::string& sql) const { return std::regex_replace(sql, std::regex("\\bqt\\b"), Scratch()); }

  Spec With(std::map<std::string, std::string> options) const {
    Spec s = spec_;
    s.options = std::move(options);
    return s;
  }

  std::string Rewrite(const std::string& sql) const override { return S(sql); }

  // Load, then open a handle and make the scratch database afresh with `drop` and `create`.
  void OpenScratch(const std::string& kind, const std::string& prefix, const std::string& drop,
                   const std::string& create) {
    Load(kind, prefix);
    if (IsSkipped() || HasFatalFailure()) return;
    id_ = OpenId(spec_);
    Run(id_, drop);
    Run(id_, create);
  }

  Spec spec_;
  std::string id_;
};

}  // namespace quillo::dbconn
