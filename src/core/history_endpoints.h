// The endpoint table of a closed day in a compact form, derived from the day
// file and kept beside it ("<history>/.endpoint-index/<date>.bin") so that
// endpoint queries read a small binary table at memory speed instead of
// decoding the day's JSON again.
//
// A derived table is never a source of truth: it records the version (size,
// modification time, inode) of the day file it was made from and a checksum
// of its contents, and the reader throws it away and makes it again from the
// day file whenever it is missing, made from another version, or damaged.
// It holds exactly the entries the day-file reader decodes, in its order, so
// a query gives the same answer whichever it reads. It is removed with its
// day.
//
// Thread safety: stateless functions, safe from any thread. Several queries
// may write the same table at once; each writes a temporary file and renames
// it, so a reader sees one whole table or none.
#ifndef RR_CORE_HISTORY_ENDPOINTS_H_
#define RR_CORE_HISTORY_ENDPOINTS_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "core/history.h"

namespace rr::core::endpoints {

// Folder of the derived tables inside the history folder. Its name is not
// ten characters long, so the pruning of day files passes it by.
inline constexpr std::string_view kFolder = ".endpoint-index";

// The version of a day file a table was made from.
struct Source {
  uint64_t size = 0;
  uint64_t inode = 0;
  int64_t modSec = 0;
  int64_t modNsec = 0;

  friend bool operator==(const Source&, const Source&) = default;
};

using View = ConnView;

// Views of `conns` (which must outlive them).
void ViewsOf(const std::vector<ConnAgg>& conns, std::vector<View>& out);

// The table of `conns` (in their order) made from the day file version `src`.
std::string Encode(const std::vector<ConnAgg>& conns, const Source& src);

// Reads a table made from `src`; false (and `out` empty) when `data` is not
// one whole, undamaged table made from exactly that version. The views point
// into `data`.
bool Decode(std::string_view data, const Source& src, std::vector<View>& out);

// Path of the table of `date` in the history folder `dir`.
std::string PathOf(const std::string& dir, std::string_view date);

// The version of the file at `path`; false when it cannot be looked at.
bool SourceOf(const std::string& path, Source& src);

// Removes the tables of dates before `cutoff` (YYYY-MM-DD) and left-over
// temporary files.
void PruneBefore(const std::string& dir, std::string_view cutoff);

}  // namespace rr::core::endpoints

#endif  // RR_CORE_HISTORY_ENDPOINTS_H_
