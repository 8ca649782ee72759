// A backend that watches nothing and enforces nothing: the engine's cost
// alone, for the benchmarks that drive an engine themselves.
#pragma once

#include <string>

#include "core/engine.h"

namespace rr::bench {

class NullBackend : public core::Backend {
 public:
  base::Error Apply(const core::Policy&) override { return {}; }
  core::Caps Caps() override { return {}; }
  base::Error Close() override { return {}; }
  base::Error Decide(uint64_t, bool) override { return {}; }
  base::Error Kill(const core::FlowKey&) override { return {}; }
  std::string Name() override { return "null"; }
  base::Error Start(const base::ContextPtr&, core::Sink*) override { return {}; }
};

}  // namespace rr::bench
