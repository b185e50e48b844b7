#include "net/http2/http2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <charconv>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "net/http/client_reads.hpp"
#include "net/http/error_pages.hpp"
#include "net/http/grammar.hpp"
#include "net/http/http_date.hpp"
#include "net/http/last_resort.hpp"
#include "net/http/live_limits.hpp"
#include "net/http/response_rules.hpp"
#include "net/http/status_text.hpp"
#include "net/http1/http1_parser.hpp"
#include "net/runtime/asio_util.hpp"
#include "net/runtime/file_copy.hpp"
#include "net/runtime/input_buffer.hpp"

namespace vorna::net {
namespace {

constexpr std::chrono::seconds kPrefaceWait{1};
// Response bytes a stream may queue before its handler waits for the peer to take them: no
// more than this, and no more than the peer's flow-control window allows plus kWindowSlack.
constexpr std::size_t kStreamHighWater = 256 * 1024;
constexpr std::size_t kWindowSlack = 16 * 1024;
// Response bytes all streams of a connection may queue together; beyond it a stream with
// nothing queued waits for room as well, so a peer that opens many streams and takes nothing
// costs this much, not the streams' sum.
constexpr std::size_t kConnectionQueueCap = 1024 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// Frames gathered for one write: large enough that a long body leaves in few writes (and, over
// TLS, in few system calls). Write buffers up to this size also stay between rounds.
constexpr std::size_t kWriteBatch = 256 * 1024;
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;

// A one-shot wake-up for a coroutine on the connection's thread. notify() before wait() is
// remembered, so no wake-up is lost. The timer it waits on is made at the first wait: most
// streams never wait on most of their signals.
class Signal {
 public:
  Awaitable<void> wait() {
    if (!pending_) {
      if (!timer_) {
        timer_.emplace(co_await asio::this_coro::executor);
      }
      timer_->expires_at(asio::steady_timer::time_point::max());
      co_await timer_->async_wait(useNoThrow);
    }
    pending_ = false;
  }
  void notify() {
    pending_ = true;
    if (timer_) timer_->cancel();
  }

 private:
  std::optional<asio::steady_timer> timer_;
  bool pending_ = false;
};

bool isConnectionSpecific(std::string_view name) {
  return equalsIgnoreCase(name, "Connection") || equalsIgnoreCase(name, "Keep-Alive") ||
         equalsIgnoreCase(name, "Proxy-Connection") ||
         equalsIgnoreCase(name, "Transfer-Encoding") || equalsIgnoreCase(name, "Upgrade");
}

class Http2Connection;

// One request/response exchange. Shared by the connection (while nghttp2 knows the stream)
// and by the handler task.
struct Http2Stream {
  std::int32_t id = 0;
  Request request;
  LiveLimits limits;
  std::uint32_t headersLarge = 0;
  bool headersTooLarge = false;
  bool invalidHeaders = false;
  bool uriTooLarge = false;
  std::string authority;

  // Request body, as DATA frames arrive.
  std::string body;
  std::size_t bodyOffset = 0;
  bool bodyEnded = false;
  std::error_code bodyError;
  Signal bodySignal;
  Clock::time_point bodyDeadline = kNoDeadline;
  bool handlerDone = false;

  // Response.
  Clock::time_point writeDeadline = kNoDeadline;
  InputBuffer out;  // body bytes for the peer, in order
  bool outFinished = false;
  bool deferred = false;
  bool submitted = false;
  bool closed = false;  // nghttp2 closed the stream (done, reset or connection gone)
  Signal drainSignal;
  bool waitingForRoom = false;  // the handler waits in drainSignal for queue room
  // The write deadline passed before an answer was submitted: the handler is told, and has a
  // short grace to answer before the stream is reset.
  bool pastDeadline = false;
  Signal abandonSignal;

  std::size_t queued() const { return out.size(); }
};

class Http2Body final : public BodyReader {
 public:
  Http2Body(Http2Connection& c, std::shared_ptr<Http2Stream> s) : c_(c), s_(std::move(s)) {}
  Awaitable<std::size_t> read(std::span<char> buffer, std::error_code& ec) override;

