// The pane manager's rules against a pane host that records what it is asked to do; the
// panes themselves are exercised in the desktop window under Xvfb (tests/e2e).
#include "browser/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace quillo::browser {
namespace {

struct Pane {
  std::string url;
  framework::PaneRect rect;
  bool placed = false;
  bool visible = false;
};

// Keeps each pane's latest address, rectangle and visibility in a map and the history calls in a
// list, so most tests compare the state the manager ended up with and not the sequence of calls
// that led there.
class RecordingPanes : public framework::PaneHost {
 public:
  bool Create(const std::string& id, const std::string& url) override {
    if (fail_create) return false;
    panes[id] = Pane{.url = url, .rect = {}, .placed = false, .visible = false};
    return true;
  }
  // operator[] adds an entry for an unknown id, so a call for a pane that was never created, or
  // already destroyed, shows up as an extra pane in the map.
  void Load(const std::string& id, const std::string& url) override { panes[id].url = url; }
  void Place(const std::string& id, const framework::PaneRect& r) override {
    panes[id].rect = r;
    panes[id].placed = true;
  }
  void SetVisible(const std::string& id, bool v) override { panes[id].visible = v; }
  void Back(const std::string& id) override { calls.push_back("back " + id); }
  void Forward(const std::string& id) override { calls.push_back("forward " + id); }
  void Reload(const std::string& id) override { calls.push_back("reload " + id); }
  void Destroy(const std::string& id) override { panes.erase(id); }
  // at() throws for an id without a pane, where the setters above would add one.
  std::string Address(const std::string& id) const override { return panes.at(id).url; }

  // Ids come out in the map's sorted order, not in the order they were shown.
  std::vector<std::string> Visible() const {
    std::vector<std::string> out;
    for (const auto& [id, p] : panes) {
      if (p.visible) out.push_back(id);
    }
    return out;
  }

