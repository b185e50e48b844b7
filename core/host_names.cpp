/*
 * Checks host names and turns wildcards into directory markers and back. hostOk first has
 * hostDisposition judge the shape, then tests the bytes, then measures the labels that hostParts
 * splits off. All of it works on the arguments alone, so no lock is needed.
 */
#include "core/host_names.hpp"

#include <array>

namespace vorna {
namespace {

constexpr std::size_t kMaxHostBytes = 220;
constexpr std::size_t kMaxLastLabel = 31;
constexpr std::size_t kMaxLabel = 63;

// Upper case is refused, not folded, so names must arrive in lower case.
bool hostByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '*';
}

std::string replaceEvery(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would be found at every position without moving `pos`, and the loop would
  // never end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, hit - pos)).append(to);
    // Searching resumes after the match in the source, so inserted text is never replaced again.
    pos = hit + from.size();
  }
}

}  // namespace

bool hostDisposition(std::string_view name) {
  if (name.empty() || name.size() > kMaxHostBytes) return true;
  auto edge = [](char c) { return c == '.' || c == '-'; };
  if (edge(name.front()) || edge(name.back())) return true;
  for (std::string_view bad : {"--", "..", ".-", "-."}) {
    if (name.find(bad) != std::string_view::npos) return true;
  }
  if (name.find('*') != std::string_view::npos && name.size() > 1) {
    // The last "*" must be at position 0, which also rules out a second one: "*.a.com" passes,
    // "*.*.com" and "*a.com" do not.
    if (name.rfind('*') != 0 || name[1] != '.') return true;
  }
  return false;
}

HostParts hostParts(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  HostParts parts;
  // The window holds the last three labels seen, oldest first.
  std::array<std::string_view, 3> window;
  std::size_t seen = 0;
  while (!name.empty()) {
    std::size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (label.empty()) continue;
    if (seen == 3) {
      if (!parts.leading.empty()) parts.leading.push_back('.');
      parts.leading.append(window[0]);
      // For "a.b.c.d.com", "d" pushes "a" into leading and "com" pushes "b", leaving leading "a.b"
      // and the window c, d, com.
      window = {window[1], window[2], label};
    } else {
      window[seen++] = label;
    }
  }
  // Right-align the window: with fewer than three labels the leftmost parts stay empty.
  std::string* slots[3] = {&parts.third, &parts.second, &parts.last};
  // "example.com" has two labels, so they go to slots 1 and 2: second "example", last "com".
  for (std::size_t i = 0; i < seen; ++i) slots[3 - seen + i]->assign(window[i]);
  return parts;
}

ActionResult hostOk(std::string_view name) {
  if (hostDisposition(name)) return {false, "Dirección incorrecta"};
  for (char c : name) {
    if (!hostByte(c)) return {false, "Caracteres incorrectos"};
  }
  HostParts parts = hostParts(name);
  if (parts.last.size() > kMaxLastLabel) return {false, "TLD incorrecto"};
  if (parts.second.size() > kMaxLabel) return {false, "Dominio incorrecto"};
  // The leading labels are measured together, their joining dots included.
  if (parts.third.size() > kMaxLabel || parts.leading.size() > kMaxLabel) {
    return {false, "Longitud excesiva"};
  }
  return {true, ""};
}

std::string changeWildcards(std::string_view name, std::string_view marker) {
  return replaceEvery(name, "*", marker);
}

// Undoes changeWildcards for any name hostOk accepts, since "#" is not a host byte.
std::string putWildcards(std::string_view name, std::string_view marker) {
  return replaceEvery(name, marker, "*");
}

}  // namespace vorna
