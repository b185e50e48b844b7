// The gateway's process side: starting the program with posix_spawn, feeding it the request
// body, reading its header block and streaming its body, then reaping it; ending it early when
// its answer can no longer reach the client.
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>

#include "base/child_process.hpp"
#include "base/log.hpp"
#include "net/http/client_reads.hpp"
#include "net/http/error_pages.hpp"
#include "net/http/status_text.hpp"
#include "net/runtime/asio_util.hpp"
#include "serving/cgi/cgi_handler.hpp"
#include "serving/cgi/cgi_headers.hpp"
#include "serving/engine_context.hpp"

extern char** environ;

namespace vorna::serving {
namespace {

using asio::posix::stream_descriptor;
using net::useNoThrow;

constexpr std::string_view kChunkedRefused = "Chunked request bodies are not supported by CGI.";

std::optional<std::string> serverEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool chunkedFirst(std::string_view codings) {
  std::string_view first = codings.substr(0, codings.find(','));
  while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.remove_prefix(1);
  while (!first.empty() && (first.back() == ' ' || first.back() == '\t')) first.remove_suffix(1);
  return net::equalsIgnoreCase(first, "chunked");
}

struct Child {
  pid_t pid = -1;
  int output = -1;  // read end of the program's standard output
  int input = -1;   // write end of its standard input, -1 when it gets none
};

// Starts the program from the directory of its path, under the file-name part of the path,
// with the full path as argument 0. Every descriptor beyond the three standard ones is closed
// in the child, whatever its close-on-exec flag, so no connection or listener leaks into it.
std::optional<Child> startProgram(const std::string& program, std::vector<std::string>& env,
                                  bool withInput) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  int in[2] = {-1, -1};
  if (withInput && ::pipe2(in, O_CLOEXEC) != 0) {
    closeFd(out[0]);
    closeFd(out[1]);
    return std::nullopt;
  }

  std::size_t slash = program.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : program.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? program : program.substr(slash + 1);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (withInput) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  // A process group of its own, so that ending the run ends whatever the program started.
  const CleanSpawnAttributes attr(true);

  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};

  Child child;
  int rc = ::posix_spawn(&child.pid, name.c_str(), &actions, attr.get(), argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  closeFd(out[1]);
  closeFd(in[0]);
  if (rc != 0) {
    closeFd(out[0]);
    closeFd(in[1]);
    return std::nullopt;
  }
  child.output = out[0];
  child.input = in[1];
  return child;
}

// One started program: its process, which leads its process group, and why its run was cut
// short, if it was.
struct ProgramRun {
  pid_t pid = -1;
  bool reaped = false;
  bool ended = false;  // ended by us (endGroup), whatever the reason
  std::optional<net::Abandoned> abandoned;
  bool inputFailed = false;  // the request body failed before it all reached the program

  // Ends the program and everything in its process group. Only before the program is reaped:
  // after that its process and group ids may belong to someone else.
  void endGroup() {
    ended = true;
    if (!reaped) ::kill(-pid, SIGKILL);
  }
};

// Waits for the program's exit without blocking the thread: a pidfd becomes readable when the
// process ends; without pidfd support the exit is polled. `groups` forgets the program as it is
// reaped.
Awaitable<void> reap(ProgramRun& run, ChildGroups& groups) {
  const pid_t pid = run.pid;
  auto executor = co_await asio::this_coro::executor;
#ifdef SYS_pidfd_open
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    stream_descriptor exited(executor, pidfd);
    [[maybe_unused]] auto [ec] =
        co_await exited.async_wait(stream_descriptor::wait_read, useNoThrow);
  }
#endif
  asio::steady_timer poll(executor);
  for (;;) {
    int status = 0;
    if (groups.reapIfExited(pid, status)) {
      run.reaped = true;
      co_return;
    }
    poll.expires_after(std::chrono::milliseconds(10));
    [[maybe_unused]] auto [ec] = co_await poll.async_wait(useNoThrow);
  }
}

