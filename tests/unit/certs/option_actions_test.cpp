/*
 * Runs the per-host option actions, looked up by a one-letter key, and checks their reply texts
 * together with what they change: the host options, the TLS certificate list, files on disk and
 * requests to the certificate program. The actions are called in two ways, as console commands and
 * as values read from the configuration, and some answer differently in each. Requests run in the
 * background against a fake shell script, so tests that look at a job's result call
 * jobs.waitIdle() first.
 */
#include "certs/option_actions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/section_actions.hpp"
#include "core/site_registry.hpp"
#include "fake_certbot.hpp"
#include "support/test_support.hpp"
#include "unit/config/config_test_tables.hpp"

namespace vorna::certs {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

// Members are built in declaration order and destroyed in reverse: jobs needs the script's path
// and the shared tables, and services refers to tls and jobs, so keep each one below what it uses.
class OptionActions : public ::testing::Test {
 protected:
  void SetUp() override {
    test::seedTables(tables, dir.dir());
    // Only the two example.org hosts get a directory with "@" inside, the place webroot requests
    // point at. other.org exists in the tables alone, for the check that removes its options.
    for (const char* sub : {"", "www"}) {
      constructSite(tables, "example.org", sub);
      fs::create_directories(fs::path(hostDirectory(tables, "example.org", sub)) / "@");
    }
    constructSite(tables, "other.org", "");
  }

  // From the console: [value, site, subdomain, e-mail, adapter].
  ActionResult console(const std::string& key, const std::string& value,
                       const std::string& subdomain = "", const std::string& email = "",
                       const std::string& adapter = "") {
    return actions.at(key)(shared, false, Texts{value, "example.org", subdomain, email, adapter});
  }
  // Through the "!" section: [value, site, subdomain].
  ActionResult load(const std::string& key, const std::string& value,
                    const std::string& site = "example.org") {
    // The list stops after the subdomain, so an action called this way has to cope without the
    // e-mail and adapter elements.
    return actions.at(key)(shared, true, Texts{value, site, ""});
  }
  HostOptions& options(const std::string& host = "example.org") {
    return tables.hostOptions.at(host);
  }
  // Only writes the files. The pair enters the TLS list when "S" is switched on.
  bool installCertificate(const std::string& host, const std::string& hostDir) {
    return test::writeSelfSignedCertificate({host}, hostDir + "fullchain.pem",
                                            hostDir + "privkey.pem");
  }

  test::TempDir dir;
  SharedTables shared;
  // Direct access to the tables behind shared. Jobs write their outcome to the same tables, so a
  // test reads that outcome after waitIdle().
  Tables& tables = test::unguarded(shared);
  net::TlsConfig tls;
  test::FakeCertbot certbot{dir, test::kIssue};
  CertificateJobs jobs{shared, certbot.path(), 0};
  int httpsStarts = 0;
  // The callback counts how often an action asks for HTTPS to be started.
  CertificateServices services{tls, jobs, [this] { ++httpsStarts; }};
  config::OptionWriters actions = config::optionWriters(optionActions(services));
};

TEST_F(OptionActions, SharedChecksInTheirOrder) {
  struct Case {
    const char* key;
    const char* goodValue;
    const char* badValue;  // nullptr: the action takes any value
    const char* badValueMessage;
  };
  // Each good value passes its own check, so the reply has to come from a later one: site, then
  // subdomain, then the presence of host options. "C" with "1" therefore never gets as far as a
  // request here.
  const Case cases[] = {
      {"E", "me@example.org", "nope", "Valor de e-mail incorrecto"},
      {"A", "nginx", "ab", "Valor de adaptador incorrecto"},
      {"R", "1", "2", "Valor incorrecto"},
      {"W", "0", "yes", "Valor incorrecto"},
      {"S", "0", "1x", "Valor incorrecto"},
      {"C", "1", nullptr, ""},
  };
  test::CaptureStdout quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto run = [&](const char* value, const char* site, const char* subdomain) {
      return actions.at(c.key)(shared, false, Texts{value, site, subdomain, "", ""});
    };
    EXPECT_EQ(run(c.goodValue, "missing.org", ""), (ActionResult{false, "Sitio inexistente"}));
    EXPECT_EQ(run(c.goodValue, "example.org", "mail"),
              (ActionResult{false, "Subdominio inexistente"}));
    if (c.badValue) {
      // The value is checked before the pair.
      EXPECT_EQ(run(c.badValue, "missing.org", ""), (ActionResult{false, c.badValueMessage}));
    }
    // Taking the entry out leaves the site known but without options, the one state that gives
    // this reply. The copy goes back afterwards because the next key needs the entry again.
    HostOptions kept = tables.hostOptions.extract("other.org").mapped();
    EXPECT_EQ(run(c.goodValue, "other.org", ""), (ActionResult{false, "Configuración indefinida"}));
    tables.hostOptions["other.org"] = kept;
  }
}

