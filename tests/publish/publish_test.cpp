/*
 * Exercises the publishing helpers with strings in and values or an Error out, without any
 * network. A parsed target gives the bucket and prefix from which object keys are built, and the
 * endpoint settings turn a key into a URL. Other cases cover settings checks, durations, the
 * reading of listing and error XML, and the ranks that put top-level index files in order. The
 * tests share no state.
 */
#include "publish/publish.h"

#include <gtest/gtest.h>

#include <string>

#include "publish/list_xml.h"
#include "publish/plan.h"
#include "publish/target.h"

namespace depotsync::publish {
namespace {

TEST(ParseTarget, BucketAndPrefix) {
  struct Case {
    std::string text, bucket, prefix;
  };
  for (const Case& c :
       {Case{"s3://mirror/site/a", "mirror", "site/a"}, Case{"s3://mirror/site/", "mirror", "site"},
        Case{"s3://mirror", "mirror", ""}, Case{"s3://my.bucket-1/", "my.bucket-1", ""}}) {
    const Target t = ParseTarget(c.text);
    EXPECT_EQ(t.bucket, c.bucket) << c.text;
    EXPECT_EQ(t.prefix, c.prefix) << c.text;
  }
  EXPECT_EQ(ParseTarget("s3://b12/p").Key("r/x/repodata/repomd.xml"), "p/r/x/repodata/repomd.xml");
  // An empty prefix adds no slash, since "/r/x" would be a different object key from "r/x".
  EXPECT_EQ(ParseTarget("s3://b12").Key("r/x"), "r/x");
}

TEST(ParseTarget, RefusesWhatIsNoS3Target) {
  // The texts cover a missing or wrong scheme, no bucket, capitals, a blank, too short a name and
  // an empty path segment. S3 bucket names need at least three characters, so "ab" fails where
  // "b12" passes.
  for (const char* text : {"mirror/site", "http://mirror/site", "s3://", "s3://UPPER/x",
                           "s3://a b/x", "s3://ab/x", "s3://mirror/a//b"}) {
    EXPECT_THROW(ParseTarget(text), Error) << text;
  }
}

TEST(ObjectURL, EscapesEveryReservedByteOfAKey) {
  S3Settings s;
  s.endpoint = "http://127.0.0.1:9000";
  // A raw "+" would be read as a blank by the store, and a blank is %20 in a path.
  EXPECT_EQ(ObjectURL(s, "b12", "p/libstdc++ 1.rpm"),
            "http://127.0.0.1:9000/b12/p/libstdc%2B%2B%201.rpm");
  // With path_style off the bucket moves from the path into the host name; the case above ran on
  // the default, which keeps it in the path.
  s.path_style = false;
  s.endpoint = "https://s3.eu-west-1.amazonaws.com";
  EXPECT_EQ(ObjectURL(s, "b12", "p/a"), "https://b12.s3.eu-west-1.amazonaws.com/p/a");
}

TEST(CheckSettings, PlainHttpOnlyWhenWrittenAndNoKeyInMessages) {
  S3Settings s;
  s.access_key = "AKID";
  s.secret_key = "very-secret";
  for (const char* endpoint :
       {"127.0.0.1:9000", "ftp://host", "https://host/path", "https://user:pw@host", ""}) {
    s.endpoint = endpoint;
    try {
      CheckSettings(s);
      // ADD_FAILURE records the failure without leaving the test, so the remaining endpoints are
      // still tried.
      ADD_FAILURE() << endpoint << " accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).find("very-secret"), std::string::npos);
    }
  }
  s.endpoint = "http://127.0.0.1:9000";
  EXPECT_NO_THROW(CheckSettings(s));
  // The endpoint is the one just accepted, so a throw here comes from the empty secret.
  s.secret_key.clear();
  EXPECT_THROW(CheckSettings(s), Error);
}

TEST(ParseDuration, Units) {
  struct Case {
    const char* text;
    long seconds;
  };
  // Parts add up: "2h30m" is 2 * 3600 + 30 * 60 = 9000 seconds.
  for (const Case& c : {Case{"0", 0}, Case{"1h", 3600}, Case{"30m", 1800}, Case{"90s", 90},
                        Case{"2h30m", 9000}, Case{"1d", 86400}, Case{"0s", 0}}) {
    EXPECT_EQ(ParseDuration(c.text).count(), c.seconds) << c.text;
  }
  // "0" passes above without a unit but "1" does not; signs, fractions, blanks and unknown units
  // are refused too.
  for (const char* text : {"", "1", "h", "-1h", "1x", "1h 2m", "1.5h"}) {
    EXPECT_THROW(ParseDuration(text), Error) << text;
  }
}

TEST(ParseListPage, ObjectsAndContinuation) {
  const ListPage page = ParseListPage(
      R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
      R"(<Name>b</Name><IsTruncated>true</IsTruncated><NextContinuationToken>tok/1</NextContinuationToken>)"
      R"(<Contents><Key>p/a&amp;b</Key><LastModified>2026-12-18T04:00:01.000Z</LastModified>)"
      R"(<ETag>"x"</ETag><Size>12</Size></Contents><Contents><Key>p/c</Key><Size>0</Size></Contents>)"
      R"(</ListBucketResult>)");
  // The second entry has no LastModified and a size of 0, yet it counts as an object.
  ASSERT_EQ(page.objects.size(), 2u);
  EXPECT_EQ(page.objects[0].key, "p/a&b");
  EXPECT_EQ(page.objects[0].size, 12);
  EXPECT_EQ(page.objects[0].modified, 1797566401);
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.next_token, "tok/1");
  // A truncated page that gives no way on would end the listing early: refused.
  EXPECT_THROW(
      ParseListPage("<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"), Error);
  EXPECT_THROW(ParseListPage("<ListBucketResult><Contents>"), Error);
  EXPECT_EQ(
      ParseErrorBody("<Error><Code>SignatureDoesNotMatch</Code><Message>m</Message></Error>").code,
      "SignatureDoesNotMatch");
}

TEST(IndexRank, TopLevelFilesLastInSigningOrder) {
  EXPECT_LT(IndexRank("dists/stable/InRelease", "dists/stable/Release"),
            IndexRank("dists/stable/Release", "dists/stable/Release"));
  EXPECT_LT(IndexRank("dists/stable/Release", "dists/stable/Release"),
            IndexRank("dists/stable/Release.gpg", "dists/stable/Release"));
  EXPECT_LT(IndexRank("repodata/repomd.xml", "repodata/repomd.xml"),
            IndexRank("repodata/repomd.xml.asc", "repodata/repomd.xml"));
  // Files of the same names elsewhere are ordinary metadata.
  EXPECT_EQ(IndexRank("dists/stable/main/binary-amd64/Release", "dists/stable/Release"), -1);
  EXPECT_EQ(IndexRank("repodata/abc-primary.xml.gz", "repodata/repomd.xml"), -1);
}

}  // namespace
}  // namespace depotsync::publish