 private:
  Http2Connection& c_;
  std::shared_ptr<Http2Stream> s_;
};

class Http2Response final : public ResponseWriter {
 public:
  Http2Response(Http2Connection& c, std::shared_ptr<Http2Stream> s) : c_(c), s_(std::move(s)) {
    head_ = s_->request.method == "HEAD";
  }
  HeaderTable& header() override { return header_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  int status() const override { return status_; }
  Awaitable<std::error_code> write(std::string_view data) override;
  Awaitable<std::error_code> writeFile(int fd, std::int64_t offset, std::int64_t length) override;
  Awaitable<std::error_code> flush() override;
  Awaitable<Abandoned> abandoned() override;
  void finish();
  bool committed() const { return committed_; }
  // The answer declared a Content-Length and fewer body bytes were written (a file that shrank
  // under it, a handler that stopped): it must be cut, not ended as complete.
  bool shortOfDeclaredLength() const { return declared_ && bodyBytes_ < *declared_; }

 private:
  void commit(bool final, std::string_view upcoming);
  // A queueing that had to wait for room: the awaitable finishes it.
  using LaterQueue = std::optional<Awaitable<std::error_code>>;
  // Puts body bytes in the stream's queue at once when the peer's window leaves room (nothing
  // to await then, `ec` telling the outcome); otherwise hands back the wait and the queueing.
  LaterQueue queueNow(std::string_view data, std::error_code& ec);
  Awaitable<std::error_code> queue(std::string_view data);
  // Waits until the stream may queue `n` more bytes; an error when the stream is gone.
  Awaitable<std::error_code> roomFor(std::size_t n);
  // Counts `n` body bytes just put in the stream's queue, for the connection and the answer.
  void queuedBody(std::size_t n);
  // Puts body bytes in the stream's queue (there is room), counts them and wakes the writer.
  void putInQueue(std::string_view data);

  Http2Connection& c_;
  std::shared_ptr<Http2Stream> s_;
  HeaderTable header_;
  int status_ = 0;
  bool head_ = false;
  bool committed_ = false;
  bool bodyAllowed_ = true;
  std::string pending_;
  std::size_t bodyBytes_ = 0;            // body bytes queued for the peer so far
  std::optional<std::size_t> declared_;  // the Content-Length of a committed answer with a body
};

class Http2Connection final : public DeadlineWatch,
                              public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(TlsTransport transport, std::string remoteAddr, ServerContext& server,
                  DeadlineSweeper& sweeper, const Http2Settings& settings)
      : transport_(std::move(transport)),
        remoteAddr_(std::move(remoteAddr)),
        server_(server),
        sweeper_(sweeper),
        settings_(settings),
        executor_(transport_.socket().get_executor()) {}

  ~Http2Connection() override {
    detach();
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  Awaitable<void> run();
  void onSweep(Clock::time_point now) override;
  Clock::time_point earliestDeadline() const override;
  void onDrain() override {
    draining_ = true;
    goAway();
  }

  // Used by streams and their handlers.
  nghttp2_session* session() { return session_; }
  bool alive() const { return session_ != nullptr && !closing_; }
  void wakeWriter() { writerWake_.notify(); }
  void submitResponse(Http2Stream& s, int status, const HeaderTable& headers,
                      std::string_view sniffed, std::int64_t computedLength, bool withBody);
  void resume(Http2Stream& s) {
    if (s.deferred && !s.closed && session_ != nullptr) {
      s.deferred = false;
      nghttp2_session_resume_data(session_, s.id);
    }
    wakeWriter();
  }
  // Bytes queued for the peer by every stream together.
  std::size_t queuedBytes() const { return queuedBytes_; }
  void queued(std::size_t n) { queuedBytes_ += n; }
  // The stream may queue `n` more bytes now (see kStreamHighWater, kConnectionQueueCap).
  bool roomFor(const Http2Stream& s, std::size_t n) const;
  void waitForRoom(Http2Stream& s) {
    if (s.waitingForRoom) return;
    s.waitingForRoom = true;
    waitingForRoom_.push_back(&s);
  }
  void consume(Http2Stream& s, std::size_t n) {
    if (session_ != nullptr && n > 0) {
      if (s.closed) {
        nghttp2_session_consume_connection(session_, n);
      } else {
        nghttp2_session_consume(session_, s.id, n);
      }
      wakeWriter();
    }
  }
  const std::string& productName() const { return server_.app.productName; }

 private:
  bool setUpSession();
  // The server stops: a GOAWAY names the last stream that will be answered, so the streams in
  // flight finish and no new one starts; once they are done the session wants nothing more
  // and the writer ends the connection.
  void goAway() {
    if (session_ == nullptr || goAwaySent_) return;
    goAwaySent_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    wakeWriter();
  }
  Awaitable<void> writer(std::shared_ptr<Http2Connection> self);
  Awaitable<void> runStream(std::shared_ptr<Http2Connection> self, std::shared_ptr<Http2Stream> s);
  // Starts the handlers of the requests the last read completed, except those already reset.
  void startHandlers() {
    for (std::shared_ptr<Http2Stream>& s : readyToStart_) {
      if (!s->closed) asio::co_spawn(executor_, runStream(shared_from_this(), s), asio::detached);
    }
    readyToStart_.clear();
  }
  void streamCountChanged(int delta);
  // Bytes left the queues or the peer's window grew: every waiting stream looks again.
  void wakeStreamsWaitingForRoom() {
    for (Http2Stream* s : waitingForRoom_) {
      s->waitingForRoom = false;
      s->drainSignal.notify();
    }
    waitingForRoom_.clear();
  }
  void dropQueue(Http2Stream& s) {
    queuedBytes_ -= s.queued();
    s.out.consume(s.out.size());
    s.out.releaseIfEmpty();
  }
  void streamGone(Http2Stream& s) {
    s.closed = true;
    dropQueue(s);
    s.bodySignal.notify();
    s.drainSignal.notify();
    s.abandonSignal.notify();
    if (s.waitingForRoom) std::erase(waitingForRoom_, &s);
    s.waitingForRoom = false;
  }
  bool report(ConnState state) {
    if (server_.app.connState(remoteAddr_, state)) return true;
    closing_ = true;
    transport_.cancel();
    return false;
  }

  // The open stream `id`, or null.
  Http2Stream* findStream(std::int32_t id) {
    if (blockStream_ != nullptr && blockStream_->id == id) return blockStream_;
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* user);
  static int onInvalidHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                             size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                             void* user);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t streamId, const uint8_t* data,
                         size_t len, void* user);
  static int onStreamClose(nghttp2_session*, int32_t streamId, uint32_t errorCode, void* user);
  static ssize_t readResponseBody(nghttp2_session*, int32_t streamId, uint8_t* buf, size_t length,
                                  uint32_t* flags, nghttp2_data_source* source, void* user);
  static int sendResponseData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* frameHead,
                              size_t length, nghttp2_data_source* source, void* user);

