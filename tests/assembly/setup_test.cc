// The service assembly: data folder, the backend wrapper, Setup/teardown.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "base/platform.h"
#include "rpc/server.h"
#include "assembly/setup.h"

namespace rr::assembly {
namespace {

// Sets one environment variable for the length of a block, or unsets it when the value is null,
// and puts the earlier state back at the end. The environment belongs to the whole process, so
// nested instances must end in reverse order, which block scope ensures.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = ::getenv(name);
    // Copied before the change below, because setenv may overwrite or free the storage getenv
    // returned.
    if (old) old_ = old;
    // Kept apart from the text so that a variable that was set but empty comes back as empty and
    // is not removed.
    had_ = old != nullptr;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

TEST(DataDirTest, ChildAndServiceFolders) {
  EXPECT_EQ(DataDir(true), "/Library/Application Support/com.marrowfen.limiter");
  {
    // The child's variable is used as it stands: the trailing slash stays and no subfolder is
    // added.
    ScopedEnv e(kChildDataEnv, "/tmp/some/where/");
    EXPECT_EQ(DataDir(false), "/tmp/some/where/");
  }
  // Holds to the end of the test, so a value inherited from the caller's environment cannot hide
  // the fallbacks checked below.
  ScopedEnv noEver(kChildDataEnv, nullptr);
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(DataDir(false), "/cfg/Vorn Bandwidth Limiter/engine");
  }
  {
    // Each block unsets the sources that rank higher in order to reach the next one:
    // XDG_CONFIG_HOME, then .config under HOME, then TMPDIR, then plain /tmp.
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(DataDir(false), "/home/u/.config/Vorn Bandwidth Limiter/engine");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    {
      ScopedEnv tmp("TMPDIR", "/var/tmp");
      EXPECT_EQ(DataDir(false), "/var/tmp/Vorn Bandwidth Limiter/engine");
    }
    ScopedEnv tmp("TMPDIR", nullptr);
    EXPECT_EQ(DataDir(false), "/tmp/Vorn Bandwidth Limiter/engine");
  }
}

TEST(DefaultBackendFactoryTest, TheEnvironmentChoosesTheMonitor) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/rr-factory-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Unset, empty and "auto" all follow the host, so their expected name is worked out at run time;
  // a name given outright is honoured on either system.
  const bool mac = base::IsMacSystem();
  struct Case {
    const char* value;  // null: unset
    std::string want;   // the backend's name, or the factory's error
  };
  const Case cases[] = {
      // Off a (simulated) Mac, a Linux system is watched from its kernel.
      {nullptr, mac ? "darwin" : "linux"},
      {"", mac ? "darwin" : "linux"},
      {"auto", mac ? "darwin" : "linux"},
      {"darwin", "darwin"},
      {"linux", "linux"},
      {"none", "no traffic monitor for this system"},
      {"pf", "unknown traffic monitor \"pf\" in RARORERE_BACKEND: choose auto, darwin, linux or none"},
  };
  for (const Case& c : cases) {
    ScopedEnv e(kBackendEnv, c.value);
    auto b = DefaultBackendFactory(dir + "/backend", false, [](std::string_view, std::string_view) {});
    // Name and error share one comparison, so a row that expects an error also fails if a backend
    // is made. The null value is replaced for printing because streaming a null char pointer is
    // undefined.
    EXPECT_EQ(b.ok() ? (*b)->Name() : b.error().message(), c.want) << (c.value ? c.value : "(unset)");
  }
  std::error_code ec;
  // The error_code overload does not throw on a file system error, so a failed clean-up cannot
  // fail the test.
  std::filesystem::remove_all(dir, ec);
}

