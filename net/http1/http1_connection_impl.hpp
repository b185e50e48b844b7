#pragma once
// The HTTP/1.x connection, written once for every transport (plain TCP, TLS). Included only by
// the .cpp files that instantiate it.
//
// One coroutine serves the connection from accept to close, except while it is parked: a
// connection quiet for a while lets its coroutine end and keeps only itself and a readiness
// wait, and the client's next bytes start a new coroutine. Deadlines are kept in the
// connection and enforced by the thread's DeadlineSweeper, which cancels the pending
// operation of an expired deadline. Everything runs on the connection's own io_context thread.
#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <charconv>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/thread_recycler.hpp"
#include "net/http/client_reads.hpp"
#include "net/http/error_pages.hpp"
#include "net/http/grammar.hpp"
#include "net/http/http_date.hpp"
#include "net/http/last_resort.hpp"
#include "net/http/live_limits.hpp"
#include "net/http/response_rules.hpp"
#include "net/http/server_context.hpp"
#include "net/http/status_text.hpp"
#include "net/http1/chunked_decoder.hpp"
#include "net/http1/http1_parser.hpp"
#include "net/runtime/asio_util.hpp"
#include "net/runtime/deadline_sweeper.hpp"
#include "net/runtime/engine.hpp"
#include "net/runtime/file_copy.hpp"
#include "net/runtime/input_buffer.hpp"
#include "net/runtime/peer_hangup.hpp"
#include "net/runtime/socket_readiness.hpp"

namespace vorna::net {

// Unread request body drained before the next request; more closes the connection.
inline constexpr std::size_t kMaxDrainBytes = 256 * 1024;
// Bytes a head-error answer lingers for, so the client reads the answer before the reset.
inline constexpr std::chrono::milliseconds kErrorLinger{500};
inline constexpr std::size_t kReadChunk = 4096;
// How often a handler waiting for abandonment looks again while the request body is still
// being read (the socket is the body reader's until then).
inline constexpr std::chrono::milliseconds kAbandonPoll{100};
// Quiet time after which an idle connection parks. A client that comes back sooner (a page's
// next resource, a busy API client) finds its coroutine still waiting; one that stays away
// longer has its wait ended by the sweeper (up to one sweep period late) and parks. A client
// found to stay away longer than this parks at once the next time, and goes back to waiting
// in its coroutine when it returns sooner again: ending a wait costs a turn of the event loop
// and a second readiness registration, and a new coroutine is cheap beside both. A new client
// counts as one that stays away until it comes back once: a burst of connections that make one
// request each holds no coroutines while they stay open.
inline constexpr std::chrono::milliseconds kQuietBeforeParking{30};

// What one request needs while it is read and answered: the head parser's progress, the
// request and the framing facts of its head. A connection takes one from its thread's stock
// when the next request begins and gives it back when it turns idle, so an idle connection
// holds none of it, and the strings keep their capacity for the next request on the thread.
// Nothing is cleared on the way back: a request is read only after the parser completed its
// head, which sets every field (and serveOne the peer, TLS and body fields), so nothing of an
// earlier request, another client's included, is ever seen.
struct RequestState {
  Http1HeadParser parser;
  Request request;
  Http1Head head;
};
using RequestStateStock = ThreadRecycler<std::unique_ptr<RequestState>, 16>;

template <class Transport>
class Http1Connection final : public DeadlineWatch {
 public:
  Http1Connection(Transport transport, std::string remoteAddr, ServerContext& server,
                  OpenConnection open)
      : transport_(std::move(transport)),
        remoteAddr_(std::move(remoteAddr)),
        server_(server),
        open_(std::move(open)) {}

  // Serves the connection until it closes or parks (see `run`). The connection is made before
  // the coroutine, whose frame then keeps no moved-from copies of the transport and the peer
  // address.
  static Awaitable<void> serve(std::unique_ptr<Http1Connection> connection,
                               DeadlineSweeper& sweeper) {
    return run(std::move(connection), Waiting::First, &sweeper);
  }

  void onSweep(Clock::time_point now) override {
    if (reading_ && now >= readDeadline_) {
      readTimedOut_ = true;
      transport_.cancel();
    }
    if (writing_ && now >= writeDeadline_) {
      writeTimedOut_ = true;
      transport_.cancel();
    }
    if (waitsToPark() && now >= parkAt_) {
      // The wait ends with operation_aborted, and the coroutine parks the connection.
      parkRequested_ = true;
      transport_.cancel();
    }
  }

  Clock::time_point earliestDeadline() const override {
    return std::min({readDeadline_, writeDeadline_, waitsToPark() ? parkAt_ : kNoDeadline});
  }

  // The server stops: an idle connection closes now, a busy one after its answer.
  void onDrain() override {
    draining_ = true;
    if (idle_) transport_.cancel();
  }

 private:
  class Body;
  class Response;

