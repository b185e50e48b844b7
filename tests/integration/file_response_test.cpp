// The file response on the real HTTP/1.x engine: files in a temporary directory served through a
// loopback listener and checked on the wire, body bytes included.
#include "http/file_response.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/setting_defaults.hpp"
#include "net/http/http_date.hpp"
#include "net/server/servers.hpp"
#include "serving/engine_context.hpp"
#include "support/test_support.hpp"

namespace vorna::net {
namespace {

using namespace std::chrono_literals;
using test::HttpResponse;
using test::RawClient;

// Serves files and in-memory content through a real listener and checks status, header fields and
// body bytes as a client sees them. The fixture writes files with a fixed modification time, and a
// small handler turns words in the query into preset response headers before handing over to the
// file response. Many tests send several requests on one connection on purpose: a wrong length or
// stray body bytes in one answer would spoil the next. The tables and root path are set before the
// engine starts, because the handler reads them while serving.
constexpr std::int64_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr const char* kModifiedText = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr std::string_view kAsset = "body { color: black }\n";

// Bytes that differ at every offset, so a slice sent from the wrong place shows.
std::string patternBytes(std::size_t size, unsigned seed) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated. Each character
  // keeps the low byte of one generator draw.
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(generator());
  return out;
}

// The query names what the handler sets before the file response: a content type (also an
// empty one), a content encoding, an entity tag. Paths under /asset/ are in-memory content.
vorna::Awaitable<void> fileHandler(const SharedTables& shared, const std::string& root,
                                   ResponseWriter& w, Request& r) {
  // These are substring tests, so words can be combined: "encoding&type-set" sets both headers.
  const std::string& q = r.rawQuery;
  if (q.find("type-empty") != std::string::npos) w.header().set("Content-Type", "");
  if (q.find("type-set") != std::string::npos) w.header().set("Content-Type", "application/x-set");
  if (q.find("encoding") != std::string::npos) w.header().set("Content-Encoding", "gzip");
  if (q.find("etag") != std::string::npos) w.header().set("ETag", "\"v1\"");
  if (r.path.starts_with("/asset/")) {
    // Drops the seven characters of "/asset/", so "/asset/app.css" is passed on as the name
    // "app.css", whose extension then decides the content type.
    co_await serveContent(serving::errorPages(shared), w, r, r.path.substr(7), kAsset);
  } else {
    co_await serveFile(serving::errorPages(shared), w, r, root + r.path);
  }
}

class FileResponse : public ::testing::Test {
 protected:
  void SetUp() override {
    tables.settings.productName = "ZENVA Vorna";
    tables.responsePages[0] = "ZENVA Vorna\\n{VORNA_RESPONSE_CODE}";
    applyAllSettingDefaults(tables);
    // Set after the defaults are applied, so that these values are the ones in force.
    tables.maxUriBytes = 4096;
    tables.maxHeaderBytes = 8192;
    root = dir.path().string();
    // The handler captures the fixture and reads its root and tables on each request; TearDown
    // stops the engine before those members are destroyed.
    Handler handler = [this](ResponseWriter& w, Request& r) {
      return fileHandler(shared, root, w, r);
    };
    ConnStateHook hook = [](std::string_view, ConnState) { return true; };
    app = serving::engineContext(shared, hook);
    server = createHttpServer(app, engine, handler, 0);
    port = server->boundPort;
    ASSERT_NE(port, 0);
    engine.start();
  }
  void TearDown() override { engine.stop(); }

