/*
 * Turns a console endpoint name and its form values into one action or view and one HTTP reply.
 * consoleActionsApi finds the name in a fixed table, reads the form, checks it against what the
 * endpoint's kind requires, and lets runCall dispatch by kind. Uploads take a separate path,
 * hardUpload, which reads its own multipart body. The check must come before the dispatch, because
 * settingCall dereferences "a" without testing it. Both paths end in a Reply, whose status decides
 * how it is sent.
 */
#include "console/console_api.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "config/config_document.hpp"
#include "console/content_upload.hpp"
#include "console/site_actions.hpp"
#include "core/settings_pass.hpp"
#include "http/forms.hpp"
#include "http/multipart.hpp"
#include "serving/host_names.hpp"
#include "serving/redirect.hpp"

namespace vorna::console {
namespace {

// The setting, option, section and list kinds each serve several endpoints and are told apart by
// Endpoint::key; the other kinds serve one endpoint each and leave the key empty. A new kind needs
// a case in both requiredParameters and runCall.
enum class Kind {
  SitesView,
  SubdomainsView,
  SubdomainDataView,
  AddSite,
  AddSubdomain,
  DelSite,
  HardUpload,
  Setting,
  Option,
  SectionAdd,
  SectionRemove,
  ListAdd,
  ListRemove,
};

struct Endpoint {
  Kind kind;
  std::string key;         // setting, option, section or list key
  bool textValue = false;  // section additions: the entry's value is b, else true
};

// Endpoint name -> what it does; names are matched exactly.
const TextMap<Endpoint>& endpoints() {
  // Built on first use and never changed afterwards, so consoleActionsApi can keep a reference to
  // an entry while it waits for the body.
  static const TextMap<Endpoint> table = [] {
    TextMap<Endpoint> t{
        {"sites", {Kind::SitesView, ""}},
        {"subdomains", {Kind::SubdomainsView, ""}},
        {"subdomainData", {Kind::SubdomainDataView, ""}},
        {"addSite", {Kind::AddSite, ""}},
        {"addSubdomain", {Kind::AddSubdomain, ""}},
        {"delSite", {Kind::DelSite, ""}},
        {"hardUpload", {Kind::HardUpload, ""}},
    };
    // For example, "setMUB" carries the key "MUB", which settingCall looks up in section "." of
    // the setting writers.
    for (const char* key :
         {"C", "U", "P", "M", "MUB", "MHB", "MBB", "CIL", "CIS", "CII", "RT", "RHT", "WT", "IT"}) {
      t.emplace(std::string("set") + key, Endpoint{Kind::Setting, key});
    }
    for (const char* key : {"E", "A", "C", "S", "R", "W"}) {
      t.emplace(std::string("cfg") + key, Endpoint{Kind::Option, key});
    }
    struct Section {
      const char* suffix;
      const char* key;
      bool textValue;
    };
    // "addMIME" becomes a SectionAdd on "$" that also needs "b"; "addAlias" becomes one on "&"
    // that does not.
    for (const Section& s : {Section{"MIME", "$", true}, Section{"Header", ".", true},
                             Section{"Rewrite", "=", true}, Section{"Preprocessor", "?", true},
                             Section{"Alias", "&", false}, Section{"Index", "-", false}}) {
      t.emplace(std::string("add") + s.suffix, Endpoint{Kind::SectionAdd, s.key, s.textValue});
      // textValue stays false for removals, even in text sections: the entry is named by "a" alone
      // and sectionCall gives it the value true.
      t.emplace(std::string("del") + s.suffix, Endpoint{Kind::SectionRemove, s.key});
    }
    // "addDenied" and "delDenied" both carry "@"; the kind picks the writer or the remover table.
    for (auto [suffix, key] : {std::pair{"Denied", "@"}, std::pair{"HttpCodeResponse", "#"},
                               std::pair{"CharsReplace", "_"}}) {
      t.emplace(std::string("add") + suffix, Endpoint{Kind::ListAdd, key});
      t.emplace(std::string("del") + suffix, Endpoint{Kind::ListRemove, key});
    }
    return t;
  }();
  return table;
}

// The parameters of one call: the first value of each name, absent when the name does not
// occur at all.
class Parameters {
 public:
  // Keeps only a reference, so the form must outlive this object.
  explicit Parameters(const net::FormValues& form) : form_(form) {}
  const std::string* find(std::string_view name) const {
    auto it = form_.find(name);
    if (it == form_.end()) return nullptr;
    // A name that occurs with no values counts as present and empty. The string is static because
    // the caller receives a pointer to it.
    static const std::string empty;
    return it->second.empty() ? &empty : &it->second.front();
  }
  // Absent and empty look the same here; use find or has where the difference matters.
  std::string value(std::string_view name) const {
    const std::string* v = find(name);
    return v ? *v : std::string();
  }
  // Tests presence, not content: "d=" satisfies a requirement for "d".
  bool has(const std::vector<std::string_view>& names) const {
    for (std::string_view n : names) {
      if (!find(n)) return false;
    }
    return true;
  }
  // Every parameter the actions may store is valid UTF-8.
  bool validText() const {
    for (std::string_view n : {"s", "d", "a", "b", "z", "y"}) {
      const std::string* v = find(n);
      if (v && !isValidUtf8(*v)) return false;
    }
    return true;
  }

