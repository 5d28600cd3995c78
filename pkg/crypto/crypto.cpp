/*
 * Encrypts and decrypts backup data with AES-GCM, as whole files or as a stream passed through a
 * writer. The format is a header (magic, chunk size, random nonce prefix), then sealed records
 * that each follow their length, then a zero length that marks the end. EncryptWriter produces it,
 * and EncryptFile is a file copy through that writer; DecryptWriter, DecryptFile and VerifyKeyFile
 * each read it on their own, so a change of layout must reach all of them. A nonce is the stored
 * prefix plus a record counter that is not stored, which ties a record to its position. An older
 * form, one nonce and one sealed message, is still opened by DecryptFile through DecryptLegacy,
 * while DecryptWriter and VerifyKeyFile refuse it with ErrLegacyEncryptionFormat.
 */
#include "pkg/crypto/crypto.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/base/io.h"
#include "internal/base/strings.h"
#include "internal/platform/files.h"
#include "pkg/crypto/stream.h"

namespace brennix::crypto {

using base::Error;
using base::Result;

const Error ErrLegacyEncryptionFormat = Error::New("backup uses a legacy encryption format");
// Returned when the first record does not open. The format stores nothing about the key itself, so
// that record is the earliest point where a wrong key can show.
const Error ErrKeyMismatch = Error::New("encryption key does not match this backup");

namespace {

// Seven bytes with no terminating zero, so it is compared and copied by kMagicSize and never as a
// C string.
constexpr char kMagic[7] = {'B', 'N', 'X', 'C', 'M', '1', '\n'};
constexpr size_t kMagicSize = sizeof(kMagic);
// The prefix and the 4-byte counter fill the nonce exactly: 8 + 4 = 12. Changing one of these
// sizes breaks RecordNonce and the header layout.
constexpr size_t kPrefixSize = 8;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// The cipher's own texts, as callers and people know them.
Error AuthFailed() { return Error::New("cipher: message authentication failed"); }

// Takes the oldest queued OpenSSL error for the text and drops the rest, so that a later failure
// is not described by a stale entry. With an empty queue the text names just the step that failed.
Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(fmt::format("cipher: {} failed", what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return Error::New(fmt::format("cipher: {}: {}", what, buf));
}

using platform::File;

// Reads exactly n bytes: ErrEOF when nothing was left, ErrUnexpectedEOF when the data ended
// inside, a system error when the read failed. *got tells how much arrived in any case.
Error ReadFull(File& f, void* buf, size_t n, size_t* got = nullptr) {
  auto r = base::ReadFull(f, std::span<char>(static_cast<char*>(buf), n));
  if (got) *got = r.n;
  return r.err;
}

Error Write(File& f, const void* buf, size_t n) {
  return f.Write(std::span<const char>(static_cast<const char*>(buf), n)).err;
}

// Stores the most significant byte first whatever the machine's byte order, so 0x01020304 becomes
// 01 02 03 04. Lengths, the chunk size and the nonce counter all go through here, and GetU32 is
// the exact inverse.
void PutU32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

uint32_t GetU32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// On an error *v is left as it was. ErrEOF here means the data ended right before the field,
// ErrUnexpectedEOF that it ended within its four bytes.
Error ReadU32(File& f, uint32_t* v) {
  unsigned char b[4];
  if (auto err = ReadFull(f, b, sizeof(b)); err) return err;
  *v = GetU32(b);
  return {};
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-GCM with the standard 12-byte nonce and 16-byte tag, no additional data. Seal and Open
// work in place, so a record needs no second buffer.
class Gcm {
 public:
  // The key's length alone picks the cipher: 16, 24 or 32 bytes give AES-128, AES-192 or AES-256,
  // and other lengths, including empty, are refused. The one context made here is initialised
  // again for each message.
  static Result<Gcm> Make(std::string_view key) {
    const EVP_CIPHER* cipher = nullptr;
    switch (key.size()) {
      case 16:
        cipher = EVP_aes_128_gcm();
        break;
      case 24:
        cipher = EVP_aes_192_gcm();
        break;
      case 32:
        cipher = EVP_aes_256_gcm();
        break;
      default:
        return base::Fail(fmt::format("crypto/aes: invalid key size {}", key.size()));
    }
    Gcm g;
    g.cipher_ = cipher;
    g.key_.assign(key.begin(), key.end());
    g.ctx_.reset(EVP_CIPHER_CTX_new());
    if (!g.ctx_) return base::Fail(OpenSSLError("new context"));
    return g;
  }

  // The destructor below would suppress the implicit moves, so they are asked for. A move hands
  // over the key's buffer and leaves the source's vector empty, so destroying the source does not
  // wipe the key now in use.
  Gcm(Gcm&&) = default;
  Gcm& operator=(Gcm&&) = default;
  ~Gcm() { OPENSSL_cleanse(key_.data(), key_.size()); }

  // Encrypts buf[0, n) in place and puts the tag at buf[n, n + 16).
  Error Seal(const unsigned char* nonce, unsigned char* buf, size_t n) {
    // The buffer must have room for n + 16 bytes. A nonce must not come twice under one key, since
    // that breaks GCM; the callers ensure it with RecordNonce.
    EVP_CIPHER_CTX* c = ctx_.get();
    int len = 0;
    if (EVP_EncryptInit_ex(c, cipher_, nullptr, key_.data(), nonce) != 1) {
      return OpenSSLError("init");
    }
    size_t done = 0;
    // The input goes in steps that fit an int: 2.5 GiB is passed as 1 GiB, 1 GiB and 0.5 GiB. GCM
    // puts out as many bytes as it takes in, so one offset serves for both sides.
    while (done < n) {
      int step = static_cast<int>(std::min<size_t>(n - done, kMaxStep));
      if (EVP_EncryptUpdate(c, buf + done, &len, buf + done, step) != 1) {
        return OpenSSLError("encrypt");
      }
      done += step;
    }
    // GCM has no padding, so this adds no bytes at buf + n; it completes the tag, which can be
    // fetched only afterwards.
    if (EVP_EncryptFinal_ex(c, buf + n, &len) != 1) return OpenSSLError("encrypt");
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagSize, buf + n) != 1) {
      return OpenSSLError("tag");
    }
    return {};
  }

  // Decrypts buf[0, n) in place (ciphertext followed by the tag); on success the plaintext is
  // buf[0, n - 16). Nothing is to be used from buf when this fails.
  Error Open(const unsigned char* nonce, unsigned char* buf, size_t n) {
    // Guards the subtraction below and those of the callers: once Open succeeds, n - kTagSize
    // cannot wrap around. A record of 10 bytes is thus reported as failed authentication.
    if (n < kTagSize) return AuthFailed();
    EVP_CIPHER_CTX* c = ctx_.get();
    size_t text = n - kTagSize;
    int len = 0;
    if (EVP_DecryptInit_ex(c, cipher_, nullptr, key_.data(), nonce) != 1) {
      return OpenSSLError("init");
    }
    size_t done = 0;
    while (done < text) {
      int step = static_cast<int>(std::min<size_t>(text - done, kMaxStep));
      if (EVP_DecryptUpdate(c, buf + done, &len, buf + done, step) != 1) {
        return OpenSSLError("decrypt");
      }
      done += step;
    }
    // The expected tag must be set before the final call, which is where it is compared. Until
    // then the decrypted bytes in buf are unverified.
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagSize, buf + text) != 1) {
      return OpenSSLError("tag");
    }
    if (EVP_DecryptFinal_ex(c, buf + text, &len) != 1) {
      // A mismatch gets the fixed text, and whatever OpenSSL queued is dropped so that it cannot
      // surface in a later OpenSSLError.
      ERR_clear_error();
      return AuthFailed();
    }
    return {};
  }

