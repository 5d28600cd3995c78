// Cases every multipart adapter of an object store must pass against its fake service: the
// failures of each request of an upload, and a completion that answers 200 without completing.
#pragma once

#include <memory>
#include <string>

#include "internal/storage/storage.h"
#include "internal/testfake/object_fake.h"

namespace brennix::testfake {

struct MultipartCase {
  FakeObjectServer& fake;
  storage::MultipartUploader& uploader;
  std::string bucket;
  // The adapter's name in its texts ("s3": "s3 完成分片上传失败: ...").
  std::string vendor;
  // What a kError200 completion's text must also hold, when the adapter reads the error
  // document; empty when it passes the body on.
  std::string completion_error_text = "";
  // Parts of 64 KiB; the fake must accept parts that small.
  static constexpr int64_t kPartSize = 64 * 1024;
};

// A completion answered 200 with an error document, or with something that is not XML, fails,
// stores nothing and keeps the checkpoint; the next run then only completes.
void ExpectFailedCompletionKeepsTheUpload(const MultipartCase& c);

// Each failing request of an upload gives its own text; an empty source is refused before any
// request.
void ExpectRequestFailuresAreNamed(const MultipartCase& c);

}  // namespace brennix::testfake
