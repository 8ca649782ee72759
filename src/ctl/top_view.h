// What the live view shows, as plain data, and how it is laid out into rows
// of styled text for a screen of a given size. Nothing here touches the
// terminal: top.cc paints the rows with ncurses, tests read them as text.
//
// Thread safety: plain values and pure functions; one thread owns a TopView.
#pragma once

#include <cstddef>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "client/records.h"

namespace rr::ctl {

enum class Style { kNormal, kHeader, kTitle, kSelected, kBlocked, kLimited, kAsk, kQuota, kDim, kStatus, kBar };

struct Segment {
  std::string text;  // exactly as many cells as it is wide
  Style style = Style::kNormal;
};

struct Row {
  std::vector<Segment> segs;
  std::string Text() const;
};

using Frame = std::vector<Row>;

// What the engine told us, refreshed on each tick.
struct TopData {
  std::vector<client::App> apps;  // sorted by rate, busiest first
  std::deque<double> rates;       // the machine's rate over the last 60 ticks
  double rateIn = 0, rateOut = 0;
  std::string profile;
  client::NetworkInfo network;
  std::vector<client::AskRequest> pending;
  std::set<std::string> overQuota;  // app keys over a quota
  std::string where;                // "service" or "watching only: why"
  std::string trouble;              // the engine went away: why (empty when fine)

  // Records one tick's machine rate (keeps 60).
  void AddRate(double r);
};

enum class Mode { kList, kPrompt, kConnections, kHistory };
enum class Prompt { kNone, kFilter, kLimit, kConfirmUnrule };

// The user's side: selection, filter, sub-views, the prompt being typed.
struct TopUi {
  Mode mode = Mode::kList;
  Prompt prompt = Prompt::kNone;
  std::string promptLabel;
  std::string input;
  std::string filter;
  std::string selectedKey;  // follows the app when the order changes
  size_t scroll = 0;
  std::string message;      // the outcome of the last action
  bool unicode = true;
  // Sub-views.
  std::string subject;      // the app's display name
  std::vector<client::Flow> flows;
  client::History history;
};

// The apps the filter lets through, in order.
std::vector<const client::App*> Visible(const TopData& d, const TopUi& ui);
// The selected app among the visible ones (the first when the key is gone);
// null when none is visible.
const client::App* Selected(const TopData& d, const TopUi& ui);
// Moves the selection by `delta` rows (clamped).
void Move(const TopData& d, TopUi& ui, int delta);
// Whether a pending question comes from `app`.
bool Asking(const TopData& d, const client::App& app);
// Whether rule `r` names `app` (the rules 'u' removes, the quotas that mark
// it): the same path, or for a rule by process name the app of that name.
bool RuleNames(const client::Rule& r, const client::App& app);
// The pending question to answer: the selected app's, else the oldest.
const client::AskRequest* QuestionFor(const TopData& d, const client::App* app);

// Lays out a whole screen of `width` x `height` cells: exactly `height`
// rows, each exactly `width` cells wide.
Frame Render(const TopData& d, TopUi& ui, size_t width, size_t height);

}  // namespace rr::ctl
