/*
 * Reads XML through pugixml and, independently, escapes text for writing. Parse yields the tree;
 * the lookups walk direct children, compare names through LocalName, and pass absence on as an
 * empty node or empty text instead of an error. EscapeXmlText walks the input by code point:
 * DecodeRune gives the value and the bytes to advance, and InCharacterRange decides what must be
 * replaced.
 */
#include "internal/base/xml.h"

#include <fmt/format.h>

#include <cstring>

namespace brennix::base {

// The tree sits behind a shared pointer because a pugixml document cannot be copied; copies of
// XmlDocument share it.
Result<XmlDocument> XmlDocument::Parse(std::string_view text) {
  XmlDocument out;
  out.doc_ = std::make_shared<pugi::xml_document>();
  // load_buffer parses its own copy, so text may go away afterwards. The default flags drop text
  // that is only whitespace.
  pugi::xml_parse_result r =
      out.doc_->load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) {
    return Fail(fmt::format("XML syntax error: {} at offset {}", r.description(), r.offset));
  }
  if (!out.Root()) return Fail("XML syntax error: no root element");
  return out;
}

// The view points into the document's storage and must not outlive it.
std::string_view LocalName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node ChildElement(const pugi::xml_node& parent, std::string_view local_name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == local_name) return c;
  }
  return pugi::xml_node();
}

std::vector<pugi::xml_node> ChildElements(const pugi::xml_node& parent,
                                          std::string_view local_name) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == local_name) out.push_back(c);
  }
  return out;
}

// Only the first text or CDATA child is read: `<Key>a<b/>c</Key>` gives "a". A missing element and
// an empty one look the same.
std::string ChildText(const pugi::xml_node& parent, std::string_view local_name) {
  return ChildElement(parent, local_name).child_value();
}

namespace {

// Decodes one UTF-8 sequence at s[i]; width 1 and -1 for an invalid byte (Go's RuneError).
int32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
  // tests.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  size_t left = s.size() - i;
  unsigned char c = b(0);
  *width = 1;
  if (c < 0x80) return c;
  // Checking k against left first keeps a sequence cut off at the end from being read past it.
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    *width = 2;
    return ((c & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    int32_t r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Width is still 1 here, so the bytes ED A0 80 become three replacement characters, not one.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return -1;  // overlong or surrogate
    *width = 3;
    return r;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    int32_t r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return -1;
    *width = 4;
    return r;
  }
  return -1;
}

bool InCharacterRange(int32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

}  // namespace

std::string EscapeXmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t width = 1;
    int32_t r = DecodeRune(text, i, &width);
    std::string_view esc;
    switch (r) {
      case '"':
        esc = "&#34;";
        break;
      case '\'':
        esc = "&#39;";
        break;
      case '&':
        esc = "&amp;";
        break;
      case '<':
        esc = "&lt;";
        break;
      case '>':
        esc = "&gt;";
        break;
      // As references, these survive a reader's line-end and attribute whitespace normalisation.
      case '\t':
        esc = "&#x9;";
        break;
      case '\n':
        esc = "&#xA;";
        break;
      case '\r':
        esc = "&#xD;";
        break;
      default:
        if (r < 0 || !InCharacterRange(r)) esc = "\xEF\xBF\xBD";
        break;
    }
    // An empty esc means the original bytes are copied unchanged.
    if (esc.empty()) {
      out.append(text.substr(i, width));
    } else {
      out.append(esc);
    }
    i += width;
  }
  return out;
}

}  // namespace brennix::base
