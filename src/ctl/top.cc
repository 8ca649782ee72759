/*
 * Runs the live view as a single loop on one thread. A pass drains engine events into the view's
 * data, redraws if something changed, then waits briefly for a key, which may change the view's
 * mode or send a request to the engine. Render turns data and UI state into a frame and Paint
 * copies it to the screen. When the connection breaks the client is dropped, the last data stays
 * on show, and the loop opens a new session once the retry time has come. RunTop must set the
 * locale, the signal handlers and the terminal up before the loop starts.
 */
#include "ctl/top.h"

#include <langinfo.h>
#include <signal.h>

#include <chrono>
#include <clocale>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "client/apps.h"
#include "client/units.h"

namespace rr::ctl {
namespace {

// The handler does nothing but set this flag, as little else is allowed in a signal handler; Run
// tests it once per pass.
volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

using Clock = std::chrono::steady_clock;

// Pair numbers are the style's value plus one, because ncurses keeps pair 0 for the default
// colours; InitColors uses the same sum. Without colour, bold, underline and reverse stand in.
attr_t AttrOf(Style s, bool color) {
  const int pair = static_cast<int>(s) + 1;
  switch (s) {
    case Style::kSelected: return A_REVERSE;
    case Style::kTitle: return A_BOLD | (color ? COLOR_PAIR(pair) : 0);
    case Style::kHeader: return A_BOLD | (color ? COLOR_PAIR(pair) : A_UNDERLINE);
    case Style::kStatus: return color ? COLOR_PAIR(pair) : A_REVERSE;
    case Style::kBlocked: return color ? COLOR_PAIR(pair) : A_BOLD;
    case Style::kDim: return A_DIM;
    case Style::kNormal: return A_NORMAL;
    default: return color ? COLOR_PAIR(pair) : A_NORMAL;
  }
}

// Holds the session, the data shown and the UI state. s_.client is null while disconnected, so
// code that calls c() has to check it first or be reached only when connected.
class Top {
 public:
  Top(const client::OpenOptions& opts, client::Session s, bool unicode) : opts_(opts), s_(std::move(s)) {
    ui_.unicode = unicode;
  }

  void Run() {
    Connected();
    bool dirty = true;
    while (!g_stop) {
      if (s_.client) {
        // The queue is emptied before drawing, so a burst of events costs one redraw, and before
        // the check for a broken connection, so events already received still count.
        while (auto ev = s_.client->conn().NextEvent()) {
          OnEvent(*ev);
          dirty = true;
        }
        if (base::Error why = s_.client->conn().Broken()) {
          Lost(why.message());
          dirty = true;
        }
      } else if (Clock::now() >= retry_) {
        Reconnect();
        dirty = true;
      }
      if (dirty) Draw();
      dirty = false;
      const int ch = getch();  // waits up to 200 ms
      // No key within the wait: go round again to look at events, the stop flag and the retry
      // time.
      if (ch == ERR) continue;
      dirty = true;
      // dirty is already set, so the next pass draws at the new size.
      if (ch == KEY_RESIZE) continue;
      if (!OnKey(ch)) break;
    }
  }

 private:
  client::Client& c() { return *s_.client; }

  void Connected() {
    d_.trouble.clear();
    d_.where = s_.service ? "connected to the service" : s_.note;
    if (s_.client) Refresh(true);
  }

  // Leaves the apps and rates in d_ alone, so the last known figures stay visible under the
  // trouble line.
  void Lost(const std::string& why) {
    s_.client.reset();
    d_.trouble = "the engine went away: " + why + "; connecting again...";
    retry_ = Clock::now() + std::chrono::seconds(2);
  }

  // On failure s_ still has no client, and the retry time moves on by 2 s; on success Connected
  // clears the trouble text and reads everything afresh.
  void Reconnect() {
    auto s = client::Open(opts_);
    if (!s.ok()) {
      d_.trouble = "cannot reach the engine: " + s.error().message() + "; trying again in 2 s";
      retry_ = Clock::now() + std::chrono::seconds(2);
      return;
    }
    s_ = std::move(*s);
    Connected();
  }

  void Note(const base::Error& err, const std::string& ok) { ui_.message = err ? "error: " + err.message() : ok; }