  // Where the wait for the next request stands.
  enum class Waiting {
    Stop,     // close the connection
    First,    // a new connection: its first bytes may be here already
    Ready,    // the start of the next request is here
    Idle,     // nothing of it yet: wait for readiness
    Started,  // some bytes of it (or of its TLS record): read on up to four
    Park,     // quiet for kQuietBeforeParking: wait without a coroutine
  };
  // Serves requests from `next` on, and closes the connection, unless it parks: then the
  // coroutine ends, and the connection, held by its pending readiness wait, holds no frame,
  // no buffer and no request state while the client is quiet. A new connection is attached to
  // `sweeper` first, on its own thread.
  static Awaitable<void> run(std::unique_ptr<Http1Connection> connection, Waiting next,
                             DeadlineSweeper* sweeper = nullptr);
  static void park(std::unique_ptr<Http1Connection> connection);
  Waiting startWaiting();
  Waiting startFirstWait();
  void beginIdle();
  // Idle in its coroutine, with the sweeper yet to end the wait at parkAt_.
  bool waitsToPark() const { return idle_ && !parked_ && !parkRequested_; }
  Waiting takeWakeUp(std::error_code ec);
  Awaitable<bool> readRequestStart();
  Awaitable<bool> serveOne();

  Request& request() { return state_->request; }
  Http1Head& head() { return state_->head; }
  // Gives the request state to the thread's stock (or frees it when the stock is full).
  void giveBackRequestState() {
    if (!state_) return;
    if (RequestStateStock* stock = RequestStateStock::forThisThread())
      stock->give(std::move(state_));
    state_.reset();
  }
  Awaitable<void> answerHeadError(HeadStatus status);
  Awaitable<void> lingeringClose();
  Awaitable<void> untilWriteDeadline();
  Awaitable<void> untilPeerHangsUp();

  void setReadDeadline(Clock::time_point deadline) {
    readDeadline_ = deadline;
    deadlineSet(deadline);
  }
  void setWriteDeadline(Clock::time_point deadline) {
    writeDeadline_ = deadline;
    deadlineSet(deadline);
  }

  // Transport operations under the connection's deadlines.
  Awaitable<std::size_t> readIntoBuffer(std::error_code& ec) {
    std::span<char> space = in_.prepare(kReadChunk);
    std::size_t n = co_await readRaw(space, ec);
    in_.commit(n);
    co_return n;
  }
  Awaitable<std::size_t> readRaw(std::span<char> space, std::error_code& ec) {
    reading_ = true;
    auto [error, n] = co_await transport_.readSome(space);
    // Requests read from here on are newer than any file status this thread holds.
    ClientReads::readCompleted();
    ec = error;
    reading_ = false;
    if (readTimedOut_) ec = std::make_error_code(std::errc::timed_out);
    co_return n;
  }
  // `more`: a sendfile body follows at once on plain TCP, so the bytes may wait for it. The
  // first `alreadySent` bytes went out before, by writeNow.
  Awaitable<void> writeAll(std::span<const asio::const_buffer> buffers, std::error_code& ec,
                           bool more = false, std::size_t alreadySent = 0) {
    writing_ = true;
    if constexpr (Transport::kTls) {
      ec = std::get<0>(co_await transport_.writeAll(buffers));
    } else {
      ec = std::get<0>(co_await transport_.writeAll(buffers, more ? MSG_MORE : 0, alreadySent));
    }
    writing_ = false;
    if (writeTimedOut_) ec = std::make_error_code(std::errc::timed_out);
  }
  // What the socket takes of `buffers` at once, without waiting, so no deadline applies: all
  // of it, usually, for a small answer. Plain TCP only: TLS writes go through writeAll, and
  // here take nothing. would_block is no error here.
  std::size_t writeNow(std::span<const asio::const_buffer> buffers, std::error_code& ec,
                       bool more = false) {
    ec.clear();
    if constexpr (Transport::kTls) {
      return 0;
    } else {
      const std::size_t n = transport_.writeNow(buffers, more ? MSG_MORE : 0, ec);
      if (ec == asio::error::would_block) ec.clear();
      return n;
    }
  }
  Awaitable<void> writeText(std::string_view text, std::error_code& ec) {
    asio::const_buffer buffer(text.data(), text.size());
    co_await writeAll(std::span(&buffer, 1), ec);
  }
  // The write deadline passed while the handler waited: a small error answer may still go out.
  Abandoned deadlinePassed() {
    writeDeadline_ = std::max(writeDeadline_, Clock::now() + kDeadlineAnswerGrace);
    deadlineSet(writeDeadline_);
    return Abandoned::Deadline;
  }
  Awaitable<void> sendFile(int fd, std::int64_t offset, std::int64_t length, std::error_code& ec) {
    writing_ = true;
    co_await transport_.sendFile(fd, offset, length, ec);
    writing_ = false;
    if (writeTimedOut_) ec = std::make_error_code(std::errc::timed_out);
  }

