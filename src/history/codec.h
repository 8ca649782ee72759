// Reading day files of the usage history.
//
// Day files are written with base::json (see DayFile); this reader decodes
// them with simdjson because the queries read hundreds of files of up to tens
// of megabytes each. Decoding follows the same rules as base::json::Decode:
// member names match without regard to case (an exact match is preferred),
// unknown members are ignored, null leaves a field as it was, a value of the
// wrong type is skipped (the rest is still decoded and the first such
// problem is reported), invalid UTF-8 is replaced by U+FFFD. A file that is
// not well-formed JSON decodes to nothing.
//
// Thread safety: all functions are stateless and safe from any thread (each
// thread keeps its own parser).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "history/history.h"

namespace rr::history::dayfile {

// Largest day file read. A day holds at most 50001 endpoints, which stays
// far below this; a bigger file is treated as unreadable, so a damaged or
// hostile file never costs more than a bounded multiple of this in memory.
inline constexpr size_t kMaxBytes = size_t{64} << 20;

// Reads a day file; nullopt when it is missing, unreadable or larger than
// kMaxBytes. The returned text has spare capacity for the parser's padding.
std::optional<std::string> Read(const std::string& path);

// Read and decode in one step, reusing a per-thread buffer (the queries'
// readers). false when the file is missing, unreadable or too large.
bool ReadHours(const std::string& path, std::vector<std::unordered_map<std::string, Bytes>>& hours,
               std::map<std::string, std::string>& names);
bool ReadConns(const std::string& path, std::vector<ConnAgg>& conns);

// Decodes a whole day over `day` (fields present in the text replace or
// extend what `day` holds; the hours list grows to at least 24 entries).
base::Error DecodeDay(const std::string& text, DayFile& day);

// Decodes only the "hours" and "names" members. `hours` is resized to 24.
base::Error DecodeHours(const std::string& text,
                        std::vector<std::unordered_map<std::string, Bytes>>& hours,
                        std::map<std::string, std::string>& names);

// Decodes only the endpoint entries of the "conns" member (their keys are
// not needed by the merge and are skipped).
base::Error DecodeConns(const std::string& text, std::vector<ConnAgg>& conns);

// Parses RFC 3339 text ("2026-03-01T10:15:30.25+01:00"), keeping its offset.
std::optional<base::Time> ParseTime(std::string_view text);

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string SanitizeUtf8(std::string_view text);

// Marks the calling thread as a short-lived reader that keeps its parser's
// buffers from one file to the next (other threads release large buffers
// after each file).
void KeepParserBuffers();

// Local calendar days, numbered as days since 1970-01-01 of the proleptic
// Gregorian calendar, so that day arithmetic never drifts across daylight-
// saving changes.
int64_t DaysFromCivil(int64_t year, int month, int day);
void CivilFromDays(int64_t days, int& year, int& month, int& day);
// "YYYY-MM-DD" of a day number.
std::string DateText(int64_t days);
// Day number of a "YYYY-MM-DD" text; nullopt when it is not one.
std::optional<int64_t> ParseDate(std::string_view text);
// Day number of the instant's local date.
int64_t LocalDay(base::Time t);
// The local instant of `hour`:00 on the day; `exact` tells whether the local
// wall clock really shows that hour then (false for an hour skipped by a
// clock change). The result is in local time.
base::Time LocalAt(int64_t days, int hour, bool* exact = nullptr);

}  // namespace rr::history::dayfile
