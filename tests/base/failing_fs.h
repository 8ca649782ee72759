// A FileSystem for tests of the saves: the OS's files with one step failing.
//
// Thread safety: as OSFS; the failing step is fixed at construction.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/fs.h"

namespace rr::base::testing {

// The OS's files, failing the step named `failAt` ("create", "write",
// "chmod", "sync", "close", "rename" or "syncdir") with "<step>: disk
// full"; any other name fails nothing.
class FailingFS : public OSFS {
 public:
  explicit FailingFS(std::string failAt) : failAt_(std::move(failAt)) {}

  Result<std::unique_ptr<WritableFile>> Create(const std::string& path, bool exclusive, mode_t perm) override {
    if (failAt_ == "create") return fail();
    auto f = OSFS::Create(path, exclusive, perm);
    if (!f.ok()) return f.error();
    return std::unique_ptr<WritableFile>(new File(std::move(*f), *this));
  }
  Error Rename(const std::string& from, const std::string& to) override {
    return failAt_ == "rename" ? fail() : OSFS::Rename(from, to);
  }
  Error SyncDir(const std::string& dir) override { return failAt_ == "syncdir" ? fail() : OSFS::SyncDir(dir); }

 private:
  class File : public WritableFile {
   public:
    File(std::unique_ptr<WritableFile> f, FailingFS& fs) : f_(std::move(f)), fs_(fs) {}
    Error Write(std::string_view data) override { return fs_.failAt_ == "write" ? fs_.fail() : f_->Write(data); }
    Error Chmod(mode_t mode) override { return fs_.failAt_ == "chmod" ? fs_.fail() : f_->Chmod(mode); }
    Error Sync() override { return fs_.failAt_ == "sync" ? fs_.fail() : f_->Sync(); }
    Error Close() override {
      Error err = f_->Close();
      return fs_.failAt_ == "close" ? fs_.fail() : err;
    }

   private:
    std::unique_ptr<WritableFile> f_;
    FailingFS& fs_;
  };
  Error fail() const { return Errorf("{}: disk full", failAt_); }

  const std::string failAt_;
};

}  // namespace rr::base::testing