  TlsTransport transport_;
  std::string remoteAddr_;
  ServerContext& server_;
  DeadlineSweeper& sweeper_;
  Http2Settings settings_;
  IoExecutor executor_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
  // The stream whose request header block is being read: a block's fields all come between
  // its start and its end, with no other frame in between, so they need no search of streams_.
  Http2Stream* blockStream_ = nullptr;
  int openStreams_ = 0;
  bool prefaceRead_ = false;
  bool settingsSeen_ = false;
  bool closing_ = false;
  bool draining_ = false;
  bool goAwaySent_ = false;
  bool writerRunning_ = false;
  std::size_t received_ = 0;
  std::size_t queuedBytes_ = 0;
  std::vector<Http2Stream*> waitingForRoom_;
  // What the writer sends next: frames as nghttp2 serialises them, with DATA frames copied in
  // from the streams' queues by sendResponseData.
  std::string batch_;
  std::vector<std::shared_ptr<Http2Stream>> readyToStart_;  // requests complete in this read
  Signal writerWake_;
  Signal writerDone_;
  Clock::time_point prefaceDeadline_ = kNoDeadline;
  Clock::time_point idleDeadline_ = kNoDeadline;
  Clock::time_point hardCloseDeadline_ = kNoDeadline;
  // While a write is pending: the peer must take it by then, or the connection is closed
  // (per-stream resets cannot reach a peer that reads nothing).
  Clock::time_point socketWriteDeadline_ = kNoDeadline;
};

// ---- request body ----

Awaitable<std::size_t> Http2Body::read(std::span<char> buffer, std::error_code& ec) {
  ec.clear();
  for (;;) {
    Http2Stream& s = *s_;
    if (s.bodyOffset < s.body.size()) {
      std::size_t n = std::min(buffer.size(), s.body.size() - s.bodyOffset);
      std::memcpy(buffer.data(), s.body.data() + s.bodyOffset, n);
      s.bodyOffset += n;
      if (s.bodyOffset == s.body.size()) {
        s.body.clear();
        s.bodyOffset = 0;
      }
      c_.consume(s, n);
      co_return n;
    }
    if (s.bodyError) {
      ec = s.bodyError;
      co_return 0;
    }
    if (s.bodyEnded) co_return 0;
    if (s.closed) {
      ec = asio::error::connection_reset;
      co_return 0;
    }
    co_await s.bodySignal.wait();
  }
}

// ---- response writer ----

void Http2Response::commit(bool final, std::string_view upcoming) {
  committed_ = true;
  if (status_ == 0) status_ = 200;
  const bool statusBody = statusAllowsBody(status_);
  bodyAllowed_ = statusBody && !head_;
  const std::string* contentLength = header_.find("Content-Length");
  if (bodyAllowed_) declared_ = declaredLength(contentLength);
  std::int64_t computedLength = -1;
  if (statusBody && contentLength == nullptr &&
      lengthFromFirstOutput(final, head_, pending_.size())) {
    computedLength = static_cast<std::int64_t>(pending_.size());
  }
  const std::string_view sniffed = sniffedResponseType(header_, status_, pending_, upcoming);
  const bool withBody = bodyAllowed_ && !(final && pending_.empty());
  c_.submitResponse(*s_, status_, header_, sniffed, computedLength, withBody);
}

