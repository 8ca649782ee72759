// Abseil's Swiss tables, the hash maps and sets of the monitoring path
// (flows by key in the tracker and the engine, the nettop reader's process
// lines) and of the usage history (the day's endpoint index). Include them through this header only: Abseil's legacy
// annotation header defines unprefixed GUARDED_BY and the like, which clash
// with base/thread_annotations.h, so its guard is set before any Abseil
// header comes in (Abseil itself uses only its ABSL_-prefixed macros).
//
// Thread safety: the tables are not thread-safe; their owners lock.
#pragma once

#ifndef ABSL_BASE_INTERNAL_THREAD_ANNOTATIONS_H_
#define ABSL_BASE_INTERNAL_THREAD_ANNOTATIONS_H_
#endif

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>
