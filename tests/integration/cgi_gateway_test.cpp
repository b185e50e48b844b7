// The preprocessor gateway on the real HTTP/1.x engine: small shell programs stand for
// preprocessors, one for each way a program can behave or fail, and php-cgi when installed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/setting_defaults.hpp"
#include "net/server/servers.hpp"
#include "serving/cgi/cgi_handler.hpp"
#include "serving/engine_context.hpp"
#include "support/test_support.hpp"

namespace vorna::serving {
namespace {

using namespace std::chrono_literals;
using test::HttpResponse;
using test::RawClient;

// Collects what is written to standard error (the gateway's log and the programs' own).
class CaptureStderr {
 public:
  CaptureStderr() {
    char name[] = "/tmp/vorna-stderr-XXXXXX";
    int fd = ::mkstemp(name);
    path_ = name;
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CaptureStderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::unlink(path_.c_str());
  }
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int saved_ = -1;
  std::string path_;
};

// The text of /proc/PID/stat, or "" once the process is gone: a process that ends while its
// file is read makes the read fail (ESRCH), which the file buffer reports by throwing.
std::string procStat(const std::filesystem::path& path) {
  std::ifstream in(path);
  try {
    return std::string((std::istreambuf_iterator<char>(in)), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// Processes whose parent is this test process, zombies included.
int childCount() {
  int count = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = procStat(entry.path() / "stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state, ppid;
    fields >> state >> ppid;
    if (ppid == self) ++count;
  }
  return count;
}

int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// True once process `pid` has ended (a zombie not yet reaped by its new parent counts).
bool processGone(int pid) {
  const std::string stat = procStat("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 20000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The handler stands for content serving: "/name" runs program bin/name (or the program named
// by X-Program) for the file site/@/name, with X-Extra as the rewrite rule's extra query. Like
// a host's extra headers, X-Site is set before the gateway runs.
vorna::Awaitable<void> gatewayHandler(ProgramSlots& slots, const SharedTables& shared,
                                      const std::string& base, net::ResponseWriter& w,
                                      net::Request& r) {
  std::string program =
      r.headers.has("X-Program") ? std::string(r.headers.get("X-Program")) : base + "bin" + r.path;
  std::string extra(r.headers.get("X-Extra"));
  w.header().set("X-Site", "from-host");
  vorna::Awaitable<void> run =
      dynamic(slots, shared, base + "site/@", r.path, extra, program, w, r);
  co_await std::move(run);
}

class CgiGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // as the server's main does
    ::setenv("VORNA_TEST_SECRET", "leaked", 1);
    tables.settings.productName = "ZENVA Vorna";
    tables.responsePages[0] = "ZENVA Vorna\\n{VORNA_RESPONSE_CODE}";
    applyAllSettingDefaults(tables);
    tables.maxUriBytes = 4096;
    tables.maxHeaderBytes = 8192;
    base = dir.dir();
    net::Handler handler = [this](net::ResponseWriter& w, net::Request& r) {
      return gatewayHandler(*slots, shared, base, w, r);
    };
    net::ConnStateHook hook = [](std::string_view, net::ConnState) { return true; };
    app = engineContext(shared, hook);
    server = net::createHttpServer(app, engine, handler, 0);
    port = server->boundPort;
    ASSERT_NE(port, 0);
    engine.start();
  }
  void TearDown() override {
    engine.stop();
    ::unsetenv("VORNA_TEST_SECRET");
  }

  void program(const std::string& name, const std::string& body, mode_t mode = 0755) {
    dir.writeFile("bin/" + name, "#!/bin/sh\n" + body);
    ::chmod((base + "bin/" + name).c_str(), mode);
  }

  std::string exchange(const std::string& request) {
    RawClient c;
    EXPECT_TRUE(c.connect(port));
    c.send(request);
    return c.readUntilClose(10000ms);
  }
  HttpResponse get(const std::string& target, const std::string& headers = "") {
    std::string raw = exchange("GET " + target + " HTTP/1.1\r\nHost: example.com\r\n" + headers +
                               "Connection: close\r\n\r\n");
    auto parsed = test::parseResponse(raw);
    EXPECT_TRUE(parsed) << raw;
    return parsed.value_or(HttpResponse{});
  }
  // A program that writes `head` (may be empty), starts a child that sleeps, and waits for
  // it; both write their process ids to bin/<name>.pid and bin/<name>.child.
  void hangingProgram(const std::string& name, const std::string& head = "") {
    program(name, (head.empty() ? "" : "printf '" + head + "'\n") + "echo $$ > " + name +
                      ".pid\nsleep 600 &\necho $! > " + name + ".child\nwait\n");
  }
  // The ids the hanging program `name` wrote, once both are there.
  std::vector<int> hangingIds(const std::string& name) {
    std::vector<int> ids;
    eventually([&] {
      ids.clear();
      for (const char* suffix : {".pid", ".child"}) {
        std::ifstream in(base + "bin/" + name + suffix);
        int id = 0;
        if (in >> id) ids.push_back(id);
      }
      return ids.size() == 2;
    });
    return ids;
  }
  static bool allGone(const std::vector<int>& ids) {
    return std::all_of(ids.begin(), ids.end(), processGone);
  }

  // The gateway's log lines so far (programs' own stderr lines left out).
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    std::istringstream in(log.text());
    for (std::string line; std::getline(in, line);) {
      // "YYYY/MM/DD HH:MM:SS " then the text.
      if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':' &&
          line.compare(20, 5, "cgi: ") == 0) {
        out.push_back(line.substr(20));
      }
    }
    return out;
  }

  CaptureStderr log;
  ProgramSlots defaultSlots;
  ProgramSlots* slots = &defaultSlots;  // a test may hand the gateway narrower bounds
  test::TempDir dir;
  std::string base;
  SharedTables shared;
  Tables& tables = test::unguarded(shared);
  net::EngineContext app;
  net::Engine engine{2};
  std::unique_ptr<net::ServerRecord> server;
  std::uint16_t port = 0;
};

TEST_F(CgiGateway, EnvironmentWorkingDirectoryAndArguments) {
  program("env",
          "printf 'Content-Type: text/plain\\n\\n'\n"
          "echo \"argc=$# arg0=$0 pwd=$(pwd)\"\n"
          "env\n");
  HttpResponse res = get("/env?a=1",
                         "X-Extra: route=x\r\nCookie: c=1\r\nCookie: d=2\r\n"
                         "Proxy: http://evil\r\nX-Api-Key: k\r\n");
  ASSERT_EQ(res.status, 200);
  // Started by its file name from its own directory, with no arguments.
  EXPECT_TRUE(res.body.starts_with("argc=0 arg0=env pwd=" + dir.path().string() + "/bin\n"))
      << res.body;
  const std::string root = base + "site/@";
  for (const std::string& want : std::vector<std::string>{
           "QUERY_STRING=a=1&route=x", "SCRIPT_FILENAME=" + root + "/env", "SCRIPT_NAME=" + root,
           "DOCUMENT_ROOT=" + root, "REQUEST_URI=/env?a=1", "SERVER_PORT=80",
           "REMOTE_ADDR=127.0.0.1", "HTTP_COOKIE=c=1; d=2", "HTTP_X_API_KEY=k",
           "REDIRECT_STATUS=CGI", "SERVER_PROTOCOL=HTTP/1.1", "GATEWAY_INTERFACE=CGI/1.1"}) {
    EXPECT_NE(res.body.find("\n" + want + "\n"), std::string::npos) << want << "\n" << res.body;
  }
  EXPECT_EQ(res.body.find("VORNA_TEST_SECRET"), std::string::npos);
  EXPECT_EQ(res.body.find("HTTP_PROXY"), std::string::npos);
  // Only the final QUERY_STRING and SCRIPT_FILENAME reach the program.
  EXPECT_EQ(res.body.find("QUERY_STRING="), res.body.rfind("QUERY_STRING="));
  EXPECT_EQ(res.body.find("SCRIPT_FILENAME="), res.body.rfind("SCRIPT_FILENAME="));
  EXPECT_TRUE(logLines().empty());
}

TEST_F(CgiGateway, OutputHeadersBecomeTheAnswer) {
  program("redirect", "printf 'Location: /login\\n\\n'\n");
  program("notfound",
          "printf 'Status: 404 Not Found\\r\\nContent-Type: text/plain\\r\\n\\r\\ngone'\n");
  program("plain", "printf 'Content-Type: text/html\\nX-Site: from-program\\n\\n<p>hi</p>'\n");
  // Framing fields of the program's own are dropped: the server frames the answer.
  program("framing",
          "printf 'Content-Type: text/plain\\nTransfer-Encoding: chunked\\nConnection: "
          "keep-alive, X-Secret\\nKeep-Alive: timeout=999\\nUpgrade: h2c\\nTrailer: X\\n\\n"
          "plain body'\n");

  HttpResponse res = get("/redirect");
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.headers["location"], "/login");

  res = get("/notfound");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "gone");

