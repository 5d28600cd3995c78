/*
 * Chooses between sending a request body from memory and streaming it. AttachStoredBody serves
 * bodies that can be sent again, while Attach serves a one-way stream: it trusts a told length,
 * else reads up to probe bytes ahead and, if the end is not reached, chains them to the rest
 * through PrefixedReader.
 */
#include "internal/storage/upload_body.h"

#include <cstring>

#include "internal/base/reader_length.h"

namespace brennix::storage {

base::IoResult UploadBody::PrefixedReader::Read(std::span<char> buf) {
  if (pos_ < head_.size()) {
    size_t n = std::min(buf.size(), head_.size() - pos_);
    std::memcpy(buf.data(), head_.data() + pos_, n);
    pos_ += n;
    return {n, base::Error()};
  }
  return rest_.Read(buf);
}

void AttachStoredBody(base::HttpRequest& req, const std::string* body, base::SectionReader* part) {
  if (body != nullptr) {
    req.body = *body;
  } else if (part != nullptr) {
    // Streamed from the source as the driver hands it, with the part's known length.
    part->Rewind();
    req.body_reader = part;
    req.body_length = part->Size();
  }
}

base::Error UploadBody::Attach(base::Reader& r, base::HttpRequest& req, size_t probe) {
  req.body_length = base::RemainingLength(r);
  if (req.body_length >= 0) {
    req.body_reader = &r;
    return base::Error();
  }
  std::string head(probe, '\0');
  size_t got = 0;
  bool ended = false;
  while (got < probe) {
    auto [n, err] = r.Read(std::span<char>(head.data() + got, probe - got));
    got += n;
    if (err) {
      if (!base::Is(err, base::ErrEOF)) return err;
      ended = true;
      break;
    }
  }
  head.resize(got);
  if (ended) {
    req.body = std::move(head);
    req.body_reader = nullptr;
    return base::Error();
  }
  // A stream of exactly probe bytes can land here too: when its end shows only on the next read,
  // ended is still false.
  prefixed_.emplace(std::move(head), r);
  req.body_reader = &*prefixed_;
  req.body_length = -1;
  return base::Error();
}

}  // namespace brennix::storage
