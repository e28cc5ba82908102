/*
 * Turns each store operation into one or more signed HTTP requests and reads the answers. The
 * methods describe a request as a Call and hand it to Send, which builds the URL, adds the signing
 * data, runs the transfer under the retrier and turns failures into exceptions. Listings repeat
 * Send until the store reports no further page. Large files take the multipart path, which starts
 * an upload, sends its parts in parallel and completes it, or aborts it on any failure. The
 * transfer pool, retrier and credentials live in Impl and are shared by all requests of a client.
 */
#include "publish/s3_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "http/headers.h"
#include "http/pem.h"
#include "http/pool.h"
#include "http/retry.h"
#include "http/url.h"
#include "io/io.h"
#include "logsetup/log.h"
#include "mirror/dispatch.h"
#include "strutil/strutil.h"

namespace depotsync::publish {
namespace {

const logsetup::Logger logger("depotsync.publish");

// Upper bound on how much of a failed answer's body is kept for ParseErrorBody.
constexpr std::size_t kErrorBodyLimit = std::size_t{64} * 1024;

// `length` bytes of a file from `offset`, as a body that libcurl may rewind.
class SectionReader : public io::ReadSeeker {
 public:
  SectionReader(const std::string& path, std::int64_t offset, std::int64_t length)
      : file_(path), offset_(offset), length_(length) {
    file_.Seek(offset_, io::Whence::kStart);
  }
  // Cuts the request down to what is left of the section, so a part never runs into the bytes of
  // the next one. At the end of the section it returns 0 although the file may go on.
  std::size_t Read(void* buf, std::size_t n) override {
    const std::int64_t left = length_ - pos_;
    if (left <= 0) return 0;
    n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(n)));
    const std::size_t got = file_.Read(buf, n);
    pos_ += static_cast<std::int64_t>(got);
    return got;
  }
  // Positions are relative to the section, not the file: in a section starting at 32 MiB, seeking
  // to 0 moves the file to 32 MiB. Targets outside the section are clamped to its ends, and the
  // clamped position is returned.
  std::int64_t Seek(std::int64_t offset, io::Whence whence) override {
    std::int64_t to = whence == io::Whence::kStart     ? offset
                      : whence == io::Whence::kCurrent ? pos_ + offset
                                                       : length_ + offset;
    to = std::clamp<std::int64_t>(to, 0, length_);
    file_.Seek(offset_ + to, io::Whence::kStart);
    pos_ = to;
    return pos_;
  }

 private:
  io::FileReader file_;
  std::int64_t offset_;
  std::int64_t length_;
  // Position within the section, kept in step with the file's own position by Read and Seek.
  std::int64_t pos_ = 0;
};

}  // namespace

struct S3Client::Impl {
  // The transfer settings keep a pointer to this vector. It is declared before the pool so that it
  // is destroyed after it, and Impl has to stay at one address, which the client's unique_ptr
  // provides.
  std::vector<http::X509Ptr> extra_roots;
  http::TransferSettings transfer;
  std::unique_ptr<http::TransferPool> pool;
  http::Retrier retrier;
  std::string provider;
  std::string credentials;

  explicit Impl(const S3Settings& s) : retrier(s.retries, logger) {
    transfer.roots = http::SystemRoots::Locate();
    if (!s.cacert_path.empty()) {
      std::ifstream in(s.cacert_path, std::ios::binary);
      if (!in)
        throw PathError("open", s.cacert_path,
                        std::make_error_code(std::errc::no_such_file_or_directory));
      std::stringstream text;
      text << in.rdbuf();
      extra_roots = http::ParseCertificates(text.str());
      // Set only when a CA file is configured; the system roots stay in use beside it.
      transfer.extra_roots = &extra_roots;
    }
    transfer.stall_timeout = s.stall_timeout;
    transfer.debug = s.debug;
    transfer.dump_logger = &logger;
    // Created last, once the settings it is given are complete.
    pool = std::make_unique<http::TransferPool>(transfer);
    // The provider string in the form libcurl's CURLOPT_AWS_SIGV4 expects: two provider names, the
    // region and the service, parted by colons.
    provider = "aws:amz:" + s.region + ":s3";
    credentials = s.access_key + ":" + s.secret_key;
  }
};

S3Client::S3Client(S3Settings settings, Target target)
    : settings_(std::move(settings)), target_(std::move(target)) {
  // Runs before Impl exists, so settings that are refused do not get as far as opening the CA
  // file. The members are used from here on because the parameters have been moved from.
  CheckSettings(settings_);
  impl_ = std::make_unique<Impl>(settings_);
}

// Defined here because the unique_ptr can only delete Impl where its type is complete.
S3Client::~S3Client() = default;

