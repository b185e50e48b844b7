/*
 * Parses header values made of a type followed by ";name=value" parameters, for media types and
 * for dispositions, which have no subtype. Both entry points run a Parser once over the text; it
 * moves a single position forward, and each helper starts where the previous one stopped. Type and
 * parameter names come out in lower case, while values keep their case. Parameters whose name ends
 * in '*' go through decodeExtendedValue and are merged last. A syntax error ends the parse through
 * fail, without a partial result.
 */
#include "http/media_type.hpp"

#include <utility>
#include <vector>

#include "base/text.hpp"
#include "net/http/grammar.hpp"

namespace vorna::net {
namespace {

// Decodes `charset'language'percent-encoded` into `out`. Only charsets whose bytes can be
// passed through unchanged are accepted.
bool decodeExtendedValue(std::string_view value, std::string& out) {
  // "UTF-8'en'a%20b" has its quotes at 5 and 8 and yields "a b". The language between them is
  // ignored and may be empty.
  std::size_t first = value.find('\'');
  if (first == std::string_view::npos) return false;
  std::size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return false;
  std::string charset(value.substr(0, first));
  toLowerAscii(charset);
  bool ascii = charset == "us-ascii";
  if (!ascii && charset != "utf-8") return false;
  std::string_view encoded = value.substr(second + 1);
  out.clear();
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      if (i + 2 >= encoded.size()) return false;
      int hi = hexValue(encoded[i + 1]);
      int lo = hexValue(encoded[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so an escaped "%E9" is refused under us-ascii just like the raw byte.
    if (ascii && static_cast<unsigned char>(c) >= 0x80) return false;
    out.push_back(c);
  }
  return true;
}

class Parser {
 public:
  Parser(std::string_view text, std::string* error) : text_(text), error_(error) {}

  std::optional<MediaType> parse(bool withSubtype) {
    MediaType result;
    skipSpace();
    if (atEnd()) return fail("no media type");
    std::string_view type = token();
    if (type.empty()) return fail("invalid type token");
    result.type.assign(type);
    if (withSubtype) {
      if (atEnd() || text_[pos_] != '/') return fail("expected '/' after type");
      ++pos_;
      std::string_view subtype = token();
      if (subtype.empty()) return fail("invalid subtype token");
      result.type.push_back('/');
      result.type.append(subtype);
    }
    toLowerAscii(result.type);

    std::vector<std::string> seen;  // names as sent, to catch repeats (few per value)
    // Held back until the loop ends, so an extended value wins whether it comes before or after
    // its plain form.
    std::vector<std::pair<std::string, std::string>> extended;
    while (true) {
      skipSpace();
      if (atEnd()) break;
      if (text_[pos_] != ';') return fail("unexpected text after type or parameter");
      ++pos_;
      skipSpace();
      // Empty parameters and a trailing ';' are accepted; a ';' found here is left for the next
      // round to consume.
      if (atEnd() || text_[pos_] == ';') continue;
      std::string_view rawName = token();
      if (rawName.empty()) return fail("invalid parameter name");
      skipSpace();
      if (atEnd() || text_[pos_] != '=') return fail("missing '=' after parameter name");
      ++pos_;
      skipSpace();
      std::string value;
      if (!atEnd() && text_[pos_] == '"') {
        if (std::string_view problem = quotedString(value); !problem.empty()) return fail(problem);
      } else {
        std::string_view v = token();
        if (v.empty()) return fail("invalid parameter value");
        value.assign(v);
      }
      std::string name(rawName);
      toLowerAscii(name);
      for (const std::string& s : seen) {
        if (s == name) return fail("duplicate parameter name");
      }
      // The name still has its '*' here, so "filename" and "filename*" may appear together, but
      // either one twice is an error, even in different case.
      seen.push_back(name);
      if (name.size() > 1 && name.back() == '*') {
        std::string decoded;
        // A value that cannot be decoded is dropped without failing the parse, which leaves any
        // plain parameter of the same name in effect.
        if (decodeExtendedValue(value, decoded)) {
          name.pop_back();
          extended.emplace_back(std::move(name), std::move(decoded));
        }
        continue;
      }
      result.params.emplace(std::move(name), std::move(value));
    }
    // Extended values carry the exact text, so they take the place of the plain ones.
    for (auto& [name, value] : extended) result.params.insert_or_assign(name, std::move(value));
    return result;
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }

  void skipSpace() {
    while (!atEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }

  std::string_view token() {
    std::size_t start = pos_;
    while (!atEnd() && isTokenByte(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // At the opening quote; returns "" or the reason the string is invalid. Control bytes
  // other than HTAB are not allowed inside, escaped or not.
  std::string_view quotedString(std::string& out) {
    ++pos_;
    while (!atEnd()) {
      char c = text_[pos_++];
      if (c == '"') return {};
      if (c == '\\') {
        if (atEnd()) break;
        // The byte after a backslash is taken as it is, so \" adds a quote instead of ending the
        // string. It still passes the control-byte check below.
        c = text_[pos_++];
      }
      unsigned char u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) return "control byte in quoted-string";
      out.push_back(c);
    }
    return "unterminated quoted-string";
  }

  // Returning nullopt_t lets parse write "return fail(...)" for its optional result. `error_` may
  // be null, in which case the reason is discarded.
  std::nullopt_t fail(std::string_view reason) {
    if (error_) {
      error_->assign("media type: ");
      error_->append(reason);
    }
    return std::nullopt;
  }

  // A view of the caller's text, which must stay alive during the parse; the result holds copies
  // and does not depend on it.
  std::string_view text_;
  std::string* error_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<MediaType> parseMediaType(std::string_view text, std::string* error) {
  return Parser(text, error).parse(true);
}

std::optional<MediaType> parseDisposition(std::string_view text, std::string* error) {
  return Parser(text, error).parse(false);
}

}  // namespace vorna::net
