// XML helpers over pugixml.
//
// Services put their answers in different namespaces (or none, or with a prefix), so elements are
// matched by local name only: "s3:Key", "Key" and "{ns}Key" all match "Key".
#pragma once

#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace brennix::base {

// A parsed document; the nodes taken from it live as long as it does.
class XmlDocument {
 public:
  // Fails with "XML syntax error: <reason> at offset N" when the text is not well-formed.
  static Result<XmlDocument> Parse(std::string_view text);

  // The root element (the first element child of the document).
  pugi::xml_node Root() const { return doc_->document_element(); }

 private:
  std::shared_ptr<pugi::xml_document> doc_;
};

// "Key" for "Key" and "s3:Key".
std::string_view LocalName(const pugi::xml_node& node);

// The first child element with that local name (an empty node when there is none).
pugi::xml_node ChildElement(const pugi::xml_node& parent, std::string_view local_name);
// Every child element with that local name, in document order.
std::vector<pugi::xml_node> ChildElements(const pugi::xml_node& parent,
                                          std::string_view local_name);
// The text of the first child element with that local name ("" when absent).
std::string ChildText(const pugi::xml_node& parent, std::string_view local_name);

// Escapes text as XML character data the way Go's xml.EscapeText does: & < > " ' and tab, line
// feed and carriage return become references (&#34; &#39; &#x9; &#xA; &#xD;), and bytes that
// are not valid UTF-8 or characters that XML forbids become U+FFFD.
std::string EscapeXmlText(std::string_view text);

}  // namespace brennix::base
