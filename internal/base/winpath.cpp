#include "internal/base/winpath.h"

#include <algorithm>

#include "internal/base/strings.h"

namespace brennix::base::winpath {

const Error ErrUnsafePath = Error::New("unsafe path");

namespace {

constexpr char kSep = '\\';

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// s starts with prefix (separators match either kind, letters any case) and the prefix is
// followed by a separator or the end.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (IsPathSeparator(prefix[i])) {
      if (!IsPathSeparator(s[i])) return false;
    } else if (Upper(prefix[i]) != Upper(s[i])) {
      return false;
    }
  }
  return s.size() == prefix.size() || IsPathSeparator(s[prefix.size()]);
}

// The volume of `\\host\share` forms: up to the second separator after prefix_len.
size_t UNCLen(std::string_view path, size_t prefix_len) {
  int count = 0;
  for (size_t i = prefix_len; i < path.size(); ++i) {
    if (IsPathSeparator(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

// Go's lazybuf: output that stays a view of the input until it first differs from it.
class LazyBuf {
 public:
  LazyBuf(std::string_view path, std::string_view vol_and_path, size_t vol_len)
      : path_(path), vol_and_path_(vol_and_path), vol_len_(vol_len) {}
  char Index(size_t i) const { return copied_ ? buf_[i] : path_[i]; }
  void Append(char c) {
    if (!copied_) {
      if (w_ < path_.size() && path_[w_] == c) {
        ++w_;
        return;
      }
      buf_.assign(path_.substr(0, w_));
      copied_ = true;
    }
    buf_.resize(w_);
    buf_ += c;
    ++w_;
  }
  void Prepend(std::string_view prefix) {
    buf_.resize(w_);
    buf_.insert(0, prefix);
    w_ += prefix.size();
  }
  std::string String() const {
    if (!copied_) return std::string(vol_and_path_.substr(0, vol_len_ + w_));
    return std::string(vol_and_path_.substr(0, vol_len_)) + buf_.substr(0, w_);
  }
  size_t w_ = 0;
  bool copied_ = false;
  std::string buf_;
  size_t vol_len() const { return vol_len_; }

 private:
  std::string_view path_;
  std::string_view vol_and_path_;
  size_t vol_len_;
};

// Keeps a cleaned relative path from gaining a meaning it did not have: "a/../c:" must not
// become the drive "c:", and "\a\..\??\c:\x" must not become the device path "\??\c:\x".
void PostClean(LazyBuf& out) {
  if (out.vol_len() != 0 || !out.copied_) return;
  for (size_t i = 0; i < out.w_; ++i) {
    const char c = out.buf_[i];
    if (IsPathSeparator(c)) break;
    if (c == ':') {
      out.Prepend(".\\");
      return;
    }
  }
  if (out.w_ >= 3 && IsPathSeparator(out.buf_[0]) && out.buf_[1] == '?' && out.buf_[2] == '?') {
    out.Prepend("\\.");
  }
}

bool IsReservedBaseName(std::string_view name) {
  auto upper3 = [&] { return std::string{Upper(name[0]), Upper(name[1]), Upper(name[2])}; };
  if (name.size() == 3) {
    const std::string u = upper3();
    if (u == "CON" || u == "PRN" || u == "AUX" || u == "NUL") return true;
  }
  if (name.size() >= 4) {
    const std::string u = upper3();
    if (u == "COM" || u == "LPT") {
      if (name.size() == 4 && name[3] >= '1' && name[3] <= '9') return true;
      // Superscript one, two and three count as digits too.
      const std::string_view rest = name.substr(3);
      return rest == "\u00b9" || rest == "\u00b2" || rest == "\u00b3";
    }
  }
  if (name.size() == 6 && EqualFold(name, "CONIN$")) return true;
  if (name.size() == 7 && EqualFold(name, "CONOUT$")) return true;
  return false;
}

Error CannotRel(std::string_view target, std::string_view base) {
  return Error::New("Rel: can't make " + std::string(target) + " relative to " + std::string(base));
}

}  // namespace

size_t VolumeNameLen(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;  // a drive letter (not checked, as Windows)
  if (path.empty() || !IsPathSeparator(path[0])) return 0;
  if (HasPrefixFold(path, R"(\\.\UNC)")) return UNCLen(path, 8);
  if (HasPrefixFold(path, R"(\\.)") || HasPrefixFold(path, R"(\\?)") ||
      HasPrefixFold(path, R"(\??)")) {
    // Local device paths: the next element belongs to the volume ("\\?\C:").
    if (path.size() == 3) return 3;
    const std::string_view rest = path.substr(4);
    for (size_t i = 0; i < rest.size(); ++i) {
      if (IsPathSeparator(rest[i])) return 4 + i;
    }
    return path.size();
  }
  if (path.size() >= 2 && IsPathSeparator(path[1])) return UNCLen(path, 2);
  return 0;
}

std::string VolumeName(std::string_view path) {
  return FromSlash(path.substr(0, VolumeNameLen(path)));
}

std::string LongPathForm(std::string_view path) {
  if (!IsAbs(path)) return std::string(path);
  // "\\?\", "\\.\" and "\??\" name the system's own namespaces already.
  if (path.size() >= 4 && IsPathSeparator(path[0]) && IsPathSeparator(path[3]) &&
      ((IsPathSeparator(path[1]) && (path[2] == '?' || path[2] == '.')) ||
       (path[1] == '?' && path[2] == '?'))) {
    return std::string(path);
  }
  const std::string cleaned = Clean(path);
  // What is left with a leading separator is a share: "\\server\share\x".
  if (IsPathSeparator(cleaned[0])) return R"(\\?\UNC\)" + cleaned.substr(2);
  return R"(\\?\)" + cleaned;
}

bool IsAbs(std::string_view path) {
  const size_t l = VolumeNameLen(path);
  if (l == 0) return false;
  if (IsPathSeparator(path[0]) && IsPathSeparator(path[1])) return true;
  path.remove_prefix(l);
  return !path.empty() && IsPathSeparator(path[0]);
}

std::string Clean(std::string_view original) {
  const size_t vol_len = VolumeNameLen(original);
  const std::string_view path = original.substr(vol_len);
  if (path.empty()) {
    if (vol_len > 1 && IsPathSeparator(original[0]) && IsPathSeparator(original[1])) {
      return FromSlash(original);  // a UNC volume alone
    }
    return std::string(original) + ".";
  }
  const bool rooted = IsPathSeparator(path[0]);
  const size_t n = path.size();
  LazyBuf out(path, original, vol_len);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.Append(kSep);
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsPathSeparator(path[r])) {
      ++r;  // empty element
    } else if (path[r] == '.' && (r + 1 == n || IsPathSeparator(path[r + 1]))) {
      ++r;  // "."
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || IsPathSeparator(path[r + 2]))) {
      r += 2;  // "..": drop the last element if there is one to drop
      if (out.w_ > dotdot) {
        --out.w_;
        while (out.w_ > dotdot && !IsPathSeparator(out.Index(out.w_))) --out.w_;
      } else if (!rooted) {
        if (out.w_ > 0) out.Append(kSep);
        out.Append('.');
        out.Append('.');
        dotdot = out.w_;
      }
    } else {
      if ((rooted && out.w_ != 1) || (!rooted && out.w_ != 0)) out.Append(kSep);
      for (; r < n && !IsPathSeparator(path[r]); ++r) out.Append(path[r]);
    }
  }
  if (out.w_ == 0) out.Append('.');
  PostClean(out);
  return FromSlash(out.String());
}