 private:
  Gcm() = default;
  // EVP lengths are ints; the legacy form can hold more than that in one message.
  static constexpr size_t kMaxStep = 1 << 30;

  const EVP_CIPHER* cipher_ = nullptr;
  std::vector<unsigned char> key_;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
};

// Writes the 8 prefix bytes, then the counter: record 2 gets the prefix followed by 00 00 00 02.
// The reading side counts for itself, so a record moved to another position is opened with the
// wrong nonce and fails.
void RecordNonce(const unsigned char* prefix, uint32_t counter, unsigned char* nonce) {
  std::memcpy(nonce, prefix, kPrefixSize);
  PutU32(nonce + kPrefixSize, counter);
}

Error ReadChunkSize(File& f, uint32_t* chunk) {
  if (auto err = ReadU32(f, chunk); err) return err;
  // The bound limits what a reader allocates for a record to kChunkSize + 16 bytes, whatever the
  // header claims.
  if (*chunk == 0 || *chunk > kChunkSize) return Error::New("invalid encrypted file chunk size");
  return {};
}

Error ChunkLengthError() { return Error::New("invalid encrypted file chunk length"); }

// The data argument carries the bytes the caller already read while looking for the magic; the
// rest of the file is appended to it. The single tag covers the whole message, so all of it is
// held in memory and dst is not opened until it has verified. A file of 100 bytes gives 100 - 12 -
// 16 = 72 bytes of plaintext.
Error DecryptLegacy(File& in, std::string data, const std::string& dst, std::string_view key) {
  base::StringWriter rest;
  if (auto err = base::Copy(rest, in).err; err) return err;
  data += rest.str();
  auto gcm = Gcm::Make(key);
  if (!gcm) return gcm.error();
  if (data.size() < kNonceSize) return Error::New("ciphertext too short");
  auto* bytes = reinterpret_cast<unsigned char*>(data.data());
  if (auto err = gcm->Open(bytes, bytes + kNonceSize, data.size() - kNonceSize); err) return err;
  size_t plain = data.size() - kNonceSize - kTagSize;

  auto out = File::OpenWith(
      dst, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenTruncate, 0644);
  if (!out) return out.error();
  if (auto err = Write(*out, bytes + kNonceSize, plain); err) return err;
  // Closing a written file can be the first place a failed write shows (network file systems,
  // quotas), so a destination counts as complete only once it closed cleanly.
  return out->Close();
}

}  // namespace

