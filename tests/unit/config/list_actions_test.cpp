/*
 * Checks the writers and removers of the three server-wide lists: denied addresses "@", response
 * pages "#" and character replacements "_". Each test runs a script of calls in order against one
 * set of tables and compares the success flag and exact message of each. Rows build on the state
 * left by earlier rows, so moving or dropping one can change the results after it. A check of the
 * whole or part of the list follows.
 */
#include "config/list_actions.hpp"

#include <gtest/gtest.h>

#include "config_test_tables.hpp"
#include "support/test_support.hpp"

namespace vorna::config {
namespace {

// The writers see this as the current time in Unix seconds, so the expiry rows give the same
// result whenever the tests run.
constexpr std::int64_t kNow = 1'800'000'000;

struct Call {
  const char* list;
  std::string key;
  std::optional<std::string> value;  // none: the remover
  bool ok;
  const char* message;
};

class ListActions : public ::testing::Test {
 protected:
  void SetUp() override { test::seedTables(tables, dir.dir()); }

  void run(std::initializer_list<Call> calls) {
    for (const Call& c : calls) {
      // The presence of a value decides, not its content: an empty text would still go to the
      // writer. The false marks the call as console input, not as loading from the file.
      ActionResult result = c.value ? writers.at(c.list)(tables, c.key, *c.value, false)
                                    : listRemovers().at(c.list)(tables, c.key);
      // Does not stop at a mismatch, so the remaining rows still run; the printed list, key and
      // value identify the row.
      EXPECT_EQ(result, (ActionResult{c.ok, c.message}))
          << c.list << " " << c.key << " " << c.value.value_or("(remove)");
    }
  }

