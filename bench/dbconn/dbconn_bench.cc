// A SELECT over a 1,000,000-row table on PostgreSQL, MariaDB and ClickHouse: the time until
// our statement operation returns its result (1000 rows kept, the rest read and counted),
// beside the engine's own command-line client fetching the same rows to /dev/null.
//
// Needs the test servers (scripts/servers.sh start DIR; then `set -a; . DIR/env`). The table
// "bench_rows" is made once per server on first use.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>

#include "dbconn/manager.h"

namespace quillo::dbconn {
namespace {

constexpr const char* kSelect = "SELECT id, name, value FROM bench_rows";

struct Engine {
  const char* kind;
  const char* prefix;  // of the environment variables
  const char* create;
};

const Engine kEngines[] = {
    {"postgres", "QUILLO_PG",
     "CREATE TABLE bench_rows AS SELECT g::bigint AS id, 'name-' || g AS name, g * 0.5::float8 AS value "
     "FROM generate_series(1, 1000000) g"},
    {"mysql", "QUILLO_MYSQL",
     "CREATE TABLE bench_rows AS SELECT seq AS id, CONCAT('name-', seq) AS name, seq * 0.5e0 AS value "
     "FROM seq_1_to_1000000"},
    {"clickhouse", "QUILLO_CH",
     "CREATE TABLE bench_rows ENGINE = MergeTree ORDER BY id AS SELECT number + 1 AS id, "
     "concat('name-', toString(number + 1)) AS name, (number + 1) * 0.5 AS value FROM numbers(1000000)"},
};

std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

bool Load(const Engine& e, Spec& spec) {
  std::string port = Env(std::string(e.prefix) + "_PORT");
  if (port.empty()) return false;
  spec.kind = e.kind;
  spec.host = Env(std::string(e.prefix) + "_HOST");
  spec.port = std::stoi(port);
  spec.user = Env(std::string(e.prefix) + "_USER");
  spec.password = Env(std::string(e.prefix) + "_PASSWORD");
  spec.database = Env(std::string(e.prefix) + "_DATABASE");
  spec.options = {{"queryTimeoutSecs", "600"}};
  return true;
}

Manager& TheManager() {
  static Manager m;
  return m;
}

// The open handle of an engine, its table made on first use; empty when the server is absent.
std::string Handle(const Engine& e, Spec& spec, std::string& error) {
  static std::map<std::string, std::string> ids;
  if (!Load(e, spec)) {
    error = std::string(e.prefix) + "_PORT is not set";
    return "";
  }
  auto it = ids.find(e.kind);
  if (it != ids.end()) return it->second;
  auto ctx = base::Context::Background();
  auto h = TheManager().Open(ctx, spec);
  if (!h) {
    error = h.error().message();
    return "";
  }
  std::string id = (*h)->id;
  auto count = TheManager().Query(ctx, id, "SELECT count(*) FROM bench_rows");
  if (!count || count->rows.empty() || count->rows[0][0] != base::Json(1000000)) {
    (void)TheManager().Query(ctx, id, "DROP TABLE IF EXISTS bench_rows");
    auto made = TheManager().Query(ctx, id, e.create);
    if (!made) {
      error = made.error().message();
      return "";
    }
  }
  ids[e.kind] = id;
  return id;
}

void BM_Ours(benchmark::State& state, const Engine* e) {
  Spec spec;
  std::string error;
  std::string id = Handle(*e, spec, error);
  if (id.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    auto r = TheManager().Query(base::Context::Background(), id, kSelect);
    if (!r || r->rows_returned != 1000000 || r->rows.size() != 1000) {
      state.SkipWithError(r ? "wrong row count" : r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->rows.data());
  }
  state.counters["rows"] = 1000000;
}

// The engine's client, its output to /dev/null. Test-server credentials go by environment
// where the client reads them from there.
std::string ClientCommand(const Engine& e, const Spec& s) {
  std::string port = std::to_string(s.port);
  if (std::string(e.kind) == "postgres") {
    return "PGPASSWORD='" + s.password + "' psql -X -q -A -t -h " + s.host + " -p " + port + " -U " + s.user +
           " -d " + s.database + " -c \"" + kSelect + "\" >/dev/null";
  }
  if (std::string(e.kind) == "mysql") {
    return "MYSQL_PWD='" + s.password + "' mariadb --no-defaults --quick -N -h " + s.host + " -P " + port + " -u " +
           s.user + " -D " + s.database + " -e \"" + kSelect + "\" >/dev/null";
  }
  return "clickhouse-client --host " + s.host + " --port " + port + " --user " + s.user + " --password '" +
         s.password + "' -q \"" + kSelect + " FORMAT TabSeparated\" >/dev/null";
}

void BM_Client(benchmark::State& state, const Engine* e) {
  Spec spec;
  std::string error;
  if (Handle(*e, spec, error).empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::string cmd = ClientCommand(*e, spec);
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("client command failed");
      return;
    }
  }
  state.counters["rows"] = 1000000;
}

BENCHMARK_CAPTURE(BM_Ours, postgres, &kEngines[0])->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_Client, psql, &kEngines[0])->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_Ours, mysql, &kEngines[1])->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_Client, mariadb, &kEngines[1])->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_Ours, clickhouse, &kEngines[2])->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_Client, clickhouse_client, &kEngines[2])->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace quillo::dbconn

BENCHMARK_MAIN();