  res = get("/plain");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers["content-type"], "text/html");
  EXPECT_EQ(res.body, "<p>hi</p>");
  // A name set by content serving and by the program carries both values.
  EXPECT_NE(res.head.find("X-Site: from-host\r\n"), std::string::npos) << res.head;
  EXPECT_NE(res.head.find("X-Site: from-program\r\n"), std::string::npos) << res.head;

  res = get("/framing");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "plain body");
  for (const char* field : {"keep-alive", "upgrade", "trailer"}) {
    EXPECT_EQ(res.headers.count(field), 0u) << field << "\n" << res.head;
  }
  // The engine may frame the answer chunked itself; the program's own field never adds to it.
  std::size_t framing = 0;
  for (std::size_t at = res.head.find("Transfer-Encoding:"); at != std::string::npos;
       at = res.head.find("Transfer-Encoding:", at + 1)) {
    ++framing;
  }
  EXPECT_LE(framing, 1u) << res.head;
  EXPECT_EQ(res.head.find("X-Secret"), std::string::npos) << res.head;
  EXPECT_TRUE(logLines().empty());
}

// Every row of the failure table that a program can cause, each with its answer and log.
TEST_F(CgiGateway, FailingProgramsGetTheirAnswerAndLogLine) {
  struct Case {
    std::string name, script;
    int status;
    std::vector<std::string> log;
  };
  const std::string longLine = "X: " + std::string(1021, 'a');  // 1025 bytes with its LF
  const std::string longestLine = "X: " + std::string(1020, 'a');
  const Case cases[] = {
      {"nothing", "exit 0\n", 500, {"cgi: no headers"}},
      {"noheaders",
       "echo 'hello world'\n",
       500,
       {"cgi: bogus header line: hello world", "cgi: no headers"}},
      {"noblank", "printf 'Content-Type: text/html\\n'\n", 500, {"cgi: no headers"}},
      {"garbage",
       "printf 'Bad Name: x\\n\\n'\n",
       500,
       {"cgi: invalid header name: \"Bad Name\"", "cgi: missing required Content-Type in headers"}},
      {"long",
       "printf '" + longLine + "\\nContent-Type: text/html\\n\\nbody'\n",
       500,
       {"cgi: long header line from subprocess."}},
      {"longest", "printf '" + longestLine + "\\nContent-Type: text/html\\n\\nbody'\n", 200, {}},
      {"short",
       "printf 'Status: 20\\nContent-Type: text/html\\n\\nbody'\n",
       200,
       {"cgi: bogus status (short): \"20\""}},
      {"zero",
       "printf 'Status: 099\\nContent-Type: text/html\\n\\nbody'\n",
       200,
       {"cgi: bogus status: \"099\"", "cgi: line was \"Status: 099\""}},
      {"plus",
       "printf 'Status: +12\\nContent-Type: text/html\\n\\nbody'\n",
       200,
       {"cgi: bogus status: \"+12\"", "cgi: line was \"Status: +12\""}},
      {"interim",
       "printf 'Status: 103 Early Hints\\nContent-Type: text/html\\n\\nbody'\n",
       502,
       {"cgi: interim status as the final answer: 103"}},
  };
  for (const Case& c : cases) program(c.name, c.script);
  for (const Case& c : cases) {
    std::size_t before = logLines().size();
    HttpResponse res = get("/" + c.name);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.status == 200 && c.log.empty() ? "body" : "") << c.name;
    EXPECT_EQ(res.headers["x-site"], "from-host") << c.name;
    std::vector<std::string> lines = logLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()), c.log) << c.name;
  }
}

