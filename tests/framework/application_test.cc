/*
 * Drives the application through the JSON messages a page sends and checks the replies, events and
 * side effects that FakeDesktop records. Send posts a message and waits for its answer, while Post
 * throws any answer away, so tests that use Post look at the recorded lists or at a listener
 * instead. Each test builds its own application, usually from Options, which binds one echo
 * method.
 */
#include "framework/application.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "framework/fake_desktop.h"
#include "framework/method_id.h"
#include "framework/panes.h"
#include "testing/wait.h"

namespace quillo::framework {
namespace {

using base::Json;
using testing::FakeDesktop;

// Binds TestAPI.Echo, which returns its string argument, or an error when that string is "fail".
// The check inside is EXPECT_TRUE because ASSERT_TRUE does not compile in a function that returns
// a value.
ApplicationOptions Options(std::function<void()> on_shutdown = nullptr) {
  ApplicationOptions opts;
  opts.name = "quillo";
  EXPECT_TRUE(opts.bindings.Add({"TestAPI", "Echo", 1, [](const Json& args) -> base::Result<Json> {
    std::string s;
    if (auto st = DecodeArg(args, 0, s, "TestAPI.Echo"); !st) return std::unexpected(st.error());
    if (s == "fail") return base::Fail("it failed: \"fail\"");
    return Json(s);
  }}));
  opts.on_shutdown = std::move(on_shutdown);
  return opts;
}

TEST(ApplicationTest, CallMessagesGetTheirAnswers) {
  FakeDesktop app(Options());
  const std::string id = std::to_string(MethodId("TestAPI", "Echo"));
  EXPECT_EQ(app.Send(R"({"t":"call","id":"c1","m":)" + id + R"(,"a":["<hi>"]})"),
            R"({"t":"ret","id":"c1","ok":true,"r":"\u003chi\u003e"})");
  EXPECT_EQ(app.Send(R"({"t":"call","id":"c2","m":)" + id + R"(,"a":["fail"]})"),
            R"({"t":"ret","id":"c2","ok":false,"e":"it failed: \"fail\""})");
  // Echo itself reads only argument 0, so this error comes from the declared count of 1, not from
  // the handler.
  EXPECT_EQ(app.Send(R"({"t":"call","id":"c3","m":)" + id + R"(,"a":[1,2]})"),
            R"({"t":"ret","id":"c3","ok":false,"e":"TestAPI.Echo: want 1 argument, got 2"})");
  EXPECT_EQ(app.Send(R"({"t":"call","id":"c4","m":"x"})"),
            R"({"t":"ret","id":"c4","ok":false,"e":"call: want a method id"})");
  // Garbage never answers and never crashes.
  app.Post("{not json");
  // Valid JSON of the wrong kind, a list where a message is an object, next to the line above that
  // does not parse.
  app.Post("[1,2]");
}

// A page's cancel of a call reaches that call's context, and only that call's.
TEST(ApplicationTest, CancelReachesTheContextOfItsCallOnly) {
  ApplicationOptions opts = Options();
  std::atomic<int> started{0};
  // The handler that takes a context goes in the fifth field, and the plain handler before it
  // stays null.
  Method wait{"TestAPI", "Wait", 0, nullptr, [&](const Json&, const base::Context& ctx) -> base::Result<Json> {
    ++started;
    // WaitFor gives true when the context is cancelled within the 3 seconds and false when they
    // run out, so the answer tells which happened.
    return Json(ctx.WaitFor(std::chrono::seconds(3)) ? "cancelled" : "ran out");
  }};
  ASSERT_TRUE(opts.bindings.Add(std::move(wait)));
  FakeDesktop app(std::move(opts));
  const std::string id = std::to_string(MethodId("TestAPI", "Wait"));
  // Send blocks until its answer arrives, so each of the two calls needs a thread of its own.
  auto cancelled = std::async(std::launch::async, [&] { return app.Send(R"({"t":"call","id":"w1","m":)" + id + R"(,"a":[]})"); });
  auto other = std::async(std::launch::async, [&] { return app.Send(R"({"t":"call","id":"w2","m":)" + id + R"(,"a":[]})"); });
  // Both handlers must be running before the cancel is posted; otherwise it could arrive before
  // call w1 exists and have nothing to reach.
  ASSERT_TRUE(quillo::testing::WaitFor([&] { return started == 2; }, std::chrono::seconds(5)));
  const auto start = std::chrono::steady_clock::now();
  app.Post(R"({"t":"cancel","id":"w1"})");
  app.Post(R"({"t":"cancel","id":"nobody"})");
  EXPECT_EQ(cancelled.get(), R"({"t":"ret","id":"w1","ok":true,"r":"cancelled"})");
  // An answer in under 1 second, against a wait of 3, shows that the cancel ended the call and not
  // the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The second call waits out its full 3 seconds, which stays within the 10 seconds that Send
  // allows.
  EXPECT_EQ(other.get(), R"({"t":"ret","id":"w2","ok":true,"r":"ran out"})");
}

TEST(ApplicationTest, EmitQueuesOnePieceAndQuitRunsTheHookOnce) {
  int hooks = 0;
  FakeDesktop app(Options([&] { ++hooks; }));
  // Stream bytes reach a page that takes only text as base64; a text payload stays text.
  app.Emit("term:a:b:output", Json::binary({'A', 'B', 0xfb, 0xff}));
  app.Emit("term:a:b:output", Json("QUJD"));
  ASSERT_EQ(app.Events().size(), 2u);
  // The bytes 41 42 fb ff become "QUL7/w==". The text "QUJD" below would itself decode to "ABC",
  // so its unchanged arrival shows that text is neither encoded nor decoded.
  EXPECT_EQ(app.Events()[0], R"(["term:a:b:output","QUL7/w=="])");
  EXPECT_EQ(app.Events()[1], R"(["term:a:b:output","QUJD"])");
  app.Quit();
  app.Quit();
  EXPECT_EQ(hooks, 1);
}

// A drop takes two steps: Drop hands over the paths and returns an id, then the page's message
// with that id names the target. The listener runs only after the second step.
TEST(ApplicationTest, DropsReachTheListenerWithTheTargetThePageNamed) {
  FakeDesktop app(Options());
  WindowOptions main;
  main.name = "main";
  Window* w = app.CreateWindow(main);
  // A promise takes one value, and a second set_value throws, so this listener allows for a single
  // delivery.
  std::promise<FileDrop> got;
  w->OnFilesDropped([&](const FileDrop& d) { got.set_value(d); });
  EXPECT_EQ(app.FindWindow("main"), w);
  EXPECT_EQ(app.FindWindow("other"), nullptr);

  app.Post(R"({"t":"drop","id":999,"target":{"data-file-drop-target":"sftp"}})", w);  // unknown id: ignored
  auto id = app.Drop(w, {"/tmp/a b.txt", "/tmp/c"});
  app.Post(R"({"t":"drop","id":)" + std::to_string(id) + R"(,"target":{"data-file-drop-target":"sftp","class":"x"}})", w);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  FileDrop d = f.get();
  EXPECT_EQ(d.files, (std::vector<std::string>{"/tmp/a b.txt", "/tmp/c"}));
  EXPECT_EQ(d.target.at("data-file-drop-target"), "sftp");
}

TEST(ApplicationTest, OnlyHttpHttpsAndMailtoOpenOutside) {
  FakeDesktop app(Options());
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.org/x", true}, {"HTTP://example.org", true}, {"mailto:a@b.c", true},
      {"javascript:alert(1)", false}, {"file:///etc/passwd", false}, {"quillo://app/", false},
      {"https:", false},               {"", false},                  {"/relative", false},
  };
  for (const auto& c : cases) EXPECT_EQ(app.OpenExternal(c.url).has_value(), c.ok) << c.url;
  // Only the three accepted addresses were launched; a refused one leaves no trace in the list.
  EXPECT_EQ(app.Launched().size(), 3u);
  // The page's own "open" message goes through the same filter: the file address adds nothing, so
  // the count ends at 3 + 1 = 4.
  app.Post(R"({"t":"open","url":"file:///etc/passwd"})");
  app.Post(R"({"t":"open","url":"https://example.org/y"})");
  EXPECT_EQ(app.Launched().back(), "https://example.org/y");
  EXPECT_EQ(app.Launched().size(), 4u);
}

// The rule is narrower than for opening outside: mailto is refused here, and so is a scheme
// without a host.
TEST(ApplicationTest, PanesTakeOnlyWebAddressesAndTheBlankPage) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"about:blank", true},   {"https://example.org/", true}, {"HTTP://example.org", true},
      {"mailto:a@b.c", false}, {"https://", false},            {"file:///etc/passwd", false},
      {"about:config", false}, {"example.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPaneUrl(c.url), c.ok) << c.url;
}

TEST(ApplicationTest, WindowCommandsAndClipboard) {
  FakeDesktop app(Options());
  app.Post(R"({"t":"win","op":"drag"})");
  app.Post(R"({"t":"clip-set","text":"copied"})");
  EXPECT_EQ(app.Commands(), std::vector<std::string>{"drag"});
  EXPECT_EQ(app.Send(R"({"t":"clip-get","id":"k"})"), R"({"t":"ret","id":"k","ok":true,"r":"copied"})");
}

}  // namespace
}  // namespace quillo::framework
