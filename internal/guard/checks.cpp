/*
 * Judges from a file's name, first bytes and spread of byte values whether it looks encrypted,
 * disguised or merely unfamiliar. The name tests lower-case an extension and look it up in the
 * tables below, so the entries there must be lower-case. The content tests, inspectHeader and
 * checkEntropy, both read through readHeader, and a file they cannot read gives no finding. The
 * only changing state is the set of extensions registered with the system: it is loaded once under
 * a mutex and dropped when its source is replaced.
 */
#include "internal/guard/checks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/platform/files.h"
#include "internal/platform/filetypes.h"

namespace brennix::guard {

using namespace std::string_view_literals;

// isRansomwareExt tests whether a name ends with one of these, so the dot matters: "enc" without
// it would also match ".licenc".
const std::array<std::string_view, 24> ransomwareSuffixes = {
    ".locked", ".encrypted", ".enc",    ".crypt", ".crypted", ".ransomware",
    ".wallet", ".onion",     ".kkk",    ".aaa",   ".lockbit", ".blackmatter",
    ".hive",   ".revil",     ".wasted", ".conti", ".ryuk",    ".maze",
    ".phobos", ".dharma",    ".stop",   ".djvu",  ".cerber",  ".locky"};

// Types whose content checkEntropy samples. Compressed formats such as .docx and .zip are absent,
// since their ordinary content already has an entropy close to that of encrypted data.
const std::array<std::string_view, 12> inspectedExtensions = {
    ".mdf", ".ldf", ".ndf", ".bak", ".trn", ".doc", ".xls", ".ppt", ".sql", ".txt", ".csv", ".log"};

// Compared with whole path segments and without regard to case, so "__MACOSX" may keep its
// capitals here.
const std::array<std::string_view, 17> skippedDirectories = {
    "node_modules", "bower_components", ".pnpm",         ".pnpm-store",
    ".yarn",        "__MACOSX",         ".git",          ".svn",
    ".hg",          "__pycache__",      ".pytest_cache", ".mypy_cache",
    ".nuget",       ".gradle",          ".venv",         ".tox",
    ".terraform"};

// Extensions that isUnknownExt accepts at once. Whole names such as ".gitignore" belong here too,
// because extensionOf returns the full name when its only dot is the first character.
const std::array<std::string_view, 205> knownExtensions = {".mdf",
                                                           ".ldf",
                                                           ".ndf",
                                                           ".bak",
                                                           ".trn",
                                                           ".mdb",
                                                           ".accdb",
                                                           ".dbf",
                                                           ".db",
                                                           ".sqlite",
                                                           ".sqlitedb",
                                                           ".sql",
                                                           ".dump",
                                                           ".doc",
                                                           ".docx",
                                                           ".docm",
                                                           ".dot",
                                                           ".dotx",
                                                           ".xls",
                                                           ".xlsx",
                                                           ".xlsm",
                                                           ".xlt",
                                                           ".xltx",
                                                           ".csv",
                                                           ".tsv",
                                                           ".ppt",
                                                           ".pptx",
                                                           ".pptm",
                                                           ".pot",
                                                           ".potx",
                                                           ".pdf",
                                                           ".rtf",
                                                           ".txt",
                                                           ".md",
                                                           ".markdown",
                                                           ".wps",
                                                           ".et",
                                                           ".dps",
                                                           ".ofd",
                                                           ".epub",
                                                           ".mobi",
                                                           ".png",
                                                           ".jpg",
                                                           ".jpeg",
                                                           ".gif",
                                                           ".bmp",
                                                           ".tif",
                                                           ".tiff",
                                                           ".webp",
                                                           ".ico",
                                                           ".heic",
                                                           ".svg",
                                                           ".svgz",
                                                           ".psd",
                                                           ".psb",
                                                           ".ai",
                                                           ".cdr",
                                                           ".indd",
                                                           ".sketch",
                                                           ".fig",
                                                           ".dwg",
                                                           ".dxf",
                                                           ".dwt",
                                                           ".rvt",
                                                           ".rfa",
                                                           ".max",
                                                           ".3ds",
                                                           ".mp3",
                                                           ".wav",
                                                           ".flac",
                                                           ".aac",
                                                           ".m4a",
                                                           ".wma",
                                                           ".ogg",
                                                           ".ape",
                                                           ".mp4",
                                                           ".avi",
                                                           ".mkv",
                                                           ".mov",
                                                           ".wmv",
                                                           ".flv",
                                                           ".webm",
                                                           ".m4v",
                                                           ".zip",
                                                           ".rar",
                                                           ".7z",
                                                           ".tar",
                                                           ".gz",
                                                           ".tgz",
                                                           ".bz2",
                                                           ".xz",
                                                           ".cab",
                                                           ".iso",
                                                           ".img",
                                                           ".vhd",
                                                           ".vhdx",
                                                           ".exe",
                                                           ".dll",
                                                           ".sys",
                                                           ".msi",
                                                           ".msp",
                                                           ".ocx",
                                                           ".cpl",
                                                           ".bat",
                                                           ".cmd",
                                                           ".ps1",
                                                           ".psm1",
                                                           ".psd1",
                                                           ".vbs",
                                                           ".reg",
                                                           ".xml",
                                                           ".json",
                                                           ".yaml",
                                                           ".yml",
                                                           ".toml",
                                                           ".ini",
                                                           ".cfg",
                                                           ".conf",
                                                           ".config",
                                                           ".properties",
                                                           ".env",
                                                           ".log",
                                                           ".lic",
                                                           ".dat",
                                                           ".tmp",
                                                           ".temp",
                                                           ".part",
                                                           ".crdownload",
                                                           ".lock",
                                                           ".swp",
                                                           ".html",
                                                           ".htm",
                                                           ".xhtml",
                                                           ".css",
                                                           ".scss",
                                                           ".sass",
                                                           ".less",
                                                           ".js",
                                                           ".mjs",
                                                           ".cjs",
                                                           ".jsx",
                                                           ".ts",
                                                           ".tsx",
                                                           ".vue",
                                                           ".svelte",
                                                           ".java",
                                                           ".class",
                                                           ".jar",
                                                           ".kt",
                                                           ".groovy",
                                                           ".c",
                                                           ".h",
                                                           ".cc",
                                                           ".cpp",
                                                           ".hpp",
                                                           ".cs",
                                                           ".go",
                                                           ".rs",
                                                           ".py",
                                                           ".pyc",
                                                           ".rb",
                                                           ".php",
                                                           ".pl",
                                                           ".lua",
                                                           ".r",
                                                           ".swift",
                                                           ".m",
                                                           ".mm",
                                                           ".scala",
                                                           ".dart",
                                                           ".sh",
                                                           ".bash",
                                                           ".sqlite3",
                                                           ".gradle",
                                                           ".sln",
                                                           ".csproj",
                                                           ".vcxproj",
                                                           ".ttf",
                                                           ".otf",
                                                           ".woff",
                                                           ".woff2",
                                                           ".eot",
                                                           ".fon",
                                                           ".eml",
                                                           ".msg",
                                                           ".pst",
                                                           ".ost",
                                                           ".vcf",
                                                           ".ics",
                                                           ".gitignore",
                                                           ".gitattributes",
                                                           ".gitmodules",
                                                           ".editorconfig",
                                                           ".prettierrc",
                                                           ".prettierignore",
                                                           ".eslintrc",
                                                           ".eslintignore",
                                                           ".npmrc",
                                                           ".nvmrc",
                                                           ".dockerignore",
                                                           ".babelrc",
                                                           ".stylelintrc",
                                                           ".htaccess",
                                                           ".skillignore",
                                                           ".tool-versions"};

// Used in two ways: by extension, to find what a file should begin with, and by bytes, to name
// what it begins with instead. In the second use the first matching row wins, so among types that
// share a start the order decides the name: .zip stands for .docx, .xlsx and .pptx, and .doc for
// .xls and .ppt.
const std::array<Signature, 16> fileSignatures = {{
    {".png", "\x89\x50\x4E\x47"sv},
    {".jpg", "\xFF\xD8\xFF"sv},
    {".jpeg", "\xFF\xD8\xFF"sv},
    {".gif", "\x47\x49\x46\x38"sv},
    {".bmp", "\x42\x4D"sv},
    {".pdf", "\x25\x50\x44\x46"sv},
    {".doc", "\xD0\xCF\x11\xE0"sv},
    {".xls", "\xD0\xCF\x11\xE0"sv},
    {".ppt", "\xD0\xCF\x11\xE0"sv},
    {".zip", "\x50\x4B\x03\x04"sv},
    {".docx", "\x50\x4B\x03\x04"sv},
    {".xlsx", "\x50\x4B\x03\x04"sv},
    {".pptx", "\x50\x4B\x03\x04"sv},
    {".rar", "\x52\x61\x72\x21"sv},
    {".7z", "\x37\x7A\xBC\xAF"sv},
    {".gz", "\x1F\x8B"sv},
}};

// The sv suffix is needed because these bytes contain zeros: a view made from a plain literal
// would end at the first zero and hold two bytes instead of four. The table is separate from
// fileSignatures, so inspectHeader expects these starts but never reports them as a file's real
// type.
const std::array<Signature, 2> databaseSignatures = {{
    {".mdf", "\x01\x0F\x00\x00"sv},
    {".ndf", "\x01\x0F\x00\x00"sv},
}};

// Either start is accepted for .bak. A .trn file has no expected start and passes the header test
// unread.
const std::array<std::string_view, 2> backupSignatures = {"\x4D\x54\x46\x04"sv, "TAPE"sv};

namespace {

// An exact comparison from front to back; the caller has to lower-case the value first.
template <typename Table>
bool InTable(const Table& table, std::string_view value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

// These tests compare plain ranges because the <cctype> functions depend on the locale and are
// undefined for negative char values, which bytes of UTF-8 names can be.
bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Names ending in a digest (MD5, SHA-1, SHA-256) are common in caches and build output.
bool IsDigestText(std::string_view s) {
  // Digests of 16, 20 and 32 bytes give these lengths in hex. Other lengths are not taken for a
  // digest even if every character is a hex digit.
  if (s.size() != 32 && s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), IsHexDigit);
}

// The expected leading bytes of an extension: one entry, or the accepted starts of a backup.
std::vector<std::string_view> ExpectedStarts(std::string_view ext) {
  // The views returned point into the constant tables and stay valid for the whole run. An empty
  // list means that nothing is known about the extension.
  for (const auto& row : fileSignatures) {
    if (row.extension == ext) return {row.bytes};
  }
  for (const auto& row : databaseSignatures) {
    if (row.extension == ext) return {row.bytes};
  }
  if (ext == ".bak") return {backupSignatures.begin(), backupSignatures.end()};
  return {};
}

size_t HeaderLength() {
  // At least 8 bytes are read, and more once a table holds a longer start. The longest entry now
  // has 4 bytes, so the result is 8.
  size_t n = 8;
  for (const auto& row : fileSignatures) n = std::max(n, row.bytes.size());
  for (const auto& row : databaseSignatures) n = std::max(n, row.bytes.size());
  for (auto bytes : backupSignatures) n = std::max(n, bytes.size());
  return n;
}

// Only regular files are opened: a FIFO or a device would block the reader or never end.
base::Result<platform::File> OpenRegular(const std::string& path) {
  // The type is tested before the open, since opening a FIFO can itself block until a writer
  // appears.
  auto info = platform::Stat(path);
  if (!info) return base::Fail(info.error());
  if (!info->IsRegular()) return base::Fail("not a regular file: " + path);
  return platform::File::Open(path);
}

// The mutex guards all the other fields. When loaded is true the set is final until
// setRegisteredExtsSource clears it.
struct RegisteredExts {
  std::mutex mu;
  bool loaded = false;
  std::unordered_set<std::string> set;
  RegisteredExtsSource source;
};

// The language makes this first initialisation safe when several threads arrive together; the
// fields still need the mutex.
RegisteredExts& Registered() {
  static RegisteredExts* r = new RegisteredExts();  // never destroyed: used until exit
  return *r;
}

// The caller must hold r.mu. The source runs under that lock, so it must not call back into the
// functions that take it, or the thread would block on itself.
void LoadLocked(RegisteredExts& r) {
  if (r.loaded) return;
  // Set before the list is fetched, so a failed fetch counts as loaded too. The set then stays
  // empty and later calls do not ask again until the source is replaced.
  r.loaded = true;
  auto list = r.source ? r.source() : platform::RegisteredFileExtensions();
  if (!list) return;
  for (const auto& name : *list) {
    // Entries without a leading dot are dropped, because lookups are made with the dot.
    // Lower-casing here matches the lower-casing in isRegisteredSystemExt.
    if (base::HasPrefix(name, ".")) r.set.insert(base::ToLower(name));
  }
}

}  // namespace

// Walks back from the end to the last separator. The result is a view into the caller's path and
// must not outlive it; a path ending in a separator gives an empty name.
std::string_view fileNameOf(std::string_view path) {
  size_t i = path.size();
  while (i > 0 && !base::winpath::IsPathSeparator(path[i - 1])) --i;
  return path.substr(i);
}

// Works on the file name alone, so a dot in a directory name is not taken for an extension.
// "a.d/B.TAR.GZ" gives ".gz", "a.d/readme" gives "", "name." gives "." and ".bashrc" gives
// ".bashrc".
std::string extensionOf(std::string_view path) {
  std::string_view name = fileNameOf(path);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLower(name.substr(dot));
}

// Compares endings, so a whole name such as "report.docx.locked" is recognised as well as the bare
// ".locked".
bool isRansomwareExt(std::string_view extension) {
  std::string ext = base::ToLower(extension);
  for (auto suffix : ransomwareSuffixes) {
    if (base::HasSuffix(ext, suffix)) return true;
  }
  return false;
}

bool isInspectedExt(std::string_view extension) {
  return InTable(inspectedExtensions, base::ToLower(extension));
}

bool isKnownExt(std::string_view extension) {
  return InTable(knownExtensions, base::ToLower(extension));
}

// Reports an extension that looks randomly generated. The tests before the counting each clear a
// kind of name with an ordinary explanation; what is left is judged by its length and digits. A
// plain unfamiliar word such as ".foobar" has no digits and is not reported.
bool isUnknownExt(std::string_view path) {
  std::string e = extensionOf(path);
  if (e.empty() || e == ".") return false;
  // A ransomware suffix is not "unknown" here, since isRansomwareExt is the test that reports it.
  if (isKnownExt(e) || isRansomwareExt(e) || isMacMetadataPath(path)) return false;
  std::string name = base::ToLower(fileNameOf(path));
  if (base::HasPrefix(name, ".")) {
    if (isKnownExt(name)) return false;
    size_t second = name.find('.', 1);
    // For a dot file with something appended, the part before the second dot decides.
    // ".env.local1234" has the extension ".local1234", which the counts below would report, but
    // ".env" is known.
    if (second != std::string::npos && isKnownExt(name.substr(0, second))) return false;
  }
  // Asked after the fixed tables because it takes a mutex and, on first use, fetches the system's
  // list.
  if (isRegisteredSystemExt(e)) return false;
  // A view into e without its dot; the digest test and the counts apply to these characters only.
  std::string_view b = std::string_view(e).substr(1);
  if (IsDigestText(b)) return false;
  int digits = 0;
  bool letter = false;
  for (char c : b) {
    if (IsDigit(c)) ++digits;
    if (IsAsciiLetter(c)) letter = true;
  }
  // More than 8 characters with at least one digit is enough: ".a1b2c3d4e" has 9 and is reported.
  // So is ".202401151", while the eight digits of ".20240115" are not.
  if (b.size() > 8 && digits > 0) return true;
  // Shorter ones need a letter and two digits. The size here includes the dot, so at least 7
  // characters follow it: ".abcde12" is reported, ".backup1" with its single digit is not.
  return letter && digits >= 2 && e.size() >= 8;
}

// Recognises the side files that macOS writes on foreign volumes and into archives, either by
// their "._" prefix or by the folder they lie in.
bool isMacMetadataPath(std::string_view path) {
  if (base::HasPrefix(fileNameOf(path), "._")) return true;
  // Both slash styles are made one and the case is levelled before the search. The separators on
  // both sides keep a folder such as "my__MACOSX" from matching.
  std::string upper = base::ToUpper(base::ReplaceAll(path, "\\", "/"));
  return base::Contains(upper, "/__MACOSX/");
}

// True when one segment of the path is a skipped directory's name. Whole segments are compared, so
// "src/repo.git/a" is not skipped while "src/.GIT/a" is. The last segment counts too, even if it
// names a file.
bool isGuardSkippedPath(std::string_view path) {
  size_t start = 0;
  // Runs one step past the last character, so that the final segment is closed without a separator
  // after it.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !base::winpath::IsPathSeparator(path[i])) continue;
    std::string_view segment = path.substr(start, i - start);
    start = i + 1;
    // A leading separator or two in a row leave an empty segment between them.
    if (segment.empty()) continue;
    for (auto dir : skippedDirectories) {
      if (base::EqualFold(segment, dir)) return true;
    }
  }
  return false;
}

