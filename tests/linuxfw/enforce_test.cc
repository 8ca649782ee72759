/*
 * Runs Enforcer against a fake nft that records batches instead of touching a kernel, so the tests
 * can pin down which batches are sent and when. Most inputs come from one builder that varies a
 * single port, and the recorded list is compared after each reconciliation, so the steps within a
 * test depend on the ones before them. Other tests cover removing what an earlier run left, with
 * and without a readable state file, and the encoding of that file.
 */
#include "linuxfw/enforce.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "temp_dir.h"

namespace rr::linuxfw {
namespace {

// Records every batch; fails the ones that contain `failOn`.
class FakeNft : public Nft {
 public:
  base::Error Run(std::string_view batch) override {
    // Recorded before the failure check, so a refused batch counts in `batches` too.
    batches.emplace_back(batch);
    // The empty check matters: find("") matches at 0 and would refuse every batch.
    if (!failOn.empty() && batch.find(failOn) != std::string_view::npos) return base::Error::New("nft: refused");
    return {};
  }
  base::Result<std::string> List(std::string_view, bool) override { return std::string(); }
  std::vector<std::string> batches;
  std::string failOn;
};

// The process and the block share one path, which ties the port to the block. Two calls with
// different ports carry the same policy.
FwInput blockedBrowser(uint16_t port) {
  FwInput in;
  in.policy.enforce = true;
  monitor::ProcSockets ps;
  ps.proc.pid = 10;
  ps.proc.path = "/usr/bin/browser";
  ps.key = "/usr/bin/browser";
  ps.tcp[port] = 0;
  in.procs.push_back(ps);
  core::Block b;
  b.app.path = "/usr/bin/browser";
  in.policy.blocks.push_back(b);
  return in;
}

TEST(EnforcerTest, RunsOneBatchPerChangeAndNothingWhenNothingChanged) {
  rr::testing::TempDir dir{"linuxfw"};
  FakeNft nft;
  Enforcer enf(nft, statePathFor(dir.path()), nullptr);
  ASSERT_FALSE(enf.reconcile(blockedBrowser(40001)));
  ASSERT_EQ(nft.batches.size(), 1u);
  // rfind from position 0 is a prefix test. Adding the table before deleting it lets the delete
  // succeed when no table exists yet.
  EXPECT_EQ(nft.batches[0].rfind("add table inet rarorere\ndelete table inet rarorere\ntable inet rarorere {", 0), 0u);
  // The state file exists, private.
  struct stat st {};
  ASSERT_EQ(::stat(statePathFor(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_FALSE(enf.reconcile(blockedBrowser(40001)));
  EXPECT_EQ(nft.batches.size(), 1u) << "an unchanged policy ran a batch";

  ASSERT_FALSE(enf.reconcile(blockedBrowser(40002)));
  ASSERT_EQ(nft.batches.size(), 2u);
  EXPECT_EQ(nft.batches[1],
            "delete element inet rarorere b0to { 40001 }\nadd element inet rarorere b0to { 40002 }\n");

  // Turning enforcement off while a table is loaded sends the removal batch once; the repeat below
  // finds nothing to remove.
  FwInput off = blockedBrowser(40002);
  off.policy.enforce = false;
  ASSERT_FALSE(enf.reconcile(off));
  ASSERT_EQ(nft.batches.size(), 3u);
  EXPECT_EQ(nft.batches[2], removeBatch());
  EXPECT_NE(::stat(statePathFor(dir.path()).c_str(), &st), 0) << "the state file outlived the table";
  ASSERT_FALSE(enf.reconcile(off));
  EXPECT_EQ(nft.batches.size(), 3u);
}

TEST(EnforcerTest, AFailedUpdateReloadsTheTableWhole) {
  FakeNft nft;
  Enforcer enf(nft, "", nullptr);
  ASSERT_FALSE(enf.reconcile(blockedBrowser(40001)));
  // Matches the element update but not a whole load, which lists elements inside its sets. The
  // three batches are the first load, the refused update and the reload, and reconcile still
  // reports success.
  nft.failOn = "add element";
  ASSERT_FALSE(enf.reconcile(blockedBrowser(40002)));
  ASSERT_EQ(nft.batches.size(), 3u);
  EXPECT_NE(nft.batches[2].find("elements = { 40002 }"), std::string::npos);
  // A failed load is reported, and the next reconciliation tries again.
  nft.failOn = "table inet rarorere {";
  // blockLan alters the rules and not just a port, so a whole load is needed, and that is what
  // failOn now matches.
  FwInput in = blockedBrowser(40003);
  in.policy.blockLan = true;
  EXPECT_TRUE(enf.reconcile(in));
  nft.failOn.clear();
  EXPECT_FALSE(enf.reconcile(in));
  EXPECT_EQ(enf.loaded(), render(in));
}

TEST(EnforcerTest, LeftoversGoWithOrWithoutAReadableRecord) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // the state file's text; none: no file
    bool strictErr;
  };
  const Case cases[] = {
      {"recorded", std::string(R"({"table":"inet rarorere"})"), false},
      {"no record", std::nullopt, false},
      {"garbage", std::string("{\"table\": 7"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rr::testing::TempDir dir{"linuxfw"};
    const std::string path = statePathFor(dir.path());
    if (c.file) {
      ASSERT_FALSE(base::WriteFileAtomic(path, *c.file, 0600, false));
    }
    FakeNft nft;
    Enforcer enf(nft, path, nullptr);
    // Whatever the record says, the removal batch is sent and the file goes; garbage additionally
    // comes back as an error.
    base::Error err = enf.removeLeftovers(true);
    EXPECT_EQ(static_cast<bool>(err), c.strictErr) << err.message();
    ASSERT_EQ(nft.batches, std::vector<std::string>{removeBatch()});
    struct stat st {};
    EXPECT_NE(::stat(path.c_str(), &st), 0);
  }
}

TEST(EnforcerTest, TheStateRecordRoundTripsAndRejectsWrongTypes) {
  SavedState s{"inet rarorere", {"eth0"}};
  base::Result<SavedState> back = decodeState(encodeState(s));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
  // Rejected in turn: an array at the top level, a number as the table, a string where `tc` holds
  // a list, and text that is not JSON.
  for (const char* bad : {"[]", R"({"table":1})", R"({"table":"x","tc":"eth0"})", "nope"}) {
    EXPECT_FALSE(decodeState(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace rr::linuxfw
