/*
 * Starts and pools apisim.py HTTPS simulator processes for tests, using certificates that
 * make_certs.sh creates once per build tree. UseTestEnvironment points the TLS and
 * client-certificate variables at those certificates and removes proxy settings. A Simulator takes
 * a free pooled Process started with the same options and resets its script and record files, or
 * else starts a new one and waits for its port file. Destroying a Simulator only marks its Process
 * free. The process that started a simulator terminates it when the static pool is destroyed at
 * exit. Requests and connections are read back from JSON-lines files the simulator writes.
 */
#include "tests/apisim/fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include "tests/support/temp_dir.h"
#include "util/exec/runner.h"

// Passed to posix_spawnp so simulators inherit the variables set by UseTestEnvironment.
extern char** environ;

namespace apisim {
namespace {

// A missing file yields empty text, which the port wait takes as not ready yet.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Aborts so a setup failure ends the test binary with its reason on stderr.
[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "apisim fixture: %s\n", why.c_str());
  std::abort();
}

using testsupport::RemoveTree;

// The test directory, removed at exit only by the process that made it (a
// death test's child ends with exit() too).
const testsupport::TempDir& TheScratch() {
  // Created on first use and destroyed at normal exit.
  static const testsupport::TempDir scratch("apisim");
  return scratch;
}

std::vector<nlohmann::json> ReadLines(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(ReadText(path));
  for (std::string line; std::getline(in, line);) {
    // Blank lines are skipped. A malformed line throws from parse.
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

// A fresh empty directory below the test directory, kept while the
// process lives (simulators and certificates outlast any one test).
std::string MakeProcessDir() {
  static int counter = 0;
  // The pid and counter keep names distinct across processes and calls, e.g. "t4711-3".
  const std::string dir =
      TheScratch().path() + "/t" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  // An existing directory is also a failure.
  if (::mkdir(dir.c_str(), 0700) != 0) Die("mkdir " + dir);
  return dir;
}

void WriteFile(const std::string& path, const std::string& text) {
  try {
    // Turns the helper's exceptions into an abort with their message.
    testsupport::WriteFile(path, text);
  } catch (const std::exception& e) {
    Die(e.what());
  }
}

}  // namespace

pid_t Spawn(std::vector<std::string> args, const std::string& out, const std::string& err) {
  std::vector<char*> argv;
  // Points into the strings of args, which this function owns by value, so the pointers stay valid
  // through the spawn.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads nothing, and its stdout and stderr go to the named files, truncated, mode
  // 0600.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Kept once per build tree and renewed after a day (make_certs.sh makes
// them valid for two) or when make_certs.sh is newer. Made in a private directory and renamed into place,
// so parallel test processes never see half a set.
const std::string& CertDir() {
  static const std::string dir = [] {
    // The build supplies this directory; the set is shared by all test processes of the tree.
    const std::string final_dir = KSU_TEST_CERT_DIR;
    struct stat st;
    const std::string done = final_dir + "/DONE";
    // Renewed too when make_certs.sh changed since (it may make more files).
    struct stat script;
    // The set is reused if DONE is under 24 h old and make_certs.sh cannot be stat'ed or is not
    // newer than DONE. A script changed after DONE forces a new set.
    if (::stat(done.c_str(), &st) == 0 && std::time(nullptr) - st.st_mtime < 24 * 3600 &&
        (::stat(KSU_APISIM_DIR "/make_certs.sh", &script) != 0 || script.st_mtime <= st.st_mtime)) {
      return final_dir;
    }
    // The old set is moved aside first, because rename onto a non-empty directory fails.
    if (::stat(final_dir.c_str(), &st) == 0) {
      const std::string old = final_dir + ".old-" + std::to_string(::getpid());
      if (::rename(final_dir.c_str(), old.c_str()) == 0) RemoveTree(old);
    }
    const std::string tmp = final_dir + ".tmp-" + std::to_string(::getpid());
    std::string output;
    const util::exec::Outcome o =
        util::exec::Collect("bash " KSU_APISIM_DIR "/make_certs.sh " + tmp, &output);
    if (o.failed()) Die("make_certs.sh: " + o.error + "\n" + output);
    // Written last so it marks a complete set and its mtime dates that set.
    WriteFile(tmp + "/DONE", "");
    if (::rename(tmp.c_str(), final_dir.c_str()) != 0) RemoveTree(tmp);  // another process was first
    return final_dir;
  }();
  return dir;
}

std::string Cert(const std::string& name) { return CertDir() + "/" + name; }

void UseTestEnvironment() {
  // An empty directory here leaves server-ca.pem as the only trusted authority.
  static const std::string empty_dir = MakeProcessDir();
  setenv("SSL_CERT_FILE", Cert("server-ca.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", empty_dir.c_str(), 1);
  setenv("PUPPETCERT", Cert("client.pem").c_str(), 1);
  setenv("PUPPETPRIVKEY", Cert("client.key").c_str(), 1);
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                           "NO_PROXY", "no_proxy"}) {
    unsetenv(name);
  }
}

struct Simulator::Process {
  std::string key;  // the options it was started with
  std::string dir;
  pid_t pid = -1;
  // The process that spawned the simulator; only it may kill it, not a forked death-test child.
  pid_t owner = -1;
  int port = 0;
  bool in_use = false;

  std::string Log() const { return ReadText(dir + "/apisim.log"); }

  void Start(const Options& options, const nlohmann::json& script) {
    dir = MakeProcessDir();
    owner = ::getpid();
    SetScript(script);
    // Port 0 lets the system choose, and the simulator reports its port through the port file.
    std::vector<std::string> args = {
        "python3",          KSU_APISIM_DIR "/apisim.py", "--listen",    "127.0.0.1:0",
        "--cert",           Cert(options.cert),          "--key",       Cert(options.key),
        "--script",         dir + "/script.json",        "--record",    dir + "/requests.jsonl",
        "--connection-log", dir + "/connections.jsonl",  "--port-file", dir + "/port"};
    if (!options.client_ca.empty()) {
      args.push_back("--client-ca");
      args.push_back(Cert(options.client_ca));
    }
    if (options.offer_h2) args.push_back("--offer-h2");
    if (options.tls12_only) args.push_back("--tls12-only");
    pid = Spawn(std::move(args), "/dev/null", dir + "/apisim.log");
    if (pid < 0) Die("cannot start python3");

    // Ready once the port file appears; bounded to 20 s.
    for (int i = 0; i < 1000; ++i) {
      const std::string text = ReadText(dir + "/port");
      if (!text.empty()) {
        port = std::atoi(text.c_str());
        return;
      }
      int status;
      // WNOHANG catches a simulator that died at start instead of waiting the whole 20 s.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        Die("apisim.py ended at start:\n" + Log());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Die("apisim.py did not start listening:\n" + Log());
  }

  // A new script file, renamed into place, and empty records.
  void SetScript(nlohmann::json script) {
    static int generation = 0;
    // The counter is shared by all Processes, so each script differs from any earlier one.
    script["generation"] = ++generation;  // new content, so every sequence starts afresh
    WriteFile(dir + "/script.json.new", script.dump());
    // The rename replaces the file in one step, so the simulator never reads a half-written
    // script.
    if (::rename((dir + "/script.json.new").c_str(), (dir + "/script.json").c_str()) != 0)
      Die("rename script");
    // Emptied so Requests and Connections show only the current test's traffic.
    WriteFile(dir + "/requests.jsonl", "");
    WriteFile(dir + "/connections.jsonl", "");
  }

  ~Process() {
    // Sends SIGTERM, then reaps the child, retrying while waitpid is interrupted.
    if (pid > 0 && ::getpid() == owner) {
      ::kill(pid, SIGTERM);
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
};

namespace {

std::vector<std::unique_ptr<Simulator::Process>>& Pool() {
  static std::vector<std::unique_ptr<Simulator::Process>> pool;
  return pool;
}

}  // namespace

Simulator::Simulator(const nlohmann::json& script, const Options& options) {
  // The options become one string, e.g. cert "a", key "b", no client CA, h2 offered → "a|b||h2".
  const std::string key = options.cert + "|" + options.key + "|" + options.client_ca + "|" +
                          (options.offer_h2 ? "h2" : "") + (options.tls12_only ? "|tls12" : "");
  for (const auto& p : Pool()) {
    // Only free processes are reused, so two live Simulators with equal options get separate
    // processes.
    if (!p->in_use && p->key == key) {
      process_ = p.get();
      process_->in_use = true;
      process_->SetScript(script);
      return;
    }
  }
  Pool().push_back(std::make_unique<Process>());
  process_ = Pool().back().get();
  process_->key = key;
  process_->in_use = true;
  process_->Start(options, script);
}

// The process keeps running for the next Simulator with the same options.
Simulator::~Simulator() { process_->in_use = false; }

int Simulator::port() const { return process_->port; }

std::string Simulator::URL(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(process_->port) + path;
}

std::vector<nlohmann::json> Simulator::Requests() const {
  return ReadLines(process_->dir + "/requests.jsonl");
}

std::vector<nlohmann::json> Simulator::Connections() const {
  return ReadLines(process_->dir + "/connections.jsonl");
}

std::string Simulator::Log() const { return process_->Log(); }

std::string Header(const nlohmann::json& request, const std::string& name) {
  // Headers are an array of [name, value] pairs. Names match case-insensitively, the first match
  // wins, and "<absent>" is returned when none matches.
  for (const auto& pair : request.at("headers")) {
    if (strcasecmp(pair.at(0).get<std::string>().c_str(), name.c_str()) == 0)
      return pair.at(1).get<std::string>();
  }
  return "<absent>";
}

std::vector<std::string> LogMessages(const std::string& captured) {
  std::vector<std::string> messages;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);) {
    // "YYYY/MM/DD HH:MM:SS " is 20 characters.
    const bool prefixed =
        line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[13] == ':' && line[19] == ' ';
    messages.push_back(prefixed ? line.substr(20) : line);
  }
  return messages;
}

}  // namespace apisim