TEST_F(CgiGateway, StartFailureAndChunkedBodyAreRefused) {
  program("notexec", "printf 'Content-Type: text/plain\\n\\nran'\n", 0644);
  HttpResponse res = get("/notexec");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "ZENVA Vorna\n500\n");

  program("cat", "printf 'Content-Type: text/plain\\n\\n'\ncat\n");
  std::string raw = exchange(
      "POST /cat HTTP/1.1\r\nHost: example.com\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  auto refused = test::parseResponse(raw);
  ASSERT_TRUE(refused) << raw;
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "Chunked request bodies are not supported by CGI.");
  EXPECT_TRUE(logLines().empty());
}

TEST_F(CgiGateway, PostBodyReachesStandardInputWhileOutputFlows) {
  // The program answers a line before it reads its input, and the body is larger than a pipe
  // holds, so input and output must move together.
  program("echo",
          "printf 'Content-Type: text/plain\\n\\nlength=%s\\n' \"$CONTENT_LENGTH\"\n"
          "head -c 100000 /dev/zero | tr '\\0' o\ncat\n");
  const std::string body(200000, 'x');
  std::string raw = exchange("POST /echo HTTP/1.1\r\nHost: example.com\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  auto res = test::parseResponse(raw);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "length=200000\n" + std::string(100000, 'o') + body);

  // Without a body the program reads an empty input.
  program("count", "printf 'Content-Type: text/plain\\n\\n'\nwc -c\n");
  EXPECT_EQ(get("/count").body, "0\n");
}

TEST_F(CgiGateway, BodyIsStreamedAsTheProgramWritesIt) {
  program("stream",
          "printf 'Content-Type: text/plain\\n\\nfirst\\n'\n"
          "while [ ! -f go ]; do sleep 0.01; done\n"
          "printf 'second\\n'\n");
  RawClient c;
  ASSERT_TRUE(c.connect(port));
  c.send("GET /stream HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n");
  std::string seen;
  ASSERT_TRUE(eventually([&] {
    seen += c.readUntilClose(20ms);
    return seen.find("first\n") != std::string::npos;
  }));
  EXPECT_EQ(seen.find("second"), std::string::npos);
  dir.writeFile("bin/go", "");
  seen += c.readUntilClose(5000ms);
  auto res = test::parseResponse(seen);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "first\nsecond\n");
}

