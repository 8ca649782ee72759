/*
 * Turns what a user typed into a listed app or into the match fields of a rule. FindApp first
 * looks for an exact key, then collects path or name matches and succeeds just when there is a
 * single one. The RuleTarget pair fills either the path or the name of an AppMatch, not both.
 */
#include "client/apps.h"

#include <string>

#include "base/text.h"

namespace rr::client {
namespace {

std::string NormPath(std::string_view p) {
  // "/Applications/Safari.app/" becomes "/applications/safari.app"; a lone "/" stays.
  std::string s = base::ToLower(base::TrimSpace(p));
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

base::Result<App> FindApp(const std::vector<App>& apps, std::string_view query) {
  const std::string_view q = base::TrimSpace(query);
  if (q.empty()) return base::Error::WithCode(std::string(kNoSuchApp), "no app was named");
  for (const App& a : apps) {
    if (a.key == q) return a;
  }
  std::vector<const App*> found;
  if (q.find('/') != std::string_view::npos) {
    const std::string p = NormPath(q);
    for (const App& a : apps) {
      const std::string ap = NormPath(a.path);
      // p is lowercase and the key is used as it stands. With the key "/applications/safari.app",
      // a query for "/Applications/Safari.app/Contents/MacOS/Safari" matches, while the added "/"
      // keeps out "/applications/safari.app2".
      const bool inside = base::HasSuffix(a.key, ".app") && base::HasPrefix(p, a.key + "/");
      if (ap == p || a.key == p || inside) found.push_back(&a);
    }
  } else {
    for (const App& a : apps) {
      if (base::EqualFold(a.name, q)) found.push_back(&a);
    }
  }
  if (found.size() == 1) return *found[0];
  if (found.empty()) return base::Error::WithCode(std::string(kNoSuchApp), fmt::format("no app matches {}", q));
  std::string keys;
  for (const App* a : found) keys += "\n  " + a->key;
  return base::Error::WithCode(std::string(kAmbiguous),
                               fmt::format("{} matches {} apps; name one by its key:{}", q, found.size(), keys));
}

AppMatch RuleTarget(std::string_view query) {
  const std::string_view q = base::TrimSpace(query);
  AppMatch m;
  if (q.find('/') != std::string_view::npos) m.path = std::string(q);
  else if (base::HasPrefix(q, "name:")) m.name = std::string(q.substr(5));
  else m.name = std::string(q);
  return m;
}

AppMatch RuleTarget(const App& app) {
  AppMatch m;
  if (!app.path.empty()) m.path = app.path;
  else if (base::HasPrefix(app.key, "name:")) m.name = app.key.substr(5);
  else m.name = app.name;
  return m;
}

}  // namespace rr::client