  Transport transport_;
  std::string remoteAddr_;
  ServerContext& server_;
  OpenConnection open_;
  // The flags below share the last word of the buffer (a parked connection is all that an idle
  // client costs, so its size counts: see the check after the class).
  [[no_unique_address]] InputBuffer in_;
  // A handler may read the body while it writes the answer (a CGI program streams both ways),
  // so a read and a write can be pending at once; each has its own deadline.
  bool reading_ : 1 = false;
  bool writing_ : 1 = false;
  bool readTimedOut_ : 1 = false;
  bool writeTimedOut_ : 1 = false;
  bool idle_ : 1 = false;           // waiting for the next request, none of it received yet
  bool parkRequested_ : 1 = false;  // the sweeper ended the idle wait to park the connection
  bool parked_ : 1 = false;         // idle without a coroutine (see park)
  // The client has not come back within the quiet time yet (it is new, or stayed away past
  // parkAt_ the last time it was idle): the connection parks as soon as it turns idle.
  bool parkAtOnce_ : 1 = true;
  bool draining_ : 1 = false;  // the server stops: no request after the one in flight
  // No request served yet: readDeadline_ is the first head's, counted from accept.
  bool firstRequest_ : 1 = true;
  // Null while the connection is idle (see RequestState).
  std::unique_ptr<RequestState> state_;
  Clock::time_point readDeadline_ = kNoDeadline;
  Clock::time_point writeDeadline_ = kNoDeadline;
  // Set with the idle deadline after each answer: the end of the quiet time before it parks.
  Clock::time_point parkAt_ = kNoDeadline;
};

// The request body: Content-Length or chunked, read from the connection's buffer first.
template <class Transport>
class Http1Connection<Transport>::Body final : public BodyReader {
 public:
  explicit Body(Http1Connection& c) : c_(c) {
    chunked_ = c.head().chunked;
    remaining_ = chunked_ ? 0 : c.request().contentLength;
    done_ = !chunked_ && remaining_ == 0;
  }

  bool complete() const { return done_; }
  // Announced body bytes not read yet; -1 when the length is not known in advance (chunked).
  std::int64_t unreadLength() const { return chunked_ ? -1 : remaining_; }
  bool failed() const { return static_cast<bool>(failure_); }
  // The body failed because the client closed or reset the connection (not by a deadline).
  bool failedByPeer() const {
    return failure_ && failure_ != std::make_error_code(std::errc::timed_out);
  }
  // True when the client waits for "100 Continue" that was never sent.
  bool continuePending() const {
    return c_.state_->head.expectContinue && !continueSent_ && !done_;
  }

  Awaitable<std::size_t> read(std::span<char> out, std::error_code& ec) override {
    ec.clear();
    if (failure_) {
      ec = failure_;
      co_return 0;
    }
    if (done_ || out.empty()) co_return 0;
    if (continuePending()) {
      continueSent_ = true;
      co_await c_.writeText("HTTP/1.1 100 Continue\r\n\r\n", ec);
      if (ec) co_return fail(ec);
    }
    if (!chunked_) co_return co_await readLength(out, ec);
    co_return co_await readChunked(out, ec);
  }

  // Reads and drops what is left of the body, up to `limit` bytes; true when it ended.
  Awaitable<bool> drain(std::size_t limit) {
    char scratch[8192];
    std::size_t total = 0;
    std::error_code ec;
    while (!done_ && !failure_ && total <= limit) {
      std::size_t n = co_await read(std::span(scratch), ec);
      if (ec) co_return false;
      total += n;
    }
    co_return done_;
  }

 private:
  std::size_t fail(std::error_code ec) {
    failure_ = ec;
    return 0;
  }

  Awaitable<std::size_t> readLength(std::span<char> out, std::error_code& ec) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(remaining_, out.size()));
    std::size_t n;
    if (c_.in_.size() > 0) {
      n = std::min(want, c_.in_.size());
      std::memcpy(out.data(), c_.in_.data().data(), n);
      c_.in_.consume(n);
    } else {
      // Nothing buffered: read straight into the caller's memory.
      n = co_await c_.readRaw(out.first(want), ec);
      if (ec == asio::error::eof) ec = asio::error::connection_reset;
      if (ec) co_return fail(ec);
    }
    remaining_ -= static_cast<std::int64_t>(n);
    done_ = remaining_ == 0;
    co_return n;
  }

  Awaitable<std::size_t> readChunked(std::span<char> out, std::error_code& ec) {
    for (;;) {
      std::size_t used = 0;
      std::size_t available = 0;
      std::string_view data = c_.in_.data();
      auto result = decoder_.advance(data, used, available);
      if (result == ChunkedDecoder::Result::Data) {
        std::size_t n = std::min(available, out.size());
        std::memcpy(out.data(), data.data() + used, n);
        decoder_.took(n);
        c_.in_.consume(used + n);
        co_return n;
      }
      c_.in_.consume(used);
      if (result == ChunkedDecoder::Result::Done) {
        done_ = true;
        co_return 0;
      }
      if (result == ChunkedDecoder::Result::Error) {
        ec = std::make_error_code(std::errc::protocol_error);
        co_return fail(ec);
      }
      co_await c_.readIntoBuffer(ec);
      if (ec == asio::error::eof) ec = asio::error::connection_reset;
      if (ec) co_return fail(ec);
    }
  }

  Http1Connection& c_;
  bool chunked_ = false;
  std::int64_t remaining_ = 0;
  ChunkedDecoder decoder_;
  bool done_ = false;
  bool continueSent_ = false;
  std::error_code failure_;
};

