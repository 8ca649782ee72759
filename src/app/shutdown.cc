/*
 * Turns process signals into context cancellation on ordinary threads. The handler writes the
 * signal number to a pipe; the hub's thread reads it and offers it to each subscribed queue, and a
 * task thread per subscription takes it from there. WithShutdownSignals lets a second request end
 * the process at once, while RunUntilSignal absorbs later signals until its function returns.
 * Start-up dispositions are read before handlers are installed, so a signal that was ignored then
 * stays ignored.
 */
#include "app/shutdown.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/mutex.h"

namespace rr::app {

namespace {

// Write end of the hub's self-pipe; set once before any handler is installed.
int g_signal_pipe_wr = -1;

// Runs in signal context, where taking a lock or allocating could deadlock, so it does no more
// than write one byte. errno is restored because the interrupted code may be about to read it.
extern "C" void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  if (g_signal_pipe_wr >= 0) {
    ssize_t r = ::write(g_signal_pipe_wr, &b, 1);  // non-blocking: a full pipe drops it
    (void)r;
  }
  errno = saved;
}

// An empty handler makes a write to a closed pipe fail with EPIPE instead of ending the process.
// Unlike SIG_IGN, a handler is reset to the default on exec, so child programs do not inherit it.
extern "C" void onBrokenPipe(int) {}

// A subscriber's queue of delivered signals.
class SignalQueue {
 public:
  static constexpr size_t kCapacity = 4;

  void Offer(int sig) {
    base::MutexLock lk(mu_);
    // With four signals waiting, a fifth is dropped, so a burst cannot grow the queue.
    if (stopped_ || items_.size() >= kCapacity) return;
    items_.push_back(sig);
    cv_.Signal();
  }
  // The next signal, or nothing once stopped.
  std::optional<int> Wait() {
    base::MutexLock lk(mu_);
    while (!stopped_ && items_.empty()) cv_.Wait(mu_);
    // Stopping wins over queued signals: whatever is still in the queue is discarded.
    if (stopped_) return std::nullopt;
    int s = items_.front();
    items_.pop_front();
    return s;
  }
  void Stop() {
    base::MutexLock lk(mu_);
    stopped_ = true;
    cv_.SignalAll();
  }

 private:
  // Lock order: a leaf.
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<int> items_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

class SignalHub {
 public:
  static SignalHub& Get() {
    static SignalHub* hub = new SignalHub();  // lives for the whole process
    return *hub;
  }

  // The lock is held from installing the handler until the queue is listed. A signal arriving in
  // between waits in the pipe, since Deliver needs the same lock, and then reaches the new queue.
  void Subscribe(const std::shared_ptr<SignalQueue>& q, const std::vector<int>& sigs) {
    base::MutexLock lk(mu_);
    for (int sig : sigs) {
      auto& list = subs_[sig];
      // Only the first subscriber saves the old disposition; a second one would save onSignal
      // itself, and the original could not be restored.
      if (list.empty()) {
        struct sigaction sa = {};
        sa.sa_handler = onSignal;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        struct sigaction old = {};
        ::sigaction(sig, &sa, &old);
        saved_[sig] = old;
      }
      list.push_back(q);
    }
  }

  // Once this returns, Deliver offers nothing more to the queue, as it holds the same lock while
  // offering. The last subscriber to leave a signal restores its saved disposition.
  void Unsubscribe(const std::shared_ptr<SignalQueue>& q) {
    base::MutexLock lk(mu_);
    for (auto& [sig, list] : subs_) {
      auto it = std::find(list.begin(), list.end(), q);
      if (it == list.end()) continue;
      list.erase(it);
      if (list.empty()) {
        auto s = saved_.find(sig);
        if (s != saved_.end()) {
          ::sigaction(sig, &s->second, nullptr);
          saved_.erase(s);
        }
      }
    }
  }

 private:
  SignalHub() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    rd_ = fds[0];
    // Set in the constructor, so the descriptor is valid before Subscribe can install a handler.
    g_signal_pipe_wr = fds[1];
    std::thread([this] { Deliver(); }).detach();
  }