 private:
  const net::FormValues& form_;
};

struct Reply {
  int status = 200;
  std::string body;
};

// A refused action becomes a 400, which consoleActionsApi sends through badReq with the action's
// message as the text.
Reply fromResult(const ActionResult& result) { return {result.ok ? 200 : 400, result.message}; }

// Requires "a" to be present, which requiredParameters ensures for this kind. Both strings are
// prepared inside one read, and the writer runs after that read has ended, since it takes the
// shared tables itself.
Reply settingCall(const ConsoleServices& services, SharedTables& tables, const std::string& key,
                  const Parameters& p) {
  const std::string* a = p.find("a");
  const std::string* b = p.find("b");
  // The value and confirmation come encoded as the console encodes query text.
  auto [value, confirmation] = tables.read([&](const Tables& t) {
    // Without "b", the confirmation is the current password, except for U and P, which get an
    // empty one. A "b" that is present replaces either, even when it is empty.
    std::string confirm = (key == "U" || key == "P") ? std::string() : t.settings.password;
    if (b) confirm = serving::replaceURIChars(t, *b);
    return std::pair{serving::replaceURIChars(t, *a), std::move(confirm)};
  });
  // Each key registered with the "set" prefix needs a writer under "."; the two tables have to be
  // extended together.
  const config::SettingWriter& writer = services.settingWriters.at(".").at(key);
  ActionResult result = writer(tables, {std::move(value), std::move(confirmation)});
  // A new sites directory: the registry is rebuilt from it before the call returns.
  if (result.ok && key == "M") rebuildSiteRegistry(tables, services.siteHooks);
  return fromResult(result);
}

// Passes the entry as a JSON object with one member: a=".x", b="text/x" gives {".x": "text/x"} for
// addMIME, while a="/old" gives {"/old": true} for addAlias.
Reply sectionCall(const ConsoleServices& services, SharedTables& tables, const Endpoint& endpoint,
                  const Parameters& p) {
  nlohmann::json data = nlohmann::json::object();
  const std::string entry = p.value("a");
  if (endpoint.textValue) {
    data[entry] = p.value("b");
  } else {
    data[entry] = true;
  }
  const std::vector<std::string> pair{p.value("s"), p.value("d")};
  if (endpoint.kind == Kind::SectionAdd) {
    return fromResult(services.sectionWriters.at(endpoint.key)(tables, true, data, false, pair));
  }
  return fromResult(services.sectionRemovers.at(endpoint.key)(tables, true, data, pair));
}

// What a call needs present, by kind; hardUpload checks its own.
std::vector<std::string_view> requiredParameters(const Endpoint& endpoint) {
  switch (endpoint.kind) {
    case Kind::SitesView:
    case Kind::HardUpload:
      return {};
    case Kind::SubdomainsView:
    case Kind::AddSite:
    // A list entry is removed by its key "s" alone, while adding one also needs its value "d".
    case Kind::ListRemove:
      return {"s"};
    case Kind::SubdomainDataView:
    case Kind::AddSubdomain:
    case Kind::DelSite:
    case Kind::ListAdd:
      return {"s", "d"};
    case Kind::Setting:
      return {"a"};
    // "z" and "y" are optional: runCall passes them as empty strings when they are absent.
    case Kind::Option:
      return {"a", "s", "d"};
    case Kind::SectionAdd:
      if (endpoint.textValue) return {"s", "d", "a", "b"};
      return {"s", "d", "a"};
    case Kind::SectionRemove:
      return {"s", "d", "a"};
  }
  return {};
}

// Expects parameters that already passed validText and requiredParameters, so an absent "s" or "d"
// reads as empty only for kinds that do not need it.
Reply runCall(const ConsoleServices& services, SharedTables& tables, const Endpoint& endpoint,
              const Parameters& p) {
  const std::string s = p.value("s");
  const std::string d = p.value("d");
  switch (endpoint.kind) {
    case Kind::SitesView:
      return {200,
              tables.read([](const Tables& t) { return createDefaultConfig(t, false, true); })};
    case Kind::SubdomainsView:
      // The registration check and the view share one read, so both see the same tables. The
      // return type is spelled out because a lambda cannot deduce it from braced lists.
      return tables.read([&](const Tables& t) -> Reply {
        if (!siteRegistered(t, s, "")) return {400, "Sitio inexistente"};
        return {200, createSubdomainsList(t, false, s)};
      });
    case Kind::SubdomainDataView:
      return tables.read([&](const Tables& t) -> Reply {
        if (!siteRegistered(t, s, d)) return {400, "Subdominio inexistente"};
        return {200, createSubdomainData(t, s, d)};
      });
    case Kind::AddSite:
      return fromResult(addSite(tables, s));
    case Kind::AddSubdomain:
      return fromResult(addSubdomain(tables, s, d));
    case Kind::DelSite:
      return fromResult(delSite(tables, services.siteHooks, s, d));
    case Kind::Setting:
      return settingCall(services, tables, endpoint.key, p);
    case Kind::Option:
      return fromResult(services.optionWriters.at(endpoint.key)(
          tables, false, {p.value("a"), s, d, p.value("z"), p.value("y")}));
    case Kind::SectionAdd:
    case Kind::SectionRemove:
      return sectionCall(services, tables, endpoint, p);
    case Kind::ListAdd:
      // List actions work on a plain Tables&, so the write hold is taken here; the setting, option
      // and section writers receive the shared tables instead.
      return fromResult(tables.write(
          [&](Tables& t) { return services.listWriters.at(endpoint.key)(t, s, d, false); }));
    case Kind::ListRemove:
      return fromResult(
          tables.write([&](Tables& t) { return services.listRemovers.at(endpoint.key)(t, s); }));
    // consoleActionsApi sends uploads to hardUpload, so this case exists only to complete the
    // switch and would end in the 500 below.
    case Kind::HardUpload:
      break;
  }
  return {500, ""};
}

// "hardUpload": the host comes from the query, before the body is read; the body is read
// without any lock held, then the files replace the host's content under the pass lock.
Awaitable<Reply> hardUpload(SharedTables& tables, net::Request& r) {
  net::FormValues query;
  net::parseQueryInto(r.rawQuery, query);
  const Parameters p(query);
  // An empty "d" is accepted and means the site itself, but the name must occur in the query.
  if (!p.has({"s", "d"})) co_return Reply{400, "Faltan fatos"};
  const std::string s = p.value("s");
  const std::string d = p.value("d");
  // The directory and the body limit are copied out in one read, so nothing is held while the
  // upload arrives. An empty directory means the host is not registered, and the call is refused
  // before its body is read.
  auto [contentDir, budget] = tables.read([&](const Tables& t) {
    return std::pair{registeredContentDirectory(t, s, d), t.maxBodyBytes};
  });
  if (contentDir.empty()) {
    co_return Reply{400, d.empty() ? "Sitio inexistente" : "Subdominio inexistente"};
  }

  net::MultipartResult multipart = co_await net::parseMultipartForm(r, budget);
  // The body must parse completely and contain "f" before replaceContent runs, because that
  // function deletes the old content first. Both early returns leave the site as it was.
  if (!multipart.error.empty()) co_return Reply{400, "Longitud máxima de contenidos excedida"};
  auto field = multipart.form.files.find("f");
  if (field == multipart.form.files.end()) co_return Reply{400, "No hay datos"};

  std::vector<UploadedFile> files;
  files.reserve(field->second.size());
  for (const net::MultipartFile& part : field->second) {
    files.push_back({part.filename, part.content});
  }
  // The path was looked up before the body arrived. If the directory has since gone,
  // replaceContent cannot open it and returns DirectoryUnreadable without deleting anything.
  const UploadOutcome outcome =
      tables.exclusivePass([&] { return replaceContent(contentDir, files); });
  if (outcome == UploadOutcome::DirectoryUnreadable) co_return Reply{400, "Directorio inaccesible"};
  // Done also covers files that were skipped for an unusable name or a failed write, so this reply
  // does not confirm each file.
  co_return Reply{200, "Datos volcados"};
}

}  // namespace

Awaitable<bool> consoleActionsApi(const ConsoleServices& services, SharedTables& tables,
                                  std::string_view name, net::ResponseWriter& w, net::Request& r) {
  // The shortest endpoint names, such as "setC" and "cfgE", have exactly four characters, so the
  // length test excludes none of them. On false, the caller tries the name as a console file.
  if (r.method != "POST" || name.size() < 4) co_return false;
  auto found = endpoints().find(name);
  if (found == endpoints().end()) co_return false;
  const Endpoint& endpoint = found->second;

  Reply reply;
  if (endpoint.kind == Kind::HardUpload) {
    reply = co_await hardUpload(tables, r);
  } else {
    // The limit is copied out first so that no hold on the tables lasts through the wait for the
    // body.
    const std::int64_t maxBodyBytes = tables.read([](const Tables& t) { return t.maxBodyBytes; });
    net::FormResult form = co_await net::parseForm(r, maxBodyBytes);
    const Parameters p(form.values);
    // Text is checked before presence, so a call with both problems gets the invalid-text message.
    if (!p.validText()) {
      reply = {400, std::string(kInvalidTextMessage)};
    } else if (!p.has(requiredParameters(endpoint))) {
      reply = {400, tables.read([](const Tables& t) { return t.settings.missingDataMessage; })};
    } else {
      reply = runCall(services, tables, endpoint, p);
    }
  }
  if (reply.status == 400) {
    co_await serving::badReq(w, r, std::move(reply.body));
  } else {
    w.writeHeader(reply.status);
    co_await w.write(reply.body);
  }
  co_return true;
}

}  // namespace vorna::console
