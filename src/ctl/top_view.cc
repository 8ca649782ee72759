/*
 * Builds the live view as plain rows of styled text, without touching the terminal. Render lays
 * out the header and the bottom lines first, gives the height left over to the app list, the
 * connections or the history chart, and finally makes the rows exactly as wide as the screen. The
 * selection is kept as an app key and looked up again among the visible apps when needed, so it
 * survives new data. Visible, Selected and QuestionFor return pointers into TopData, which hold
 * only until its lists are replaced.
 */
#include "ctl/top_view.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "client/units.h"
#include "ctl/format.h"

namespace rr::ctl {
namespace {

using client::FormatBytes;
using client::FormatRate;

// Adds `text` fitted to `width` cells.
void Put(Row& r, std::string_view text, size_t width, Style s, bool right = false) {
  r.segs.push_back({right ? FitRight(text, width) : Fit(text, width), s});
}

// Pads or cuts a finished row to exactly `width` cells.
void Finish(Row& r, size_t width, Style fill) {
  // With width 10 and segments of 6 and 8 cells, the second is cut to 4; a row that is too short
  // gets one blank segment in the fill style.
  size_t used = 0;
  std::vector<Segment> out;
  for (auto& s : r.segs) {
    if (used >= width) break;
    const size_t c = Cells(s.text);
    if (used + c > width) s.text = Fit(s.text, width - used);
    used += std::min(c, width - used);
    out.push_back(std::move(s));
  }
  if (used < width) out.push_back({std::string(width - used, ' '), fill});
  r.segs = std::move(out);
}

Row Line(std::string_view text, size_t width, Style s) {
  Row r;
  Put(r, text, width, s);
  return r;
}

// Each mark has its own column, blank when unset, so the marks line up from row to row.
std::string Marks(const TopData& d, const client::App& a) {
  std::string m;
  m += a.blocked ? 'B' : ' ';
  m += a.limited ? 'L' : ' ';
  m += Asking(d, a) ? '?' : ' ';
  m += d.overQuota.count(a.key) ? 'Q' : ' ';
  return m;
}

// A row has one colour, so the order decides: blocked, asking, over quota, then limited. Marks
// still shows them together.
Style StyleOf(const TopData& d, const client::App& a) {
  if (a.blocked) return Style::kBlocked;
  if (Asking(d, a)) return Style::kAsk;
  if (d.overQuota.count(a.key)) return Style::kQuota;
  if (a.limited) return Style::kLimited;
  return Style::kNormal;
}

void Header(const TopData& d, const TopUi& ui, Frame& f, size_t w) {
  // The Wi-Fi name is preferred, then the interface, then "unknown".
  std::string net = d.network.ssid.empty() ? d.network.iface : fmt::format("Wi-Fi \"{}\"", d.network.ssid);
  if (net.empty()) net = "unknown";
  if (d.network.vpn) net += " (VPN)";
  std::string title = fmt::format("rarorere-ctl  profile {}  network {}", d.profile.empty() ? "-" : d.profile, net);
  if (!d.pending.empty()) title += fmt::format("  {} question{}", d.pending.size(), d.pending.size() == 1 ? "" : "s");
  f.push_back(Line(title, w, Style::kTitle));
  Row total;
  const std::string rates =
      fmt::format("total in {:>10}  out {:>10}  ", FormatRate(d.rateIn), FormatRate(d.rateOut));
  Put(total, rates, Cells(rates), Style::kNormal);
  // At most 60 cells, the number of rates AddRate keeps. The comparison guards the unsigned
  // subtraction on narrow screens.
  const size_t spark = std::min<size_t>(60, w > Cells(rates) ? w - Cells(rates) : 0);
  std::vector<double> v(d.rates.begin(), d.rates.end());
  Put(total, Sparkline(v, spark, ui.unicode), spark, Style::kBar);
  f.push_back(std::move(total));
}

// Column layout of the app list for a width.
struct Cols {
  size_t name = 0, rate = 10, bar = 0, today = 0;
};

Cols Layout(size_t w) {
  Cols c;
  // marks(4) + blank, name, two rates with bars, two totals.
  if (w >= 100) c.bar = 8, c.today = 9;
  else if (w >= 80) c.bar = 5, c.today = 9;
  else if (w >= 64) c.bar = 0, c.today = 9;
  // At 80 cells this is 5 + 2 * (1 + 10 + 6) + 2 * 10 = 59, which leaves 21 for the name.
  const size_t fixed = 5 + 2 * (1 + c.rate + (c.bar ? c.bar + 1 : 0)) + (c.today ? 2 * (c.today + 1) : 0);
  // The name gets at least 6 cells; on a very narrow screen the row then comes out too wide and
  // Finish cuts it.
  c.name = w > fixed + 6 ? w - fixed : 6;
  return c;
}

// Draws a heading and up to `rows` apps, and moves ui.scroll so that the selected app is in view.
void AppList(const TopData& d, TopUi& ui, Frame& f, size_t w, size_t rows) {
  const Cols c = Layout(w);
  Row head;
  Put(head, "     ", 5, Style::kHeader);
  Put(head, "APP", c.name, Style::kHeader);
  Put(head, " IN/s", 1 + c.rate + (c.bar ? c.bar + 1 : 0), Style::kHeader);
  Put(head, " OUT/s", 1 + c.rate + (c.bar ? c.bar + 1 : 0), Style::kHeader);
  if (c.today) {
    Put(head, "TODAY IN", c.today + 1, Style::kHeader, true);
    Put(head, "TODAY OUT", c.today + 1, Style::kHeader, true);
  }
  f.push_back(std::move(head));

  const auto vis = Visible(d, ui);
  const client::App* sel = Selected(d, ui);
  size_t sel_index = 0;
  double max = 0;
  for (size_t i = 0; i < vis.size(); i++) {
    // Comparing pointers works because both lookups point into the same d.apps.
    if (vis[i] == sel) sel_index = i;
    // One maximum for both directions and all visible apps, scrolled out or not, so the bars can
    // be compared with each other.
    max = std::max({max, vis[i]->rateIn, vis[i]->rateOut});
  }
  if (rows == 0) return;
  // Scroll just far enough: with 10 rows and scroll 0, selecting index 12 gives scroll 3. The last
  // step pulls the view back when the list has shrunk, so no blank rows show while apps are hidden
  // above.
  if (sel_index < ui.scroll) ui.scroll = sel_index;
  if (sel_index >= ui.scroll + rows) ui.scroll = sel_index - rows + 1;
  if (ui.scroll + rows > vis.size()) ui.scroll = vis.size() > rows ? vis.size() - rows : 0;
  for (size_t i = ui.scroll; i < vis.size() && i < ui.scroll + rows; i++) {
    const client::App& a = *vis[i];
    const bool is_sel = &a == sel;
    const Style st = is_sel ? Style::kSelected : StyleOf(d, a);
    Row r;
    Put(r, Marks(d, a) + " ", 5, st);
    Put(r, a.name.empty() ? a.key : a.name, c.name, st);
    Put(r, " " + FitRight(FormatRate(a.rateIn), c.rate), 1 + c.rate, st);
    if (c.bar) {
      Put(r, " ", 1, st);
      // The selected row keeps its own style in the bar too, so the highlight is unbroken.
      Put(r, Bar(a.rateIn, max, c.bar, ui.unicode), c.bar, is_sel ? st : Style::kBar);
    }
    Put(r, " " + FitRight(FormatRate(a.rateOut), c.rate), 1 + c.rate, st);
    if (c.bar) {
      Put(r, " ", 1, st);
      Put(r, Bar(a.rateOut, max, c.bar, ui.unicode), c.bar, is_sel ? st : Style::kBar);
    }
    if (c.today) {
      Put(r, FormatBytes(a.todayIn), c.today + 1, st, true);
      Put(r, FormatBytes(a.todayOut), c.today + 1, st, true);
    }
    f.push_back(std::move(r));
  }
}

void Connections(const TopUi& ui, Frame& f, size_t w, size_t rows) {
  f.push_back(Line(fmt::format("connections of {} ({})", ui.subject, ui.flows.size()), w, Style::kTitle));
  const size_t rw = 10;
  // What is left after the protocol and rate columns, split between the two addresses: at 80 cells
  // (80 - 28) / 2 = 26, and 6 + 2 * 26 + 2 * 11 fills the row.
  const size_t ep = w > 4 + 2 * rw + 4 ? (w - 4 - 2 * rw - 4) / 2 : 10;
  Row head;
  Put(head, "PROTO", 6, Style::kHeader);
  Put(head, "REMOTE", ep, Style::kHeader);
  Put(head, "LOCAL", ep, Style::kHeader);
  Put(head, "IN/s", rw + 1, Style::kHeader, true);
  Put(head, "OUT/s", rw + 1, Style::kHeader, true);
  f.push_back(std::move(head));
  for (size_t i = 0; i < ui.flows.size() && i < rows; i++) {
    const client::Flow& fl = ui.flows[i];
    Row r;
    const Style st = fl.closed ? Style::kDim : Style::kNormal;
    Put(r, fl.proto, 6, st);
    Put(r, fl.domain.empty() ? fl.remote : fl.domain + " " + fl.remote, ep, st);
    Put(r, fl.local, ep, st);
    Put(r, FormatRate(fl.rateIn), rw + 1, st, true);
    Put(r, FormatRate(fl.rateOut), rw + 1, st, true);
    f.push_back(std::move(r));
  }
}

void HistoryChart(const TopUi& ui, Frame& f, size_t w, size_t rows) {
  uint64_t total = 0, max = 0;
  for (const auto& p : ui.history.series) {
    total += p.in + p.out;
    // Taken over the whole series, so the scale stays the same when only some of the days fit.
    max = std::max(max, p.in + p.out);
  }
  f.push_back(Line(fmt::format("history of {}: last 30 days, {} in all", ui.subject, FormatBytes(total)), w,
                   Style::kTitle));
  const auto& s = ui.history.series;
  // When there are more entries than rows, the ones at the end of the series are shown.
  const size_t n = std::min(rows, s.size());
  // Date and amount take 16 cells; at width 80 the bar gets 56 and the last 8 stay blank.
  const size_t barw = w > 24 ? w - 24 : 1;
  for (size_t i = s.size() - n; i < s.size(); i++) {
    const auto t = base::Time::FromUnix(s[i].t / 1000);
    const base::Civil c = t.Calendar();
    Row r;
    Put(r, fmt::format("{:02}-{:02} ", c.month, c.day), 6, Style::kDim);
    Put(r, FitRight(FormatBytes(s[i].in + s[i].out), 9) + " ", 10, Style::kNormal);
    Put(r, Bar(static_cast<double>(s[i].in + s[i].out), static_cast<double>(max), barw, ui.unicode), barw,
        Style::kBar);
    f.push_back(std::move(r));
  }
}

}  // namespace

std::string Row::Text() const {
  std::string t;
  for (const auto& s : segs) t += s.text;
  return t;
}

// Drops the oldest values beyond 60, as many as the header's sparkline can show.
void TopData::AddRate(double r) {
  rates.push_back(r);
  while (rates.size() > 60) rates.pop_front();
}

std::vector<const client::App*> Visible(const TopData& d, const TopUi& ui) {
  std::vector<const client::App*> out;
  const std::string f = base::ToLower(ui.filter);
  for (const auto& a : d.apps) {
    // The filter is lowered but the key is compared as it is, so matching by key relies on keys
    // being in lower case.
    if (f.empty() || base::ToLower(a.name).find(f) != std::string::npos || a.key.find(f) != std::string::npos) {
      out.push_back(&a);
    }
  }
  return out;
}

// Falls back to the first visible app when the stored key is unset, gone or filtered out; null
// means no app is visible.
const client::App* Selected(const TopData& d, const TopUi& ui) {
  const auto vis = Visible(d, ui);
  for (const auto* a : vis) {
    if (a->key == ui.selectedKey) return a;
  }
  return vis.empty() ? nullptr : vis.front();
}

void Move(const TopData& d, TopUi& ui, int delta) {
  const auto vis = Visible(d, ui);
  if (vis.empty()) return;
  const client::App* sel = Selected(d, ui);
  long i = std::find(vis.begin(), vis.end(), sel) - vis.begin();
  // Clamped to the list, so a step of -1000000 lands on the first app and 1000000 on the last.
  i = std::clamp<long>(i + delta, 0, static_cast<long>(vis.size()) - 1);
  ui.selectedKey = vis[static_cast<size_t>(i)]->key;
}

namespace {
bool FromApp(const client::AskRequest& q, const client::App& a) {
  const std::string path = base::ToLower(q.proc.path);
  // The added slash keeps neighbours apart: key "/opt/foo" takes in "/opt/foo/bin/x" but not
  // "/opt/foobar".
  if (!path.empty() && (path == a.key || base::HasPrefix(path, a.key + "/"))) return true;
  // The name counts only when the question carries no path.
  return q.proc.path.empty() && !q.proc.name.empty() && a.key == "name:" + base::ToLower(q.proc.name);
}
}  // namespace

bool Asking(const TopData& d, const client::App& app) {
  for (const auto& q : d.pending) {
    if (FromApp(q, app)) return true;
  }
  return false;
}

// A rule with a path is matched by path alone and its name is ignored. Trailing slashes are
// dropped first, but a lone "/" is kept.
bool RuleNames(const client::Rule& r, const client::App& a) {
  if (!r.app.path.empty()) {
    std::string p = base::ToLower(r.app.path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p == base::ToLower(a.path) || p == a.key;
  }
  return !r.app.name.empty() && a.key == "name:" + base::ToLower(r.app.name);
}

// Prefers a question from `app`; otherwise the first one waiting, whichever app it is from. Null
// when none waits.
const client::AskRequest* QuestionFor(const TopData& d, const client::App* app) {
  if (app != nullptr) {
    for (const auto& q : d.pending) {
      if (FromApp(q, *app)) return &q;
    }
  }
  return d.pending.empty() ? nullptr : &d.pending.front();
}

// Returns exactly `height` rows of `width` cells, or no rows when either is 0. It may change
// ui.scroll, which is why `ui` is not const.
Frame Render(const TopData& d, TopUi& ui, size_t width, size_t height) {
  Frame f;
  if (width == 0 || height == 0) return f;
  Header(d, ui, f, width);
  // Bottom: questions (up to 3), the message or prompt, the status line.
  Frame bottom;
  // Low screens show fewer questions, so that the body keeps some rows.
  const size_t qmax = height >= 14 ? 3 : (height >= 8 ? 1 : 0);
  for (size_t i = 0; i < d.pending.size() && i < qmax; i++) {
    const auto& q = d.pending[i];
    const std::string who = q.proc.name.empty() ? q.proc.path : q.proc.name;
    bottom.push_back(Line(fmt::format("? #{} {} wants {} {} {}{}  (a allow, d deny)", q.id, who, q.proto,
                                      q.direction == "in" ? "from" : "to", q.remote,
                                      q.domain.empty() ? "" : " (" + q.domain + ")"),
                          width, Style::kAsk));
  }
  if (ui.mode == Mode::kPrompt) {
    bottom.push_back(Line(ui.promptLabel + ui.input + "_", width, Style::kStatus));
  } else if (!ui.message.empty()) {
    bottom.push_back(Line(ui.message, width, Style::kNormal));
  }
  for (const auto& l : Wrap(d.trouble, width, height >= 10 ? 3 : 1)) bottom.push_back(Line(l, width, Style::kBlocked));
  // While there is trouble, d.where would still describe the lost connection, so it is replaced.
  std::string status = d.trouble.empty() ? d.where : "not connected";
  const char* keys = ui.mode == Mode::kList || ui.mode == Mode::kPrompt
                         ? "  | arrows move  b block  l limit  u unrule  a/d answer  / filter  c conns  h history  q quit"
                         : "  | q back";
  if (!ui.filter.empty()) status += "  filter \"" + ui.filter + "\"";
  bottom.push_back(Line(status + keys, width, Style::kStatus));

  // At height 24 with only the status line below, 24 - 2 - 1 leaves 21 rows: a heading and 20
  // apps.
  const size_t body = height > f.size() + bottom.size() ? height - f.size() - bottom.size() : 0;
  const size_t before = f.size();
  if (body > 0) {
    // Connections adds two rows of its own, title and heading, and the others one. The min keeps
    // the unsigned result from wrapping when body is 1.
    if (ui.mode == Mode::kConnections) Connections(ui, f, width, body - std::min<size_t>(body, 2));
    else if (ui.mode == Mode::kHistory) HistoryChart(ui, f, width, body - 1);
    else AppList(d, ui, f, width, body - 1);
  }
  while (f.size() > before + body) f.pop_back();
  while (f.size() < before + body) f.push_back(Row{});
  // If header and bottom together exceed the height, rows are then dropped from the end: at height
  // 2 just the header remains.
  for (auto& r : bottom) f.push_back(std::move(r));
  while (f.size() > height) f.erase(f.begin() + static_cast<std::ptrdiff_t>(f.size() - 1));
  // Done last, so that the blank filler rows are also padded to the full width.
  for (auto& r : f) Finish(r, width, Style::kNormal);
  return f;
}

}  // namespace rr::ctl
