#pragma once
// Reading the header block a preprocessor program writes before its body. Pure functions: the
// gateway feeds them the bytes it reads and writes the log lines they return.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/http_message.hpp"

namespace vorna::serving {

// Splits output into lines through a fixed buffer of `kCgiLineBuffer` bytes, which is also the
// longest line accepted, its LF included. A line ends at LF; a CR before it is dropped.
inline constexpr std::size_t kCgiLineBuffer = 1024;

class CgiLineReader {
 public:
  enum class Result {
    Line,      // `line` holds the next line
    NeedMore,  // append more output first
    TooLong,   // the buffer is full and holds no line end
    End,       // end of output and nothing left
  };

  // Free room of the buffer, to be filled by the caller and then committed.
  std::span<char> room() { return std::span(buffer_).subspan(end_); }
  void commit(std::size_t n) { end_ += n; }
  void setEnd() { ended_ = true; }

  // The next line. Valid until the next call of any member. A last line without LF is given
  // once the end of output is set.
  Result next(std::string_view& line);

  // What the buffer holds beyond the lines taken.
  std::string_view rest() const { return {buffer_.data() + start_, end_ - start_}; }

 private:
  std::array<char, kCgiLineBuffer> buffer_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

// The header block read so far.
struct CgiHead {
  net::HeaderTable headers;  // the program's headers, in canonical form, Status left out
  int status = 0;            // 0 until a Status line gives one
  std::size_t lines = 0;     // header lines counted
};

// Applies one non-empty header line. Returns false when the run must stop here (a bogus
// Status); log lines for the process log are appended to `log`.
bool cgiHeaderLine(std::string_view line, CgiHead& head, std::vector<std::string>& log);

// The status to answer once the block has ended (`blankLine`: it ended with an empty line),
// or 0 when the run must answer 500 without a body; then a line is appended to `log`.
int cgiStatus(const CgiHead& head, bool blankLine, std::vector<std::string>& log);

// `text` in double quotes with quotes, backslashes and control bytes escaped ("%q").
std::string quoteText(std::string_view text);

}  // namespace vorna::serving
