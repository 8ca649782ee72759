#include "history/endpoints.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "base/memory.h"

namespace rr::history::endpoints {
namespace {

// Layout, native byte order (the table never leaves the machine that wrote
// it): the header, (strings + 1) string end offsets padded to 8 bytes, the
// string bytes padded to 8, then one Rec per entry, so the records of a
// mapped table can be read in place.
constexpr char kMagic[8] = {'R', 'R', 'E', 'N', 'D', 'P', '2', '\n'};

struct Header {
  char magic[8];
  uint64_t srcSize;
  uint64_t srcInode;
  int64_t srcSec;
  int64_t srcNsec;
  uint32_t count;
  uint32_t strings;
  uint64_t textBytes;
  uint64_t checksum;  // of the counts above and everything after the header
};
static_assert(sizeof(Header) == 64);

size_t Pad8(size_t n) { return (n + 7) & ~size_t{7}; }

// A fast 64-bit checksum (eight independent lanes of one multiply each, so
// it runs at memory speed); it finds damage, not tampering. Fed in pieces
// whose sizes are multiples of 64 bytes, except the last.
class Checksum {
 public:
  explicit Checksum(uint64_t seed) {
    for (int k = 0; k < 8; ++k) lane_[k] = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(k + 1) ^ seed;
  }

  void Add(const char* p, size_t n) {
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
      uint64_t w[8];
      std::memcpy(w, p + i, 64);
      for (int k = 0; k < 8; ++k) lane_[k] = (lane_[k] ^ w[k]) * kMul;
    }
    for (; i < n; ++i) tail_ = (tail_ ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ULL;
  }

  uint64_t Sum() const {
    uint64_t h = tail_;
    for (int k = 0; k < 8; ++k) h = (h ^ lane_[k] ^ (lane_[k] >> 29)) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 31;
    h *= 0x94d049bb133111ebULL;
    return h ^ (h >> 32);
  }

  static uint64_t Of(uint64_t seed, const char* p, size_t n) {
    Checksum c(seed);
    c.Add(p, n);
    return c.Sum();
  }

 private:
  static constexpr uint64_t kMul = 0x9fb21c651e98df25ULL;
  uint64_t lane_[8];
  uint64_t tail_ = 0xcbf29ce484222325ULL;
};

// The checksum also covers the header's counts, so a damaged count that
// happens to give the same size is found too.
uint64_t SeedOf(const Header& h, size_t body) {
  return body ^ ((uint64_t{h.count} << 32 | h.strings) * 0xd6e8feb86659fd93ULL) ^ (h.textBytes * 0xa0761d6478bd642fULL);
}

bool ValidRec(const Rec& r, uint32_t strings) {
  return r.app < strings && r.remote < strings && r.domain < strings && r.proto < strings && r.firstNsec >= 0 &&
         r.firstNsec <= 999999999 && r.lastNsec >= 0 && r.lastNsec <= 999999999;
}

// Ids of distinct texts, in the order first seen (0 is the empty text): a
// flat open-addressing index whose slots keep part of each text's hash, so
// a probe rarely reads a text that does not match. Measured against
// Abseil's flat_hash_map of views to ids (same hash) while the 30 derived
// tables of 20,000 endpoints are made (cost_bench, callgrind): 322 M
// instructions for the encoding with this index, 376 M with Abseil's.
class TextIds {
 public:
  // Room for about `expect` texts before growing.
  explicit TextIds(size_t expect) {
    size_t n = 1024;
    while (n < 2 * expect) n *= 2;
    slots_.assign(n, Slot{0, 0});
    texts_.reserve(expect + 1);
    texts_.push_back(std::string_view());
  }

  uint32_t operator()(std::string_view s) {
    if (s.empty()) return 0;
    if (2 * texts_.size() >= slots_.size()) grow();
    const size_t h = std::hash<std::string_view>()(s);
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot slot = slots_[i];
      if (slot.id == 0) {
        slots_[i] = Slot{tag, static_cast<uint32_t>(texts_.size())};
        texts_.push_back(s);
        bytes_ += s.size();
        return slots_[i].id;
      }
      if (slot.tag == tag && texts_[slot.id] == s) return slot.id;
    }
  }
  const std::vector<std::string_view, BigAlloc<std::string_view>>& texts() const { return texts_; }
  size_t bytes() const { return bytes_; }

 private:
  struct Slot {
    uint32_t tag;
    uint32_t id;  // 0 = free
  };

