/*
 * Checks the XML helpers in both directions: reading a parsed document by element name, and
 * escaping text for output. The reading tests parse a literal, stop if that fails, then query from
 * the root element. The escaping test compares exact bytes, so a different but equivalent
 * reference, such as &quot; for &#34;, fails it.
 */
#include "internal/base/xml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brennix::base {
namespace {

TEST(Xml, MatchesByLocalNameWhateverTheNamespace) {
  const char* bodies[] = {
      R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <IsTruncated>true</IsTruncated><Contents><Key>a</Key></Contents><Contents><Key>b</Key></Contents>
</ListBucketResult>)",
      R"(<s3:ListBucketResult xmlns:s3="urn:x"><s3:IsTruncated>true</s3:IsTruncated>
<s3:Contents><s3:Key>a</s3:Key></s3:Contents><s3:Contents><s3:Key>b</s3:Key></s3:Contents>
</s3:ListBucketResult>)",
      // Keep-alive white space before the declaration, as a slow completion answer sends it.
      "   \n<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>a</Key></Contents>"
      "<Contents><Key>b</Key></Contents></ListBucketResult>",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto doc = XmlDocument::Parse(body);
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(LocalName(doc->Root()), "ListBucketResult");
    EXPECT_EQ(ChildText(doc->Root(), "IsTruncated"), "true");
    auto contents = ChildElements(doc->Root(), "Contents");
    // Must stop the test here on a wrong count, since contents[1] below would read past the end.
    ASSERT_EQ(contents.size(), 2u);
    EXPECT_EQ(ChildText(contents[1], "Key"), "b");
    // An absent child gives empty text, not a failure.
    EXPECT_EQ(ChildText(doc->Root(), "Missing"), "");
  }
}

TEST(Xml, ReferencesAreDecoded) {
  auto doc =
      XmlDocument::Parse("<Part><ETag>&quot;abc&quot;</ETag><Key>a&amp;b &#x4E2D;</Key></Part>");
  ASSERT_TRUE(doc);
  EXPECT_EQ(ChildText(doc->Root(), "ETag"), "\"abc\"");
  // U+4E2D comes out as UTF-8: 0x4E2D splits into the bits 0100, 111000 and 101101, giving E4 B8
  // AD.
  EXPECT_EQ(ChildText(doc->Root(), "Key"), "a&b \xE4\xB8\xAD");
}

TEST(Xml, MalformedTextFails) {
  // In order: empty input, no element at all, an end tag that does not match the open b, and a
  // root never closed.
  for (const char* bad : {"", "not xml", "<a><b></a>", "<a>"}) {
    auto doc = XmlDocument::Parse(bad);
    ASSERT_FALSE(doc) << bad;
    EXPECT_THAT(doc.error().message(), ::testing::StartsWith("XML syntax error"));
  }
}

TEST(Xml, EscapeTextLikeGo) {
  struct Case {
    std::string in, want;
  };
  // EF BF BD is U+FFFD in UTF-8, the replacement for whatever XML text cannot hold. Each
  // undecodable byte gets its own, so the three-byte surrogate ED A0 80 grows to nine bytes.
  std::vector<Case> cases = {
      {"\"etag\"", "&#34;etag&#34;"},
      {"a&b<c>d'e", "a&amp;b&lt;c&gt;d&#39;e"},
      {"t\tn\nr\r", "t&#x9;n&#xA;r&#xD;"},
      {"中文 ok", "中文 ok"},
      {std::string("x\x01y"), "x\xEF\xBF\xBDy"},              // control character
      {std::string("x\xFFy"), "x\xEF\xBF\xBDy"},              // invalid byte
      {std::string("\xE4\xB8"), "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut sequence: one per byte
      {std::string("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                                       // a real U+FFFD stays
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                               // astral plane
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeXmlText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace brennix::base