Awaitable<std::error_code> Http2Response::roomFor(std::size_t n) {
  Http2Stream& s = *s_;
  // Back-pressure: wait while the peer (flow control) has not taken enough of what is queued.
  while (!s.closed && c_.alive() && !c_.roomFor(s, n)) {
    c_.waitForRoom(s);
    co_await s.drainSignal.wait();
  }
  if (s.closed || !c_.alive()) co_return asio::error::connection_reset;
  co_return std::error_code{};
}

void Http2Response::queuedBody(std::size_t n) {
  c_.queued(n);
  bodyBytes_ += n;
}

Http2Response::LaterQueue Http2Response::queueNow(std::string_view data, std::error_code& ec) {
  ec.clear();
  if (!bodyAllowed_ || data.empty()) return std::nullopt;
  Http2Stream& s = *s_;
  if (s.closed || !c_.alive()) {
    ec = asio::error::connection_reset;
    return std::nullopt;
  }
  if (!c_.roomFor(s, data.size())) return queue(data);
  putInQueue(data);
  return std::nullopt;
}

void Http2Response::putInQueue(std::string_view data) {
  s_->out.append(data);
  queuedBody(data.size());
  c_.resume(*s_);
}

Awaitable<std::error_code> Http2Response::queue(std::string_view data) {
  if (!bodyAllowed_ || data.empty()) co_return std::error_code{};
  std::error_code ec = co_await roomFor(data.size());
  if (ec) co_return ec;
  putInQueue(data);
  co_return std::error_code{};
}

Awaitable<Abandoned> Http2Response::abandoned() {
  Http2Stream& s = *s_;
  for (;;) {
    if (s.closed || !c_.alive()) co_return Abandoned::ClientGone;
    if (s.pastDeadline) co_return Abandoned::Deadline;
    co_await s.abandonSignal.wait();
    if (co_await cancelled()) co_return Abandoned::ClientGone;
  }
}

Awaitable<std::error_code> Http2Response::write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  if (!committed_) {
    // A body that is exactly the declared length goes out without being held and copied first.
    const bool whole = pending_.empty() && declaresLength(header_, data.size());
    if (!whole && holdInFirstOutput(pending_, data)) co_return std::error_code{};
    commit(false, data);
    std::string first = std::move(pending_);
    pending_.clear();
    std::error_code ec;
    if (LaterQueue rest = queueNow(first, ec)) ec = co_await std::move(*rest);
    if (ec) co_return ec;
  }
  std::error_code ec;
  if (LaterQueue rest = queueNow(data, ec)) ec = co_await std::move(*rest);
  co_return ec;
}

Awaitable<std::error_code> Http2Response::writeFile(int fd, std::int64_t offset,
                                                    std::int64_t length) {
  if (status_ == 0) status_ = 200;
  if (!committed_) {
    commit(false, {});
    std::string first = std::move(pending_);
    pending_.clear();
    if (auto ec = co_await queue(first)) co_return ec;
  }
  if (!bodyAllowed_) co_return std::error_code{};
  // Read straight into the stream's queue, each piece once there is room for it: a stream
  // that waits for the peer's window holds no buffer of its own.
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length, kFileChunk));
    if (std::error_code ec = co_await roomFor(want)) co_return ec;
    // Read into the queue's free space: no zero-filling, no copy.
    const std::span<char> room = s_->out.prepare(want);
    std::error_code ec;
    const std::size_t n = readAt(fd, room.first(want), offset, ec);
    s_->out.commit(n);
    queuedBody(n);
    c_.resume(*s_);
    if (ec) co_return ec;
    if (n < want) co_return asio::error::eof;
    offset += static_cast<std::int64_t>(n);
    length -= static_cast<std::int64_t>(n);
  }
  co_return std::error_code{};
}

Awaitable<std::error_code> Http2Response::flush() {
  if (!committed_) {
    commit(false, pending_);
    std::string first = std::move(pending_);
    pending_.clear();
    co_return co_await queue(first);
  }
  co_return std::error_code{};
}

void Http2Response::finish() {
  if (!committed_) {
    commit(true, {});
    if (bodyAllowed_ && !pending_.empty() && !s_->closed) {
      s_->out.append(pending_);
      queuedBody(pending_.size());
    }
    pending_.clear();
  }
  s_->outFinished = true;
  c_.resume(*s_);
}

