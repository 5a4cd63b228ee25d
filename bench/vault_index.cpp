// Folder indexing into a real encrypted database, two corpora (scripts/make-index-corpus.py):
//
// (a) 300 files, a third each PDF, DOCX and text, in documents/s and MB/s, against extracting the same
//     files alone (read, extract, nothing stored) in the same run, one file after the other and on one
//     thread per core. Targets: indexing at most 2x the extraction on one thread, and at most 1.5x the
//     same files extracted on all cores.
// (b) a mixed folder of 1,600 files (one in 27 a PDF, a few of them thousands of pages long; the rest
//     text, code, CSV, JSON and DOCX files), kept under build/bench-cache/: indexing against pdftotext
//     run on the same PDFs on every core (xargs -P), in the same run (target: at most 1.5x), the cores
//     busy on average while indexing, the CPU time of the thread that walks and writes (one writer: the
//     floor of the indexing time), and this process's resident memory before, at the peak and 10 s
//     after the run (targets: 10 s after at most 150 MB above before; the peak at most twice the largest
//     file's extracted text per worker above before, plus a fixed 256 MB).
//
// The heap runs with the program's settings (tune_heap). The processors are those this process may run
// on (taskset). The last figure is ratio (b).
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench_folder.h"
#include "db/database.h"
#include "extractor/extractor.h"
#include "platform/credential_store.h"
#include "platform/heap.h"
#include "platform/paths.h"
#include "platform/sysinfo.h"
#include "smoke.h"
#include "util/utf8.h"
#include "vault/index_folder.h"

namespace fs = std::filesystem;
using namespace zembra;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// "RssAnon 300 MB, RssFile 20 MB; heap 250 MB in use, 40 MB free" for the resident memory's make-up.
std::string memory_makeup() {
  std::ifstream in("/proc/self/status");
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("RssAnon:") || line.starts_with("RssFile:")) {
      const auto kb = std::stoull(line.substr(line.find(':') + 1));
      out += line.substr(0, line.find(':')) + " " + std::to_string(kb / 1000) + " MB, ";
    }
  const struct mallinfo2 m = mallinfo2();
  return out + "heap " + std::to_string((m.uordblks + m.hblkhd) / 1'000'000) + " MB in use, " +
         std::to_string(m.fordblks / 1'000'000) + " MB free";
}

// The source tree: ZEMBRA_SOURCE_DIR, else the folder above the build folder (scripts/build.sh's layout).
fs::path source_dir() {
  const char* src = std::getenv("ZEMBRA_SOURCE_DIR");
  return src ? fs::path(src) : platform::paths::exe_dir().parent_path();
}

bool make_corpus(const fs::path& folder, int count, const char* kind) {
  const std::string script = (source_dir() / "scripts/make-index-corpus.py").string();
  return std::system(("/usr/bin/python3 '" + script + "' '" + folder.string() + "' " + std::to_string(count) + " " +
                      kind).c_str()) == 0;
}

std::vector<fs::path> files_under(const fs::path& folder, std::uint64_t& bytes) {
  std::vector<fs::path> files;
  bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) {
      files.push_back(e.path());
      bytes += e.file_size();
    }
  return files;
}

