// Small helpers shared by the engine's source files. Not for other modules.
//
// Thread safety: plain values; no shared state.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "core/engine.h"

namespace rr::core::engine_internal {

// The data of an "error" event.
struct Message {
  std::string message;

  static constexpr auto JsonFields() {
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("message", &Message::message));
  }
};

// A JSON object whose members are written in sorted (byte) order, whatever
// order they were set in. Values are encoded as they are set.
class Object {
 public:
  template <class T>
  void Set(std::string key, const T& v) {
    base::json::Writer w;
    base::json::Write(w, v);
    if (w.error() && !err_) err_ = w.error();
    members_.emplace_back(std::move(key), w.take());
  }
  void SetRaw(std::string key, std::string json) { members_.emplace_back(std::move(key), std::move(json)); }

  const base::Error& error() const { return err_; }

  std::string Encode() {
    std::stable_sort(members_.begin(), members_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t n = 2;
    for (const auto& [k, v] : members_) n += k.size() + v.size() + 8;
    base::json::Writer w;
    w.Reserve(n);
    w.BeginObject();
    for (auto& [k, v] : members_) {
      w.Key(k);
      w.RawValue(v);
    }
    w.EndObject();
    return w.take();
  }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
  base::Error err_;
};

}  // namespace rr::core::engine_internal
