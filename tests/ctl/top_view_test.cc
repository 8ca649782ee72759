/*
 * Checks the full-screen view as text, without a terminal: Render turns the data and the state of
 * the user interface into a frame of styled rows, which the tests read line by line. The fixture
 * holds three apps with different rates and marks, and Lines verifies the size of each frame it
 * renders. The helpers for selection, filtering and questions are called on the same two objects,
 * so a change made by Move shows up in the next Render. RuleNames, which matches rules with apps,
 * is tested on its own.
 */
#include "ctl/top_view.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctl/format.h"

namespace rr::ctl {
namespace {

client::App MakeApp(std::string key, std::string name, double in, double out) {
  client::App a;
  a.key = std::move(key);
  a.name = std::move(name);
  a.rateIn = in;
  a.rateOut = out;
  return a;
}

class TopViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_.apps = {MakeApp("/applications/safari.app", "Safari", 125000, 2000),
               MakeApp("/usr/bin/curl", "curl", 3000, 100), MakeApp("name:ssh", "ssh", 0, 0)};
    // The path keeps its capitals while the key is lower case. The other two apps have no path.
    d_.apps[0].path = "/Applications/Safari.app";
    d_.apps[0].todayIn = 12000000;
    d_.apps[1].limited = true;
    d_.apps[2].blocked = true;
    d_.profile = "work";
    d_.network.ssid = "Office";
    d_.where = "connected to the service";
    // Ten more rates than are kept: of 0 to 69 the last 60 remain, so the oldest one left is 10.
    for (int i = 0; i < 70; i++) d_.AddRate(i);
    // ASCII output keeps the expected texts below plain.
    ui_.unicode = false;
  }

  // Renders a frame and checks that each row is exactly w cells wide and that there are h rows.
  // Tests that go through here therefore check the layout at their size as well.
  std::vector<std::string> Lines(size_t w, size_t h) {
    Frame f = Render(d_, ui_, w, h);
    std::vector<std::string> out;
    for (const auto& r : f) {
      EXPECT_EQ(Cells(r.Text()), w) << r.Text();
      out.push_back(r.Text());
    }
    EXPECT_EQ(out.size(), h);
    return out;
  }

  TopData d_;
  TopUi ui_;
};

TEST_F(TopViewTest, BusiestAppFirstWithRatesMarksAndHeader) {
  auto l = Lines(100, 20);
  // rfind with position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(l[0].rfind("rarorere-ctl  profile work  network Wi-Fi \"Office\"", 0), 0u) << l[0];
  EXPECT_NE(l[1].find("total in"), std::string::npos);
  EXPECT_NE(l[2].find("APP"), std::string::npos);
  EXPECT_NE(l[2].find("TODAY IN"), std::string::npos);
  EXPECT_NE(l[3].find("Safari"), std::string::npos) << l[3];
  // Units are decimal: 125000 bytes per second is 125 kB/s, and 12000000 bytes are 12.0 MB.
  EXPECT_NE(l[3].find("125 kB/s"), std::string::npos) << l[3];
  EXPECT_NE(l[3].find("12.0 MB"), std::string::npos) << l[3];
  // The first five cells of an app's row hold its marks at fixed places: B for blocked in the
  // first, L for limited in the second, ? for a question in the third and Q for over quota in the
  // fourth. The tests below rely on the same places.
  EXPECT_EQ(l[4].substr(0, 5), " L   ") << l[4];
  EXPECT_NE(l[4].find("curl"), std::string::npos);
  EXPECT_EQ(l[5].substr(0, 5), "B    ") << l[5];
  EXPECT_NE(l.back().find("connected to the service"), std::string::npos) << l.back();
  // The sparkline keeps the last 60 ticks.
  EXPECT_EQ(d_.rates.size(), 60u);
  EXPECT_EQ(d_.rates.front(), 10);
}