// Read and extract one file, nothing stored; the length of its text (0 when it has none).
std::size_t extract_one(const fs::path& f) {
  std::ifstream in(f, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto ext = utf8::to_lower(f.extension().string().substr(1));
  auto text = extractor::extract_text(ext, data);
  return text ? text->size() : 0;
}

// Extracts every file on `threads` threads, each taking the next file; the longest text.
std::size_t extract_parallel(const std::vector<fs::path>& files, unsigned threads) {
  std::atomic<std::size_t> next{0}, longest{0};
  std::vector<std::jthread> pool;
  for (unsigned i = 0; i < threads; ++i)
    pool.emplace_back([&] {
      for (std::size_t k; (k = next.fetch_add(1)) < files.size();) {
        const std::size_t n = extract_one(files[k]);
        for (std::size_t seen = longest.load(); n > seen && !longest.compare_exchange_weak(seen, n);) {
        }
      }
      platform::release_thread_memory();
    });
  pool.clear();
  return longest.load();
}

// The CPU time of the process, or of the calling thread alone.
double cpu_seconds(int who = RUSAGE_SELF) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The highest resident size seen while it runs, sampled every 5 ms.
class PeakSampler {
 public:
  PeakSampler() : thread_([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        peak_ = std::max<std::uint64_t>(peak_, platform::sysinfo::resident_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }) {}
  std::uint64_t stop() {
    thread_.request_stop();
    thread_.join();
    return std::max<std::uint64_t>(peak_, platform::sysinfo::resident_bytes());
  }

 private:
  std::atomic<std::uint64_t> peak_{0};
  std::jthread thread_;
};

db::DbPool open_fresh(const fs::path& root) {
  platform::set_credential_store(platform::make_in_memory_credential_store());
  db::AppFolders folders{root / "app", root / "app", root / "res"};
  auto pool = bench::open_db(folders);
  if (!pool) std::exit(1);
  return *pool;
}

// (a): the return is the ratio against the extraction on every core.
bool small_corpus(const fs::path& root, unsigned threads) {
  const int count = bench::sized(300, 30);
  const fs::path corpus = root / "corpus";
  if (!make_corpus(corpus, count, "")) {
    std::fprintf(stderr, "cannot generate the corpus\n");
    return false;
  }
  std::uint64_t bytes = 0;
  const auto files = files_under(corpus, bytes);

  auto t0 = Clock::now();
  std::size_t extracted = 0;
  for (const auto& f : files) extracted += extract_one(f) > 0 ? 1 : 0;
  const double extract_s = seconds_since(t0);
  t0 = Clock::now();
  (void)extract_parallel(files, threads);
  const double parallel_s = seconds_since(t0);

  db::DbPool pool = open_fresh(root / "small");
  t0 = Clock::now();
  auto report = vault::index_folder(pool, nullptr, nullptr, corpus.string());
  const double index_s = seconds_since(t0);
  pool.close();
  if (!report) {
    std::fprintf(stderr, "index failed: %s\n", report.error().message.c_str());
    return false;
  }
  const double m = mb(bytes);
  std::printf("(a) corpus: %zu files, %.1f MB; extracted %zu\n", files.size(), m, extracted);
  std::printf("    report: %s\n", vault::serialize_index_report(*report).c_str());
  std::printf("    extraction alone: %.1f docs/s, %.2f MB/s (%.2f s)\n", files.size() / extract_s, m / extract_s, extract_s);
  std::printf("    extraction on %u threads: %.1f docs/s, %.2f MB/s (%.2f s)\n", threads, files.size() / parallel_s,
              m / parallel_s, parallel_s);
  std::printf("    folder indexing:  %.1f docs/s, %.2f MB/s (%.2f s)\n", files.size() / index_s, m / index_s, index_s);
  std::printf("ratio (a) indexing/extraction time, one thread (target <= 2): %.3f\n", index_s / extract_s);
  std::printf("ratio (a) indexing/extraction time, %u threads (target <= 1.5): %.3f\n", threads, index_s / parallel_s);
  return true;
}

// (b)
bool mixed_corpus(const fs::path& root, unsigned threads) {
  const int count = bench::sized(1600, 40);
  const fs::path corpus = platform::paths::exe_dir() / "bench-cache" / ("index-mixed-" + std::to_string(count) + "-v1");
  const fs::path complete = corpus.string() + ".complete";  // beside it: a file inside would be indexed
  if (!fs::exists(complete)) {
    std::error_code ec;
    fs::remove_all(corpus, ec);
    if (!make_corpus(corpus, count, "mixed")) {
      std::fprintf(stderr, "cannot generate the mixed corpus\n");
      return false;
    }
    std::ofstream(complete) << "made by scripts/make-index-corpus.py\n";
  }
  std::uint64_t bytes = 0, pdf_bytes = 0;
  const auto files = files_under(corpus, bytes);
  std::vector<fs::path> pdfs;
  for (const auto& f : files)
    if (f.extension() == ".pdf") {
      pdfs.push_back(f);
      pdf_bytes += fs::file_size(f);
    }

  // The baseline: pdftotext on the PDFs, as many at once as there are processors.
  const fs::path list = root / "pdfs.txt";
  {
    std::ofstream out(list);
    for (const auto& p : pdfs) out << p.string() << '\n';
  }
  auto t0 = Clock::now();
  const std::string cmd = "xargs -d '\\n' -P " + std::to_string(threads) + " -I{} pdftotext -q {} /dev/null < '" +
                          list.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "pdftotext failed (Debian's poppler-utils)\n");
    return false;
  }
  const double pdftotext_s = seconds_since(t0);

  // The longest text any file gives, for the memory bound; then the heap as it was.
  t0 = Clock::now();
  const std::size_t longest_text = extract_parallel(files, threads);
  const double parallel_s = seconds_since(t0);
  platform::release_free_memory();

  db::DbPool pool = open_fresh(root / "mixed");
  const std::uint64_t before = platform::sysinfo::resident_bytes();
  const std::string makeup_before = memory_makeup();
  PeakSampler sampler;
  const double cpu0 = cpu_seconds();
  const double writer0 = cpu_seconds(RUSAGE_THREAD);  // the walk and the writer run on the caller
  t0 = Clock::now();
  auto report = vault::index_folder(pool, nullptr, nullptr, corpus.string());
  const double index_s = seconds_since(t0);
  const double busy = (cpu_seconds() - cpu0) / index_s;
  const double writer_s = cpu_seconds(RUSAGE_THREAD) - writer0;
  const std::uint64_t peak = sampler.stop();
  const std::uint64_t at_end = platform::sysinfo::resident_bytes();
  const int wait_s = bench::sized(10, 1);
  std::this_thread::sleep_for(std::chrono::seconds(wait_s));
  const std::uint64_t later = platform::sysinfo::resident_bytes();
  const std::string makeup_later = memory_makeup();
  pool.close();
  if (!report) {
    std::fprintf(stderr, "index failed: %s\n", report.error().message.c_str());
    return false;
  }
  const std::uint64_t bound = 2 * static_cast<std::uint64_t>(longest_text) * threads + (256ull << 20);
  std::printf("(b) mixed corpus: %zu files, %.1f MB (%zu PDFs, %.1f MB); longest text %.1f MB\n", files.size(), mb(bytes),
              pdfs.size(), mb(pdf_bytes), mb(longest_text));
  std::printf("    report: %s\n", vault::serialize_index_report(*report).c_str());
  std::printf("    pdftotext on the PDFs, %u at once: %.2f s\n", threads, pdftotext_s);
  std::printf("    extraction alone of every file on %u threads: %.2f s\n", threads, parallel_s);
  std::printf("    folder indexing: %.2f s, %.1f of %u processors busy on average; the writer's own CPU time %.2f s\n",
              index_s, busy, threads, writer_s);
  std::printf("    resident memory: before %.0f MB, peak %.0f MB (%+.0f MB; bound %+.0f MB: %s), at the end %.0f MB, "
              "%d s after %.0f MB (%+.0f MB; target <= +150 MB: %s)\n",
              mb(before), mb(peak), mb(peak) - mb(before), mb(bound), peak - before <= bound ? "within" : "OVER",
              mb(at_end), wait_s, mb(later), mb(later) - mb(before),
              later <= before + 150'000'000 ? "within" : "OVER");
  std::printf("    before: %s\n    %d s after: %s\n", makeup_before.c_str(), wait_s, makeup_later.c_str());
  std::printf("ratio (b) indexing / extraction of every file on %u threads: %.3f\n", threads, index_s / parallel_s);
  std::printf("ratio (b) indexing %zu mixed files / pdftotext of their PDFs on %u processors (target <= 1.5): %.3f\n",
              files.size(), threads, index_s / pdftotext_s);
  return true;
}

}  // namespace

int main() {
  platform::tune_heap();
  char tmpl[] = "/var/tmp/zembra-bench-index-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const unsigned threads = platform::sysinfo::usable_cpu_count();
  const bool ok = small_corpus(root, threads) && mixed_corpus(root, threads);
  std::error_code ec;
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}