  void Deliver() {
    unsigned char buf[64];
    for (;;) {
      ssize_t n = ::read(rd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      base::MutexLock lk(mu_);
      for (ssize_t i = 0; i < n; i++) {
        auto it = subs_.find(buf[i]);
        if (it == subs_.end()) continue;
        for (auto& q : it->second) q->Offer(buf[i]);
      }
    }
  }

  int rd_ = -1;
  // Lock order: mu_ is taken before a SignalQueue's lock.
  base::Mutex mu_;
  std::map<int, std::vector<std::shared_ptr<SignalQueue>>> subs_ GUARDED_BY(mu_);
  std::map<int, struct sigaction> saved_ GUARDED_BY(mu_);
};

// Dispositions at start-up, read once.
const std::vector<int>& startupCaught() {
  static const std::vector<int> caught = [] {
    std::vector<int> out;
    for (int sig : ShutdownSignals()) {
      struct sigaction old = {};
      // sa_handler and sa_sigaction may share storage, so the handler is compared only when
      // SA_SIGINFO is clear. Under nohup, for example, SIGHUP is ignored and the result is SIGINT
      // and SIGTERM.
      if (::sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
          old.sa_handler == SIG_IGN) {
        continue;
      }
      out.push_back(sig);
    }
    return out;
  }();
  return caught;
}

}  // namespace

const std::vector<int>& ShutdownSignals() {
  static const std::vector<int> sigs = {SIGINT, SIGTERM, SIGHUP};
  return sigs;
}

std::string SignalText(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    case SIGPIPE: return "broken pipe";
    default: return fmt::format("signal {}", sig);
  }
}

std::vector<int> caughtSignals() { return startupCaught(); }

void IgnoreBrokenPipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa = {};
    sa.sa_handler = onBrokenPipe;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

// Decides on a signal after the first. SIGTERM followed by SIGINT gives "interrupt after
// terminated" and exits; SIGINT followed by SIGHUP only logs a line.
LaterSignal laterSignal(int first, int sig) {
  std::string desc = sig == first ? fmt::format("{} again", SignalText(sig))
                                  : fmt::format("{} after {}", SignalText(sig), SignalText(first));
  if (sig != SIGHUP) return {desc + ": exiting without finishing the cleanup", true};
  if (first == SIGHUP) {
    return {desc + ": the terminal's second hang-up, not a second request; the cleanup goes on", false};
  }
  return {desc + ": a hang-up never cuts the cleanup short (a closing terminal sends two); the cleanup goes on",
          false};
}

std::pair<base::ContextPtr, std::function<void()>> WithShutdownSignals(const base::ContextPtr& parent,
                                                                       LineLog log) {
  startupCaught();  // dispositions before we install anything
  IgnoreBrokenPipe();
  auto [ctx, cancel] = base::WithCancel(parent);
  auto q = std::make_shared<SignalQueue>();
  std::vector<int> sigs = caughtSignals();
  if (!sigs.empty()) SignalHub::Get().Subscribe(q, sigs);

  auto print = [log](const std::string& line) {
    if (log) log(line);
  };
  std::thread task([q, cancel = cancel, print] {
    std::optional<int> first;
    while (auto sig = q->Wait()) {
      if (!first) {
        print(fmt::format("{}: stopping (releasing everything the engine holds)", SignalText(*sig)));
        cancel();
        first = *sig;
        continue;
      }
      LaterSignal later = laterSignal(*first, *sig);
      print(later.line);
      // _Exit skips static destructors and atexit handlers, which could block while the engine is
      // still shutting down.
      if (later.exit) std::_Exit(1);
    }
  });

  struct StopState {
    std::once_flag once;
    std::thread task;
    // If stop was never called, or ran on the task thread itself, the thread is still joinable
    // here, and destroying it in that state would terminate the process.
    ~StopState() {
      if (task.joinable()) task.detach();
    }
  };
  auto state = std::make_shared<StopState>();
  state->task = std::move(task);
  auto stop = [state, q, cancel = cancel] {
    std::call_once(state->once, [&] {
      // Unsubscribing first cuts off new signals, then Stop wakes the task so that the join can
      // finish. The thread check prevents a self-join when a cancel callback calls stop from the
      // task.
      SignalHub::Get().Unsubscribe(q);
      q->Stop();
      if (state->task.get_id() != std::this_thread::get_id()) state->task.join();
      cancel();
    });
  };
  return {ctx, stop};
}

base::Error RunUntilSignal(const std::function<base::Error(const base::ContextPtr&)>& fn) {
  startupCaught();
  IgnoreBrokenPipe();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto q = std::make_shared<SignalQueue>();
  std::vector<int> sigs = caughtSignals();
  if (!sigs.empty()) SignalHub::Get().Subscribe(q, sigs);
  std::thread task([q, cancel = cancel] {
    // The first signal cancels; later ones are absorbed until we stop.
    while (q->Wait()) cancel();
  });
  base::Error err = fn(ctx);
  // fn has returned, but its context stays valid until the task is joined. Without Stop the task
  // would wait in the queue forever and the join would hang.
  SignalHub::Get().Unsubscribe(q);
  q->Stop();
  task.join();
  cancel();
  return err;
}

}  // namespace rr::app