// The response writer of one request.
template <class Transport>
class Http1Connection<Transport>::Response final : public ResponseWriter {
 public:
  Response(Http1Connection& c, Body& body) : c_(c), body_(body) {
    const Request& r = c.request();
    http11_ = r.protoMajor > 1 || r.protoMinor >= 1;
    head_ = r.method == "HEAD";
    close_ = c.head().closeRequested || (!http11_ && !c.head().keepAliveRequested);
  }
  // A write that did not finish at once: the awaitable writes the rest. Until it is awaited,
  // the answer and the pieces it was made from stay as they are.
  using LaterWrite = std::optional<Awaitable<std::error_code>>;

  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  // The head and held-output strings go to the thread's stock for the next answer.
  ~Response() {
    giveBack(out_);
    giveBack(pending_);
  }

  HeaderTable& header() override { return header_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  int status() const override { return status_; }
  bool closeAfter() const { return close_; }

  Awaitable<Abandoned> abandoned() override {
    asio::steady_timer poll(co_await asio::this_coro::executor);
    // While the handler may still read the body, the socket is the body reader's.
    while (!body_.complete() && !body_.failed()) {
      if (Clock::now() >= c_.writeDeadline_) co_return c_.deadlinePassed();
      poll.expires_after(kAbandonPoll);
      co_await poll.async_wait(useNoThrow);
      if (co_await cancelled()) co_return Abandoned::ClientGone;
    }
    if (body_.failedByPeer()) co_return Abandoned::ClientGone;
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (c_.untilWriteDeadline() || c_.untilPeerHangsUp());
    if (first.index() == 0 && !co_await cancelled()) {
      co_return c_.deadlinePassed();
    }
    co_return Abandoned::ClientGone;
  }

  Awaitable<std::error_code> write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (!committed_) {
      // A body that is exactly the declared length goes out with the head, without being held
      // and copied first.
      const bool whole = pending_.empty() && declaresLength(header_, data.size());
      if (!whole) {
        if (pending_.capacity() < kHeadReserve) take(pending_);
        if (holdInFirstOutput(pending_, data)) co_return std::error_code{};
      }
      prepareHead(false, data);
      std::error_code ec;
      if (auto rest = sendNow(pending_, data, false, ec)) ec = co_await std::move(*rest);
      pending_.clear();
      co_return ec;
    }
    co_return co_await send(data, {});
  }

  Awaitable<std::error_code> writeFile(int fd, std::int64_t offset, std::int64_t length) override {
    if (status_ == 0) status_ = 200;
    std::error_code ec;
    if (!committed_) prepareHead(false, {});
    // A sendfile body follows at once: the head waits for it, so both share one segment.
    const bool bodyByFile = !Transport::kTls && framing_ == Framing::Length && bodyAllowed_ &&
                            length > 0 && sent_ + length <= declaredLength_;
    if (!headSent_ || !pending_.empty()) {
      if (auto rest = sendNow(pending_, {}, bodyByFile, ec)) ec = co_await std::move(*rest);
      pending_.clear();
      if (ec) co_return ec;
    }
    if (!bodyAllowed_ || length <= 0) co_return ec;
    if (framing_ == Framing::Length) {
      if (sent_ + length > declaredLength_)
        co_return std::make_error_code(std::errc::file_too_large);
      // sendfile(2) on plain TCP; over TLS the transport encrypts the file in large batches.
      co_await c_.sendFile(fd, offset, length, ec);
      if (!ec) sent_ += length;
      co_return ec;
    }
    // Chunked coding: each piece in its chunk.
    co_return co_await copyFileRange(fd, offset, length,
                                     [this](std::string_view piece) { return send(piece, {}); });
  }

  Awaitable<std::error_code> flush() override {
    if (status_ == 0) status_ = 200;
    if (!committed_) prepareHead(false, pending_);
    if (headSent_ && pending_.empty()) co_return std::error_code{};
    std::error_code ec = co_await send(pending_, {});
    pending_.clear();
    co_return ec;
  }

  // Called by the engine when the handler has returned: writes what is left (the head, an
  // unsent held body, the last chunk). What the socket takes at once goes out here; the
  // awaitable returned, if any, writes the rest. Then `settle` is called.
  LaterWrite finish(std::error_code& ec) {
    if (status_ == 0) status_ = 200;
    ec.clear();
    if (!committed_) {
      prepareHead(true, {});
      return sendNow(pending_, {}, false, ec);
    }
    if (!headSent_) return sendNow({}, {}, false, ec);
    if (framing_ == Framing::Chunked && bodyAllowed_) {
      // An answer made while the request body failed is cut, not ended: the client must not
      // take it for a complete one. The connection closes after it.
      if (body_.failed()) {
        close_ = true;
        return std::nullopt;
      }
      return sendLastChunk();
    }
    return std::nullopt;
  }
  // After finish: a body that fell short of its declared length ends the connection.
  void settle() {
    if (framing_ == Framing::Length && bodyAllowed_ && sent_ < declaredLength_) close_ = true;
  }

