/*
 * Pins the JSON form of a multipart checkpoint and the search for a capability beneath wrappers.
 * The first two tests pass states and raw text through EncodeMultipartState and
 * DecodeMultipartState, checking exact bytes, a round trip and refused input. The last stacks
 * Wrapper objects over a MemoryStorage and compares addresses, so an answer from the wrong layer
 * fails.
 */
#include "internal/storage/storage.h"

#include <gtest/gtest.h>

#include "internal/storage/storagetest/memory.h"

namespace brennix::storage {
namespace {

TEST(MultipartStateJSON, EncodesKeysInOrderAndLeavesOutEmptyOnes) {
  MultipartState st;
  st.Key = "db/20240101/a.bak";
  st.UploadID = "u-1";
  st.Size = 3;
  st.PartSize = 8388608;
  // The numbers are encoded as string keys and sorted as text, so "10" comes before "2" although
  // the integer 2 is smaller.
  st.Parts = {{2, "\"b\""}, {10, "\"j\""}};
  EXPECT_EQ(EncodeMultipartState(st),
            "{\n"
            "  \"key\": \"db/20240101/a.bak\",\n"
            "  \"uploadId\": \"u-1\",\n"
            "  \"size\": 3,\n"
            "  \"partSize\": 8388608,\n"
            "  \"parts\": {\n"
            "    \"10\": \"\\\"j\\\"\",\n"
            "    \"2\": \"\\\"b\\\"\"\n"
            "  }\n"
            "}");

  st.Parts.clear();
  st.Identity = "abc";
  // The hex escape stops at x, which is no hex digit, leaving a control byte that JSON permits
  // only in escaped form.
  st.Backend = "s3\x01x";
  st.Extra = {{"k", "v"}};
  auto decoded = DecodeMultipartState(EncodeMultipartState(st));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, st);
  // An empty part map is still written, unlike the empty strings left out above.
  EXPECT_NE(EncodeMultipartState(st).find("\"parts\": {}"), std::string::npos);
}

TEST(MultipartStateJSON, DecodeLenientOnMissingStrictOnTypes) {
  auto st = DecodeMultipartState(R"({"key":"k","size":5,"other":[1,2],"parts":{"3":"e"}})");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(st->Key, "k");
  EXPECT_EQ(st->Size, 5);
  EXPECT_EQ(st->UploadID, "");
  EXPECT_EQ(st->Parts, (std::map<int, std::string>{{3, "e"}}));

  // The last one: a checkpoint nested too deep to copy safely.
  for (const std::string& bad : std::vector<std::string>{
           R"({"size":"5"})", R"({"size":1.5})", R"({"key":1})", R"({"parts":{"x":"e"}})",
           R"({"parts":{"1":2}})", R"({"parts":[]})", R"([1])", "{\"key\":\"k\"", "",
           R"({"extra":)" + std::string(30000, '[') + std::string(30000, ']') + "}"}) {
    EXPECT_FALSE(DecodeMultipartState(bad).has_value()) << bad.substr(0, 40);
  }
}

class Wrapper : public Storage, public StorageWrapper {
 public:
  explicit Wrapper(Storage* inner) : inner_(inner) {}
  Storage* Unwrap() const override { return inner_; }
  Error Delete(const Context& c, const std::string& k) override { return inner_->Delete(c, k); }
  Error Download(const Context& c, const std::string& k, base::Writer& w) override {
    return inner_->Download(c, k, w);
  }
  ListResult List(const Context& c, const std::string& p) override { return inner_->List(c, p); }
  Error Ping(const Context& c) override { return inner_->Ping(c); }
  std::string Type() const override { return "wrapped"; }
  Error Upload(const Context& c, const std::string& k, base::Reader& r) override {
    return inner_->Upload(c, k, r);
  }

 private:
  Storage* inner_;
};

TEST(FindCapability, LooksBeneathWrappers) {
  storagetest::MemoryStorage mem;
  Wrapper once(&mem);
  Wrapper twice(&once);
  // The cast yields the address of the ResumableUploader base inside mem, which is what the search
  // must return through two layers.
  EXPECT_EQ(FindCapability<ResumableUploader>(twice), static_cast<ResumableUploader*>(&mem));
  EXPECT_EQ(FindCapability<StalePartPruner>(once), static_cast<StalePartPruner*>(&mem));
  EXPECT_EQ(FindCapability<MultipartUploader>(twice), nullptr);

  // A null inner storage must end the search with null instead of being dereferenced.
  Wrapper dangling(nullptr);
  EXPECT_EQ(FindCapability<ResumableUploader>(dangling), nullptr);
}

}  // namespace
}  // namespace brennix::storage
