/*
 * Parses a multipart/form-data body piece by piece, charging names, file headers and contents to
 * one byte budget. feed() hands input to process(), which steps through preamble, headers and
 * content until a step needs more; bytes not used wait in pending_ and go before the next piece.
 * The headers decide in startContent() whether content is dropped, kept as a value or kept as a
 * file, and endPart() moves it into the form. fail() sets a final status that stops the loops. The
 * coroutine at the end feeds a request body to the parser until the status changes.
 */
#include "http/multipart.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "http/media_type.hpp"
#include "net/http/grammar.hpp"

namespace vorna::net {
namespace {

constexpr std::string_view kTooLarge = "multipart: message too large";
constexpr std::string_view kUnexpectedEof = "multipart: unexpected EOF";
constexpr std::string_view kMalformedHeader = "multipart: invalid part header line";

constexpr int kMaxParts = 10000;
constexpr std::int64_t kHeaderAllowance = 10000;
constexpr std::int64_t kEntryCost = 200;       // a name in a map
constexpr std::int64_t kHeaderBaseCost = 400;  // a header table
constexpr std::int64_t kFileCost = 300;        // the file record
// Padding is held back until the end of its line is seen, so this also bounds how much of it can
// be waiting.
constexpr std::size_t kMaxPadding = 256;       // spaces/tabs after a delimiter
constexpr std::size_t kReadChunk = 16 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What follows "--boundary" at a possible delimiter.
struct Tail {
  // NeedMore means that the bytes so far fit more than one outcome: the caller keeps them, from
  // the dashes on, and asks again.
  enum Kind { NeedMore, Close, Line, Content } kind;
  std::size_t length = 0;  // bytes of the tail, for Close and Line
  bool bareLf = false;     // the line ended in LF alone
};

// For example, "\r\n" gives Line with length 2, " \t\n" gives Line with length 3 and bareLf, "-"
// alone gives NeedMore and "-x" gives Content. Nothing after the "--" of a close delimiter is
// looked at.
Tail matchTail(std::string_view s) {
  if (s.empty()) return {Tail::NeedMore};
  if (s[0] == '-') {
    if (s.size() < 2) return {Tail::NeedMore};
    return s[1] == '-' ? Tail{Tail::Close, 2} : Tail{Tail::Content};
  }
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
    // Exactly 256 blanks still pass; the 257th makes the text content.
    if (++i > kMaxPadding) return {Tail::Content};
  }
  if (i == s.size()) return {Tail::NeedMore};
  if (s[i] == '\n') return {Tail::Line, i + 1, true};
  if (s[i] == '\r') {
    if (i + 1 == s.size()) return {Tail::NeedMore};
    if (s[i + 1] == '\n') return {Tail::Line, i + 2, false};
  }
  return {Tail::Content};
}

// The header share of a file part's cost: each distinct name once, every value.
std::int64_t headerCost(const HeaderTable& header) {
  std::vector<std::string_view> names;
  names.reserve(header.size());
  // One Content-Disposition header (19 characters) with a 40-byte value costs 400 + 19 + 200 + 40
  // = 659. A second value under the same name would add only its own length.
  std::int64_t cost = kHeaderBaseCost;
  for (const auto& [name, value] : header) {
    names.push_back(name);
    cost += static_cast<std::int64_t>(value.size());
  }
  // Names are canonical, so equal names are equal strings.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (std::string_view name : names) cost += static_cast<std::int64_t>(name.size()) + kEntryCost;
  return cost;
}

}  // namespace

MultipartParser::MultipartParser(std::string_view boundary, std::int64_t budget)
    : dashBoundary_("--"),
      remaining_(budget == 0 ? std::numeric_limits<std::int64_t>::max()
                             : std::max<std::int64_t>(budget, 0)),
      headerAllowance_(kHeaderAllowance) {
  dashBoundary_.append(boundary);
  // The line break before a delimiter belongs to the delimiter, so it is part of the search text
  // and stays out of the content.
  delimiter_ = "\r\n" + dashBoundary_;
}

