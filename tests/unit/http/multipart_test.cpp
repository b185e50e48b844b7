/*
 * Checks the streaming multipart parser, first by itself and then through the `parseMultipartForm`
 * coroutine. Bodies are written by hand or encoded from `Part` values, fed whole or in pieces, and
 * reduced to an `Outcome` of status, error and form text that compares in one step. `Part` also
 * computes its own price, so budget tests can ask for exactly enough or one byte less. The limit
 * tests cover part count, header lines and held-back bytes, and the last fixture adds the
 * request's Content-Type, read errors and the end of reading.
 */
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vorna::net {
namespace {

constexpr std::string_view kBoundary = "XyZ";
// The byte budget, the part count and the header line count all fail with this one message, so a
// test that expects it must rule out the other two limits by its input.
constexpr std::string_view kTooLarge = "multipart: message too large";
constexpr std::string_view kEof = "multipart: unexpected EOF";
constexpr std::string_view kMalformed = "multipart: invalid part header line";

// One part of a form to encode. With an empty `name` no form-data disposition is written.
struct Part {
  std::string name;
  // Having a file name at all is what makes the part a file: an empty string still counts as one,
  // while nullopt makes a plain field.
  std::optional<std::string> filename;
  std::string content;
  std::vector<HeaderTable::Field> extraHeader = {};

  std::vector<HeaderTable::Field> header() const {
    std::vector<HeaderTable::Field> fields;
    // Without a name the file name is not written either, since both live in the disposition.
    if (!name.empty()) {
      std::string disposition = "form-data; name=\"" + name + "\"";
      if (filename) disposition += "; filename=\"" + *filename + "\"";
      fields.emplace_back("Content-Disposition", disposition);
    }
    fields.insert(fields.end(), extraHeader.begin(), extraHeader.end());
    return fields;
  }

  // What the part costs under the budget rules.
  std::int64_t cost() const {
    // A part without a form name is skipped by the parser, so its content and headers are free.
    if (name.empty()) return 0;
    // A field costs its name, a flat 200 and its content: "name" with "value" is 4 + 200 + 5 =
    // 209. Its headers are not charged.
    std::int64_t total = static_cast<std::int64_t>(name.size() + 200 + content.size());
    if (!filename) return total;
    // A file pays a further flat 700 plus its headers. For "f", "a.txt", "file data" and
    // Content-Type text/plain: 1 + 200 + 9 + 700 = 910, then 19 + 200 + 37 for the disposition and
    // 12 + 200 + 10 for the type, 1388 in all.
    total += 400 + 300;
    std::set<std::string> names;
    for (const auto& [field, value] : header()) {
      // Names are compared in canonical form, so "X-Tag" and "x-tag" pay for the name once.
      if (names.insert(canonicalHeaderName(field)).second)
        total += static_cast<std::int64_t>(field.size()) + 200;
      total += static_cast<std::int64_t>(value.size());
    }
    return total;
  }
};

// The preamble is copied as it stands, directly in front of the first delimiter, with no line
// break added.
std::string encode(const std::vector<Part>& parts, std::string_view preamble = "") {
  std::string out(preamble);
  for (const Part& part : parts) {
    out.append("--").append(kBoundary).append("\r\n");
    for (const auto& [name, value] : part.header()) out += name + ": " + value + "\r\n";
    // The line break after the content belongs to the delimiter that follows, so the parser must
    // not return it as part of the content.
    out += "\r\n" + part.content + "\r\n";
  }
  out.append("--").append(kBoundary).append("--\r\n");
  return out;
}

std::int64_t totalCost(const std::vector<Part>& parts) {
  std::int64_t total = 0;
  for (const Part& part : parts) total += part.cost();
  return total;
}

// The form as text, so that results compare in one line and show readably when they differ.
std::string describe(const MultipartForm& form) {
  std::string out;
  for (const auto& [name, values] : form.values) {
    for (const auto& value : values) out += "value " + name + "=" + value + "\n";
  }
  for (const auto& [name, files] : form.files) {
    for (const auto& file : files) {
      out += "file " + name + " [" + file.filename + "]";
      // Header fields are included so that a difference in name case or trimming shows up in the
      // comparison as well.
      for (const auto& [field, value] : file.header) out += " " + field + "=" + value;
      out += " {" + file.content + "}\n";
    }
  }
  return out;
}

struct Outcome {
  MultipartStatus status;
  std::string error;
  std::string form;

  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this operator when it prints a failed comparison; without it the report would
// show raw bytes.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "status " << static_cast<int>(o.status) << " error \"" << o.error << "\"\n"
            << o.form;
}

// Feeds `body` cut at `cuts` (ascending offsets), then ends it.
Outcome parseCut(std::string_view body, std::int64_t budget, const std::vector<std::size_t>& cuts) {
  MultipartParser parser(kBoundary, budget);
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    // Two equal offsets feed an empty piece, which the parser has to accept. Descending offsets
    // would make the length wrap around.
    parser.feed(body.substr(from, cut - from));
    from = cut;
  }
  parser.feed(body.substr(from));
  // Tells the parser that no more input is coming; without this call a truncated body would stay
  // at NeedMore instead of failing.
  parser.finish();
  // A braced list is evaluated from left to right, so the status and the error are read before
  // `take()` hands the form over.
  return {parser.status(), parser.error(), describe(parser.take())};
}

Outcome parseWhole(std::string_view body, std::int64_t budget = 0) {
  return parseCut(body, budget, {});
}

Outcome parseBytewise(std::string_view body, std::int64_t budget = 0) {
  std::vector<std::size_t> cuts;
  // Cuts run from 1 to size - 1, which gives pieces of one byte each; an empty body gets no cuts
  // at all.
  for (std::size_t i = 1; i < body.size(); ++i) cuts.push_back(i);
  return parseCut(body, budget, cuts);
}

Outcome done(std::string form) { return {MultipartStatus::Done, "", std::move(form)}; }

// A failed parse must hand back an empty form, not the parts that were complete before the error.
Outcome failed(std::string_view error) {
  return {MultipartStatus::Failed, std::string(error), describe(MultipartForm{})};
}

TEST(MultipartParserTest, ParsesFieldsAndFiles) {
  std::string body = encode(
      {
          {"title", std::nullopt, "Hello\r\nworld"},
          {"upload",
           "a.txt",
           "line one\r\n--XyZnot-a-delimiter\r\n",
           {{"Content-Type", "text/plain"}}},
          {"title", std::nullopt, ""},
          {"upload", "", "", {{"content-type", "  application/octet-stream "}}},
          {"", std::nullopt, "ignored", {{"Content-Type", "text/plain"}}},
      },
      "This is the preamble.\r\n--XyZ is not a delimiter here\r\n");
  // Text after the close delimiter is ignored, even when it looks like another delimiter line.
  body += "epilogue\r\n--XyZ\r\n";
  MultipartParser parser(kBoundary, 0);
  EXPECT_EQ(parser.feed(body), MultipartStatus::Done);
  // Finishing after the close delimiter has been seen changes nothing; the status stays Done.
  EXPECT_EQ(parser.finish(), MultipartStatus::Done);
  MultipartForm form = parser.take();

  // The repeated name keeps both values in order, the empty one included, and the unnamed part has
  // left no trace.
  EXPECT_EQ(form.values, (FormValues{{"title", {"Hello\r\nworld", ""}}}));
  ASSERT_EQ(form.files.size(), 1u);
  const auto& uploads = form.files.at("upload");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].filename, "a.txt");
  EXPECT_EQ(uploads[0].content, "line one\r\n--XyZnot-a-delimiter\r\n");
  EXPECT_EQ(uploads[0].header.get("content-type"), "text/plain");
  EXPECT_EQ(uploads[0].header.get("Content-Disposition"),
            "form-data; name=\"upload\"; filename=\"a.txt\"");
  // An empty file name, as in a form sent with no file chosen, still yields a file entry.
  EXPECT_EQ(uploads[1].filename, "");
  EXPECT_EQ(uploads[1].content, "");
  // Names are stored canonical and values trimmed.
  EXPECT_EQ(std::vector<HeaderTable::Field>(uploads[1].header.begin(), uploads[1].header.end())[1],
            (HeaderTable::Field{"Content-Type", "application/octet-stream"}));
}