TEST_F(CgiGateway, HugeBodyAndClientThatLeaves) {
  program("huge",
          "printf 'Content-Type: application/octet-stream\\n\\n'\nhead -c 8388608 /dev/zero\n");
  HttpResponse res = get("/huge");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body.size(), 8388608u);

  // An endless body: the client reads a little and goes; the copy fails and the program dies.
  program("endless", "printf 'Content-Type: text/plain\\n\\n'\nexec yes\n");
  {
    RawClient c;
    ASSERT_TRUE(c.connect(port));
    c.send("GET /endless HTTP/1.1\r\nHost: example.com\r\n\r\n");
    std::string some;
    ASSERT_TRUE(eventually([&] {
      some += c.readUntilClose(20ms);
      return some.size() > 100000;
    }));
  }
  ASSERT_TRUE(eventually([&] {
    for (const std::string& line : logLines()) {
      if (line.starts_with("cgi: copy error: ")) return true;
    }
    return false;
  }));
  EXPECT_TRUE(eventually([] { return childCount() == 0; }));
}

// An answer that can carry no body ends the program at once, however much it would print.
TEST_F(CgiGateway, BodilessAnswersEndTheProgram) {
  program("endless-get", "printf 'Content-Type: text/plain\\n\\n'\nexec yes\n");
  program("endless-204", "printf 'Status: 204 No Content\\n\\n'\nexec yes\n");
  struct Case {
    const char* request;
    int status;
  };
  for (const Case& c : {Case{"HEAD /endless-get", 200}, Case{"GET /endless-204", 204}}) {
    RawClient client;
    ASSERT_TRUE(client.connect(port));
    client.send(std::string(c.request) +
                " HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n");
    bool closed = false;
    const std::string raw = client.readUntilClose(3000ms, &closed);
    EXPECT_TRUE(closed) << c.request;
    auto res = test::parseResponse(raw);
    ASSERT_TRUE(res) << c.request;
    EXPECT_EQ(res->status, c.status) << c.request;
    EXPECT_EQ(res->body, "") << c.request;
  }
  EXPECT_TRUE(eventually([] { return childCount() == 0; }));
}

