// In-process timings with Google Benchmark: the runner's copy against `cat`
// in the same position, the trust store of a request (the bundle indexed by
// subject against the bundle loaded whole), and how version order and mount
// table parsing grow with their input.
//   ksu_bench_gb --writer=PATH [--copy-bytes=N] [benchmark flags]
// PATH is the test probe (`PATH bytes N` writes N bytes).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pkg/disk/disk.h"
#include "util/exec/runner.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/pem.h"
#include "util/trust.h"
#include "util/version.h"

extern char** environ;

namespace {

std::string g_writer;
long long g_copy_bytes = 1LL << 30;

// Reads `fd` to its end and throws the bytes away; returns how many came.
long long Discard(int fd) {
  std::vector<char> buf(128 * 1024);
  long long total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      total += n;
    } else if (n == 0 || errno != EINTR) {
      return total;
    }
  }
}

std::string WriterLine() { return g_writer + " bytes " + std::to_string(g_copy_bytes); }

// One copy of the writer's bytes into a pipe that a thread reads and
// discards; `copy` runs the middle of the chain and writes into the fd given.
template <typename CopyFn>
void TimedCopy(benchmark::State& state, CopyFn copy) {
  for (auto _ : state) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    util::Fd in(p[0]), out(p[1]);
    long long got = 0;
    std::thread reader([&] { got = Discard(in.get()); });
    const bool ok = copy(out.get());
    out.Reset();
    reader.join();
    if (!ok || got != g_copy_bytes) {
      state.SkipWithError("copy failed or short");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * g_copy_bytes);
}

void BM_Copy_Runner(benchmark::State& state) {
  const std::string line = WriterLine();
  TimedCopy(state, [&](int out) { return !util::exec::CopyTo(line, out).failed(); });
}

void BM_Copy_Cat(benchmark::State& state) {
  const std::string script = WriterLine() + " | cat";
  TimedCopy(state, [&](int out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  });
}

// What the runner itself spends on one short command (fork, pipes, exec
// error channel, wait): CPU time is this process's alone.
void BM_Drain_True(benchmark::State& state) {
  for (auto _ : state) {
    if (util::exec::Drain("/bin/true").failed()) {
      state.SkipWithError("true failed");
      return;
    }
  }
}

// The trust store of one request on a host: the system bundle loaded, then
// the search that verification makes for the server's root (here the
// bundle's last certificate, where the API's CA is appended on the
// benchmark's sandboxed host). Skipped without a system bundle.
template <typename Load>
void TrustStoreCost(benchmark::State& state, Load load) {
  static const char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";
  util::Result<std::string> text = util::ReadFile(kBundle);
  const std::vector<util::PemBlock> blocks =
      text ? util::PemBlocks(text.value()) : std::vector<util::PemBlock>{};
  std::string error;
  const util::X509Ptr root = blocks.empty() ? nullptr : util::ParseCertificate(blocks.back().bytes, &error);
  if (!root) {
    state.SkipWithError("no system bundle");
    return;
  }
  for (auto _ : state) {
    const util::X509StorePtr store = load(kBundle);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (!store || ctx == nullptr || X509_STORE_CTX_init(ctx, store.get(), nullptr, nullptr) != 1) {
      X509_STORE_CTX_free(ctx);
      state.SkipWithError("the store did not load");
      return;
    }
    STACK_OF(X509)* found = X509_STORE_CTX_get1_certs(ctx, X509_get_subject_name(root.get()));
    const int n = found == nullptr ? 0 : sk_X509_num(found);
    sk_X509_pop_free(found, X509_free);
    X509_STORE_CTX_free(ctx);
    if (n == 0) {
      state.SkipWithError("the root was not found");
      return;
    }
  }
  state.counters["certificates"] = static_cast<double>(blocks.size());
}

void BM_TrustStore_Whole(benchmark::State& state) {
  TrustStoreCost(state, [](const char* bundle) { return util::LoadWholeBundle(bundle, ""); });
}

void BM_TrustStore_OnDemand(benchmark::State& state) {
  TrustStoreCost(state, [](const char* bundle) { return util::LoadTrustStore(bundle, ""); });
}

// Image names as /boot holds them: kernels of a few series with numeric
// parts of different widths, some with suffixes, in random order.
std::vector<std::string> ImageNames(size_t n) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> major(3, 6), minor(0, 19), patch(0, 300), abi(1, 2000);
  static const char* const kSuffix[] = {"-amd64", "-generic", ".el8_9.x86_64", "-default",
                                        "-amd64.efi.signed"};
  std::vector<std::string> names;
  names.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    names.push_back("vmlinuz-" + std::to_string(major(rng)) + "." + std::to_string(minor(rng)) + "." +
                    std::to_string(patch(rng)) + "-" + std::to_string(abi(rng)) + kSuffix[rng() % 5]);
  }
  return names;
}

void BM_VersionSort(benchmark::State& state) {
  const auto names = ImageNames(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string_view> v(names.begin(), names.end());
    state.ResumeTiming();
    std::sort(v.begin(), v.end(), util::VersionLess);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetComplexityN(state.range(0));
}

std::string MountInfo(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    const std::string id = std::to_string(20 + i);
    text += id + " 1 8:" + std::to_string(i % 64) + " / /srv/data\\040" + id + " rw,relatime shared:" + id +
            " - ext4 /dev/sd" + static_cast<char>('a' + i % 26) + "1 rw,errors=remount-ro\n";
  }
  return text;
}

void BM_ParseMountTable(benchmark::State& state) {
  const std::string text = MountInfo(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto parts = disk::ParseMountTable(text, disk::MountFormat::kMountinfo, "/proc/1/mountinfo");
    if (!parts || parts.value().size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("mount table did not parse");
      return;
    }
    benchmark::DoNotOptimize(parts.value().data());
  }
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_Copy_Runner)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy_Cat)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Drain_True)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrustStore_Whole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrustStore_OnDemand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VersionSort)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Complexity(benchmark::oNLogN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseMountTable)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--writer=", 9) == 0) {
      g_writer = argv[i] + 9;
    } else if (std::strncmp(argv[i], "--copy-bytes=", 13) == 0) {
      g_copy_bytes = std::atoll(argv[i] + 13);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (g_writer.empty()) {
    std::fprintf(stderr, "usage: %s --writer=PATH [--copy-bytes=N] [benchmark flags]\n", argv[0]);
    return 2;
  }
  util::exec::PrepareProcess();
  int n = static_cast<int>(rest.size());
  rest.push_back(nullptr);
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
