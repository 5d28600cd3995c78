#include "internal/datasource/file/rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "internal/base/strings.h"
#include "internal/platform/files.h"
#include "pkg/hash/hash.h"

namespace brennix::datasource::file {
namespace {

std::string_view LastElement(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// One token of a name pattern; each but kStar matches exactly one character.
struct Token {
  enum Kind { kStar, kAny, kLiteral, kClass } kind = kLiteral;
  char32_t rune = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  bool Matches(char32_t r) const {
    switch (kind) {
      case kAny:
        return r != U'\\';
      case kLiteral:
        return r == rune;
      case kClass: {
        bool in = std::any_of(ranges.begin(), ranges.end(), [r](const auto& range) {
          return range.first <= r && r <= range.second;
        });
        return in != negated;
      }
      case kStar:
        return false;
    }
    return false;
  }
};

std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(d.size);
  }
  return out;
}

// False for a malformed pattern (an unclosed or empty class, a range bound that is "-" or "]",
// a reversed range).
bool ParsePattern(std::string_view pattern, std::vector<Token>& tokens) {
  std::vector<char32_t> p = Runes(pattern);
  for (size_t i = 0; i < p.size();) {
    Token t;
    if (p[i] == U'*') {
      t.kind = Token::kStar;
      ++i;
    } else if (p[i] == U'?') {
      t.kind = Token::kAny;
      ++i;
    } else if (p[i] == U'[') {
      t.kind = Token::kClass;
      ++i;
      if (i < p.size() && p[i] == U'^') {
        t.negated = true;
        ++i;
      }
      for (;;) {
        if (i >= p.size()) return false;
        if (p[i] == U']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        if (p[i] == U'-' || p[i] == U']') return false;
        char32_t lo = p[i++];
        char32_t hi = lo;
        if (i < p.size() && p[i] == U'-') {
          ++i;
          if (i >= p.size() || p[i] == U'-' || p[i] == U']') return false;
          hi = p[i++];
          if (hi < lo) return false;
        }
        t.ranges.emplace_back(lo, hi);
      }
    } else {
      t.rune = p[i++];
    }
    tokens.push_back(std::move(t));
  }
  return true;
}

}  // namespace

std::vector<std::string> normalizeFilterList(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& raw : list) {
    std::string item = base::ToLower(base::TrimSpace(raw));
    if (item.empty()) continue;
    if (item != "*" && item.find_first_of("*?") == std::string::npos && item[0] != '.') {
      item = "." + item;
    }
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
  }
  return out;
}

bool matchPattern(std::string_view pattern, std::string_view name) {
  std::vector<Token> tokens;
  if (!ParsePattern(pattern, tokens)) return false;
  std::vector<char32_t> s = Runes(name);
  // Every token but "*" is one character wide, so backtracking to the latest star suffices.
  size_t p = 0, n = 0;
  size_t star_p = std::string::npos, star_n = 0;
  while (n < s.size()) {
    if (p < tokens.size() && tokens[p].kind == Token::kStar) {
      star_p = p++;
      star_n = n;
      continue;
    }
    if (p < tokens.size() && tokens[p].Matches(s[n])) {
      ++p;
      ++n;
      continue;
    }
    if (star_p != std::string::npos && s[star_n] != U'\\') {
      n = ++star_n;
      p = star_p + 1;
      continue;
    }
    return false;
  }
  while (p < tokens.size() && tokens[p].kind == Token::kStar) ++p;
  return p == tokens.size();
}

std::string fileExt(std::string_view path) {
  std::string_view last = LastElement(path);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot));
}

bool matchExtension(const std::vector<std::string>& include, std::string_view relPath) {
  std::string name = base::ToLower(LastElement(relPath));
  std::string ext = fileExt(name);
  for (const std::string& pattern : include) {
    if (pattern == "*" || pattern == "*.*" || pattern == ".*") return true;
    if (pattern.find_first_of("*?") != std::string::npos) {
      if (matchPattern(pattern, name)) return true;
    } else if (base::ToLower(pattern) == ext) {
      return true;
    }
  }
  return false;
}

bool matchExclude(const std::vector<std::string>& exclude, std::string_view relPath) {
  if (exclude.empty()) return false;
  std::string rel = base::ToLower(relPath);
  std::string name(LastElement(rel));
  std::string ext = fileExt(name);
  for (const std::string& pattern : exclude) {
    if (pattern.find_first_of("*?") != std::string::npos) {
      if (matchPattern(pattern, name) || matchPattern(pattern, rel)) return true;
    } else if (pattern == ext) {
      return true;
    }
  }
  return false;
}

bool isTemporaryFile(std::string_view relPath) {
  std::string_view name = LastElement(relPath);
  if (base::HasPrefix(name, "~$") || base::HasPrefix(name, ".~")) return true;
  std::string lower = base::ToLower(name);
  if (lower == "thumbs.db" || lower == "desktop.ini" || lower == "ehthumbs.db") return true;
  std::string ext = fileExt(lower);
  return ext == ".tmp" || ext == ".part" || ext == ".temp" || ext == ".crdownload";
}

std::string safeArchivePart(std::string_view s) {
  std::string t = base::TrimSpace(s);
  if (t.empty()) return "directory";
  for (char& c : t) {
    switch (c) {
      case '\\':
      case '/':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        c = '_';
        break;
      case ' ':
        c = '-';
        break;
      default:
        break;
    }
  }
  return t;
}