// Returns up to n bytes from the start of a regular file. A shorter file gives a shorter string
// and an empty one an empty string, so callers have to check the size themselves.
base::Result<std::string> readHeader(const std::string& path, size_t n) {
  auto file = OpenRegular(path);
  if (!file) return base::Fail(file.error());
  std::string out(n, '\0');
  size_t got = 0;
  // One read may deliver less than was asked for, so the loop asks for the rest until n bytes are
  // there or an error, the end of the file included, stops it.
  while (got < n) {
    auto r = file->Read(std::span<char>(out.data() + got, n - got));
    // Counted before the error is looked at, because a read may return its last bytes together
    // with the error.
    got += r.n;
    if (r.err) {
      // A real error is passed on only if nothing was read. After some bytes, the part already
      // read is returned as if the file ended there.
      if (got == 0 && !base::Is(r.err, base::ErrEOF)) return base::Fail(r.err);
      break;
    }
  }
  out.resize(got);
  return out;
}

HeaderFinding inspectHeader(const std::string& path) {
  std::vector<std::string_view> expected = ExpectedStarts(extensionOf(path));
  // Leaves before the file is opened, so types without a known start cost no read.
  if (expected.empty()) return {};
  auto header = readHeader(path, HeaderLength());
  if (!header) return {};
  size_t shortest = SIZE_MAX;
  for (auto start : expected) {
    // One match is enough, so a .bak passes with either of its two starts.
    if (header->size() >= start.size() && base::HasPrefix(*header, start)) return {};
    // Keeps the length of the shortest start for the size test below. For a .png it is 4, so a
    // file of 3 bytes is not judged, while a .bmp is judged from 2 bytes on.
    shortest = std::min(shortest, start.size());
  }
  // Too short to hold what its type begins with: nothing to judge yet.
  if (header->size() < shortest) return {};
  for (const auto& row : fileSignatures) {
    if (base::HasPrefix(*header, row.bytes)) {
      return {HeaderResult::kKnownMismatch, std::string(row.extension)};
    }
  }
  return {HeaderResult::kUnknownMismatch, ""};
}

