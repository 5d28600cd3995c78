#include "internal/storage/s3/s3.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/storage/s3/sigv4.h"

namespace brennix::storage::s3 {
namespace {

TEST(S3Address, KeysAreEscapedTheSigV4Way) {
  S3Storage s("ak", "sk", "bk", "us-east-1", "http://127.0.0.1:9000");
  EXPECT_EQ(s.objectURL("a/b c.zip"), "http://127.0.0.1:9000/bk/a/b%20c.zip");
  EXPECT_EQ(s.objectURL("ReportServer$SQLEXPRESS/x+y=z,;:@&.bak"),
            "http://127.0.0.1:9000/bk/ReportServer%24SQLEXPRESS/x%2By%3Dz%2C%3B%3A%40%26.bak");
  EXPECT_EQ(s.objectURL(""), "http://127.0.0.1:9000/bk");
}

}  // namespace
}  // namespace brennix::storage::s3