  // Reads what the view shows; `all` also the slow-changing parts.
  void Refresh(bool all) {
    // Connections are asked for only while they are on show.
    auto snap = c().GetSnapshot(ui_.mode == Mode::kConnections);
    if (snap.ok()) {
      d_.apps = std::move(snap->apps);
      d_.rateIn = snap->rateIn;
      d_.rateOut = snap->rateOut;
      if (ui_.mode == Mode::kConnections) {
        ui_.flows.clear();
        for (auto& f : snap->flows) {
          // The snapshot's flows cover more than the chosen app, so keep those with its key.
          if (f.app == subjectKey_) ui_.flows.push_back(std::move(f));
        }
      }
    }
    // A list that is not empty is read again even when the count is 0, so that answered questions
    // disappear.
    if (all || pendingCount_ > 0 || !d_.pending.empty()) {
      auto p = c().GetPending();
      if (p.ok()) d_.pending = std::move(*p);
    }
    // On ticks the slow parts are read once in five: calls 1 to 4 skip them, the 5th reads them. A
    // full refresh does not advance the counter, as || stops at `all`.
    if (all || ++ticks_ % 5 == 0) {
      auto st = c().GetStatus();
      if (st.ok()) {
        d_.profile = st->profile;
        d_.network = st->network;
      }
      RefreshQuotas();
    }
  }

  // Apps named by a quota rule that reached its allowance.
  void RefreshQuotas() {
    auto q = c().GetQuotas();
    auto cfg = c().GetConfig();
    // Cleared before the results are checked, so a failed read shows no quota marks instead of old
    // ones.
    d_.overQuota.clear();
    if (!q.ok() || !cfg.ok()) return;
    // Joins three lists: a quota that is reached gives a rule id, the rule gives its target, and
    // RuleNames finds the apps it covers.
    for (const auto& [id, state] : *q) {
      if (!state.reached) continue;
      for (const auto& r : cfg->rules) {
        if (r.id != id) continue;
        for (const auto& a : d_.apps) {
          if (RuleNames(r, a)) d_.overQuota.insert(a.key);
        }
      }
    }
  }

  void OnEvent(const client::Event& ev) {
    if (ev.name == "tick") {
      client::Tick t;
      // FromValue's result is true on an error, so the values are used only when decoding worked.
      if (!base::json::FromValue(ev.data, t)) {
        d_.AddRate(t.rateIn + t.rateOut);
        pendingCount_ = t.pending;
        if (!t.profile.empty()) d_.profile = t.profile;
      }
      Refresh(false);
    } else if (ev.name == "ask" || ev.name == "askCleared") {
      auto p = c().GetPending();
      if (p.ok()) d_.pending = std::move(*p);
    } else if (ev.name == "rules" || ev.name == "quota") {
      Refresh(true);
    }
  }

  // Clears the input, so a caller that wants text already in the prompt must set it afterwards.
  void StartPrompt(Prompt p, std::string label) {
    ui_.mode = Mode::kPrompt;
    ui_.prompt = p;
    ui_.promptLabel = std::move(label);
    ui_.input.clear();
  }

  void EndPrompt() {
    ui_.mode = Mode::kList;
    ui_.prompt = Prompt::kNone;
  }

  void Submit() {
    // Copied first, because EndPrompt resets the prompt kind.
    const Prompt p = ui_.prompt;
    const std::string in(base::TrimSpace(ui_.input));
    EndPrompt();
    const client::App* sel = Selected(d_, ui_);
    // Handled before the checks below, since filtering needs neither a connection nor an app.
    if (p == Prompt::kFilter) {
      ui_.filter = in;
      return;
    }
    // The list can change while the prompt is open. If the app selected now is not the one the
    // prompt was opened for, nothing is sent.
    if (!s_.client || sel == nullptr || sel->key != promptKey_) {
      ui_.message = "the app went away";
      return;
    }
    if (p == Prompt::kLimit) {
      uint64_t rin = 0, rout = 0;
      const size_t slash = in.find('/');
      const std::string a = in.substr(0, slash), b = slash == std::string::npos ? a : in.substr(slash + 1);
      // "1M/200k" sets in and out apart, "1M" sets both, and "-/200k" leaves in at 0, which means
      // no rate was given for it.
      for (auto [text, dst] : {std::pair{a, &rin}, std::pair{b, &rout}}) {
        if (text.empty() || text == "-") continue;
        auto r = client::ParseRate(text);
        if (!r.ok()) {
          ui_.message = r.error().message();
          return;
        }
        *dst = *r;
      }
      if (rin == 0 && rout == 0) {
        ui_.message = "no rate given; nothing changed";
        return;
      }
      auto rule = c().AddRule("limit", client::RuleTarget(*sel), rin, rout);
      Note(rule.error(), rule.ok() ? fmt::format("limited {} (rule {})", sel->name, rule->id) : "");
      Refresh(true);
    } else if (p == Prompt::kConfirmUnrule) {
      if (in != "y" && in != "yes") {
        ui_.message = "nothing removed";
        return;
      }
      // The message is built before Refresh, which replaces the app list that sel points into.
      Note(c().RemoveRules(unruleIds_),
           fmt::format("removed {} rule{} naming {}", unruleIds_.size(), unruleIds_.size() == 1 ? "" : "s",
                       sel->name));
      Refresh(true);
    }
  }

