// Expands arbitrary rewrite targets against arbitrary request targets and host names. The
// expansion must never fail, and a text without "{" must come back unchanged.
//
// Input: the request target, the target text and the seven context entries, separated by NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/http_message.hpp"
#include "serving/rewrite_variables.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  while (parts.size() < 9) {
    auto cut = input.find('\0');
    parts.push_back(input.substr(0, cut));
    if (cut == std::string_view::npos) {
      input = {};
    } else {
      input.remove_prefix(cut + 1);
    }
  }
  vorna::net::Request request;
  request.method = "GET";
  request.target = std::string(parts[0]);
  auto query = request.target.find('?');
  request.path = request.target.substr(0, query);
  if (query != std::string::npos) request.rawQuery = request.target.substr(query + 1);

  vorna::serving::RewriteContext context;
  for (std::size_t i = 0; i < context.size(); ++i) context[i] = parts[2 + i];
  const std::string expanded = vorna::serving::shortcutWords(request, parts[1], context);
  if (parts[1].find('{') == std::string_view::npos && expanded != parts[1]) std::abort();
  vorna::serving::serverFuncBase(expanded);
  vorna::serving::pathExtension(expanded);
  return 0;
}
