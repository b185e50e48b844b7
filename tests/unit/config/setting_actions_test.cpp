/*
 * Runs the setting actions of the "." group through the writer table and checks the exact flag and
 * message they return, then what reached the tables. The fixture gives each test freshly seeded
 * tables and a temporary directory. set() calls one action and run() chains several over the same
 * tables, so reordering steps changes the expected answers. The last test needs no tables and
 * checks that the key list, writers and unchanged messages agree.
 */
#include "config/setting_actions.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "config_test_tables.hpp"
#include "support/test_support.hpp"

namespace vorna::config {
namespace {

// The pointers are borrowed, so text built on the spot must outlive the run() call; temporaries
// inside its argument list do.
struct Step {
  const char* key;
  const char* value;
  bool ok;
  const char* message;
};

class SettingActions : public ::testing::Test {
 protected:
  void SetUp() override { test::seedTables(tables, dir.dir()); }

  // The confirmation defaults to the seeded password, so a test that changes the password must
  // pass the new one from then on.
  ActionResult set(const std::string& key, const std::string& value,
                   const std::string& confirmation = "secret") {
    return settingWriters().at(".").at(key)(shared, {value, confirmation});
  }

  // Runs the steps in order on the same tables; each sees what the earlier ones stored.
  void run(std::initializer_list<Step> steps) {
    for (const Step& s : steps) {
      // The parentheses around ActionResult stop the macro from splitting at the comma in the
      // braces. A mismatch does not end the loop, so later steps may fail only because an earlier
      // one did.
      EXPECT_EQ(set(s.key, s.value), (ActionResult{s.ok, s.message})) << s.key << " " << s.value;
    }
  }