MultipartStatus MultipartParser::feed(std::string_view bytes) {
  // Held bytes are joined with only a slice of the new ones; once they are used up, parsing
  // goes on straight from `bytes` so large pieces are not copied.
  const std::size_t stitch = delimiter_.size() + kMaxPadding + 4096;
  std::size_t at = 0;
  while (status_ == MultipartStatus::NeedMore && at < bytes.size()) {
    if (pending_.empty()) {
      std::size_t used = process(bytes.substr(at));
      // The undecided rest is copied because `bytes` belongs to the caller and may be gone at the
      // next call.
      if (status_ == MultipartStatus::NeedMore) pending_.assign(bytes.substr(at + used));
      break;
    }
    std::size_t held = pending_.size();
    std::size_t take = std::min(bytes.size() - at, stitch);
    pending_.append(bytes.substr(at, take));
    std::size_t used = process(pending_);
    // With 10 bytes held, 100 appended and 60 used, the held ones are finished and 50 new ones are
    // consumed: parsing resumes at that offset in `bytes`, and the other 50 are seen again there.
    if (used >= held) {
      at += used - held;
      pending_.clear();
    } else {
      // Some held bytes are still undecided, so the whole slice stays in pending_ and only the
      // used front is removed.
      at += take;
      pending_.erase(0, used);
    }
  }
  if (status_ != MultipartStatus::NeedMore) std::string().swap(pending_);
  return status_;
}

MultipartStatus MultipartParser::finish() {
  if (status_ == MultipartStatus::NeedMore) fail(kUnexpectedEof);
  return status_;
}

std::size_t MultipartParser::process(std::string_view data) {
  std::size_t pos = 0;
  while (status_ == MultipartStatus::NeedMore) {
    State before = state_;
    switch (state_) {
      case State::Preamble:
        pos = preamble(data, pos);
        break;
      case State::Headers:
        pos = headers(data, pos);
        break;
      case State::Content:
        pos = content(data, pos);
        break;
    }
    // Every step runs until it needs more input or the state changes.
    if (state_ == before) break;
  }
  // After the close delimiter the remainder counts as used, so it is neither held nor parsed.
  return status_ == MultipartStatus::Done ? data.size() : pos;
}

std::size_t MultipartParser::preamble(std::string_view data, std::size_t pos) {
  const std::string_view dash = dashBoundary_;
  while (pos < data.size()) {
    // A piece can end in the middle of a line; lineStart_ carries that over, so that "--boundary"
    // inside a line is not taken for a delimiter.
    if (lineStart_) {
      std::string_view rest = data.substr(pos);
      std::size_t n = std::min(rest.size(), dash.size());
      if (rest.substr(0, n) == dash.substr(0, n)) {
        // A prefix of the boundary so far: the line is kept from its start until there is enough
        // to compare.
        if (n < dash.size()) return pos;
        Tail tail = matchTail(rest.substr(n));
        if (tail.kind == Tail::NeedMore) return pos;
        if (tail.kind == Tail::Close) {
          status_ = MultipartStatus::Done;
          return data.size();
        }
        if (tail.kind == Tail::Line) {
          // Without its '\r' the delimiter matches from the LF on, so a '\r' standing before that
          // LF stays in the content.
          if (tail.bareLf) delimiter_.erase(0, 1);
          beginPart();
          return pos + n + tail.length;
        }
      }
    }
    // Not a delimiter line: drop it without holding on to any of it.
    std::size_t lf = data.find('\n', pos);
    if (lf == std::string_view::npos) {
      lineStart_ = false;
      return data.size();
    }
    pos = lf + 1;
    lineStart_ = true;
  }
  return pos;
}

std::size_t MultipartParser::headers(std::string_view data, std::size_t pos) {
  while (true) {
    // Skips what was searched last time. The offset stays valid because the next call starts at
    // the beginning of this same line.
    std::size_t lf = data.find('\n', pos + lineScan_);
    if (lf == std::string_view::npos) {
      // Check the partial line now so that a huge one is never held. A final CR may yet turn
      // out to end the blank line, which costs nothing.
      std::string_view partial = data.substr(pos);
      lineScan_ = partial.size();
      if (!partial.empty() && partial.back() == '\r') partial.remove_suffix(1);
      // The partial line is not added to headerBytes_, since the same bytes come again with the
      // rest of the line.
      if (headerBytes_ + static_cast<std::int64_t>(partial.size()) > remaining_) fail(kTooLarge);
      return pos;
    }
    lineScan_ = 0;
    std::string_view line = data.substr(pos, lf - pos);
    auto lineBytes = static_cast<std::int64_t>(lf + 1 - pos);
    pos = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      // The last field was kept open for a possible folded line; it must be in header_ before
      // startContent() looks there.
      flushField();
      state_ = State::Content;
      startContent();
      return pos;
    }
    headerBytes_ += lineBytes;
    if (++headerLines_ > headerAllowance_ || headerBytes_ > remaining_) {
      fail(kTooLarge);
      return pos;
    }
    if (!headerLine(line)) return pos;
  }
}