TEST_F(OptionActions, EmailAndAdapterAreDecodedAndChecked) {
  struct Case {
    const char* key;
    const char* value;
    const char* stored;  // nullptr: refused
  };
  // The checks apply to the decoded text: "me%40example.org" is stored with "@", "ng%69nx" becomes
  // "nginx", and "pre-hook%3Dx" is refused just like a literal "=". Broken escapes such as "%zz"
  // are refused too.
  const Case cases[] = {
      {"E", "me%40example.org", "me@example.org"},
      {"E", "a@b.c", "a@b.c"},
      {"E", "me@localhost", nullptr},
      {"E", "me.example.org", nullptr},
      {"E", "me+x@example.org", nullptr},  // "+" decodes to a space
      {"E", "me--x@example.org", nullptr},
      {"E", "me#x@example.org", nullptr},
      {"E", "me%4@example.org", nullptr},
      {"E", "a@b.", nullptr},
      {"E", "abcdefghijklmnopqrstuvwxyz@example.org123", nullptr},  // 41 bytes
      {"E", "", nullptr},
      {"A", "dns-cloudflare", "dns-cloudflare"},
      {"A", "ng%69nx", "nginx"},
      {"A", "apac", nullptr},
      {"A", "abcdefghijklmnop", nullptr},  // 16 bytes
      {"A", "dns--x", nullptr},
      {"A", "dns+plugin", nullptr},
      {"A", "%zzabc", nullptr},
      // Passed to certbot as "--" + adapter: only a plug-in name, never an option with a value.
      {"A", "pre-hook=reboot", nullptr},
      {"A", "pre-hook%3Dx", nullptr},
      {"A", "-dns-x", nullptr},
      {"A", "web/root", nullptr},
      {"A", "dns_x%0A", nullptr},
      {"A", "Dns_Plug-2", "Dns_Plug-2"},
      {"A", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    std::string& field =
        c.key[0] == 'E' ? options().certificateEmail : options().certificateAdapter;
    // A known earlier value shows that a refusal leaves the field alone; with an empty field, a
    // refused value that cleared it would go unnoticed.
    field = "before";
    ActionResult result = console(c.key, c.value);
    if (c.stored) {
      EXPECT_EQ(result,
                (ActionResult{true, c.key[0] == 'E' ? "E-mail guardado" : "Adaptador guardado"}));
      EXPECT_EQ(field, c.stored);
    } else {
      EXPECT_EQ(result, (ActionResult{false, c.key[0] == 'E' ? "Valor de e-mail incorrecto"
                                                             : "Valor de adaptador incorrecto"}));
      EXPECT_EQ(field, "before");
    }
  }
}

TEST_F(OptionActions, RedirectsExcludeEachOther) {
  struct Step {
    const char* key;
    const char* value;
    ActionResult result;
    bool r;
    bool w;
  };
  // Each row starts from the state the row above left. With R on, W=1 is refused and the reply
  // names the redirect in force; after R=0 the same W=1 succeeds. Switching on what is already on
  // is accepted.
  const Step steps[] = {
      {"R", "1", {true, "Redirección a raíz activada"}, true, false},
      {"R", "1", {true, "Redirección a raíz activada"}, true, false},
      {"W", "1", {false, "Redirección a raíz activada"}, true, false},
      {"R", "0", {true, "Redirección a raíz desactivada"}, false, false},
      {"W", "1", {true, "Redirección a WWW activada"}, false, true},
      {"R", "1", {false, "Redirección a www activada"}, false, true},
      {"W", "0", {true, "Redirección a WWW desactivada"}, false, false},
      {"W", "true", {false, "Valor incorrecto"}, false, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.key) + "=" + s.value);
    EXPECT_EQ(console(s.key, s.value, "www"), s.result);
    EXPECT_EQ(options("www.example.org").redirectWwwToBare, s.r);
    EXPECT_EQ(options("www.example.org").redirectBareToWww, s.w);
  }
  EXPECT_FALSE(options().redirectWwwToBare || options().redirectBareToWww);
}

