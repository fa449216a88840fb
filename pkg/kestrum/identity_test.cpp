// Loading the host certificate and key, and when the client presents them.
#include "pkg/kestrum/identity.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "pkg/kestrum/client.h"
#include "tests/apisim/fixture.h"
#include "tests/support/temp_dir.h"
#include "util/cert.h"
#include "util/file.h"
#include "util/pem.h"

namespace {

std::string Text(const std::string& name) { return util::ReadFile(apisim::Cert(name)).value(); }

util::Result<std::shared_ptr<const api::HostIdentity>> Load(const std::string& cert, const std::string& key) {
  return api::LoadHostIdentity(cert, key);
}

TEST(LoadHostIdentity, EveryCertificateBlockInOrderIsTheChain) {
  auto one = Load(apisim::Cert("client.pem"), apisim::Cert("client.key"));
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one.value()->chain.size(), 1u);

  // Other blocks between the certificates are passed over.
  const testsupport::TempDir tmp("identity");
  const std::string& dir = tmp.path();
  testsupport::WriteFile(dir + "/chain.pem",
                         Text("client.pem") + Text("unrelated.key") + Text("puppet-ca.pem"));
  auto two = Load(dir + "/chain.pem", apisim::Cert("client.key"));
  ASSERT_TRUE(two.ok()) << two.error();
  ASSERT_EQ(two.value()->chain.size(), 2u);
  EXPECT_EQ(X509_cmp(two.value()->chain[1].get(),
                     api::LoadHostIdentity(apisim::Cert("puppet-ca.pem"), apisim::Cert("puppet-ca.key"))
                         .value()
                         ->chain[0]
                         .get()),
            0);
}

TEST(LoadHostIdentity, TheKeyIsTheFirstPrivateKeyBlock) {
  const testsupport::TempDir tmp("identity");
  const std::string& dir = tmp.path();
  const std::string ec = Text("client-ec.key");
  std::string renamed = ec;  // same data under a label that ends in another word
  renamed.replace(renamed.find("BEGIN EC PRIVATE KEY"), 20, "BEGIN EC PRIVATE KEYS");
  renamed.replace(renamed.find("END EC PRIVATE KEY"), 18, "END EC PRIVATE KEYS");
  std::string glued = ec;  // "PRIVATE KEY" without the blank before it
  glued.replace(glued.find("BEGIN EC PRIVATE KEY"), 20, "BEGIN ECPRIVATE KEY");
  glued.replace(glued.find("END EC PRIVATE KEY"), 18, "END ECPRIVATE KEY");

  struct Case {
    std::string key_file;
    bool ok;
  } cases[] = {
      {Text("client-ec.pem") + ec, true},  // a certificate before the key
      {renamed + glued + ec, true},        // labels that do not qualify are skipped
      {Text("client-ec-pk8.key") + Text("unrelated.key"), true},
      {Text("unrelated.key") + ec, false},  // the first key block counts, and it does not match
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nZm9v\n-----END ENCRYPTED PRIVATE KEY-----\n" + ec, false},
      {renamed + glued, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string path = dir + "/key" + std::to_string(++i);
    testsupport::WriteFile(path, c.key_file);
    auto loaded = Load(apisim::Cert("client-ec.pem"), path);
    EXPECT_EQ(loaded.ok(), c.ok) << "case " << i << ": " << (loaded.ok() ? "" : loaded.error());
  }
}

TEST(LoadHostIdentity, UnsupportedKeyTypesAreRefused) {
  const testsupport::TempDir tmp("identity");
  const std::string& dir = tmp.path();
  std::string out;
  ASSERT_EQ(std::system(("openssl genpkey -algorithm ED448 -out " + dir +
                         "/ed448.key 2>/dev/null && "
                         "openssl req -x509 -days 1 -key " +
                         dir + "/ed448.key -subj /CN=x -out " + dir + "/ed448.pem 2>/dev/null")
                            .c_str()),
            0);
  auto loaded = Load(dir + "/ed448.pem", dir + "/ed448.key");
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().find("unsupported private key type"), std::string::npos) << loaded.error();
}