bool MultipartParser::headerLine(std::string_view line) {
  // The explicit length keeps the NUL in the set. The '\r' of a CRLF is already gone, so one found
  // here is inside the line.
  if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
    return fail(kMalformedHeader);
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded line continues the previous field's value.
    if (!haveField_) return fail(kMalformedHeader);
    std::string_view more = trim(line);
    // A value "a" continued by "  b" becomes "a b"; an empty value gets no leading space.
    if (!more.empty() && !fieldValue_.empty()) fieldValue_.push_back(' ');
    fieldValue_.append(more);
    return true;
  }
  std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return fail(kMalformedHeader);
  std::string_view name = line.substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), isTokenByte)) return fail(kMalformedHeader);
  // A new name closes the previous field, which enters the table only now, with its continuations
  // joined.
  flushField();
  fieldName_ = canonicalHeaderName(name);
  fieldValue_.assign(trim(line.substr(colon + 1)));
  haveField_ = true;
  return true;
}

void MultipartParser::flushField() {
  if (!haveField_) return;
  header_.add(fieldName_, fieldValue_);
  haveField_ = false;
}

bool MultipartParser::startContent() {
  // Skipped parts count as well, so part 10001 fails whatever it holds.
  if (++parts_ > kMaxParts) return fail(kTooLarge);
  // Discard stays in force until a usable name is found, so the early returns below skip the
  // content without failing the body.
  target_ = Target::Discard;
  contentStart_ = true;
  content_.clear();
  name_.clear();
  filename_.clear();

  std::optional<MediaType> disposition;
  if (const std::string* value = header_.find("Content-Disposition")) {
    disposition = parseDisposition(*value);
  }
  if (!disposition || disposition->type != "form-data") return true;
  auto name = disposition->params.find("name");
  if (name == disposition->params.end() || name->second.empty()) return true;
  name_ = std::move(name->second);
  // Charged before any content is stored: the name "avatar" takes 6 + 200 = 206.
  remaining_ -= static_cast<std::int64_t>(name_.size()) + kEntryCost;
  if (remaining_ < 0) return fail(kTooLarge);

  auto filename = disposition->params.find("filename");
  if (filename == disposition->params.end()) {
    target_ = Target::Value;
    return true;
  }
  filename_ = std::move(filename->second);
  // A header cost of 659 makes this 659 + 300 = 959, on top of the name.
  remaining_ -= headerCost(header_) + kFileCost;
  if (remaining_ < 0) return fail(kTooLarge);
  // This part's own lines were already checked, so the lower limit applies from the next part on.
  headerAllowance_ -= static_cast<std::int64_t>(header_.size());
  target_ = Target::File;
  return true;
}

std::size_t MultipartParser::content(std::string_view data, std::size_t pos) {
  auto delimiterFound = [&](std::size_t tailAt, const Tail& tail) {
    // This has to run before beginPart(), which clears the header_ that a file record takes over.
    endPart();
    if (tail.kind == Tail::Close) {
      status_ = MultipartStatus::Done;
      return data.size();
    }
    beginPart();
    return tailAt + tail.length;
  };

  if (contentStart_) {
    // Empty content may be followed by the delimiter without a line break before it.
    const std::string_view dash = dashBoundary_;
    std::string_view rest = data.substr(pos);
    std::size_t n = std::min(rest.size(), dash.size());
    if (rest.substr(0, n) == dash.substr(0, n)) {
      // contentStart_ stays set while this is undecided, so the next call repeats the test from
      // the same byte.
      if (n < dash.size()) return pos;
      Tail tail = matchTail(rest.substr(n));
      if (tail.kind == Tail::NeedMore) return pos;
      if (tail.kind != Tail::Content) return delimiterFound(pos + n, tail);
    }
    contentStart_ = false;
  }

  while (true) {
    std::size_t at = data.find(delimiter_, pos);
    if (at == std::string_view::npos) {
      // Hold back only a tail that could begin a delimiter.
      std::size_t window = std::min(data.size() - pos, delimiter_.size() - 1);
      // With the delimiter "\r\n--b" (5 bytes) and the data "hello\r\n", the last 4 bytes are
      // searched, '\r' is found at 5, "hello" is stored and 2 bytes are held.
      std::size_t hold = data.find(delimiter_[0], data.size() - window);
      if (hold == std::string_view::npos) hold = data.size();
      append(data.substr(pos, hold - pos));
      return hold;
    }
    std::size_t tailAt = at + delimiter_.size();
    Tail tail = matchTail(data.substr(tailAt));
    if (tail.kind == Tail::NeedMore) {
      // The content before the delimiter is stored now; the delimiter itself is held and found
      // again at the front of the next data.
      append(data.substr(pos, at - pos));
      return at;
    }
    if (tail.kind == Tail::Content) {
      // "--boundary" followed by other text is not a delimiter: keep it as content.
      if (!append(data.substr(pos, at + 1 - pos))) return at + 1;
      // Only the first byte of the false match is passed over, so a delimiter that begins inside
      // it is still found.
      pos = at + 1;
      continue;
    }
    if (!append(data.substr(pos, at - pos))) return at;
    return delimiterFound(tailAt, tail);
  }
}

