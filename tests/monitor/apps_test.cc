/*
 * Tables of processes and expected answers pin down how a process becomes an app key and what a
 * set entry, path pattern or selector matches. A path is normalised and cut to its bundle if it
 * lies in one; a process without a path is known by its name. The later tests build on this: set
 * membership, a prepared matcher that must give the same answers, and the exemption of system
 * services by path and user.
 */
#include "monitor/apps.h"

#include <gtest/gtest.h>

namespace rr::monitor {
namespace {

// The user defaults to empty, which systemExempt does not exempt, so a case that needs an exempt
// process must name one.
core::Proc proc(const std::string& path, const std::string& name, const std::string& user = "") {
  core::Proc p;
  p.pid = 1;
  p.path = path;
  p.name = name;
  p.user = user;
  return p;
}

TEST(Apps, NormPathBundleAndKey) {
  EXPECT_EQ(normPath(""), "");
  // "Contents/.." cancels out, the double slash and "." go and the rest is lowered, so different
  // spellings of one path give one key.
  EXPECT_EQ(normPath("/Applications//Safari.app/./Contents/../Contents/MacOS/Safari"),
            "/applications/safari.app/contents/macos/safari");
  EXPECT_EQ(normPath("/usr/bin/"), "/usr/bin");

  // The result is the outermost ".app" directory that has something below it. In "/a.app/b.app/x"
  // that is "/a.app", so a helper nested in an app counts as the app. The bundle directory alone
  // gives an empty string.
  EXPECT_EQ(bundleOf("/applications/safari.app/contents/macos/safari"), "/applications/safari.app");
  EXPECT_EQ(bundleOf("/a.app/b.app/x"), "/a.app");
  EXPECT_EQ(bundleOf(".app/x"), "");
  EXPECT_EQ(bundleOf("/applications/safari.app"), "");
  EXPECT_EQ(bundleOf("/usr/bin/curl"), "");

  struct Case {
    core::Proc p;
    std::string want;
  };
  // The key is the first that exists of bundle, normalised path and "name:" with the lowered name.
  // With neither path nor name it is empty.
  const Case cases[] = {
      {proc("/Applications/Safari.app/Contents/MacOS/Safari", "Safari"), "/applications/safari.app"},
      {proc("/usr/bin/Curl", "curl"), "/usr/bin/curl"},
      {proc("", "Web Content"), "name:web content"},
      {proc("", ""), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(appKey(c.p), c.want) << c.p.path << "|" << c.p.name;
}

TEST(Apps, PathMatches) {
  struct Case {
    std::string pattern, path;
    bool want;
  };
  // A trailing "*" matches by plain prefix, and a bundle also covers what lies below it. The
  // bundle needs a slash next: "/applications/safari.appx/y" begins with the pattern's text but is
  // another directory.
  const Case cases[] = {
      {"/usr/bin/*", "/usr/bin/curl", true},
      {"/usr/bin/*", "/usr/sbin/x", false},
      {"/applications/safari.app", "/applications/safari.app", true},
      {"/applications/safari.app", "/applications/safari.app/contents/macos/safari", true},
      {"/applications/safari.app", "/applications/safari.appx/y", false},
      {"/usr/bin/curl", "/usr/bin/curl", true},
      {"/usr/bin/curl", "/usr/bin/curl2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(pathMatches(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
}

TEST(Apps, MatchApp) {
  struct Case {
    core::AppMatch m;
    core::Proc p;
    bool want;
  };
  // A selector with a path ignores its name, so "other" does not stop "/usr/bin/curl" from
  // matching. It cannot match a process whose path is unknown, even one named "curl".
  const Case cases[] = {
      {{"", "CURL"}, proc("/usr/bin/curl", "curl"), true},
      {{"", "curl"}, proc("/usr/bin/wget", "wget"), false},
      {{"", ""}, proc("/usr/bin/curl", "curl"), false},  // an empty selector matches nothing here
      {{"/Applications/Safari.app", ""}, proc("/Applications/Safari.app/Contents/MacOS/Safari", "Safari"), true},
      {{"/usr/bin/curl", "other"}, proc("/USR/bin//curl", "x"), true},
      {{"/usr/bin/curl", ""}, proc("", "curl"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(matchApp(c.m, c.p), c.want) << c.m.path << "|" << c.m.name;
}

TEST(Apps, SetMembership) {
  core::AppSet set = {{"name:curl", true},
                      {"/applications/safari.app", true},
                      {"/usr/local/bin/*", true},
                      {"/opt/off", false},
                      {"/usr/sbin/sshd", true}};
  struct Case {
    core::Proc p;
    bool inApps, inKeys;
  };
  // A "name:" entry also covers a process whose path is known, so "/usr/bin/curl" is found through
  // "name:curl". The reverse does not hold: "/usr/sbin/sshd" does not cover a process known just
  // as "sshd".
  const Case cases[] = {
      {proc("", "Curl"), true, true},
      {proc("/usr/bin/curl", "curl"), true, true},
      {proc("/Applications/Safari.app/Contents/MacOS/Safari", "Safari"), true, true},
      {proc("/usr/local/bin/tool", "tool"), true, false},  // patterns count only for app sets
      {proc("/opt/off", "off"), false, false},             // a key set to false does not count
      {proc("/usr/sbin/sshd", "sshd"), true, true},
      {proc("", "sshd"), false, false},
      {proc("", ""), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(appInSet(set, c.p), c.inApps) << c.p.path << "|" << c.p.name;
    EXPECT_EQ(inKeySet(set, c.p), c.inKeys) << c.p.path << "|" << c.p.name;
    EXPECT_FALSE(appInSet({}, c.p));
    EXPECT_FALSE(inKeySet({}, c.p));
  }
}

// The expected value comes from appInSet itself, so this shows agreement; the answers themselves
// are pinned in SetMembership.
TEST(Apps, PreparedSetAnswersAsAppInSet) {
  // The sets hold what preparation could get wrong: keys not yet normalised, an empty key, entries
  // switched off, and ".app" inside a prefix pattern.
  const core::AppSet sets[] = {
      {},
      {{"name:curl", true}, {"/applications/safari.app", true}, {"/usr/local/bin/*", true}, {"/opt/off", false},
       {"/usr/sbin/sshd", true}},
      {{"/Applications//Big.app/./Contents/Frameworks/Helper.app", true}, {"/USR/bin/Curl", true}, {"", true}},
      {{"/applications/big.app", true}, {"*", false}, {"name:off", false}, {"/a.app*", true}},
  };
  const core::Proc procs[] = {
      proc("", "Curl"),
      proc("/usr/bin/curl", "curl"),
      proc("/Applications/Safari.app/Contents/MacOS/Safari", "Safari"),
      proc("/applications/safari.app", "safari"),
      proc("/Applications/Safari.appx/x", "x"),
      proc("/usr/local/bin/tool", "tool"),
      proc("/opt/off", "off"),
      proc("/usr/sbin/sshd", "sshd"),
      proc("/Applications/Big.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper", "Helper"),
      proc("/Applications/Big.app/Contents/MacOS/Big", "Big"),
      proc("/a.app.bak/x", "x"),
      proc("", ""),
  };
  for (const core::AppSet& set : sets) {
    AppSetMatcher m(set);
    for (const core::Proc& p : procs) EXPECT_EQ(m.Matches(p), appInSet(set, p)) << p.path << "|" << p.name;
  }
}

TEST(Apps, SystemExempt) {
  // The mechanism on a list of the tests' own: a listed program (by its
  // normalised path) run by a listed user, or by a user with a listed prefix.
  const Exemptions list{
      .paths = {"/usr/libexec/configd", "/usr/sbin/mdnsresponder", "/usr/sbin/ntpd"},
      .users = {"root", "network"},
      .userPrefixes = {"_", "sys-"},
  };
  const Exemptions usersOnly{.paths = {"/usr/libexec/configd"}, .users = {"root"}, .userPrefixes = {}};
  const Exemptions empty;
  struct Case {
    const char* name;
    const Exemptions* list;
    core::Proc p;
    bool want;
  };
  // Path and user must both pass. Exact users compare whole, so "rootless" is not "root", while
  // "_mdnsresponder" passes through the prefix "_". An empty user passes neither way.
  const Case cases[] = {
      {"listed, root", &list, proc("/usr/libexec/configd", "configd", "root"), true},
      {"listed, another exact user", &list, proc("/usr/libexec/configd", "configd", "network"), true},
      {"listed, an ordinary user", &list, proc("/usr/libexec/configd", "configd", "alice"), false},
      {"listed, a user that only starts like an exact one", &list, proc("/usr/sbin/ntpd", "ntpd", "rootless"), false},
      {"path normalised before the lookup", &list, proc("/usr/sbin/mDNSResponder", "mDNSResponder", "_mdnsresponder"),
       true},
      {"path cleaned before the lookup", &list, proc("/usr//libexec/./configd", "configd", "root"), true},
      {"second prefix", &list, proc("/usr/sbin/ntpd", "ntpd", "sys-time"), true},
      {"no user", &list, proc("/usr/sbin/ntpd", "ntpd", ""), false},
      {"not listed, root", &list, proc("/usr/bin/curl", "curl", "root"), false},
      {"a name without a path", &list, proc("", "configd", "root"), false},
      {"no prefixes: \"_\" users are ordinary", &usersOnly, proc("/usr/libexec/configd", "configd", "_configd"),
       false},
      {"no prefixes: root", &usersOnly, proc("/usr/libexec/configd", "configd", "root"), true},
      {"empty list", &empty, proc("/usr/libexec/configd", "configd", "root"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(systemExempt(*c.list, c.p), c.want) << c.name;
}

}  // namespace
}  // namespace rr::monitor