// Copies the request body to the program's standard input, then closes it. Stops when the
// program no longer reads (it closed its input or exited). A body that fails (the read deadline
// passed, the client reset) must not reach the program as a complete one: end of input would
// tell it so, and it would answer from part of the body. The program is ended instead.
Awaitable<void> feedInput(stream_descriptor& input, net::BodyReader& body, ProgramRun& run) {
  std::vector<char> buffer(16384);
  for (;;) {
    std::error_code readError;
    std::size_t n = co_await body.read(std::span(buffer), readError);
    if (readError) {
      run.inputFailed = true;
      logErrorLine("cgi: request body failed (" + readError.message() + "); program ended.");
      run.endGroup();
      break;
    }
    if (n == 0) break;
    auto chunk = asio::buffer(buffer.data(), n);
    auto [writeError, written] = co_await asio::async_write(input, chunk, useNoThrow);
    if (writeError) break;
  }
  std::error_code ignored;
  input.close(ignored);
}

void logLines(std::vector<std::string>& lines) {
  for (const std::string& line : lines) logErrorLine(line);
  lines.clear();
}

void copyFailed(ProgramRun& run, std::error_code ec) {
  std::string line = "cgi: copy error: " + ec.message();
  logErrorLine(line);
  run.endGroup();
}

// The steps of `answer`, in the order the program's output arrives. Each one either ends the
// answer itself and returns an empty optional, or passes on what the next step needs.

// What the program wrote before its body.
struct ProgramHead {
  CgiHead head;
  bool blankLine = false;  // the block ended with an empty line, not with the output
};

// Reads the header block through `reader`, which keeps what follows the block. A read error
// or an over-long line answers 500 without a body.
Awaitable<std::optional<ProgramHead>> readHead(stream_descriptor& output, CgiLineReader& reader,
                                               net::ResponseWriter& w) {
  ProgramHead read;
  std::vector<std::string> log;
  for (;;) {
    std::string_view line;
    CgiLineReader::Result result = reader.next(line);
    if (result == CgiLineReader::Result::NeedMore) {
      std::span<char> room = reader.room();
      auto into = asio::buffer(room.data(), room.size());
      auto [ec, n] = co_await output.async_read_some(into, useNoThrow);
      if (ec == asio::error::eof) {
        reader.setEnd();
      } else if (ec) {
        w.writeHeader(500);
        std::string text = "cgi: error reading headers: " + ec.message();
        logErrorLine(text);
        co_return std::nullopt;
      } else {
        reader.commit(n);
      }
      continue;
    }
    if (result == CgiLineReader::Result::TooLong) {
      w.writeHeader(500);
      logErrorLine("cgi: long header line from subprocess.");
      co_return std::nullopt;
    }
    if (result == CgiLineReader::Result::End) break;
    if (line.empty()) {
      read.blankLine = true;
      break;
    }
    bool more = cgiHeaderLine(line, read.head, log);
    logLines(log);
    // A bogus Status leaves the response as it is: the engine answers 200 without a body.
    if (!more) co_return std::nullopt;
  }
  co_return std::move(read);
}

// The status the block asks for: its Status line's, else 302 when it gives a Location (sent
// on to the client as it is), else 200 when it gives a Content-Type. Anything else, or a block
// that the output cut short, answers 500 without a body.
std::optional<int> interpretHead(const ProgramHead& read, net::ResponseWriter& w) {
  std::vector<std::string> log;
  int status = cgiStatus(read.head, read.blankLine, log);
  logLines(log);
  if (status == 0) {
    w.writeHeader(500);
    return std::nullopt;
  }
  // An interim status cannot be a program's final answer.
  if (status < 200) {
    logErrorLine("cgi: interim status as the final answer: " + std::to_string(status));
    w.writeHeader(502);
    return std::nullopt;
  }
  return status;
}

// Fields that describe one connection, not the answer: the framing of what reaches the client
// is the server's own, whatever the program printed.
bool hopByHop(std::string_view name) {
  for (std::string_view field :
       {"Connection", "Keep-Alive", "Transfer-Encoding", "Upgrade", "Te", "Trailer"}) {
    if (net::equalsIgnoreCase(name, field)) return true;
  }
  return false;
}

