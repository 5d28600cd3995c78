/*
 * Pins the encrypted file format down from outside: plain data goes through the public functions,
 * and the resulting bytes are measured, edited, cut or reordered before being read back. The
 * fixture helpers pass data through fixed file names in one temporary directory, so a later call
 * overwrites what an earlier one left. Encrypt returns the file's bytes, a test changes its own
 * copy, and Decrypt or Verify stores that copy under a second name and hands back the error. Many
 * error texts are compared word for word, so rewording one breaks tests here. The stream classes
 * are then held to the same layout.
 */
#include "pkg/crypto/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "internal/platform/files.h"
#include "internal/testutil/testutil.h"
#include "pkg/crypto/stream.h"

namespace brennix::crypto {
namespace {

namespace fs = std::filesystem;
using base::Error;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// 7 bytes of magic, 4 of chunk size and 8 of nonce prefix; the first record's length field starts
// at this offset.
constexpr size_t kHeader = 19;
constexpr size_t kTag = 16;

// Lengths other than 32 serve the AES-128/192 cases and the refused sizes, such as 20.
std::string Key(char fill, size_t n = 32) { return std::string(n, fill); }

// Plain data that differs from chunk to chunk, so swapped records do not decrypt by accident.
std::string Data(size_t n) {
  std::string s(n, '\0');
  // The seed must not be zero, since a xorshift generator started at zero yields nothing but
  // zeros. Being fixed, it also makes a shorter result a prefix of a longer one.
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

uint32_t U32At(const std::string& s, size_t off) {
  // The step through unsigned char keeps bytes of 0x80 and above from being sign-extended, and the
  // 32-bit unsigned type keeps the shift by 24 from overflowing an int.
  auto b = [&](size_t i) { return uint32_t{static_cast<unsigned char>(s[off + i])}; };
  // For example the bytes 00 40 00 10 give 0x400010 = 4194320, the sealed length of a full chunk.
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Overwrites four bytes in place, highest first (shifts 24, 16, 8, 0), so the offsets of
// everything behind them stay valid.
void PutU32At(std::string& s, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[off + i] = static_cast<char>(v >> (24 - 8 * i));
}

// The old whole-file form: 12-byte nonce followed by the GCM output of everything.
std::string SealLegacy(const std::string& plain, const std::string& key) {
  std::string nonce = Data(12);
  std::string out(plain.size() + kTag, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  // The cipher is fixed to AES-256, so key must hold 32 bytes. GCM's default nonce length in
  // OpenSSL is 12 bytes, which is why no call sets it.
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_EncryptUpdate(c, o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  // GCM adds no padding, so this writes no bytes; it completes the tag, which can be fetched only
  // afterwards.
  EVP_EncryptFinal_ex(c, o + len, &len);
  // The tag goes directly behind the ciphertext, which is as long as the plain text.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTag, o + plain.size());
  EVP_CIPHER_CTX_free(c);
  return nonce + out;
}

// GoogleTest builds a new fixture for each test, so files are shared between the calls of one test
// but not between tests.
class CryptoTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) { return (dir_ / name).string(); }

  // Encrypts data under key and returns the encrypted bytes.
  std::string Encrypt(const std::string& data, const std::string& key) {
    WriteFile(Path("plain"), data);
    Error err = EncryptFile(Path("plain"), Path("enc"), key);
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and so cannot stand in
    // a function that returns a string.
    EXPECT_FALSE(err) << err.message();
    return ReadFile(Path("enc"));
  }

  // Writes enc to a file and decrypts it; the plain text lands in Path("out").
  Error Decrypt(const std::string& enc, const std::string& key) {
    // A name of its own keeps the edited bytes apart from the file that Encrypt made. Path("out")
    // is not cleared first, so a run that fails early can leave the result of a previous one
    // there.
    WriteFile(Path("in"), enc);
    return DecryptFile(Path("in"), Path("out"), key);
  }

  Error Verify(const std::string& enc, const std::string& key) {
    WriteFile(Path("in"), enc);
    return VerifyKeyFile(Path("in"), key);
  }

  TempDir dir_;
};

TEST_F(CryptoTest, LayoutAndRoundTripAtChunkBoundaries) {
  struct Case {
    size_t size;
    std::vector<uint32_t> records;  // sealed lengths in order
  };
  // Each sealed length is the plain piece plus 16: 4194304 gives 4194320, and a remainder of 1 or
  // 5 gives 17 or 21. A size that is an exact multiple of the chunk gets no extra empty record,
  // and an empty file has none at all.
  const Case cases[] = {
      {0, {}},
      {1, {17}},
      {4194304, {4194320}},
      {4194305, {4194320, 17}},
      {3 * 4194304 + 5, {4194320, 4194320, 4194320, 21}},
  };
  const std::string key = Key('k');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string plain = Data(c.size);
    std::string enc = Encrypt(plain, key);

    // Guards the reads below, since U32At does not check its offset; 19 + 4 is the smallest
    // complete file.
    ASSERT_GE(enc.size(), kHeader + 4);
    EXPECT_EQ(enc.substr(0, 7), "BNXCM1\n");
    EXPECT_EQ(U32At(enc, 7), 4194304u);
    size_t off = kHeader;
    for (uint32_t want : c.records) {
      // Must stop the test on a mismatch, because the next offset is computed from this length.
      ASSERT_EQ(U32At(enc, off), want);
      off += 4 + want;
    }
    EXPECT_EQ(U32At(enc, off), 0u) << "terminator";
    EXPECT_EQ(enc.size(), off + 4);

    Error err = Decrypt(enc, key);
    ASSERT_FALSE(err) << err.message();
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(ReadFile(Path("out")) == plain);
    EXPECT_FALSE(Verify(enc, key));
  }
}

TEST_F(CryptoTest, EmptyFileIsTwentyThreeBytesAndAcceptsAnyKey) {
  std::string enc = Encrypt("", Key('a'));
  EXPECT_EQ(enc.size(), 23u);
  // With no record there is nothing to test a key against, so a different key passes, even one of
  // another length.
  EXPECT_FALSE(Verify(enc, Key('b')));
  EXPECT_FALSE(Verify(enc, Key('b', 16)));
  EXPECT_FALSE(Decrypt(enc, Key('a')));
  EXPECT_EQ(ReadFile(Path("out")), "");
}

TEST_F(CryptoTest, EveryKeyLengthOfAesWorksAndOthersFailAfterCreatingDestination) {
  for (size_t n : {16, 24, 32}) {
    std::string enc = Encrypt("hello", Key('x', n));
    ASSERT_FALSE(Decrypt(enc, Key('x', n)));
    EXPECT_EQ(ReadFile(Path("out")), "hello");
  }
  WriteFile(Path("plain"), "hello");
  for (size_t n : {0, 20}) {
    // Removed before each round, so that the file found below must come from this call and not
    // from the round before.
    fs::remove(Path("bad"));
    Error err = EncryptFile(Path("plain"), Path("bad"), Key('x', n));
    EXPECT_EQ(err.message(), "crypto/aes: invalid key size " + std::to_string(n));
    // The key is refused after the destination was created, so the caller is left with an empty
    // file to remove.
    ASSERT_TRUE(fs::exists(Path("bad")));
    EXPECT_EQ(fs::file_size(Path("bad")), 0u);
  }
}

TEST_F(CryptoTest, NoncePrefixIsFreshForEveryFile) {
  std::string a = Encrypt("same", Key('k'));
  std::string b = Encrypt("same", Key('k'));
  // The prefix sits at offset 11, behind the magic (7) and the chunk size (4). Its freshness
  // matters because record numbers restart in each file: a repeated prefix under one key would
  // repeat GCM nonces.
  EXPECT_NE(a.substr(11, 8), b.substr(11, 8));
  EXPECT_NE(a, b);
}

TEST_F(CryptoTest, ChunkSizeFieldIsBounded) {
  std::string enc = Encrypt("12345", Key('k'));  // one record of 21 bytes
  // The two nearest values outside the accepted range of 1 to 4194304.
  for (uint32_t bad : {0u, 4194305u}) {
    SCOPED_TRACE(bad);
    std::string e = enc;
    PutU32At(e, 7, bad);
    EXPECT_EQ(Decrypt(e, Key('k')).message(), "invalid encrypted file chunk size");
    EXPECT_EQ(Verify(e, Key('k')).message(), "invalid encrypted file chunk size");
  }
  // A smaller declared chunk only bounds the record lengths: 5 + 16 is read, 4 + 16 is not.
  std::string e = enc;
  PutU32At(e, 7, 5);
  EXPECT_FALSE(Decrypt(e, Key('k')));
  EXPECT_EQ(ReadFile(Path("out")), "12345");
  EXPECT_FALSE(Verify(e, Key('k')));
  PutU32At(e, 7, 4);
  EXPECT_EQ(Decrypt(e, Key('k')).message(), "invalid encrypted file chunk length");
  EXPECT_EQ(Verify(e, Key('k')).message(), "invalid encrypted file chunk length");
}

TEST_F(CryptoTest, RecordLengthAboveChunkPlusTagIsRefusedBeforeReading) {
  std::string enc = Encrypt(Data(4194304), Key('k'));
  // One more than the longest sealed length, 4194304 + 16. The record's own bytes are untouched,
  // so the error can come only from the length check.
  PutU32At(enc, kHeader, 4194304 + 17);
  EXPECT_EQ(Decrypt(enc, Key('k')).message(), "invalid encrypted file chunk length");
  EXPECT_EQ(Verify(enc, Key('k')).message(), "invalid encrypted file chunk length");
}

TEST_F(CryptoTest, SwappedRecordsFailAtTheFirstAffectedRecord) {
  // A full record with its 4-byte length field.
  const size_t rec = 4 + 4194320;
  std::string plain = Data(3 * 4194304 + 5);
  std::string enc = Encrypt(plain, Key('k'));
  // Swap records 1 and 2: record 0 is written, then decryption stops.
  std::string swapped = enc.substr(0, kHeader + rec) + enc.substr(kHeader + 2 * rec, rec) +
                        enc.substr(kHeader + rec, rec) + enc.substr(kHeader + 3 * rec);
  ASSERT_EQ(swapped.size(), enc.size());
  // The records now stand as 0, 2, 1, 3. Old record 2 is opened with the nonce for position 1, so
  // its tag does not match although its bytes are intact.
  EXPECT_EQ(Decrypt(swapped, Key('k')).message(), "cipher: message authentication failed");
  EXPECT_TRUE(ReadFile(Path("out")) == plain.substr(0, 4194304));
}

TEST_F(CryptoTest, WrongKeyOrDamagedBytes) {
  std::string enc = Encrypt(Data(1000), Key('k'));
  EXPECT_EQ(Decrypt(enc, Key('w')).message(), "cipher: message authentication failed");
  EXPECT_EQ(ReadFile(Path("out")), "") << "nothing unauthenticated is written";
  EXPECT_TRUE(base::Is(Verify(enc, Key('w')), ErrKeyMismatch));
  // A 16-byte key is valid for AES and so counts as the wrong key, whereas the 20-byte key below
  // fails as a key before any record is tried.
  EXPECT_TRUE(base::Is(Verify(enc, Key('w', 16)), ErrKeyMismatch));
  EXPECT_EQ(Verify(enc, Key('w', 20)).message(), "crypto/aes: invalid key size 20");

  std::string damaged = enc;
  // Skips the header and the length field and flips one bit in the ciphertext of the first record.
  damaged[kHeader + 4 + 10] ^= 1;
  EXPECT_EQ(Decrypt(damaged, Key('k')).message(), "cipher: message authentication failed");
  // The tag fails alike for a wrong key and for damaged data, so the key test reports both as a
  // mismatch.
  EXPECT_TRUE(base::Is(Verify(damaged, Key('k')), ErrKeyMismatch));
}

TEST_F(CryptoTest, TruncatedFiles) {
  std::string plain = Data(4194304 + 100);
  std::string enc = Encrypt(plain, Key('k'));
  const size_t first_end = kHeader + 4 + 4194320;
  struct Case {
    const char* name;
    size_t keep;
    const char* decrypt_error;
    const char* verify_error;  // "" when the key test passes
  };
  // A cut between two fields gives "EOF", a cut within one gives "unexpected EOF". The key test is
  // more lenient: a missing or partial first length counts as no record to test and passes, but a
  // first record that has begun must be complete.
  const Case cases[] = {
      {"inside chunk size", 9, "unexpected EOF", "unexpected EOF"},
      {"after magic", 7, "EOF", "EOF"},
      {"after header", kHeader, "EOF", ""},
      {"inside first length", kHeader + 2, "unexpected EOF", ""},
      {"inside first record", kHeader + 4 + 100, "unexpected EOF", "unexpected EOF"},
      {"after first record", first_end, "EOF", ""},
      {"before terminator", enc.size() - 4, "EOF", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cut = enc.substr(0, c.keep);
    EXPECT_EQ(Decrypt(cut, Key('k')).message(), c.decrypt_error);
    // A successful call has an empty message, which is what the "" entries match.
    EXPECT_EQ(Verify(cut, Key('k')).message(), c.verify_error);
  }
}

TEST_F(CryptoTest, ReadersStopAtTheTerminator) {
  std::string plain = Data(5000);
  std::string enc = Encrypt(plain, Key('k')) + "trailing junk that is never read";
  ASSERT_FALSE(Decrypt(enc, Key('k')));
  EXPECT_TRUE(ReadFile(Path("out")) == plain);
  EXPECT_FALSE(Verify(enc, Key('k')));
}

TEST_F(CryptoTest, VerifyReadsOnlyTheHeaderAndFirstRecord) {
  std::string enc = Encrypt(Data(4194304 + 10), Key('k'));
  // Garble everything after the first record: a reader that went further would fail.
  const size_t first_end = kHeader + 4 + 4194320;
  std::string e = enc.substr(0, first_end);
  // Read as a length, the four 0xff bytes are far above the limit. Decrypt failing on them shows
  // that the garbage really would stop a reader that got this far.
  e += std::string("\xff\xff\xff\xff", 4) + "garbage";
  EXPECT_FALSE(Verify(e, Key('k')));
  EXPECT_EQ(Decrypt(e, Key('k')).message(), "invalid encrypted file chunk length");
}

TEST_F(CryptoTest, VerifyRefusesEmptyKeyBeforeTouchingTheFile) {
  // The file does not exist, so getting the key error proves that the key is checked first; with a
  // usable key the same path gives the open error.
  EXPECT_EQ(VerifyKeyFile(Path("missing"), "").message(), "encryption key is empty");
  Error err = VerifyKeyFile(Path("missing"), Key('k'));
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.message();
}

TEST_F(CryptoTest, LegacyWholeFileFormat) {
  const std::string key = Key('L');
  std::string plain = Data(70000);
  std::string legacy = SealLegacy(plain, key);
#ifdef _WIN32
  Error err = Decrypt(legacy, key);
#else
  // With the mask cleared, the permission bits checked below are the ones DecryptFile asked for,
  // not what the environment left of them.
  mode_t old_mask = ::umask(0);
  Error err = Decrypt(legacy, key);
  ::umask(old_mask);
#endif
  // Placed after the mask is restored, since a failing ASSERT returns at once and would leave the
  // process with a mask of 0.
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(ReadFile(Path("out")) == plain);
#ifndef _WIN32  // permission bits are Linux's
  EXPECT_EQ(fs::status(Path("out")).permissions(), fs::perms(0644));
#endif

  // Whatever the key, a file without the magic is reported as legacy.
  EXPECT_TRUE(base::Is(Verify(legacy, key), ErrLegacyEncryptionFormat));
  EXPECT_TRUE(base::Is(Verify(legacy, Key('x')), ErrLegacyEncryptionFormat));
  // Shorter than the 7-byte magic, so even a beginning that matches it counts as legacy.
  EXPECT_TRUE(base::Is(Verify("BNXCM", key), ErrLegacyEncryptionFormat));

  // A damaged legacy file writes nothing at all.
  fs::remove(Path("out"));
  std::string damaged = legacy;
  // The last byte belongs to the tag, so the ciphertext is intact and still nothing may be
  // written.
  damaged.back() ^= 1;
  EXPECT_EQ(Decrypt(damaged, key).message(), "cipher: message authentication failed");
  EXPECT_FALSE(fs::exists(Path("out")));

  EXPECT_EQ(Decrypt("short", key).message(), "ciphertext too short");
  EXPECT_EQ(Decrypt(std::string(11, 'x'), key).message(), "ciphertext too short");
  // The length check asks for the nonce, not for nonce and tag: 11 bytes are too short, while 20
  // get past it and fail authentication with just 8 bytes behind the nonce.
  EXPECT_EQ(Decrypt(std::string(20, 'x'), key).message(), "cipher: message authentication failed");
  // The text is too short as well, so this fixes the order: key size first, then length.
  EXPECT_EQ(Decrypt("short", Key('x', 20)).message(), "crypto/aes: invalid key size 20");
}

TEST_F(CryptoTest, MissingSourceGivesTheOpenError) {
  Error err = EncryptFile(Path("nope"), Path("enc"), Key('k'));
  EXPECT_TRUE(base::Is(err, base::ErrNotExist));
  EXPECT_EQ(err.message(), "open " + Path("nope") + ": " +
                               testutil::SystemErrorText(ENOENT, 2 /* ERROR_FILE_NOT_FOUND */));
  // The source is opened before the destination is created, so a wrong source path leaves no stray
  // file.
  EXPECT_FALSE(fs::exists(Path("enc")));
  EXPECT_TRUE(base::Is(DecryptFile(Path("nope"), Path("out"), Key('k')), base::ErrNotExist));
}

TEST(KeyTest, KeyFromHex) {
  struct Case {
    std::string in;
    std::string want;
    bool ok;
  };
  // White space is dropped at the ends but refused between digits. Expected values with explicit
  // lengths keep zero bytes, at which a plain C string would end.
  const Case cases[] = {
      {" \t0A0b\n ", std::string("\x0a\x0b", 2), true},
      {"", "", true},
      {"   ", "", true},
      {"00ff", std::string("\x00\xff", 2), true},
      {"0A0", "", false},
      {"zz", "", false},
      {"0a 0b", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto k = KeyFromHex(c.in);
    ASSERT_EQ(k.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*k, c.want);
    }
  }
  EXPECT_THAT(KeyFromHex("abc").error().message(), ::testing::HasSubstr("odd length"));
}

TEST(KeyTest, RandomKeyAndFingerprint) {
  auto a = RandomKey();
  auto b = RandomKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);

  std::string k;
  // The fixed key 00 01 ... 1f lets the fingerprint be compared with a constant; a change to the
  // derivation would rename existing keys.
  for (int i = 0; i < 32; ++i) k.push_back(static_cast<char>(i));
  // sha256("brennix-key-fingerprint:" + key), first 8 bytes.
  EXPECT_EQ(KeyFingerprint(k), "56daaf2f3962de4d");
  EXPECT_EQ(KeyFingerprint(""), "9bc86ae3da79ff8b");
  EXPECT_EQ(KeyFingerprint(*a).size(), 16u);
}

// The stream writer lays out records as EncryptFile does, whatever the sizes of the writes:
// full chunks, then the rest, then the terminator; and the file reads back.
TEST(EncryptWriterTest, RecordsAreFullChunksWhateverTheWriteSizes) {
  TempDir dir;
  const std::string key = Key('k');
  const std::string plain = Data(2 * kChunkSize + 5);
  // 1 MiB pieces fill a chunk in exactly four writes, 7777 does not divide the chunk so writes
  // straddle its end, and the last size passes all three records in one write.
  for (size_t piece : {size_t{1} << 20, size_t{7777}, size_t{kChunkSize}, size_t{3 * kChunkSize}}) {
    SCOPED_TRACE(piece);
    const std::string enc = (dir / "s.enc").string();
    {
      auto out = platform::File::Create(enc);
      ASSERT_TRUE(out);
      // Declared after the file it writes to and therefore destroyed before it; the block ends
      // both before the bytes are read back.
      auto w = EncryptWriter::New(*out, key);
      ASSERT_TRUE(w);
      for (size_t off = 0; off < plain.size(); off += piece) {
        auto r = (*w)->Write(
            std::span<const char>(plain).subspan(off, std::min(piece, plain.size() - off)));
        ASSERT_FALSE(r.err);
      }
      ASSERT_FALSE((*w)->Finish());
      EXPECT_TRUE((*w)->Write(std::span<const char>("x", 1)).err);
    }
    const std::string bytes = ReadFile(enc);
    // 19 + 12 + 48 + 4 = 83 bytes on top of the plain text: header, three length fields, three
    // tags and the terminator.
    ASSERT_EQ(bytes.size(), kHeader + 3 * 4 + plain.size() + 3 * kTag + 4);
    EXPECT_EQ(U32At(bytes, kHeader), kChunkSize + kTag);
    EXPECT_EQ(U32At(bytes, kHeader + 4 + kChunkSize + kTag), kChunkSize + kTag);
    // Counted from the end: terminator, this length field itself, then 5 bytes of ciphertext and
    // their tag.
    EXPECT_EQ(U32At(bytes, bytes.size() - 4 - 4 - 5 - kTag), 5 + kTag);
    EXPECT_EQ(U32At(bytes, bytes.size() - 4), 0u);
    ASSERT_FALSE(DecryptFile(enc, (dir / "s.out").string(), key));
    EXPECT_TRUE(ReadFile(dir / "s.out") == plain);
  }
  // Nothing written: the 23-byte empty file; a bad key writes nothing at all.
  base::StringWriter empty;
  auto w = EncryptWriter::New(empty, key);
  ASSERT_TRUE(w);
  ASSERT_FALSE((*w)->Finish());
  EXPECT_EQ(empty.str().size(), 23u);
  base::StringWriter none;
  auto bad = EncryptWriter::New(none, Key('k', 20));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "crypto/aes: invalid key size 20");
  EXPECT_EQ(none.str(), "");
}

// The stream reader gives what DecryptFile gives, whatever the sizes of the pieces it is fed,
// picks the key that opens the first record, and refuses what DecryptFile refuses.
TEST_F(CryptoTest, DecryptWriterReadsTheChunkedFormatAsItArrives) {
  const std::string key = Key('k');
  const std::string plain = Data(kChunkSize + 5);
  const std::string enc = Encrypt(plain, key);
  // Feeds bytes in pieces of the given size; the plain text, the key used and the outcome.
  struct Out {
    std::string plain;
    size_t key_index = 0;
    Error err;
  };
  auto feed = [](const std::string& bytes, const std::vector<std::string>& keys, size_t piece) {
    Out out;
    base::StringWriter sink;
    auto w = DecryptWriter::New(sink, keys);
    EXPECT_TRUE(w);
    // Stops at the first error and skips Finish then, so each case sees the error of the call that
    // detected it. The text collected so far is returned either way.
    for (size_t off = 0; off < bytes.size() && !out.err; off += piece) {
      out.err = (*w)->Write(std::string_view(bytes).substr(off, piece)).err;
    }
    if (!out.err) out.err = (*w)->Finish();
    out.plain = sink.str();
    out.key_index = (*w)->key_index();
    return out;
  };

  // 3-byte pieces split the magic and the length fields across writes; the largest size delivers
  // the whole file in one.
  for (size_t piece : {size_t{1} << 20, size_t{3}, size_t{8 * kChunkSize}}) {
    SCOPED_TRACE(piece);
    Out r = feed(enc + "trailing bytes", {Key('x'), key}, piece);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_TRUE(r.plain == plain);
    EXPECT_EQ(r.key_index, 1u);
  }
  Out empty = feed(Encrypt("", key), {key}, 7);
  EXPECT_FALSE(empty.err);
  EXPECT_EQ(empty.plain, "");

  std::string swapped = enc;  // the two records' places exchanged
  const size_t first = 4 + kChunkSize + kTag;
  // The short second record (4 + 21 bytes) moves in front of the full one, between an unchanged
  // header and terminator.
  swapped = enc.substr(0, kHeader) + enc.substr(kHeader + first, enc.size() - kHeader - first - 4) +
            enc.substr(kHeader, first) + enc.substr(enc.size() - 4);
  std::string damaged = enc;
  damaged[enc.size() - 10] ^= 1;  // inside the second record
  std::string big_chunk = enc;
  PutU32At(big_chunk, 7, kChunkSize + 1);
  struct Case {
    std::string name, bytes;
    std::vector<std::string> keys;
    std::string error;
  };
  // Swapping affects the very first record here, so no key opens it and the result is a key
  // mismatch, not the cipher error of a later record. The two cut streams fail in Finish, as the
  // bytes that did arrive are valid.
  const std::vector<Case> cases = {
      {"no key opens the first record", enc, {Key('x'), Key('y')}, ErrKeyMismatch.message()},
      {"a later record damaged", damaged, {key}, "cipher: message authentication failed"},
      {"records swapped", swapped, {key}, ErrKeyMismatch.message()},
      {"legacy file", SealLegacy(plain, key), {key}, ErrLegacyEncryptionFormat.message()},
      {"chunk size too large", big_chunk, {key}, "invalid encrypted file chunk size"},
      {"cut inside a record", enc.substr(0, kHeader + 100), {key}, "unexpected EOF"},
      {"cut before the terminator", enc.substr(0, enc.size() - 4), {key}, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Out r = feed(c.bytes, c.keys, 1 << 16);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), c.error);
  }
  base::StringWriter sink;
  // A bad key is refused up front even when a good one stands before it.
  EXPECT_EQ(DecryptWriter::New(sink, {key, Key('k', 20)}).error().message(),
            "crypto/aes: invalid key size 20");
}

}  // namespace
}  // namespace brennix::crypto