  void grow() {
    slots_.assign(slots_.size() * 2, Slot{0, 0});
    const size_t mask = slots_.size() - 1;
    for (uint32_t id = 1; id < texts_.size(); ++id) {
      const size_t h = std::hash<std::string_view>()(texts_[id]);
      size_t i = h & mask;
      while (slots_[i].id != 0) i = (i + 1) & mask;
      slots_[i] = Slot{static_cast<uint32_t>(h >> 32), id};
    }
  }

  std::vector<Slot, BigAlloc<Slot>> slots_;
  std::vector<std::string_view, BigAlloc<std::string_view>> texts_;
  size_t bytes_ = 0;
};

// The table of `count` entries, entry i given by at(i) with the fields of
// ConnAgg. Two passes over the entries (their texts, then their records
// written in place), so only the texts' ids are held beside the table
// being made.
template <class At>
TableBuffer EncodeWith(size_t count, const At& at, const Source& src) {
  TextIds id(2 * count);  // remotes and domains differ, apps and protocols repeat
  std::vector<uint32_t, BigAlloc<uint32_t>> ids(4 * count);  // app, remote, domain, proto of each entry
  for (size_t i = 0; i < count; ++i) {
    const auto& c = at(i);
    ids[4 * i] = id(c.app);
    ids[4 * i + 1] = id(c.remote);
    ids[4 * i + 2] = id(c.domain);
    ids[4 * i + 3] = id(c.proto);
  }
  const auto& texts = id.texts();
  const size_t textBytes = id.bytes();
  const size_t ends = Pad8((texts.size() + 1) * sizeof(uint32_t));
  const size_t total = sizeof(Header) + ends + Pad8(textBytes) + count * sizeof(Rec);
  TableBuffer out(total, '\0');
  char* p = out.data() + sizeof(Header);
  uint32_t end = 0;
  std::memcpy(p, &end, sizeof end);
  char* text = p + ends;
  for (size_t i = 1; i < texts.size(); ++i) {
    std::memcpy(text + end, texts[i].data(), texts[i].size());
    end += static_cast<uint32_t>(texts[i].size());
    std::memcpy(p + i * sizeof(uint32_t), &end, sizeof end);
  }
  std::memcpy(p + texts.size() * sizeof(uint32_t), &end, sizeof end);  // the padding's end
  char* recAt = text + Pad8(textBytes);
  for (size_t i = 0; i < count; ++i) {
    const auto& c = at(i);
    Rec r{};
    r.hash = KeyHash(c.app, c.remote, c.proto);
    r.in = c.in;
    r.out = c.out;
    r.firstSec = c.first.sec;
    r.firstNsec = c.first.nsec;
    r.firstOffset = c.first.offset;
    r.lastSec = c.last.sec;
    r.lastNsec = c.last.nsec;
    r.lastOffset = c.last.offset;
    r.app = ids[4 * i];
    r.remote = ids[4 * i + 1];
    r.domain = ids[4 * i + 2];
    r.proto = ids[4 * i + 3];
    std::memcpy(recAt + i * sizeof(Rec), &r, sizeof r);
  }

  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.srcSize = src.size;
  h.srcInode = src.inode;
  h.srcSec = src.modSec;
  h.srcNsec = src.modNsec;
  h.count = static_cast<uint32_t>(count);
  h.strings = static_cast<uint32_t>(texts.size());
  h.textBytes = textBytes;
  h.checksum = Checksum::Of(SeedOf(h, out.size() - sizeof(Header)), out.data() + sizeof(Header),
                            out.size() - sizeof(Header));
  std::memcpy(out.data(), &h, sizeof h);
  return out;
}

// The header of `data` when it is a table of this layout made from `src`,
// with counts that fit its size; sets where its parts start.
bool Layout(std::string_view data, const Source& src, Header& h, const uint32_t*& endAt, const char*& text,
            const Rec*& recs) {
  if (data.size() < sizeof h || reinterpret_cast<uintptr_t>(data.data()) % alignof(Rec) != 0) return false;
  std::memcpy(&h, data.data(), sizeof h);
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) return false;
  if (h.srcSize != src.size || h.srcInode != src.inode || h.srcSec != src.modSec || h.srcNsec != src.modNsec) {
    return false;
  }
  if (h.strings == 0 || h.textBytes > data.size() || h.count > data.size() / sizeof(Rec) ||
      h.strings > data.size() / sizeof(uint32_t)) {
    return false;
  }
  const size_t ends = Pad8((static_cast<size_t>(h.strings) + 1) * sizeof(uint32_t));
  const size_t total = sizeof(Header) + ends + Pad8(h.textBytes) + static_cast<size_t>(h.count) * sizeof(Rec);
  if (total != data.size()) return false;
  const char* p = data.data() + sizeof(Header);
  endAt = reinterpret_cast<const uint32_t*>(p);
  text = p + ends;
  recs = reinterpret_cast<const Rec*>(text + Pad8(h.textBytes));
  return true;
}

}  // namespace