// Counts the calls that reach it and fails on demand: an empty startErr_ or closeErr means
// success. Tests keep a raw pointer to it, which is valid only as long as the owning Guarded or
// assembly lives.
class RecordingBackend : public core::Backend {
 public:
  explicit RecordingBackend(std::string startErr = "") : startErr_(std::move(startErr)) {}
  base::Error Apply(const core::Policy&) override {
    ++applies;
    return {};
  }
  core::Caps Caps() override {
    core::Caps c;
    // The control flags are all on, so that whatever Guarded masks shows up as a difference.
    c.monitor = c.monitorUdp = c.limitIn = c.limitOut = c.limitPerConn = c.block = c.blockInbound = c.ask = true;
    c.needsAdmin = true;
    c.notes = {"real"};
    c.mechanism = "test";
    return c;
  }
  base::Error Close() override {
    ++closes;
    ++*closed;
    return closeErr.empty() ? base::Error{} : base::Error::New(closeErr);
  }
  base::Error Decide(uint64_t, bool) override {
    ++decides;
    return {};
  }
  // Fails with its own text, which lets a test tell a forwarded call from one that Guarded
  // answered itself.
  base::Error Kill(const core::FlowKey&) override { return base::Error::New("cannot"); }
  std::string Name() override { return "rec"; }
  base::Error Start(const base::ContextPtr&, core::Sink*) override {
    return startErr_.empty() ? base::Error{} : base::Error::New(startErr_);
  }
  int applies = 0, decides = 0, closes = 0;
  // Outlives the backend: a teardown frees the assembly that owns it.
  std::shared_ptr<int> closed = std::make_shared<int>(0);
  std::string closeErr;

 private:
  std::string startErr_;
};

// Keeps log calls as "level text" lines and drops everything else.
class LogSink : public core::Sink {
 public:
  void Ask(const core::AskRequest&) override {}
  void DNS(const std::string&, const std::vector<core::Addr>&) override {}
  void Log(std::string_view level, std::string_view text) override {
    lines.push_back(std::string(level) + " " + std::string(text));
  }
  void Samples(const std::vector<core::FlowSample>&) override {}
  std::vector<std::string> lines;
};

// In child mode Apply and Decide report success without reaching the backend, so the caller runs
// on undisturbed, while Kill is refused with an explanation.
TEST(GuardedTest, ChildModeMonitorsOnly) {
  auto* rec = new RecordingBackend();
  Guarded g(std::unique_ptr<core::Backend>(rec), true, {});
  LogSink sink;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means the call
  // succeeded.
  EXPECT_FALSE(g.Start(base::Background(), &sink));
  EXPECT_FALSE(g.Apply(core::Policy{}));
  EXPECT_FALSE(g.Decide(1, true));
  EXPECT_EQ(rec->applies, 0);
  EXPECT_EQ(rec->decides, 0);
  EXPECT_EQ(g.Kill(core::FlowKey{}).message(), "closing connections needs the background service");
  core::Caps c = g.Caps();
  EXPECT_TRUE(c.monitor);
  EXPECT_TRUE(c.needsAdmin);
  EXPECT_FALSE(c.limitIn || c.limitOut || c.block || c.ask);
  // The advice is appended after the backend's own notes, hence back() and not at(0).
  EXPECT_EQ(c.notes.back(), "Monitor only: install the background service to limit speeds and block apps.");
  EXPECT_EQ(c.mechanism, "test");
  EXPECT_EQ(g.Name(), "rec");
}

TEST(GuardedTest, ServiceModePassesThrough) {
  auto* rec = new RecordingBackend();
  Guarded g(std::unique_ptr<core::Backend>(rec), false, {});
  // A null sink will do because RecordingBackend's Start ignores it.
  EXPECT_FALSE(g.Start(base::Background(), nullptr));
  EXPECT_FALSE(g.Apply(core::Policy{}));
  EXPECT_FALSE(g.Decide(1, true));
  EXPECT_EQ(rec->applies, 1);
  EXPECT_EQ(rec->decides, 1);
  // This is RecordingBackend's own text, which proves that the call was forwarded.
  EXPECT_EQ(g.Kill(core::FlowKey{}).message(), "cannot");
  EXPECT_EQ(g.Caps(), rec->Caps());
}

// Start swallows the backend's failure: it returns success, logs the cause to the sink and
// remembers it. Later calls answer from that memory, so Apply is dropped quietly while Kill
// returns the stored error.
TEST(GuardedTest, FailedStartMakesItUnusable) {
  auto* rec = new RecordingBackend("pf refused");
  Guarded g(std::unique_ptr<core::Backend>(rec), false, {});
  LogSink sink;
  EXPECT_FALSE(g.Start(base::Background(), &sink));
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0], "error the traffic monitor could not start: pf refused");
  EXPECT_FALSE(g.Apply(core::Policy{}));
  EXPECT_EQ(rec->applies, 0);
  EXPECT_EQ(g.Kill(core::FlowKey{}).message(), "pf refused");
  core::Caps c = g.Caps();
  EXPECT_FALSE(c.monitor);
  EXPECT_EQ(c.mechanism, "rec (not running)");
  // The first note is the stored error turned into a sentence. The second depends on the mode: the
  // service points to its log, the child mode in the next test suggests installing the service.
  EXPECT_EQ(c.notes, (std::vector<std::string>{"The traffic monitor could not start: pf refused.",
                                                "See the service log for details."}));
}