  std::map<std::string, Pane> panes;
  std::vector<std::string> calls;
  // While set, Create returns false and adds no pane, as a host does that cannot embed one.
  bool fail_create = false;
};

class ManagerTest : public ::testing::Test {
 protected:
  // The order of these members matters: they are built top down and destroyed bottom up, so the
  // manager goes first, while the panes, the logger and the list the logger writes to still exist.
  std::vector<std::string> logged_;
  base::Logger log_{base::LogLevel::kInfo, [this](std::string_view line) { logged_.emplace_back(line); }};
  RecordingPanes panes_;
  Manager m_{log_, &panes_};
};

TEST_F(ManagerTest, ABlankPaneShowsOnlyOnceItHasAnAddressAndARectangle) {
  m_.Show("a");  // no address yet: a hidden blank pane
  ASSERT_TRUE(panes_.panes.contains("a"));
  EXPECT_EQ(panes_.panes["a"].url, "about:blank");
  EXPECT_TRUE(panes_.Visible().empty());
  m_.Navigate("a", "https://example.com/");
  EXPECT_TRUE(panes_.Visible().empty());  // no rectangle yet
  m_.SetRect(100, 50, 800, 600);
  // The tab is active already, and as the next test shows, the rectangle alone reveals it; a
  // second Show must leave it visible.
  m_.Show("a");
  EXPECT_EQ(panes_.Visible(), std::vector<std::string>{"a"});
  EXPECT_EQ(panes_.panes["a"].url, "https://example.com/");
  EXPECT_EQ(panes_.panes["a"].rect.x, 100);
  EXPECT_EQ(panes_.panes["a"].rect.height, 600);
}

TEST_F(ManagerTest, TheActiveNavigatedPaneShowsOnTheFirstRectangle) {
  struct Case {
    const char* order;
    std::function<void(Manager&)> before_rect;
    std::vector<std::string> visible;
  } cases[] = {
      {"show, then navigate", [](Manager& m) { m.Show("a"); m.Navigate("a", "https://a.example/"); }, {"a"}},
      {"navigate, then show", [](Manager& m) { m.Navigate("a", "https://a.example/"); m.Show("a"); }, {"a"}},
      {"shown, then hidden",
       [](Manager& m) {
         m.Navigate("a", "https://a.example/");
         m.Show("a");
         m.Hide("a");
       },
       {}},
      {"shown without an address", [](Manager& m) { m.Show("a"); }, {}},
  };
  for (const Case& c : cases) {
    // Each case gets its own panes and manager, so the active tab and rectangle of one case cannot
    // carry over into the next.
    RecordingPanes panes;
    Manager m(log_, &panes);
    c.before_rect(m);
    EXPECT_TRUE(panes.Visible().empty()) << c.order;  // nothing shows before a rectangle
    m.SetRect(10, 20, 300, 200);
    EXPECT_EQ(panes.Visible(), c.visible) << c.order;
    // Every case has made pane a by now, so the hidden and the blank one must take the rectangle
    // too, although they stay out of sight.
    EXPECT_EQ(panes.panes["a"].rect.width, 300) << c.order;
  }
}

TEST_F(ManagerTest, OnlyTheActiveTabsPaneIsVisibleAndAllShareTheRectangle) {
  m_.SetRect(0, 40, 640, 400);
  m_.Navigate("a", "https://a.example/");
  m_.Navigate("b", "https://b.example/");  // not active: made, not shown
  EXPECT_TRUE(panes_.Visible().empty());
  m_.Show("a");
  EXPECT_EQ(panes_.Visible(), std::vector<std::string>{"a"});
  m_.Show("b");
  EXPECT_EQ(panes_.Visible(), std::vector<std::string>{"b"});
  m_.SetRect(10, 60, 500, 300);
  // Pane a is hidden at this point and must still follow, so both read 500 and not only the
  // visible b.
  for (const auto& [id, p] : panes_.panes) EXPECT_EQ(p.rect.width, 500) << id;

  m_.Hide("b");  // no active tab now: a new rectangle moves panes but shows none
  m_.SetRect(0, 0, 100, 100);
  EXPECT_TRUE(panes_.Visible().empty());
  EXPECT_EQ(panes_.panes["a"].rect.width, 100);
}

TEST_F(ManagerTest, UnknownTabsAndRefusedAddressesChangeNothing) {
  m_.Back("none");
  m_.Reload("none");
  m_.CloseTab("none");
  EXPECT_TRUE(panes_.calls.empty());
  // Tab a has no pane yet, so a refused address must not create one, not even a blank one.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "quillo://app/", "data:text/html,x"}) {
    m_.Navigate("a", url);
    EXPECT_FALSE(panes_.panes.contains("a")) << url;
  }
  m_.Navigate("a", "http://127.0.0.1:8000/");
  // A refusal on a tab that already shows a page must leave that page in place, so the pane keeps
  // the http address.
  m_.Navigate("a", "file:///etc/passwd");
  EXPECT_EQ(panes_.panes["a"].url, "http://127.0.0.1:8000/");
  EXPECT_THAT(logged_, ::testing::Contains(::testing::HasSubstr("[browser] address refused")));
}

TEST_F(ManagerTest, HistoryGoesToThePaneAndClosingRemovesPanes) {
  m_.Navigate("a", "https://a.example/");
  m_.Navigate("b", "https://b.example/");
  m_.Back("a");
  m_.Forward("a");
  m_.Reload("b");
  EXPECT_EQ(panes_.calls, (std::vector<std::string>{"back a", "forward a", "reload b"}));
  m_.CloseTab("a");
  EXPECT_FALSE(panes_.panes.contains("a"));
  // CloseTab took only a, so b is still there for Close to remove.
  m_.Close();
  EXPECT_TRUE(panes_.panes.empty());
}

TEST_F(ManagerTest, APaneThatCannotBeMadeIsDroppedAndWithoutPanesNothingHappens) {
  panes_.fail_create = true;
  m_.Navigate("a", "https://a.example/");
  EXPECT_THAT(logged_, ::testing::Contains(::testing::HasSubstr("[browser] child window embed failed; tab dropped")));
  panes_.fail_create = false;
  // Back on a tab the manager still knew would record "back a"; the empty list shows that the
  // failed creation left no tab behind.
  m_.Back("a");  // the tab was not kept
  EXPECT_TRUE(panes_.calls.empty());

  // With a null host the calls must return without reaching for a pane. Navigate still writes a
  // log line, so the dropped address leaves a trace.
  Manager headless(log_, nullptr);
  EXPECT_FALSE(headless.Available());
  headless.Navigate("a", "https://a.example/");
  headless.Show("a");
  headless.Close();
  EXPECT_THAT(logged_, ::testing::Contains(::testing::HasSubstr("[browser] main window not ready; navigation dropped")));
}

}  // namespace
}  // namespace quillo::browser