  // Writes a file with a fixed modification time.
  void addFile(const std::string& name, std::string_view content) {
    dir.writeFile(name, content);
    const std::string path = root + "/" + name;
    // The pair is access time, then modification time. Zero nanoseconds matter: HTTP dates have
    // whole seconds, and the tests compare for equality.
    timespec times[2] = {{kModified, 0}, {kModified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  RawClient connect() {
    RawClient c;
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and does not
    // compile in a function that has to return one.
    EXPECT_TRUE(c.connect(port));
    return c;
  }

  // Sends one request on `c` and reads its answer; `extra` holds whole header lines.
  HttpResponse ask(RawClient& c, std::string_view method, std::string_view target,
                   std::string_view extra = {}) {
    // No "Connection: close" is sent, so the connection stays open for further requests. Each line
    // in `extra` must bring its own line ending; the last one here adds the blank line that ends
    // the header.
    std::string request = std::string(method) + " " + std::string(target) +
                          " HTTP/1.1\r\nHost: a\r\n" + std::string(extra) + "\r\n";
    EXPECT_TRUE(c.send(request));
    // The reader must know about HEAD: its answer may state a Content-Length although no body
    // follows, and waiting for those bytes would run into the ten-second limit.
    std::optional<HttpResponse> r = test::parseResponse(c.readResponse(method == "HEAD", 10s));
    EXPECT_TRUE(r) << method << " " << target;
    // After a failed parse the caller gets an empty response, so its own checks fail instead of
    // dereferencing nothing.
    return r.value_or(HttpResponse{});
  }
  HttpResponse ask(std::string_view method, std::string_view target, std::string_view extra = {}) {
    RawClient c = connect();
    return ask(c, method, target, extra);
  }

  test::TempDir dir;
  std::string root;
  SharedTables shared;
  Tables& tables = test::unguarded(shared);
  EngineContext app;
  Engine engine{2};
  // Declared after the engine, context and tables, and so destroyed before them.
  std::unique_ptr<ServerRecord> server;
  std::uint16_t port = 0;
};

// Several megabytes through sendfile(2), byte for byte, on a connection that stays usable; HEAD
// gets the same header fields and no body.
TEST_F(FileResponse, LargeFileWholeAndHead) {
  // 4,194,311 bytes: the seven extra bytes keep the size off a block boundary, so the last piece
  // is a partial one.
  const std::string content = patternBytes(4 * 1024 * 1024 + 7, 1);
  addFile("big.bin", content);
  RawClient c = connect();
  // The second round reuses the connection, so it also checks that the first body ended exactly
  // where its Content-Length said.
  for (int round = 0; round < 2; ++round) {
    HttpResponse r = ask(c, "GET", "/big.bin");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-length"], std::to_string(content.size()));
    EXPECT_EQ(r.headers["accept-ranges"], "bytes");
    EXPECT_EQ(r.headers["last-modified"], kModifiedText);
    EXPECT_EQ(r.headers["content-type"],
              "application/octet-stream");  // from /etc/mime.types or sniffed
    EXPECT_EQ(r.headers.count("content-range"), 0u);
    // The size is asserted first, and the contents are compared inside EXPECT_TRUE so that a
    // mismatch does not print megabytes of binary data.
    ASSERT_EQ(r.body.size(), content.size());
    EXPECT_TRUE(r.body == content);
  }
  HttpResponse head = ask(c, "HEAD", "/big.bin");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], std::to_string(content.size()));
  EXPECT_EQ(head.headers["last-modified"], kModifiedText);
  EXPECT_EQ(head.body, "");
  // Nothing of a body followed the HEAD answer: the next answer parses cleanly.
  HttpResponse after = ask(c, "GET", "/big.bin", "Range: bytes=0-3\r\n");
  EXPECT_EQ(after.status, 206);
  EXPECT_EQ(after.body, content.substr(0, 4));
}

// A Content-Encoding set by the handler suppresses Content-Length; the body then goes out
// chunked, copied in bounded pieces.
TEST_F(FileResponse, ContentEncodingSuppressesLength) {
  const std::string content = patternBytes(300 * 1024 + 3, 2);
  addFile("data.bin", content);
  RawClient c = connect();
  // The file is not really compressed; the handler just sets the header. The body can therefore be
  // compared with the plain content once the chunk framing has been removed.
  HttpResponse r = ask(c, "GET", "/data.bin?encoding");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.count("content-length"), 0u);
  EXPECT_EQ(r.headers["content-encoding"], "gzip");
  EXPECT_EQ(r.headers["transfer-encoding"], "chunked");
  EXPECT_TRUE(r.body == content);
  HttpResponse head = ask(c, "HEAD", "/data.bin?encoding");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.count("content-length"), 0u);
  // A suffix range asks for the last two bytes. Without the preset encoding the range applies
  // again, and a correct answer shows that the chunked body and the HEAD answer left nothing
  // behind on the connection.
  EXPECT_EQ(ask(c, "GET", "/data.bin", "Range: bytes=-2\r\n").body,
            content.substr(content.size() - 2));
}