TEST(GuardedTest, NoBackendAtAll) {
  Guarded g(nullptr, true, {});
  EXPECT_EQ(g.Name(), "unavailable");
  // There is a failure to report but no sink to take it, and Start must still return success.
  EXPECT_FALSE(g.Start(base::Background(), nullptr));
  EXPECT_EQ(g.Caps().notes.at(0), "The traffic monitor could not start: no traffic monitor for this system.");
  EXPECT_EQ(g.Caps().notes.at(1), "Install the background service from the app to monitor and limit traffic.");
  EXPECT_EQ(g.Kill(core::FlowKey{}).message(), "no traffic monitor for this system");
  EXPECT_FALSE(g.Close());
  // An error handed in with the null backend takes the place of the default text.
  Guarded withErr(nullptr, false, base::Error::New("factory broke"));
  EXPECT_EQ(withErr.Kill(core::FlowKey{}).message(), "factory broke");
}

// Gives each test its own folder and server, with a logger whose text can be read back.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rr-setup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    server_ = rpc::NewServer();
    log_ = base::Logger::Capture();
    // The server gets a copy, yet the tests read through log_, so both must share one captured
    // text.
    server_->Log = log_;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
  std::shared_ptr<rpc::Server> server_;
  base::Logger log_;
};

// The options name no factory. Setup still succeeds without a monitor, creates the missing data
// folder and leaves the cause in the log.
TEST_F(SetupTest, FailingFactoryStillRunsTheEngine) {
  SetupOptions opts;
  opts.dataDir = dir_ + "/data";
  opts.engine.runLoops = false;
  auto td = SetupWith(base::Background(), server_, false, opts);
  ASSERT_TRUE(td.ok()) << td.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/data"));
  EXPECT_NE(log_.Text().find("[error] backend: no traffic monitor for this system"), std::string::npos);
  (*td)();
}

TEST_F(SetupTest, TeardownClosesTheBackendAndLogsItsFailure) {
  RecordingBackend* rec = nullptr;
  std::string backendDir;
  SetupOptions opts;
  opts.dataDir = dir_;
  opts.engine.runLoops = false;
  // Captures locals by reference, which is fine because SetupWith calls it before returning. It
  // also hands the test a raw pointer to a backend the assembly owns.
  opts.factory = [&](const std::string& d, bool service, const base::LogFunc&)
      -> base::Result<std::unique_ptr<core::Backend>> {
    backendDir = d;
    EXPECT_TRUE(service);
    rec = new RecordingBackend();
    rec->closeErr = "anchor busy";
    return std::unique_ptr<core::Backend>(rec);
  };
  std::mutex mu;
  std::vector<NetworkRecord> seen;
  std::shared_ptr<NetworkQueue> q = std::make_shared<NetworkQueue>(4);
  // The test keeps its own reference to the queue, so it can push a record after the set-up.
  opts.watch = [&](const base::ContextPtr&) { return q; };
  auto td = SetupWith(base::Background(), server_, true, opts);
  ASSERT_TRUE(td.ok());
  EXPECT_EQ(backendDir, dir_ + "/backend");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->applies, 1);  // the forced application at start
  // Queued right before the teardown, so the watcher may be ended with a record still waiting.
  ASSERT_TRUE(q->TryPush(NetworkRecord{"Office", "en0", "10.0.0.1", "wifi", false}));
  // Taken now because rec dangles once the teardown has freed the backend.
  std::shared_ptr<int> closed = rec->closed;
  (*td)();  // ends the watcher (its context), flushes, closes and frees the backend
  EXPECT_EQ(*closed, 1);
  EXPECT_NE(log_.Text().find("[warn] backend cleanup: anchor busy"), std::string::npos);
}

