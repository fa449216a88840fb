// Test support around apisim.py: test certificates made once per test
// process with make_certs.sh, and a simulator child process per test, with
// its record of requests and connections.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace apisim {

// The directory of make_certs.sh's files, and a file in it.
const std::string& CertDir();
std::string Cert(const std::string& name);

// Points the client at the test trust anchors and host certificate:
// SSL_CERT_FILE=server-ca.pem, SSL_CERT_DIR=an empty directory,
// PUPPETCERT=client.pem, PUPPETPRIVKEY=client.key, no proxy variables.
void UseTestEnvironment();

// Starts `args` (the program looked up on PATH) with standard input from
// /dev/null and standard output and error going to the files `out` and `err`
// (created or emptied). Gives the child's process id, or -1.
pid_t Spawn(std::vector<std::string> args, const std::string& out, const std::string& err);

struct Options {
  std::string cert = "server.pem";  // file names in CertDir()
  std::string key = "server.key";
  std::string client_ca = "puppet-ca.pem";  // empty: ask for no client certificate
  bool offer_h2 = false;
  bool tls12_only = false;  // at most TLS 1.2 (session IDs and tickets instead of TLS 1.3 tickets)
};

// One simulator on 127.0.0.1 and an ephemeral port, answering from
// `script` (see README.md), with its record emptied. Simulator processes are
// kept for reuse within a test process (a fresh script resets them) and
// stopped with SIGTERM when the process that started them ends.
class Simulator {
 public:
  explicit Simulator(const nlohmann::json& script, const Options& options = Options());
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;
  ~Simulator();

  int port() const;
  // "https://127.0.0.1:PORT" followed by `path`.
  std::string URL(const std::string& path) const;
  // Every request received so far, in order (see README.md for the members).
  std::vector<nlohmann::json> Requests() const;
  // Every accepted connection so far.
  std::vector<nlohmann::json> Connections() const;
  // What the simulator wrote on standard error.
  std::string Log() const;

  struct Process;

 private:
  Process* process_;
};

// The value of the first header called `name` (any case) of a recorded
// request, or "<absent>".
std::string Header(const nlohmann::json& request, const std::string& name);

// The messages of captured log lines, each without its date and time
// prefix and without the line break.
std::vector<std::string> LogMessages(const std::string& captured);

}  // namespace apisim
