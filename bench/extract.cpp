// Text extraction and chunking of generated documents of a few MB (build/test-fixtures/documents: bench.pdf,
// bench.docx, bench.xlsx), each beside its raw reader on the same file in the same run: poppler-cpp's text
// of every page for the PDF, libzip inflate and pugixml parse of the parts read for DOCX and XLSX.
// Bytes per second = file bytes; the "chunks/s" counter counts chunks made. The last line printed is the
// ratio of each format's extraction plus chunking time to its raw reader's (target: at most 1.25), after
// the ratio of extraction alone; BM_ExtractOnly and BM_ChunkOnly time the two halves apart. The DOCX
// extraction does less than its raw reader: it reads the main part in one pass without building a tree,
// and checks each part's CRC with carry-less multiplication where libzip uses zlib's slower table-driven
// code (about a fifth of the raw reader's time); chunking adds about 0.3 x the raw reader's time.
//
// The heap runs with the program's own settings (platform::tune_heap, set first in the program's main:
// blocks up to 32 MiB from the heap, up to 16 MiB free at its top kept), so both sides run on memory
// already mapped. With glibc's defaults a loop whose peak passes twice its largest block (extraction plus
// chunking of bench.docx: the 13 MB inflated part, then its chunks) gives its pages back at every iteration
// and faults them in again (about 9,000 to 12,000 faults, 80 ms and more on these machines), while the raw
// reader's (about 21 MB) stays under: that is why the program sets them. ZEMBRA_BENCH_DEFAULT_MALLOC=1
// runs with glibc's defaults.
#include <benchmark/benchmark.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>
#include <pugixml.hpp>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "extractor/extractor.h"
#include "platform/heap.h"
#include "platform/paths.h"
#include "smoke.h"
#include "vault/chunking.h"

