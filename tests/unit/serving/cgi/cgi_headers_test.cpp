// The header block of a preprocessor's output: line splitting through the fixed buffer, header
// lines, the final status and the quoting of logged texts.
#include "serving/cgi/cgi_headers.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace vorna::serving {
namespace {

using Result = CgiLineReader::Result;

// Feeds `output` in pieces of `piece` bytes; returns the lines, then "<too long>" or "<end>".
std::vector<std::string> lines(std::string_view output, std::size_t piece) {
  CgiLineReader reader;
  std::vector<std::string> out;
  for (;;) {
    std::string_view line;
    Result result = reader.next(line);
    if (result == Result::Line) {
      // Stores a copy, because the line is a view and the reader reuses its buffer for later
      // input.
      out.emplace_back(line);
    } else if (result == Result::NeedMore) {
      if (output.empty()) {
        // After the end is set the reader is asked again, so a last line without LF, like "body",
        // still comes out before "<end>".
        reader.setEnd();
        continue;
      }
      std::span<char> room = reader.room();
      // Bounded by the room as well, so the copy stays inside the buffer. The loop counts on the
      // reader answering TooLong, not NeedMore, when a line has filled it; with no room n would be
      // 0 for ever.
      std::size_t n = std::min({piece, room.size(), output.size()});
      std::memcpy(room.data(), output.data(), n);
      reader.commit(n);
      output.remove_prefix(n);
    } else {
      out.emplace_back(result == Result::TooLong ? "<too long>" : "<end>");
      return out;
    }
  }
}

TEST(CgiLineReader, SplitsAtLfAndDropsOneCr) {
  // Pieces of one byte part each CR from its LF, and 4096 delivers the whole output at once.
  for (std::size_t piece : {1, 7, 4096}) {
    EXPECT_EQ(lines("A: 1\r\nB: 2\n\nbody", piece),
              (std::vector<std::string>{"A: 1", "B: 2", "", "body", "<end>"}));
    EXPECT_EQ(lines("x\r\r\n", piece), (std::vector<std::string>{"x\r", "<end>"}));
    EXPECT_EQ(lines("", piece), (std::vector<std::string>{"<end>"}));
  }
}

TEST(CgiLineReader, LongestLineFillsTheBufferWithItsLf) {
  // 1023 bytes and the LF make exactly 1024, the size of the buffer; one byte more and the LF no
  // longer fits.
  std::string fits(1023, 'a');
  std::string tooLong(1024, 'b');
  // Lines before it move out of the way: each line has the whole buffer.
  std::string output = "X: 1\n" + fits + "\n" + tooLong + "\n";
  for (std::size_t piece : {1, 300, 4096}) {
    EXPECT_EQ(lines(output, piece), (std::vector<std::string>{"X: 1", fits, "<too long>"}));
    // A CR does not buy an extra byte.
    EXPECT_EQ(lines(std::string(1023, 'c') + "\r\n", piece),
              (std::vector<std::string>{"<too long>"}));
  }
}

TEST(CgiLineReader, RestHoldsTheBodyAlreadyRead) {
  CgiLineReader reader;
  std::string_view text = "A: b\n\nhello";
  std::memcpy(reader.room().data(), text.data(), text.size());
  reader.commit(text.size());
  std::string_view line;
  ASSERT_EQ(reader.next(line), Result::Line);
  ASSERT_EQ(reader.next(line), Result::Line);
  // The empty line ends the headers. What was read beyond it in the same piece belongs to the body
  // and must be passed on from rest().
  EXPECT_EQ(line, "");
  EXPECT_EQ(reader.rest(), "hello");
}

// A status of -1 means cgiStatus was not reached because a line stopped the run; 0 is its own
// answer for headers that make no usable response.
struct HeadRun {
  CgiHead head;
  std::vector<std::string> log;
  bool stopped = false;
  int status = -1;
};

// Feeds the lines in order and stops at the first one refused, leaving the rest unread.
// `blankLine` says whether the block was closed by an empty line.
HeadRun runHead(const std::vector<std::string>& headerLines, bool blankLine = true) {
  HeadRun run;
  for (const std::string& line : headerLines) {
    if (!cgiHeaderLine(line, run.head, run.log)) {
      run.stopped = true;
      return run;
    }
  }
  run.status = cgiStatus(run.head, blankLine, run.log);
  return run;
}

TEST(CgiHeaders, StatusLocationAndContentType) {
  struct Case {
    std::vector<std::string> lines;
    bool blank;
    int status;
    std::vector<std::string> log;
  };
  // Without a Status line the result is 200, or 302 when there is a Location; a given Status wins
  // over both. An empty Location counts as none, so Content-Type is then required, while "Status:
  // 999" is enough by itself. Malformed lines are logged and skipped.
  const Case cases[] = {
      {{"Content-Type: text/html"}, true, 200, {}},
      {{"Location: /login"}, true, 302, {}},
      {{"Status: 404 Not Found", "Content-Type: text/plain"}, true, 404, {}},
      {{"Status: 301", "Location: /x"}, true, 301, {}},
      {{"Status: 999"}, true, 999, {}},
      {{"Location:", "X-A: 1"}, true, 0, {"cgi: missing required Content-Type in headers"}},
      {{"Content-Type: text/html"}, false, 0, {"cgi: no headers"}},
      {{}, true, 0, {"cgi: no headers"}},
      // A line without ':' still counts as a header line.
      {{"garbage"},
       true,
       0,
       {"cgi: bogus header line: garbage", "cgi: missing required Content-Type in headers"}},
      {{"Bad Name: x", ": empty", "Content-Type: a/b"},
       true,
       200,
       {"cgi: invalid header name: \"Bad Name\"", "cgi: invalid header name: \"\""}},
  };
  for (const Case& c : cases) {
    HeadRun run = runHead(c.lines, c.blank);
    EXPECT_FALSE(run.stopped);
    EXPECT_EQ(run.status, c.status) << ::testing::PrintToString(c.lines);
    EXPECT_EQ(run.log, c.log) << ::testing::PrintToString(c.lines);
  }
}

TEST(CgiHeaders, BogusStatusStopsTheRun) {
  struct Case {
    std::string line;
    std::vector<std::string> log;
  };
  // The value is trimmed first, and fewer than three characters is "short". "099" is long enough
  // but below 100, and "+12" has a sign where a digit is needed.
  const Case cases[] = {
      {"Status: 20", {"cgi: bogus status (short): \"20\""}},
      {"Status:  \t", {"cgi: bogus status (short): \"\""}},
      {"Status: 099", {"cgi: bogus status: \"099\"", "cgi: line was \"Status: 099\""}},
      {"Status: +12", {"cgi: bogus status: \"+12\"", "cgi: line was \"Status: +12\""}},
      {"Status: 2x0 OK", {"cgi: bogus status: \"2x0 OK\"", "cgi: line was \"Status: 2x0 OK\""}},
  };
  for (const Case& c : cases) {
    // The header after the bad status shows that the run really stopped: it must not turn up in
    // the head.
    HeadRun run = runHead({"Content-Type: text/html", c.line, "X-After: 1"});
    EXPECT_TRUE(run.stopped) << c.line;
    EXPECT_EQ(run.log, c.log);
    EXPECT_FALSE(run.head.headers.has("X-After"));
  }
  // "status" in another case is an ordinary header.
  HeadRun run = runHead({"status: 20", "Content-Type: a/b"});
  EXPECT_EQ(run.status, 200);
  EXPECT_EQ(run.head.headers.get("Status"), "20");
}

TEST(CgiHeaders, ValuesAreTrimmedCanonicalAndKeptInOrder) {
  HeadRun run = runHead({"content-type:\t text/html \r", "set-cookie: a=1", "Set-Cookie: b=2",
                         "X-Empty:", "Status: 201 Created"});
  EXPECT_EQ(run.status, 201);
  EXPECT_EQ(run.head.headers.get("Content-Type"), "text/html");
  std::vector<std::string> cookies;
  for (const auto& [name, value] : run.head.headers) {
    // An exact comparison, so "set-cookie" is found only because names are stored in canonical
    // form. Both cookies must survive as separate entries.
    if (name == "Set-Cookie") cookies.push_back(value);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(run.head.headers.has("X-Empty"));
  EXPECT_FALSE(run.head.headers.has("Status"));
}

TEST(QuoteText, EscapesLikeAQuotedString) {
  EXPECT_EQ(quoteText("plain"), "\"plain\"");
  EXPECT_EQ(quoteText("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoteText("\t\r\n\x01\x7f"), "\"\\t\\r\\n\\x01\\x7f\"");
  EXPECT_EQ(quoteText("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  // 0xff cannot occur in UTF-8 and 0xc3 lacks its second byte, so each is escaped as a single
  // byte.
  EXPECT_EQ(quoteText("\xff\xc3"), "\"\\xff\\xc3\"");
  // Valid UTF-8 for U+0085, a control character: it is escaped by code point, unlike the printable
  // letter above, which stays as it is.
  EXPECT_EQ(quoteText("\xc2\x85"), "\"\\u0085\"");
}

}  // namespace
}  // namespace vorna::serving