void writeHead(const CgiHead& head, int status, net::ResponseWriter& w) {
  for (const auto& [name, value] : head.headers) {
    if (!hopByHop(name)) w.header().add(name, value);
  }
  w.writeHeader(status);
}

// Copies the body to the client: first `held`, the part read with the header block, then the
// rest of the output. It is flushed whenever the program has nothing more ready, so output
// reaches the client as it is made. A failed copy is logged and ends the program.
Awaitable<void> streamBody(stream_descriptor& output, ProgramRun& run, std::string_view held,
                           net::ResponseWriter& w) {
  bool unflushed = false;
  if (!held.empty()) {
    std::error_code ec = co_await w.write(held);
    if (ec) {
      copyFailed(run, ec);
      co_return;
    }
    unflushed = true;
  }
  std::vector<char> buffer(16384);
  std::error_code ec;
  output.non_blocking(true, ec);
  for (;;) {
    std::size_t n = output.read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (unflushed) {
        std::error_code flushError = co_await w.flush();
        if (flushError) {
          copyFailed(run, flushError);
          co_return;
        }
        unflushed = false;
      }
      auto [waitError] = co_await output.async_wait(stream_descriptor::wait_read, useNoThrow);
      if (waitError) {
        copyFailed(run, waitError);
        co_return;
      }
      continue;
    }
    if (ec == asio::error::eof) co_return;
    if (ec) {
      copyFailed(run, ec);
      co_return;
    }
    std::string_view data(buffer.data(), n);
    std::error_code writeError = co_await w.write(data);
    if (writeError) {
      copyFailed(run, writeError);
      co_return;
    }
    unflushed = true;
  }
}

// Answers the request with the program's output: its header block, then its body. When the
// answer can carry no body (HEAD, 204, 304) the rest of the output is of no use: the program is
// ended instead of read to its end, which for a long or endless output would never come.
// A program ended by the guard, or for a failed request body, before its head was complete
// gets no answer from here: that is `ServeHTTP`'s to give.
Awaitable<void> answer(stream_descriptor& output, ProgramRun& run, net::ResponseWriter& w,
                       bool headRequest) {
  CgiLineReader reader;
  Awaitable<std::optional<ProgramHead>> reading = readHead(output, reader, w);
  const std::optional<ProgramHead> read = co_await std::move(reading);
  if (!read || run.ended) co_return;

  const std::optional<int> status = interpretHead(*read, w);
  if (!status) co_return;
  writeHead(read->head, *status, w);
  if (headRequest || !net::statusAllowsBody(*status)) {
    run.endGroup();
    co_return;
  }

  // Awaited from a local of its own, as g++ 12 needs for a by-value argument (`held`).
  Awaitable<void> streaming = streamBody(output, run, reader.rest(), w);
  co_await std::move(streaming);
}

// The output side of a run: answer, close the output pipe, wait for the program.
Awaitable<void> runOutput(stream_descriptor& output, ProgramRun& run, ChildGroups& groups,
                          net::ResponseWriter& w, bool headRequest) {
  const pid_t pid = run.pid;
  co_await answer(output, run, w, headRequest);
  std::error_code ignored;
  output.close(ignored);
  // A program that closed its output but lives on must not hold back what it wrote: send it
  // now (WNOWAIT leaves the exit status for reap). Not for a program we ended: it may not be
  // dead yet, and for one ended by the guard or for a failed request body a flush would commit
  // a 200 head where the 504 or 408 belongs.
  siginfo_t info{};
  if (!run.ended &&
      ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == 0) {
    [[maybe_unused]] std::error_code flushError = co_await w.flush();
  }
  co_await reap(run, groups);
}

// Runs beside the output side for the whole run: when the answer can no longer reach the
// client (it went away, reset the stream, or the write deadline passed) the program's group
// is ended, which closes its output and so ends the output side too. Cancelled once the
// output side is done.
Awaitable<void> guard(ProgramRun& run, net::ResponseWriter& w) {
  const net::Abandoned why = co_await w.abandoned();
  if (co_await net::cancelled()) co_return;
  run.abandoned = why;
  logErrorLine(why == net::Abandoned::Deadline ? "cgi: write deadline passed; program ended."
                                               : "cgi: client gone; program ended.");
  run.endGroup();
  co_await net::untilCancelled();
}