// The program closes its output and lives on: the answer waits for it without holding up other
// requests, and ends once the program is gone.
TEST_F(CgiGateway, ProgramThatDoesNotExitHoldsOnlyItsOwnRequest) {
  program("linger",
          "printf 'Content-Type: text/plain\\n\\ndone\\n'\n"
          "exec >&-\necho $$ > lingering.pid\nexec sleep 600\n");
  program("quick", "printf 'Content-Type: text/plain\\n\\nquick'\n");
  RawClient c;
  ASSERT_TRUE(c.connect(port));
  c.send("GET /linger HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n");
  std::string seen;
  ASSERT_TRUE(eventually([&] {
    seen += c.readUntilClose(20ms);
    return seen.find("done\n") != std::string::npos;
  }));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(get("/quick").body, "quick");

  std::string pidText;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(base + "bin/lingering.pid");
    return static_cast<bool>(std::getline(in, pidText));
  }));
  EXPECT_EQ(childCount(), 1);
  bool closed = false;
  seen += c.readUntilClose(50ms, &closed);
  EXPECT_FALSE(closed);  // the answer is not complete while the program lives
  ::kill(std::stoi(pidText), SIGTERM);
  seen += c.readUntilClose(5000ms, &closed);
  EXPECT_TRUE(closed);
  auto res = test::parseResponse(seen);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "done\n");
  EXPECT_TRUE(eventually([] { return childCount() == 0; }));
}

// Hundreds of failing runs from parallel clients leave no process and no descriptor behind.
TEST_F(CgiGateway, FailingRunsLeakNothing) {
  program("nothing", "exit 3\n");
  program("garbage", "printf 'garbage\\n\\n'\n");
  program("long", "printf '%01100d\\n' 0\n");
  program("status", "printf 'Status: x\\n\\n'\n");
  program("endless", "printf 'Content-Type: text/plain\\n\\n'\nexec yes\n");
  program("notexec", "exit 0\n", 0644);
  const std::vector<std::string> names = {"nothing", "garbage", "long",
                                          "status",  "endless", "notexec"};
  // Warm up once so that lazily opened descriptors are counted in the baseline.
  for (const std::string& n : names) {
    if (n != "endless") get("/" + n);
  }
  ASSERT_TRUE(eventually([] { return childCount() == 0; }));
  const int baseline = openDescriptors();

  constexpr int kClients = 8;
  constexpr int kRounds = 40;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string& n = names[(t + i) % names.size()];
        RawClient c;
        if (!c.connect(port)) continue;
        c.send("GET /" + n + " HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n");
        std::string got = c.readUntilClose(n == "endless" ? 30ms : 5000ms);
        if (n == "endless" || got.starts_with("HTTP/1.1 ")) ++answered;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kRounds);
  EXPECT_TRUE(eventually([] { return childCount() == 0; }, 20000ms)) << childCount();
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= baseline; }, 20000ms))
      << openDescriptors() << " > " << baseline;
  EXPECT_EQ(get("/nothing").status, 500);  // still serving
}

