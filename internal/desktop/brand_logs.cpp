// The brand record, the log view and the small bindings of the shell: the opener of web addresses
// and the folder picker.
#include "internal/desktop/brand_logs.h"

#include <array>
#include <span>
#include <utility>

#include "internal/base/strings.h"
#include "internal/config/brand.h"
#include "internal/desktop/app.h"
#include "internal/desktop/bindings.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"

namespace brennix::desktop {

namespace {

// Several bytes long in UTF-8, so it is matched as a string and cannot be a case label in
// ValueStopAt.
constexpr std::string_view kFullWidthComma = "，";

// Where a hidden value ends: an ASCII blank, a comma (ASCII or full-width) or ")".
bool ValueStopAt(std::string_view s, size_t i) {
  // The caller must keep i below s.size(), as ValueEnd does by testing the length first.
  switch (s[i]) {
    case ' ':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case ',':
    case ')':
      return true;
    default:
      return s.substr(i).starts_with(kFullWidthComma);
  }
}

// The end of the value that starts at i (i itself when it is empty).
size_t ValueEnd(std::string_view s, size_t i) {
  while (i < s.size() && !ValueStopAt(s, i)) ++i;
  return i;
}

// Only ASCII counts, so a byte of a Chinese character is no word character, and a key written
// directly after Chinese text still begins a word.
bool IsASCIIWord(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// An ASCII word boundary before position i, which holds a word character.
bool WordStartAt(std::string_view s, size_t i) { return i == 0 || !IsASCIIWord(s[i - 1]); }

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Gives i itself when no hex digit stands there or the text has ended, so the length of a run is
// the result minus i.
size_t HexEnd(std::string_view s, size_t i) {
  while (i < s.size() && IsHexDigit(s[i])) ++i;
  return i;
}

// Replaces every leftmost, non-overlapping match: match(s, i) gives the end of a match starting
// at i (0 for none) and appends its replacement to out.
template <typename Match>
std::string ReplaceMatches(std::string_view s, Match match) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Only an end beyond i counts as a match, so every turn moves forward. Scanning resumes at
    // that end and never looks at the replacement. A matcher that returns 0 must have left out
    // untouched, or its text would stay beside the original.
    if (size_t end = match(s, i, out); end > i) {
      i = end;
      continue;
    }
    out += s[i++];
  }
  return out;
}

// https?://[^\s,，)]+
std::string HideAddresses(std::string_view s) {
  return ReplaceMatches(s, [](std::string_view t, size_t i, std::string& out) -> size_t {
    size_t scheme = 0;
    if (t.substr(i).starts_with("https://")) {
      scheme = 8;
    } else if (t.substr(i).starts_with("http://")) {
      scheme = 7;
    }
    if (scheme == 0) return 0;
    size_t end = ValueEnd(t, i + scheme);
    // A scheme with nothing behind it is no match and stays in the text as it is.
    if (end == i + scheme) return 0;
    out += "[地址已隐藏]";
    return end;
  });
}

// \b(?:customers|tenants)/[^\s,，)]+
std::string HidePlatformPaths(std::string_view s) {
  return ReplaceMatches(s, [](std::string_view t, size_t i, std::string& out) -> size_t {
    // The boundary keeps longer words whole: "mycustomers/x" is left alone, while in
    // "a/customers/x" the part from "customers/" on is replaced.
    if (!WordStartAt(t, i)) return 0;
    for (std::string_view head : {"customers/", "tenants/"}) {
      if (!t.substr(i).starts_with(head)) continue;
      size_t end = ValueEnd(t, i + head.size());
      if (end == i + head.size()) return 0;
      out += "[路径已隐藏]";
      return end;
    }
    return 0;
  });
}

// \b(bucket|endpoint|prefix|region|version)=([^\s,，)]+) -> $1=[已隐藏]
std::string HideStorageSettings(std::string_view s) {
  return ReplaceMatches(s, [](std::string_view t, size_t i, std::string& out) -> size_t {
    if (!WordStartAt(t, i)) return 0;
    for (std::string_view key : {"bucket", "endpoint", "prefix", "region", "version"}) {
      // The equals sign must follow the key directly, so "region: x" and "regions=x" are not
      // matched here.
      if (!t.substr(i).starts_with(key) || !t.substr(i + key.size()).starts_with("=")) continue;
      size_t start = i + key.size() + 1;
      size_t end = ValueEnd(t, start);
      if (end == start) return 0;
      // The key is written back so that the line still tells which setting it was about:
      // "bucket=abc, region=x" becomes "bucket=[已隐藏], region=[已隐藏]".
      out += key;
      out += "=[已隐藏]";
      return end;
    }
    return 0;
  });
}

// [0-9a-fA-F]{8,}\.{3}[0-9a-fA-F]{8,}: the shortened form of an identity.
std::string HideShortIdentities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (!IsHexDigit(s[i])) {
      out += s[i++];
      continue;
    }
    const size_t run_end = HexEnd(s, i);
    // Both sides need at least 8 digits: "0123abcd...89ef4567" is replaced, "0123abcd...89ef" is
    // not.
    if (run_end - i >= 8 && s.substr(run_end).starts_with("...")) {
      const size_t tail_end = HexEnd(s, run_end + 3);
      if (tail_end - (run_end + 3) >= 8) {
        out += "已隐藏";
        i = tail_end;
        continue;
      }
    }
    // No match starts anywhere in this run: every start in it ends at the same place.
    out.append(s.substr(i, run_end - i));
    // Only the run is skipped, not the dots or the digits after them, so the next run can still
    // begin a match: "1234...abcdef01...23456789" becomes "1234...已隐藏".
    i = run_end;
  }
  return out;
}