TEST_F(OptionActions, HttpsLoadsMapsAndRemovesTheCertificate) {
  test::CaptureStdout out;
  // With no pair on disk the switch is refused before anything is recorded: the number stays 0 and
  // the list empty.
  EXPECT_EQ(console("S", "1"),
            (ActionResult{false, "Certificados SSL incorrectos o inexistentes"}));
  EXPECT_EQ(options().httpsCertificate, 0);
  EXPECT_EQ(tls.size(), 0u);

  ASSERT_TRUE(installCertificate("example.org", dir.dir() + "example.org/"));
  ASSERT_TRUE(installCertificate("www.example.org", dir.dir() + "example.org/www/"));
  // The value is read as a signed number and only zero or nonzero counts. "+7" and "-1" both
  // switch on, and the positions come from the list: 1 and 2, not 7 and -1.
  EXPECT_EQ(console("S", "+7"), (ActionResult{true, "Redirección a HTTPS activada"}));
  EXPECT_EQ(console("S", "-1", "www"), (ActionResult{true, "Redirección a HTTPS activada"}));
  EXPECT_EQ(console("S", "1"), (ActionResult{false, "Redirección a HTTPS existente"}));
  EXPECT_EQ(options().httpsCertificate, 1);
  EXPECT_EQ(options("www.example.org").httpsCertificate, 2);
  EXPECT_EQ(tls.size(), 2u);
  EXPECT_EQ(tls.mappedPosition("www.example.org"), 2);
  // One start for each successful switch; the attempt without files and the repeated one did not
  // ask for any.
  EXPECT_EQ(httpsStarts, 2);
  EXPECT_EQ(out.text(), "example.org cert enabled.\nwww.example.org cert enabled.\n");

  // Switching off the first moves the other into its place.
  EXPECT_EQ(console("S", "00"), (ActionResult{true, "Redirección a HTTPS desactivada"}));
  EXPECT_EQ(options().httpsCertificate, 0);
  EXPECT_EQ(options("www.example.org").httpsCertificate, 1);
  EXPECT_EQ(tls.size(), 1u);
  EXPECT_EQ(tls.mappedPosition("example.org"), 0);
  EXPECT_EQ(tls.mappedPosition("www.example.org"), 1);
  EXPECT_EQ(console("S", "0"), (ActionResult{true, "Redirección a HTTPS desactivada"}));
  EXPECT_EQ(tls.size(), 1u);
  EXPECT_EQ(console("S", "0", "www"), (ActionResult{true, "Redirección a HTTPS desactivada"}));
  EXPECT_EQ(tls.size(), 0u);
  EXPECT_EQ(console("S", "", "www"), (ActionResult{false, "Valor incorrecto"}));
}

