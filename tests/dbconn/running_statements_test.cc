// Statements that run long or over a dead link, on PostgreSQL, MariaDB and ClickHouse: a
// cancelled call and a closed session end their statement on the server (checked in the
// server's own list of running statements), and a stalled link (sockets open, nothing
// passing, through the fault proxy) never holds a call much past its time-out, nor other
// sessions at all.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include "sql_server_test.h"
#include "testing/fault_proxy.h"
#include "testing/wait.h"

namespace quillo::dbconn {
namespace {

using base::Json;
using Clock = std::chrono::steady_clock;

struct EngineCase {
  const char* kind;
  const char* prefix;
  // A statement that runs for a minute unless stopped, marked so the server's list finds it.
  std::string (*slow)(const std::string& marker);
  // How many statements holding `marker` the server runs now.
  std::string (*running)(const std::string& marker);
};

const EngineCase kEngines[] = {
    {"postgres", "QUILLO_PG", [](const std::string& m) { return "SELECT pg_sleep(60), '" + m + "'"; },
     [](const std::string& m) {
       return "SELECT count(*)::int FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%" + m +
              "%' AND query NOT LIKE '%pg_stat_activity%'";
     }},
    {"mysql", "QUILLO_MYSQL", [](const std::string& m) { return "SELECT SLEEP(60), '" + m + "'"; },
     [](const std::string& m) {
       return "SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE '%" + m +
              "%' AND info NOT LIKE '%processlist%'";
     }},
    {"clickhouse", "QUILLO_CH",
     [](const std::string& m) {
       return "SELECT sleep(0.2), '" + m + "' FROM system.numbers LIMIT 300 SETTINGS max_block_size = 1";
     },
     [](const std::string& m) {
       return "SELECT count() FROM system.processes WHERE query LIKE '%" + m +
              "%' AND query NOT LIKE '%system.processes%'";
     }},
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class RunningStatementsTest : public SqlServerTest, public ::testing::WithParamInterface<EngineCase> {
 protected:
  void SetUp() override {
    Load(GetParam().kind, GetParam().prefix);
    if (IsSkipped() || HasFatalFailure()) return;
    id_ = OpenId(spec_);
  }
  Json Running(const std::string& marker) { return Run(id_, GetParam().running(marker)).rows.at(0).at(0); }
  std::string Marker(const std::string& what) const { return Scratch() + "_" + GetParam().kind + "_" + what; }
  // Starts the slow statement on `id` under `ctx` and waits until the server runs it.
  std::future<base::Result<QueryResult>> StartSlow(const base::Context& ctx, const std::string& id,
                                                   const std::string& marker) {
    auto call = std::async(std::launch::async, [this, ctx, id, marker] { return m_.Query(ctx, id, GetParam().slow(marker)); });
    EXPECT_TRUE(testing::WaitFor([&] { return Running(marker) == Json(1); })) << marker;
    return call;
  }
};

// The page's cancel of a call cancels the call's context; closing the session cancels them all.
TEST_P(RunningStatementsTest, CancelAndCloseEndTheStatementOnTheServer) {
  std::string id = OpenId(spec_);
  const std::string cancelled = Marker("cancel");
  auto ctx = base::Context::Background().WithCancel();
  auto call = StartSlow(ctx, id, cancelled);
  ctx.Cancel();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled)) << r.error().message();
  EXPECT_TRUE(testing::WaitFor([&] { return Running(cancelled) == Json(0); }, std::chrono::seconds(1)));

  const std::string closed = Marker("close");
  auto second = StartSlow(ctx_, id, closed);
  auto third = StartSlow(ctx_, id, closed + "_b");  // two at once, on two pooled connections
  const auto at = Clock::now();
  ASSERT_TRUE(m_.Close(id));
  EXPECT_TRUE(testing::WaitFor([&] { return Running(closed) == Json(0) && Running(closed + "_b") == Json(0); },
                               std::chrono::seconds(1), std::chrono::milliseconds(5)));
  const double gone = Seconds(Clock::now() - at);
  std::printf("measured %s: from Close to the statement gone on the server %.3f s\n", GetParam().kind, gone);
  RecordProperty("close_to_gone_seconds", std::to_string(gone));
  for (auto* f : {&second, &third}) {
    ASSERT_EQ(f->wait_for(std::chrono::seconds(2)), std::future_status::ready);
    auto got = f->get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(base::kCanceled)) << got.error().message();
  }
}

TEST_P(RunningStatementsTest, StalledLinkAnswersSoonAfterTheTimeOutAndHoldsNoOneElse) {
  testing::FaultProxy proxy(spec_.host, spec_.port);
  ASSERT_TRUE(proxy.ok());
  Spec via = With({{"queryTimeoutSecs", "2"}});
  via.host = "127.0.0.1";
  via.port = proxy.port();
  std::string id = OpenId(via);
  ASSERT_EQ(Run(id, "SELECT 1").rows.size(), 1u);
  proxy.Stall(true);

  auto start = Clock::now();
  auto stalled = std::async(std::launch::async, [&] { return m_.Query(ctx_, id, "SELECT 1"); });
  auto catalogue = std::async(std::launch::async, [&] { return m_.Databases(ctx_, id); });
  // Another session of the same server goes on meanwhile.
  auto other = Clock::now();
  EXPECT_EQ(Run(id_, "SELECT 1").rows.size(), 1u);
  EXPECT_LT(Seconds(Clock::now() - other), 1.0);
  ASSERT_EQ(stalled.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const double answered = Seconds(Clock::now() - start);
  auto r = stalled.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().message();
  EXPECT_NE(r.error().message().find("time-out of 2s"), std::string::npos) << r.error().message();
  EXPECT_LT(answered, 2 + 1.5);
  std::printf("measured %s: stalled link, time-out 2 s, answered after %.3f s\n", GetParam().kind, answered);
  RecordProperty("stalled_answer_seconds", std::to_string(answered));
  ASSERT_EQ(catalogue.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto dbs = catalogue.get();
  ASSERT_FALSE(dbs);
  EXPECT_TRUE(dbs.error().Is(base::kDeadlineExceeded)) << dbs.error().message();

  // Once the link passes again the pool has new connections in place of the dropped ones.
  proxy.Stall(false);
  EXPECT_EQ(Run(id, "SELECT 1").rows.size(), 1u);

  // Closing a session whose call hangs on the dead link ends that call too.
  proxy.Stall(true);
  auto hung = std::async(std::launch::async, [&] { return m_.Query(ctx_, id, "SELECT 2"); });
  EXPECT_EQ(hung.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  const auto closed = Clock::now();
  ASSERT_TRUE(m_.Close(id));
  EXPECT_LT(Seconds(Clock::now() - closed), 0.5);  // Close itself waits for nothing
  ASSERT_EQ(hung.wait_for(std::chrono::milliseconds(1500)), std::future_status::ready);
  EXPECT_FALSE(hung.get());
}

INSTANTIATE_TEST_SUITE_P(Engines, RunningStatementsTest, ::testing::ValuesIn(kEngines),
                         [](const ::testing::TestParamInfo<EngineCase>& info) { return std::string(info.param.kind); });

}  // namespace
}  // namespace quillo::dbconn