 private:
  enum class Framing { None, Length, Chunked, Close };
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  using TextStock = ThreadRecycler<std::string, 16>;
  static constexpr std::size_t kHeadReserve = 512;
  static constexpr std::size_t kMaxKeptText = 16 * 1024;

  static void take(std::string& text) {
    if (TextStock* stock = TextStock::forThisThread()) text = stock->take();
    text.clear();
    text.reserve(kHeadReserve);
  }
  static void giveBack(std::string& text) {
    if (text.capacity() < kHeadReserve || text.capacity() > kMaxKeptText) return;
    if (TextStock* stock = TextStock::forThisThread()) stock->give(std::move(text));
  }

  // Decides the framing and builds the status line and header block.
  void prepareHead(bool final, std::string_view upcoming) {
    committed_ = true;
    bodyAllowed_ = statusAllowsBody(status_) && !head_;
    const bool computedLength = chooseFraming(final);
    const std::string_view sniffed = sniffedResponseType(header_, status_, pending_, upcoming);
    const bool handlerClose = settleClose();
    if (out_.capacity() < kHeadReserve) take(out_);
    out_.clear();
    appendStatusLine(out_);
    appendFields(out_, computedLength, sniffed, handlerClose);
  }

  // How the body is delimited: the handler's Content-Length (an invalid one is dropped), a
  // length computed from the held first output, chunked coding on HTTP/1.1, or the end of the
  // connection on HTTP/1.0. True when the length was computed here.
  bool chooseFraming(bool final) {
    if (const std::string* cl = header_.find("Content-Length")) {
      std::int64_t n = -1;
      auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
      if (ec == std::errc() && end == cl->data() + cl->size() && n >= 0) {
        declaredLength_ = n;
      } else {
        header_.erase("Content-Length");
      }
    }
    if (!statusAllowsBody(status_)) {
      framing_ = Framing::None;
    } else if (declaredLength_ >= 0) {
      framing_ = Framing::Length;
    } else if (lengthFromFirstOutput(final, head_, pending_.size()) &&
               !header_.has("Transfer-Encoding")) {
      framing_ = Framing::Length;
      declaredLength_ = static_cast<std::int64_t>(pending_.size());
      return true;
    } else if (final && head_) {
      framing_ = Framing::None;
    } else if (http11_) {
      framing_ = Framing::Chunked;
    } else {
      framing_ = Framing::Close;
      close_ = true;
    }
    return false;
  }

  // Adds the reasons to close known once the head is settled: a body the client still holds
  // back or that failed, and the handler's own "Connection: close". True for the latter, whose
  // field then goes out as the handler wrote it.
  bool settleClose() {
    if (body_.continuePending() || body_.failed()) close_ = true;
    // More unread body than the connection would drain: say so in the answer, so the client
    // expects the close that follows instead of seeing its connection fail.
    if (!body_.complete() && body_.unreadLength() > static_cast<std::int64_t>(kMaxDrainBytes)) {
      close_ = true;
      if (!header_.has("Connection")) header_.set("Connection", "close");
    }
    // The server stops: the client learns that this answer is the connection's last.
    if (c_.draining_) close_ = true;
    const std::string* connection = header_.find("Connection");
    const bool handlerClose = connection != nullptr && equalsIgnoreCase(*connection, "close");
    if (handlerClose) close_ = true;
    return handlerClose;
  }

