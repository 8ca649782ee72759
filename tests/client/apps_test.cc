/*
 * Checks how text typed by a user is turned into one app from a list, or into the target of a
 * rule. FindApp works against a fixed list and gives back one entry or an error whose code tells
 * an ambiguous name from an unknown one. RuleTarget needs no list when given text, and fills
 * either a path or a process name.
 */
#include "client/apps.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rr::client {
namespace {

App MakeApp(std::string key, std::string name, std::string path) {
  App a;
  a.key = std::move(key);
  a.name = std::move(name);
  a.path = std::move(path);
  return a;
}

// The two curl entries share a name so that a search by name is ambiguous, and the last two have
// no path. The order matters: error messages list matches in it, and tests below use positions 0
// and 3.
const std::vector<App> kApps = {
    MakeApp("/applications/safari.app", "Safari", "/Applications/Safari.app"),
    MakeApp("/usr/bin/curl", "curl", "/usr/bin/curl"),
    MakeApp("/opt/homebrew/bin/curl", "curl", "/opt/homebrew/bin/curl"),
    MakeApp("name:mdnsresponder", "mDNSResponder", ""),
    MakeApp("system", "system", ""),
};

TEST(FindApp, ByKeyPathOrName) {
  struct Case {
    const char* query;
    const char* key;
  };
  // A path inside a bundle finds the bundle, and a slash at the end does no harm. Names ignore
  // case and surrounding blanks.
  const Case cases[] = {
      {"/applications/safari.app", "/applications/safari.app"},
      {"/Applications/Safari.app", "/applications/safari.app"},
      {"/Applications/Safari.app/", "/applications/safari.app"},
      {"/Applications/Safari.app/Contents/MacOS/Safari", "/applications/safari.app"},
      {"safari", "/applications/safari.app"},
      {"SAFARI", "/applications/safari.app"},
      {"  Safari ", "/applications/safari.app"},
      {"/usr/bin/curl", "/usr/bin/curl"},
      {"/opt/homebrew/bin/curl", "/opt/homebrew/bin/curl"},
      {"name:mdnsresponder", "name:mdnsresponder"},
      {"mdnsresponder", "name:mdnsresponder"},
      {"system", "system"},
  };
  for (const auto& c : cases) {
    auto r = FindApp(kApps, c.query);
    ASSERT_TRUE(r.ok()) << c.query << ": " << r.error().message();
    EXPECT_EQ(r->key, c.key) << c.query;
  }
}

TEST(FindApp, AmbiguousOrUnknownNamesFail) {
  struct Case {
    const char* query;
    std::string_view code;
    const char* message;
  };
  // Names must match whole, so saf does not find Safari. Neither a parent folder nor a longer file
  // name such as curl2 matches /usr/bin/curl. The message repeats the query as typed, CURL
  // included.
  const Case cases[] = {
      {"curl", kAmbiguous, "curl matches 2 apps; name one by its key:\n  /usr/bin/curl\n  /opt/homebrew/bin/curl"},
      {"CURL", kAmbiguous, "CURL matches 2 apps; name one by its key:\n  /usr/bin/curl\n  /opt/homebrew/bin/curl"},
      {"firefox", kNoSuchApp, "no app matches firefox"},
      {"/usr/bin", kNoSuchApp, "no app matches /usr/bin"},
      {"/usr/bin/curl2", kNoSuchApp, "no app matches /usr/bin/curl2"},
      {"saf", kNoSuchApp, "no app matches saf"},
      {"", kNoSuchApp, "no app was named"},
  };
  for (const auto& c : cases) {
    auto r = FindApp(kApps, c.query);
    ASSERT_FALSE(r.ok()) << c.query;
    EXPECT_EQ(r.error().code(), c.code) << c.query;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(RuleTarget, NamesThePathOrTheProcessName) {
  struct Case {
    const char* query;
    const char* path;
    const char* name;
  };
  // Zoom is not in the list above, so a rule can name an app that was never seen. Text starting
  // with a slash becomes the path; other text becomes the name, without its name: prefix.
  const Case cases[] = {
      {"/Applications/Zoom.app", "/Applications/Zoom.app", ""},
      {"zoom.us", "", "zoom.us"},
      {"name:curl", "", "curl"},
      {" /usr/bin/nc ", "/usr/bin/nc", ""},
  };
  for (const auto& c : cases) {
    AppMatch m = RuleTarget(std::string_view(c.query));
    EXPECT_EQ(m.path, c.path) << c.query;
    EXPECT_EQ(m.name, c.name) << c.query;
  }
  EXPECT_EQ(RuleTarget(kApps[0]).path, "/Applications/Safari.app");
  // With no path to use, the name comes from the key, so it is mdnsresponder and not the displayed
  // mDNSResponder.
  EXPECT_EQ(RuleTarget(kApps[3]).name, "mdnsresponder");
  EXPECT_EQ(RuleTarget(kApps[3]).path, "");
}

}  // namespace
}  // namespace rr::client