struct EncryptWriter::Impl {
  Impl(base::Writer& o, Gcm g) : out(o), gcm(std::move(g)) {}

  Error WriteHeader() {
    unsigned char header[kMagicSize + 4 + kPrefixSize];
    std::memcpy(header, kMagic, kMagicSize);
    PutU32(header + kMagicSize, kChunkSize);
    // A fresh prefix for each stream keeps nonces apart when several backups share a key, as the
    // counter starts at 0 in each of them.
    if (RAND_bytes(prefix, kPrefixSize) != 1) return OpenSSLError("random");
    std::memcpy(header + kMagicSize + 4, prefix, kPrefixSize);
    header_written = true;
    return out.Write(std::span<const char>(reinterpret_cast<const char*>(header), sizeof(header)))
        .err;
  }

  // Seals the used bytes of the piece as the next record.
  Error Seal() {
    unsigned char nonce[kNonceSize];
    // The counter moves on before the result is known, so a nonce is not taken again even if
    // sealing or writing fails.
    RecordNonce(prefix, counter++, nonce);
    unsigned char* piece = buf.data() + 4;
    if (auto e = gcm.Seal(nonce, piece, used); e) return e;
    // The length field counts the tag too: a piece of 100 bytes is stored as length 116, and 4 +
    // 116 = 120 bytes go out in one write. As the tag is always included, a written record never
    // has length 0, which leaves that value free for the end mark.
    PutU32(buf.data(), static_cast<uint32_t>(used + kTagSize));
    const size_t n = 4 + used + kTagSize;
    used = 0;
    return out.Write(std::span<const char>(reinterpret_cast<const char*>(buf.data()), n)).err;
  }

  // Held by reference and not owned, so the destination must outlive the writer.
  base::Writer& out;
  Gcm gcm;
  unsigned char prefix[kPrefixSize] = {};
  bool header_written = false;
  bool finished = false;
  uint32_t counter = 0;
  // The length field, then the piece that is sealed in place and followed by its tag.
  std::vector<unsigned char> buf = std::vector<unsigned char>(4 + kChunkSize + kTagSize);
  size_t used = 0;
  // The first failure is kept here and returned by later calls, so nothing more is written after a
  // broken record.
  Error err;
};

EncryptWriter::EncryptWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EncryptWriter::~EncryptWriter() = default;

Result<std::unique_ptr<EncryptWriter>> EncryptWriter::New(base::Writer& out, std::string_view key) {
  auto gcm = Gcm::Make(key);
  if (!gcm) return base::Fail(gcm.error());
  return std::unique_ptr<EncryptWriter>(
      new EncryptWriter(std::make_unique<Impl>(out, std::move(*gcm))));
}

