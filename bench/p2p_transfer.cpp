// File transfer between devices over loopback: one generated 256 MiB file sent with p2p::send_stream
// (streamed from disk, through QUIC keyed by the organisation's pre-shared key, the receiver syncing the
// file to disk before its rename) into a file server started with p2p::start_server, timed until the received file
// has its name (the receiver's rename), against a plain TCP copy of the same file (64 KiB reads and
// writes, the receiver writing a file) in the same process. Both copies are checked byte for byte.
// Printed: both MB/s figures, the process's peak heap growth while the QUIC transfer ran (sender and
// receiver share this process; the file itself is never held whole), and last the ratio of the times.
// Target: QUIC at least 0.25 of the TCP copy's speed (a time ratio of at most 4).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "network/p2p.h"
#include "platform/runtime.h"
#include "ratio.h"

namespace fs = std::filesystem;
using namespace zembra;

namespace {

const std::size_t kFileBytes = bench::sized<std::size_t>(256u << 20, 4u << 20);
constexpr std::size_t kTcpChunk = 64 * 1024;

struct Fixture {
  fs::path root, source;
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "zembra-bench-p2p-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    source = root / "source.bin";
    std::ofstream out(source, std::ios::binary);
    std::mt19937_64 rng(11);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t written = 0; written < kFileBytes; written += block.size() * 8) {
      for (auto& v : block) v = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0) return false;
    if (fa.gcount() == 0) return true;
  }
}

std::size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

void BM_QuicSendFile(benchmark::State& state) {
  auto& f = fixture();
  std::size_t peak_growth = 0;
  int round = 0;
  for (auto _ : state) {
    const fs::path dest = f.root / ("quic-" + std::to_string(round++));
    fs::create_directories(dest);
    p2p::ServerOptions options;
    options.key = p2p::transfer_key("org-bench");
    options.bind_address = asio::ip::make_address_v4("127.0.0.1");
    auto addr = p2p::start_server(dest.string(), std::move(options));
    if (!addr) {
      state.SkipWithError(addr.error().message.c_str());
      return;
    }
    const std::string to = "127.0.0.1:" + addr->substr(addr->rfind(':') + 1);
    const std::size_t base = heap_in_use();
    std::atomic<bool> running{true};
    std::atomic<std::size_t> peak{base};
    std::thread sampler([&] {
      while (running) {
        std::size_t now = heap_in_use();
        if (now > peak) peak = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    int fd = ::open(f.source.c_str(), O_RDONLY | O_CLOEXEC);
    p2p::ChunkSource next = [fd]() -> Result<std::vector<std::uint8_t>> {
      std::vector<std::uint8_t> buf(256 * 1024);
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) return fail(std::strerror(errno));
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    };
    p2p::SendOptions so;
    so.key = p2p::transfer_key("org-bench");
    auto sent = asio::co_spawn(platform::shared_runtime().executor(), p2p::send_stream(so, to, "received.bin", next),
                               asio::use_future)
                    .get();
    while (sent && !fs::exists(dest / "received.bin")) std::this_thread::sleep_for(std::chrono::microseconds(200));
    running = false;
    sampler.join();
    ::close(fd);
    if (!sent) {
      state.SkipWithError(sent.error().message.c_str());
      return;
    }
    state.PauseTiming();
    if (!same_bytes(f.source, dest / "received.bin")) state.SkipWithError("received file differs");
    peak_growth = std::max(peak_growth, peak.load() - base);
    fs::remove_all(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.counters["peak_heap_MiB"] = static_cast<double>(peak_growth) / (1 << 20);
  std::printf("QUIC peak heap growth during the transfer: %.1f MiB\n", static_cast<double>(peak_growth) / (1 << 20));
}

void BM_TcpCopy(benchmark::State& state) {
  auto& f = fixture();
  int round = 0;
  for (auto _ : state) {
    const fs::path out = f.root / ("tcp-" + std::to_string(round++) + ".bin");
    asio::io_context io;
    asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acc.local_endpoint().port();
    std::thread receiver([&] {
      asio::ip::tcp::socket s(io);
      acc.accept(s);
      int wfd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      std::vector<char> buf(kTcpChunk);
      asio::error_code ec;
      for (;;) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (n > 0 && ::write(wfd, buf.data(), n) != static_cast<ssize_t>(n)) break;
        if (ec) break;
      }
      ::fsync(wfd);  // as the QUIC receiver does before its rename
      ::close(wfd);
    });
    {
      asio::ip::tcp::socket s(io);
      s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      int rfd = ::open(f.source.c_str(), O_RDONLY | O_CLOEXEC);
      std::vector<char> buf(kTcpChunk);
      for (;;) {
        ssize_t n = ::read(rfd, buf.data(), buf.size());
        if (n <= 0) break;
        asio::write(s, asio::buffer(buf.data(), static_cast<std::size_t>(n)));
      }
      ::close(rfd);
    }
    receiver.join();
    state.PauseTiming();
    if (!same_bytes(f.source, out)) state.SkipWithError("copied file differs");
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

}  // namespace

BENCHMARK(BM_TcpCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::sized(3, 1));
BENCHMARK(BM_QuicSendFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::sized(3, 1));

ZEMBRA_BENCH_MAIN_WITH_RATIOS({"BM_QuicSendFile", "BM_TcpCopy", "QUIC transfer vs plain TCP copy, time"});
