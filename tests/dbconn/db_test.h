// The fixture every database test shares: a manager, a context, opening and querying that
// record a failure instead of stopping the test, and the engines' own clients as oracles.
// Single-threaded, like the tests using it.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/process.h"
#include "dbconn/manager.h"

namespace quillo::dbconn {

class DbTest : public ::testing::Test {
 protected:
  // What a statement becomes before it runs; the server tests name their scratch database.
  virtual std::string Rewrite(const std::string& sql) const { return sql; }

  std::string OpenId(const Spec& s) {
    auto h = m_.Open(ctx_, s);
    EXPECT_TRUE(h) << (h ? "" : h.error().message());
    return h ? (*h)->id : "";
  }

  QueryResult Run(const std::string& id, const std::string& sql) {
    auto r = m_.Query(ctx_, id, Rewrite(sql));
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? *r : QueryResult{};
  }

  // The engine's own command-line client as the oracle: runs `argv` with `env` added ("K=V",
  // the password among them, never in argv) and gives its standard output without the last
  // line break, or "error: " and its standard error when it failed.
  static std::string Cli(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    base::SpawnOptions opts;
    opts.argv = std::move(argv);
    std::vector<std::string> all;
    for (char** e = environ; *e != nullptr; ++e) all.emplace_back(*e);
    all.insert(all.end(), env.begin(), env.end());
    opts.env = std::move(all);
    auto r = base::RunProcess(base::Context::Background().WithTimeout(std::chrono::seconds(30)), opts);
    if (!r) return "error: " + r.error().message();
    if (r->exit.code != 0) return "error: " + r->err;
    std::string out = r->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  Manager m_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace quillo::dbconn