// A client that goes away ends its program and everything the program started, whether the
// program was silent or had begun to answer, with or without a request body.
TEST_F(CgiGateway, ClientThatLeavesEndsTheProgramsWholeProcessGroup) {
  struct Case {
    const char* name;
    const char* head;
    const char* request;
  };
  const Case cases[] = {
      {"silent", "", "GET /silent HTTP/1.1\r\nHost: example.com\r\n\r\n"},
      {"started", "Content-Type: text/plain\\n\\npartial",
       "GET /started HTTP/1.1\r\nHost: example.com\r\n\r\n"},
      {"posted", "", "POST /posted HTTP/1.1\r\nHost: example.com\r\nContent-Length: 3\r\n\r\nabc"},
  };
  for (const Case& c : cases) {
    hangingProgram(c.name, c.head);
    std::vector<int> ids;
    {
      RawClient client;
      ASSERT_TRUE(client.connect(port));
      client.send(c.request);
      ids = hangingIds(c.name);
      ASSERT_EQ(ids.size(), 2u) << c.name;
      client.readUntilClose(100ms);
      EXPECT_FALSE(allGone(ids)) << c.name;
    }
    EXPECT_TRUE(eventually([&] { return allGone(ids); }, 5000ms)) << c.name;
  }
  EXPECT_TRUE(eventually([] { return childCount() == 0; }));
}

// A program still running when the write deadline passes is ended with its group; a client
// that got nothing yet is answered 504, one that got the start of the answer sees it cut.
TEST_F(CgiGateway, WriteDeadlineEndsAHungProgram) {
  shared.write([](Tables& t) { t.timeouts.write = 1'000'000'000; });
  hangingProgram("silent");
  hangingProgram("started", "Content-Type: text/plain\\n\\npartial");
  HttpResponse silent = get("/silent");
  EXPECT_EQ(silent.status, 504);
  EXPECT_EQ(silent.body, "ZENVA Vorna\n504\n");
  EXPECT_TRUE(eventually([&] { return allGone(hangingIds("silent")); }, 5000ms));

  RawClient client;
  ASSERT_TRUE(client.connect(port));
  client.send("GET /started HTTP/1.1\r\nHost: example.com\r\n\r\n");
  bool closed = false;
  std::string raw = client.readUntilClose(5000ms, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
  EXPECT_NE(raw.find("partial"), std::string::npos) << raw;
  EXPECT_TRUE(eventually([&] { return allGone(hangingIds("started")); }, 5000ms));
  std::vector<std::string> lines = logLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "cgi: write deadline passed; program ended."),
            2);
}

// A request body cut short by the read deadline never reaches a program as a complete one:
// the program is ended, a client that got nothing is answered 408, and an answer the program
// had begun is cut, not ended as if it were whole.
TEST_F(CgiGateway, BodyCutByTheReadDeadlineIsNotAnsweredAsComplete) {
  shared.write([](Tables& t) { t.timeouts.read = 1'000'000'000; });
  program("count", "n=$(wc -c)\nprintf 'Content-Type: text/plain\\n\\n%s' \"$n\"\n");
  program("early",
          "printf 'Content-Type: text/plain\\n\\nstarted'\nwc -c >/dev/null\nprintf done\n");
  for (const char* name : {"count", "early"}) {
    RawClient client;
    ASSERT_TRUE(client.connect(port));
    // Ten of the hundred announced bytes, then nothing.
    client.send(std::string("POST /") + name +
                " HTTP/1.1\r\nHost: example.com\r\nContent-Length: 100\r\n\r\n0123456789");
    bool closed = false;
    std::string raw = client.readUntilClose(5000ms, &closed);
    EXPECT_TRUE(closed) << name;
    if (std::string_view(name) == "count") {
      auto answer = test::parseResponse(raw);
      ASSERT_TRUE(answer) << raw;
      EXPECT_EQ(answer->status, 408) << raw;
    } else {
      EXPECT_NE(raw.find("started"), std::string::npos) << raw;
      EXPECT_EQ(raw.find("done"), std::string::npos) << raw;
      EXPECT_FALSE(raw.ends_with("0\r\n\r\n")) << raw;  // no last chunk
    }
  }
  EXPECT_TRUE(eventually([] { return childCount() == 0; }));
  std::vector<std::string> lines = logLines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.starts_with("cgi: request body failed"); }),
      2);
}