  test::TempDir dir;
  SharedTables shared;
  // Refers into shared, so it must stay declared after it.
  Tables& tables = test::unguarded(shared);
};

TEST_F(SettingActions, LimitsCheckFormUnchangedThenBounds) {
  // "+40" parses to the 40 just stored, so it counts as unchanged, while a second sign or a
  // leading space is refused. 2147483648 is one past the signed 32-bit maximum: MUB calls it
  // malformed, but MBB reads it and answers with its upper bound.
  run({
      {"MUB", "40", true, "Longitud máxima de URIs guardada"},
      {"MUB", "+40", false, "Valor sin cambios"},
      {"MUB", "39", false, "Inferior a 40 bytes"},
      {"MUB", "3001", false, "Superior a 3000 bytes"},
      {"MUB", "3000", true, "Longitud máxima de URIs guardada"},
      {"MUB", "abc", false, "Valor incorrecto"},
      {"MUB", "2147483648", false, "Valor incorrecto"},
      {"MUB", "+-50", false, "Valor incorrecto"},
      {"MUB", " 50", false, "Valor incorrecto"},
      {"MHB", "599", false, "Inferior a 600 bytes"},
      {"MHB", "10001", false, "Superior a 10000 bytes"},
      {"MHB", "1000", false, "Valor sin cambios"},
      {"MBB", "0", false, "Inferior a 1 byte"},
      {"MBB", "104857601", false, "Superior a 104857600 bytes (100 Mb)"},
      {"MBB", "104857600", true, "Longitud máxima de contenidos guardada"},
      {"MBB", "2147483648", false, "Superior a 104857600 bytes (100 Mb)"},
  });
  EXPECT_EQ(tables.maxUriBytes, 3000);
  EXPECT_EQ(tables.maxBodyBytes, 104857600);
}

TEST_F(SettingActions, RateControlCountsTensOfMillisecondsAndCrossChecksCII) {
  // CIS counts units of 10 ms, so 200 is stored as 2 s. The upper bound of CII follows it at ten
  // times CIS: 1000 with the seeded 100, and 2000 is accepted once CIS is 200. 922337203685477581
  // times ten passes the signed 64-bit maximum by three, yet must be reported as too large, not
  // wrap.
  run({
      {"CIS", "100", false, "Valor sin cambios"},
      {"CIL", "1000", false, "Valor sin cambios"},
      {"CIL", "99", false, "Inferior a 100 milisegundos"},
      {"CIL", "80001", false, "Superior a 80000 milisegundos"},
      {"CIS", "0", false, "Inferior a 1 milisegundo"},
      {"CIS", "5001", false, "Superior a 5000 milisegundos"},
      {"CIS", "922337203685477581", false, "Superior a 5000 milisegundos"},
      {"CII", "1001", false, "Superior a 1000"},
      {"CII", "14", false, "Valor incompatible con el panel"},
      {"CII", "15", true, "Peticiones máximas por intervalo guardado"},
      {"CII", "0", false, "Inferior a 1"},
      {"CIS", "200", true, "Intervalo mínimo para peticiones guardado"},
      {"CII", "2000", true, "Peticiones máximas por intervalo guardado"},
  });
  EXPECT_EQ(tables.rateLimits.interval, 2 * kNanosPerSecond);
}

TEST_F(SettingActions, TimeoutsCheckBoundsAndHalfOfTheReadTimeout) {
  // RHT may equal half of RT but not exceed it: 2.5s fits the seeded 5s, 2.6s does not. Zero is
  // accepted for RHT although 49ms is below its minimum, and once RT is 0 its half is 0 too, so
  // 100ms is refused. A bare "5" lacks a unit, but a bare "0" is valid.
  run({
      {"RT", "5s", false, "Valor sin cambios"},
      {"RHT", "2.5s", true, "Valor guardado de lectura de cabeceras"},
      {"RHT", "2.6s", false, "Más que la mitad de lectura de peticiones"},
      {"RHT", "49ms", false, "Inferior a 50 milisegundos"},
      {"RT", "15m", true, "Valor guardado lectura de peticiones"},
      {"RT", "15m1ns", false, "Superior a 15 minutos"},
      {"RHT", "7m30s", true, "Valor guardado de lectura de cabeceras"},
      // Half of the largest RT is 7.5 minutes, so the half check answers first.
      {"RHT", "7m31s", false, "Más que la mitad de lectura de peticiones"},
      {"RT", "0", true, "Valor guardado lectura de peticiones"},
      {"RHT", "100ms", false, "Más que la mitad de lectura de peticiones"},
      {"RHT", "0s", true, "Valor guardado de lectura de cabeceras"},
      {"IT", "5m", true, "Valor guardado de conexiones inactivas"},
      {"IT", "5m1s", false, "Superior a 5 minutos"},
      {"IT", "99ms", false, "Inferior a 100 milisegundos"},
      {"IT", "-1s", false, "Inferior a 100 milisegundos"},
      {"IT", "5", false, "Valor incorrecto"},
      {"WT", "30m", true, "Valor guardado de escritura de respuestas"},
      {"WT", "30m0.001s", false, "Superior a 30 minutos"},
  });
  EXPECT_EQ(tables.timeouts.read, 0);
  // The values refused after "5m" must leave it at 300 s.
  EXPECT_EQ(tables.timeouts.idle, 300 * kNanosPerSecond);
}

TEST_F(SettingActions, ConfirmationComesFirstAndCredentialsAreCheckedByLength) {
  EXPECT_EQ(set("MUB", "200", "wrong"), (ActionResult{false, "Contraseña actual incorrecta"}));
  // Value and confirmation are both wrong here; the answer shows which is checked first.
  EXPECT_EQ(set("MUB", "abc", ""), (ActionResult{false, "Contraseña actual incorrecta"}));
  EXPECT_EQ(set("C", "", "wrong"), (ActionResult{false, "Contraseña incorrecta"}));
  EXPECT_EQ(set("U", std::string(25, 'u')), (ActionResult{false, "Usuario muy largo o corto"}));
  EXPECT_EQ(set("U", ""), (ActionResult{false, "Usuario muy largo o corto"}));
  // Surrounding spaces are kept as part of the name, not trimmed.
  EXPECT_EQ(set("U", " admin "), (ActionResult{true, "Usuario cambiado"}));
  EXPECT_EQ(tables.settings.userName, " admin ");
  EXPECT_EQ(set("P", std::string(25, 'p')), (ActionResult{false, "Contraseña muy larga o corta"}));
  EXPECT_EQ(set("P", std::string(24, 'p')), (ActionResult{true, "Contraseña cambiada"}));
  // The new password is the one every later action must be confirmed with.
  EXPECT_EQ(set("MUB", "200"), (ActionResult{false, "Contraseña actual incorrecta"}));
  EXPECT_TRUE(set("MUB", "200", std::string(24, 'p')).ok);
  // A wrong number of texts names the key.
  EXPECT_EQ(settingWriters().at(".").at("RT")(shared, {"1s"}),
            (ActionResult{false, "Faltan datos en RT"}));
}

TEST_F(SettingActions, SitesDirectoryMustBeAnotherExistingDirectory) {
  std::filesystem::create_directories(dir.path() / "other");
  dir.writeFile("file", "x");
  std::string current = dir.dir();
  // Without its final slash the path must still be recognised as the current directory.
  current.pop_back();
  run({
      {"M", current.c_str(), false, "Directorio de sitios sin cambios"},
      {"M", (dir.dir() + "missing").c_str(), false, "Directorio de sitios inexistente"},
      {"M", (dir.dir() + "file").c_str(), false, "Directorio de sitios inexistente"},
      {"M", "", false, "Directorio de sitios inexistente"},
      {"M", (dir.dir() + "other").c_str(), true, "Directorio de sitios configurado"},
  });
  EXPECT_EQ(tables.settings.startDir, dir.dir() + "other/");
}

TEST_F(SettingActions, SaveWritesTheFileAndReportsFailure) {
  EXPECT_EQ(set("C", "ignored"), (ActionResult{true, "Configuración guardada"}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "vorna.config"));
  // Assigned directly because the M action refuses a directory that does not exist.
  tables.settings.startDir = dir.dir() + "missing/";
  test::CaptureStdout out;
  EXPECT_EQ(set("C", ""), (ActionResult{false, "Error al guardar"}));
  EXPECT_TRUE(out.text().starts_with("Saving config file: "));
}

TEST(SettingTables, KeysComeInLoadingOrderAndOnlyLimitsHaveUnchangedMessages) {
  const std::vector<std::string> order{"C",   "U",   "P",   "M",  "MUB", "MHB", "MBB",
                                       "CIL", "CIS", "CII", "RT", "RHT", "WT",  "IT"};
  EXPECT_EQ(settingKeys().at("."), order);
  for (const auto& key : order) {
    EXPECT_TRUE(settingWriters().at(".").contains(key)) << key;
    // at() throws on a missing key, so C, U and P need an entry even though it is empty.
    const auto& messages = settingUnchangedMessages().at(".").at(key);
    if (key == "C" || key == "U" || key == "P") {
      EXPECT_TRUE(messages.empty()) << key;
    } else {
      EXPECT_EQ(messages.size(), 1u) << key;
    }
  }
  EXPECT_TRUE(
      settingUnchangedMessages().at(".").at("M").contains("Directorio de sitios sin cambios"));
}

}  // namespace
}  // namespace vorna::config