namespace {

std::string file_bytes(const std::string& name) {
  std::ifstream in(zembra::platform::paths::exe_dir() / "test-fixtures/documents" / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string& fixture(const std::string& name) {
  static std::map<std::string, std::string> cache;
  auto it = cache.find(name);
  if (it == cache.end()) it = cache.emplace(name, file_bytes(name)).first;
  return it->second;
}

void record(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The raw readers: what the extractor cannot do with less work.
std::size_t raw_pdf(const std::string& bytes) {
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  std::size_t n = 0;
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    n += page->text().to_utf8().size();
  }
  return n;
}

std::size_t raw_zip_xml(const std::string& bytes, const std::vector<std::string>& parts) {
  zip_error_t err;
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  std::size_t n = 0;
  for (const std::string& part : parts) {
    zip_stat_t st;
    zip_stat(z, part.c_str(), 0, &st);
    std::string xml(st.size, '\0');
    zip_file_t* f = zip_fopen(z, part.c_str(), 0);
    std::size_t have = 0;
    while (have < xml.size()) {  // one read may give less than asked
      const zip_int64_t got = zip_fread(f, xml.data() + have, xml.size() - have);
      if (got <= 0) break;
      have += static_cast<std::size_t>(got);
    }
    zip_fclose(f);
    pugi::xml_document doc;
    if (have != xml.size() ||
        !doc.load_buffer_inplace(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single)) {
      std::fprintf(stderr, "raw reader failed on %s\n", part.c_str());
      std::exit(1);
    }
    n += xml.size();
  }
  zip_discard(z);
  return n;
}

struct Format {
  std::string file, ext;
  std::vector<std::string> parts;  // what the raw reader inflates and parses
};
const Format kFormats[] = {
    {"bench.pdf", "pdf", {}},
    {"bench.docx", "docx", {"_rels/.rels", "word/document.xml"}},
    {"bench.xlsx", "xlsx",
     {"_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/styles.xml", "xl/worksheets/sheet1.xml"}},
};

void BM_Raw(benchmark::State& state) {
  const Format& f = kFormats[state.range(0)];
  const std::string& bytes = fixture(f.file);
  if (bytes.empty()) return state.SkipWithError("fixture missing: build the document_fixtures target");
  for (auto _ : state) benchmark::DoNotOptimize(f.ext == "pdf" ? raw_pdf(bytes) : raw_zip_xml(bytes, f.parts));
  state.SetLabel(f.ext);
  record(state, bytes.size());
}

void BM_ExtractAndChunk(benchmark::State& state) {
  const Format& f = kFormats[state.range(0)];
  const std::string& bytes = fixture(f.file);
  if (bytes.empty()) return state.SkipWithError("fixture missing: build the document_fixtures target");
  std::size_t chunks = 0;
  for (auto _ : state) {
    auto text = zembra::extractor::extract_text(f.ext, bytes);
    if (!text) return state.SkipWithError(text.error().message.c_str());
    auto c = zembra::vault::chunk_text(*text);
    chunks += c.size();
    benchmark::DoNotOptimize(c);
  }
  state.SetLabel(f.ext);
  record(state, bytes.size());
  state.counters["chunks/s"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
}

// The two halves of BM_ExtractAndChunk apart, to see where its time goes.
void BM_ExtractOnly(benchmark::State& state) {
  const Format& f = kFormats[state.range(0)];
  const std::string& bytes = fixture(f.file);
  if (bytes.empty()) return state.SkipWithError("fixture missing: build the document_fixtures target");
  for (auto _ : state) {
    auto text = zembra::extractor::extract_text(f.ext, bytes);
    if (!text) return state.SkipWithError(text.error().message.c_str());
    benchmark::DoNotOptimize(text);
  }
  state.SetLabel(f.ext);
  record(state, bytes.size());
}

void BM_ChunkOnly(benchmark::State& state) {
  const Format& f = kFormats[state.range(0)];
  const std::string& bytes = fixture(f.file);
  if (bytes.empty()) return state.SkipWithError("fixture missing: build the document_fixtures target");
  auto text = zembra::extractor::extract_text(f.ext, bytes);
  if (!text) return state.SkipWithError(text.error().message.c_str());
  for (auto _ : state) {
    auto c = zembra::vault::chunk_text(*text);
    benchmark::DoNotOptimize(c);
  }
  state.SetLabel(f.ext);
  record(state, text->size());
}

BENCHMARK(BM_Raw)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(zembra::bench::sized(1.0, 0.01));
BENCHMARK(BM_ExtractAndChunk)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(zembra::bench::sized(1.0, 0.01));
BENCHMARK(BM_ExtractOnly)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(zembra::bench::sized(1.0, 0.01));
BENCHMARK(BM_ChunkOnly)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(zembra::bench::sized(1.0, 0.01));

// Collects each run's real time per iteration and prints the ratios last.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      // "BM_Raw/1/min_time:..." -> "BM_Raw/1"
      const std::string name = r.benchmark_name();
      times_[name.substr(0, name.find('/', name.find('/') + 1))] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    print_ratios("extract / raw reader:", "BM_ExtractOnly/");
    print_ratios("extract+chunk / raw reader:", "BM_ExtractAndChunk/");
  }

 private:
  void print_ratios(std::string line, const std::string& subject) {
    bool any = false;
    for (int i = 0; i < 3; ++i) {
      const std::string raw = "BM_Raw/" + std::to_string(i);
      const std::string ours = subject + std::to_string(i);
      if (!times_.contains(raw) || !times_.contains(ours)) continue;
      char buf[64];
      std::snprintf(buf, sizeof buf, " %s %.2f", kFormats[i].ext.c_str(), times_[ours] / times_[raw]);
      line += buf;
      any = true;
    }
    if (any) std::printf("%s\n", line.c_str());
  }

  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  if (const char* v = std::getenv("ZEMBRA_BENCH_DEFAULT_MALLOC"); v == nullptr || std::string_view(v) != "1") {
    zembra::platform::tune_heap();
    std::printf("the program's heap settings\n");
  } else {
    std::printf("glibc's default heap trimming\n");
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