// Shannon entropy in bits per byte, from 0 to 8. One value repeated gives 0; "aabb" has two values
// with p = 0.5 each, and each adds 0.5, which gives 1; all 256 values equally often give 8.
// Encrypted data comes close to 8.
double entropyOf(std::string_view data) {
  if (data.empty()) return 0;
  std::array<int64_t, 256> counts{};
  // Reading the bytes as unsigned keeps the index within 0 to 255; a signed char from 0x80 up
  // would be negative.
  for (unsigned char c : data) ++counts[c];
  double total = static_cast<double>(data.size());
  double h = 0;
  for (int64_t count : counts) {
    // A value that does not occur has to be skipped: log2(0) is minus infinity, and multiplied by
    // 0 it would turn the sum into NaN.
    if (count == 0) continue;
    double p = static_cast<double>(count) / total;
    h -= p * std::log2(p);
  }
  return h;
}

// Measures only the first n bytes of the file. With n below 256 it fails for every file.
base::Result<double> calcEntropy(const std::string& path, size_t n) {
  auto data = readHeader(path, n);
  if (!data) return base::Fail(data.error());
  // A sample of k bytes cannot exceed log2(k) bits: 64 bytes reach 6 at most, however random they
  // are. From 256 bytes on the full 8 is possible, so a result can be compared with a fixed limit.
  if (data->size() < 256) return base::Fail("too few bytes for entropy: " + path);
  return entropyOf(*data);
}