// ---- connection ----

bool Http2Connection::roomFor(const Http2Stream& s, std::size_t n) const {
  if (session_ == nullptr) return true;
  const std::int32_t window =
      std::min(nghttp2_session_get_stream_remote_window_size(session_, s.id),
               nghttp2_session_get_remote_window_size(session_));
  const std::size_t streamLimit =
      std::min(kStreamHighWater, static_cast<std::size_t>(std::max(window, 0)) + kWindowSlack);
  // An empty queue always takes one piece; the connection cap then holds the sum.
  const bool streamRoom = s.queued() == 0 || s.queued() + n <= streamLimit;
  const bool connectionRoom = queuedBytes_ == 0 || queuedBytes_ + n <= kConnectionQueueCap;
  return streamRoom && connectionRoom;
}

void Http2Connection::submitResponse(Http2Stream& s, int status, const HeaderTable& headers,
                                     std::string_view sniffed, std::int64_t computedLength,
                                     bool withBody) {
  if (s.closed || session_ == nullptr) return;
  // nghttp2 copies every name and value as it submits, lower-casing the names: the pairs point
  // straight at the answer's own strings. Only a value holding CR or LF is copied first, with
  // them written as spaces (a peer refuses such a field). The copies are the thread's scratch,
  // reused from one answer to the next; a deque keeps each in place while more are added.
  struct Scratch {
    std::deque<std::string> cleaned;
    std::vector<nghttp2_nv> nva;
  };
  thread_local Scratch scratch;
  std::size_t cleanedUsed = 0;
  std::vector<nghttp2_nv>& nva = scratch.nva;
  nva.clear();
  auto add = [&](std::string_view name, std::string_view value) {
    if (hasLineBreak(value)) {
      if (cleanedUsed == scratch.cleaned.size()) scratch.cleaned.emplace_back();
      std::string& copy = scratch.cleaned[cleanedUsed++];
      copy.clear();
      appendFieldValue(copy, value);
      value = copy;
    }
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  char statusDigits[8];
  auto [statusEnd, statusError] =
      std::to_chars(statusDigits, statusDigits + sizeof statusDigits, status);
  add(":status", std::string_view(statusDigits, statusEnd));
  for (const auto& [name, value] : headers) {
    if (isConnectionSpecific(name) || !isWritableFieldName(name)) continue;
    add(name, value);
  }
  if (!sniffed.empty()) add("content-type", sniffed);
  char lengthDigits[24];
  if (computedLength >= 0) {
    auto [lengthEnd, lengthError] =
        std::to_chars(lengthDigits, lengthDigits + sizeof lengthDigits, computedLength);
    add("content-length", std::string_view(lengthDigits, lengthEnd));
  }
  addServerFields(headers, server_.app.productName, add);
  s.submitted = true;
  if (withBody) {
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = readResponseBody;
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), &provider);
  } else {
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), nullptr);
  }
  wakeWriter();
}