// Beyond the bound on programs running at once, a request waits for a slot, then gets 503;
// slots come back when runs end.
TEST_F(CgiGateway, RunsBeyondTheBoundWaitThenGet503) {
  ProgramSlots narrow({.perProcess = 2, .perConnection = 2, .slotWait = 300ms});
  slots = &narrow;
  hangingProgram("first");
  hangingProgram("second");
  program("quick", "printf 'Content-Type: text/plain\\n\\nquick'\n");
  std::vector<int> ids;
  {
    RawClient a;
    RawClient b;
    ASSERT_TRUE(a.connect(port) && b.connect(port));
    a.send("GET /first HTTP/1.1\r\nHost: example.com\r\n\r\n");
    b.send("GET /second HTTP/1.1\r\nHost: example.com\r\n\r\n");
    ids = hangingIds("first");
    for (int id : hangingIds("second")) ids.push_back(id);
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(get("/quick").status, 503);
  }
  EXPECT_TRUE(eventually([&] { return allGone(ids); }, 5000ms));
  EXPECT_TRUE(eventually([&] { return narrow.running() == 0; }, 5000ms));
  EXPECT_EQ(get("/quick").body, "quick");
}

TEST_F(CgiGateway, PhpPageEndToEnd) {
  const std::string php = "/usr/bin/php-cgi";
  if (::access(php.c_str(), X_OK) != 0) GTEST_SKIP() << "php-cgi is not installed";
  dir.writeFile("site/@/index.php",
                "<?php header('X-Php: yes');\n"
                "echo 'sum=', 1 + 2, ' a=', $_GET['a'] ?? '', ' route=', $_GET['route'] ?? '',\n"
                "  ' name=', $_POST['name'] ?? '', ' method=', $_SERVER['REQUEST_METHOD'];\n");
  HttpResponse res = get("/index.php?a=1", "X-Program: " + php + "\r\nX-Extra: route=x\r\n");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers["x-php"], "yes");
  EXPECT_TRUE(res.headers["content-type"].starts_with("text/html")) << res.head;
  EXPECT_EQ(res.body, "sum=3 a=1 route=x name= method=GET");

  std::string raw =
      exchange("POST /index.php HTTP/1.1\r\nHost: example.com\r\nX-Program: " + php +
               "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 8\r\n"
               "Connection: close\r\n\r\nname=Ana");
  auto posted = test::parseResponse(raw);
  ASSERT_TRUE(posted) << raw;
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(posted->body, "sum=3 a= route= name=Ana method=POST");

  dir.writeFile("site/@/missing.php", "<?php http_response_code(404); echo 'nope';");
  res = get("/missing.php", "X-Program: " + php + "\r\n");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "nope");
}

}  // namespace
}  // namespace vorna::serving