bool MultipartParser::append(std::string_view bytes) {
  if (target_ == Target::Discard || bytes.empty()) return status_ == MultipartStatus::NeedMore;
  // Fail before holding more than the budget allows.
  if (static_cast<std::int64_t>(content_.size() + bytes.size()) > remaining_) {
    return fail(kTooLarge);
  }
  content_.append(bytes);
  return true;
}

void MultipartParser::endPart() {
  switch (target_) {
    case Target::Discard:
      break;
    case Target::Value:
      // append() kept the content within remaining_, so this does not go below 0.
      remaining_ -= static_cast<std::int64_t>(content_.size());
      // Parts with equal names share one entry, whose list grows in order of arrival.
      form_.values.try_emplace(std::move(name_)).first->second.push_back(std::move(content_));
      break;
    case Target::File:
      remaining_ -= static_cast<std::int64_t>(content_.size());
      form_.files.try_emplace(std::move(name_))
          .first->second.push_back(
              MultipartFile{std::move(filename_), std::move(header_), std::move(content_)});
      break;
  }
  // A moved-from string has an unspecified value; clearing makes it empty again.
  content_.clear();
}

// Resets only what belongs to one part; the budget, the header allowance and the part count run on
// through the whole body.
void MultipartParser::beginPart() {
  state_ = State::Headers;
  lineScan_ = 0;
  headerBytes_ = 0;
  headerLines_ = 0;
  haveField_ = false;
  header_.clear();
}

// Returns false so that a caller can record the failure and return in one statement. The first
// failure discards the parts already completed.
bool MultipartParser::fail(std::string_view error) {
  // `pending_` may be the text being parsed; feed() releases it afterwards.
  status_ = MultipartStatus::Failed;
  error_.assign(error);
  std::string().swap(content_);
  form_ = MultipartForm{};
  return false;
}

// `request` is held by reference across suspensions, so it must outlive the coroutine.
Awaitable<MultipartResult> parseMultipartForm(Request& request, std::int64_t budget) {
  MultipartResult result;
  std::optional<MediaType> media = parseMediaType(request.headers.get("Content-Type"));
  if (!media || media->type != "multipart/form-data") {
    result.error = "request Content-Type isn't multipart/form-data";
    co_return result;
  }
  auto boundary = media->params.find("boundary");
  if (boundary == media->params.end() || boundary->second.empty()) {
    result.error = "no multipart boundary param in Content-Type";
    co_return result;
  }

  MultipartParser parser(boundary->second, budget);
  std::array<char, kReadChunk> chunk;
  while (parser.status() == MultipartStatus::NeedMore) {
    std::error_code ec;
    std::size_t n = 0;
    // A request without a body leaves n at 0 and is handled like the end of one.
    if (request.body) n = co_await request.body->read(std::span<char>(chunk), ec);
    if (ec) {
      result.error = ec.message();
      co_return result;
    }
    if (n == 0) {
      // Turns NeedMore into Failed, which ends the loop.
      parser.finish();
    } else {
      parser.feed(std::string_view(chunk.data(), n));
    }
  }
  if (parser.status() == MultipartStatus::Failed) {
    result.error = parser.error();
  } else {
    result.form = parser.take();
  }
  co_return result;
}

}  // namespace vorna::net
