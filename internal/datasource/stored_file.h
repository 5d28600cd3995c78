// The engine's processing offered to the sources that write their files as streams.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace brennix::datasource {

using base::Context;
using base::Error;
using base::Result;

// Optional: the engine's processing of a backup file (encryption, the digest of the bytes that
// will be stored), offered to a source for one run through the run's context, so that a source
// that writes its file as a stream can process it on the way and no plain copy reaches the disk.
// A source that uses it returns the path of the processed file in BackupFile::Path (and the
// digest of its bytes in SHA256); the engine recognises that file and does not process it again.
// Sources that ignore it behave as before.
class StoredFileWriter : public base::Writer {
 public:
  // The processed file being written.
  virtual const std::string& path() const = 0;
  // Completes the processed file (flushed and closed). Destroying the writer without a
  // successful Finish removes the file.
  virtual Error Finish() = 0;
  // The digest of the bytes written to the file, once Finish has succeeded.
  virtual std::string SHA256() const = 0;
};

class StoredFileMaker {
 public:
  virtual ~StoredFileMaker() = default;
  // Starts the processed file of a file the source would have written at path (in its cache
  // directory; the processed file lies beside it).
  virtual Result<std::unique_ptr<StoredFileWriter>> Create(const std::string& path) = 0;
};

// The maker a run offers in ctx, or null.
StoredFileMaker* StoredFileMakerOf(const Context& ctx);
// ctx with maker offered (borrowed: it must outlive every use of the context).
Context WithStoredFileMaker(const Context& ctx, StoredFileMaker* maker);

}  // namespace brennix::datasource