  // The head's fixed texts are string_view literals: appended without measuring them first.
  void appendStatusLine(std::string& out) const {
    using namespace std::string_view_literals;
    out.append(http11_ ? "HTTP/1.1 "sv : "HTTP/1.0 "sv);
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, status_);
    out.append(digits, end);
    out.push_back(' ');
    std::string_view text = StatusText(status_);
    if (text.empty()) {
      out.append("status code "sv).append(digits, end);
    } else {
      out.append(text);
    }
    out.append("\r\n"sv);
  }

  // The handler's fields, then the ones the server adds, then the blank line.
  void appendFields(std::string& out, bool computedLength, std::string_view sniffed,
                    bool handlerClose) const {
    using namespace std::string_view_literals;
    for (const auto& [name, value] : header_) appendField(out, name, value);
    if (computedLength) {
      char digits[24];
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, declaredLength_);
      out.append("Content-Length: "sv).append(digits, end).append("\r\n"sv);
    }
    out.append(serverFieldLines(header_, c_.server_.app.productName));
    if (!sniffed.empty()) out.append("Content-Type: "sv).append(sniffed).append("\r\n"sv);
    if (close_ && http11_ && !handlerClose) out.append("Connection: close\r\n"sv);
    if (!close_ && !http11_) out.append("Connection: keep-alive\r\n"sv);
    if (framing_ == Framing::Chunked) out.append("Transfer-Encoding: chunked\r\n"sv);
    out.append("\r\n"sv);
  }

  // Names a response may not carry are dropped; CR and LF in values become spaces.
  static void appendField(std::string& out, std::string_view name, std::string_view value) {
    if (!isWritableFieldName(name)) return;
    // The line "name: value\r\n" in one growth of the head, not four appends.
    const std::size_t at = out.size();
    out.resize(at + name.size() + value.size() + 4);
    char* p = out.data() + at;
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = ':';
    *p++ = ' ';
    p = putFieldValue(p, value);
    *p++ = '\r';
    *p = '\n';
  }

  // The head (while unsent) and the body pieces `a` and `b` in the chosen framing, as they go
  // on the wire. Points into the answer's strings and its own size line: not copied.
  struct Pieces {
    Pieces() = default;
    Pieces(const Pieces&) = delete;
    Pieces& operator=(const Pieces&) = delete;
    std::span<const asio::const_buffer> all() const { return std::span(buffers, count); }
    asio::const_buffer buffers[5];
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::size_t bodyBytes = 0;
    char sizeLine[24];
  };

  // Frames `a` and `b` into `p`; file_too_large when they pass the declared length.
  std::error_code framePieces(std::string_view a, std::string_view b, Pieces& p) const {
    p.bodyBytes = bodyAllowed_ ? a.size() + b.size() : 0;
    if (framing_ == Framing::Length &&
        sent_ + static_cast<std::int64_t>(p.bodyBytes) > declaredLength_) {
      return std::make_error_code(std::errc::file_too_large);
    }
    if (!headSent_) p.buffers[p.count++] = asio::buffer(out_);
    if (p.bodyBytes > 0) {
      if (framing_ == Framing::Chunked) {
        auto [end, ec] = std::to_chars(p.sizeLine, p.sizeLine + 20, p.bodyBytes, 16);
        *end++ = '\r';
        *end++ = '\n';
        p.buffers[p.count++] = asio::buffer(p.sizeLine, static_cast<std::size_t>(end - p.sizeLine));
      }
      if (!a.empty()) p.buffers[p.count++] = asio::buffer(a.data(), a.size());
      if (!b.empty()) p.buffers[p.count++] = asio::buffer(b.data(), b.size());
      if (framing_ == Framing::Chunked) p.buffers[p.count++] = asio::buffer("\r\n", 2);
    }
    p.bytes = asio::buffer_size(p.all());
    return {};
  }

  void piecesSent(const Pieces& p) {
    headSent_ = true;
    sent_ += static_cast<std::int64_t>(p.bodyBytes);
  }

  // Writes the head (once) and the body pieces `a` and `b` with the chosen framing, as much as
  // the socket takes at once; `more` when a sendfile body follows on plain TCP.
  LaterWrite sendNow(std::string_view a, std::string_view b, bool more, std::error_code& ec) {
    Pieces p;
    ec = framePieces(a, b, p);
    if (ec || p.count == 0) return std::nullopt;
    const std::size_t done = c_.writeNow(p.all(), ec, more);
    if (ec) return std::nullopt;
    if (done == p.bytes) {
      piecesSent(p);
      return std::nullopt;
    }
    return sendRest(a, b, more, done);
  }

  // The rest of a sendNow, after its first `done` bytes.
  Awaitable<std::error_code> sendRest(std::string_view a, std::string_view b, bool more,
                                      std::size_t done) {
    Pieces p;
    std::error_code ec = framePieces(a, b, p);
    if (!ec) co_await c_.writeAll(p.all(), ec, more, done);
    if (!ec) piecesSent(p);
    co_return ec;
  }

  Awaitable<std::error_code> send(std::string_view a, std::string_view b, bool more = false) {
    std::error_code ec;
    if (auto rest = sendNow(a, b, more, ec)) ec = co_await std::move(*rest);
    co_return ec;
  }

  // The last chunk of a chunked answer, which streamed its body already.
  Awaitable<std::error_code> sendLastChunk() {
    std::error_code ec;
    co_await c_.writeText(kLastChunk, ec);
    co_return ec;
  }

  Http1Connection& c_;
  Body& body_;
  HeaderTable header_;
  int status_ = 0;
  bool http11_ = true;
  bool head_ = false;
  bool close_ = false;
  bool committed_ = false;
  bool headSent_ = false;
  bool bodyAllowed_ = true;
  Framing framing_ = Framing::None;
  std::int64_t declaredLength_ = -1;
  std::int64_t sent_ = 0;
  std::string pending_;
  std::string out_;
};

template <class Transport>
Awaitable<void> Http1Connection<Transport>::run(std::unique_ptr<Http1Connection> connection,
                                                Waiting next, DeadlineSweeper* sweeper) {
  Http1Connection& c = *connection;
  ServerContext& server = c.server_;
  if (sweeper != nullptr) c.attach(*sweeper);
  try {
    if (next == Waiting::First) next = c.startFirstWait();
    for (;;) {
      while (next == Waiting::Idle) {
        c.beginIdle();
        if (c.parkAtOnce_ && !c.transport_.holdsInput()) {
          next = Waiting::Park;
          break;
        }
        auto [ec] = co_await c.transport_.waitReadable();
        next = c.takeWakeUp(ec);
      }
      if (next == Waiting::Park) {
        park(std::move(connection));
        co_return;
      }
      if (next == Waiting::Stop) break;
      if (next == Waiting::Started) {
        const bool started = co_await c.readRequestStart();
        if (!started) break;
      }
      const bool served = co_await c.serveOne();
      if (!served) break;
      if (!server.app.connState(c.remoteAddr_, ConnState::Idle)) break;
      next = c.startWaiting();
    }
  } catch (const std::exception& e) {
    // Last resort: a handler failed in a way it could not report; drop the connection.
    logPanic("http", c.remoteAddr_, e);
  }
  c.giveBackRequestState();
  c.detach();
  co_await c.transport_.close();
  server.app.connState(c.remoteAddr_, ConnState::Closed);
}