base::IoResult EncryptWriter::Write(std::span<const char> data) {
  Impl& d = *impl_;
  if (d.err) return {0, d.err};
  // Stored as the writer's error, so a further Finish reports it too instead of returning success.
  if (d.finished) return {0, d.err = Error::New("encrypt: write after finish")};
  if (!d.header_written) {
    if (auto e = d.WriteHeader(); e) return {0, d.err = e};
  }
  size_t taken = 0;
  while (taken < data.size()) {
    // A full piece is sealed only once more data shows it is not the last; either way it is
    // a full record.
    if (d.used == kChunkSize) {
      if (auto e = d.Seal(); e) return {taken, d.err = e};
    }
    // This is at least 1, because a full piece was sealed just above and left used at 0, so the
    // loop always moves on.
    const size_t n = std::min(data.size() - taken, kChunkSize - d.used);
    std::memcpy(d.buf.data() + 4 + d.used, data.data() + taken, n);
    d.used += n;
    taken += n;
  }
  return {taken, Error()};
}

Error EncryptWriter::Finish() {
  Impl& d = *impl_;
  if (d.err) return d.err;
  if (d.finished) return {};
  // Without any data the header is still due, so an empty input becomes header and terminator: 19
  // + 4 = 23 bytes.
  if (!d.header_written) {
    if (auto e = d.WriteHeader(); e) return d.err = e;
  }
  if (d.used > 0) {
    if (auto e = d.Seal(); e) return d.err = e;
  }
  // A second Finish returns success without adding another terminator; if the write below fails,
  // the stored error is returned instead.
  d.finished = true;
  const char terminator[4] = {0, 0, 0, 0};
  if (auto e = d.out.Write(std::span<const char>(terminator, sizeof(terminator))).err; e) {
    return d.err = e;
  }
  return {};
}

struct DecryptWriter::Impl {
  base::Writer& out;
  std::vector<Gcm> gcms;
  // Index in gcms of the key in use. It stays 0 until a first record opens with another one, and
  // also when the stream has no records.
  size_t key = 0;
  // The header (magic, chunk size, prefix), then each record's length and the record itself are
  // collected in need bytes at a time.
  enum Stage { kHeader, kLength, kRecord, kDone } stage = kHeader;
  unsigned char header[kMagicSize + 4 + kPrefixSize] = {};
  unsigned char length[4] = {};
  std::vector<unsigned char> record;
  // How many bytes the current field takes, with got counting those collected so far. Advance sets
  // need above 0 for each stage that still collects, so Write always makes progress.
  size_t need = sizeof(header);
  size_t got = 0;
  uint32_t chunk = 0;
  uint32_t counter = 0;
  Error err;

  explicit Impl(base::Writer& o) : out(o) {}

  unsigned char* Target() {
    switch (stage) {
      case kHeader:
        return header;
      case kLength:
        return length;
      default:
        return record.data();
    }
  }

  // A field is complete: check it and go on to the next.
  Error Advance() {
    got = 0;
    switch (stage) {
      case kHeader:
        // The older form has no magic and needs the whole message at once, so a stream of it is
        // refused here.
        if (std::memcmp(header, kMagic, kMagicSize) != 0) return ErrLegacyEncryptionFormat;
        chunk = GetU32(header + kMagicSize);
        if (chunk == 0 || chunk > kChunkSize) {
          return Error::New("invalid encrypted file chunk size");
        }
        record.resize(size_t{chunk} + kTagSize);
        stage = kLength;
        need = sizeof(length);
        return {};
      case kLength: {
        const uint32_t len = GetU32(length);
        if (len == 0) {
          stage = kDone;
          return {};
        }
        // The record buffer keeps its size of chunk + 16 and need says how much of it is in use,
        // so a longer length would make Write copy past its end.
        if (len > record.size()) return ChunkLengthError();
        stage = kRecord;
        need = len;
        return {};
      }
      case kRecord:
        if (auto e = OpenRecord(); e) return e;
        ++counter;
        stage = kLength;
        need = sizeof(length);
        return {};
      case kDone:
        break;
    }
    return {};
  }

