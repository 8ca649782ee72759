// A fresh folder under /tmp for one test, removed with everything in it when
// the test ends, and the one way the tests replace a file that a running
// program may be reading (the simulated tools' scenario): the new text goes
// to a side file first and is renamed over the old one, so a reader sees
// either the old text or the new, never half of it.
//
//   class MyTest : public ::testing::Test {
//    protected:
//     rr::testing::TempDir tmp_{"mytest"};   // tmp_.path() is /tmp/rr-mytest-XXXXXX
//   };
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace rr::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    std::string tmpl = "/tmp/rr-" + tag + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl + " failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Replaces `path`'s contents with `text` in one step (write aside, rename).
inline void ReplaceFile(const std::string& path, const std::string& text) {
  const std::string side = path + ".tmp";
  {
    std::ofstream out(side, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(side, path);
}

}  // namespace rr::testing