// A second assembly on a folder in use stops before it reads or writes
// anything there; the first one keeps the folder.
TEST_F(SetupTest, SecondEngineOnTheFolderStopsAtOnce) {
  SetupOptions opts;
  opts.dataDir = dir_;
  opts.engine.runLoops = false;
  auto first = SetupWith(base::Background(), server_, false, opts);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/" + kEngineLockFile));
  // Lists every path under the folder with its write time, so comparing two listings shows entries
  // added, removed or rewritten. Sorting is needed because directory iteration has no fixed order.
  auto listing = [&] {
    std::vector<std::pair<std::string, std::filesystem::file_time_type>> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      out.emplace_back(e.path().string(), std::filesystem::last_write_time(e.path()));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = listing();
  bool factoryCalled = false;
  SetupOptions second = opts;
  second.factory = [&](const std::string&, bool, const base::LogFunc&) -> base::Result<std::unique_ptr<core::Backend>> {
    factoryCalled = true;
    return base::Error::New("not reached");
  };
  // A separate server is used, so the refusal can only come from the shared folder.
  auto td = SetupWith(base::Background(), rpc::NewServer(), false, second);
  ASSERT_FALSE(td.ok());
  EXPECT_EQ(td.error().message(), "another Vorn Bandwidth Limiter engine is using " + dir_);
  EXPECT_FALSE(factoryCalled);
  EXPECT_EQ(listing(), before);
  (*first)();
}

// An assembly lives as long as the server has its methods: a teardown frees
// it, and so does a later Setup on the same server replacing them, so
// repeated set-ups in one process do not pile up engines.
TEST_F(SetupTest, TornDownOrReplacedEnginesAreFreed) {
  // The backend holds the only strong reference to its token, so a weak pointer to it expires
  // exactly when the backend is destroyed.
  struct TokenBackend : RecordingBackend {
    std::shared_ptr<int> token = std::make_shared<int>(0);
  };
  std::vector<std::weak_ptr<int>> made;
  SetupOptions opts;
  opts.dataDir = dir_;
  opts.engine.runLoops = false;
  opts.factory = [&](const std::string&, bool, const base::LogFunc&) -> base::Result<std::unique_ptr<core::Backend>> {
    auto b = std::make_unique<TokenBackend>();
    // Must come before the move below, which leaves b null.
    made.push_back(b->token);
    return std::unique_ptr<core::Backend>(std::move(b));
  };
  // Every round reuses the same folder and server, so it passes only if the previous teardown
  // released the folder's lock.
  for (int i = 0; i < 3; ++i) {
    auto td = SetupWith(base::Background(), server_, true, opts);
    ASSERT_TRUE(td.ok()) << td.error().message();
    EXPECT_FALSE(made.back().expired()) << i;
    (*td)();
    EXPECT_TRUE(made.back().expired()) << "torn-down engine " << i << " is still alive";
    (*td)();  // a second call does nothing
  }

  // Without a teardown the server's registration keeps the engine alive...
  {
    // The teardown function is dropped without being called, which must not tear anything down.
    auto td = SetupWith(base::Background(), server_, true, opts);
    ASSERT_TRUE(td.ok());
  }
  // Three rounds of the loop filled indexes 0 to 2, so the engine left running is number 3 and the
  // next one is 4.
  ASSERT_EQ(made.size(), 4u);
  EXPECT_FALSE(made[3].expired());
  // ...until another engine's methods replace its own (on another folder:
  // the first one's folder is still locked by its living assembly).
  SetupOptions other = opts;
  // This folder lies inside the locked one, yet it can be used: the lock covers a single folder,
  // not the tree below it.
  other.dataDir = dir_ + "/other";
  auto next = SetupWith(base::Background(), server_, true, other);
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(made[3].expired());
  EXPECT_FALSE(made[4].expired());
  (*next)();
  EXPECT_TRUE(made[4].expired());
}

// A regular file stands where a parent folder is needed, so creation fails even for root, which a
// permission check would not ensure.
TEST_F(SetupTest, UncreatableDataFolderFails) {
  std::string file = dir_ + "/file";
  std::FILE* f = std::fopen(file.c_str(), "w");
  std::fclose(f);
  SetupOptions opts;
  opts.dataDir = file + "/data";
  auto td = SetupWith(base::Background(), server_, false, opts);
  EXPECT_FALSE(td.ok());
}

}  // namespace
}  // namespace rr::assembly