  // Returns false to quit.
  bool OnKey(int ch) {
    if (ui_.mode == Mode::kPrompt) {
      if (ch == '\n' || ch == '\r' || ch == KEY_ENTER) {
        Submit();
      } else if (ch == 27) {
        // Typing applies the filter at once, so Esc has to take it off again.
        if (ui_.prompt == Prompt::kFilter) ui_.filter.clear();
        EndPrompt();
      } else if (ch == KEY_BACKSPACE || ch == 127 || ch == 8) {
        if (!ui_.input.empty()) ui_.input.pop_back();
        if (ui_.prompt == Prompt::kFilter) ui_.filter = ui_.input;
      } else if (ch >= 32 && ch < 127) {
        ui_.input += static_cast<char>(ch);
        if (ui_.prompt == Prompt::kFilter) ui_.filter = ui_.input;
        // The first key answers: y removes the rules, another printable key cancels.
        if (ui_.prompt == Prompt::kConfirmUnrule) Submit();
      }
      return true;
    }
    if (ui_.mode == Mode::kConnections || ui_.mode == Mode::kHistory) {
      if (ch == 'q' || ch == 27 || ch == 'c' || ch == 'h') ui_.mode = Mode::kList;
      return true;
    }
    const client::App* sel = Selected(d_, ui_);
    switch (ch) {
      case 'q': return false;
      case KEY_UP: case 'k': Move(d_, ui_, -1); break;
      case KEY_DOWN: case 'j': Move(d_, ui_, 1); break;
      case KEY_PPAGE: Move(d_, ui_, -(LINES / 2)); break;
      case KEY_NPAGE: Move(d_, ui_, LINES / 2); break;
      // A step far larger than the list; Move clamps it to the first row.
      case KEY_HOME: Move(d_, ui_, -1000000); break;
      case KEY_END: Move(d_, ui_, 1000000); break;
      // Starts from the filter in force, so it can be edited; this must follow StartPrompt, which
      // clears the input.
      case '/': StartPrompt(Prompt::kFilter, "filter: "); ui_.input = ui_.filter; break;
      default:
        if (!s_.client) {
          ui_.message = "not connected";
          break;
        }
        // Handled before the test for a selected app: QuestionFor falls back to the first waiting
        // question, so one can be answered even with an empty list.
        if (ch == 'a' || ch == 'd') {
          const client::AskRequest* q = QuestionFor(d_, sel);
          if (q == nullptr) {
            ui_.message = "no question is waiting";
            break;
          }
          // q points into d_.pending, which is replaced below, so the id and name are copied out.
          const uint64_t id = q->id;
          const std::string who = q->proc.name;
          Note(c().Decide(id, ch == 'a'), fmt::format("{} {} (question #{})", ch == 'a' ? "allowed" : "denied", who, id));
          auto p = c().GetPending();
          if (p.ok()) d_.pending = std::move(*p);
          break;
        }
        if (sel == nullptr) {
          // The range check matters: strchr would match 0 against the string's end, and it narrows
          // its argument to char, so a large key code could pass for a letter.
          if (ch > 0 && ch < 128 && std::strchr("bluch", ch) != nullptr) ui_.message = "no app is selected";
          break;
        }
        OnAppKey(ch, *sel);
    }
    if (sel == nullptr || ui_.selectedKey.empty()) {
      // Until a key is stored, Selected falls back to the first row. Storing it ties the selection
      // to that app even when the order changes.
      if (const client::App* s = Selected(d_, ui_)) ui_.selectedKey = s->key;
    }
    return true;
  }

  void OnAppKey(int ch, const client::App& sel) {
    // Remembered so that Submit can tell whether the same app is still selected.
    promptKey_ = sel.key;
    const std::string name = sel.name.empty() ? sel.key : sel.name;
    switch (ch) {
      case 'b': {
        auto rule = c().AddRule("block", client::RuleTarget(sel));
        Note(rule.error(), rule.ok() ? fmt::format("blocked {} (rule {})", name, rule->id) : "");
        Refresh(true);
        break;
      }
      case 'l': StartPrompt(Prompt::kLimit, "limit " + name + " to (RATE, or IN/OUT like 1M/200k): "); break;
      case 'u': {
        auto cfg = c().GetConfig();
        if (!cfg.ok()) {
          Note(cfg.error(), "");
          break;
        }
        // The ids are collected before asking, so the confirmation removes the rules that were
        // counted in the question.
        unruleIds_.clear();
        for (const auto& r : cfg->rules) {
          if (RuleNames(r, sel)) unruleIds_.push_back(r.id);
        }
        if (unruleIds_.empty()) {
          ui_.message = "no rule names " + name;
          break;
        }
        StartPrompt(Prompt::kConfirmUnrule, fmt::format("remove {} rule{} naming {}? (y/n) ", unruleIds_.size(),
                                                        unruleIds_.size() == 1 ? "" : "s", name));
        break;
      }
      case 'c':
        ui_.mode = Mode::kConnections;
        ui_.subject = name;
        subjectKey_ = sel.key;
        // Mode and subjectKey_ must be set by now: Refresh uses the first to ask for flows and the
        // second to pick them.
        Refresh(false);
        break;
      case 'h': {
        // Read once on entry; later ticks do not update the chart.
        auto h = c().GetHistory("30d", sel.key);
        if (!h.ok()) {
          Note(h.error(), "");
          break;
        }
        ui_.mode = Mode::kHistory;
        ui_.subject = name;
        ui_.history = std::move(*h);
        break;
      }
      default: break;
    }
  }

