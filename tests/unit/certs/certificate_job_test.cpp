/*
 * Exercises certificate requests from their small steps up to whole jobs that run a fake certbot.
 * The first tests call the helpers directly: building arguments, judging an installed pair,
 * searching certbot's archive, running a program within limits. The `CertificateJob` fixture then
 * sends requests through `CertificateJobs`: a request is made under the write lock, the job runs
 * in the background, and its result lands in the host's `certificateState`. Tests call `waitIdle`
 * before they read that result or the installed files. The last tests check the delays between
 * attempts.
 */
#include "certs/certificate_job.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/site_registry.hpp"
#include "fake_certbot.hpp"
#include "support/test_support.hpp"
#include "unit/config/config_test_tables.hpp"

namespace vorna::certs {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(CertbotArguments, WebrootAndPluginForms) {
  EXPECT_EQ(certbotArguments("a.example.org", "me@example.org", "", "/s/a/@", "/s/certificates/ex"),
            (Strings{"certonly", "-d", "a.example.org", "--webroot", "--webroot-path", "/s/a/@",
                     "-n", "--agree-tos", "-m", "me@example.org", "--no-eff-email", "--config-dir",
                     "/s/certificates/ex"}));
  // A plugin name turns into its own flag and the webroot path is dropped. An empty e-mail still
  // goes out as an empty argument after `-m`, so the flag does not swallow the next one.
  EXPECT_EQ(certbotArguments("a.example.org", "", "nginx", "/s/a/@", "/w"),
            (Strings{"certonly", "-d", "a.example.org", "--nginx", "-n", "--agree-tos", "-m", "",
                     "--no-eff-email", "--config-dir", "/w"}));
}

TEST(InstalledCertificate, PresenceAndRenewalAge) {
  test::TempDir dir;
  const std::string chain = dir.dir() + "fullchain.pem";
  const std::string key = dir.dir() + "privkey.pem";
  // Taken before the files are written, so a key may look slightly newer than `now` and must still
  // count as fresh.
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(installedCertificate(chain, key, now), InstalledCertificate::missing);
  dir.writeFile("fullchain.pem", "c");
  // A directory in the key's place counts as no key at all.
  fs::create_directory(key);
  EXPECT_EQ(installedCertificate(chain, key, now), InstalledCertificate::missing);
  fs::remove(key);
  dir.writeFile("privkey.pem", "k");
  EXPECT_EQ(installedCertificate(chain, key, now), InstalledCertificate::fresh);
  // The limit is 6,480,000 s, or 75 days; an hour on either side keeps the running time of the
  // test out of the result.
  test::ageFile(key, 6'480'000 - 3600);
  EXPECT_EQ(installedCertificate(chain, key, now), InstalledCertificate::fresh);
  test::ageFile(key, 6'480'000 + 3600);
  EXPECT_EQ(installedCertificate(chain, key, now), InstalledCertificate::due);
  // Only the key's age counts.
  test::ageFile(key, 0);
  test::ageFile(chain, 9'000'000);
  EXPECT_EQ(installedCertificate(chain, key, now), InstalledCertificate::fresh);
}

TEST(ScanArchive, TakesTheNewestLongNamesOfTheFirstListableDirectory) {
  test::TempDir dir;
  const std::string work = dir.dir() + "w";
  const auto now = std::chrono::system_clock::now();
  EXPECT_FALSE(scanArchive(work, now).listable);

  dir.writeFile("w/archive/a-file", "not a directory");
  for (const char* name : {"cert1.pem", "chain1.pem", "fullchain1.pem", "fullchain2.pem",
                           "privkey1.pem", "privkey3.pem", "fullchain9.pem"}) {
    dir.writeFile(std::string("w/archive/b.example.org/") + name, "x");
  }
  // The age limit here is 216,000 s, or 60 hours. fullchain9 is a minute past it and loses to
  // fullchain2; privkey3 is a minute inside it and beats privkey1, which is newer by file time, so
  // the name decides and not the time.
  test::ageFile(dir.dir() + "w/archive/b.example.org/fullchain9.pem", 216'000 + 60);
  test::ageFile(dir.dir() + "w/archive/b.example.org/privkey3.pem", 216'000 - 60);
  dir.writeFile("w/archive/c.example.org/fullchain5.pem", "later directory");
  ArchiveFiles found = scanArchive(work, now);
  EXPECT_TRUE(found.listable);
  EXPECT_EQ(found.chain, work + "/archive/b.example.org/fullchain2.pem");
  EXPECT_EQ(found.key, work + "/archive/b.example.org/privkey3.pem");

  // Names of 10 bytes or fewer never count.
  test::TempDir shortDir;
  // The longest of these, chain1.pem, has exactly 10 bytes; privkey1.pem has 12.
  for (const char* name : {"cert1.pem", "chain1.pem", "full1.pem", "priv1.pem"}) {
    shortDir.writeFile(std::string("w/archive/x/") + name, "x");
  }
  found = scanArchive(shortDir.dir() + "w", now);
  // An archive without usable files is still listable, which lets a job report it differently from
  // an archive that cannot be read.
  EXPECT_TRUE(found.listable);
  EXPECT_EQ(found.chain, "");
  EXPECT_EQ(found.key, "");
}

TEST(RunProgram, CollectsBothStreamsAndTheStatus) {
  ProgramRun run = runProgram("sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.exitStatus, 3);
  EXPECT_EQ(run.output, "out\nerr\n");
  EXPECT_FALSE(run.succeeded());
  EXPECT_FALSE(runProgram("/nonexistent/certbot", {"--version"}).started);
  // Arguments go through as they are, with no shell in between.
  EXPECT_EQ(runProgram("printf", {"%s|", "a b", "", "$(x)"}).output, "a b||$(x)|");
}

TEST(RunProgram, HangingAndChattyProgramsAreBounded) {
  // A program that hangs, with a helper of its own holding the output open: both are stopped.
  ProgramRun hung = runProgram("sh", {"-c", "echo waiting; sleep 30 & sleep 30"},
                               ProgramLimits{std::chrono::seconds(2), 1000});
  EXPECT_TRUE(hung.started);
  EXPECT_TRUE(hung.timedOut);
  EXPECT_FALSE(hung.succeeded());
  EXPECT_EQ(hung.output, "waiting\n");

  // Megabytes of output: only the end is kept, cut at a character boundary.
  ProgramRun chatty = runProgram("sh",
                                 {"-c",
                                  "i=0; while [ $i -lt 40000 ]; do echo 'línea de relleno'; "
                                  "i=$((i+1)); done; echo FIN >&2; exit 1"},
                                 ProgramLimits{std::chrono::minutes(2), 1000});
  EXPECT_FALSE(chatty.timedOut);
  EXPECT_EQ(chatty.exitStatus, 1);
  // A line takes 18 bytes, since the accented letter needs two, so 40,000 lines make 720,000 bytes
  // against a limit of 1000. A cut in mid-character drops a byte more, hence a range and not an
  // exact size.
  EXPECT_LE(chatty.output.size(), 1000u);
  EXPECT_GE(chatty.output.size(), 990u);
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the kept text must not begin with
  // one.
  EXPECT_NE(static_cast<unsigned char>(chatty.output.front()) & 0xC0, 0x80);
  EXPECT_EQ(chatty.output.substr(chatty.output.size() - 4), "FIN\n");
}

TEST(ProgramEnvironment, KeepsWhatCertbotReadsAndNothingOfTheServer) {
  // Names are compared whole: PATHX and MYPATH contain PATH and are still dropped. The null
  // pointer ends the list, as in the process's own environment.
  const char* env[] = {"PATH=/usr/bin",
                       "HOME=/root",
                       "LC_ALL=C.UTF-8",
                       "XDG_CONFIG_HOME=/tmp/x",
                       "REQUESTS_CA_BUNDLE=/ca.pem",
                       "AWS_SECRET_ACCESS_KEY=s",
                       "VORNA_PASSWORD=secret",
                       "VORNA_USER=admin",
                       "PATHX=1",
                       "MYPATH=2",
                       nullptr};
  EXPECT_EQ(programEnvironment(env),
            (std::vector<std::string>{"PATH=/usr/bin", "HOME=/root", "LC_ALL=C.UTF-8",
                                      "XDG_CONFIG_HOME=/tmp/x", "REQUESTS_CA_BUNDLE=/ca.pem",
                                      "AWS_SECRET_ACCESS_KEY=s"}));
  // The program really gets only that.
  ::setenv("VORNA_PASSWORD", "secret", 1);
  ProgramRun run = runProgram("sh", {"-c", "env"});
  ::unsetenv("VORNA_PASSWORD");
  EXPECT_TRUE(run.succeeded());
  EXPECT_EQ(run.output.find("VORNA_PASSWORD"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("PATH="), std::string::npos) << run.output;
}

// One site with two hosts, example.org and a.example.org, which share one work directory; the
// first has an e-mail address and the second does not. `tables` bypasses the lock, so it is
// touched directly only in SetUp and after the jobs object is gone.
class CertificateJob : public ::testing::Test {
 protected:
  void SetUp() override {
    test::seedTables(tables, dir.dir());
    for (const char* sub : {"", "a"}) {
      constructSite(tables, "example.org", sub);
      fs::create_directories(fs::path(hostDirectory(tables, "example.org", sub)) / "@");
    }
    tables.hostOptions["example.org"].certificateEmail = "me@example.org";
    workDir = certificatesDirectory(tables) + "example.org";
  }

  // Requests the host's certificate as the "C" action does, under the lock.
  void request(CertificateJobs& jobs, const std::string& site, const std::string& subdomain) {
    shared.write([&](Tables& t) {
      jobs.obtainCertificate(t, hostKey(site, subdomain), workDir,
                             hostDirectory(t, site, subdomain));
    });
  }
  std::variant<bool, std::string> outcome(const std::string& host) {
    // Holds true after a success and a text after a failure; `at` throws for a host that was
    // removed.
    return shared.read([&](const Tables& t) { return t.hostOptions.at(host).certificateState; });
  }
  std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::TempDir dir;
  SharedTables shared;
  // Initialised from `shared`, so it has to be declared after it.
  Tables& tables = test::unguarded(shared);
  std::string workDir;
};

TEST_F(CertificateJob, SuccessMovesTheArchiveFilesIntoPlace) {
  test::FakeCertbot certbot(dir, test::kIssue);
  test::CaptureStdout out;
  {
    CertificateJobs jobs(shared, certbot.path());
    request(jobs, "example.org", "");
    // The host is named from the request until its job is done, and the name is empty again when
    // the queue is idle.
    EXPECT_EQ(shared.read([&](const Tables& t) { return jobs.jobHost(t); }), "example.org");
    jobs.waitIdle();
    EXPECT_EQ(shared.read([&](const Tables& t) { return jobs.jobHost(t); }), "");
  }
  EXPECT_EQ(outcome("example.org"), (std::variant<bool, std::string>(true)));
  const std::string hostDir = dir.dir() + "example.org/";
  EXPECT_EQ(
      certbot.arguments("example.org"),
      (Strings{"certonly", "-d", "example.org", "--webroot", "--webroot-path", hostDir + "@", "-n",
               "--agree-tos", "-m", "me@example.org", "--no-eff-email", "--config-dir", workDir}));
  EXPECT_EQ(read(hostDir + "fullchain.pem"), "chain\n");
  EXPECT_EQ(read(hostDir + "privkey.pem"), "key\n");
  EXPECT_FALSE(fs::exists(workDir + "/archive/example.org/fullchain1.pem"));
  EXPECT_EQ(out.text(), "SSL cert: example.org\n");
}

TEST_F(CertificateJob, FailuresEndInTheirOutcomeText) {
  struct Case {
    const char* name;
    std::string mode;
    const char* directoryInPlaceOf;  // an installed file's place taken by a directory
    std::string expected;
  };
  // `mode` is the shell code the fake program runs. The first case fails by its exit status and
  // its output becomes the outcome; the next two exit with 0 and fail on what the archive holds;
  // the last two obtain a pair that cannot be installed.
  const Case cases[] = {
      {"program fails", "echo 'no e-mail given' >&2; exit 1\n", nullptr, "no e-mail given\n"},
      {"no archive", "exit 0\n", nullptr, "Directorio de certificado ilegible al obtenerlo"},
      {"short names only", "mkdir -p \"$work/archive/x\"; echo c > \"$work/archive/x/cert1.pem\"\n",
       nullptr, "Archivos de certificado inexistentes al obtenerlo"},
      {"chain cannot be installed", test::kIssue, "fullchain.pem",
       "'Fullchain' inmovible al obtenerlo"},
      {"key cannot be installed", test::kIssue, "privkey.pem", "'Privkey' inmovible al obtenerlo"},
  };
  const std::string hostDir = dir.dir() + "example.org/a/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir programDir;
    test::FakeCertbot certbot(programDir, c.mode);
    // The pair installed before: whatever fails, none of it is replaced.
    dir.writeFile("example.org/a/fullchain.pem", "old chain");
    dir.writeFile("example.org/a/privkey.pem", "old key");
    if (c.directoryInPlaceOf) {
      fs::remove(hostDir + c.directoryInPlaceOf);
      fs::create_directories(hostDir + c.directoryInPlaceOf);
    }
    {
      CertificateJobs jobs(shared, certbot.path());
      request(jobs, "example.org", "a");
      jobs.waitIdle();
    }
    EXPECT_EQ(outcome("a.example.org"), (std::variant<bool, std::string>(c.expected)));
    // An empty e-mail is still passed, as an empty argument.
    Strings args = certbot.arguments("a.example.org");
    ASSERT_EQ(args.size(), 13u);
    EXPECT_EQ(args[8], "-m");
    EXPECT_EQ(args[9], "");
    for (const auto& [file, old] :
         {std::pair{"fullchain.pem", "old chain"}, std::pair{"privkey.pem", "old key"}}) {
      if (fs::is_regular_file(hostDir + file)) {
        EXPECT_EQ(read(hostDir + file), old) << file;
      }
    }
    // remove_all takes a file or a directory alike, so the next case can write plain files again.
    for (const char* file : {"fullchain.pem", "privkey.pem"}) fs::remove_all(hostDir + file);
  }
}

TEST_F(CertificateJob, MissingProgramLeavesTheWorkingDirectory) {
  test::TempDir unused;
  fs::create_directories(workDir + "/keep");
  {
    // The folder is empty, so the program cannot be started. The job must find that out without
    // clearing what an earlier request left in the work directory.
    CertificateJobs jobs(shared, unused.dir() + "certbot");
    request(jobs, "example.org", "");
    jobs.waitIdle();
  }
  EXPECT_EQ(outcome("example.org"), (std::variant<bool, std::string>("Certbot no está instalado")));
  EXPECT_TRUE(fs::is_directory(workDir + "/keep"));
}

TEST_F(CertificateJob, HangingProgramEndsInItsOutputAndFreesTheQueue) {
  test::FakeCertbot certbot(dir, "echo 'Waiting for verification...'; sleep 60\n");
  {
    // The program would sleep for 60 s and is stopped after 2 s.
    CertificateJobs jobs(shared, certbot.path(), kInitialRetryDelayMs,
                         ProgramLimits{std::chrono::seconds(2), 65536});
    request(jobs, "example.org", "");
    jobs.waitIdle();
    // A job stopped this way must give up its place, or later requests would be held up behind it.
    EXPECT_EQ(shared.read([&](const Tables& t) { return jobs.jobHost(t); }), "");
  }
  EXPECT_EQ(outcome("example.org"),
            (std::variant<bool, std::string>(std::string("Waiting for verification...\n"))));
}

TEST_F(CertificateJob, RemovedHostTruncatesTheRequest) {
  test::FakeCertbot certbot(dir, test::kIssue);
  test::CaptureStdout out;
  {
    CertificateJobs jobs(shared, certbot.path());
    // The job waits for the lock, so it sees the host gone.
    shared.write([&](Tables& t) {
      jobs.obtainCertificate(t, "a.example.org", workDir, hostDirectory(t, "example.org", "a"));
      deleteSite(t, {}, "example.org", "a");
    });
    jobs.waitIdle();
    EXPECT_EQ(shared.read([&](const Tables& t) { return jobs.jobHost(t); }), "");
  }
  EXPECT_EQ(out.text(), "Certificate intent truncated from deleted site \"a.example.org\"\n");
  EXPECT_TRUE(certbot.workDirStates().empty());
  EXPECT_FALSE(tables.hostOptions.contains("a.example.org"));
}

TEST_F(CertificateJob, SecondHostOfTheSiteWaitsAndThenEmptiesTheSharedDirectory) {
  test::FakeCertbot certbot(dir, test::kIssue);
  // Keeps the first program running until `release`, so the next requests surely meet a busy work
  // directory.
  certbot.hold("example.org");
  test::CaptureStdout quiet;
  CertificateJobs jobs(shared, certbot.path(), 0);
  request(jobs, "example.org", "");
  request(jobs, "example.org", "a");
  request(jobs, "example.org", "");  // its own job runs: nothing happens
  shared.read([&](const Tables& t) {
    EXPECT_EQ(jobs.jobHost(t), "example.org");
    // The delay starts at 0 in this test. The second host's blocked request raised it to 100, and
    // the repeat for the running host added nothing.
    EXPECT_EQ(jobs.retryDelay(t), 100);
  });
  // Must come before waitIdle, which would otherwise wait on a program that is still held.
  ASSERT_TRUE(certbot.release("example.org"));
  jobs.waitIdle();
  EXPECT_EQ(outcome("example.org"), (std::variant<bool, std::string>(true)));
  EXPECT_EQ(outcome("a.example.org"), (std::variant<bool, std::string>(true)));
  // `clean` for the second host shows that nothing of the first host's run was left in the shared
  // directory when it started.
  EXPECT_EQ(certbot.workDirStates(), (Strings{"example.org clean", "a.example.org clean"}));
  // The second host may have been turned away more than once while it waited, so just the lower
  // bound is certain.
  EXPECT_GE(shared.read([&](const Tables& t) { return jobs.retryDelay(t); }), 100);
  EXPECT_TRUE(fs::exists(dir.dir() + "example.org/a/privkey.pem"));
}

TEST_F(CertificateJob, HeldRequestsStartOnlyOnRelease) {
  test::FakeCertbot certbot(dir, test::kIssue);
  test::CaptureStdout quiet;
  CertificateJobs jobs(shared, certbot.path(), 0);
  jobs.holdRequests();
  request(jobs, "example.org", "");
  EXPECT_EQ(shared.read([&](const Tables& t) { return jobs.jobHost(t); }), "");
  // Held requests do not count as work, or this wait would never end.
  jobs.waitIdle();
  EXPECT_TRUE(certbot.workDirStates().empty());
  jobs.releaseRequests();
  jobs.waitIdle();
  EXPECT_EQ(outcome("example.org"), (std::variant<bool, std::string>(true)));
}

TEST_F(CertificateJob, AFailedHostIsAskedForAgainOnlyAfterItsDelay) {
  using Asked = CertificateJobs::Asked;
  test::CaptureStdout quiet;
  auto runs = [](const test::FakeCertbot& certbot) { return certbot.workDirStates().size(); };
  {
    test::TempDir programDir;
    test::FakeCertbot certbot(programDir, "echo 'too many failed authorizations'; exit 1\n");
    // A delay no test run reaches: every request after the failure waits for it.
    CertificateJobs jobs(shared, certbot.path(), 3'600'000);
    auto ask = [&](const std::string& subdomain) {
      return shared.write([&](Tables& t) {
        return jobs.obtainCertificate(t, hostKey("example.org", subdomain), workDir,
                                      hostDirectory(t, "example.org", subdomain));
      });
    };
    EXPECT_EQ(ask(""), Asked::started);
    jobs.waitIdle();
    EXPECT_EQ(runs(certbot), 1u);
    // However often the configuration is read again or a pass asks: one request waits for the
    // delay, and nothing runs.
    EXPECT_EQ(ask(""), Asked::afterFailure);
    EXPECT_EQ(ask(""), Asked::alreadyPending);
    EXPECT_EQ(ask(""), Asked::alreadyPending);
    EXPECT_EQ(shared.read([&](const Tables& t) { return jobs.jobHost(t); }), "");
    // Another host is not held back by it.
    EXPECT_EQ(ask("a"), Asked::started);
    // The block ends with a request that still has an hour to wait, so destroying `jobs` must not
    // wait for it.
    EXPECT_EQ(ask("a"), Asked::alreadyPending);
  }
  {
    test::TempDir programDir;
    test::FakeCertbot certbot(programDir, "exit 1\n");
    CertificateJobs jobs(shared, certbot.path(), 200);
    request(jobs, "example.org", "");
    jobs.waitIdle();
    // The waiting request runs by itself once the delay has passed.
    request(jobs, "example.org", "");
    // Checked within the 200 ms delay, so the second run has not begun.
    EXPECT_EQ(runs(certbot), 1u);
    // Unlike with held requests, waitIdle stays until a delayed request has run.
    jobs.waitIdle();
    EXPECT_EQ(runs(certbot), 2u);
  }
}

TEST(FailureDelay, DoublesWithEachFailureInARowUpToADay) {
  EXPECT_EQ(failureDelay(30'000, 1), 30'000);
  EXPECT_EQ(failureDelay(30'000, 2), 60'000);
  // The base is doubled for each failure after the first, so four failures give 30,100 x 8 =
  // 240,800. With 30,000 the twelfth gives 61,440,000 ms; the thirteenth would give 122,880,000
  // and is cut to a day, 86,400,000.
  EXPECT_EQ(failureDelay(30'100, 4), 240'800);
  EXPECT_EQ(failureDelay(30'000, 12), 61'440'000);
  EXPECT_EQ(failureDelay(30'000, 13), 86'400'000);
  // Doubling 999 times would overflow, so the cap has to apply before the product gets that far.
  EXPECT_EQ(failureDelay(30'000, 1'000), 86'400'000);
  EXPECT_EQ(failureDelay(0, 3), 0);
}

TEST(CertificateRetryDelay, StartsAtThirtySeconds) {
  SharedTables shared;
  CertificateJobs jobs(shared, "/nonexistent");
  EXPECT_EQ(shared.read([&](const Tables& t) { return jobs.retryDelay(t); }), 30'000);
}

}  // namespace
}  // namespace vorna::certs