ssize_t Http2Connection::readResponseBody(nghttp2_session*, int32_t, uint8_t*, size_t length,
                                          uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<Http2Stream*>(source->ptr);
  std::size_t queued = s->queued();
  if (queued == 0) {
    if (s->outFinished) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  // The bytes go from the queue straight into the write batch (sendResponseData), not through
  // nghttp2's frame buffer first.
  const std::size_t n = std::min(length, queued);
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (n == queued && s->outFinished) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int Http2Connection::sendResponseData(nghttp2_session*, nghttp2_frame* frame,
                                      const uint8_t* frameHead, size_t length,
                                      nghttp2_data_source* source, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  auto* s = static_cast<Http2Stream*>(source->ptr);
  // nghttp2 asks right after readResponseBody measured the queue; anything else is a fault.
  if (s->queued() < length) return NGHTTP2_ERR_CALLBACK_FAILURE;
  std::string& out = self->batch_;
  out.append(reinterpret_cast<const char*>(frameHead), 9);
  const std::size_t padding = frame->data.padlen;
  if (padding > 0) out.push_back(static_cast<char>(padding - 1));
  out.append(s->out.data().substr(0, length));
  if (padding > 1) out.append(padding - 1, '\0');
  s->out.consume(length);
  self->queuedBytes_ -= length;
  self->wakeStreamsWaitingForRoom();
  // nghttp2 would go on with the next frames within the same call: a full batch stops it.
  return self->batch_.size() >= kWriteBatch ? NGHTTP2_ERR_PAUSE : 0;
}

int Http2Connection::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<Http2Stream>();
  s->id = frame->hd.stream_id;
  s->limits = self->server_.app.liveLimits();
  s->request.protoMajor = 2;
  s->request.protoMinor = 0;
  s->request.remoteAddr = self->remoteAddr_;
  s->request.tls = true;
  // Each stream must finish writing within WT, or it is reset.
  s->writeDeadline = deadlineAfter(Clock::now(), s->limits.writeTimeout);
  self->deadlineSet(s->writeDeadline);
  nghttp2_session_set_stream_user_data(self->session_, s->id, s.get());
  self->blockStream_ = s.get();
  self->streams_[s->id] = std::move(s);
  self->streamCountChanged(+1);
  return 0;
}

int Http2Connection::onHeader(nghttp2_session* session, const nghttp2_frame* frame,
                              const uint8_t* name, size_t namelen, const uint8_t* value,
                              size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  Http2Stream* stream = self->findStream(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  Http2Stream& s = *stream;
  const auto mhb = static_cast<std::size_t>(std::max<std::int32_t>(s.limits.maxHeaderBytes, 0));
  // One oversized string ends the whole connection, as an HPACK decoding failure would.
  if (namelen > mhb || valuelen > mhb) {
    nghttp2_session_terminate_session(session, NGHTTP2_COMPRESSION_ERROR);
    return 0;
  }
  if (s.headersTooLarge) return 0;
  s.headersLarge += static_cast<std::uint32_t>(namelen + valuelen);
  if (s.headersLarge > mhb) {
    s.headersTooLarge = true;
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  Request& r = s.request;
  if (!n.empty() && n.front() == ':') {
    if (n == ":method") {
      r.method.assign(v);
    } else if (n == ":path") {
      r.target.assign(v);
      if (static_cast<std::int64_t>(v.size()) > s.limits.maxUriBytes) s.uriTooLarge = true;
    } else if (n == ":authority") {
      s.authority.assign(v);
    }
    return 0;
  }
  r.headers.addCanonical(n, v);
  return 0;
}

int Http2Connection::onInvalidHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t*,
                                     size_t, const uint8_t*, size_t, uint8_t, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  if (Http2Stream* s = self->findStream(frame->hd.stream_id)) s->invalidHeaders = true;
  return 0;  // keep the stream: it is answered 400
}

int Http2Connection::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 &&
      !self->settingsSeen_) {
    self->settingsSeen_ = true;
    self->prefaceDeadline_ = kNoDeadline;
    if (self->openStreams_ == 0) {
      self->idleDeadline_ = deadlineAfter(Clock::now(), self->server_.app.liveLimits().idleTimeout);
      self->deadlineSet(self->idleDeadline_);
    }
  }
  // The peer's windows may have grown.
  if (frame->hd.type == NGHTTP2_WINDOW_UPDATE || frame->hd.type == NGHTTP2_SETTINGS) {
    self->wakeStreamsWaitingForRoom();
  }
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  std::shared_ptr<Http2Stream> s = it->second;
  const bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    Request& r = s->request;
    r.host = s->authority.empty() ? std::string(r.headers.get("Host")) : s->authority;
    std::size_t q = r.target.find('?');
    r.rawQuery = q == std::string::npos ? std::string() : r.target.substr(q + 1);
    if (!decodeRequestPath(std::string_view(r.target).substr(0, q), r.path))
      s->invalidHeaders = true;
    std::int64_t length = -1;
    if (const std::string* cl = r.headers.find("Content-Length")) {
      std::from_chars(cl->data(), cl->data() + cl->size(), length);
    }
    r.contentLength = endStream ? 0 : length;
    if (endStream) {
      s->bodyEnded = true;
    } else {
      s->bodyDeadline = deadlineAfter(Clock::now(), s->limits.readTimeout);
      self->deadlineSet(s->bodyDeadline);
    }
    // Started once the bytes at hand are read, so that a reset among them comes first.
    self->readyToStart_.push_back(std::move(s));
  } else if (endStream && (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
    // A DATA frame or a trailer block (HEADERS after the request's own) can end the stream;
    // either way the body is complete.
    s->bodyEnded = true;
    s->bodyDeadline = kNoDeadline;
    s->bodySignal.notify();
  }
  return 0;
}

int Http2Connection::onDataChunk(nghttp2_session* session, uint8_t, int32_t streamId,
                                 const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  auto it = self->streams_.find(streamId);
  if (it == self->streams_.end() || it->second->handlerDone) {
    // Nobody will read it: give the flow-control credit back at once.
    nghttp2_session_consume(session, streamId, len);
    return 0;
  }
  Http2Stream& s = *it->second;
  s.body.append(reinterpret_cast<const char*>(data), len);
  s.bodySignal.notify();
  return 0;
}

