// A FileSystem for tests and benches of saves made while other work goes
// on: the OS's files, whose flushes (WritableFile::Sync) and, when asked,
// file creations can be held at a gate, slowed by a fixed delay, or failed,
// and whose renames are counted.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/fs.h"

namespace rr::base::testing {

class GateFS : public OSFS {
 public:
  // Flushes wait while the gate is shut (it starts open); with `creates`,
  // so do the creations of files (the saves that do not flush).
  void Shut(bool creates = false) {
    std::lock_guard lk(mu_);
    shut_ = true;
    shutCreates_ = creates;
  }
  void Open() {
    std::lock_guard lk(mu_);
    shut_ = false;
    cv_.notify_all();
  }
  // Every flush takes `d` longer.
  void SetDelay(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    delay_ = d;
  }
  // Waits until `n` flushes in total have begun (or `timeout` passed).
  bool WaitSyncs(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return syncs_ >= n; });
  }
  size_t syncs() {
    std::lock_guard lk(mu_);
    return syncs_;
  }
  // Waits until `n` creations of files in total have begun.
  bool WaitCreates(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return creates_ >= n; });
  }
  size_t creates() {
    std::lock_guard lk(mu_);
    return creates_;
  }
  // The `n`-th flush (1 = the next) of a file whose name ends with
  // `suffix`, counted from now, fails with "sync <path>: disk full".
  void FailSync(std::string suffix, size_t n) {
    std::lock_guard lk(mu_);
    failSuffix_ = std::move(suffix);
    failIn_ = n;
  }
  // Likewise for the `n`-th closing of such a file (every written file is
  // closed, flushed or not): "close <path>: disk full".
  void FailClose(std::string suffix, size_t n) {
    std::lock_guard lk(mu_);
    closeSuffix_ = std::move(suffix);
    closeIn_ = n;
  }
  // Renames onto a path ending with `suffix` so far.
  size_t renamesTo(std::string_view suffix) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& [to, count] : renames_) {
      if (to.ends_with(suffix)) n += count;
    }
    return n;
  }

  Result<std::unique_ptr<WritableFile>> Create(const std::string& path, bool exclusive, mode_t perm) override {
    {
      std::unique_lock lk(mu_);
      ++creates_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !shut_ || !shutCreates_; });
    }
    auto f = OSFS::Create(path, exclusive, perm);
    if (!f.ok()) return f.error();
    return std::unique_ptr<WritableFile>(new File(std::move(*f), *this, path));
  }
  Error Rename(const std::string& from, const std::string& to) override {
    Error err = OSFS::Rename(from, to);
    if (!err) {
      std::lock_guard lk(mu_);
      ++renames_[to];
    }
    return err;
  }

 private:
  class File : public WritableFile {
   public:
    File(std::unique_ptr<WritableFile> f, GateFS& fs, std::string path)
        : f_(std::move(f)), fs_(fs), path_(std::move(path)) {}
    Error Write(std::string_view data) override { return f_->Write(data); }
    Error Chmod(mode_t mode) override { return f_->Chmod(mode); }
    Error Sync() override {
      if (Error err = fs_.enterSync(path_)) return err;
      return f_->Sync();
    }
    Error Close() override {
      Error err = f_->Close();
      if (fs_.failClose(path_)) return Errorf("close {}: disk full", path_);
      return err;
    }

   private:
    std::unique_ptr<WritableFile> f_;
    GateFS& fs_;
    const std::string path_;
  };

  Error enterSync(const std::string& path) {
    std::chrono::milliseconds delay;
    bool fail = false;
    {
      std::unique_lock lk(mu_);
      ++syncs_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !shut_; });
      delay = delay_;
      if (failIn_ > 0 && path.ends_with(failSuffix_) && --failIn_ == 0) fail = true;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (fail) return Errorf("sync {}: disk full", path);
    return {};
  }

  bool failClose(const std::string& path) {
    std::lock_guard lk(mu_);
    return closeIn_ > 0 && path.ends_with(closeSuffix_) && --closeIn_ == 0;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool shut_ = false;
  bool shutCreates_ = false;
  size_t creates_ = 0;
  std::chrono::milliseconds delay_{0};
  size_t syncs_ = 0;
  std::string failSuffix_;
  size_t failIn_ = 0;
  std::string closeSuffix_;
  size_t closeIn_ = 0;
  std::map<std::string, size_t> renames_;
};

}  // namespace rr::base::testing