// Wire-format variations, each checked whole, a byte at a time and cut at every offset.
struct WireCase {
  std::string label;
  std::string body;
  Outcome expected;
  // Zero means no limit, so cases that are not about size can leave it out.
  std::int64_t budget = 0;
};

std::vector<WireCase> wireCases() {
  // The header line comes without its line ending, so that each case can choose between LF and CR
  // LF.
  const std::string a = "Content-Disposition: form-data; name=a";
  // The two budgets are one byte short. A one-letter name, the flat 200 and 100 bytes of content
  // need 301 but get 300; the line "X: " with 100 bytes and its CR LF is 105 long but may be 104.
  // In the folded header each line break and the blank after it collapse to one space.
  return {
      {"bare LF lines", "--XyZ\n" + a + "\n\nx\r\ny\n--XyZ\n" + a + "\n\nz\n--XyZ--",
       done("value a=x\r\ny\nvalue a=z\n")},
      {"LF headers in CRLF body", "--XyZ\r\n" + a + "\n\nv\r\n--XyZ--", done("value a=v\n")},
      {"transport padding",
       "--XyZ \t\r\n" + a + "\r\n\r\nv\r\n--XyZ  \r\n" + a + "\r\n\r\nw\r\n--XyZ--",
       done("value a=v\nvalue a=w\n")},
      {"padding too long is content",
       "--XyZ\r\n" + a + "\r\n\r\nv\r\n--XyZ" + std::string(257, ' ') + "\r\n--XyZ--",
       done("value a=v\r\n--XyZ" + std::string(257, ' ') + "\n")},
      {"boundary prefix inside content",
       "--XyZ\r\n" + a + "\r\n\r\n\r\n--XyZx\n--XyZ-y\r\n--Xy\r\n--XyZ--",
       done("value a=\r\n--XyZx\n--XyZ-y\r\n--Xy\n")},
      {"empty content right before delimiter", "--XyZ\r\n" + a + "\r\n\r\n--XyZ--",
       done("value a=\n")},
      {"part without header lines", "--XyZ\r\n\r\nskipped\r\n--XyZ--", done("")},
      {"folded header line",
       "--XyZ\r\nContent-Disposition: form-data;\r\n\tname=\"f\";\r\n filename=x\r\n\r\nv\r\n"
       "--XyZ--",
       done("file f [x] Content-Disposition=form-data; name=\"f\"; filename=x {v}\n")},
      {"close right after preamble", "preamble\r\n--XyZ--", done("")},
      {"empty body", "", failed(kEof)},
      {"no delimiter", "just some text\r\n", failed(kEof)},
      {"ends inside headers", "--XyZ\r\n" + a, failed(kEof)},
      {"ends inside content", "--XyZ\r\n" + a + "\r\n\r\nvalue\r\n--Xy", failed(kEof)},
      {"ends on a delimiter", "--XyZ\r\n" + a + "\r\n\r\nvalue\r\n--XyZ", failed(kEof)},
      {"ends on a partial close", "--XyZ\r\n" + a + "\r\n\r\nvalue\r\n--XyZ-", failed(kEof)},
      {"header without colon", "--XyZ\r\nNoColon\r\n\r\nv\r\n--XyZ--", failed(kMalformed)},
      {"value too large", "--XyZ\r\n" + a + "\r\n\r\n" + std::string(100, 'v') + "\r\n--XyZ--",
       failed(kTooLarge), 1 + 200 + 99},
      {"header block too large", "--XyZ\r\nX: " + std::string(100, 'h') + "\r\n\r\n\r\n--XyZ--",
       failed(kTooLarge), 104},
  };
}