TableBuffer Encode(const std::vector<ConnAgg>& conns, const Source& src) {
  return EncodeWith(conns.size(), [&](size_t i) -> const ConnAgg& { return conns[i]; }, src);
}

TableBuffer Encode(size_t count, const std::function<View(size_t)>& at, const Source& src) {
  return EncodeWith(count, at, src);
}

bool Table::find(std::string_view s, uint32_t& id) const {
  for (size_t i = 0; i < strings_; ++i) {
    if (text(static_cast<uint32_t>(i)) == s) {
      id = static_cast<uint32_t>(i);
      return true;
    }
  }
  return false;
}

// Open, or OpenChecked when `known` (the bounds found before) is given.
bool OpenTable(std::string_view data, const Source& src, const Bounds* known, Table& out) {
  out = Table();
  Header h;
  const uint32_t* endAt;
  const char* text;
  const Rec* recs;
  if (!Layout(data, src, h, endAt, text, recs)) return false;
  Bounds b;
  if (known != nullptr) {
    // The records are still checked: a file damaged in place within the
    // clock's granularity keeps its change time, and a bad text id must not
    // be followed.
    for (size_t i = 0; i < h.count; ++i) {
      if (!ValidRec(recs[i], h.strings)) return false;
    }
    b = *known;
  } else {
    // One pass: the checksum over the bytes in pieces, each piece's records
    // checked (and their times bounded) while they are in the cache.
    const char* p = data.data() + sizeof(Header);
    const size_t body = data.size() - sizeof(Header);
    const size_t recsAt = static_cast<size_t>(reinterpret_cast<const char*>(recs) - p);
    constexpr size_t kPiece = 64 * 64;
    Checksum sum(SeedOf(h, body));
    size_t checked = 0;
    for (size_t at = 0; at < body; at += kPiece) {
      const size_t n = std::min(kPiece, body - at);
      sum.Add(p + at, n);
      const size_t end = at + n;
      for (; checked < h.count && recsAt + (checked + 1) * sizeof(Rec) <= end; ++checked) {
        const Rec& r = recs[checked];
        if (!ValidRec(r, h.strings)) return false;
        if (checked == 0 || r.last().Before(b.minLast)) b.minLast = r.last();
        if (checked == 0 || b.maxFirst.Before(r.first())) b.maxFirst = r.first();
      }
    }
    if (sum.Sum() != h.checksum) return false;
  }
  if (endAt[0] != 0) return false;
  for (size_t i = 1; i <= h.strings; ++i) {
    if (endAt[i] < endAt[i - 1] || endAt[i] > h.textBytes) return false;
  }
  if (endAt[h.strings] != h.textBytes) return false;
  out.recs_ = recs;
  out.ends_ = endAt;
  out.text_ = text;
  out.count_ = h.count;
  out.strings_ = h.strings;
  out.bounds_ = b;
  return true;
}

bool Open(std::string_view data, const Source& src, Table& out) { return OpenTable(data, src, nullptr, out); }

bool OpenChecked(std::string_view data, const Source& src, const Bounds& bounds, Table& out) {
  return OpenTable(data, src, &bounds, out);
}

bool Decode(std::string_view data, const Source& src, std::vector<View>& out) {
  out.clear();
  Table t;
  if (!Open(data, src, t)) return false;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    const Rec& r = t.rec(i);
    out.push_back(View{t.text(r.app), t.text(r.remote), t.text(r.domain), t.text(r.proto), r.in, r.out,
                       r.first(), r.last(),
                       r.hash});
  }
  return true;
}

Mapped::~Mapped() {
  reset();
  base::UnmapLarge(buf_, bufCap_);
}

Mapped::Mapped(Mapped&& o) noexcept
    : addr_(o.addr_), data_(o.data_), size_(o.size_), file_(o.file_), buf_(o.buf_), bufCap_(o.bufCap_) {
  o.addr_ = nullptr;
  o.data_ = nullptr;
  o.size_ = 0;
  o.buf_ = nullptr;
  o.bufCap_ = 0;
}