TEST_F(FileResponse, SingleRanges) {
  const std::string content = patternBytes(10000, 3);
  addFile("r.bin", content);
  struct Case {
    const char* range;
    std::int64_t first;
    std::int64_t length;
  };
  // With 10000 bytes, "-25" starts at 10000 - 25 = 9975, and "5000-999999" is cut to the last
  // byte, 9999, which leaves 5000 bytes.
  const std::vector<Case> cases = {
      {"bytes=0-0", 0, 1},
      {"bytes=100-1099", 100, 1000},
      {"bytes=9990-", 9990, 10},
      {"bytes=-25", 9975, 25},
      {"bytes=5000-999999", 5000, 5000},
      {"bytes=20000-,10-19", 10, 10},  // the range past the end is dropped
  };
  RawClient c = connect();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.range);
    HttpResponse r = ask(c, "GET", "/r.bin", std::string("Range: ") + k.range + "\r\n");
    EXPECT_EQ(r.status, 206);
    // The last position in Content-Range is inclusive: first 100 and length 1000 give "bytes
    // 100-1099/10000".
    EXPECT_EQ(r.headers["content-range"], "bytes " + std::to_string(k.first) + "-" +
                                              std::to_string(k.first + k.length - 1) + "/10000");
    EXPECT_EQ(r.headers["content-length"], std::to_string(k.length));
    EXPECT_EQ(r.headers["accept-ranges"], "bytes");
    EXPECT_TRUE(r.body == content.substr(k.first, k.length));
  }
  // Ignored ranges give the whole file: broken syntax, another unit, overlapping ranges adding
  // up past the size, any method but GET and HEAD.
  for (const char* range : {"bytes=x-1", "lines=0-1", "bytes=0-9999,0-9999"}) {
    SCOPED_TRACE(range);
    HttpResponse r = ask(c, "GET", "/r.bin", std::string("Range: ") + range + "\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.count("content-range"), 0u);
    EXPECT_TRUE(r.body == content);
  }
  // The explicit zero length tells the server that the POST has no body to wait for before the
  // next request.
  HttpResponse post = ask(c, "POST", "/r.bin", "Content-Length: 0\r\nRange: bytes=0-1\r\n");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body.size(), content.size());
}

// Several ranges: multipart/byteranges with a fresh boundary, parts streamed from the file in
// the order asked, and a Content-Length that matches the body exactly (the connection serves
// the next request).
TEST_F(FileResponse, MultipleRangesAsByteranges) {
  const std::string content = patternBytes(50000, 4);
  addFile("page.html", content);
  RawClient c = connect();
  std::string previousBoundary;
  // Two rounds are needed to see that the boundary changes; in the first, the previous one is
  // still empty.
  for (int round = 0; round < 2; ++round) {
    // The space after the comma is deliberate and must be accepted. The suffix "-3" becomes
    // 49997-49999 of the 50000 bytes.
    HttpResponse r = ask(c, "GET", "/page.html", "Range: bytes=40000-40009, 5-5,-3\r\n");
    ASSERT_EQ(r.status, 206);
    const std::string prefix = "multipart/byteranges; boundary=";
    const std::string& type = r.headers["content-type"];
    // Asserted, because the boundary is cut out of the value by the length of this prefix.
    ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
    const std::string boundary = type.substr(prefix.size());
    EXPECT_GE(boundary.size(), 16u);
    EXPECT_NE(boundary, previousBoundary);
    previousBoundary = boundary;
    EXPECT_EQ(r.headers.count("content-range"), 0u);

    // A part starts with its delimiter and has no line break in front, as the body begins directly
    // with "--". The line breaks between parts are added when the parts are joined, and they count
    // towards Content-Length.
    auto part = [&](std::int64_t first, std::int64_t last) {
      return "--" + boundary +
             "\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Range: bytes " +
             std::to_string(first) + "-" + std::to_string(last) + "/50000\r\n\r\n" +
             content.substr(first, last - first + 1);
    };
    const std::string expected = part(40000, 40009) + "\r\n" + part(5, 5) + "\r\n" +
                                 part(49997, 49999) + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(r.headers["content-length"], std::to_string(expected.size()));
    EXPECT_TRUE(r.body == expected);
  }
  HttpResponse head = ask(c, "HEAD", "/page.html", "Range: bytes=0-1,3-4\r\n");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.headers["content-type"].rfind("multipart/byteranges; boundary=", 0), 0u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(ask(c, "GET", "/page.html", "Range: bytes=1-2\r\n").body, content.substr(1, 2));
}

