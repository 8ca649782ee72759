// An in-process pf and dummynet for enforcer tests: a Runner that answers
// pfctl and dnctl in the forms the enforcer reads, keeps their state in
// memory, records every call (with its input) and fails on request.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "darwin/runner.h"

namespace rr::darwin::testing {

struct PfCall {
  std::string tool;  // "pfctl" or "dnctl"
  std::vector<std::string> args;
  std::string input;

  // "pfctl -q -a A -f -" and the like.
  std::string line() const {
    std::string l = tool;
    for (const std::string& a : args) l += " " + a;
    return l;
  }
};

class FakePf : public base::Runner {
 public:
  // Return a failure to make the call fail without doing anything (its output
  // still reaches the caller); return nullopt to let it run.
  using Fault = std::function<std::optional<base::CommandResult>(const PfCall&)>;

  std::map<std::string, std::string> anchors;  // anchor name -> loaded text
  std::map<std::string, int> tableFlushes;     // anchor name -> "-F Tables" runs
  std::map<int, std::string> pipes;            // number -> "bw queue [mask all]"
  std::vector<std::string> tokens;             // enable references held
  bool printToken = true;
  int nextToken = 1000;
  Fault fault;

  using base::Runner::Run;
  base::CommandResult Run(const base::ContextPtr&, const std::string& path, const std::vector<std::string>& args,
                          std::optional<std::string_view> input) override {
    PfCall call{path == kPfctlPath ? "pfctl" : path == kDnctlPath ? "dnctl" : path, args,
                input ? std::string(*input) : std::string()};
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(call);
    if (fault) {
      if (std::optional<base::CommandResult> r = fault(call)) return *r;
    }
    if (call.tool == "pfctl") return pfctl(call);
    if (call.tool == "dnctl") return dnctl(call);
    return fail(path + ": not simulated");
  }

  std::vector<PfCall> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const PfCall& c : calls()) out.push_back(c.line());
    return out;
  }
  void clearCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }
  std::set<int> pipeNumbers() const {
    std::set<int> out;
    for (const auto& [num, conf] : pipes) out.insert(num);
    return out;
  }

  static base::CommandResult fail(std::string err, std::string out = {}) {
    base::CommandResult r;
    r.out = std::move(out);
    r.error = base::Error::New(std::move(err));
    return r;
  }

  // The "dnctl list" form for the given pipes, queue lines included.
  static std::string listing(const std::map<int, std::string>& pipes) {
    std::string out;
    for (const auto& [num, conf] : pipes) {
      out += fmt::format("{:05d}: {}    0 ms   50 sl. 0 queues (1 buckets) droptail\n", num, conf);
      out += "    mask: 0x00 0x00000000/0x0000 -> 0x00000000/0x0000\n";
      out += fmt::format("q{:05d}: weight 1 pipe {} 50 sl. 0 queues (64 buckets) droptail\n", num, num);
    }
    return out;
  }

 private:
  base::CommandResult pfctl(const PfCall& c) {
    const auto& a = c.args;
    if (a.size() == 5 && a[0] == "-q" && a[1] == "-a" && a[3] == "-f" && a[4] == "-") {
      anchors[a[2]] = c.input;
      return {};
    }
    if (a.size() == 5 && a[0] == "-q" && a[1] == "-a" && a[3] == "-F" && a[4] == "Tables") {
      ++tableFlushes[a[2]];
      return {};
    }
    if (a.size() == 1 && a[0] == "-E") {
      base::CommandResult r;
      r.err = "No ALTQ support in kernel\nALTQ related functions disabled\npf enabled\n";
      if (printToken) {
        std::string token = std::to_string(nextToken++);
        tokens.push_back(token);
        r.err += "Token : " + token + "\n";
      }
      return r;
    }
    if (a.size() == 2 && a[0] == "-X") {
      for (auto it = tokens.begin(); it != tokens.end(); ++it) {
        if (*it == a[1]) {
          tokens.erase(it);
          return {};
        }
      }
      return fail("pfctl: exit status 1: pfctl: DIOCSTOPREF: token invalid");
    }
    return fail("pfctl: exit status 1: unexpected arguments");
  }

  base::CommandResult dnctl(const PfCall& c) {
    const auto& a = c.args;
    if (a.size() >= 7 && a[0] == "pipe" && a[2] == "config") {
      std::string conf = a[4] + " " + a[6];
      if (a.size() == 9) conf += " " + a[7] + " " + a[8];
      pipes[std::stoi(a[1])] = conf;
      return {};
    }
    if (a.size() >= 3 && a[0] == "pipe" && a[1] == "delete") {
      std::string missing;
      for (size_t i = 2; i < a.size(); ++i) {
        if (pipes.erase(std::stoi(a[i])) == 0) missing += (missing.empty() ? "" : " ") + ("dnctl: pipe " + a[i] + ": no such pipe");
      }
      if (!missing.empty()) return fail("dnctl: exit status 69: " + missing);
      return {};
    }
    if (a.size() == 1 && a[0] == "list") {
      base::CommandResult r;
      r.out = listing(pipes);
      return r;
    }
    return fail("dnctl: exit status 64: unexpected arguments");
  }

  mutable std::mutex mu_;  // a leaf; guards calls_ (the state belongs to the test's thread)
  std::vector<PfCall> calls_;
};

}  // namespace rr::darwin::testing