std::string pathTag(std::string_view dir) {
  std::string key = base::ToLower(cleanPath(dir));
  return base::HexEncode(hash::Sha256(key).substr(0, 3));
}

namespace {

// The last element of a path, trailing separators ignored; "/" for the root.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && platform::IsPathSeparator(path.back())) path.remove_suffix(1);
  if (path.empty()) return ".";
  std::string base = platform::BaseOf(std::string(path));
  // A root ("/", "C:\\") has no element of its own; it names itself.
  return base.empty() ? std::string(path) : base;
}

}  // namespace

std::string ArchiveNameStem(std::string_view source, std::string_view dir) {
  return safeArchivePart(source) + "_" + safeArchivePart(BaseName(dir)) + "_" + pathTag(dir);
}

std::string uniqueArchiveName(std::set<std::string>& names, const std::string& name) {
  std::string candidate = name;
  for (int n = 2; names.count(base::ToLower(candidate)) > 0; ++n) {
    candidate = fmt::format("{}-{}", name, n);
  }
  names.insert(base::ToLower(candidate));
  return candidate;
}

std::string formatSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576);
  return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024);
}

std::string skipReason(const base::Error& err) {
  const std::string text = base::ToLower(err.message());
  auto has = [&text](std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(),
                       [&text](const char* w) { return text.find(w) != std::string::npos; });
  };
  // The system's condition, so that a Win32 code (ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION)
  // counts as its errno (EBUSY) whatever language its message is in.
  const auto* sys = base::As<base::SystemError>(err);
  auto code_is = [sys](std::errc cond) { return sys != nullptr && sys->code() == cond; };
  if (base::Is(err, base::ErrPermission) ||
      has({"access is denied", "permission denied", "拒绝访问"})) {
    return "因权限不足被跳过";
  }
  if (base::Is(err, base::ErrNotExist) || has({"cannot find", "no such file"})) {
    return "在备份过程中已被删除或移动";
  }
  if (code_is(std::errc::device_or_resource_busy) ||
      has({"being used by another process", "sharing violation", "另一个程序"})) {
    return "被其他程序占用";
  }
  // ENAMETOOLONG is this system's form of Windows' "file name or extension is too long".
  if (code_is(std::errc::filename_too_long) ||
      has({"filename or extension is too long", "path too long", "文件名或扩展名太长"})) {
    return "路径过长（超过 Windows 260 字符限制）";
  }
  if (code_is(std::errc::too_many_files_open) || has({"too many open files"}))
    return "打开文件数过多";
  return "无法读取";
}

void skipCounter::addSample(const std::string& path) {
  if (samples.size() >= 5) return;
  if (path.size() > 120) {
    samples.push_back(base::TruncateUTF8(path, 120) + "…");
  } else {
    samples.push_back(path);
  }
}

void skipCounter::addFile(const std::string& path, const base::Error& err) {
  ++total;
  addSample(path);
  std::string reason = skipReason(err);
  ++reasons[reason];
  if (first.empty()) first = reason;
}

void skipCounter::addSystem(const std::string& path) {
  ++total;
  ++system;
  addSample(path);
}

void skipCounter::merge(const skipCounter& later) {
  total += later.total;
  system += later.system;
  for (const std::string& sample : later.samples) {
    if (samples.size() >= 5) break;
    samples.push_back(sample);
  }
  for (const auto& [reason, count] : later.reasons) reasons[reason] += count;
  if (first.empty()) first = later.first;
}

std::string skipCounter::reasonSummary() const {
  std::vector<std::string> parts;
  if (system > 0) parts.push_back(fmt::format("{} 个系统临时文件", system));
  for (const auto& [reason, count] : reasons) {  // std::map: byte order of the reason texts
    parts.push_back(fmt::format("{} 个文件{}", count, reason));
  }
  if (parts.empty()) return "无";
  return base::Join(parts, "，");
}

std::string skipCounter::firstReason() const {
  return first.empty() ? std::string(kTemporaryOnlyReason) : first;
}

base::Error cacheSpaceGuard::check(int64_t size) {
  if (dir.empty()) return {};
  written += size;
  if (written < kProbeEvery) return {};
  written = 0;
  if (!probe) return {};
  auto free_bytes = probe(dir);
  if (!free_bytes || *free_bytes >= reserve) return {};
  return base::Error::New(fmt::format(
      "缓存目录 {} 剩余空间不足（可用 {}，需要保留 {}），已中止本次目录打包，请清理磁盘后重试", dir,
      formatSize(*free_bytes), formatSize(reserve)));
}

std::string cleanPath(std::string_view path) { return platform::CleanPath(path); }

std::string absPath(std::string_view path) {
  auto abs = platform::AbsPath(path);
  return abs ? *abs : cleanPath(path);
}

namespace {

// Two clean absolute paths name the same place: Windows file systems do not tell case apart.
bool SameAbsPath(const std::string& a, const std::string& b) {
#ifdef _WIN32
  return base::EqualFold(a, b);
#else
  return a == b;
#endif
}

}  // namespace

bool samePath(std::string_view a, std::string_view b) {
  return SameAbsPath(absPath(a), absPath(b));
}

bool pathWithin(std::string_view base, std::string_view target) {
  const std::string b = absPath(base);
  // target itself, or one of the folders it lies in, up to its root.
  for (std::string t = absPath(target);;) {
    if (SameAbsPath(t, b)) return true;
    std::string parent = platform::DirOf(t);
    if (parent.size() >= t.size()) return false;
    t = std::move(parent);
  }
}

}  // namespace brennix::datasource::file