TEST(MultipartParserTest, WireFormatVariations) {
  for (const auto& c : wireCases()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parseWhole(c.body, c.budget), c.expected);
  }
}

TEST(MultipartParserTest, ResultDoesNotDependOnHowInputIsSplit) {
  std::vector<WireCase> cases = wireCases();
  // The file content ends in a lone CR right before the CR LF of the delimiter, so the parser may
  // not take the first CR it sees for the start of a delimiter.
  cases.push_back({"full form",
                   encode({{"t", std::nullopt, "v\r\n"},
                           {"f", "a.txt", "\r\n--XyZ-\r\n\r", {{"Content-Type", "text/plain"}}}},
                          "pre\r\n--XyZ-\r\n-"),
                   {}});
  // The whole parse serves as the reference here, so this case proves that splitting makes no
  // difference, not that the result itself is right.
  cases.back().expected = parseWhole(cases.back().body);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parseBytewise(c.body, c.budget), c.expected);
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      // The first cut visits every offset; the second moves in steps of five to keep the quadratic
      // loop short. Cuts at 0, at the end or at the same place feed empty pieces.
      for (std::size_t second = cut; second <= c.body.size(); second += 5) {
        // An assertion stops at the first bad split instead of reporting thousands of them.
        ASSERT_EQ(parseCut(c.body, c.budget, {cut, second}), c.expected)
            << "cut at " << cut << " and " << second;
      }
    }
  }
}