// The certificate and key files are read only when they are regular files
// within the limit: anything else is a load error that says what it is, and
// nothing there blocks the load.
TEST(LoadHostIdentity, OnlyRegularFilesWithinTheLimit) {
  const testsupport::TempDir tmp("identity");
  const std::string& dir = tmp.path();
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir + "/large.pem";
  testsupport::WriteFile(large, Text("client.pem") + std::string(util::kCertFileLimit, '\n'));
  const std::string cert = apisim::Cert("client.pem"), key = apisim::Cert("client.key");
  const struct {
    std::string cert, key, error;
  } cases[] = {
      {fifo, key, fifo + " is a FIFO, not a regular file"},
      {cert, fifo, fifo + " is a FIFO, not a regular file"},
      {"/dev/zero", key, "/dev/zero is a device, not a regular file"},
      {cert, "/dev/urandom", "/dev/urandom is a device, not a regular file"},
      {dir, key, dir + " is a directory, not a regular file"},
      {large, key, large + " is larger than 1048576 bytes"},
      {cert, large, large + " is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto loaded = Load(c.cert, c.key);
    ASSERT_FALSE(loaded.ok()) << c.cert << " " << c.key;
    EXPECT_EQ(loaded.error(), c.error);
  }
}

// A key that other users can read is said once, and used all the same;
// one that only its group can read is not (Puppet's own are 0640).
TEST(LoadHostIdentity, AKeyReadableByOthersIsSaidOnce) {
  const testsupport::TempDir tmp("identity");
  const std::string group = tmp.path() + "/group.key", others = tmp.path() + "/others.key";
  testsupport::WriteFile(group, Text("client.key"));
  testsupport::WriteFile(others, Text("client.key"));
  ASSERT_EQ(::chmod(group.c_str(), 0640), 0);
  ASSERT_EQ(::chmod(others.c_str(), 0604), 0);
  const auto logged = [](const std::string& key) {
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(Load(apisim::Cert("client.pem"), key).ok()) << key;
    return apisim::LogMessages(::testing::internal::GetCapturedStderr());
  };
  EXPECT_EQ(logged(group), std::vector<std::string>{});
  EXPECT_EQ(logged(others),
            std::vector<std::string>{"Private key " + others + " is readable by other users"});
  EXPECT_EQ(logged(others), std::vector<std::string>{}) << "the run loads the key for each request";
}

// The subject names of the given CA certificates, as a server would list them.
struct Names {
  STACK_OF(X509_NAME) * stack = sk_X509_NAME_new_null();
  ~Names() { sk_X509_NAME_pop_free(stack, X509_NAME_free); }
  void Add(const std::string& ca) {
    auto loaded = api::LoadHostIdentity(apisim::Cert(ca + ".pem"), apisim::Cert(ca + ".key"));
    sk_X509_NAME_push(stack, X509_NAME_dup(X509_get_subject_name(loaded.value()->chain[0].get())));
  }
};

TEST(HostIdentity, AdmittedByTheIssuerListWhenOneIsSent) {
  auto host = Load(apisim::Cert("client.pem"), apisim::Cert("client.key")).value();
  EXPECT_TRUE(host->AdmittedBy(nullptr));
  Names none;
  EXPECT_TRUE(host->AdmittedBy(none.stack));
  Names other;
  other.Add("other-ca");
  EXPECT_FALSE(host->AdmittedBy(other.stack));
  Names both;
  both.Add("other-ca");
  both.Add("puppet-ca");
  EXPECT_TRUE(host->AdmittedBy(both.stack));

  // Any certificate of the chain may carry the listed issuer.
  const testsupport::TempDir tmp("identity");
  const std::string& dir = tmp.path();
  testsupport::WriteFile(dir + "/chain.pem", Text("client-other.pem") + Text("puppet-ca.pem"));
  auto chained = Load(dir + "/chain.pem", apisim::Cert("client-other.key"));
  ASSERT_TRUE(chained.ok()) << chained.error();
  Names puppet;
  puppet.Add("puppet-ca");
  EXPECT_TRUE(chained.value()->AdmittedBy(puppet.stack));
  EXPECT_FALSE(Load(apisim::Cert("client-other.pem"), apisim::Cert("client-other.key"))
                   .value()
                   ->AdmittedBy(puppet.stack));
}

// openssl s_server sends the subjects of its -CAfile as the acceptable
// issuers and shows on its status page whether a certificate came.
class IssuerListServer {
 public:
  explicit IssuerListServer(const std::string& ca) {
    std::vector<std::string> args = {"openssl", "s_server",
                                     "-accept", "127.0.0.1:0",
                                     "-cert",   apisim::Cert("server.pem"),
                                     "-key",    apisim::Cert("server.key"),
                                     "-CAfile", apisim::Cert(ca),
                                     "-verify", "1",
                                     "-www",    "-naccept",
                                     "1"};
    const std::string out = dir_ / "out";
    pid_ = apisim::Spawn(std::move(args), out, "/dev/null");
    EXPECT_GT(pid_, 0);
    if (pid_ <= 0) return;
    for (int i = 0; i < 500 && port_ == 0; ++i) {  // at most 10 s
      std::ifstream in(out);
      std::string word, address;
      while (in >> word) {
        if (word == "ACCEPT" && in >> address)
          port_ = std::atoi(address.substr(address.rfind(':') + 1).c_str());
      }
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~IssuerListServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  testsupport::TempDir dir_{"issuers"};
  pid_t pid_ = -1;
  int port_ = 0;
};

std::string StatusPage(const std::string& ca) {
  IssuerListServer server(ca);
  api::Transport transport;
  transport.timeout = std::chrono::milliseconds(5000);
  auto r = api::fetchURL(server.URL(), std::nullopt, "GET", transport);
  EXPECT_TRUE(r.ok()) << r.error();
  if (!r) return "";
  return util::ParseResponse(r.value()).body;
}

TEST(ClientCertificate, PresentedOnlyWhenTheServersIssuerListAdmitsIt) {
  apisim::UseTestEnvironment();
  const std::string admitted = StatusPage("puppet-ca.pem");
  EXPECT_NE(admitted.find("Client certificate"), std::string::npos) << admitted;
  EXPECT_NE(admitted.find("CN=host1.customer1.example"), std::string::npos);

  const std::string refused = StatusPage("other-ca.pem");
  EXPECT_NE(refused.find("no client certificate available"), std::string::npos) << refused;
}

}  // namespace
