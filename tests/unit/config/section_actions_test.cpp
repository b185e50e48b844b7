/*
 * Checks the actions that write and remove the sections of one site: rewrites, types, headers,
 * preprocessors, indexes, aliases and options. Each action gets the shared tables, a report flag,
 * a JSON object of entries and the pair of site and subdomain; a writer also gets a loading flag.
 * Rows run one entry at a time with reporting on and compare its message, and they build on the
 * state of earlier rows. The frame test covers malformed input and reporting off. The option tests
 * plug in recording functions to see which texts arrive and in which order.
 */
#include "config/section_actions.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "config_test_tables.hpp"
#include "core/host_names.hpp"
#include "core/site_registry.hpp"
#include "support/test_support.hpp"

namespace vorna::config {
namespace {

using nlohmann::json;

struct Entry {
  const char* section;
  std::string name;
  json value;  // null: the remover
  bool ok;
  // Only a pointer is kept, so the text must outlive the run call that reads it.
  const char* message;
};

class SectionActions : public ::testing::Test {
 protected:
  void SetUp() override {
    test::seedTables(tables, dir.dir());
    constructSite(tables, "example.org", "");
    constructSite(tables, "example.org", "www");
    // The preprocessor rows need a path to a regular file and one that exists but is a directory.
    dir.writeFile("php-cgi", "#!/bin/sh\n");
    std::filesystem::create_directories(dir.path() / "bin");
  }

  // Each entry as the console sends it: report on, one entry, for the site root.
  void run(std::initializer_list<Entry> entries, const std::string& subdomain = "") {
    // A null value selects the remover, so these rows cannot send null to a writer.
    for (const Entry& e : entries) {
      // The JSON library turns a list of pairs that begin with a string into an object, so this is
      // one named entry and not an array. A removal has no value, so true fills its place.
      json data = {{e.name, e.value.is_null() ? json(true) : e.value}};
      ActionResult result =
          e.value.is_null()
              ? sectionRemovers().at(e.section)(shared, true, data, {"example.org", subdomain})
              : writers.at(e.section)(shared, true, data, false, {"example.org", subdomain});
      EXPECT_EQ(result, (ActionResult{e.ok, e.message}))
          << e.section << " " << e.name << " " << e.value;
    }
  }

