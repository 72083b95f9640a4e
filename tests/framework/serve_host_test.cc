/*
 * Sends the same authorised requests to a live headless host twice, once with the test endpoints
 * switched off and once with them on. A helper runs the host on a second thread while the test
 * thread talks to it over loopback HTTP.
 */
#include "framework/serve_host.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/http.h"

namespace quillo::framework {
namespace {

// A headless host running on its own thread for one test.
class RunningHost {
 public:
  // Listen finishes before the thread starts, so Status can read the port at once without waiting
  // for Run.
  explicit RunningHost(ServeOptions serve) : host_(ApplicationOptions{}, serve) {
    EXPECT_TRUE(host_.Listen());
    thread_ = std::thread([this] { EXPECT_TRUE(host_.Run()); });
  }
  // Quit has to come first: join waits for Run to return.
  ~RunningHost() {
    host_.Quit();
    thread_.join();
  }

  long Status(const std::string& method, const std::string& path, const std::string& body = {}) {
    base::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(host_.Port()) + path;
    req.headers = {{"Authorization", "Bearer " + host_.Token()}, {"Content-Type", "application/json"}};
    req.body = body;
    req.timeout = std::chrono::seconds(10);
    auto res = base::HttpDo(base::Context::Background(), req);
    EXPECT_TRUE(res) << (res ? "" : res.error().message());
    // A transport failure gives 0, which matches neither the expected 200 nor 404.
    return res ? res->status : 0;
  }

 private:
  ServeHost host_;
  std::thread thread_;
};

struct Endpoint {
  const char* method;
  const char* path;
  const char* body;
  // Status expected with the option on; without it each row must give 404.
  long with_option;
};

// The same authorised requests, with and without the test option.
const Endpoint kEndpoints[] = {
    {"GET", "/_quillo/state", "", 200},
    {"POST", "/_quillo/dialogs", R"(["/tmp/a"])", 200},
    {"POST", "/_quillo/drop", R"({"files":["/tmp/a"],"x":1,"y":2})", 200},
};

TEST(ServeHostTest, TestEndpointsAnswerNotFoundWithoutTheTestOption) {
  RunningHost host(ServeOptions{});
  for (const auto& e : kEndpoints) EXPECT_EQ(host.Status(e.method, e.path, e.body), 404) << e.path;
}

TEST(ServeHostTest, TestEndpointsAnswerWithTheTestOption) {
  RunningHost host(ServeOptions{.port = 0, .test_endpoints = true});
  for (const auto& e : kEndpoints) EXPECT_EQ(host.Status(e.method, e.path, e.body), e.with_option) << e.path;
}

}  // namespace
}  // namespace quillo::framework