TEST_F(FileResponse, UnsatisfiableRanges) {
  addFile("ten.txt", "0123456789");
  addFile("empty.txt", "");
  struct Case {
    const char* path;
    const char* range;
    const char* contentRange;
  };
  const std::vector<Case> cases = {
      {"/ten.txt", "bytes=10-", "bytes */10"},
      {"/ten.txt", "bytes=-0,20-30", "bytes */10"},
      {"/empty.txt", "bytes=0-", "bytes */0"},
  };
  RawClient c = connect();
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.path) + " " + k.range);
    HttpResponse r = ask(c, "GET", k.path, std::string("Range: ") + k.range + "\r\n");
    EXPECT_EQ(r.status, 416);
    EXPECT_EQ(r.headers["content-range"], k.contentRange);
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=UTF-8");
    EXPECT_EQ(r.body, "ZENVA Vorna\n416\n");  // the operator's page
  }
  // Without a Range header, an empty file is an ordinary 200 with length 0.
  HttpResponse empty = ask(c, "GET", "/empty.txt");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers["content-length"], "0");
  EXPECT_EQ(empty.body, "");
}

TEST_F(FileResponse, ConditionalRequests) {
  addFile("c.txt", "conditional body");
  // One second either side of the file's time, the smallest step an HTTP date can express.
  const std::string before = httpDate(kModified - 1);
  const std::string after = httpDate(kModified + 1);
  struct Case {
    const char* name;
    std::string method;
    std::string query;
    std::string headers;
    int status;
    std::string body;
  };
  // A star matches any existing file even without a tag: If-None-Match then gives 304 on GET but
  // 412 on POST. If-None-Match accepts the weak form W/"v1" for the tag "v1". If-Range wants the
  // exact date, so even a later one drops the range and the whole 16-byte body is sent with 200.
  const std::vector<Case> cases = {
      {"modified since, same date", "GET", "", "If-Modified-Since: " + std::string(kModifiedText),
       304, ""},
      {"modified since, later date", "HEAD", "", "If-Modified-Since: " + after, 304, ""},
      {"modified since, earlier date", "GET", "", "If-Modified-Since: " + before, 200,
       "conditional body"},
      {"none-match star", "GET", "", "If-None-Match: *", 304, ""},
      {"none-match star on POST", "POST", "", "Content-Length: 0\r\nIf-None-Match: *", 412, ""},
      {"none-match hit on the handler's tag", "GET", "?etag", "If-None-Match: W/\"v1\"", 304, ""},
      {"if-match without a tag", "GET", "", "If-Match: \"v1\"", 412, ""},
      {"if-match star", "GET", "", "If-Match: *", 200, "conditional body"},
      {"if-match on the handler's tag", "GET", "?etag", "If-Match: \"v1\"", 200,
       "conditional body"},
      {"unmodified since earlier", "GET", "", "If-Unmodified-Since: " + before, 412, ""},
      {"unmodified since same", "GET", "", "If-Unmodified-Since: " + std::string(kModifiedText),
       200, "conditional body"},
      {"if-range exact date", "GET", "",
       "Range: bytes=0-3\r\nIf-Range: " + std::string(kModifiedText), 206, "cond"},
      {"if-range other date", "GET", "", "Range: bytes=0-3\r\nIf-Range: " + after, 200,
       "conditional body"},
      {"if-range tag without one", "GET", "", "Range: bytes=0-3\r\nIf-Range: \"v1\"", 200,
       "conditional body"},
      {"if-range on the handler's tag", "GET", "?etag", "Range: bytes=0-3\r\nIf-Range: \"v1\"", 206,
       "cond"},
  };
  RawClient c = connect();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The case headers lack their final line ending, which is added here; a case with two headers
    // brings the one between them itself.
    HttpResponse r = ask(c, k.method, "/c.txt" + k.query, k.headers + "\r\n");
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.body);
    if (r.status == 304) {
      // Not modified: the validator stays, the representation's metadata goes.
      EXPECT_EQ(r.headers.count("content-type"), 0u);
      EXPECT_EQ(r.headers.count("content-length"), 0u);
      if (k.query == "?etag") {
        EXPECT_EQ(r.headers["etag"], "\"v1\"");
      } else {
        EXPECT_EQ(r.headers["last-modified"], kModifiedText);
      }
    }
  }
  // Type and coding set by the handler go too.
  HttpResponse encoded = ask(c, "GET", "/c.txt?encoding&type-set", "If-None-Match: *\r\n");
  EXPECT_EQ(encoded.status, 304);
  EXPECT_EQ(encoded.headers.count("content-encoding"), 0u);
  EXPECT_EQ(encoded.headers.count("content-type"), 0u);
}