TEST(MultipartParserTest, EveryTruncationIsAnError) {
  // The explicit length 7 keeps the NUL inside the content, which also ends in two dashes like the
  // start of a delimiter.
  std::string body = encode({{"a", std::nullopt, "value"},
                             {"f", "x.bin", std::string("\r\n\0\r\n--", 7)},
                             {"", std::nullopt, "skipped"}},
                            "preamble\r\n");
  // The 7 is the length of "--XyZ--". The CR LF that `encode` writes after it is not needed for
  // success, so truncation stops being an error exactly here.
  std::size_t closeEnd = body.rfind("--XyZ--") + 7;
  for (std::size_t length = 0; length < closeEnd; ++length) {
    ASSERT_EQ(parseWhole(body.substr(0, length)), failed(kEof)) << "length " << length;
  }
  EXPECT_EQ(parseWhole(body.substr(0, closeEnd)).status, MultipartStatus::Done);
}

TEST(MultipartParserTest, MalformedHeaderLinesFail) {
  // A line starting with a blank continues the one before it, so as the first line it has nothing
  // to join. The NUL case carries its length for the same reason as above, and the last line has a
  // CR that is not followed by LF.
  const std::vector<std::string> lines = {
      "NoColon",   ": no name",           "Bad Name: x",
      "Name : x",  " continuation first", std::string("X-A: a\0b", 8),
      "X-A: a\rb",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(parseWhole("--XyZ\r\n" + line + "\r\n\r\nv\r\n--XyZ--"), failed(kMalformed));
  }
}

// The budget is spent exactly: a form fits in its own cost and not in one byte less.
TEST(MultipartBudgetTest, FormFitsItsExactCost) {
  // In the last form the three skipped parts hold 15000 bytes, yet the whole form costs 4 + 200 +
  // 1 = 205 for "kept".
  const std::vector<std::vector<Part>> forms = {
      {{"name", std::nullopt, "value"}},
      {{"f", "a.txt", "file data", {{"Content-Type", "text/plain"}}}},
      {{"f", "", "", {}}},
      {{"a", std::nullopt, "1"},
       {"upload", "photo.jpg", std::string(300, 'x'), {{"Content-Type", "image/jpeg"}}},
       {"a", std::nullopt, "22"}},
      // A repeated header name is charged once, its values each time.
      {{"f", "b", "data", {{"X-Tag", "one"}, {"X-Tag", "two"}, {"x-tag", "3"}}}},
      // Parts without a form-data name cost nothing, whatever their size.
      {{"", std::nullopt, std::string(5000, 's'), {{"Content-Disposition", "attachment; name=x"}}},
       {"", std::nullopt, std::string(5000, 's'), {{"Content-Disposition", "form-data"}}},
       {"", "a.txt", std::string(5000, 's'), {{"Content-Type", "text/plain"}}},
       {"kept", std::nullopt, "v"}},
  };
  for (const auto& parts : forms) {
    std::string body = encode(parts);
    std::int64_t cost = totalCost(parts);
    SCOPED_TRACE(body.substr(0, 200));
    Outcome fits = parseWhole(body, cost);
    EXPECT_EQ(fits.status, MultipartStatus::Done) << fits;
    // A budget that is just enough must not change the result compared with no limit.
    EXPECT_EQ(fits, parseWhole(body, 0));
    EXPECT_EQ(parseWhole(body, cost - 1), failed(kTooLarge));
  }
}

