#include "internal/storage/s3xml.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "internal/base/strings.h"
#include "internal/base/xml.h"

namespace brennix::storage {

namespace {

// The root element, which must have the expected local name.
Result<pugi::xml_node> Root(const base::XmlDocument& doc, std::string_view want) {
  pugi::xml_node root = doc.Root();
  if (base::LocalName(root) != want) {
    return base::Fail(
        fmt::format("expected element type <{}> but have <{}>", want, base::LocalName(root)));
  }
  return root;
}

// An integer element: blank is 0, anything else must be a decimal integer.
Result<int64_t> ParseInt(const std::string& raw) {
  std::string text = base::TrimSpace(raw);
  if (text.empty()) return 0;
  size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  bool digits = i < text.size();
  for (size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') digits = false;
  }
  errno = 0;
  long long v = digits ? std::strtoll(text.c_str(), nullptr, 10) : 0;
  if (!digits || errno == ERANGE) {
    return base::Fail(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", text));
  }
  return static_cast<int64_t>(v);
}

// A boolean element: blank is false; otherwise the forms of Go's strconv.ParseBool.
Result<bool> ParseBool(const std::string& raw) {
  std::string s = base::TrimSpace(raw);
  if (s.empty()) return false;
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return base::Fail(fmt::format("strconv.ParseBool: parsing \"{}\": invalid syntax", s));
}

}  // namespace

Result<ListPage> DecodeListBucketResult(std::string_view body, std::string_view fallback_layout) {
  auto doc = base::XmlDocument::Parse(body);
  if (!doc) return base::Fail(doc.error());
  auto root = Root(*doc, "ListBucketResult");
  if (!root) return base::Fail(root.error());
  ListPage page;
  for (const auto& c : base::ChildElements(*root, "Contents")) {
    StorageFile f;
    f.Key = base::ChildText(c, "Key");
    auto size = ParseInt(base::ChildText(c, "Size"));
    if (!size) return base::Fail(size.error());
    f.Size = *size;
    std::string modified = base::ChildText(c, "LastModified");
    if (auto t = base::ParseRFC3339(modified)) {
      f.ModTime = *t;
    } else if (auto u = base::Parse(fallback_layout, modified)) {
      f.ModTime = *u;
    }
    page.files.push_back(std::move(f));
  }
  auto truncated = ParseBool(base::ChildText(*root, "IsTruncated"));
  if (!truncated) return base::Fail(truncated.error());
  page.truncated = *truncated;
  page.next_marker = base::ChildText(*root, "NextMarker");
  return page;
}

Result<std::string> DecodeInitiateResult(std::string_view body) {
  auto doc = base::XmlDocument::Parse(body);
  if (!doc) return base::Fail(doc.error());
  auto root = Root(*doc, "InitiateMultipartUploadResult");
  if (!root) return base::Fail(root.error());
  return base::ChildText(*root, "UploadId");
}

Result<std::vector<MultipartPart>> DecodeListPartsResult(std::string_view body) {
  auto doc = base::XmlDocument::Parse(body);
  if (!doc) return base::Fail(doc.error());
  auto root = Root(*doc, "ListPartsResult");
  if (!root) return base::Fail(root.error());
  std::vector<MultipartPart> parts;
  for (const auto& p : base::ChildElements(*root, "Part")) {
    auto number = ParseInt(base::ChildText(p, "PartNumber"));
    if (!number) return base::Fail(number.error());
    parts.push_back(MultipartPart{static_cast<int>(*number), base::ChildText(p, "ETag")});
  }
  return parts;
}

bool IsCompletionResult(std::string_view body, std::string* failure) {
  auto doc = base::XmlDocument::Parse(body);
  if (doc && base::LocalName(doc->Root()) == "CompleteMultipartUploadResult") return true;
  if (doc && base::LocalName(doc->Root()) == "Error") {
    *failure =
        base::ChildText(doc->Root(), "Code") + ": " + base::ChildText(doc->Root(), "Message");
  } else {
    *failure = base::TrimSpace(body);
  }
  return false;
}

ListResult ListByMarker(const Context& ctx, std::string_view service,
                        std::string_view fallback_layout, const ListPageFetch& fetch) {
  ListResult out;
  std::string marker;
  for (int page = 0; page < 1000; ++page) {
    auto res = fetch(marker);
    if (!res) {
      out.err = res.error();
      return out;
    }
    if (res->status != 200) {
      out.err = Error::New(fmt::format("{} list failed: {} {}", service, res->status, res->body));
      return out;
    }
    auto decoded = DecodeListBucketResult(res->body, fallback_layout);
    if (!decoded) {
      out.err = decoded.error();
      return out;
    }
    ListPage& p = *decoded;
    std::string last = p.files.empty() ? "" : p.files.back().Key;
    for (auto& f : p.files) out.files.push_back(std::move(f));
    if (!p.truncated) return out;
    marker = !p.next_marker.empty() ? p.next_marker : last;
    if (marker.empty()) return out;
    if (Error err = ctx.Err(); err) {
      out.err = err;
      return out;
    }
  }
  return out;
}

}  // namespace brennix::storage