TEST_F(OptionActions, FreshCertificateIsKeptOrDeleted) {
  const std::string hostDir = dir.dir() + "example.org/";
  ASSERT_TRUE(installCertificate("example.org", hostDir));
  // A "0" from the configuration is a stored state, not an order to delete, so the fresh pair is
  // kept and the state becomes true. The same "0" from the console deletes both files.
  EXPECT_EQ(load("C", "0"), (ActionResult{true, "Certificado SSL activo"}));
  EXPECT_EQ(options().certificateState, (std::variant<bool, std::string>(true)));
  EXPECT_EQ(console("C", "1"), (ActionResult{true, "Certificado SSL activo"}));
  EXPECT_TRUE(fs::exists(hostDir + "privkey.pem"));

  EXPECT_EQ(console("C", "0"), (ActionResult{true, "Certificado SSL borrado"}));
  EXPECT_FALSE(fs::exists(hostDir + "fullchain.pem"));
  EXPECT_FALSE(fs::exists(hostDir + "privkey.pem"));
  EXPECT_EQ(options().certificateState, (std::variant<bool, std::string>(false)));

  // The chain cannot be deleted: the key is not tried.
  ASSERT_TRUE(installCertificate("example.org", hostDir));
  ::chmod(hostDir.c_str(), 0500);
  // Deleting a file needs write permission on its directory, which mode 0500 takes away. The mode
  // is restored straight after the call, ahead of the checks.
  ActionResult refused = console("C", "0");
  ::chmod(hostDir.c_str(), 0700);
  // Root ignores permission bits, so the deletion would succeed and there would be no refusal to
  // check.
  if (::geteuid() != 0) {
    EXPECT_EQ(refused, (ActionResult{false, "Error al borrar archivos SSL"}));
    EXPECT_TRUE(fs::exists(hostDir + "privkey.pem"));
  }
}