// The connection waits for readiness with a plain handler that owns it. Its state while idle
// stays as beginIdle left it, so the sweeper's idle deadline and a stop still end the wait.
// Nothing of a request is held, and on TLS nothing is in hand (checked before parking).
template <class Transport>
void Http1Connection<Transport>::park(std::unique_ptr<Http1Connection> connection) {
  Http1Connection& c = *connection;
  c.idle_ = true;
  c.reading_ = true;
  c.parked_ = true;
  c.transport_.releaseIdleBuffers();
  asyncWaitReadable(
      c.transport_.socket(),
      asio::bind_allocator(
          ExactAllocator<void>(), [connection = std::move(connection)](std::error_code ec) mutable {
            connection->parked_ = false;
            connection->parkAtOnce_ = Clock::now() >= connection->parkAt_;
            const Waiting next = connection->takeWakeUp(ec);
            auto executor = connection->transport_.socket().get_executor();
            asio::co_spawn(executor, run(std::move(connection), next), asio::detached);
          }));
}

template <class Transport>
typename Http1Connection<Transport>::Waiting Http1Connection<Transport>::startWaiting() {
  if (draining_) return Waiting::Stop;
  if (in_.size() >= 4) return Waiting::Ready;  // a pipelined request is already here
  LiveLimits limits = server_.app.liveLimits();
  const Clock::time_point now = Clock::now();
  setReadDeadline(deadlineAfter(now, limits.idleTimeout));
  parkAt_ = now + kQuietBeforeParking;
  return in_.size() == 0 ? Waiting::Idle : Waiting::Started;
}

// A new connection's request is usually here at accept and is read at once. When it is not,
// the connection waits for it as an idle one does, without a buffer or request state (a burst
// of new connections would otherwise hold a buffer each until their clients speak), parking
// after the same quiet time, under the head's deadline counted from accept.
template <class Transport>
typename Http1Connection<Transport>::Waiting Http1Connection<Transport>::startFirstWait() {
  const Clock::time_point now = Clock::now();
  setReadDeadline(deadlineAfter(now, server_.app.liveLimits().readHeaderTimeout));
  parkAt_ = now + kQuietBeforeParking;
  // Accepted as the server stops: its request is read and answered, as one in flight.
  if (draining_) return Waiting::Ready;
  return takeWakeUp({});
}

template <class Transport>
void Http1Connection<Transport>::beginIdle() {
  // An idle connection keeps no buffer and no header storage: both go to the thread's stock
  // for the requests being served meanwhile.
  in_.releaseIfEmpty();
  giveBackRequestState();
  reading_ = true;
  idle_ = true;
  if (!parkAtOnce_) deadlineSet(parkAt_);
}

template <class Transport>
typename Http1Connection<Transport>::Waiting Http1Connection<Transport>::takeWakeUp(
    std::error_code ec) {
  idle_ = false;
  reading_ = false;
  const bool parking = parkRequested_;
  parkRequested_ = false;
  if (readTimedOut_ || draining_) return Waiting::Stop;
  if (ec) return parking && ec == asio::error::operation_aborted ? Waiting::Park : Waiting::Stop;
  // What the wake-up announced is taken without waiting. A wake-up can be left over from bytes
  // an earlier read already took, and then nothing is there: the connection goes back to
  // waiting without holding a buffer.
  const std::size_t n = transport_.readNow(in_.prepare(kReadChunk), ec);
  in_.commit(n);
  ClientReads::readCompleted();
  if (ec == asio::error::would_block) {
    // Part of a TLS record: the rest is read under the idle deadline.
    return transport_.holdsInput() ? Waiting::Started : Waiting::Idle;
  }
  if (ec) return Waiting::Stop;
  return in_.size() >= 4 ? Waiting::Ready : Waiting::Started;
}

// The idle deadline holds until the first four bytes of the next request are here; serveOne
// then sets the head's.
template <class Transport>
Awaitable<bool> Http1Connection<Transport>::readRequestStart() {
  std::error_code ec;
  while (in_.size() < 4) {
    co_await readIntoBuffer(ec);
    if (ec) co_return in_.size() > 0 && ec == asio::error::eof;
  }
  co_return true;
}

