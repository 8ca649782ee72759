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
// day. The merged state of a query's closed days is kept in the same form
// ("fold-<first date>-<hash>.bin"), read back only for exactly the same
// day-file versions and range.
//
// Thread safety: the functions are stateless, safe from any thread; a Table
// only reads and may be shared while its bytes live; a Mapped is owned by
// one reader. Several queries may write the same table at once; each writes
// a temporary file and renames it, so a reader sees one whole table or none.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_version.h"
#include "base/time.h"
#include "history/big_alloc.h"
#include "history/history.h"
#include "history/tables.h"

namespace rr::history::endpoints {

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

// One entry of a table as stored: texts are ids into the table's strings
// (0 is the empty text), times as their parts.
struct Rec {
  uint64_t hash;  // KeyHash(app, remote, proto)
  uint64_t in;
  uint64_t out;
  int64_t firstSec;
  int64_t lastSec;
  int32_t firstNsec;
  int32_t firstOffset;
  int32_t lastNsec;
  int32_t lastOffset;
  uint32_t app;
  uint32_t remote;
  uint32_t domain;
  uint32_t proto;

  base::Time first() const { return timeOf(firstSec, firstNsec, firstOffset); }
  base::Time last() const { return timeOf(lastSec, lastNsec, lastOffset); }

 private:
  static base::Time timeOf(int64_t sec, int32_t nsec, int32_t offset) {
    base::Time t;
    t.sec = sec;
    t.nsec = nsec;
    t.offset = offset;
    return t;
  }
};
static_assert(sizeof(Rec) == 72);

// The earliest last time and the latest first time of a table's entries:
// which entries a range leaves out can be told from them without reading
// the entries. Both zero for an empty table.
struct Bounds {
  base::Time minLast;
  base::Time maxFirst;

  friend bool operator==(const Bounds&, const Bounds&) = default;
};

// A checked table read in place: records and texts point into the bytes
// given to Open, which must outlive it. Cheap to copy.
class Table {
 public:
  const Bounds& bounds() const { return bounds_; }
  size_t size() const { return count_; }
  const Rec& rec(size_t i) const { return recs_[i]; }
  const Rec* recs() const { return recs_; }
  size_t strings() const { return strings_; }
  // Text `id` (< strings()).
  std::string_view text(uint32_t id) const {
    if (id == 0) return {};
    return std::string_view(text_ + ends_[id - 1], ends_[id] - ends_[id - 1]);
  }
  // The id of `s` among the table's texts (each text is stored once); false
  // when the table does not hold it.
  bool find(std::string_view s, uint32_t& id) const;

 private:
  friend bool OpenTable(std::string_view, const Source&, const Bounds*, Table&);
  const Rec* recs_ = nullptr;
  const uint32_t* ends_ = nullptr;
  const char* text_ = nullptr;
  size_t count_ = 0;
  size_t strings_ = 0;
  Bounds bounds_;
};

// Open when `known` is null, else OpenChecked with *known.
bool OpenTable(std::string_view data, const Source& src, const Bounds* known, Table& out);

// Checks `data` as one whole, undamaged table made from exactly the day
// file version `src` and sets `out` to read it; false (and `out` empty)
// otherwise. `data` must be 8-byte aligned (a mapping or a heap buffer).
bool Open(std::string_view data, const Source& src, Table& out);

// Open for bytes that Open already accepted, unchanged since (the same file
// version, see FileId): checks the layout and that every text id and time
// is in range, but not the checksum, and takes the bounds Open found then.
bool OpenChecked(std::string_view data, const Source& src, const Bounds& bounds, Table& out);

// Which version of a file a mapping holds: a file replaced or written to
// since has another inode or change time.
using FileId = base::FileVersion;

// A table file in memory: mapped read-only when large (no copy; the pages
// go back to the system with the object), read into a buffer the object
// keeps for its next file when small (mapping a file costs more than the
// copy).
class Mapped {
 public:
  static constexpr size_t kMapFrom = size_t{1} << 20;

  Mapped() = default;
  ~Mapped();
  Mapped(Mapped&& o) noexcept;
  Mapped& operator=(Mapped&& o) noexcept;
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;

  // Loads the whole file at `path`; false (and bytes() empty) when it cannot
  // be opened, read or mapped.
  bool Map(const std::string& path);
  std::string_view bytes() const { return {data_, size_}; }
  // The version of the file Map loaded.
  const FileId& file() const { return file_; }
  // Forgets the file (a small file's buffer stays for reuse).
  void reset();

 private:
  const void* addr_ = nullptr;  // the file's mapping, if any
  const char* data_ = nullptr;
  size_t size_ = 0;
  FileId file_;
  // The buffer of small files, mapped from the system (not the allocator:
  // blocks this size would make it keep freed memory in its arenas).
  char* buf_ = nullptr;
  size_t bufCap_ = 0;
};

// The bytes of a table made in memory (large ones mapped by BigAlloc).
using TableBuffer = std::basic_string<char, std::char_traits<char>, BigAlloc<char>>;

// The table of `conns` (in their order) made from the day file version `src`.
TableBuffer Encode(const std::vector<ConnAgg>& conns, const Source& src);
// The same for `count` entries given by at(0) .. at(count - 1), each asked
// for twice; the texts the views point to must stay put during the call.
TableBuffer Encode(size_t count, const std::function<View(size_t)>& at, const Source& src);

// Reads a table made from `src` into views; false (and `out` empty) when
// `data` is not one whole, undamaged table made from exactly that version.
// The views point into `data`, which must be 8-byte aligned.
bool Decode(std::string_view data, const Source& src, std::vector<View>& out);

// Path of the table of `date` in the history folder `dir`.
std::string PathOf(const std::string& dir, std::string_view date);

// A folded state over many closed days is kept as a table too, named by
// the first of its days and a hash of `key` (every day's version and what
// the query took of it), which it records as its Source: the file is only
// read back for exactly that key.
Source FoldSourceOf(std::string_view key);
std::string FoldPathOf(const std::string& dir, std::string_view firstDate, const Source& key);

// Keeps the `keep` most recently written folded states; removes the rest.
void PruneFolds(const std::string& dir, size_t keep);

// The version of the file at `path`; false when it cannot be looked at.
bool SourceOf(const std::string& path, Source& src);

// Removes the tables and folded states of dates before `cutoff`
// (YYYY-MM-DD) and left-over temporary files.
void PruneBefore(const std::string& dir, std::string_view cutoff);

}  // namespace rr::history::endpoints