std::string JoinList(std::span<const std::string_view> elems) {
  std::string b;
  char last = 0;
  for (std::string_view e : elems) {
    if (b.empty()) {
      // The first non-empty element goes in as it is.
    } else if (IsPathSeparator(last)) {
      // Never build a UNC path ("\\x") out of elements that were not one.
      while (!e.empty() && IsPathSeparator(e[0])) e.remove_prefix(1);
      // "\" followed by "??" would read as the device prefix "\??\".
      if (b.size() == 1 && HasPrefixFold(e, "??")) b += ".\\";
    } else if (last == ':') {
      // "C:" + "f" stays relative to the drive's current directory: "C:f".
    } else {
      b += kSep;
      last = kSep;
    }
    if (!e.empty()) {
      b.append(e);
      last = e.back();
    }
  }
  if (b.empty()) return "";
  return Clean(b);
}

Result<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  const std::string base_vol = VolumeName(base_path);
  const std::string targ_vol = VolumeName(target_path);
  std::string base = Clean(base_path);
  std::string targ = Clean(target_path);
  if (EqualFold(targ, base)) return std::string(".");
  base = base.substr(base_vol.size());
  targ = targ.substr(targ_vol.size());
  if (base == ".") {
    base.clear();
  } else if (base.empty() && VolumeNameLen(base_vol) > 2) {
    base = "\\";  // `\\host\share` as a base: the share's root
  }
  if (targ.empty() && VolumeNameLen(targ_vol) > 2) targ = "\\";  // the same as a target
  // `\a` and `a` are both relative on Windows, so compare rootedness, not IsAbs.
  const bool base_slashed = !base.empty() && base[0] == kSep;
  const bool targ_slashed = !targ.empty() && targ[0] == kSep;
  if (base_slashed != targ_slashed || !EqualFold(base_vol, targ_vol)) {
    return Fail(CannotRel(target_path, base_path));
  }
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != kSep) ++bi;
    while (ti < tl && targ[ti] != kSep) ++ti;
    if (!EqualFold(std::string_view(targ).substr(t0, ti - t0),
                   std::string_view(base).substr(b0, bi - b0))) {
      break;
    }
    // Both used up and equal (`\\host\share` against `\\host\share\`): the same place.
    if (bi == bl && ti == tl) return std::string(".");
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") {
    return Fail(CannotRel(target_path, base_path));
  }
  if (b0 != bl) {
    // Base elements left: climb out of them, then go down into the target's.
    std::string out = "..";
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == kSep) out += "\\..";
    }
    if (t0 != tl) {
      out += kSep;
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsPathSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(VolumeNameLen(path));
  size_t i = path.size();
  while (i > 0 && !IsPathSeparator(path[i - 1])) --i;
  path.remove_prefix(i);
  if (path.empty()) return std::string(1, kSep);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  const std::string vol = VolumeName(path);
  size_t i = path.size();
  while (i > vol.size() && !IsPathSeparator(path[i - 1])) --i;
  std::string dir = Clean(path.substr(vol.size(), i - vol.size()));
  if (dir == "." && vol.size() > 2) return vol;  // a UNC volume
  return vol + dir;
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0 && !IsPathSeparator(path[i - 1]); --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

std::string FromSlash(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/') c = kSep;
  }
  return out;
}