template <class Transport>
Awaitable<bool> Http1Connection<Transport>::serveOne() {
  const LiveLimits limits = server_.app.liveLimits();
  const Clock::time_point start = Clock::now();
  setReadDeadline(firstRequest_ ? readDeadline_ : deadlineAfter(start, limits.readHeaderTimeout));
  firstRequest_ = false;
  if (!state_) {
    if (RequestStateStock* stock = RequestStateStock::forThisThread()) state_ = stock->take();
    if (!state_) state_ = std::make_unique<RequestState>();
  }
  Http1HeadParser& parser = state_->parser;
  Request& request = state_->request;
  parser.start(limits.maxHeaderBytes, limits.maxUriBytes);

  HeadStatus status;
  std::error_code ec;
  for (;;) {
    status = parser.parse(in_.data(), request, state_->head);
    if (status != HeadStatus::NeedMore) break;
    std::size_t received = in_.size();
    co_await readIntoBuffer(ec);
    if (ec) {
      // The client went away or was too slow: no answer. A read that brought bytes still
      // counts as activity.
      if (received > 0 || in_.size() > 0) server_.app.connState(remoteAddr_, ConnState::Active);
      co_return false;
    }
  }
  if (!server_.app.connState(remoteAddr_, ConnState::Active)) co_return false;
  setWriteDeadline(deadlineAfter(Clock::now(), limits.writeTimeout));
  if (status != HeadStatus::Complete) {
    co_await answerHeadError(status);
    co_return false;
  }
  in_.consume(parser.headLength());
  setReadDeadline(deadlineAfter(start, limits.readTimeout));

  request.remoteAddr = remoteAddr_;
  request.tls = Transport::kTls;
  Body body(*this);
  request.body = &body;
  Response response(*this, body);

  if (isServerWideOptions(request)) {
    answerServerWideOptions(response);
  } else if (state_->head.expectationFailed) {
    response.header().set("Connection", "close");
    response.writeHeader(417);
  } else {
    co_await server_.handler(response, request);
  }
  if (auto rest = response.finish(ec)) ec = co_await std::move(*rest);
  response.settle();
  request.body = nullptr;
  if (ec) co_return false;
  if (!body.complete() && !body.continuePending() &&
      (response.closeAfter() || !co_await body.drain(kMaxDrainBytes))) {
    // The client may still be sending the body: closing now would reset the connection and
    // could destroy the answer before the client reads it.
    co_await lingeringClose();
    co_return false;
  }
  if (response.closeAfter()) co_return false;
  writeDeadline_ = kNoDeadline;
  if (!body.complete()) co_return false;
  readDeadline_ = kNoDeadline;
  co_return true;
}

template <class Transport>
Awaitable<void> Http1Connection<Transport>::answerHeadError(HeadStatus status) {
  int code = 400;
  switch (status) {
    case HeadStatus::HeadersTooLarge:
      code = 431;
      break;
    case HeadStatus::UriTooLarge:
      code = 414;
      break;
    case HeadStatus::NotImplemented:
      code = 501;
      break;
    case HeadStatus::VersionNotSupported:
      code = 505;
      break;
    default:
      code = 400;
      break;
  }
  std::string bytes = errorDBytes(server_.app.errorPage(code), server_.app.productName, code);
  std::error_code ec;
  co_await writeText(bytes, ec);
  if (ec || (code != 431 && code != 414)) co_return;
  co_await lingeringClose();
}

// Completes when the response's write deadline passes (never without one).
template <class Transport>
Awaitable<void> Http1Connection<Transport>::untilWriteDeadline() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(writeDeadline_);
  co_await timer.async_wait(useNoThrow);
}

// Completes when the client closes or resets the connection. Bytes of a next request may be
// waiting and must stay unread; they make the socket readable without telling anything, so
// then only the deadline is left to wait for. A readiness report with neither (one left from
// before the last read) is waited past.
template <class Transport>
Awaitable<void> Http1Connection<Transport>::untilPeerHangsUp() {
  for (;;) {
    std::error_code ec;
    ec = std::get<0>(co_await transport_.waitReadable());
    if (co_await cancelled()) co_return;
    if (ec && ec != asio::error::operation_aborted) co_return;
    if (ec) break;
    const PeerSocket state = peerSocketState(transport_.socket().native_handle());
    if (state == PeerSocket::HungUp) co_return;
    if (state == PeerSocket::BytesWaiting || transport_.holdsInput()) break;
  }
  co_await untilCancelled();
}

// Half-closes and lingers so the client reads the answer before the connection is reset for
// the request bytes it may still be sending.
template <class Transport>
Awaitable<void> Http1Connection<Transport>::lingeringClose() {
  transport_.shutdownSend();
  asio::steady_timer linger(co_await asio::this_coro::executor);
  linger.expires_after(kErrorLinger);
  co_await linger.async_wait(useNoThrow);
}

// Serves one accepted connection until it closes.
template <class Transport>
Awaitable<void> serveHttp1Connection(Transport transport, std::string remoteAddr,
                                     ServerContext& server, DeadlineSweeper& sweeper,
                                     OpenConnection open) {
  return Http1Connection<Transport>::serve(
      std::make_unique<Http1Connection<Transport>>(std::move(transport), std::move(remoteAddr),
                                                   server, std::move(open)),
      sweeper);
}

}  // namespace vorna::net