// Every refusal goes through the operator's error pages.
TEST_F(FileResponse, RefusalsAndRedirects) {
  addFile("a..b.txt", "dots inside a name");
  addFile("file.txt", "x");
  addFile("sub/keep.txt", "k");
  // The link points to itself, so resolving it fails with an error other than "not found", hence
  // 500 and not 404.
  ASSERT_EQ(::symlink("loop", (root + "/loop").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
  // server still has to answer, or the read in ask would time out.
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);
  struct Case {
    std::string target;
    int status;
  };
  // Dot-dot elements are judged after percent-decoding: "%2E%2E" is ".." and "%5C" a backslash.
  // The 300-character name is longer than the 255 bytes common file systems allow, which counts as
  // a server error and not as a missing file.
  const std::vector<Case> cases = {
      {"/missing.txt", 404},
      {"/file.txt/inside", 404},  // a file used as a directory
      {"/sub", 500},              // a directory is not a file
      {"/fifo", 500},
      {"/loop", 500},
      {"/" + std::string(300, 'n') + ".txt", 500},  // a name the file system refuses
      {"/sub/%2E%2E/file.txt", 400},
      {"/..", 400},
      {"/sub/..%5Cfile.txt", 400},  // a backslash separates elements too
      {"/sub\\..", 400},
  };
  RawClient c = connect();
  for (const Case& k : cases) {
    // Cut to 40 characters so that the very long name does not flood the failure output.
    SCOPED_TRACE(k.target.substr(0, 40));
    HttpResponse r = ask(c, "GET", k.target);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, "ZENVA Vorna\n" + std::to_string(k.status) + "\n");
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
  }
  // Two dots within a name are no parent reference, so this file is served.
  EXPECT_EQ(ask(c, "GET", "/a..b.txt").body, "dots inside a name");

  struct Redirect {
    const char* target;
    const char* location;
  };
  // The redirect is relative and keeps a non-empty query; a bare "?" disappears.
  // "/missing/index.html" redirects although there is no such directory, so the path alone
  // decides, before any file is looked up.
  const std::vector<Redirect> redirects = {
      {"/index.html", "./"},
      {"/sub/index.html?a=1&b", "./?a=1&b"},
      {"/sub/%69ndex.html", "./"},  // the decoded path decides
      {"/missing/index.html?", "./"},
  };
  for (const Redirect& k : redirects) {
    SCOPED_TRACE(k.target);
    HttpResponse r = ask(c, "GET", k.target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.headers["location"], k.location);
  }
  // The name merely ends in "index.html"; the redirect needs it to be the whole last path element.
  EXPECT_EQ(ask(c, "GET", "/sub/xindex.html").status, 404);
}