namespace {

// What differs between one store request and the next. An empty key addresses the bucket itself,
// as the listings do.
struct Call {
  explicit Call(std::string m, std::string k = "", std::string q = "")
      : method(std::move(m)), key(std::move(k)), query(std::move(q)) {}
  std::string method;
  std::string key;    // names the object in messages
  std::string query;  // already encoded, keys in sorted order (the signature's canonical form)
  http::HeaderList headers;
  // Borrowed: the reader must outlive Send, which may use it for several attempts.
  io::ReadSeeker* body = nullptr;
  std::string payload_sha256;  // of the body; the empty string's when there is none
};

// Sent for calls without a body, since S3 wants the payload hash header on signed requests in that
// case too.
constexpr const char* kEmptySHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace

// One request with its retries; returns the outcome of a 2xx answer, throws
// S3Error for any other and TransportError when no answer came.
static http::TransferOutcome Send(const S3Settings& s, const Target& t, S3Client::Impl& impl,
                                  const context::Context& ctx, const Call& call, io::Writer& w,
                                  bool allow_404) {
  std::string url = ObjectURL(s, t.bucket, call.key);
  if (!call.query.empty()) url += "?" + call.query;
  return impl.retrier.Run(ctx, url, [&]() -> http::TransferOutcome {
    // Built anew for each attempt, so headers added below do not pile up over retries.
    http::Request req;
    req.method = call.method;
    req.url = url;
    req.headers = call.headers;
    req.headers.emplace_back("x-amz-content-sha256",
                             call.payload_sha256.empty() ? kEmptySHA256 : call.payload_sha256);
    // Temporary credentials are valid only together with their session token.
    if (!s.session_token.empty()) req.headers.emplace_back("x-amz-security-token", s.session_token);
    req.body = call.body;
    req.error_body_limit = kErrorBodyLimit;
    req.keep_error_body = true;
    req.aws_sigv4 = impl.provider;
    req.aws_credentials = impl.credentials;
    http::TransferOutcome out = impl.pool->Run(ctx.Token(), req, w);
    // Cancellation is told apart first, so that it does not surface as a transport failure or a
    // bad status.
    if (out.cancelled) throw CancelledError();
    if (out.error) std::rethrow_exception(out.error);
    const std::string name = t.Name(call.key) + (call.query.empty() ? "" : "?" + call.query);
    // No usable answer came, so there is no status to judge; the URL is redacted before it enters
    // the message.
    if (out.curl_code != 0) {
      throw http::TransportError(call.method == "PUT" ? "Put" : "Get", out.curl_code,
                                 http::RedactURL(url), out.error_text);
    }
    if (out.status >= 200 && out.status < 300) return out;
    // With allow_404 the caller gets the outcome and must look at the status itself; Head and Get
    // turn it into an empty optional.
    if (out.status == 404 && allow_404) return out;
    const ErrorBody body = ParseErrorBody(out.error_body);
    std::string text = fmt::format("{} {}: {}", call.method, name, out.status_text);
    if (!body.code.empty()) {
      text += " (" + body.code + (body.message.empty() ? "" : ": " + body.message) + ")";
    }
    // An answer to HEAD has no body and therefore no error code, so the status 403 has to be
    // enough.
    if (body.code == "SignatureDoesNotMatch" || body.code == "InvalidAccessKeyId" ||
        out.status == 403) {
      text +=
          fmt::format("; the store refused the credentials of access key {}: check the secret key",
                      s.access_key);
    }
    // The failure part carries the status and the Retry-After header, which the retrier sees when
    // this leaves the lambda.
    throw S3Error(text,
                  http::StatusFailure(out.status, out.status_text,
                                      http::HeaderValue(out.headers, "retry-after")),
                  out.status, body.code);
  });
}

std::vector<ObjectInfo> S3Client::List(const context::Context& ctx, const std::string& prefix) {
  std::vector<ObjectInfo> all;
  // Empty on the first round only; later rounds continue from the token of the page before.
  std::string token;
  while (true) {
    Call call("GET");
    // Sorted: continuation-token, list-type, prefix.
    if (!token.empty()) call.query = "continuation-token=" + S3Escape(token, false) + "&";
    call.query += "list-type=2&prefix=" + S3Escape(prefix, false);
    io::StringWriter w;
    Send(settings_, target_, *impl_, ctx, call, w, false);
    // Counted after Send has returned, so a page that needed three attempts counts once.
    ++list_pages_;
    ListPage page = ParseListPage(w.str());
    for (auto& o : page.objects) all.push_back(std::move(o));
    if (!page.truncated) break;
    token = page.next_token;
  }
  DS_LOG_DEBUG(logger, "listed {} objects below {}", all.size(), target_.Name(prefix));
  return all;
}

std::optional<HeadInfo> S3Client::Head(const context::Context& ctx, const std::string& key) {
  Call call("HEAD", key);
  io::DiscardWriter w;
  http::TransferOutcome out = Send(settings_, target_, *impl_, ctx, call, w, true);
  if (out.status == 404) return std::nullopt;
  HeadInfo info;
  const std::string length = http::HeaderValue(out.headers, "content-length");
  // from_chars leaves the value alone when it cannot parse, so a missing or malformed length stays
  // -1 and cannot equal the size of a real file.
  info.size = -1;
  std::from_chars(length.data(), length.data() + length.size(), info.size);
  // Lower case, because publishOne compares the hash as plain text.
  info.sha256 = strutil::Lower(http::HeaderValue(out.headers, "x-amz-meta-sha256"));
  return info;
}

std::optional<std::string> S3Client::Get(const context::Context& ctx, const std::string& key) {
  Call call("GET", key);
  io::StringWriter w;
  http::TransferOutcome out = Send(settings_, target_, *impl_, ctx, call, w, true);
  if (out.status == 404) return std::nullopt;
  return w.str();
}

void S3Client::Put(const context::Context& ctx, const std::string& key, const std::string& path,
                   const FileDigests& d, const std::string& content_type) {
  // A file of exactly 64 MiB still goes up in one request; one byte more takes the multipart path.
  if (d.size > kMultipartThreshold) {
    putMultipart(ctx, key, path, d, content_type);
    return;
  }
  SectionReader body(path, 0, d.size);
  Call call("PUT", key);
  // The metadata hash is what Head returns in a later run, and so what lets an unchanged file be
  // skipped.
  call.headers = {{"Content-MD5", d.md5_base64}, {"x-amz-meta-sha256", d.sha256_hex}};
  if (!content_type.empty()) call.headers.emplace_back("Content-Type", content_type);
  call.body = &body;
  // Taken from the digests passed in, so d must describe the bytes now at path.
  call.payload_sha256 = d.sha256_hex;
  io::DiscardWriter w;
  Send(settings_, target_, *impl_, ctx, call, w, false);
  ++uploads_;
  DS_LOG_DEBUG(logger, "uploaded {} ({} bytes)", target_.Name(key), d.size);
}

// Sends the text in one request whatever its length. Unlike Put, it stores no SHA-256 in the
// metadata and does not count as an upload.
void S3Client::PutText(const context::Context& ctx, const std::string& key,
                       const std::string& text) {
  const FileDigests d = TextDigests(text);
  io::StringReader body(text);
  Call call("PUT", key);
  call.body = &body;
  call.payload_sha256 = d.sha256_hex;
  call.headers = {{"Content-MD5", d.md5_base64}, {"Content-Type", "application/json"}};
  io::DiscardWriter w;
  Send(settings_, target_, *impl_, ctx, call, w, false);
}

void S3Client::Delete(const context::Context& ctx, const std::string& key) {
  Call call("DELETE", key);
  io::DiscardWriter w;
  // A 404 is accepted because the object being gone is the result wanted.
  Send(settings_, target_, *impl_, ctx, call, w, true);
  DS_LOG_DEBUG(logger, "deleted {}", target_.Name(key));
}

std::vector<UploadInfo> S3Client::ListUploads(const context::Context& ctx,
                                              const std::string& prefix) {
  std::vector<UploadInfo> all;
  std::string key_marker;
  // One key can have several unfinished uploads, so a page boundary is marked by key and upload id
  // together.
  std::string id_marker;
  while (true) {
    // Sorted: key-marker, prefix, upload-id-marker, uploads.
    std::string query;
    if (!key_marker.empty()) query += "key-marker=" + S3Escape(key_marker, false) + "&";
    query += "prefix=" + S3Escape(prefix, false) + "&";
    if (!id_marker.empty()) query += "upload-id-marker=" + S3Escape(id_marker, false) + "&";
    // The empty value is written out with its equals sign, as the canonical query of the signature
    // has it.
    query += "uploads=";
    Call call("GET", "", query);
    io::StringWriter w;
    Send(settings_, target_, *impl_, ctx, call, w, false);
    UploadsPage page = ParseUploadsPage(w.str());
    for (auto& u : page.uploads) all.push_back(std::move(u));
    if (!page.truncated) break;
    key_marker = page.next_key_marker;
    id_marker = page.next_upload_id_marker;
  }
  return all;
}

void S3Client::AbortUpload(const context::Context& ctx, const UploadInfo& upload) {
  Call call("DELETE", upload.key, "uploadId=" + S3Escape(upload.upload_id, false));
  io::DiscardWriter w;
  // A 404 is accepted: the store no longer knows the upload, so there is nothing left to give up.
  Send(settings_, target_, *impl_, ctx, call, w, true);
}

namespace {

// Returns what lies between the first open and the next close after it: with square brackets as
// marks, a[x]b gives x. A missing mark and an empty content both give an empty string.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  const std::size_t a = text.find(open);
  if (a == std::string::npos) return {};
  const std::size_t b = text.find(close, a + open.size());
  if (b == std::string::npos) return {};
  return text.substr(a + open.size(), b - a - open.size());
}

}  // namespace