  test::TempDir dir;
  SharedTables shared;
  Tables& tables = test::unguarded(shared);
  ListWriters writers = listWriters([] { return kNow; });
};

TEST_F(ListActions, DenialsAddChangeExpireAndRefuseLoopback) {
  const std::string later = std::to_string(kNow + 3600);
  // A plus sign makes the same time count as modified, while blanks around it do not. Zero removes
  // an existing denial but is just an expired date for an absent one. The current second is still
  // accepted and the one before is not. Addresses are looked up as typed: 2001:db8:0::1 does not
  // find 2001:DB8::1, though both mean the same address.
  run({
      {"@", "203.0.113.7", later, true, "IP denegado agregado"},
      {"@", "203.0.113.7", later, false, "IP denegado sin cambios"},
      {"@", "203.0.113.7", "+" + later, true, "IP denegado modificado"},
      {"@", "203.0.113.7", " " + later + " ", false, "IP denegado sin cambios"},
      {"@", "203.0.113.7", "0", true, "IP denegado eliminado"},
      {"@", "203.0.113.7", "0", false, "Fecha UNIX expirada"},
      {"@", "203.0.113.8", std::to_string(kNow - 1), false, "Fecha UNIX expirada"},
      {"@", "203.0.113.8", std::to_string(kNow), true, "IP denegado agregado"},
      {"@", "203.0.113.9", "soon", false, "Fecha UNIX incorrecta"},
      {"@", "127.1.2.3", later, false, "IP localhost"},
      {"@", "::1", later, false, "IP localhost"},
      {"@", "0:0:0:0:0:0:0:1", later, false, "IP localhost"},
      {"@", "localhost", later, false, "IP incorrecto"},
      {"@", "010.1.1.1", later, false, "IP incorrecto"},
      {"@", "fe80::1%eth0", later, false, "IP incorrecto"},
      {"@", "::ffff:192.0.2.1", later, false, "IP incorrecto"},
      {"@", "::", later, true, "IP denegado agregado"},
      {"@", "2001:DB8::1", later, true, "IP denegado agregado"},
      {"@", "2001:db8:0::1", std::nullopt, false, "IP inexistente"},
      {"@", "2001:DB8::1", std::nullopt, true, "IP denegado eliminado"},
  });
  EXPECT_EQ(tables.deniedIps, (TextMap<std::int64_t>{{"203.0.113.8", kNow}, {"::", kNow + 3600}}));
}

TEST_F(ListActions, ResponsePagesAreTrimmedBoundedAndTheDefaultIsKept) {
  // Codes are compared as numbers, so "+404" and "0404" both reach page 404. A number out of range
  // and a text that is no number get different messages. Length is measured after trimming: blanks
  // alone are too short, 2048 characters fit and 2049 do not. Page 0 can be replaced but not
  // removed.
  run({
      {"#", "404", "  <p>gone</p>  ", true, "Respuesta guardada"},
      {"#", "+404", "<p>gone</p>", false, "Respuesta sin cambios"},
      {"#", "399", "x", false, "Código HTTP incorrecto"},
      {"#", "600", "x", false, "Código HTTP incorrecto"},
      {"#", "-1", "x", false, "Código HTTP incorrecto"},
      {"#", "4o4", "x", false, "Código HTTP inválido"},
      {"#", " 404", "x", false, "Código HTTP inválido"},
      {"#", "500", "   ", false, "Respuesta muy corta o larga"},
      {"#", "500", std::string(2049, 'x'), false, "Respuesta muy corta o larga"},
      {"#", "500", std::string(2048, 'x'), true, "Respuesta guardada"},
      {"#", "0", "down", true, "Respuesta guardada"},
      {"#", "0", std::nullopt, false, "Respuesta inmutable"},
      {"#", "501", std::nullopt, false, "Respuesta inexistente"},
      {"#", "x", std::nullopt, false, "Código HTTP inválido"},
      {"#", "0404", std::nullopt, true, "Respuesta a código HTTP eliminada"},
  });
  EXPECT_EQ(tables.responsePages.at(0), "down");
  EXPECT_FALSE(tables.responsePages.contains(404));

  // From the console a page comes with the query's replacements, which are turned back; from
  // the file it is stored as it stands.
  ASSERT_TRUE(writers.at("#")(tables, "404", "a-.-b -_- c-,-", false).ok);
  EXPECT_EQ(tables.responsePages.at(404), "a;b & c#");
  ASSERT_TRUE(writers.at("#")(tables, "410", "a-.-b", true).ok);
  EXPECT_EQ(tables.responsePages.at(410), "a-.-b");
}

// A replacement is decoded through the table before it is compared, so once "?" is written
// as "-q-", sending "-q-" again decodes to "?" itself and is stored as a change.
TEST_F(ListActions, ReplacementsNeverTakeAFixedCharacterIntoAnotherEntry) {
  // Keys and replacements are decoded before they are checked: "a-.-" is refused because it
  // becomes "a;", but "-.-" alone is the entry ";" itself and may get a new text. From then on
  // "-x-" decodes to ";", so removing it is refused as well. A single blank is a valid key, two
  // blanks count as none.
  run({
      {"_", "!", "-p-", true, "Reemplazo de caracter(es) guardado"},
      {"_", "?", "-q-", true, "Reemplazo de caracter(es) guardado"},
      {"_", "?", "-q-", true, "Reemplazo de caracter(es) guardado"},
      {"_", "a;b", "-q-", false, "Caracter de reemplazo inválido"},
      {"_", "a-.-", "-q-", false, "Caracter de reemplazo inválido"},
      {"_", "x", "a&b", false, "Reemplazo inválido"},
      {"_", "x", "a-_-", false, "Reemplazo inválido"},
      {"_", "-.-", "-x-", true, "Reemplazo de caracter(es) guardado"},
      {"_", "abcde", "-y-", false, "Muchos caracteres"},
      {"_", "  ", "-y-", false, "Sin caracter"},
      {"_", " ", "-s-", true, "Reemplazo de caracter(es) guardado"},
      {"_", "z", std::string(17, 'r'), false, "Reemplazo muy corto o largo"},
      {"_", "z", "  ", false, "Reemplazo muy corto o largo"},
      {"_", ";", std::nullopt, false, "Reemplazo inmutable"},
      {"_", "-x-", std::nullopt, false, "Reemplazo inmutable"},
      {"_", "%", std::nullopt, false, "Reemplazo inexistente"},
      {"_", "!", std::nullopt, true, "Reemplazo a caracter(es) eliminado"},
  });
  // The second "-q-" was decoded to "?", so that entry now maps to itself; "!" is gone, and ";"
  // carries its new text.
  EXPECT_EQ(
      tables.charReplacements,
      (TextMap<std::string>{{" ", "-s-"}, {"#", "-,-"}, {"&", "-_-"}, {";", "-x-"}, {"?", "?"}}));
}

}  // namespace
}  // namespace vorna::config
