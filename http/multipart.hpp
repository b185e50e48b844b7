#pragma once
// multipart/form-data bodies read whole into memory under a byte budget. The budget is spent
// as parts arrive, so hostile input fails as soon as it has cost more than the caller allowed,
// and the parser never holds much more than the budget:
//  - a budget of 0 means unlimited; a negative one leaves 0 bytes;
//  - at most 10000 parts; a part with no form-data name is skipped (counted, costs nothing);
//  - a named part costs its name's length + 200; a field's value costs its length;
//  - a file part (one with a "filename" parameter, even empty) also costs 400 + 300 + for each
//    header name its length + 200 + the lengths of its values, and then its content's length;
//  - a part's header lines (line endings included) may not total more bytes than the budget
//    left, nor be more lines than the header allowance: 10000, less the number of header
//    values of every file part before it;
//  - going over any of these fails with "multipart: message too large".
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/forms.hpp"
#include "net/http/awaitable.hpp"
#include "net/http/http_message.hpp"

namespace vorna::net {

struct MultipartFile {
  std::string filename;  // as sent, possibly empty
  HeaderTable header;    // the part's header, canonical names, trimmed values
  std::string content;
};

struct MultipartForm {
  FormValues values;
  std::map<std::string, std::vector<MultipartFile>, std::less<>> files;
};

enum class MultipartStatus {
  NeedMore,  // feed more bytes, or call finish() at the end of the body
  Done,      // the close delimiter was seen; what follows it is ignored
  Failed,    // see error()
};

// The synchronous core: takes the body in pieces of any size and gives the same result however
// it is split. Delimiter lines may end in CRLF or a bare LF (the first one sets which ends the
// content of a part) and may carry up to 256 bytes of space/tab padding before it.
class MultipartParser {
 public:
  // `boundary` is the Content-Type "boundary" parameter, not empty.
  MultipartParser(std::string_view boundary, std::int64_t budget);

  MultipartStatus feed(std::string_view bytes);
  // The body has ended; anything short of the close delimiter is an error.
  MultipartStatus finish();

  MultipartStatus status() const { return status_; }
  const std::string& error() const { return error_; }
  // Bytes held back until more input decides what they are.
  std::size_t bufferedBytes() const { return pending_.size(); }
  // The form parsed so far (nothing once failed); complete once status() is Done.
  MultipartForm take() { return std::move(form_); }

 private:
  enum class State { Preamble, Headers, Content };
  enum class Target { Discard, Value, File };

  // Consumes what it can of `data` and returns how many bytes it used.
  std::size_t process(std::string_view data);
  std::size_t preamble(std::string_view data, std::size_t pos);
  std::size_t headers(std::string_view data, std::size_t pos);
  std::size_t content(std::string_view data, std::size_t pos);

  bool headerLine(std::string_view line);
  void flushField();
  bool startContent();
  bool append(std::string_view bytes);
  void endPart();
  void beginPart();
  bool fail(std::string_view error);

  std::string dashBoundary_;  // "--boundary"
  std::string delimiter_;     // "\r\n--boundary", or "\n--boundary" after a bare-LF first line
  std::int64_t remaining_;
  std::int64_t headerAllowance_;
  int parts_ = 0;

  State state_ = State::Preamble;
  MultipartStatus status_ = MultipartStatus::NeedMore;
  std::string error_;
  std::string pending_;

  bool lineStart_ = true;     // preamble: the next byte starts a line
  std::size_t lineScan_ = 0;  // headers: bytes of the current line already searched for LF
  std::int64_t headerBytes_ = 0;
  std::int64_t headerLines_ = 0;
  bool haveField_ = false;  // a field is open to continuation lines
  std::string fieldName_;
  std::string fieldValue_;
  HeaderTable header_;
  bool contentStart_ = false;  // no content byte of the part decided yet
  Target target_ = Target::Discard;
  std::string name_;
  std::string filename_;
  std::string content_;

  MultipartForm form_;
};

struct MultipartResult {
  MultipartForm form;  // empty on failure
  std::string error;   // "" on success
};

// Parses the body of a multipart/form-data request, reading it in 16 KiB pieces and no further
// than the close delimiter. Fails with "request Content-Type isn't multipart/form-data", "no
// multipart boundary param in Content-Type", a body read error, or a parser error.
Awaitable<MultipartResult> parseMultipartForm(Request& request, std::int64_t budget);

}  // namespace vorna::net