  Error OpenRecord() {
    unsigned char nonce[kNonceSize];
    RecordNonce(header + kMagicSize + 4, counter, nonce);
    // The search runs on record 0 alone; later records go straight to the key it found. With a
    // single key there is nothing to search and no copy is made.
    if (counter == 0 && gcms.size() > 1) {
      // Each key gets the sealed bytes as they arrived: a failed open leaves garbage in place.
      std::vector<unsigned char> sealed(record.begin(), record.begin() + need);
      for (size_t i = 0; i < gcms.size(); ++i) {
        if (i > 0) std::copy(sealed.begin(), sealed.end(), record.begin());
        // An Error tests true on failure, so the negation means this key opened the record.
        if (!gcms[i].Open(nonce, record.data(), need)) {
          key = i;
          return WritePlain();
        }
      }
      return ErrKeyMismatch;
    }
    if (auto e = gcms[key].Open(nonce, record.data(), need); e) {
      // A first record that fails is taken as a wrong key. Once one has opened, the key is proven
      // and a later failure is passed on as it is.
      return counter == 0 ? ErrKeyMismatch : e;
    }
    return WritePlain();
  }

  Error WritePlain() {
    return out
        .Write(std::span<const char>(reinterpret_cast<const char*>(record.data()), need - kTagSize))
        .err;
  }
};

DecryptWriter::DecryptWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DecryptWriter::~DecryptWriter() = default;

Result<std::unique_ptr<DecryptWriter>> DecryptWriter::New(base::Writer& out,
                                                          const std::vector<std::string>& keys) {
  // Without this check gcms would be empty and OpenRecord would index into nothing.
  if (keys.empty()) return base::Fail("encryption key is empty");
  auto impl = std::make_unique<Impl>(out);
  for (const std::string& k : keys) {
    auto gcm = Gcm::Make(k);
    if (!gcm) return base::Fail(gcm.error());
    impl->gcms.push_back(std::move(*gcm));
  }
  return std::unique_ptr<DecryptWriter>(new DecryptWriter(std::move(impl)));
}

base::IoResult DecryptWriter::Write(std::span<const char> data) {
  Impl& d = *impl_;
  if (d.err) return {0, d.err};
  size_t taken = 0;
  // The input may be cut anywhere: a span can end inside a length field or hold several records,
  // and got carries the position over to the next call. What follows the terminator is not looked
  // at but still counts as taken.
  while (taken < data.size() && d.stage != Impl::kDone) {
    const size_t n = std::min(data.size() - taken, d.need - d.got);
    std::memcpy(d.Target() + d.got, data.data() + taken, n);
    d.got += n;
    taken += n;
    if (d.got == d.need) {
      if (auto e = d.Advance(); e) return {taken, d.err = e};
    }
  }
  return {data.size(), Error()};
}

Error DecryptWriter::Finish() {
  Impl& d = *impl_;
  if (d.err) return d.err;
  if (d.stage == Impl::kDone) return {};
  // Only the terminator makes a stream complete. Data that stops between two fields gives ErrEOF,
  // and data that stops inside one gives ErrUnexpectedEOF.
  return d.err = (d.got == 0 ? base::ErrEOF : base::ErrUnexpectedEOF);
}

size_t DecryptWriter::key_index() const { return impl_->key; }

Error EncryptFile(const std::string& src, const std::string& dst, std::string_view key) {
  auto in = File::Open(src);
  if (!in) return in.error();
  auto out = File::OpenWith(
      dst, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenTruncate, 0600);
  if (!out) return out.error();
  auto enc = EncryptWriter::New(*out, key);
  if (!enc) return enc.error();
  // Whole pieces in, so every record but the last is full.
  if (auto r = base::Copy(**enc, *in, kChunkSize); r.err) return r.err;
  // The last piece is still in the writer's buffer after the copy, so Finish must run before the
  // file is closed.
  if (auto err = (*enc)->Finish(); err) return err;
  return out->Close();
}

