// The simulated launchd's view of a job file: the few keys it honours,
// read from the property-list text the service writes.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace rr::sim {

struct LaunchdJob {
  std::string label;
  std::vector<std::string> args;  // ProgramArguments
  std::string outPath;            // StandardOutPath
  std::string errPath;            // StandardErrorPath
  bool keepAlive = false;
  int exitTimeOut = 20;  // launchd's default
};

inline std::string xmlUnescape(const std::string& s) {
  static const std::pair<const char*, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool done = false;
    if (s[i] == '&') {
      for (const auto& [name, c] : kEntities) {
        if (s.compare(i, std::string(name).size(), name) == 0) {
          out += c;
          i += std::string(name).size();
          done = true;
          break;
        }
      }
    }
    if (!done) out += s[i++];
  }
  return out;
}

// The text of the next <TAG>...</TAG> element at or after `pos`; `pos`
// moves past it. False when there is none.
inline bool nextElement(const std::string& xml, const std::string& tag, size_t& pos, std::string* text) {
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  size_t a = xml.find(open, pos);
  if (a == std::string::npos) return false;
  size_t b = xml.find(close, a + open.size());
  if (b == std::string::npos) return false;
  *text = xmlUnescape(xml.substr(a + open.size(), b - a - open.size()));
  pos = b + close.size();
  return true;
}

// Position just after "<key>NAME</key>", or npos.
inline size_t afterKey(const std::string& xml, const std::string& name) {
  const std::string key = "<key>" + name + "</key>";
  size_t at = xml.find(key);
  return at == std::string::npos ? at : at + key.size();
}

// Reads the job; false with `why` set when it lacks a label or a program.
inline bool parseLaunchdJob(const std::string& xml, LaunchdJob* job, std::string* why) {
  size_t pos = afterKey(xml, "Label");
  if (pos == std::string::npos || !nextElement(xml, "string", pos, &job->label) || job->label.empty()) {
    *why = "no Label";
    return false;
  }
  pos = afterKey(xml, "ProgramArguments");
  size_t end = pos == std::string::npos ? pos : xml.find("</array>", pos);
  if (end == std::string::npos) {
    *why = "no ProgramArguments";
    return false;
  }
  std::string arg;
  while (nextElement(xml, "string", pos, &arg) && pos <= end) job->args.push_back(arg);
  if (job->args.empty()) {
    *why = "empty ProgramArguments";
    return false;
  }
  if (pos = afterKey(xml, "StandardOutPath"); pos != std::string::npos) nextElement(xml, "string", pos, &job->outPath);
  if (pos = afterKey(xml, "StandardErrorPath"); pos != std::string::npos) nextElement(xml, "string", pos, &job->errPath);
  if (pos = afterKey(xml, "KeepAlive"); pos != std::string::npos) {
    size_t t = xml.find('<', pos);
    job->keepAlive = t != std::string::npos && xml.compare(t, 7, "<true/>") == 0;
  }
  std::string n;
  if (pos = afterKey(xml, "ExitTimeOut"); pos != std::string::npos && nextElement(xml, "integer", pos, &n)) {
    job->exitTimeOut = std::atoi(n.c_str());
  }
  return true;
}

}  // namespace rr::sim