TEST_F(OptionActions, MissingOrDueCertificateStartsARequest) {
  test::CaptureStdout out;
  const std::string hostDir = dir.dir() + "example.org/";
  ASSERT_TRUE(installCertificate("example.org", hostDir));
  // Only the key's time is changed, by 75 days and one minute in seconds. That is enough for the
  // pair to count as due, although both files were just written.
  test::ageFile(hostDir + "privkey.pem", 6'480'000 + 60);
  // The gate has to exist before the request, since the script looks for it once. It keeps the job
  // running, so the replies below do not depend on how fast the script finishes.
  certbot.hold("example.org");

  // The e-mail and adapter given with "C" are stored in the options first, and the request then
  // uses them.
  EXPECT_EQ(console("C", "0", "", "me@example.org", "nginx"),
            (ActionResult{false, "Espere, certificado en proceso"}));
  EXPECT_EQ(options().certificateEmail, "me@example.org");
  EXPECT_EQ(options().certificateAdapter, "nginx");
  EXPECT_TRUE(fs::exists(hostDir + "fullchain.pem"));  // a due certificate is not deleted
  struct stat st {};
  ASSERT_EQ(::stat((dir.dir() + "certificates").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // While the job is held, its own host is told that it is in progress, and the other host is told
  // which host is keeping it waiting.
  EXPECT_EQ(console("C", "1"), (ActionResult{false, "Espere, certificado procesándose"}));
  EXPECT_EQ(console("C", "1", "www"),
            (ActionResult{false, "Espere, certificado ocupado en example.org"}));
  ASSERT_TRUE(certbot.release("example.org"));
  jobs.waitIdle();
  EXPECT_EQ(options().certificateState, (std::variant<bool, std::string>(true)));
  EXPECT_EQ(options("www.example.org").certificateState, (std::variant<bool, std::string>(true)));
  // The adapter turns into the option "--nginx" and takes the place of the "--webroot" and
  // "--webroot-path" arguments used when no adapter is set.
  EXPECT_EQ(certbot.arguments("example.org"),
            (Texts{"certonly", "-d", "example.org", "--nginx", "-n", "--agree-tos", "-m",
                   "me@example.org", "--no-eff-email", "--config-dir",
                   dir.dir() + "certificates/example.org"}));
  // rfind with position 0 tests for a prefix, so whatever is printed afterwards may vary.
  EXPECT_EQ(out.text().rfind("Try to create certificates dir.SSL cert: example.org\n", 0), 0u)
      << out.text();

  // The fresh files now answer at once.
  EXPECT_EQ(console("C", "1"), (ActionResult{true, "Certificado SSL activo"}));
}

TEST_F(OptionActions, OutcomeTextsAreDeliveredOnce) {
  // Stands for the message of a failed job that nobody has collected yet.
  options().certificateState = std::string("certbot said no");
  // Unlike "E", "C" does not accept an encoded e-mail. Refused arguments leave the waiting text in
  // place, which is why it can still be delivered below.
  EXPECT_EQ(console("C", "1", "", "me%40example.org"), (ActionResult{false, "E-mail incorrecto"}));
  EXPECT_EQ(console("C", "1", "", "me@example.org", "a b c d"),
            (ActionResult{false, "Adaptador incorrecto"}));
  EXPECT_EQ(console("C", "1", "", "", "pre-hook=reboot"),
            (ActionResult{false, "Adaptador incorrecto"}));
  // The later call with an empty e-mail did not clear it either.
  EXPECT_EQ(options().certificateEmail, "me@example.org");  // set before the adapter was refused
  EXPECT_EQ(options().certificateAdapter, "");
  // Delivering the text resets the state to false, so a further "C" would no longer be answered
  // with it. This call starts no request, even though the host has no files.
  EXPECT_EQ(console("C", "1"), (ActionResult{false, "certbot said no"}));
  EXPECT_EQ(options().certificateState, (std::variant<bool, std::string>(false)));

  // A text read from the configuration is discarded the same way, and starts nothing.
  EXPECT_EQ(load("C", "stale+outcome"), (ActionResult{false, "stale+outcome"}));
  EXPECT_EQ(options().certificateState, (std::variant<bool, std::string>(false)));
  // Waiting first gives a wrongly started job the time to leave its record, so the empty list
  // means something.
  jobs.waitIdle();
  EXPECT_TRUE(certbot.workDirStates().empty());
}

TEST_F(OptionActions, StoredOptionsAreAppliedOnDiscovery) {
  test::CaptureStdout out;
  ASSERT_TRUE(installCertificate("www.example.org", dir.dir() + "example.org/www/"));
  HostOptions& stored = options("www.example.org");
  // Values as an earlier run could have stored them. The 3 is a position in a list that no longer
  // exists, and the e-mail and adapter are ones their actions refuse.
  stored = HostOptions{.httpsCertificate = 3,
                       .certificateState = false,
                       .redirectWwwToBare = false,
                       .redirectBareToWww = true,
                       .certificateEmail = "a b@example.org",
                       .certificateAdapter = "x"};
  config::applyHostOptions(config::sectionWriters(actions), shared, "example.org", "www");
  jobs.waitIdle();
  // The old 3 only meant "on"; the pair is loaded into the empty list and gets position 1.
  EXPECT_EQ(stored.httpsCertificate, 1);
  EXPECT_EQ(tls.mappedPosition("www.example.org"), 1);
  EXPECT_FALSE(stored.redirectWwwToBare);
  EXPECT_TRUE(stored.redirectBareToWww);
  EXPECT_EQ(stored.certificateEmail, "a b@example.org");  // refused: left as it was
  EXPECT_EQ(stored.certificateAdapter, "x");
  EXPECT_EQ(stored.certificateState,
            (std::variant<bool, std::string>(true)));  // the files are fresh

  // Registration values: a newly found host without files gets a request.
  config::applyHostOptions(config::sectionWriters(actions), shared, "example.org", "");
  jobs.waitIdle();
  EXPECT_EQ(certbot.workDirStates(), (Texts{"example.org clean"}));
  EXPECT_EQ(options().certificateState, (std::variant<bool, std::string>(true)));
}

}  // namespace
}  // namespace vorna::certs