  test::TempDir dir;
  SharedTables shared;
  Tables& tables = test::unguarded(shared);
  SectionWriters writers = sectionWriters();
};

TEST_F(SectionActions, RewritesStoreTheKindAndRefuseBadPaths) {
  // An absolute target sent again reports a change, while the same relative one reports none. The
  // path limit includes the slash: 1 + 127 characters pass and 1 + 128 do not. The path "/q-.-x"
  // is decoded before it is stored, which is why the removal finds it as "/q;x".
  run({
      {"=", "/old", "https://example.org/new", true, "Reescritura creada"},
      {"=", "/old", "https://example.org/new", true, "Reescritura cambiada"},
      {"=", "/rel", "/new", true, "Reescritura creada"},
      {"=", "/rel", "/new", false, "Reescritura sin cambios"},
      {"=", "/h", "HTTP://example.org/", true, "Reescritura creada"},
      {"=", "/s", "HTTPS://example.org/", false, "Reescritura incorrecta"},
      {"=", "/s", "http://example.org//y", false, "Reescritura incorrecta"},
      {"=", "/s", "/a/../b", false, "Reescritura incorrecta"},
      {"=", "/s", "", false, "Reescritura incorrecta"},
      {"=", "/s", std::string(513, 'x'), false, "Reescritura excesiva"},
      {"=", "/s", 5, false, "Valor de reescritura incorrecto"},
      {"=", "old", "/x", false, "Dirección relativa incorrecta"},
      {"=", "/a//b", "/x", false, "Dirección relativa incorrecta"},
      {"=", "/" + std::string(128, 'a'), "/x", false, "Dirección relativa excesiva"},
      {"=", "/" + std::string(127, 'a'), "/x", true, "Reescritura creada"},
      {"=", "/q-.-x", "/y", true, "Reescritura creada"},
      {"=", "/q;x", nullptr, true, "Reescritura borrada"},
      {"=", "/q;x", nullptr, false, "Reescritura inexistente"},
  });
  const RewriteTable& rules = tables.siteTree["example.org"][""];
  // The scheme is replaced by its kind letter, S for https and H for http; a relative target gets
  // N in front and keeps its slash.
  EXPECT_EQ(rules.at("/old"), "Sexample.org/new");
  EXPECT_EQ(rules.at("/rel"), "N/new");
  EXPECT_EQ(rules.at("/h"), "Hexample.org/");
}

TEST_F(SectionActions, MimeTypesHeadersAndIndexes) {
  // A type is stored without its leading dot, so "txt" finds what ".txt" created, yet ".txt" sent
  // again reports a creation. The empty extension is a valid key, but a lone dot is refused.
  // Header names are matched with their case, so "x-frame" does not remove "X-Frame". Assigning an
  // index twice succeeds both times.
  run({
      {"$", ".txt", "text/plain", true, "MIME creado"},
      {"$", "txt", "text/plain", false, "MIME sin cambios"},
      {"$", ".txt", "text/plain", true, "MIME creado"},
      {"$", "txt", "text/html; charset=utf-8", true, "MIME cambiado"},
      {"$", "", "text/plain", true, "MIME creado"},
      {"$", "bin", "application", true, "MIME creado"},
      {"$", ".", "text/plain", false, "Extensión incorrecta"},
      {"$", "a--b", "text/plain", false, "Extensión incorrecta"},
      {"$", "abcdefghijklm", "text/plain", false, "Extensión excesiva"},
      {"$", "abc", "abc", false, "MIME muy largo o corto"},
      {"$", "abc", "text/", false, "MIME incorrecto"},
      {"$", "abc", true, false, "Valor de MIME incorrecto"},
      {"$", ".txt", nullptr, true, "MIME borrado"},
      {"$", "txt", nullptr, false, "MIME inexistente"},
      {".", "X_Frame", "deny", false, "Cabecera incorrecta"},
      {".", "X-Frame", "", false, "Contenido muy largo o corto"},
      {".", std::string(49, 'X'), "v", false, "Cabecera muy larga o corta"},
      {".", "X-Frame", "deny", true, "Cabecera creada"},
      {".", "X-Frame", "deny", false, "Cabecera sin cambios"},
      {".", "X-Frame", "a-.-b", true, "Cabecera cambiada"},
      {".", "x-frame", nullptr, false, "Cabecera inexistente"},
      {"-", "sub/index.html", true, false, "Archivo de índice incorrecto"},
      {"-", "..x", true, false, "Archivo de índice incorrecto"},
      {"-", std::string(49, 'i'), true, false, "Archivo de índice muy largo o corto"},
      {"-", "index.html", true, true, "Índice asignado"},
      {"-", "index.html", true, true, "Índice asignado"},
      {"-", "index.htm", nullptr, false, "Índice inexistente"},
  });
  // Compares the whole table: txt was removed again, and no refused extension got in.
  EXPECT_EQ(tables.hostMimes["example.org"],
            (TextMap<std::string>{{"", "text/plain"}, {"bin", "application"}}));
  EXPECT_EQ(tables.hostHeaders["example.org"].at("X-Frame"), "a;b");
  EXPECT_TRUE(tables.hostIndexes["example.org"].contains("index.html"));
}

TEST_F(SectionActions, PreprocessorsNeedAnExistingFile) {
  const std::string program = dir.dir() + "php-cgi";
  // A missing path, a directory and an empty path are refused with three different messages. The
  // dot behaves as for types: "php" finds the entry made by ".php", while ".php" sent again counts
  // as a change.
  run({
      {"?", "php", dir.dir() + "missing", false, "Preprocesador inexistente"},
      {"?", "php", dir.dir() + "bin", false, "Preprocesador incorrecto"},
      {"?", "php", "", false, "Ruta del preprocesador muy larga o corta"},
      {"?", "abcdefghijklm", program, false, "Extensión excesiva"},
      {"?", ".php", program, true, "Preprocesador agregado"},
      {"?", "php", program, false, "Preprocesador sin cambios"},
      {"?", ".php", program, true, "Preprocesador modificado"},
      {"?", ".php", nullptr, true, "Preprocesador borrado"},
  });
  // The loader does not bound the extension's length.
  EXPECT_EQ(writers.at("?")(shared, false, {{"abcdefghijklm", program}}, true, {"example.org", ""}),
            (ActionResult{true, "Preprocesadores procesados"}));
  // The same thirteen-letter extension was refused above when it came from the console.
  EXPECT_EQ(tables.hostPreprocessors["example.org"].at("abcdefghijklm"), program);
}

TEST_F(SectionActions, AliasesBelongToOneHost) {
  // The last row takes its expected text from the host check itself. The temporary result that
  // owns the text lives until the whole run statement ends, so the pointer in the row stays valid
  // while it is used.
  run({
      {"&", "*.example.net", true, false, "Wildcards inadmitidos"},
      {"&", "example.net", true, true, "Alias asignado"},
      {"&", "example.net", true, false, "Alias sin cambios"},
      {"&", "bad..name", true, false, hostOk("bad..name").message.c_str()},
  });
  // The alias now belongs to example.org, so www can neither take it nor remove it. An alias that
  // nobody holds gets a message of its own.
  run({{"&", "example.net", true, false, "Alias preasignado"},
       {"&", "example.net", nullptr, false, "Alias impertinente"},
       {"&", "nothing.net", nullptr, false, "Alias inexistente"}},
      "www");
  // Removal works from the owning host.
  run({{"&", "example.net", nullptr, true, "Alias borrado"}});
  EXPECT_TRUE(tables.aliasTable.empty());
}

TEST_F(SectionActions, FrameChecksShapePairAndHostTable) {
  const std::vector<std::string> root{"example.org", ""};
  // A wrong shape is refused as a whole, whether reporting is on or, as in the next check, off.
  EXPECT_EQ(writers.at("$")(shared, true, json::array(), false, root),
            (ActionResult{false, "Contenido de MIMEs incorrecto"}));
  EXPECT_EQ(writers.at("$")(shared, false, "x", true, root),
            (ActionResult{false, "Contenido de MIMEs incorrecto"}));
  // The site exists but not this subdomain; an unknown site gets a different message below, from
  // the writer and the remover alike.
  EXPECT_EQ(writers.at("=")(shared, true, {{"/a", "/b"}}, false, {"example.org", "nope"}),
            (ActionResult{false, "Subdominio inexistente"}));
  EXPECT_EQ(writers.at(".")(shared, true, {{"X-A", "b"}}, false, {"nothing.org", ""}),
            (ActionResult{false, "Sitio inexistente"}));
  EXPECT_EQ(sectionRemovers().at(".")(shared, false, {{"X-A", true}}, {"nothing.org", ""}),
            (ActionResult{false, "Sitio inexistente"}));
  // The subdomain is missing from the pair, and the message names the section that was called.
  EXPECT_EQ(writers.at("?")(shared, true, {{"php", "x"}}, false, {"example.org"}),
            (ActionResult{false, "Faltan datos en ?"}));
  // The site stays registered while its index table is gone, a state with its own message, so the
  // writer does not simply create the table.
  tables.hostIndexes.erase("example.org");
  EXPECT_EQ(writers.at("-")(shared, false, {{"i.html", true}}, true, root),
            (ActionResult{false, "Índices no definidos"}));
  // Report off: refused entries are skipped and the rest applied.
  EXPECT_EQ(writers.at("=")(shared, false, {{"bad", "/x"}, {"/good", "/y"}}, true, root),
            (ActionResult{true, "Reescrituras procesadas"}));
  // Only /good was stored; "bad" has no leading slash and was passed over.
  EXPECT_EQ(tables.siteTree["example.org"][""].size(), 1u);
  // A rewrite for a pair that is not registered does not register it.
  writers.at("=")(shared, false, {{"/a", "/b"}}, true, {"nothing.org", ""});
  // Looking up a missing site with the index operator would create it, so the absence is checked
  // explicitly.
  EXPECT_FALSE(tables.siteTree.contains("nothing.org"));
}

TEST_F(SectionActions, OptionsPassTextsToTheOptionActions) {
  std::vector<std::pair<bool, std::vector<std::string>>> calls;
  OptionWriters options;
  for (const char* key : {"R", "S", "W"}) {
    // The key is captured by value because the loop variable changes with each pass. The record is
    // captured by reference and has to outlive the actions.
    options[key] = [&calls, key](SharedTables&, bool loading,
                                 const std::vector<std::string>& texts) {
      calls.emplace_back(loading, texts);
      return ActionResult{std::string(key) != "W", std::string("done ") + key};
    };
  }
  SectionWriters withOptions = sectionWriters(options);
  // One value of each accepted type: a flag, a whole number and a text. E has no action in this
  // map and is passed over, which leaves three calls.
  const json data = {{"R", true}, {"S", 3}, {"W", "0"}, {"E", "ignored"}};
  // W's action answers with a failure, but with reporting off the section still counts as
  // processed.
  EXPECT_EQ(withOptions.at("!")(shared, false, data, true, {"example.org", "www"}),
            (ActionResult{true, "Configuraciones procesadas"}));
  ASSERT_EQ(calls.size(), 3u);
  // The action gets its value as text first, true having become "1", then the site and the
  // subdomain; the loading flag is handed on unchanged.
  EXPECT_EQ(calls[0],
            (std::pair<bool, std::vector<std::string>>{true, {"1", "example.org", "www"}}));
  EXPECT_EQ(calls[1].second[0], "3");
  EXPECT_EQ(calls[2].second[0], "0");
  // Reporting, the first option's result is the answer; a value of another type is refused.
  EXPECT_EQ(withOptions.at("!")(shared, true, {{"W", "1"}}, false, {"example.org", ""}),
            (ActionResult{false, "done W"}));
  // A fraction is neither a flag, a whole number nor a text, so it is refused before an action
  // runs.
  EXPECT_EQ(withOptions.at("!")(shared, true, {{"R", 1.5}}, false, {"example.org", ""}),
            (ActionResult{false, "Valor de configuración incorrecto"}));
  EXPECT_EQ(withOptions.at("!")(shared, true, json::array(), false, {"example.org", ""}),
            (ActionResult{false, "Datos de configuraciones incorrectos"}));
  // Removing options has its own answer, even with reporting on, and uses none of the recording
  // functions.
  EXPECT_EQ(sectionRemovers().at("!")(shared, true, {{"S", true}}, {"example.org", ""}),
            (ActionResult{true, "Certificados SSL procesados"}));
}

// A certificate request started by C reads the host's e-mail and adapter when its job begins;
// the actions hold the tables only for their own steps, so those two must be stored first.
TEST_F(SectionActions, OptionsStoreTheCertificateTextsBeforeTheRequest) {
  std::vector<std::string> order;
  OptionWriters options;
  for (const char* key : {"A", "C", "E", "S"}) {
    options[key] = [&order, key](SharedTables&, bool, const std::vector<std::string>&) {
      order.emplace_back(key);
      return ActionResult{true, key};
    };
  }
  const json data = {{"C", "1"}, {"E", "me@example.org"}, {"S", "0"}, {"A", "webroot"}};
  sectionWriters(options).at("!")(shared, false, data, true, {"example.org", ""});
  // JSON objects of this library iterate in key order, which would give A, C, E, S. The expected
  // order moves E ahead of C, so walking through the entries as they come is not enough.
  EXPECT_EQ(order, (std::vector<std::string>{"A", "E", "C", "S"}));
}

}  // namespace
}  // namespace vorna::config
