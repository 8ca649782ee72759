// The backend's two tasks: the nettop reader and the main loop, and every
// step the main loop runs.
#include <algorithm>
#include <map>

#include "base/mutex.h"
#include "base/text.h"
#include "darwin/backend.h"
#include "darwin/lsof.h"
#include "monitor/apps.h"

namespace rr::darwin {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Turns a steady time into a plain integer, the form lastData_ stores; fallbackPoll builds the
// time point back from it.
int64_t monoNanos(SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Resets the flags of an observation whose storage is handed on.
void clearFlags(Observation& o) {
  o.counters = false;
  o.newRun = false;
  o.initial = false;
}

}  // namespace

ObservationQueue::ObservationQueue(size_t capacity) {
  base::MutexLock lk(mu_);
  // At least one slot, since positions are taken modulo the ring's size.
  ring_.resize(capacity == 0 ? 1 : capacity);
}

// Needs mu_ held and a free slot. With 4 slots, head_ 3 and count_ 2, the new entry goes to (3 +
// 2) % 4 = 1. The swap leaves the caller with the slot's old buffers to fill again.
void ObservationQueue::place(Observation& o) {
  Observation& slot = ring_[(head_ + count_) % ring_.size()];
  std::swap(slot, o);
  clearFlags(o);
  ++count_;
}

bool ObservationQueue::Push(Observation& o, const base::ContextPtr& ctx) {
  {
    // The common case, a free slot, is settled here without registering for cancellation.
    base::MutexLock lk(mu_);
    if (ctx && ctx->Done()) return false;
    if (count_ < ring_.size()) {
      place(o);
      lk.Unlock();
      wake.Notify();
      return true;
    }
  }
  base::DoneRegistration reg;  // declared first: dies after lk
  if (ctx) {
    reg = ctx->OnDone([this] {
      // Taking mu_ keeps the signal from falling between a waiter's check of Done() and its wait,
      // where it would be lost.
      base::MutexLock lk(mu_);
      notFull_.SignalAll();
    });
  }
  base::MutexLock lk(mu_);
  while (!(ctx && ctx->Done()) && count_ >= ring_.size()) notFull_.Wait(mu_);
  // Cancellation wins even when a slot has come free; `o` then stays with the caller unchanged.
  if (ctx && ctx->Done()) return false;
  place(o);
  lk.Unlock();
  wake.Notify();
  return true;
}

// The counterpart of place(): the caller's old buffers go into the slot, and a later Push hands
// them back to the producer. This way rows keep circulating without fresh allocations.
bool ObservationQueue::TryPop(Observation& out) {
  base::MutexLock lk(mu_);
  if (count_ == 0) return false;
  Observation& slot = ring_[head_];
  std::swap(slot, out);
  clearFlags(slot);
  head_ = (head_ + 1) % ring_.size();
  --count_;
  notFull_.Signal();
  return true;
}

// Locks once per entry, so it is no snapshot: entries pushed while it runs are taken too. Moving
// them out gives their buffers away instead of recycling them.
std::vector<Observation> ObservationQueue::PopAll() {
  std::vector<Observation> out;
  Observation o;
  while (TryPop(o)) out.push_back(std::move(o));
  return out;
}

size_t ObservationQueue::Size() const {
  base::MutexLock lk(mu_);
  return count_;
}

// Keeps nettop running until `ctx` is done, moving through the argument forms and waiting between
// runs.
void Backend::nettopLoop(const base::ContextPtr& ctx, ObservationQueue& queue) {
  size_t form = 0;
  base::Duration backoff = std::chrono::seconds(1);
  while (!ctx->Done()) {
    const SteadyTime start = clock_.Mono();
    auto [headers, err] = runNettop(ctx, form, queue);
    {
      base::MutexLock lk(mu_);
      // The moment is noted only when nettop had been up. A failed restart leaves nettopDown_
      // alone, so fallbackPoll measures the outage from the end of the last started run.
      if (nettopUp_) {
        nettopUp_ = false;
        nettopDown_ = clock_.Mono();
      }
    }
    if (ctx->Done()) return;
    // No header means this argument form gave nothing usable, so the next run tries the following
    // one, wrapping to the first after the last.
    if (headers == 0) form = (form + 1) % nettopArgs_.size();
    if (!err) err = base::Error::New("exited");
    // A run longer than kLongRun brings the wait back to one second. Short runs wait 1, 2, 4
    // seconds and so on, up to kMaxBackoff.
    const base::Duration delay = clock_.Mono() - start > kLongRun ? base::Duration(std::chrono::seconds(1)) : backoff;
    logLimited("nettop", "warn", "nettop stopped ({}); restarting in {}", err, base::FormatDuration(delay));
    if (!clock_.Sleep(ctx, delay)) return;
    backoff = std::min<base::Duration>(2 * delay, kMaxBackoff);
  }
}

// Returns the number of headers seen, which nettopLoop uses to judge the argument form, and an
// error that is empty when the stream ended or the push was cancelled.
std::pair<int, base::Error> Backend::runNettop(const base::ContextPtr& ctx, size_t form, ObservationQueue& queue) {
  base::Result<std::unique_ptr<base::ByteStream>> started = run_->Stream(ctx, kNettopPath, nettopArgs_[form]);
  if (!started.ok()) return {0, started.error()};
  std::unique_ptr<base::ByteStream> stream = std::move(*started);
  // Closes the stream on every way out of the function.
  struct Closer {
    base::ByteStream& s;
    ~Closer() { (void)s.Close(); }
  } closer{*stream};

  // Stamped before nettopUp_ is set; otherwise fallbackPoll could pair a running nettop with the
  // previous run's old stamp and take it for stalled.
  lastData_.store(monoNanos(clock_.Mono()));
  {
    base::MutexLock lk(mu_);
    nettopUp_ = true;
  }

  NettopParser parser;
  LineReader reader(*stream);
  // Handed to the queue and back with another observation's storage, which
  // the parser then writes its next sample over.
  Observation o;
  bool sent = false;
  SteadyTime lastSample{};
  int bursts = 0;
  std::string_view line;
  for (;;) {
    base::Result<bool> more = reader.ReadLine(line);
    if (!more.ok()) return {parser.headers(), more.error()};
    if (!*more) return {parser.headers(), {}};
    const SteadyTime at = clock_.Mono();
    lastData_.store(monoNanos(at));
    NettopSample* sample = parser.Feed(line);
    if (!sample) continue;
    // Counts short gaps over the whole run, not in a row, and warns at the fifth only, so a run
    // logs this once.
    if (sent && at - lastSample < kBurstGap && ++bursts == 5) {
      logf("warn", "nettop output arrives in bursts (buffered pipe): rates and rule updates lag");
    }
    std::swap(o.rows, sample->rows);
    std::swap(o.owners, sample->owners);
    o.counters = true;
    // Set on the first sample of a run only.
    o.newRun = !sent;
    if (!queue.Push(o, ctx)) return {parser.headers(), {}};
    sent = true;
    lastSample = at;
  }
}

// Handles timed work and queued observations on one thread. The tick is checked before the queue,
// so a steady flow of samples cannot hold back housekeeping or the fallback poll.
void Backend::mainLoop(const base::ContextPtr& ctx, ObservationQueue& queue) {
  // Runs before anything is popped, so the sockets already open are processed first, as the
  // initial observation.
  seed(ctx);
  SteadyTime next = clock_.Mono() + kTick;
  Observation o;  // the one in hand; its storage goes back through the queue
  while (!ctx->Done()) {
    const SteadyTime now = clock_.Mono();
    if (now >= next) {
      next += kTick;
      // With a tick of 1, next at 10 and now at 14.5, next becomes 11 and then 15.5: the missed
      // ticks are skipped.
      if (next <= now) next = now + kTick;  // fell behind: no catching up
      housekeeping(ctx);
      maybeReconcile(ctx);
      fallbackPoll(ctx);
      bool sweep = false;
      {
        base::MutexLock lk(mu_);
        if (since(lastSweep_, kSweepEvery)) {
          lastSweep_ = clock_.Mono();
          sweep = true;
        }
      }
      if (sweep) procs_.Sweep(kSweepAge);
      continue;
    }
    if (queue.TryPop(o)) {
      bool fell = false;
      {
        base::MutexLock lk(mu_);
        // Reads and clears the flag in one step: the first queued sample after a fallback poll is
        // treated as a new run, later ones are not.
        fell = std::exchange(fellBack_, false);
      }
      // Must come before process(), which takes the rows' owners as they stand.
      if (!o.owners.empty()) settle(ctx, o);
      process(ctx, o.rows, o.counters, o.newRun || fell, o.initial);
      maybeReconcile(ctx);
      continue;
    }
    (void)clock_.WaitUntil(ctx, next, &queue.wake);
  }
}

// A failed listing is logged and the main loop goes on without it. Rows from lsof have no byte
// counts, hence counters is false.
void Backend::seed(const base::ContextPtr& ctx) {
  base::Result<std::vector<monitor::SockRow>> rows = lsofObservation(*run_, ctx);
  if (!rows.ok()) {
    if (!ctx->Done()) logf("warn", "listing open sockets with lsof: {}", rows.error());
    return;
  }
  process(ctx, *rows, false, false, true);
}

void Backend::settle(const base::ContextPtr& ctx, Observation& o) {
  if (const size_t dropped = procs_.Settle(ctx, o.rows, o.owners); dropped > 0) {
    logLimited("owners", "warn",
               "dropped {} socket lines whose process is in doubt (a process name that reads as nettop output)",
               dropped);
  }
}

// The path shared by the start-up listing, nettop samples and fallback polls: resolve processes,
// update the tracker, apply urgent rules, then report to the sink.
void Backend::process(const base::ContextPtr& ctx, const std::vector<monitor::SockRow>& rows, bool counters,
                      bool newRun, bool initial) {
  // Done before mu_ is taken, because it may have to run ps.
  procs_.ResolveRows(ctx, rows);
  if (base::Error err = procs_.LastError()) {
    logLimited("ps", "warn", "resolving process paths with ps: {}", err);
  }
  if (std::vector<int> repeated = procs_.TakeRepeated(); !repeated.empty()) {
    logLimited("ps-repeated", "warn",
               "ps printed more than one line for the processes [{}] (a command holding a line break); "
               "each was asked about again alone",
               fmt::join(repeated, " "));
  }

  std::vector<core::AskRequest> asks;
  bool urgent = false;
  {
    const monitor::Tracker::LookupFunc lookup = [this](int pid, std::string_view name, core::Proc& out) {
      procs_.LookupInto(pid, name, out);
    };
    base::MutexLock lk(mu_);
    // `res` refers to the tracker's own storage, so everything needed from it is taken before mu_
    // is released.
    monitor::UpdateResult& res = tracker_.update(rows, monitor::UpdateFlags{counters, newRun, initial}, lookup);
    if (res.changed) portsDirty_ = true;
    if (root_) {
      if (!initErr_) urgent = urgentFor(res.created);
      asks = asks_.evaluate(res.unchecked, self_, clock_.Now(), policy_);
    }
    // Swapping hands the previous batch's buffer back to the tracker for its next samples.
    batch_.swap(res.samples);
  }

  // Skips the debounce of maybeReconcile. It also runs before the sink hears of the questions, so
  // the rules are attempted first; if that fails, the questions are still sent.
  if (!asks.empty() || urgent) {
    base::Error err = reconcile(ctx);
    if (err && !ctx->Done()) logLimited("ask", "error", "blocking apps awaiting a decision: {}", err);
  }
  if (core::Sink* sink = sink_.load()) {
    if (!batch_.empty()) sink->Samples(batch_);
    for (const core::AskRequest& req : asks) sink->Ask(req);
  }
}

// Tells whether a newly created flow belongs to an app the policy or an open question blocks, so
// the rules cannot wait for the debounce. Call with mu_ held, as process() does.
bool Backend::urgentFor(const std::vector<monitor::Flow*>& created) {
  if (!policy_.enforce || created.empty()) return false;
  const base::Time now = clock_.Now();
  const core::AppSet blocked = asks_.blocked(now);
  const core::AppSet allowed = asks_.heldKeys(now, true);
  for (const monitor::Flow* f : created) {
    if (f->pid == 0 || f->pid == self_) continue;
    if (monitor::appKey(f->proc).empty()) continue;
    // The sets are matched as the anchor renderer matches them, so a
    // question filed under a "name:" key covers the process once its path
    // is known.
    if (monitor::inKeySet(blocked, f->proc)) return true;
    // Whole-machine blocks are passed over: they do not depend on which process opened the flow.
    for (const core::Block& b : policy_.blocks) {
      if (!b.app.IsMachine() && monitor::matchApp(b.app, f->proc)) return true;
    }
    // Under default deny, a new flow is urgent unless its process is exempt, known or currently
    // allowed.
    if (policy_.defaultDeny && !monitor::systemExempt(macExemptions(), f->proc) &&
        !monitor::appInSet(policy_.knownApps, f->proc) && !monitor::inKeySet(allowed, f->proc)) {
      return true;
    }
  }
  return false;
}

void Backend::housekeeping(const base::ContextPtr& ctx) {
  bool enforce = false;
  bool machineLimit = false;
  std::vector<std::string> last;
  {
    base::MutexLock lk(mu_);
    if (!root_ || initErr_ || closed_ || !since(lastCheck_, kCheckEvery)) return;
    lastCheck_ = clock_.Mono();
    // An expired decision changes the rules; the flag is picked up by maybeReconcile, which
    // mainLoop calls next.
    if (asks_.expire(clock_.Now())) portsDirty_ = true;
    enforce = policy_.enforce;
    // A machine limit with both rates at 0 does not count, which spares the interface listing
    // below.
    machineLimit = std::any_of(policy_.limits.begin(), policy_.limits.end(), [](const core::Limit& l) {
      return l.app.IsMachine() && (l.in != 0 || l.out != 0);
    });
    // Copied so that the listing and the comparison run without holding mu_.
    last = ifaces_;
  }
  if (enforce && machineLimit) {
    if (listIfaces_() != last) {
      base::MutexLock lk(mu_);
      portsDirty_ = true;
    }
  }
  std::vector<int> gone;
  {
    base::MutexLock lk(enfMu_);
    gone = enf_.checkPipes(ctx);
  }
  if (gone.empty()) return;
  logLimited("pipes-gone", "warn", "dummynet pipes {} disappeared (dnctl flush or another program?); recreating them",
             numberList(gone));
  // Called directly, since vanished pipes should not wait for the debounce.
  base::Error err = reconcile(ctx);
  if (err && !ctx->Done()) logLimited("reconcile", "error", "updating pf rules: {}", err);
}

void Backend::fallbackPoll(const base::ContextPtr& ctx) {
  bool due = false;
  {
    base::MutexLock lk(mu_);
    const SteadyTime now = clock_.Mono();
    // Two cases call for lsof: nettop has been gone for kFallbackAfter, or it runs but has sent no
    // line for kStallAfter.
    const bool down = !nettopUp_ && now - nettopDown_ >= kFallbackAfter;
    const bool stalled =
        nettopUp_ && now - SteadyTime(std::chrono::nanoseconds(lastData_.load())) >= kStallAfter;
    if ((down || stalled) && since(lastPoll_, kFallbackEvery)) {
      // Set before lsof runs, so a failed poll also waits the full interval before the next.
      lastPoll_ = now;
      fellBack_ = true;
      due = true;
    }
  }
  if (!due) return;
  base::Result<std::vector<monitor::SockRow>> rows = lsofObservation(*run_, ctx);
  if (!rows.ok()) {
    if (!ctx->Done()) logLimited("lsof", "warn", "polling sockets with lsof: {}", rows.error());
    return;
  }
  process(ctx, *rows, false, false, false);
}

void Backend::maybeReconcile(const base::ContextPtr& ctx) {
  bool due = false;
  {
    base::MutexLock lk(mu_);
    if (!policy_.enforce) portsDirty_ = false;
    // A change inside the debounce window stays flagged, so it is delayed until a later call, not
    // lost.
    due = portsDirty_ && since(lastRules_, kDebounce);
  }
  if (!due) return;
  base::Error err = reconcile(ctx);
  if (err && !ctx->Done()) logLimited("reconcile", "error", "updating pf rules: {}", err);
}

}  // namespace rr::darwin