void S3Client::putMultipart(const context::Context& ctx, const std::string& key,
                            const std::string& path, const FileDigests& d,
                            const std::string& content_type) {
  // Starts the upload. The object's metadata and content type have to be given here, because S3
  // does not take them with the parts or the completion.
  Call start("POST", key, "uploads=");
  start.headers = {{"x-amz-meta-sha256", d.sha256_hex}};
  if (!content_type.empty()) start.headers.emplace_back("Content-Type", content_type);
  io::StringWriter answer;
  Send(settings_, target_, *impl_, ctx, start, answer, false);
  const std::string upload_id = Between(answer.str(), "<UploadId>", "</UploadId>");
  // Thrown outside the try block, as without an id there is nothing to abort.
  if (upload_id.empty())
    throw Error("malformed answer of the store: a multipart upload without an id");
  const std::string id_query = "uploadId=" + S3Escape(upload_id, false);
  try {
    // Parts go up in parallel, each with its own checksums and retries.
    const auto parts = static_cast<std::size_t>((d.size + kPartSize - 1) / kPartSize);
    // Sized beforehand, so that each parallel part writes its own element and the vector never
    // grows meanwhile.
    std::vector<std::string> etags(parts);
    mirror::DispatchWork(ctx, static_cast<int>(std::min<std::size_t>(parts, kPartsInFlight)), parts,
                         [&](std::size_t i) {
                           const std::int64_t offset = static_cast<std::int64_t>(i) * kPartSize;
                           const std::int64_t length = std::min(kPartSize, d.size - offset);
                           // The digests of the whole file do not fit a part, so each section is
                           // read once for its own and again for the upload.
                           const FileDigests pd = ReadDigests(path, offset, length);
                           SectionReader body(path, offset, length);
                           // S3 counts parts from 1, while i starts at 0. partNumber precedes
                           // uploadId to keep the query sorted.
                           Call part("PUT", key, fmt::format("partNumber={}&{}", i + 1, id_query));
                           part.headers = {{"Content-MD5", pd.md5_base64}};
                           part.body = &body;
                           part.payload_sha256 = pd.sha256_hex;
                           io::DiscardWriter w;
                           http::TransferOutcome out =
                               Send(settings_, target_, *impl_, ctx, part, w, false);
                           etags[i] = http::HeaderValue(out.headers, "etag");
                           if (etags[i].empty()) {
                             throw Error("malformed answer of the store: a part without an ETag");
                           }
                         });
    // Checked before completing, since a cancelled run may have left parts without an ETag. Being
    // inside the try block, it also leads to the abort.
    ctx.ThrowIfCancelled();
    std::string parts_xml;
    // S3 wants the parts in ascending order; going by index gives that whatever order they
    // finished in.
    for (std::size_t i = 0; i < parts; ++i) {
      parts_xml +=
          fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1, etags[i]);
    }
    const std::string xml = "<CompleteMultipartUpload>" + parts_xml + "</CompleteMultipartUpload>";
    io::StringReader body(xml);
    Call done("POST", key, id_query);
    done.body = &body;
    done.payload_sha256 = TextDigests(xml).sha256_hex;
    done.headers = {{"Content-Type", "application/xml"}};
    io::StringWriter result;
    Send(settings_, target_, *impl_, ctx, done, result, false);
    // A completion can fail after its 200 status line: the error is in the body.
    if (result.str().find("<Error>") != std::string::npos) {
      const ErrorBody e = ParseErrorBody(result.str());
      // Raised after Send has returned, so the retrier does not repeat this completion.
      throw Error(fmt::format("POST {}: multipart upload failed ({}: {})", target_.Name(key),
                              e.code, e.message));
    }
  } catch (...) {
    // The parts of an upload that will never complete would be kept (and
    // billed) by the store: give them up now.
    try {
      // Uses the background context because ctx may be the cancelled one, and the abort would then
      // not be sent.
      AbortUpload(context::Context::Background(), {key, upload_id});
    } catch (const Error& e) {
      DS_LOG_WARNING(logger, "could not abort the multipart upload of {}: {}", target_.Name(key),
                     e.what());
    }
    // Passes on the original failure; a failed abort was only logged, and its upload is left to
    // the stale upload pass of a later publish.
    throw;
  }
  // Reached only after a successful completion, so a file counts as one upload however many parts
  // it had.
  ++uploads_;
  DS_LOG_DEBUG(logger, "uploaded {} in parts ({} bytes)", target_.Name(key), d.size);
}

}  // namespace depotsync::publish
