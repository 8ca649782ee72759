// Abseil's Swiss tables for the history's own sources (the history cannot
// include core, whose core/hash_tables.h does the same for the monitoring
// path). Include Abseil's tables through this header only: Abseil's legacy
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