  void Draw() {
    int h = 0, w = 0;
    getmaxyx(stdscr, h, w);
    Frame f = Render(d_, ui_, static_cast<size_t>(std::max(w, 0)), static_cast<size_t>(std::max(h, 0)));
    erase();
    Paint(stdscr, f, has_colors());
    refresh();
  }

  client::OpenOptions opts_;
  client::Session s_;
  TopData d_;
  TopUi ui_;
  Clock::time_point retry_{};
  int64_t pendingCount_ = 0;
  uint64_t ticks_ = 0;
  std::string promptKey_, subjectKey_;
  std::vector<std::string> unruleIds_;
};

// Ends the screen whatever way RunTop leaves.
struct ScreenGuard {
  // The isendwin test avoids ending a screen that is already ended.
  ~ScreenGuard() {
    if (!isendwin()) endwin();
  }
};

}  // namespace

void InitColors() {
  start_color();
  // Must come before the pairs below, which use -1 for the terminal's own background.
  use_default_colors();
  init_pair(static_cast<int>(Style::kHeader) + 1, COLOR_CYAN, -1);
  init_pair(static_cast<int>(Style::kTitle) + 1, COLOR_WHITE, -1);
  init_pair(static_cast<int>(Style::kBlocked) + 1, COLOR_RED, -1);
  init_pair(static_cast<int>(Style::kLimited) + 1, COLOR_YELLOW, -1);
  init_pair(static_cast<int>(Style::kAsk) + 1, COLOR_MAGENTA, -1);
  init_pair(static_cast<int>(Style::kQuota) + 1, COLOR_RED, -1);
  init_pair(static_cast<int>(Style::kStatus) + 1, COLOR_BLACK, COLOR_CYAN);
  init_pair(static_cast<int>(Style::kBar) + 1, COLOR_GREEN, -1);
}

// Rows below the window are skipped, but text is not cut to its width here; Render has already
// fitted the rows, and a longer one would wrap onto the next line.
void Paint(WINDOW* win, const Frame& frame, bool color) {
  int maxy = 0, maxx = 0;
  getmaxyx(win, maxy, maxx);
  (void)maxx;
  for (size_t y = 0; y < frame.size() && static_cast<int>(y) < maxy; y++) {
    wmove(win, static_cast<int>(y), 0);
    for (const auto& s : frame[y].segs) {
      wattrset(win, AttrOf(s.style, color));
      waddstr(win, s.text.c_str());  // the last cell of the screen reports ERR; it is drawn
    }
  }
  wattrset(win, A_NORMAL);
}

int RunTop(const client::OpenOptions& opts, client::Session session, std::ostream& err) {
  // Has to precede both nl_langinfo and newterm, which take the character encoding from the
  // locale.
  std::setlocale(LC_ALL, "");
  const bool unicode = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  // Installed before newterm, so a signal during setup sets the flag and the loop ends at its
  // first test.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  // newterm returns null on failure, where initscr would end the program without our message.
  if (newterm(nullptr, stdout, stdin) == nullptr) {
    err << "rarorere-ctl: cannot use this terminal (TERM=" << (std::getenv("TERM") ? std::getenv("TERM") : "")
        << ")\n";
    return 1;
  }
  // Declared after the terminal is up and before `top`, so the screen is ended last, once the
  // session is gone.
  ScreenGuard guard;
  cbreak();
  noecho();
  keypad(stdscr, TRUE);
  // Esc is a key of its own here; this shortens the wait, in milliseconds, in which ncurses
  // decides whether it begins a longer key sequence.
  set_escdelay(25);
  curs_set(0);
  timeout(200);
  if (has_colors()) InitColors();
  Top top(opts, std::move(session), unicode);
  top.Run();
  return 0;
}

}  // namespace rr::ctl
