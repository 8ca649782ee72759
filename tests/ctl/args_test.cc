/*
 * Checks how the command line is split into a command, its words and its options, and which
 * message each misuse gets. ParseArgs returns a result that holds either the parsed invocation or
 * an error, so each test checks ok() before it reads one or the other. Rates and ranges stay text
 * in the invocation, although a malformed rate is already refused here.
 */
#include "ctl/args.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rr::ctl {
namespace {

TEST(ParseArgs, ReadsOptionsAnywhere) {
  // Options may stand before, between or after the plain words, with the value attached by "=" or
  // as the next word. Of the plain words left over, the first is the command ("limit") and the
  // rest are its args ("Safari").
  auto inv = ParseArgs({"--json", "limit", "--socket", "/tmp/s", "Safari", "--in=1M", "--out", "64Ki", "--data", "/d"});
  ASSERT_TRUE(inv.ok()) << inv.error().message();
  EXPECT_TRUE(inv->json);
  EXPECT_EQ(inv->command, "limit");
  EXPECT_EQ(inv->args, std::vector<std::string>{"Safari"});
  EXPECT_EQ(inv->socket, "/tmp/s");
  EXPECT_EQ(inv->data, "/d");
  EXPECT_EQ(inv->in, "1M");
  EXPECT_EQ(inv->out, "64Ki");
  // An option that was not given is unset, which is distinct from holding an empty text.
  EXPECT_FALSE(inv->range);

  auto h = ParseArgs({"history", "--range", "7d", "--engine", "/e"});
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->range, "7d");
  EXPECT_EQ(h->engine, "/e");
  auto log = ParseArgs({"log", "event:closed", "app:curl"});
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->args, (std::vector<std::string>{"event:closed", "app:curl"}));
  // After "--" nothing is read as an option, which is the way to name an app that begins with
  // dashes.
  auto dash = ParseArgs({"block", "--", "--weird-name"});
  ASSERT_TRUE(dash.ok());
  EXPECT_EQ(dash->args, std::vector<std::string>{"--weird-name"});
  // A help option wins over a command already given: "status --help" yields the command help, not
  // status.
  for (auto words : std::vector<std::vector<std::string>>{{"help"}, {"--help"}, {"-h"}, {"status", "--help"}}) {
    auto r = ParseArgs(words);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->command, "help");
  }
}

TEST(ParseArgs, EveryCommandWithTheRightWords) {
  const std::vector<std::vector<std::string>> good = {
      {"top"},          {"status"},         {"apps"},   {"connections"},         {"connections", "curl"},
      {"rules"},        {"block", "x"},     {"allow", "x"}, {"limit", "x", "--in", "1k"}, {"limit", "x", "--out", "2Mi"},
      {"unrule", "r1"}, {"history"},        {"history", "curl", "--range", "all"}, {"log", "443"},
      {"ask"},          {"ask", "allow", "7"}, {"ask", "deny", "12"}, {"--json", "apps"},
  };
  for (const auto& w : good) {
    auto r = ParseArgs(w);
    // The message is read only on failure, because a successful result holds no error to ask for.
    EXPECT_TRUE(r.ok()) << w[0] << ": " << (r.ok() ? "" : r.error().message());
  }
}

TEST(ParseArgs, UsageErrorsSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> words;
    const char* message;
  };
  // Several cases depend on which check speaks first. "limit --in 1k" has a valid rate but no app,
  // so it gets the usage line, while "limit x" has the app and is told about the missing rates.
  // "0" reads as a rate and is then refused for being below one byte per second. "--socket" and
  // "--socket=" count alike as having no value.
  const Case cases[] = {
      {{}, "no command given"},
      {{"--json"}, "no command given"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"status", "extra"}, "status takes: rarorere-ctl status"},
      {{"block"}, "block takes: rarorere-ctl block APP"},
      {{"allow", "a", "b"}, "allow takes: rarorere-ctl allow APP"},
      {{"limit", "x"}, "limit needs --in RATE, --out RATE or both"},
      {{"limit", "x", "--in", "fast"}, "\"fast\" is not a rate: write bytes per second, like 500, 1.5k, 2M or 64Ki"},
      {{"limit", "x", "--out", "0"}, "\"0\" is less than one byte per second"},
      {{"limit", "--in", "1k"}, "limit takes: rarorere-ctl limit APP [--in RATE] [--out RATE]"},
      {{"block", "x", "--in", "1k"}, "--in and --out belong to limit"},
      {{"apps", "--range", "7d"}, "--range belongs to history"},
      {{"unrule"}, "unrule takes: rarorere-ctl unrule ID"},
      {{"connections", "a", "b"}, "connections takes: rarorere-ctl connections [APP]"},
      {{"history", "a", "b"}, "history takes: rarorere-ctl history [APP] [--range R]"},
      {{"log"}, "log takes: rarorere-ctl log QUERY"},
      {{"ask", "allow"}, "ask takes: rarorere-ctl ask [allow|deny ID]"},
      {{"ask", "maybe", "1"}, "ask takes: rarorere-ctl ask [allow|deny ID]"},
      {{"ask", "allow", "x1"}, "\"x1\" is not a question number"},
      {{"ask", "deny", "-1"}, "\"-1\" is not a question number"},
      {{"ask", "a", "b", "c"}, "ask takes: rarorere-ctl ask [allow|deny ID]"},
      {{"status", "--socket"}, "--socket needs a value"},
      {{"status", "--socket="}, "--socket needs a value"},
      {{"status", "--verbose"}, "unknown option --verbose"},
      {{"top", "--json"}, "top has no --json form"},
  };
  for (const auto& c : cases) {
    auto r = ParseArgs(c.words);
    // Stops at the first case that parses after all, since there would be no error to read in the
    // lines below.
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().code(), kUsage);
    // The whole message is compared, so a change of wording or of a usage line must be made here
    // as well.
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace rr::ctl