TEST_F(FileResponse, UnreadableFileIsForbidden) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not deny root";
  addFile("secret.txt", "s");
  // With no permission bits left, opening the file fails for an ordinary user, which is answered
  // 403 and not 404.
  ASSERT_EQ(::chmod((root + "/secret.txt").c_str(), 0), 0);
  HttpResponse r = ask("GET", "/secret.txt");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "ZENVA Vorna\n403\n");
}

TEST_F(FileResponse, ContentTypes) {
  // The upper-case extension must find the same type as "css".
  addFile("style.CSS", "p {}");
  // The leading newline and space must not hide the HTML marker. The control byte stands at offset
  // 621, far behind the text that decides the type.
  addFile("page.unknownext", "\n <!DOCTYPE html><p>x" + std::string(600, ' ') + "\x01");
  // The length is given explicitly because the first byte is zero; built from a plain C string,
  // the content would be empty.
  addFile("blob", std::string("\x00\x01\x02\x03", 4));
  addFile("text", "plain words only");
  struct Case {
    const char* target;
    const char* type;
  };
  const std::vector<Case> cases = {
      {"/style.CSS", "text/css; charset=UTF-8"},
      {"/page.unknownext", "text/html; charset=UTF-8"},  // sniffed from the first bytes
      {"/blob", "application/octet-stream"},
      {"/text", "text/plain; charset=UTF-8"},
      {"/blob?type-set", "application/x-set"},  // the handler's type is kept
      {"/asset/app.css", "text/css; charset=UTF-8"},
      {"/asset/noextension", "text/plain; charset=UTF-8"},
  };
  RawClient c = connect();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    HttpResponse r = ask(c, "GET", k.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], k.type);
  }
  // An empty type set by the handler is sent as it is, not replaced and not sniffed.
  RawClient raw = connect();
  // Read as raw text, because looking up a header in the parsed map gives an empty string both for
  // an empty value and for a missing field.
  raw.send("GET /style.CSS?type-empty HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string wire = raw.readResponse();
  EXPECT_NE(wire.find("\r\nContent-Type: \r\n"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("text/css"), std::string::npos) << wire;
}

// In-memory content has no modification time: no Last-Modified, date conditions do not apply,
// ranges do.
TEST_F(FileResponse, InMemoryContent) {
  RawClient c = connect();
  // If a modification time were compared, any present-day value would lie before this date and the
  // answer would be 304.
  HttpResponse r = ask(c, "GET", "/asset/app.css",
                       "If-Modified-Since: " + httpDate(4102444800) + "\r\n");  // year 2100
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.count("last-modified"), 0u);
  EXPECT_EQ(r.headers["content-length"], std::to_string(kAsset.size()));
  EXPECT_EQ(r.headers["accept-ranges"], "bytes");
  EXPECT_EQ(r.body, kAsset);

  // Of the 22 bytes, 0-3 are "body" and the last two, 20-21, are the closing brace and the
  // newline.
  HttpResponse part = ask(c, "GET", "/asset/app.css", "Range: bytes=0-3,-2\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_NE(part.body.find("\r\nContent-Range: bytes 0-3/22\r\n\r\nbody\r\n--"), std::string::npos)
      << part.body;
  EXPECT_NE(part.body.find("\r\nContent-Range: bytes 20-21/22\r\n\r\n}\n\r\n--"),
            std::string::npos);
  EXPECT_EQ(part.headers["content-length"], std::to_string(part.body.size()));

  // The opposite check: any real modification time would be later than the epoch and give 412.
  EXPECT_EQ(ask(c, "GET", "/asset/app.css", "If-Unmodified-Since: " + httpDate(0) + "\r\n").status,
            200);
  // The star needs neither a tag nor a date, so this condition still applies to in-memory content.
  EXPECT_EQ(ask(c, "GET", "/asset/app.css", "If-None-Match: *\r\n").status, 304);
  EXPECT_EQ(ask(c, "HEAD", "/asset/app.css").body, "");
}

}  // namespace
}  // namespace vorna::net