// The part of line before phrase, followed by replacement; false when line lacks phrase.
bool ReplaceFrom(std::string_view line, std::string_view phrase, std::string_view replacement,
                 std::string& out) {
  // Cuts at the first occurrence, and everything from the phrase to the end of the line is dropped
  // with it.
  size_t at = line.find(phrase);
  // out is left untouched when the phrase is missing, so sanitizeClientLogLine can try several
  // phrases with the same string.
  if (at == std::string_view::npos) return false;
  out = std::string(line.substr(0, at));
  out += replacement;
  return true;
}

bool IsAbsoluteName(std::string_view name) {
  // The backslash is tested on every platform and covers network paths that begin with two of
  // them.
  if (name.starts_with('/') || name.starts_with('\\')) return true;
  // A Windows drive ("C:..."), absolute or drive-relative: outside the folder either way.
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
}

// The whole file, when it holds 1 to max bytes.
base::Result<std::string> ReadSmallFile(const std::string& path, int64_t max) {
  auto f = platform::File::Open(path);
  if (!f) return base::Fail(f.error());
  auto size = f->Size();
  if (!size) return base::Fail(size.error());
  // The size is checked before the buffer is allocated, so a file over the limit is never loaded
  // into memory.
  if (*size <= 0 || *size > max) return base::Fail(base::Error::New("size out of range"));
  std::string data(static_cast<size_t>(*size), '\0');
  base::IoResult r = f->ReadAt(std::span<char>(data.data(), data.size()), 0);
  if (r.err) return base::Fail(r.err);
  return data;
}

// A tail cut at a byte offset may start inside a character: skip its continuation bytes.
std::string_view FromWholeCharacter(std::string_view s) {
  // A UTF-8 character has at most three continuation bytes, each with the top bits 10, so three
  // skips are enough to reach the next start.
  size_t skip = 0;
  while (skip < s.size() && skip < 3 && (static_cast<unsigned char>(s[skip]) & 0xC0) == 0x80) {
    ++skip;
  }
  return s.substr(skip);
}

}  // namespace

