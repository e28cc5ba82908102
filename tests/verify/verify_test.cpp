/*
 * Checks that streamed data is compared with an expected digest, and for listed files with a
 * stated size too. Most tests push bytes through a Writer into an in-memory or discarding sink and
 * then Close it, since Close is where the digest is compared; Reader instead pulls a whole source
 * and compares in one expression. Fixed digests of "abc" anchor the algorithms, while long
 * pseudo-random streams are compared with a plain Hasher run over the same bytes. Small fake
 * sources and sinks inject failures, so that an I/O error can be told from a mismatch.
 */
#include "verify/verify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/io.h"

namespace depotsync::verify {
namespace {

// A bad literal only records a test failure, because EXPECT_TRUE does not stop the test; the
// caller then goes on with whatever was decoded.
Bytes Hex(std::string_view text) {
  Bytes out;
  EXPECT_TRUE(HexDecode(text, out)) << text;
  return out;
}

// Hashes in a single Update, without a Writer or Reader, to give the reference value for the
// streaming tests. It cannot reveal an error in the Hasher itself; the fixed "abc" digests cover
// that.
Bytes DigestOf(DigestAlgorithm algorithm, const std::string& data) {
  Hasher hasher(algorithm);
  hasher.Update(data.data(), data.size());
  return hasher.Final();
}

// Deterministic, non-repeating content so that a reordered or dropped chunk
// changes the digest.
std::string Pattern(std::size_t n) {
  std::string out(n, '\0');
  // The state must start non-zero: shifts and XORs of zero give zero, so the output would be all
  // zero bytes and reordered chunks would go unnoticed.
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Fails the test if anything reads from it.
class UntouchableReader : public io::Reader {
 public:
  std::size_t Read(void*, std::size_t) override {
    ADD_FAILURE() << "source read before the hash was checked";
    // ADD_FAILURE does not end the test, so the reader also reports end of stream to keep the
    // caller from looping.
    return 0;
  }
};

// Accepts `accepted` writes, then throws.
class FailingWriter : public io::Writer {
 public:
  explicit FailingWriter(int accepted) : accepted_(accepted) {}
  void Write(const void* buf, std::size_t n) override {
    // The count is tested before it is decremented: with accepted = 1 the first write sees 1 and
    // passes, the second sees 0 and throws. Throwing before the append keeps refused bytes out of
    // `out`.
    if (accepted_-- <= 0) throw Error("disk full");
    out.append(static_cast<const char*>(buf), n);
  }
  std::string out;

 private:
  int accepted_;
};

class ErrorReader : public io::Reader {
 public:
  std::size_t Read(void* buf, std::size_t n) override {
    // The first call reports up to ten bytes, so the error arrives in mid-stream rather than at
    // the start. The buffer is left alone because the content plays no part in the result.
    if (calls_++ == 0) return n < 10 ? n : 10;
    (void)buf;
    throw Error("connection reset");
  }

 private:
  int calls_ = 0;
};

// Published test vectors of "abc".
struct Vector {
  DigestAlgorithm algorithm;
  const char* digest;
};
// Other tests take the SHA-256 entry as kAbc[2], so the order of the rows matters.
const Vector kAbc[] = {
    {DigestAlgorithm::kSHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {DigestAlgorithm::kSHA224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {DigestAlgorithm::kSHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {DigestAlgorithm::kSHA384,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c82"
     "5a7"},
    {DigestAlgorithm::kSHA512,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "bbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
};

TEST(VerifyTest, EverySupportedAlgorithmMatchesItsPublishedDigest) {
  for (const auto& v : kAbc) {
    SCOPED_TRACE(std::string(AlgorithmName(v.algorithm)));
    io::StringWriter sink;
    Writer writer(sink, v.algorithm, Hex(v.digest));
    // Splitting "abc" over two writes shows that the hash state carries on from one write to the
    // next.
    writer.Write("ab", 2);
    writer.Write("c", 1);
    EXPECT_NO_THROW(writer.Close());
    EXPECT_EQ(sink.str(), "abc");
    io::StringReader source("abc");
    EXPECT_NO_THROW(Reader(source, v.algorithm, Hex(v.digest)));
  }
}

TEST(VerifyTest, MismatchReportsBothDigests) {
  const Bytes actual = Hex(kAbc[2].digest);
  struct Case {
    const char* name;
    Bytes expected;
  };
  Bytes flipped_last = actual;
  // Flips one bit, turning the final byte 0xad into 0xac, so a comparison that skipped the last
  // byte would fail here.
  flipped_last.back() ^= 1;
  // The 31-byte case is a correct prefix of the 32-byte digest, so comparing only the shorter
  // length would accept it. The empty case shows that an empty expected digest given to the
  // constructor is a mismatch, not a request to skip the check.
  const Case cases[] = {
      {"31 bytes", Bytes(actual.begin(), actual.end() - 1)},
      {"last byte differs", flipped_last},
      {"empty", Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text =
        "digest mismatch: expected " + HexEncode(c.expected) + " != actual " + HexEncode(actual);
    io::DiscardWriter sink;
    Writer writer(sink, DigestAlgorithm::kSHA256, c.expected);
    writer.Write("abc", 3);
    try {
      writer.Close();
      ADD_FAILURE() << "mismatch not reported";
    } catch (const DigestMismatchError& e) {
      EXPECT_EQ(e.what(), text);
      EXPECT_EQ(e.expected(), c.expected);
      EXPECT_EQ(e.actual(), actual);
    }
    io::StringReader source("abc");
    try {
      Reader(source, DigestAlgorithm::kSHA256, c.expected);
      ADD_FAILURE() << "mismatch not reported";
    } catch (const DigestMismatchError& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
}

TEST(VerifyTest, EmptyInputComparesTheDigestOfNothing) {
  const Bytes empty_sha256 =
      Hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  io::DiscardWriter sink;
  Writer never_written(sink, DigestAlgorithm::kSHA256, empty_sha256);
  EXPECT_NO_THROW(never_written.Close());
  io::StringReader empty("");
  EXPECT_NO_THROW(Reader(empty, DigestAlgorithm::kSHA256, empty_sha256));
  // A body that never arrived must not pass as the expected content: Close without a write still
  // compares, here the digest of nothing with that of "abc".
  Writer expects_abc(sink, DigestAlgorithm::kSHA256, Hex(kAbc[2].digest));
  EXPECT_THROW(expects_abc.Close(), DigestMismatchError);
}

TEST(VerifyTest, UnsupportedHashIsRefusedBeforeAnyData) {
  const Bytes md5_of_abc = Hex("900150983cd24fb0d6963f7d28e17f72");
  // 99 matches none of the algorithms these tests name, so the refusal has to cover unknown values
  // as well as kNone and kMD5.
  for (auto algorithm :
       {DigestAlgorithm::kNone, DigestAlgorithm::kMD5, static_cast<DigestAlgorithm>(99)}) {
    SCOPED_TRACE(static_cast<int>(algorithm));
    UntouchableReader source;
    try {
      Reader(source, algorithm, md5_of_abc);
      ADD_FAILURE() << "accepted";
    } catch (const DigestMismatchError&) {
      ADD_FAILURE() << "compared instead of refusing";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "unsupported hash");
    }
    io::DiscardWriter sink;
    try {
      // The constructor itself has to throw, since nothing is written and Close is never called.
      Writer writer(sink, algorithm, md5_of_abc);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "unsupported hash");
    }
  }
}

// The check of a listed metadata file: the stated size (a longer body stops
// before the byte too many reaches the destination) and the stated digest, MD5
// included; a record stating neither passes anything.
TEST(VerifyTest, ListedFileChecksItsStatedSizeAndDigest) {
  const Bytes md5_of_abc = Hex("900150983cd24fb0d6963f7d28e17f72");
  const Bytes sha256_of_abc = Hex(kAbc[2].digest);
  enum Outcome { kOk, kSize, kDigest };
  struct Case {
    const char* name;
    std::int64_t size;
    DigestAlgorithm algorithm;
    Bytes digest;
    std::string body;
    Outcome outcome;
    std::string written;  // what reached the destination
  };
  // A size of 0 and kNone mean "not stated", which is why "anything" passes. In the "truncated"
  // row both size and digest are wrong, and the size error is the one reported. In "longer than
  // stated" the second write, "cd", is refused whole, so not even the "c" that would still fit
  // reaches the sink.
  const Case cases[] = {
      {"size and sha256 match", 3, DigestAlgorithm::kSHA256, sha256_of_abc, "abc", kOk, "abc"},
      {"md5 of an old index", 3, DigestAlgorithm::kMD5, md5_of_abc, "abc", kOk, "abc"},
      {"nothing stated", 0, DigestAlgorithm::kNone, {}, "anything", kOk, "anything"},
      {"digest only", 0, DigestAlgorithm::kSHA256, sha256_of_abc, "abd", kDigest, "abd"},
      {"truncated", 3, DigestAlgorithm::kSHA256, sha256_of_abc, "ab", kSize, "ab"},
      {"longer than stated", 3, DigestAlgorithm::kNone, {}, "abcd", kSize, "ab"},
      {"same size, other bytes", 3, DigestAlgorithm::kMD5, md5_of_abc, "abd", kDigest, "abd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io::StringWriter sink;
    Writer writer = Writer::Listed(sink, c.size, c.algorithm, c.digest);
    Outcome got = kOk;
    try {
      // Two writes: the second one crosses the stated size.
      writer.Write(c.body.data(), 2);
      // For the body "ab" this writes zero bytes, so the shortage can only show at Close; for
      // "abcd" this call takes the total from 2 to 4, past the stated 3.
      writer.Write(c.body.data() + 2, c.body.size() - 2);
      writer.Close();
    } catch (const SizeMismatchError& e) {
      got = kSize;
      EXPECT_EQ(e.expected(), c.size);
      // The reported size includes the refused write: for "abcd" it is 4 although only 2 bytes
      // reached the sink.
      EXPECT_EQ(e.actual(), static_cast<std::int64_t>(c.body.size()));
    } catch (const DigestMismatchError&) {
      got = kDigest;
    }
    EXPECT_EQ(got, c.outcome);
    EXPECT_EQ(sink.str(), c.written);
  }
}

TEST(VerifyTest, SizeMismatchTellsShortFromLong) {
  EXPECT_STREQ(SizeMismatchError(10, 4).what(),
               "size mismatch: expected 10 bytes != actual 4 bytes");
  EXPECT_STREQ(SizeMismatchError(10, 12).what(), "size mismatch: expected 10 bytes, received more");
}

// Streams longer than the staging ring, in chunk sizes that do and do not line
// up with its slots, produce the digest of the whole input in order.
TEST(VerifyTest, LongStreamsInAnyChunkSizeHashEveryByteInOrder) {
  // More than five times what the ring holds, so slots have to be reused while the stream is
  // running.
  const std::string data = Pattern(5 * HashPipeline::kSlots * HashPipeline::kSlotSize + 12345);
  for (auto algorithm : {DigestAlgorithm::kSHA256, DigestAlgorithm::kSHA512}) {
    const Bytes expected = DigestOf(algorithm, data);
    // The last chunk size passes the whole input in one write, more than the ring can hold at
    // once.
    for (std::size_t chunk :
         {std::size_t{1} << 20, HashPipeline::kSlotSize, std::size_t{7777}, data.size()}) {
      SCOPED_TRACE(chunk);
      io::StringWriter sink;
      Writer writer(sink, algorithm, expected);
      for (std::size_t pos = 0; pos < data.size(); pos += chunk) {
        writer.Write(data.data() + pos, std::min(chunk, data.size() - pos));
      }
      EXPECT_NO_THROW(writer.Close());
      // Compared inside EXPECT_TRUE so that a failure does not print the whole binary content.
      EXPECT_TRUE(sink.str() == data);
    }
    io::StringReader source(data);
    EXPECT_NO_THROW(Reader(source, algorithm, expected));
    std::string changed = data;
    // The length stays the same, so only the digest can reveal the change.
    changed[data.size() / 2] ^= 0x40;
    io::StringReader altered(changed);
    EXPECT_THROW(Reader(altered, algorithm, expected), DigestMismatchError);
  }
}

// Streams around one slot, where hashing in the caller's thread hands over to
// the ring, are hashed whole and in order; a changed byte on either side of the
// hand-over is caught.
TEST(VerifyTest, StreamsAroundOneSlotHashEveryByteInOrder) {
  constexpr std::size_t kSlot = HashPipeline::kSlotSize;
  for (std::size_t size : {kSlot - 1, kSlot, kSlot + 1, 2 * kSlot + 100}) {
    const std::string data = Pattern(size);
    const Bytes expected = DigestOf(DigestAlgorithm::kSHA256, data);
    for (std::size_t chunk : {std::size_t{16384}, std::size_t{7777}}) {
      SCOPED_TRACE(std::to_string(size) + " in chunks of " + std::to_string(chunk));
      // npos stands for an unchanged stream. The other two positions are the second-last byte of
      // the first slot and the last byte of the stream; for size kSlot - 1 they are the same byte.
      for (std::size_t changed_at : {std::string::npos, kSlot - 2, size - 1}) {
        std::string sent = data;
        if (changed_at != std::string::npos) sent[changed_at] ^= 0x01;
        io::DiscardWriter sink;
        Writer writer(sink, DigestAlgorithm::kSHA256, expected);
        for (std::size_t pos = 0; pos < sent.size(); pos += chunk) {
          writer.Write(sent.data() + pos, std::min(chunk, sent.size() - pos));
        }
        if (changed_at == std::string::npos) {
          EXPECT_NO_THROW(writer.Close());
        } else {
          EXPECT_THROW(writer.Close(), DigestMismatchError) << "changed at " << changed_at;
        }
      }
    }
  }
}

// A chunk that the destination refused is not hashed: the digest covers exactly
// what reached the destination.
TEST(VerifyTest, FailedDestinationWriteIsNotHashed) {
  const std::string first = Pattern(300 * 1024);
  FailingWriter sink(1);
  Writer writer(sink, DigestAlgorithm::kSHA256, DigestOf(DigestAlgorithm::kSHA256, first));
  writer.Write(first.data(), first.size());
  try {
    writer.Write("more", 4);
    ADD_FAILURE() << "destination error swallowed";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
  // The Writer stays usable after the failed write, and Close succeeds because the expected digest
  // covers `first` alone, without "more".
  EXPECT_NO_THROW(writer.Close());
  EXPECT_EQ(sink.out.size(), first.size());
}

TEST(VerifyTest, ReaderPassesTheReadErrorOn) {
  ErrorReader source;
  try {
    Reader(source, DigestAlgorithm::kSHA256, Hex(kAbc[2].digest));
    ADD_FAILURE() << "read error swallowed";
  } catch (const DigestMismatchError&) {
    ADD_FAILURE() << "compared a partial read";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "connection reset");
  }
}

// A writer dropped without Close (an aborted download) stops its helper cleanly.
TEST(VerifyTest, WriterDroppedMidStreamReleasesItsHelper) {
  const std::string data = Pattern(3 * HashPipeline::kSlotSize);
  io::DiscardWriter sink;
  for (int i = 0; i < 20; ++i) {
    // The empty digest could never match, but without Close nothing is compared. Leaving the scope
    // must neither throw nor hang, and repeating it gives the shutdown several chances to meet a
    // busy helper.
    Writer writer(sink, DigestAlgorithm::kSHA256, Bytes{});
    writer.Write(data.data(), data.size());
  }
}

}  // namespace
}  // namespace depotsync::verify
