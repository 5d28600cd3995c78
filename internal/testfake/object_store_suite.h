// The tests every object-store backend (S3, COS, OSS) shares, as a typed suite over its fake
// service, and the fixture its own tests build on. Include it in one source file of a test
// program, with a vendor type that says how to reach the fake:
//
//   struct S3Vendor {
//     using Server = testfake::FakeS3Server;    // the fake service
//     using Options = testfake::FakeS3Options;  // its options
//     using Backend = S3Storage;                // the backend under test
//     static constexpr const char* kName = "s3";                  // the backend in its texts
//     static constexpr const char* kListOperation = "ListObjectsV2";
//     static constexpr const char* kNextPageMark = "continuation-token";  // only later pages
//     static constexpr const char* kCompletionErrorText = "...";  // see MultipartCase
//     // The fake, started with o (certificates, where it needs them, go into dir); null with
//     // *error set when it cannot start.
//     static std::unique_ptr<Server> Start(Options o, const std::filesystem::path& dir,
//                                          std::string* error);
//     static std::unique_ptr<Backend> Connect(const Server& fake);  // bucket "bk"
//   };
//   using S3Store = testfake::ObjectStoreTest<S3Vendor>;   // for TEST_F(S3Store, ...)
// and, in namespace brennix::testfake (where the suite's names are):
//   INSTANTIATE_TYPED_TEST_SUITE_P(S3, ObjectStoreTest, storage::s3::S3Vendor);
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/storage/storage.h"
#include "internal/storage/storagetest/memory.h"
#include "internal/testfake/multipart_cases.h"
#include "internal/testfake/object_fake.h"
#include "internal/testutil/testutil.h"

namespace brennix::testfake {

// A fake service whose listings page every two keys and whose parts may be as small as
// MultipartCase::kPartSize, a backend on it for bucket "bk", and a checkpoint store.
template <typename Vendor>
class ObjectStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    typename Vendor::Options o;
    o.page_size = 2;
    o.min_part_size = MultipartCase::kPartSize;
    std::string error;
    fake_ = Vendor::Start(o, dir_.path(), &error);
    ASSERT_TRUE(fake_) << error;
    s_ = Vendor::Connect(*fake_);
  }

  typename Vendor::Server& fake() { return *fake_; }
  // Multipart uploads in parts of MultipartCase::kPartSize, checkpointed in checkpoint_.
  storage::MultipartUploadOptions Opts() {
    storage::MultipartUploadOptions o;
    o.PartSize = MultipartCase::kPartSize;
    o.Checkpoint = checkpoint_;
    return o;
  }
  MultipartCase Case() {
    return {.fake = *fake_,
            .uploader = *s_,
            .bucket = "bk",
            .vendor = Vendor::kName,
            .completion_error_text = Vendor::kCompletionErrorText};
  }

  const base::Context ctx_ = base::Context::Background();
  testutil::TempDir dir_;
  std::unique_ptr<typename Vendor::Server> fake_;
  std::unique_ptr<typename Vendor::Backend> s_;
  std::shared_ptr<storagetest::MemoryCheckpoint> checkpoint_ =
      std::make_shared<storagetest::MemoryCheckpoint>();
};

TYPED_TEST_SUITE_P(ObjectStoreTest);

TYPED_TEST_P(ObjectStoreTest, ListCancelledBetweenPagesKeepsWhatItHas) {
  auto& fake = this->fake();
  for (const char* k : {"a", "b", "c", "d", "e"}) fake.PutObject("bk", k, k);
  // The second page is answered only after the context has ended, so the listing stops there.
  fake.InjectFault(
      Fault(TypeParam::kListOperation, FaultKind::kDelay, 0, "", std::chrono::seconds(5), 1));
  auto [ctx, cancel] = base::WithCancel(this->ctx_);
  fake.OnRequest([cancel = cancel](const RecordedRequest& r) {
    if (r.operation == TypeParam::kListOperation &&
        r.target.find(TypeParam::kNextPageMark) != std::string::npos) {
      cancel();
    }
  });
  auto res = this->s_->List(ctx, "");
  EXPECT_TRUE(base::Is(res.err, base::Canceled)) << res.err.message();
  EXPECT_EQ(res.files.size(), 2u);  // the first page stays
  fake.OnRequest(nullptr);
}

TYPED_TEST_P(ObjectStoreTest, MultipartCompletionAnsweredWithAnErrorIsAFailure) {
  ExpectFailedCompletionKeepsTheUpload(this->Case());
}

TYPED_TEST_P(ObjectStoreTest, MultipartRequestFailures) {
  ExpectRequestFailuresAreNamed(this->Case());
}

REGISTER_TYPED_TEST_SUITE_P(ObjectStoreTest, ListCancelledBetweenPagesKeepsWhatItHas,
                            MultipartCompletionAnsweredWithAnErrorIsAFailure,
                            MultipartRequestFailures);

}  // namespace brennix::testfake