// Every refusal and every failed read gives an empty string, which GetBrandInfo takes as no logo.
std::string brandLogoDataURL(const std::string& exe_dir, const std::string& logo_file) {
  std::string name = base::TrimSpace(logo_file);
  if (name.empty()) name = "logo.png";
  // Keeps the name inside exe_dir. The test is for two dots anywhere, so a plain name such as
  // "a..b.png" is refused too.
  if (IsAbsoluteName(name) || base::Contains(name, "..")) return "";
  const std::string path = platform::JoinPath(exe_dir, name);
  const size_t dot = path.find_last_of('.');
  // The last dot must stand in the file's own name: for "logo.d/file" it belongs to the folder,
  // and the separator found after it leads to the refusal. The extension may be in either letter
  // case.
  if (dot == std::string::npos || path.find_first_of("/\\", dot) != std::string::npos ||
      !base::EqualFold(std::string_view(path).substr(dot), ".png")) {
    return "";
  }
  auto data = ReadSmallFile(path, kBrandLogoMaxBytes);
  if (!data) return "";
  return "data:image/png;base64," + base::Base64Encode(*data);
}

std::string readClientLogTail(const std::string& path) {
  auto f = platform::File::Open(path);
  // A log that cannot be opened gives a fixed text to show, while failures after that give an
  // empty string.
  if (!f) return kNoLogFile;
  auto size = f->Size();
  if (!size) return "";
  // A log of exactly kLogTailBytes still counts as whole; one byte more and only the last
  // kLogTailBytes are read.
  const bool whole = *size <= kLogTailBytes;
  std::string data(static_cast<size_t>(whole ? *size : kLogTailBytes), '\0');
  base::IoResult r =
      f->ReadAt(std::span<char>(data.data(), data.size()), whole ? 0 : *size - kLogTailBytes);
  // The log may shrink meanwhile (rotation): what was read stands.
  if (r.err && !base::Is(r.err, base::ErrEOF)) return "";
  // Cuts off the zero bytes that remain in the buffer when fewer bytes were read than asked for.
  data.resize(r.n);
  if (whole) return sanitizeClientLogs(data);

  std::string_view rest(data);
  // The tail usually starts in the middle of a line. That piece is dropped, since it may have lost
  // the phrase or key by which the sanitizer would recognise it. Only a tail without a line break
  // is kept from its first whole character.
  if (size_t nl = rest.find('\n'); nl != std::string_view::npos) {
    rest.remove_prefix(nl + 1);
  } else {
    rest = FromWholeCharacter(rest);
  }
  return sanitizeClientLogs(std::string(kLogTailHead) + "\n" + std::string(rest));
}

std::string storageBackendLogLabel(std::string_view line) {
  // Compared in upper case, so "存储后端: cos" and "存储后端: COS" both give "COS". The names in the table
  // must therefore be upper case, while the labels carry the spelling to show.
  const std::string upper = base::ToUpper(line);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kNames = {{
      {"COS", "COS"},
      {"OSS", "OSS"},
      {"S3", "S3"},
      {"KODO", "Kodo"},
      {"WEBDAV", "WebDAV"},
      {"SMB", "SMB"},
  }};
  for (const auto& [name, label] : kNames) {
    if (base::Contains(upper, "存储后端: " + std::string(name)) ||
        base::Contains(upper, "平台存储: " + std::string(name))) {
      return std::string(label);
    }
  }
  // The local storage is recognised only after "存储后端:", not after "平台存储:" as the names above are.
  if (base::Contains(upper, "存储后端: LOCAL")) return "本地存储";
  return "";
}

std::string logPrefixBeforeStorage(std::string_view line) {
  // The order of the phrases decides, not their place in the line: if both occur, the cut is made
  // at "存储后端:".
  for (std::string_view phrase : {"存储后端:", "平台存储:"}) {
    if (size_t at = line.find(phrase); at != std::string_view::npos) {
      return std::string(line.substr(0, at));
    }
  }
  return "";
}