TEST(MultipartBudgetTest, ZeroIsUnlimitedAndNegativeIsNothing) {
  const std::string big = encode({{"a", std::nullopt, std::string(1 << 20, 'v')}});
  const std::string unnamed = "--XyZ\r\n\r\ncontent\r\n--XyZ--";
  const std::string named = encode({{"a", std::nullopt, ""}});
  struct Case {
    std::string body;
    std::int64_t budget;
    MultipartStatus status;
  };
  // The content of `big` alone equals its budget of 1 << 20, so the name and the flat 200 push it
  // over. The unnamed part costs nothing and has no header lines, so it passes even with -1. The
  // smallest integer is there because subtracting a cost from it would overflow.
  const std::vector<Case> cases = {
      {big, 0, MultipartStatus::Done},
      {big, 1 << 20, MultipartStatus::Failed},
      {unnamed, -1, MultipartStatus::Done},
      {named, -1, MultipartStatus::Failed},
      {named, std::numeric_limits<std::int64_t>::min(), MultipartStatus::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    EXPECT_EQ(parseWhole(c.body, c.budget).status, c.status);
  }
}

TEST(MultipartBudgetTest, HeaderBlockMayNotExceedRemainingBudget) {
  // Unnamed parts cost nothing, so only the header block limit applies. Each header line is
  // "X: <pad>\r\n"; the budget is the bytes of those lines.
  const std::string line = "X: " + std::string(45, 'p') + "\r\n";  // 50 bytes
  const std::string body = "--XyZ\r\n" + line + line + "\r\nv\r\n--XyZ--";
  // Two lines of 50 bytes fit in 100; the blank line that ends the block is not counted.
  EXPECT_EQ(parseWhole(body, 100).status, MultipartStatus::Done);
  EXPECT_EQ(parseWhole(body, 99), failed(kTooLarge));
  // A named field before it lowers what is left for the next header block.
  std::string both = "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n12345\r\n" + body;
  // The field costs 1 + 200 + 5 = 206, which leaves exactly 100 for the header block of the next
  // part.
  EXPECT_EQ(parseWhole(both, 206 + 100).status, MultipartStatus::Done);
  EXPECT_EQ(parseWhole(both, 206 + 99), failed(kTooLarge));
}

TEST(MultipartLimitsTest, AtMostTenThousandParts) {
  struct Case {
    std::string part;
    int count;
    MultipartStatus status;
  };
  const std::string unnamed = "--XyZ\r\n\r\n\r\n";
  const std::string named = "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n";
  // The budget is unlimited here, so the part count alone decides. Unnamed parts count just like
  // named ones although they are free of charge.
  const std::vector<Case> cases = {
      {unnamed, 10000, MultipartStatus::Done},
      {unnamed, 10001, MultipartStatus::Failed},
      {named, 10000, MultipartStatus::Done},
      {named, 10001, MultipartStatus::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    std::string body;
    for (int i = 0; i < c.count; ++i) body += c.part;
    body += "--XyZ--";
    Outcome outcome = parseWhole(body, 0);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.error, c.status == MultipartStatus::Failed ? kTooLarge : "");
  }
}

TEST(MultipartLimitsTest, HeaderLinesLimitedByAllowance) {
  // All lines share one name, which shows that the allowance counts lines and not distinct names.
  auto manyHeaders = [](int count) {
    std::vector<HeaderTable::Field> fields(count, {"X-A", "b"});
    return fields;
  };
  struct Case {
    std::string label;
    std::vector<Part> parts;
    MultipartStatus status;
  };
  // The file part below has 4 header values: its disposition and 3 others.
  const Part file{"f", "a.txt", "data", manyHeaders(3)};
  const Part field{"v", std::nullopt, "data", manyHeaders(3)};
  // The allowance is 10000 header lines for a part, lowered by what earlier files have stored. One
  // file spends 4 and leaves 9996, two files leave 9992, so 9993 fails. Fields keep no headers and
  // therefore spend nothing.
  const std::vector<Case> cases = {
      {"one part at the allowance",
       {{"", std::nullopt, "", manyHeaders(10000)}},
       MultipartStatus::Done},
      {"one part over it", {{"", std::nullopt, "", manyHeaders(10001)}}, MultipartStatus::Failed},
      {"file values are spent",
       {file, {"", std::nullopt, "", manyHeaders(9996)}},
       MultipartStatus::Done},
      {"file values are spent, over",
       {file, {"", std::nullopt, "", manyHeaders(9997)}},
       MultipartStatus::Failed},
      {"field values are not spent",
       {field, field, {"", std::nullopt, "", manyHeaders(10000)}},
       MultipartStatus::Done},
      {"spent by every file",
       {file, file, {"", std::nullopt, "", manyHeaders(9993)}},
       MultipartStatus::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome outcome = parseWhole(encode(c.parts), 0);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.error, c.status == MultipartStatus::Failed ? kTooLarge : "");
  }
}

// Hostile input fed in 1 KiB pieces: the parser holds back little and fails as soon as the
// budget is spent, not at the end of the body.
TEST(MultipartLimitsTest, MemoryStaysBounded) {
  const std::string mb(1 << 20, 'z');
  struct Case {
    std::string label;
    std::string body;
    std::int64_t budget;
    MultipartStatus status;
  };
  const std::vector<Case> cases = {
      {"preamble without line breaks", mb, 1000, MultipartStatus::NeedMore},
      {"preamble of near delimiters",
       [] {
         // The 300 blanks are more padding than a delimiter may have, and the short line breaks
         // off inside the boundary, so each looks like a delimiter until late.
         std::string s;
         while (s.size() < (1 << 20)) s += "--XyZ" + std::string(300, ' ') + "\r\n--Xy\n";
         return s;
       }(),
       1000, MultipartStatus::NeedMore},
      {"skipped part", "--XyZ\r\n\r\n" + mb, 1000, MultipartStatus::NeedMore},
      {"skipped part of near delimiters",
       [] {
         // The 250 tabs are within the padding allowed, but CR CR LF does not end the line. The
         // parser has to hold the whole run before it can tell that this is content.
         std::string s = "--XyZ\r\n\r\n";
         while (s.size() < (1 << 20)) s += "\r\n--XyZ" + std::string(250, '\t') + "\r\r\n--X";
         return s;
       }(),
       1000, MultipartStatus::NeedMore},
      {"named value", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n" + mb, 1000,
       MultipartStatus::Failed},
      {"file", "--XyZ\r\nContent-Disposition: form-data; name=a; filename=b\r\n\r\n" + mb, 2000,
       MultipartStatus::Failed},
      {"long header line", "--XyZ\r\nX-Long: " + mb, 1000, MultipartStatus::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MultipartParser parser(kBoundary, c.budget);
    std::size_t fed = 0;
    // `finish()` is not called, so bodies that stay within the budget are expected to end at
    // NeedMore and not at an error.
    while (fed < c.body.size() && parser.status() == MultipartStatus::NeedMore) {
      std::size_t n = std::min<std::size_t>(1024, c.body.size() - fed);
      parser.feed(std::string_view(c.body).substr(fed, n));
      fed += n;
      // Checked after each piece, since a peak in the middle would not show at the end.
      ASSERT_LE(parser.bufferedBytes(), 300u);
    }
    EXPECT_EQ(parser.status(), c.status);
    if (c.status == MultipartStatus::Failed) {
      EXPECT_EQ(parser.error(), kTooLarge);
      // The slack is two pieces: with a budget of 1000 the bound is 3048, so the failure must come
      // by the second piece of 1024 bytes.
      EXPECT_LE(fed, static_cast<std::size_t>(c.budget) + 2048);
    }
  }
}

// A body served from memory in pieces of at most `piece` bytes, ending with `endError`.
class MemoryBody : public BodyReader {
 public:
  MemoryBody(std::string data, std::size_t piece, std::error_code endError = {})
      : data_(std::move(data)), piece_(piece), endError_(endError) {}

  vorna::Awaitable<std::size_t> read(std::span<char> buffer, std::error_code& ec) override {
    std::size_t n = std::min({buffer.size(), piece_, data_.size() - pos_});
    // The end of the data is a read of zero bytes; a clean end leaves the code clear, and a
    // configured error is reported here, after all the data.
    if (n == 0) ec = endError_;
    std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::size_t piece_;
  std::error_code endError_;
  std::size_t pos_ = 0;
};

class ParseMultipartFormTest : public ::testing::Test {
 protected:
  MultipartResult run(std::string_view contentType, std::string body, std::int64_t budget = 0,
                      std::size_t piece = 5, std::error_code endError = {}) {
    // The reader is a member, not a local, so that a test can ask `consumed()` after the request
    // is gone.
    body_.emplace(std::move(body), piece, endError);
    Request request;
    request.method = "POST";
    if (!contentType.empty()) request.headers.set("Content-Type", contentType);
    request.body = &*body_;
    asio::io_context io;
    std::optional<MultipartResult> result;
    asio::co_spawn(io, parseMultipartForm(request, budget),
                   [&](std::exception_ptr e, MultipartResult r) {
                     // The exception leaves through `io.run()` and fails the test, so `result` is
                     // not read when it was never set.
                     if (e) std::rethrow_exception(e);
                     result = std::move(r);
                   });
    io.run();
    return std::move(*result);
  }

  std::optional<MemoryBody> body_;
};

TEST_F(ParseMultipartFormTest, ReadsTheBodyThroughTheRequest) {
  std::string body = encode({{"a", std::nullopt, "1"}, {"f", "n.txt", "data"}});
  // Pieces of five bytes split each delimiter over more than one read, and the boundary is given
  // in quotes, which must not become part of it.
  MultipartResult result = run("multipart/form-data; boundary=\"XyZ\"", body);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.form.values, (FormValues{{"a", {"1"}}}));
  ASSERT_EQ(result.form.files.count("f"), 1u);
  EXPECT_EQ(result.form.files.at("f").at(0).content, "data");
}

TEST_F(ParseMultipartFormTest, StopsReadingAtTheCloseDelimiter) {
  std::string body = encode({{"a", std::nullopt, "1"}}) + std::string(1 << 20, 'e');
  // The reader would hand out everything at once, so the bound below depends on the buffer size
  // the coroutine reads with.
  MultipartResult result = run("multipart/form-data; boundary=XyZ", body, 0, 1 << 20);
  EXPECT_EQ(result.error, "");
  EXPECT_LE(body_->consumed(), 16u * 1024);
}

TEST_F(ParseMultipartFormTest, ReportsRequestErrors) {
  const std::string good = encode({{"a", std::nullopt, "1"}});
  const auto reset = std::make_error_code(std::errc::connection_reset);
  struct Case {
    std::string contentType;
    std::string body;
    std::error_code endError;
    std::string error;
    std::int64_t budget = 0;
  };
  const std::string notMultipart = "request Content-Type isn't multipart/form-data";
  const std::string noBoundary = "no multipart boundary param in Content-Type";
  // A Content-Type that does not parse is reported as not multipart, and an empty boundary as a
  // missing one. Forty bytes end inside the header line: a clean end there is an unexpected EOF,
  // but a read error is reported with its own message. The last form costs 1 + 200 + 1 = 202 and
  // gets 100.
  const std::vector<Case> cases = {
      {"", good, {}, notMultipart},
      {"text/plain; boundary=XyZ", good, {}, notMultipart},
      {"multipart/mixed; boundary=XyZ", good, {}, notMultipart},
      {"multipart/form-data; boundary=\"XyZ", good, {}, notMultipart},
      {"multipart/form-data", good, {}, noBoundary},
      {"multipart/form-data; boundary=\"\"", good, {}, noBoundary},
      {"multipart/form-data; boundary=XyZ", good.substr(0, 40), {}, std::string(kEof)},
      {"multipart/form-data; boundary=XyZ", good.substr(0, 40), reset, reset.message()},
      {"multipart/form-data; boundary=XyZ", good, {}, std::string(kTooLarge), 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    MultipartResult result = run(c.contentType, c.body, c.budget, 5, c.endError);
    EXPECT_EQ(result.error, c.error);
    EXPECT_TRUE(result.form.values.empty());
  }
}

}  // namespace
}  // namespace vorna::net
