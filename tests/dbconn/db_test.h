// The fixture every database test shares: a manager, a context, and opening and querying that
// record a failure instead of stopping the test. Single-threaded, like the tests using it.
#pragma once

#include <gtest/gtest.h>

#include <string>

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

  Manager m_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace quillo::dbconn