// Waits up to the slot wait for room to run one more program.
Awaitable<ProgramSlots::Slot> takeSlot(ProgramSlots& slots, std::string_view connection) {
  ProgramSlots::Slot slot = slots.tryTake(connection);
  if (slot) co_return slot;
  asio::steady_timer retry(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + slots.limits().slotWait;
  while (std::chrono::steady_clock::now() < until) {
    retry.expires_after(std::chrono::milliseconds(20));
    co_await retry.async_wait(useNoThrow);
    slot = slots.tryTake(connection);
    if (slot) co_return slot;
  }
  co_return ProgramSlots::Slot();
}

}  // namespace

Awaitable<void> CgiHandler::ServeHTTP(ProgramSlots& slots, const SharedTables& tables,
                                      net::ResponseWriter& w, net::Request& r) const {
  if (chunkedFirst(r.headers.get("Transfer-Encoding"))) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(400);
    [[maybe_unused]] std::error_code ignored = co_await w.write(kChunkedRefused);
    co_return;
  }

  const ProgramSlots::Slot slot = co_await takeSlot(slots, r.remoteAddr);
  if (!slot) {
    co_await net::Error(errorPages(tables), w, "cgi: too many programs running", 503);
    co_return;
  }

  std::vector<std::string> environment = cgiEnvironment(*this, r, serverEnv);
  const bool withInput = r.contentLength != 0;
  // The program may write files: its end, however the run ends, tells this thread's file
  // cache that a status taken before it may be stale for the requests that follow.
  const net::ClientReads::FileWork programRun;
  std::optional<Child> child = startProgram(path, environment, withInput);
  if (!child) {
    co_await net::Error(errorPages(tables), w, "cgi: program not started", 500);
    co_return;
  }

  auto executor = co_await asio::this_coro::executor;
  const bool headRequest = r.method == "HEAD";
  ProgramRun run;
  run.pid = child->pid;
  slots.groups().add(run.pid);
  stream_descriptor output(executor, child->output);
  using namespace asio::experimental::awaitable_operators;
  if (!withInput) {
    auto guarded = runOutput(output, run, slots.groups(), w, headRequest) || guard(run, w);
    co_await std::move(guarded);
  } else {
    stream_descriptor input(executor, child->input);
    auto guarded = feedInput(input, *r.body, run) &&
                   (runOutput(output, run, slots.groups(), w, headRequest) || guard(run, w));
    co_await std::move(guarded);
  }
  if (run.abandoned == net::Abandoned::Deadline && w.status() == 0) {
    co_await net::Error(errorPages(tables), w, "cgi: program timed out", 504);
  } else if (run.inputFailed && w.status() == 0) {
    co_await net::Error(errorPages(tables), w, "cgi: request body incomplete", 408);
  }
}

Awaitable<void> dynamic(ProgramSlots& slots, const SharedTables& tables, std::string root,
                        std::string path, std::string extraQuery, std::string programPath,
                        net::ResponseWriter& w, net::Request& r) {
  std::string query = r.rawQuery.empty() ? extraQuery : r.rawQuery + "&" + extraQuery;
  CgiHandler handler;
  handler.path = std::move(programPath);
  handler.root = root;
  handler.env = {"REDIRECT_STATUS=CGI", "QUERY_STRING=" + query, "DOCUMENT_ROOT=" + root,
                 "SCRIPT_FILENAME=" + root + path};
  Awaitable<void> run = handler.ServeHTTP(slots, tables, w, r);
  co_await std::move(run);
}

Dynamic programGateway(ProgramSlots& slots) {
  return [&slots](SharedTables& tables, std::string root, std::string path, std::string extraQuery,
                  std::string programPath, net::ResponseWriter& w, net::Request& r) {
    return dynamic(slots, tables, std::move(root), std::move(path), std::move(extraQuery),
                   std::move(programPath), w, r);
  };
}

}  // namespace vorna::serving