// Takes the first rule that applies: a fixed phrase, then a storage label, then the patterns. The
// first two drop the rest of the line.
std::string sanitizeClientLogLine(std::string_view line) {
  std::string out;
  if (ReplaceFrom(line, "机器指纹:", "设备标识: 已隐藏", out) ||
      ReplaceFrom(line, "平台客户端已初始化", "平台连接已初始化", out) ||
      ReplaceFrom(line, "平台存储配置已同步", "平台存储配置已同步", out) ||
      ReplaceFrom(line, "检测到平台配置变更", "检测到存储配置更新", out)) {
    return out;
  }
  if (std::string label = storageBackendLogLabel(line); !label.empty()) {
    // Only the text before the phrase and the label survive: "[12:00] 平台存储: oss bucket=x" becomes
    // "[12:00] 存储后端: OSS".
    return logPrefixBeforeStorage(line) + "存储后端: " + label;
  }
  return HideShortIdentities(HideStorageSettings(HidePlatformPaths(HideAddresses(line))));
}

std::string sanitizeClientLogs(std::string_view text) {
  if (base::TrimSpace(text).empty()) return std::string(text);
  // Lines are split and joined on the same character, so their number and a final line break are
  // kept.
  std::vector<std::string> lines = base::Split(text, "\n");
  for (auto& l : lines) l = sanitizeClientLogLine(l);
  return base::Join(lines, "\n");
}

// ---- Bound ------------------------------------------------------------------------------------

std::map<std::string, std::string> App::GetBrandInfo() {
  // brandDir takes precedence over the program's folder. If neither is known, the default brand is
  // used and no logo is looked for.
  std::string dir = brandDir;
  if (dir.empty()) {
    auto exe_dir = platform::ExecutableDir();
    if (exe_dir) dir = *exe_dir;
  }
  const config::BrandConfig brand =
      dir.empty() ? config::DefaultBrand() : config::LoadBrandFrom(dir);
  std::map<std::string, std::string> info{{"product_name", brand.ProductName},
                                          {"company_name", brand.CompanyName},
                                          {"support_url", brand.SupportURL}};
  if (!dir.empty()) {
    if (std::string logo = brandLogoDataURL(dir, brand.LogoFile); !logo.empty()) {
      // The key is left out when there is no logo, so a reader of the map must expect it to be
      // absent rather than empty.
      info["logo_data_url"] = std::move(logo);
    }
  }
  return info;
}

std::string App::GetLogs() {
  const std::string data_dir = cfg().App.DataDir;
  return readClientLogTail(platform::JoinPath(platform::JoinPath(data_dir, "logs"), "brennix.log"));
}

base::Error App::OpenExternalURL(const std::string& address) {
  const std::string url = base::TrimSpace(address);
  if (url.empty()) return base::Error::New("链接为空");
  if (!base::HasPrefix(url, "http://") && !base::HasPrefix(url, "https://")) {
    return base::Error::New("只支持打开 http/https 链接");
  }
  // The system's handler, not waited for.
  return platform::OpenURL(url);
}

base::Result<std::string> App::BrowseDirectory() {
  // Read once into a local, so the null test and the call below use the same pointer. It is null
  // while the window is not ready.
  shell::Shell* s = ctx.load();
  if (s == nullptr) return base::Fail(base::Error::New(kWindowNotReady));
  shell::DialogOptions options;
  options.Title = "选择备份目录";
  return s->OpenDirectoryDialog(options);
}

void bindBrandLogs(shell::Binder<App>& b) {
  b.Bind("GetBrandInfo", &App::GetBrandInfo);
  b.Bind("GetLogs", &App::GetLogs);
  b.Bind("OpenExternalURL", &App::OpenExternalURL);
  b.Bind("BrowseDirectory", &App::BrowseDirectory);
}

}  // namespace brennix::desktop