std::string ToSlash(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == kSep) c = '/';
  }
  return out;
}

bool IsReservedName(std::string_view name) {
  // A device name stays a device with anything after a dot or colon, and trailing spaces.
  std::string_view base = name.substr(0, std::min(name.find('.'), name.find(':')));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  return IsReservedBaseName(base);
}

bool IsLocal(std::string_view path) {
  if (path.empty() || IsPathSeparator(path[0])) return false;
  // A colon only ever marks a drive ("C:x") or a stream; refusing all of them is safe.
  if (path.find(':') != std::string_view::npos) return false;
  bool has_dots = false;
  std::string_view p = path;
  while (!p.empty()) {
    size_t i = 0;
    while (i < p.size() && !IsPathSeparator(p[i])) ++i;
    const std::string_view part = p.substr(0, i);
    p.remove_prefix(i < p.size() ? i + 1 : i);
    if (part == "." || part == "..") has_dots = true;
    if (IsReservedName(part)) return false;
  }
  if (!has_dots) return true;
  const std::string cleaned = Clean(path);
  return !(cleaned == ".." || cleaned.starts_with("..\\"));
}

Result<std::string> ConfinedJoin(std::string_view base, std::string_view rel) {
  if (!IsLocal(rel))
    return Fail(WrapText("unsafe path \"" + std::string(rel) + "\"", ErrUnsafePath));
  return Join(base, rel);
}

}  // namespace brennix::base::winpath
