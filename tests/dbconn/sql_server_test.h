// A fixture for the tests that run against a real SQL server started by scripts/servers.sh.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <string>

#include "dbconn/manager.h"
#include "testing/servers.h"

namespace quillo::dbconn {

class SqlServerTest : public ::testing::Test {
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

  std::string OpenId(const Spec& s) {
    auto h = m_.Open(ctx_, s);
    EXPECT_TRUE(h) << (h ? "" : h.error().message());
    return h ? (*h)->id : "";
  }

  QueryResult Run(const std::string& id, const std::string& sql) {
    auto r = m_.Query(ctx_, id, S(sql));
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? *r : QueryResult{};
  }

  Spec spec_;
  Manager m_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace quillo::dbconn