Error DecryptFile(const std::string& src, const std::string& dst, std::string_view key) {
  auto in = File::Open(src);
  if (!in) return in.error();
  std::string head(kMagicSize, '\0');
  size_t got = 0;
  Error rerr = ReadFull(*in, head.data(), kMagicSize, &got);
  if (rerr && !base::Is(rerr, base::ErrEOF) && !base::Is(rerr, base::ErrUnexpectedEOF)) {
    return rerr;
  }
  head.resize(got);
  // A file shorter than the magic also counts as the older form; the bytes read so far go along,
  // since the file position is already past them.
  if (got != kMagicSize || std::memcmp(head.data(), kMagic, kMagicSize) != 0) {
    return DecryptLegacy(*in, std::move(head), dst, key);
  }

  auto gcm = Gcm::Make(key);
  if (!gcm) return gcm.error();
  uint32_t chunk = 0;
  if (auto err = ReadChunkSize(*in, &chunk); err) return err;
  unsigned char prefix[kPrefixSize];
  if (auto err = ReadFull(*in, prefix, kPrefixSize); err) return err;

  auto out = File::Create(dst);
  if (!out) return out.error();
  // Sized by the header's bound, so a damaged length can never make us allocate more.
  std::vector<unsigned char> record(size_t{chunk} + kTagSize);
  unsigned char nonce[kNonceSize];
  // Each record is verified before it is written, but dst grows as the loop runs, so after an
  // error it may hold just the leading records.
  for (uint32_t counter = 0;; ++counter) {
    uint32_t len = 0;
    // A file that ends without the zero length fails here with ErrEOF, so one cut between records
    // is not taken for complete.
    if (auto err = ReadU32(*in, &len); err) return err;
    if (len == 0) break;
    if (len > record.size()) return ChunkLengthError();
    if (auto err = ReadFull(*in, record.data(), len); err) return err;
    RecordNonce(prefix, counter, nonce);
    if (auto err = gcm->Open(nonce, record.data(), len); err) return err;
    if (auto err = Write(*out, record.data(), len - kTagSize); err) return err;
  }
  return out->Close();
}

// Tests the key by opening the first record only and writes nothing. Success says that this record
// opened or that there was none to try; the records after it are not read.
Error VerifyKeyFile(const std::string& path, std::string_view key) {
  if (key.empty()) return Error::New("encryption key is empty");
  auto in = File::Open(path);
  if (!in) return in.error();
  char head[kMagicSize];
  size_t got = 0;
  Error rerr = ReadFull(*in, head, kMagicSize, &got);
  if (rerr && !base::Is(rerr, base::ErrEOF) && !base::Is(rerr, base::ErrUnexpectedEOF)) {
    return rerr;
  }
  if (got != kMagicSize || std::memcmp(head, kMagic, kMagicSize) != 0) {
    return ErrLegacyEncryptionFormat;
  }

  auto gcm = Gcm::Make(key);
  if (!gcm) return gcm.error();
  uint32_t chunk = 0;
  if (auto err = ReadChunkSize(*in, &chunk); err) return err;
  unsigned char prefix[kPrefixSize];
  if (auto err = ReadFull(*in, prefix, kPrefixSize); err) return err;

  uint32_t len = 0;
  if (auto err = ReadU32(*in, &len); err) {
    // A file cut right after its header has nothing to test the key against.
    if (base::Is(err, base::ErrEOF) || base::Is(err, base::ErrUnexpectedEOF)) return {};
    return err;
  }
  if (len == 0) return {};
  // Checked before the allocation below, so a damaged length cannot ask for more than the header's
  // bound.
  if (len > size_t{chunk} + kTagSize) return ChunkLengthError();
  std::vector<unsigned char> record(len);
  if (auto err = ReadFull(*in, record.data(), len); err) return err;
  unsigned char nonce[kNonceSize];
  RecordNonce(prefix, 0, nonce);
  if (gcm->Open(nonce, record.data(), len)) return ErrKeyMismatch;
  return {};
}

// At 32 bytes the key selects AES-256 in Gcm::Make.
Result<std::string> RandomKey() {
  std::string key(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    return base::Fail(OpenSSLError("random"));
  }
  return key;
}

// The decoded length is not checked here; Gcm::Make later refuses anything but 16, 24 or 32 bytes,
// which are 32, 48 or 64 hex digits.
Result<std::string> KeyFromHex(std::string_view text) {
  return base::HexDecode(base::TrimSpace(text));
}

// Hashes the label and then the key with SHA-256 and keeps the first 8 bytes, 16 hex digits, so a
// key can be told from others without being shown. The label makes the result differ from a plain
// hash of the key. An empty string means that hashing failed.
std::string KeyFingerprint(std::string_view key) {
  static constexpr std::string_view kLabel = "brennix-key-fingerprint:";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  bool ok = c && EVP_DigestInit_ex(c, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(c, kLabel.data(), kLabel.size()) == 1 &&
            EVP_DigestUpdate(c, key.data(), key.size()) == 1 &&
            EVP_DigestFinal_ex(c, digest, &len) == 1;
  EVP_MD_CTX_free(c);
  if (!ok) return std::string();
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

}  // namespace brennix::crypto