Mapped& Mapped::operator=(Mapped&& o) noexcept {
  if (this != &o) {
    reset();
    base::UnmapLarge(buf_, bufCap_);
    addr_ = o.addr_;
    data_ = o.data_;
    size_ = o.size_;
    file_ = o.file_;
    buf_ = o.buf_;
    bufCap_ = o.bufCap_;
    o.addr_ = nullptr;
    o.data_ = nullptr;
    o.size_ = 0;
    o.buf_ = nullptr;
    o.bufCap_ = 0;
  }
  return *this;
}

void Mapped::reset() {
  base::UnmapFile(addr_, size_);
  file_ = FileId();
  addr_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

bool Mapped::Map(const std::string& path) {
  reset();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::optional<base::FileVersion> version = base::FileVersionOfFd(fd);
  if (!version || !version->regular || version->size == 0) {
    ::close(fd);
    return false;
  }
  const size_t n = static_cast<size_t>(version->size);
  file_ = *version;
  if (n < kMapFrom) {
    if (bufCap_ < n) {
      base::UnmapLarge(buf_, bufCap_);
      buf_ = nullptr;
      bufCap_ = 0;
      const size_t cap = (n + 0xffff) & ~size_t{0xffff};
      void* b = base::MapLarge(cap);
      if (b == nullptr) {
        ::close(fd);
        return false;
      }
      buf_ = static_cast<char*>(b);
      bufCap_ = cap;
    }
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd, buf_ + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    ::close(fd);
    if (got != n) return false;
    data_ = buf_;
    size_ = n;
    return true;
  }
  const void* a = base::MapFile(fd, n);
  ::close(fd);
  if (a == nullptr) return false;
  addr_ = a;
  data_ = static_cast<const char*>(a);
  size_ = n;
  return true;
}

std::string PathOf(const std::string& dir, std::string_view date) {
  std::string p = dir;
  p += '/';
  p += kFolder;
  p += '/';
  p += date;
  p += ".bin";
  return p;
}

bool SourceOf(const std::string& path, Source& src) {
  const std::optional<base::FileVersion> v = base::FileVersionOf(path);
  if (!v || !v->regular) return false;
  src.size = v->size;
  src.inode = v->inode;
  src.modSec = v->modSec;
  src.modNsec = v->modNsec;
  return true;
}

Source FoldSourceOf(std::string_view key) {
  Source s;
  s.size = Checksum::Of(0x6a09e667f3bcc908ULL, key.data(), key.size());
  s.inode = Checksum::Of(0xbb67ae8584caa73bULL, key.data(), key.size());
  s.modSec = static_cast<int64_t>(key.size());
  return s;
}

namespace {

constexpr std::string_view kFoldPrefix = "fold-";

}  // namespace

std::string FoldPathOf(const std::string& dir, std::string_view firstDate, const Source& key) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(key.size));
  std::string p = dir;
  p += '/';
  p += kFolder;
  p += '/';
  p += kFoldPrefix;
  p += firstDate;
  p += '-';
  p += hex;
  p += ".bin";
  return p;
}

void PruneFolds(const std::string& dir, size_t keep) {
  const std::string folder = dir + "/" + std::string(kFolder);
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  std::vector<std::pair<int64_t, std::string>> folds;  // (written, name)
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.substr(0, kFoldPrefix.size()) != kFoldPrefix || name.find(".tmp") != std::string_view::npos) continue;
    const std::optional<base::FileVersion> v = base::FileVersionAt(::dirfd(d), e->d_name);
    if (!v) continue;
    const int64_t written = v->modSec * 1000000000 + v->modNsec;
    folds.emplace_back(written, std::string(name));
  }
  ::closedir(d);
  if (folds.size() <= keep) return;
  std::sort(folds.begin(), folds.end(), std::greater<>());
  for (size_t i = keep; i < folds.size(); ++i) (void)::unlink((folder + "/" + folds[i].second).c_str());
}

void PruneBefore(const std::string& dir, std::string_view cutoff) {
  const std::string folder = dir + "/" + std::string(kFolder);
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // "<date>.bin", "fold-<date>-<hash>.bin", and temporary files
    // ".<name>.tmp-..." of writers that did not finish.
    std::string_view date = name;
    if (!date.empty() && date.front() == '.') date.remove_prefix(1);
    const bool fold = date.substr(0, kFoldPrefix.size()) == kFoldPrefix;
    if (fold) date.remove_prefix(kFoldPrefix.size());
    if (date.size() < 14 || date.substr(fold ? 10 + 17 : 10, 4) != ".bin") continue;
    if (date.substr(0, 10) < cutoff) {
      (void)::unlink((folder + "/" + std::string(name)).c_str());
    }
  }
  ::closedir(d);
}

}  // namespace rr::history::endpoints
