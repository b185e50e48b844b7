#include "config/section_actions.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "core/host_names.hpp"
#include "http/forms.hpp"
#include "http/media_type.hpp"
#include "serving/host_names.hpp"

namespace vorna::config {
namespace {

using nlohmann::json;

struct SectionMessages {
  const char* content;    // data is not an object
  const char* undefined;  // the host's table is missing ("" for sections without one)
  const char* closing;
};

const TextMap<SectionMessages>& messages() {
  static const TextMap<SectionMessages> table{
      {"!", {"Datos de configuraciones incorrectos", "", "Configuraciones procesadas"}},
      {"=", {"Contenido de reescrituras incorrecto", "", "Reescrituras procesadas"}},
      {"$", {"Contenido de MIMEs incorrecto", "MIMEs indefinidos", "MIMEs procesados"}},
      {".", {"Contenido de cabeceras incorrecto", "Cabeceras indefinidas", "Cabeceras procesadas"}},
      {"?",
       {"Contenido de preprocesadores incorrecto", "Preprocesadores no definidos",
        "Preprocesadores procesados"}},
      {"-", {"Contenido de índices incorrecto", "Índices no definidos", "Índices procesados"}},
      {"&", {"Contenido de alias incorrecto", "", "Alias procesados"}},
  };
  return table;
}

ActionResult fail(std::string message) { return {false, std::move(message)}; }

std::string hostOf(const std::string& site, const std::string& subdomain) {
  return subdomain.empty() ? site : subdomain + "." + site;
}

RewriteTable* registeredRules(Tables& t, const std::string& site, const std::string& subdomain) {
  auto s = t.siteTree.find(site);
  if (s == t.siteTree.end()) return nullptr;
  auto d = s->second.find(subdomain);
  return d == s->second.end() ? nullptr : &d->second;
}

ActionResult missingPair(const std::string& subdomain) {
  return fail(subdomain.empty() ? "Sitio inexistente" : "Subdominio inexistente");
}

std::string_view dropDot(std::string_view ext) {
  if (!ext.empty() && ext[0] == '.') ext.remove_prefix(1);
  return ext;
}

bool badExtension(std::string_view ext) {
  return ext == "." || (!ext.empty() && !serving::extChars(ext));
}

// The outcome of one entry: applied or refused, with its message.
using Entry = ActionResult;

// The context an entry handler works in; the host's table pointers are set by the frame.
struct Call {
  Tables& t;
  bool report;
  const std::string& site;
  const std::string& subdomain;
  std::string host;
  // Texts from vorna.config are stored as they stand; only texts from the console come with
  // the query's character replacements to turn back. Decoding a file's text again would change
  // it every time the file is read.
  bool loading = false;
};

using EntryHandler = std::function<Entry(Call&, const std::string& name, const json& value)>;

// An entry's value as the report shows it: a text as it stands, anything else as JSON.
std::string entryText(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The first checks of both frames: the parameter count and the data's shape.
std::optional<ActionResult> badCall(const Tables& t, const std::string& key, const json& data,
                                    const std::vector<std::string>& pair) {
  if (pair.size() != 2) return fail(std::string(t.settings.missingDataMessage) + " en " + key);
  if (!data.is_object()) return fail(messages().at(key).content);
  return std::nullopt;
}

// Runs `handle` for each entry of `data`: report on answers for the first entry; report off
// goes through them all and closes with `closing`.
template <class Handle>
ActionResult eachEntry(const json& data, bool report, const std::string& closing, Handle&& handle) {
  for (const auto& [name, value] : data.items()) {
    Entry entry = handle(name, value);
    if (report) return entry;
  }
  return {true, closing};
}

// The frame of every writer except "!": parameter count, data shape, the pair (report on), the
// host's table (for the sections that have one), then each entry. Report on answers for the
// first entry; report off skips refusals and closes with the section's message, and hands
// each entry's answer to `entryReport` after the hold.
SectionWriter framedWriter(std::string key, bool hasTable,
                           std::function<bool(Tables&, const std::string& host)> tableExists,
                           EntryHandler handle, EntryReport entryReport) {
  return [=](SharedTables& tables, bool report, const json& data, bool loading,
             const std::vector<std::string>& pair) -> ActionResult {
    const bool reporting = !report && entryReport;
    std::vector<EntryOutcome> outcomes;
    ActionResult result = tables.write([&](Tables& t) -> ActionResult {
      if (auto refusal = badCall(t, key, data, pair)) return *refusal;
      const SectionMessages& m = messages().at(key);
      const std::string& site = pair[0];
      const std::string& subdomain = pair[1];
      const bool registered = registeredRules(t, site, subdomain) != nullptr;
      if (report && !registered) return missingPair(subdomain);
      Call call{t, report, site, subdomain, hostOf(site, subdomain), loading};
      if (hasTable && !tableExists(t, call.host)) return fail(m.undefined);
      // Rewrites live in the registry entry itself, which only the site checks may create.
      if (key == "=" && !registered) return {true, m.closing};
      return eachEntry(data, report, m.closing, [&](const std::string& name, const json& value) {
        Entry entry = handle(call, name, value);
        if (reporting) {
          outcomes.push_back(
              {site, subdomain, key, name, entryText(value), verdictOf(entry), entry.message});
        }
        return entry;
      });
    });
    if (!reporting) return result;
    // A section refused as a whole reaches no entry: it is reported as one.
    if (!result.ok && outcomes.empty() && pair.size() == 2) {
      outcomes.push_back(
          {pair[0], pair[1], key, "", entryText(data), EntryVerdict::refused, result.message});
    }
    for (const EntryOutcome& outcome : outcomes) entryReport(outcome);
    return result;
  };
}

SectionRemover framedRemover(std::string key, bool hasTable,
                             std::function<bool(Tables&, const std::string& host)> tableExists,
                             std::function<Entry(Call&, const std::string& name)> remove) {
  return [=](SharedTables& tables, bool report, const json& data,
             const std::vector<std::string>& pair) -> ActionResult {
    return tables.write([&](Tables& t) -> ActionResult {
      if (auto refusal = badCall(t, key, data, pair)) return *refusal;
      const SectionMessages& m = messages().at(key);
      const std::string& site = pair[0];
      const std::string& subdomain = pair[1];
      if (registeredRules(t, site, subdomain) == nullptr) return missingPair(subdomain);
      Call call{t, report, site, subdomain, hostOf(site, subdomain)};
      if (hasTable && !tableExists(t, call.host)) return fail(m.undefined);
      return eachEntry(data, report, m.closing,
                       [&](const std::string& name, const json&) { return remove(call, name); });
    });
  };
}

template <class Member>
std::function<bool(Tables&, const std::string&)> hasHostTable(Member member) {
  return [member](Tables& t, const std::string& host) { return (t.*member).contains(host); };
}

// A text of the call as it is meant: the console's replacements turned back, unless it comes
// from the file.
std::string decoded(const Call& c, std::string_view text) {
  return c.loading ? std::string(text) : serving::replaceURIChars(c.t, text);
}

// ---- "=" rewrites

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

Entry writeRewrite(Call& c, const std::string& name, const json& value) {
  if (!value.is_string()) return fail("Valor de reescritura incorrecto");
  const std::string& raw = value.get_ref<const std::string&>();
  RewriteTable& rules = *registeredRules(c.t, c.site, c.subdomain);
  const std::string source = decoded(c, name);
  auto old = rules.find(source);
  if (old != rules.end() && std::string_view(old->second).substr(1) == raw) {
    return fail("Reescritura sin cambios");
  }
  if (source.empty() || source.find("//") != std::string::npos ||
      source.find("..") != std::string::npos || source[0] != '/') {
    return fail("Dirección relativa incorrecta");
  }
  if (source.size() > 128) return fail("Dirección relativa excesiva");
  const std::string target = decoded(c, raw);
  if (target.empty() || target.find("..") != std::string::npos)
    return fail("Reescritura incorrecta");
  // Only "http" may be written in either case; the "s" of the secure scheme must be lower case.
  char kind = 'N';
  std::string_view rest = target;
  if (target.size() >= 8 && startsWithNoCase(target, "http") && target.substr(4, 3) == "://") {
    kind = 'H';
    rest.remove_prefix(7);
  } else if (startsWithNoCase(target, "http") && target.substr(4, 4) == "s://") {
    kind = 'S';
    rest.remove_prefix(8);
  }
  if (rest.find("//") != std::string_view::npos) return fail("Reescritura incorrecta");
  if (target.size() > 512) return fail("Reescritura excesiva");
  const bool existed = old != rules.end();
  rules[source] = kind + std::string(rest);
  return {true, existed ? "Reescritura cambiada" : "Reescritura creada"};
}

Entry removeRewrite(Call& c, const std::string& name) {
  RewriteTable& rules = *registeredRules(c.t, c.site, c.subdomain);
  if (rules.erase(decoded(c, name)) == 0) return fail("Reescritura inexistente");
  return {true, "Reescritura borrada"};
}

// ---- "$" MIME types

bool validMediaType(std::string_view type) {
  // A bare token ("text") is valid as well as "type/subtype"; both may carry parameters.
  return net::parseMediaType(type).has_value() || net::parseDisposition(type).has_value();
}

Entry writeMime(Call& c, const std::string& name, const json& value) {
  if (!value.is_string()) return fail("Valor de MIME incorrecto");
  auto& table = c.t.hostMimes.at(c.host);
  const std::string type = decoded(c, value.get_ref<const std::string&>());
  const std::string& ext = name;
  auto old = table.find(ext);
  if (old != table.end() && old->second == type) return fail("MIME sin cambios");
  if (ext.size() > 12) return fail("Extensión excesiva");
  if (badExtension(ext)) return fail("Extensión incorrecta");
  if (type.size() < 4 || type.size() > 128) return fail("MIME muy largo o corto");
  if (!validMediaType(type)) return fail("MIME incorrecto");
  // "Changed" looks at the extension as received, before its dot is dropped.
  const bool existed = old != table.end();
  table[std::string(dropDot(ext))] = type;
  return {true, existed ? "MIME cambiado" : "MIME creado"};
}

Entry removeMime(Call& c, const std::string& name) {
  if (c.t.hostMimes.at(c.host).erase(std::string(dropDot(name))) == 0)
    return fail("MIME inexistente");
  return {true, "MIME borrado"};
}

// ---- "." headers

bool headerNameChars(std::string_view name) {
  for (char ch : name) {
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

Entry writeHeader(Call& c, const std::string& name, const json& value) {
  if (!value.is_string()) return fail("Valor de cabecera incorrecto");
  auto& table = c.t.hostHeaders.at(c.host);
  const std::string content = decoded(c, value.get_ref<const std::string&>());
  auto old = table.find(name);
  if (old != table.end() && old->second == content) return fail("Cabecera sin cambios");
  if (!headerNameChars(name)) return fail("Cabecera incorrecta");
  if (name.empty() || name.size() > 48) return fail("Cabecera muy larga o corta");
  if (content.empty() || content.size() > 512) return fail("Contenido muy largo o corto");
  const bool existed = old != table.end();
  table[name] = content;
  return {true, existed ? "Cabecera cambiada" : "Cabecera creada"};
}

Entry removeHeader(Call& c, const std::string& name) {
  if (c.t.hostHeaders.at(c.host).erase(name) == 0) return fail("Cabecera inexistente");
  return {true, "Cabecera borrada"};
}

// ---- "?" preprocessors

Entry writePreprocessor(Call& c, const std::string& name, const json& value) {
  if (!value.is_string()) return fail("Valor de preprocesador incorrecto");
  auto& table = c.t.hostPreprocessors.at(c.host);
  const std::string path = decoded(c, value.get_ref<const std::string&>());
  auto old = table.find(name);
  if (old != table.end() && old->second == path) return fail("Preprocesador sin cambios");
  // The loader does not limit the length of stored extensions; the console does.
  if (c.report && name.size() > 12) return fail("Extensión excesiva");
  if (badExtension(name)) return fail("Extensión incorrecta");
  const std::string ext(dropDot(name));
  if (path.empty() || path.size() > 128) return fail("Ruta del preprocesador muy larga o corta");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return fail("Preprocesador inexistente");
    return fail("Preprocesador inaccesible");
  }
  if (S_ISDIR(st.st_mode)) return fail("Preprocesador incorrecto");
  const bool existed = table.contains(ext);
  table[ext] = path;
  return {true, existed ? "Preprocesador modificado" : "Preprocesador agregado"};
}

Entry removePreprocessor(Call& c, const std::string& name) {
  if (c.t.hostPreprocessors.at(c.host).erase(std::string(dropDot(name))) == 0) {
    return fail("Preprocesador inexistente");
  }
  return {true, "Preprocesador borrado"};
}

// ---- "-" index names

Entry writeIndex(Call& c, const std::string& key, const json&) {
  const std::string name = decoded(c, key);
  if (name.empty() || name.size() > 48) return fail("Archivo de índice muy largo o corto");
  if (name.find('\\') != std::string::npos || name.find('/') != std::string::npos ||
      name.find("..") != std::string::npos) {
    return fail("Archivo de índice incorrecto");
  }
  c.t.hostIndexes.at(c.host).insert(name);
  return {true, "Índice asignado"};
}

Entry removeIndex(Call& c, const std::string& key) {
  if (c.t.hostIndexes.at(c.host).erase(decoded(c, key)) == 0) return fail("Índice inexistente");
  return {true, "Índice borrado"};
}

// ---- "&" aliases: the call's host is the alias target

Entry writeAlias(Call& c, const std::string& alias, const json&) {
  if (alias.find('*') != std::string::npos) return fail("Wildcards inadmitidos");
  if (auto [ok, message] = hostOk(alias); !ok) return fail(message);
  if (auto it = c.t.aliasTable.find(alias); it != c.t.aliasTable.end()) {
    return fail(it->second == c.host ? "Alias sin cambios" : "Alias preasignado");
  }
  c.t.aliasTable[alias] = c.host;
  return {true, "Alias asignado"};
}

Entry removeAlias(Call& c, const std::string& alias) {
  auto it = c.t.aliasTable.find(alias);
  if (it == c.t.aliasTable.end()) return fail("Alias inexistente");
  if (it->second != c.host) return fail("Alias impertinente");
  c.t.aliasTable.erase(it);
  return {true, "Alias borrado"};
}

// ---- "!" options

// The text an option action receives: a text as is, a boolean as "1" or "0", a whole number
// in decimal; nothing for any other type.
std::optional<std::string> optionText(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return std::nullopt;
}

bool isCertificateText(std::string_view key) { return key == "E" || key == "A"; }

SectionWriter optionsWriter(OptionWriters optionWriters, EntryReport entryReport) {
  return [options = std::move(optionWriters), entryReport = std::move(entryReport)](
             SharedTables& tables, bool report, const json& data, bool loading,
             const std::vector<std::string>& pair) -> ActionResult {
    const SectionMessages& m = messages().at("!");
    if (pair.size() != 2) {
      return fail(tables.read([](const Tables& t) { return t.settings.missingDataMessage; }) +
                  " en !");
    }
    if (!data.is_object()) return fail(m.content);
    auto apply = [&](const std::string& key,
                     const OptionWriter& action) -> std::optional<ActionResult> {
      auto it = data.find(key);
      if (it == data.end()) return std::nullopt;
      auto text = optionText(*it);
      if (!text) return fail("Valor de configuración incorrecto");
      return action(tables, loading, {*text, pair[0], pair[1]});
    };
    if (report) {
      // The first option in key order answers.
      for (const auto& [key, action] : options) {
        if (auto result = apply(key, action)) return *result;
      }
      return {true, m.closing};
    }
    // The texts a certificate request reads (e-mail, adapter) are stored before the other
    // options, so that a request "C" starts finds them: the actions hold the tables each for
    // their own steps only.
    for (const bool certificateTexts : {true, false}) {
      for (const auto& [key, action] : options) {
        if (isCertificateText(key) != certificateTexts) continue;
        std::optional<ActionResult> result = apply(key, action);
        if (result && entryReport) {
          entryReport({pair[0], pair[1], "!", key, entryText(data.at(key)), verdictOf(*result),
                       result->message});
        }
      }
    }
    return {true, m.closing};
  };
}

}  // namespace

OptionWriters optionWriters(HostOptionActions actions) {
  return {{"E", std::move(actions.certificateEmail)},  {"A", std::move(actions.certificateAdapter)},
          {"C", std::move(actions.certificate)},       {"S", std::move(actions.httpsRedirect)},
          {"R", std::move(actions.redirectWwwToBare)}, {"W", std::move(actions.redirectBareToWww)}};
}

SectionWriters sectionWriters(OptionWriters optionWriters, EntryReport report) {
  SectionWriters w;
  w["!"] = optionsWriter(std::move(optionWriters), report);
  w["="] = framedWriter("=", false, {}, writeRewrite, report);
  w["$"] = framedWriter("$", true, hasHostTable(&Tables::hostMimes), writeMime, report);
  w["."] = framedWriter(".", true, hasHostTable(&Tables::hostHeaders), writeHeader, report);
  w["?"] =
      framedWriter("?", true, hasHostTable(&Tables::hostPreprocessors), writePreprocessor, report);
  w["-"] = framedWriter("-", true, hasHostTable(&Tables::hostIndexes), writeIndex, report);
  w["&"] = framedWriter("&", false, {}, writeAlias, report);
  return w;
}

const SectionRemovers& sectionRemovers() {
  static const SectionRemovers table = [] {
    SectionRemovers r;
    r["!"] = [](SharedTables& tables, bool, const json&,
                const std::vector<std::string>& pair) -> ActionResult {
      if (pair.size() != 2) {
        return fail(tables.read([](const Tables& t) { return t.settings.missingDataMessage; }) +
                    " en !");
      }
      return {true, "Certificados SSL procesados"};
    };
    r["="] = framedRemover("=", false, {}, removeRewrite);
    r["$"] = framedRemover("$", true, hasHostTable(&Tables::hostMimes), removeMime);
    r["."] = framedRemover(".", true, hasHostTable(&Tables::hostHeaders), removeHeader);
    r["?"] = framedRemover("?", true, hasHostTable(&Tables::hostPreprocessors), removePreprocessor);
    r["-"] = framedRemover("-", true, hasHostTable(&Tables::hostIndexes), removeIndex);
    r["&"] = framedRemover("&", false, {}, removeAlias);
    return r;
  }();
  return table;
}

void applyHostOptions(const SectionWriters& writers, SharedTables& tables, const std::string& site,
                      const std::string& subdomain) {
  const std::optional<HostOptions> stored =
      tables.read([&](const Tables& t) -> std::optional<HostOptions> {
        auto it = t.hostOptions.find(hostOf(site, subdomain));
        if (it == t.hostOptions.end()) return std::nullopt;
        return it->second;
      });
  if (!stored) return;
  const auto flag = [](bool on) { return on ? "1" : "0"; };
  const auto* outcome = std::get_if<std::string>(&stored->certificateState);
  const json options = {
      {"S", std::to_string(stored->httpsCertificate)},
      {"C",
       outcome ? net::formUrlEncode(*outcome) : flag(std::get<bool>(stored->certificateState))},
      {"R", flag(stored->redirectWwwToBare)},
      {"W", flag(stored->redirectBareToWww)},
      {"E", net::formUrlEncode(stored->certificateEmail)},
      {"A", net::formUrlEncode(stored->certificateAdapter)},
  };
  writers.at("!")(tables, false, options, true, {site, subdomain});
}

}  // namespace vorna::config
