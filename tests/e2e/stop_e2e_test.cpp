// The real binary stopped by SIGTERM and SIGINT: an answer in flight finishes while new
// connections are refused and idle ones close; programs still running when the bound passes,
// or when a second signal comes, are ended with their whole process group.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support/test_support.hpp"

namespace vorna::test {
namespace {

// A program that streams ten lines over about two seconds.
constexpr std::string_view kSlowProgram =
    "#!/bin/sh\n"
    "echo $$ > \"$PID_DIR/slow.pid\"\n"
    "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
    "i=0\n"
    "while [ $i -lt 10 ]; do echo \"line $i\"; sleep 0.2; i=$((i+1)); done\n";

// A program that answers its head, then hangs with a child of its own; both write their ids.
constexpr std::string_view kHungProgram =
    "#!/bin/sh\n"
    "echo $$ > \"$PID_DIR/program.pid\"\n"
    "sleep 1000 &\n"
    "echo $! > \"$PID_DIR/child.pid\"\n"
    "printf 'Content-Type: text/plain\\r\\n\\r\\nstarted\\n'\n"
    "wait\n";

bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A zombie no parent has reaped yet runs nothing any more.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidField, name, state;
  stat >> pidField >> name >> state;
  return state == "Z";
}

bool goneWithin(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!processGone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class Stop : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.writeFile("site.com/@/page.txt", "page");
    dir.writeFile("site.com/@/run.slow", "");
    dir.writeFile("site.com/@/hang.hung", "");
    // The programs learn where to write their ids from their own text: programs get a
    // fixed environment.
    for (auto [name, text] : {std::pair{"programs/slow.sh", kSlowProgram},
                              std::pair{"programs/hung.sh", kHungProgram}}) {
      std::string program(text);
      program.insert(program.find('\n') + 1, "PID_DIR=" + dir.dir() + "programs\n");
      dir.writeFile(name, program);
    }
    for (const char* name : {"programs/slow.sh", "programs/hung.sh"}) {
      ::chmod((dir.dir() + name).c_str(), 0755);
    }
    dir.writeFile("vorna.config", R"({"site.com":{"":{"?":{"slow":")" + dir.dir() +
                                      R"(programs/slow.sh","hung":")" + dir.dir() +
                                      R"(programs/hung.sh"}}}})");
  }

  bool start(const std::string& stopSeconds) {
    port = freePort();
    return server.start({{"VORNA_HTTP_PORT", std::to_string(port)},
                         {"VORNA_HTTPS_PORT", std::to_string(freePort())},
                         {"VORNA_DIR", dir.dir()},
                         {"VORNA_PASS_SECONDS", "30"},
                         {"VORNA_STOP_SECONDS", stopSeconds}},
                        dir.dir()) &&
           waitForPort(port, 10s);
  }

  // Opens a connection and sends a request for `target` on site.com.
  RawClient ask(const std::string& target) {
    RawClient c;
    EXPECT_TRUE(c.connect(port));
    c.send("GET " + target + " HTTP/1.1\r\nHost: site.com\r\n\r\n");
    return c;
  }

  // The id a program wrote to programs/<name>, once it is there.
  pid_t readPid(const std::string& name) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(dir.dir() + "programs/" + name);
      pid_t pid = 0;
      if (in >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(20ms);
    }
    return 0;
  }

  bool refusedWithin(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      RawClient c;
      if (!c.connect(port, 200ms)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  TempDir dir;
  ServerProcess server;
  std::uint16_t port = 0;
};

TEST_F(Stop, AnswerInFlightFinishesWhileNewConnectionsAreRefused) {
  ASSERT_TRUE(start("20"));
  // A keep-alive connection that has had its answer and waits idle.
  RawClient idle = ask("/page.txt");
  auto first = parseResponse(idle.readResponse());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->body, "page") << first->head;
  // A streamed answer under way: its head has arrived, most of its body has not.
  RawClient slow = ask("/run.slow");
  ASSERT_GT(readPid("slow.pid"), 0);
  server.signal(SIGTERM);
  ASSERT_TRUE(server.waitForOutput("SIGTERM: stopping", 5s)) << server.output();

  EXPECT_TRUE(refusedWithin(3s));
  EXPECT_TRUE(idle.waitClosed(2s));
  auto streamed = parseResponse(slow.readResponse(false, 10s));
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->status, 200);
  EXPECT_EQ(streamed->body,
            "line 0\nline 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\n");
  // Its head left before the signal; the connection ends with the answer.
  EXPECT_TRUE(slow.waitClosed(2s));
  EXPECT_EQ(server.waitForExit(10s), 0);
  EXPECT_EQ(server.errors(), "");
}

// A program that never ends holds a request in flight; the process ends with the program's
// whole group, after the bound or at once on a second signal.
struct HungCase {
  const char* name;
  const char* stopSeconds;
  std::vector<int> signals;
  int exitStatus;
  std::chrono::seconds within;  // after the last signal
};

void PrintTo(const HungCase& c, std::ostream* out) { *out << c.name; }

class StopWithHungProgram : public Stop, public ::testing::WithParamInterface<HungCase> {};

TEST_P(StopWithHungProgram, EndsTheProgramGroup) {
  const HungCase& c = GetParam();
  ASSERT_TRUE(start(c.stopSeconds));
  RawClient client = ask("/hang.hung");
  const pid_t program = readPid("program.pid");
  const pid_t child = readPid("child.pid");
  ASSERT_GT(program, 0);
  ASSERT_GT(child, 0);

  server.signal(c.signals.front());
  ASSERT_TRUE(server.waitForOutput(": stopping", 5s)) << server.output();
  if (c.signals.size() > 1) server.signal(c.signals[1]);
  EXPECT_EQ(server.waitForExit(c.within), c.exitStatus) << server.output();
  EXPECT_TRUE(goneWithin(program, 3s));
  EXPECT_TRUE(goneWithin(child, 3s));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopWithHungProgram,
    ::testing::Values(HungCase{"BoundPasses", "1", {SIGTERM}, 0, 8s},
                      HungCase{"SecondSigterm", "60", {SIGTERM, SIGTERM}, 143, 3s},
                      HungCase{"SecondSigint", "60", {SIGINT, SIGINT}, 130, 3s}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorna::test