TEST_F(TopViewTest, ASmallTerminalStillShowsHeaderTopAppsAndStatus) {
  for (auto [w, h] : {std::pair<size_t, size_t>{60, 15}, {40, 8}, {80, 24}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    auto l = Lines(w, h);
    EXPECT_EQ(l[0].rfind("rarorere-ctl", 0), 0u);
    EXPECT_NE(l[3].find("Safari"), std::string::npos) << l[3];
    EXPECT_NE(l[3].find("125 kB/s"), std::string::npos) << l[3];
    EXPECT_NE(l.back().find("connected"), std::string::npos);
  }
  // Sizes at the edge must not fail: no width gives a frame without rows, and a height of 1 gives
  // just one row.
  EXPECT_TRUE(Render(d_, ui_, 0, 10).empty());
  EXPECT_EQ(Render(d_, ui_, 30, 1).size(), 1u);
}

TEST_F(TopViewTest, SelectionFollowsTheAppAndScrolls) {
  // Brings the list to 33 apps, more than a frame of 12 rows can show, so the last one is visible
  // only after scrolling.
  for (int i = 0; i < 30; i++) d_.apps.push_back(MakeApp("name:p" + std::to_string(i), "p" + std::to_string(i), 0, 0));
  // Before any move the first app counts as selected.
  EXPECT_EQ(Selected(d_, ui_)->key, "/applications/safari.app");
  Move(d_, ui_, 1);
  EXPECT_EQ(Selected(d_, ui_)->key, "/usr/bin/curl");
  // curl becomes the busiest: the selection stays on it.
  std::swap(d_.apps[0], d_.apps[1]);
  EXPECT_EQ(Selected(d_, ui_)->key, "/usr/bin/curl");
  // Moves stop at both ends of the list. After the swap curl is first, so -5 leaves it selected,
  // and 1000 ends on the last app, p29.
  Move(d_, ui_, -5);
  EXPECT_EQ(Selected(d_, ui_)->key, "/usr/bin/curl");
  Move(d_, ui_, 1000);
  EXPECT_EQ(Selected(d_, ui_)->key, "name:p29");
  auto l = Lines(80, 12);
  bool shown = false;
  for (const auto& line : l) shown = shown || line.find("p29") != std::string::npos;
  EXPECT_TRUE(shown) << "the list scrolls to the selection";
  Frame f = Render(d_, ui_, 80, 12);
  bool reversed = false;
  for (const auto& r : f) {
    // The selected style is looked for in the first segment of the row that shows the app.
    if (r.Text().find("p29") != std::string::npos) reversed = r.segs[0].style == Style::kSelected;
  }
  EXPECT_TRUE(reversed);
}

TEST_F(TopViewTest, FilterQuestionsAndPrompt) {
  ui_.filter = "CUR";
  auto vis = Visible(d_, ui_);
  ASSERT_EQ(vis.size(), 1u);
  EXPECT_EQ(vis[0]->name, "curl");
  // The selection is taken from the filtered list: Safari is hidden, so curl is selected without a
  // move. With no match at all the result is null, which callers must expect.
  EXPECT_EQ(Selected(d_, ui_)->name, "curl");
  ui_.filter = "zzz";
  EXPECT_EQ(Selected(d_, ui_), nullptr);
  ui_.filter.clear();

  client::AskRequest q;
  q.id = 7;
  q.proc.name = "curl";
  q.proc.path = "/usr/bin/curl";
  q.proto = "tcp";
  q.direction = "out";
  q.remote = "1.1.1.1:443";
  d_.pending = {q};
  EXPECT_TRUE(Asking(d_, d_.apps[1]));
  EXPECT_FALSE(Asking(d_, d_.apps[0]));
  // Safari has no question of its own, so the pending one about curl is offered instead.
  EXPECT_EQ(QuestionFor(d_, &d_.apps[0])->id, 7u) << "the oldest when the selected app asks nothing";
  ui_.mode = Mode::kPrompt;
  ui_.promptLabel = "limit curl to: ";
  ui_.input = "1M";
  // Of the 20 rows the last is the status line; the question takes row 17 and the prompt row 18,
  // just above it. The "_" after the input stands for the cursor.
  auto l = Lines(100, 20);
  EXPECT_EQ(l[0].find("1 question"), l[0].find("1 question"));
  EXPECT_NE(l[0].find("1 question"), std::string::npos) << l[0];
  EXPECT_EQ(l[4].substr(0, 5), " L?  ") << l[4];
  EXPECT_EQ(l[17].rfind("? #7 curl wants tcp to 1.1.1.1:443", 0), 0u) << l[17];
  EXPECT_EQ(l[18].rfind("limit curl to: 1M_", 0), 0u) << l[18];
}

TEST_F(TopViewTest, OverQuotaIsMarked) {
  // The set holds app keys, not names.
  d_.overQuota = {"/usr/bin/curl"};
  auto l = Lines(100, 20);
  EXPECT_EQ(l[4].substr(0, 5), " L Q ") << l[4];
  Frame f = Render(d_, ui_, 100, 20);
  EXPECT_EQ(f[4].segs[0].style, Style::kQuota);
}

TEST(RuleNames, SamePathOrProcessName) {
  client::App safari;
  safari.key = "/applications/safari.app";
  safari.path = "/Applications/Safari.app";
  safari.name = "Safari";
  client::App ssh;
  ssh.key = "name:ssh";
  ssh.name = "ssh";
  struct Case {
    const char* path;
    const char* name;
    bool safari, ssh;
  };
  // Paths are compared without regard to case or a slash at the end, but as a whole:
  // "/Applications/Safari" does not match "Safari.app" just because it is the beginning of it.
  // Safari has a path, so a rule with only its name does not match it, while ssh has none and
  // does.
  const Case cases[] = {
      {"/Applications/Safari.app", "", true, false},
      {"/applications/safari.app", "", true, false},
      {"/Applications/Safari.app/", "", true, false},
      {"/Applications/Safari", "", false, false},
      {"", "Safari", false, false},  // a rule by name names processes without a path
      {"", "SSH", false, true},
      {"", "", false, false},        // the whole machine is no app's rule
  };
  for (const auto& c : cases) {
    client::Rule r;
    r.app.path = c.path;
    r.app.name = c.name;
    EXPECT_EQ(RuleNames(r, safari), c.safari) << c.path << c.name;
    EXPECT_EQ(RuleNames(r, ssh), c.ssh) << c.path << c.name;
  }
}

TEST_F(TopViewTest, SubViews) {
  ui_.mode = Mode::kConnections;
  ui_.subject = "curl";
  client::Flow f;
  f.proto = "tcp";
  f.remote = "1.1.1.1:443";
  f.local = "10.0.0.2:50000";
  f.rateIn = 2000;
  ui_.flows = {f};
  // The title with the number of flows is on row 2, and the flow itself on row 4.
  auto l = Lines(90, 10);
  EXPECT_EQ(l[2].rfind("connections of curl (1)", 0), 0u) << l[2];
  EXPECT_NE(l[4].find("1.1.1.1:443"), std::string::npos) << l[4];
  EXPECT_NE(l[4].find("2.0 kB/s"), std::string::npos) << l[4];

  ui_.mode = Mode::kHistory;
  // Each entry is a time in milliseconds, then bytes in and bytes out; the two times are one day
  // apart. The title adds up both directions: 1000 + 3000 + 1000 is 5.0 kB. The second day alone
  // has 4.0 kB, the largest value, and so a full bar.
  ui_.history.series = {{1765843200000, 1000, 0}, {1765929600000, 3000, 1000}};
  l = Lines(90, 10);
  EXPECT_EQ(l[2].rfind("history of curl: last 30 days, 5.0 kB in all", 0), 0u) << l[2];
  EXPECT_NE(l[4].find("4.0 kB ####"), std::string::npos) << l[4];
}

}  // namespace
}  // namespace rr::ctl
