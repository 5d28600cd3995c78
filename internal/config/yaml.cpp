#include "internal/config/yaml.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>
#include <vector>

#include "fmt/format.h"
#include "internal/base/strings.h"
#include "internal/config/fields.h"

namespace brennix::config {
namespace {

// ---- decoding ----

constexpr std::string_view kTagPlain = "?";  // yaml-cpp's tag of an untagged plain scalar
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";

// YAML 1.2 core integers: decimal with an optional sign, 0x hexadecimal, 0o octal.
bool ParseInt(std::string_view s, int64_t& out) {
  bool neg = false;
  int base = 10;
  std::string_view digits = s;
  if (s.starts_with("0x")) {
    base = 16;
    digits = s.substr(2);
  } else if (s.starts_with("0o")) {
    base = 8;
    digits = s.substr(2);
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    digits = s.substr(1);
  }
  if (digits.empty()) return false;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  if (neg) {
    if (magnitude > uint64_t{1} << 63) return false;
    out = static_cast<int64_t>(0 - magnitude);
    return true;
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
  out = static_cast<int64_t>(magnitude);
  return true;
}

// YAML 1.2 core booleans, plus the YAML 1.1 words that hand-written files still use.
bool ParseBool(std::string_view s, bool& out) {
  for (std::string_view t :
       {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"}) {
    if (s == t) return out = true, true;
  }
  for (std::string_view f :
       {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

std::string Describe(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Scalar:
      return "a scalar";
    default:
      return "nothing";
  }
}

// A short, printable rendering of a scalar for an error text: a long value is cut between code
// points, controls become blanks and bytes that are not UTF-8 become U+FFFD.
std::string Excerpt(const std::string& s) {
  constexpr size_t kMax = 64;
  const std::string head = base::TruncateUTF8(s, kMax);
  std::string out = "\"";
  for (std::string_view rest = head; !rest.empty();) {
    const base::DecodedRune d = base::DecodeRune(rest);
    if (d.rune < 0x20 || d.rune == 0x7f) {
      out += ' ';
    } else {
      base::AppendRune(out, d.rune);
    }
    rest.remove_prefix(d.size);
  }
  if (head.size() < s.size()) out += "...";
  return out + "\"";
}

class Decoder {
 public:
  std::vector<std::string> problems;

  template <typename T>
  void Decode(const YAML::Node& n, T& out, const std::string& path) {
    if (n.IsNull()) {
      // Null keeps a scalar or section as it was and empties a list.
      if constexpr (IsList<T>) out.clear();
      return;
    }
    if constexpr (IsRecord<T>) {
      DecodeRecord(n, out, path);
    } else if constexpr (IsList<T>) {
      DecodeList(n, out, path);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!n.IsScalar()) return Problem(n, path, "expected a text, found " + Describe(n));
      // The encoder can only write UTF-8: a text in another code page would be changed by the
      // next save, so it is refused here (without its bytes, which may be a secret).
      if (!base::IsValidUTF8(n.Scalar())) {
        return Problem(n, path, "cannot decode the value as UTF-8 text");
      }
      out = n.Scalar();
    } else if constexpr (std::is_same_v<T, int64_t>) {
      if (!n.IsScalar()) return Problem(n, path, "expected an integer, found " + Describe(n));
      int64_t v = 0;
      if ((n.Tag() != kTagPlain && n.Tag() != kTagInt) || !ParseInt(n.Scalar(), v)) {
        return Problem(n, path, "cannot decode " + Excerpt(n.Scalar()) + " as an integer");
      }
      out = v;
    } else {
      static_assert(std::is_same_v<T, bool>);
      if (!n.IsScalar()) return Problem(n, path, "expected true or false, found " + Describe(n));
      bool v = false;
      if ((n.Tag() != kTagPlain && n.Tag() != kTagBool) || !ParseBool(n.Scalar(), v)) {
        return Problem(n, path, "cannot decode " + Excerpt(n.Scalar()) + " as true or false");
      }
      out = v;
    }
  }

  void Problem(const YAML::Node& n, const std::string& path, const std::string& what) {
    std::string where = n.Mark().is_null() ? "" : fmt::format("line {}: ", n.Mark().line + 1);
    std::string key = path.empty() ? "" : path + ": ";
    problems.push_back(where + key + what);
  }

 private:
  template <typename R>
  void DecodeRecord(const YAML::Node& n, R& out, const std::string& path) {
    if (!n.IsMap()) {
      std::string what =
          path.empty() ? "the top level must be a mapping of sections" : "expected a mapping";
      return Problem(n, path, what + ", found " + Describe(n));
    }
    std::vector<std::pair<std::string, int>> seen;  // known keys met so far, with their lines
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) continue;  // not a key of ours
      const std::string& key = kv.first.Scalar();
      ForEachField<R>([&](const auto& f) {
        if (f.key != key) return;
        std::string sub = path.empty() ? key : path + "." + key;
        for (const auto& [k, line] : seen) {
          if (k == key) {
            Problem(kv.first, sub, fmt::format("key already defined at line {}", line));
            return;
          }
        }
        seen.emplace_back(key, kv.first.Mark().line + 1);
        Decode(kv.second, f.Get(out), sub);
      });
    }
  }

  template <typename E>
  void DecodeList(const YAML::Node& n, std::vector<E>& out, const std::string& path) {
    if (!n.IsSequence()) return Problem(n, path, "expected a sequence, found " + Describe(n));
    std::vector<E> list;
    list.reserve(n.size());
    size_t i = 0;
    for (const auto& item : n) {
      std::string sub = fmt::format("{}[{}]", path, i++);
      if (item.IsNull()) continue;  // an empty entry holds nothing
      E value{};                    // elements start empty: lists have no per-element defaults
      Decode(item, value, sub);
      list.push_back(std::move(value));
    }
    out = std::move(list);
  }
};

// ---- encoding ----

bool IsPrintableRune(uint32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r < 0xA0) return false;                      // C1 controls
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;  // line breaks, BOM
  return true;
}

// Decodes one UTF-8 rune at s[i]; returns its length, or 0 when the bytes are not valid UTF-8.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& r) {
  base::DecodedRune d = base::DecodeRune(s.substr(i));
  if (d.rune == base::kRuneError && d.size == 1) return 0;
  r = d.rune;
  return d.size;
}

// Would a YAML reader take this plain scalar for a null, a flag or a number (1.1 or 1.2 rules)?
bool ResolvesToNonText(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "~",   "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
      "yes", "Yes",  "YES",  "no",   "No",   "NO",   "on",   "On",    "ON",    "off",
      "Off", "OFF",  "y",    "Y",    "n",    "N",    "<<",   "="};
  for (auto w : kWords) {
    if (s == w) return true;
  }
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF" || body == ".nan" || body == ".NaN" ||
      body == ".NAN") {
    return true;
  }
  // Numbers, dates and times in any notation begin with a digit (or "." and a digit); such a
  // text without blanks is quoted even when it would stay text, which costs nothing.
  if (!body.empty() && body[0] == '.') body.remove_prefix(1);
  if (body.empty() || body[0] < '0' || body[0] > '9') return false;
  return body.find(' ') == std::string_view::npos;
}

bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  if (s.front() == ' ' || s.back() == ' ') return true;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) {
    return true;
  }
  if (s.back() == ':') return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return true;
  }
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    if (n == 0 || !IsPrintableRune(r)) return true;
    i += n;
  }
  return ResolvesToNonText(s);
}

// A double-quoted scalar; bytes that are not UTF-8 become U+FFFD, since a YAML file must be
// valid UTF-8.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      out += "\\uFFFD";
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (!IsPrintableRune(r)) {
          out += r < 0x100 ? fmt::format("\\x{:02X}", r) : fmt::format("\\u{:04X}", r);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += "\"";
  return out;
}

template <typename T>
std::string Scalar(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return NeedsQuotes(v) ? Quote(v) : v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else {
    static_assert(std::is_same_v<T, int64_t>);
    return std::to_string(v);
  }
}

class Writer {
 public:
  std::string out;

  // Writes the keys of r, each on its own line at `indent` spaces. When `inline_first` is set
  // the caller has already written the line's beginning ("- " of a list element). Returns false
  // when nothing was written.
  template <typename R>
  bool Record(const R& r, int indent, bool inline_first) {
    bool first = true;
    ForEachField<R>([&](const auto& f) {
      const auto& v = f.Get(r);
      if (f.omit_empty() && IsEmptyValue(v)) return;
      if (!(first && inline_first)) out.append(indent, ' ');
      first = false;
      out.append(f.key);
      out += ':';
      Value(v, indent);
    });
    return !first;
  }

 private:
  // Writes a value after "key:", at the indentation of its key.
  template <typename T>
  void Value(const T& v, int indent) {
    if constexpr (IsRecord<T>) {
      if (IsEmptyRecordOutput(v)) {
        out += " {}\n";
      } else {
        out += '\n';
        Record(v, indent + 4, false);
      }
    } else if constexpr (IsList<T>) {
      if (v.empty()) {
        out += " []\n";
        return;
      }
      out += '\n';
      for (const auto& e : v) {
        out.append(indent + 4, ' ');
        out += "- ";
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (IsRecord<E>) {
          if (!Record(e, indent + 6, true)) out += "{}\n";
        } else {
          out += Scalar(e);
          out += '\n';
        }
      }
    } else {
      out += ' ';
      out += Scalar(v);
      out += '\n';
    }
  }

  template <typename R>
  static bool IsEmptyRecordOutput(const R& r) {
    bool none = true;
    ForEachField<R>(
        [&](const auto& f) { none = none && f.omit_empty() && IsEmptyValue(f.Get(r)); });
    return none;
  }
};

}  // namespace

base::Error DecodeYAMLInto(std::string_view text, Config& cfg) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // yaml-cpp reports its nesting limit as "bad file"; say what happened.
    std::string what =
        dynamic_cast<const YAML::DeepRecursion*>(&e) != nullptr ? "too deeply nested" : e.msg;
    if (e.mark.is_null()) return base::Error::New("yaml: " + what);
    return base::Error::New(
        fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, what));
  } catch (const std::exception& e) {
    return base::Error::New(std::string("yaml: ") + e.what());
  }
  Decoder d;
  try {
    d.Decode(root, cfg, "");
  } catch (const std::exception& e) {
    return base::Error::New(std::string("yaml: ") + e.what());
  }
  if (d.problems.empty()) return {};
  std::string msg;
  for (const auto& p : d.problems) {
    if (!msg.empty()) msg += '\n';
    msg += "yaml: " + p;
  }
  return base::Error::New(msg);
}

base::Result<Config> DecodeYAML(std::string_view text) {
  Config cfg = Default();
  if (auto err = DecodeYAMLInto(text, cfg); err) return base::Fail(err);
  return cfg;
}

bool HasTopLevelKey(std::string_view text, std::string_view key) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsMap()) return false;
    for (const auto& kv : root) {
      if (kv.first.IsScalar() && kv.first.Scalar() == key) return true;
    }
  } catch (const std::exception&) {
    // Unreadable counts as not holding it.
  }
  return false;
}

std::string EncodeYAML(const Config& cfg) {
  Writer w;
  w.Record(cfg, 0, false);
  return w.out;
}

}  // namespace brennix::config