int Http2Connection::onStreamClose(nghttp2_session* session, int32_t streamId, uint32_t,
                                   void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  auto it = self->streams_.find(streamId);
  if (it == self->streams_.end()) return 0;
  std::shared_ptr<Http2Stream> s = std::move(it->second);
  self->streams_.erase(it);
  if (self->blockStream_ == s.get()) self->blockStream_ = nullptr;
  // Body bytes still buffered will never be read through the stream: free the connection
  // window for them now, once, and drop them so that no later read credits them again.
  if (std::size_t unread = s->body.size() - s->bodyOffset; unread > 0) {
    nghttp2_session_consume_connection(session, unread);
  }
  s->body.clear();
  s->bodyOffset = 0;
  self->streamGone(*s);
  self->streamCountChanged(-1);
  return 0;
}

void Http2Connection::streamCountChanged(int delta) {
  const int before = openStreams_;
  openStreams_ += delta;
  if (before == 0 && openStreams_ == 1) {
    idleDeadline_ = kNoDeadline;
    report(ConnState::Active);
  } else if (before == 1 && openStreams_ == 0) {
    idleDeadline_ = deadlineAfter(Clock::now(), server_.app.liveLimits().idleTimeout);
    deadlineSet(idleDeadline_);
    report(ConnState::Idle);
  }
}

bool Http2Connection::setUpSession() {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_invalid_header_callback(callbacks, onInvalidHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, sendResponseData);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Window updates follow what handlers actually read, so a slow reader cannot be flooded.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_stream_reset_rate_limit(option, 1000, 33);
  int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return false;
  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, settings_.maxFrameSize},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings_.maxHeaderListSize},
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, settings_.headerTableSize},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.initialWindowSize},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return true;
}

Clock::time_point Http2Connection::earliestDeadline() const {
  Clock::time_point earliest =
      std::min({prefaceDeadline_, idleDeadline_, hardCloseDeadline_, socketWriteDeadline_});
  for (const auto& [id, s] : streams_) {
    if (!s->closed) earliest = std::min(earliest, s->writeDeadline);
    if (!s->bodyEnded) earliest = std::min(earliest, s->bodyDeadline);
  }
  return earliest;
}

void Http2Connection::onSweep(Clock::time_point now) {
  if (now >= prefaceDeadline_ || now >= hardCloseDeadline_ || now >= socketWriteDeadline_) {
    prefaceDeadline_ = hardCloseDeadline_ = socketWriteDeadline_ = kNoDeadline;
    closing_ = true;
    transport_.cancel();
    writerWake_.notify();
    return;
  }
  if (now >= idleDeadline_) {
    idleDeadline_ = kNoDeadline;
    // Idle for IT: say goodbye gracefully, and close for good if the peer does not read it.
    if (session_ != nullptr) nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    hardCloseDeadline_ = now + std::chrono::seconds(1);
    writerWake_.notify();
  }
  for (auto& [id, s] : streams_) {
    if (now >= s->writeDeadline && !s->closed) {
      if (!s->submitted && !s->handlerDone && !s->pastDeadline) {
        // The handler has answered nothing yet: tell it, and let a small answer out.
        s->pastDeadline = true;
        s->writeDeadline = now + kDeadlineAnswerGrace;
        s->abandonSignal.notify();
        continue;
      }
      s->writeDeadline = kNoDeadline;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      writerWake_.notify();
    }
    if (now >= s->bodyDeadline && !s->bodyEnded) {
      s->bodyDeadline = kNoDeadline;
      s->bodyError = std::make_error_code(std::errc::timed_out);
      s->bodySignal.notify();
    }
  }
}

Awaitable<void> Http2Connection::runStream(std::shared_ptr<Http2Connection> self,
                                           std::shared_ptr<Http2Stream> s) {
  Http2Body body(*this, s);
  Http2Response response(*this, s);
  s->request.body = &body;
  try {
    if (s->headersTooLarge) {
      co_await Error(server_.app.errorPage, response, "request headers too large", 431);
    } else if (s->invalidHeaders) {
      co_await Error(server_.app.errorPage, response, "invalid request headers", 400);
    } else if (s->uriTooLarge) {
      co_await Error(server_.app.errorPage, response, "request URI too large", 414);
    } else if (isServerWideOptions(s->request)) {
      answerServerWideOptions(response);
    } else {
      co_await server_.handler(response, s->request);
    }
  } catch (const std::exception& e) {
    logPanic("http2", remoteAddr_, e);
    if (!s->closed && session_ != nullptr) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    }
  }
  s->handlerDone = true;
  s->request.body = nullptr;
  if (std::size_t unread = s->body.size() - s->bodyOffset; unread > 0 && !s->closed) {
    consume(*s, unread);
    s->body.clear();
    s->bodyOffset = 0;
  }
  // An answer made while the request body failed, or one shorter than the length it declared,
  // is cut, not ended: the client must not take it for a complete one.
  if ((s->bodyError && response.committed()) || response.shortOfDeclaredLength()) {
    if (!s->closed && session_ != nullptr) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    }
  }
  response.finish();
}

