#pragma once
// The one boundary between the protocol engine and the application: the request an engine
// fills (HTTP/1.x or HTTP/2), the response writer it offers, and the handler type it calls.
// Application code (serving/, console/) sees only these types and never a socket.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "net/http/awaitable.hpp"

namespace vorna::net {

// "content-type" -> "Content-Type": first letter and every letter after '-' upper case, the
// rest lower case. A name holding a byte outside the token set is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

// Header fields in insertion order; a name may repeat. Names are matched without regard to
// case, and stored as given (the engine stores request names in canonical form).
//
// Every request fills two tables, so their memory is recycled: clearing keeps the strings for
// the next fields, and a table that goes away gives its strings to a small cache of the thread
// it goes away on, where the next table filled on that thread takes them from.
class HeaderTable {
 public:
  using Field = std::pair<std::string, std::string>;

  HeaderTable() = default;
  HeaderTable(const HeaderTable& other);
  HeaderTable(HeaderTable&& other) noexcept { *this = std::move(other); }
  HeaderTable& operator=(const HeaderTable& other);
  HeaderTable& operator=(HeaderTable&& other) noexcept;
  ~HeaderTable() { release(); }

  // First value of `name`, or nullptr.
  const std::string* find(std::string_view name) const;
  // First value of `name`, or "".
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  std::size_t count(std::string_view name) const;
  // Replaces every value of `name` with `value`, keeping the position of the first one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  // As add, with the name stored in canonical form (see canonicalHeaderName).
  void addCanonical(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  void clear() { used_ = 0; }
  bool empty() const { return used_ == 0; }
  std::size_t size() const { return used_; }
  // Empties the table and gives its memory to the thread's cache.
  void release();

  auto begin() const { return fields_.cbegin(); }
  auto end() const { return fields_.cbegin() + static_cast<std::ptrdiff_t>(used_); }

 private:
  Field& nextSlot();
  // Moves the fields from `from` on whose name is `name` behind the used ones.
  void dropFrom(std::size_t from, std::string_view name);

  // fields_[0, used_) are the table; the rest are spare strings kept for reuse.
  std::vector<Field> fields_;
  std::size_t used_ = 0;
};

// Header names match without regard to ASCII case; the comparison is base's, named here too
// for the code that reads headers.
using vorna::equalsIgnoreCase;

// The body of a request: Content-Length or chunked on HTTP/1.x, DATA frames on HTTP/2.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `buffer.size()` bytes. Returns 0 with no error at the end of the body; on
  // failure returns 0 and sets `ec` (a deadline gives std::errc::timed_out).
  virtual Awaitable<std::size_t> read(std::span<char> buffer, std::error_code& ec) = 0;
};

struct Request {
  std::string method;
  std::string target;    // the request target exactly as received (RequestURI)
  std::string path;      // the target's path, percent-decoded
  std::string rawQuery;  // the text after the first '?', not decoded
  int protoMajor = 1;
  int protoMinor = 1;
  HeaderTable headers;     // canonical names
  std::string host;        // Host header, :authority, or the authority of an absolute target
  std::string remoteAddr;  // peer as "ip:port" or "[v6]:port"
  bool tls = false;
  std::int64_t contentLength = -1;  // -1: not known in advance
  BodyReader* body = nullptr;       // never null while a handler runs
};

// Why an answer can no longer reach its client (ResponseWriter::abandoned).
enum class Abandoned {
  ClientGone,  // the client closed or reset its connection, or reset the stream
  Deadline,    // the response's write deadline passed
};

// Writes one response. Headers are set before the status; the status is written once (a first
// body write implies 200; a handler that writes nothing answers 200 with an empty body); body
// writes are streamed. Failed writes return the error; the handler should then stop.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual HeaderTable& header() = 0;
  // Records the status. Later calls are ignored; header changes after it are not sent.
  virtual void writeHeader(int status) = 0;
  virtual Awaitable<std::error_code> write(std::string_view data) = 0;
  // Sends `length` bytes of the open file `fd` from `offset`, without reading the file whole
  // into memory (sendfile(2) on plain TCP). Implies 200 like `write`.
  virtual Awaitable<std::error_code> writeFile(int fd, std::int64_t offset,
                                               std::int64_t length) = 0;
  // Sends the status, the headers and everything written so far.
  virtual Awaitable<std::error_code> flush() = 0;

  // The status recorded so far, 0 before writeHeader or a write.
  virtual int status() const = 0;

  // Completes when the answer can no longer be delivered, and says why; until then it waits.
  // For a handler that waits on work outside the engine (a program), so that it can stop that
  // work: it races this against its own wait and cancels it (asio cancellation, as the ||
  // operator does) when the work ends first. After Deadline the writer allows a short grace
  // in which a small error answer can still be written.
  virtual Awaitable<Abandoned> abandoned() = 0;
};

// A request handler. Handlers read only the request and the tables they were built with.
using Handler = std::function<Awaitable<void>(ResponseWriter&, Request&)>;

// Connection states reported to the connection-state hook.
enum class ConnState : int { New = 0, Active = 1, Idle = 2, Hijacked = 3, Closed = 4 };

// Called by the engine at every state change of a connection, with the peer address
// ("ip:port" or "[v6]:port"). Returns false when the connection must be closed at once.
using ConnStateHook = std::function<bool(std::string_view remoteAddr, ConnState state)>;

}  // namespace vorna::net