// True means that nothing speaks against the file, which includes types that are not inspected,
// small files and files that cannot be read. Only a measured entropy at or above kEntropyLimit
// gives false.
bool checkEntropy(const std::string& path) {
  if (!isInspectedExt(extensionOf(path))) return true;
  auto info = platform::Stat(path);
  // The file has to fill the whole sample, so that results are compared on equal terms. The size
  // is asked first, which spares small files the read.
  if (!info || info->size < kEntropySampleBytes) return true;
  auto h = calcEntropy(path, kEntropySampleBytes);
  if (!h) return true;
  return *h < kEntropyLimit;
}

// Trims and lower-cases the extension to match the stored form. The first call loads the list
// under the lock; threads arriving meanwhile wait and then see the complete set.
bool isRegisteredSystemExt(std::string_view extension) {
  std::string ext = base::ToLower(base::TrimSpace(extension));
  // Without a dot nothing in the set can match, so the answer comes without the lock or the load.
  if (!base::HasPrefix(ext, ".")) return false;
  auto& r = Registered();
  std::lock_guard lock(r.mu);
  LoadLocked(r);
  return r.set.count(ext) > 0;
}

// Fetches the list ahead of time, so that the first lookup does not have to wait for it. Once it
// is loaded, calling this again does nothing.
void loadRegisteredExts() {
  auto& r = Registered();
  std::lock_guard lock(r.mu);
  LoadLocked(r);
}

// Replaces where the list comes from and forgets what was loaded, all under one lock, so no lookup
// sees the new source with the old set. The next lookup or loadRegisteredExts calls the source; an
// empty one brings back the platform's own list.
void setRegisteredExtsSource(RegisteredExtsSource source) {
  auto& r = Registered();
  std::lock_guard lock(r.mu);
  r.source = std::move(source);
  r.loaded = false;
  r.set.clear();
}

}  // namespace brennix::guard