Awaitable<void> Http2Connection::writer(std::shared_ptr<Http2Connection> self) {
  std::string& batch = batch_;
  while (session_ != nullptr) {
    batch.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        closing_ = true;
        break;
      }
      if (n == 0) break;
      batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (batch.size() >= kWriteBatch) break;
    }
    if (!batch.empty()) {
      std::error_code ec;
      asio::const_buffer buffer(batch.data(), batch.size());
      socketWriteDeadline_ = deadlineAfter(Clock::now(), server_.app.liveLimits().writeTimeout);
      deadlineSet(socketWriteDeadline_);
      ec = std::get<0>(co_await transport_.writeAll(std::span(&buffer, 1)));
      socketWriteDeadline_ = kNoDeadline;
      if (ec) {
        closing_ = true;
        transport_.cancel();
        break;
      }
      continue;
    }
    if (closing_ ||
        (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
      break;
    }
    // Buffers grown by a long body are let go once no stream is open; those of ordinary
    // answers are kept (giving them back and growing them again each round costs more than
    // the answers themselves: 64 KiB here cost a third of the CPU of small answers). In the
    // middle of a body the writer waits for the next piece of the file after every batch:
    // letting the buffers go then had malloc hand their pages back to the kernel and fault
    // them in again for each batch.
    if (openStreams_ == 0) {
      if (batch.capacity() > kWriteBatch) std::string().swap(batch);
      transport_.releaseWriteBuffers(kWriteBatch);
    }
    co_await writerWake_.wait();
  }
  // The reader may still be waiting for the peer: nothing more will be written.
  closing_ = true;
  transport_.cancel();
  writerRunning_ = false;
  writerDone_.notify();
}

Awaitable<void> Http2Connection::run() {
  attach(sweeper_);
  if (!setUpSession()) {
    co_await transport_.close();
    server_.app.connState(remoteAddr_, ConnState::Closed);
    co_return;
  }
  if (draining_) goAway();
  // The client's preface must come within one second of our settings.
  prefaceDeadline_ = Clock::now() + kPrefaceWait;
  deadlineSet(prefaceDeadline_);
  writerRunning_ = true;
  asio::co_spawn(executor_, writer(shared_from_this()), asio::detached);

  std::vector<char> buffer(kReadChunk);
  while (!closing_) {
    std::error_code ec;
    auto [error, n] = co_await transport_.readSome(std::span(buffer));
    // Requests read from here on are newer than any file status this thread holds.
    ClientReads::readCompleted();
    ec = error;
    if (ec || closing_) break;
    ssize_t used =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buffer.data()), n);
    if (used < 0) {
      if (used != NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
        nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
      }
      closing_ = used == NGHTTP2_ERR_BAD_CLIENT_MAGIC;
      wakeWriter();
      break;
    }
    received_ += n;
    startHandlers();
    if (!prefaceRead_ && received_ >= 24) {
      prefaceRead_ = true;
      if (!settingsSeen_) {
        prefaceDeadline_ = Clock::now() + kPrefaceWait;
        deadlineSet(prefaceDeadline_);
      }
      if (!report(ConnState::Active) || !report(ConnState::Idle)) break;
    }
    wakeWriter();
    if (!nghttp2_session_want_read(session_)) break;
  }
  // Let the writer flush what is queued (a GOAWAY, final answers), then close.
  wakeWriter();
  if (writerRunning_) {
    hardCloseDeadline_ = std::min(hardCloseDeadline_, Clock::now() + std::chrono::seconds(1));
    deadlineSet(hardCloseDeadline_);
    co_await writerDone_.wait();
  }
  for (auto& [id, s] : streams_) streamGone(*s);
  streams_.clear();
  blockStream_ = nullptr;
  nghttp2_session_del(session_);
  session_ = nullptr;
  detach();
  co_await transport_.close();
  server_.app.connState(remoteAddr_, ConnState::Closed);
}

}  // namespace

Awaitable<void> serveHttp2(TlsTransport transport, std::string remoteAddr, ServerContext& server,
                           DeadlineSweeper& sweeper, Http2Settings settings) {
  auto connection = std::make_shared<Http2Connection>(std::move(transport), std::move(remoteAddr),
                                                      server, sweeper, settings);
  co_await connection->run();
}

}  // namespace vorna::net
