// Record layer speed: reading and writing a 384-float vector payload and a 1,000-record list, each beside
// nlohmann-json's own parse (and dump) of the same text. Target: our reader within 2x of that parse.
#include <benchmark/benchmark.h>

#include <random>

#include "records/payloads.h"
#include "records/row.h"
#include "records/status.h"
#include "ratio.h"

namespace {

using namespace zembra::records;

// The fixed seed makes each call return the same 384 floats, so the read, write, dump and blob
// benchmarks all work on equal data.
std::vector<float> make_vector() {
  std::mt19937 rng(7);
  std::normal_distribution<float> d(0.0f, 0.05f);
  std::vector<float> v(384);
  for (auto& x : v) x = d(rng);
  return v;
}

// The fixed seed and the index k decide every field, so separate calls give equal lists. Ids stay
// the same width, from tx-100000 to tx-100999.
std::vector<CreditTransaction> make_list() {
  std::vector<CreditTransaction> out;
  std::mt19937 rng(11);
  for (int k = 0; k < 1000; ++k) {
    CreditTransaction t;
    t.id = "tx-" + std::to_string(100000 + k);
    // k = 0 gives TOPUP, k = 1 and 2 give PURCHASE, then the pattern repeats.
    t.type = k % 3 ? "PURCHASE" : "TOPUP";
    t.amount = static_cast<double>(rng() % 100000) / 100.0;
    // Only odd k gets a hash, so half the records leave the field unset. k = 11 gives "0x"
    // followed by forty 'b' characters.
    if (k % 2) t.tx_hash = "0x" + std::string(40, "0123456789abcdef"[k % 16]);
    t.status = "COMPLETED";
    t.date = 1700000000000ull + static_cast<unsigned>(k) * 1000u;
    out.push_back(std::move(t));
  }
  return out;
}

// Built on the first call and then kept, so our reader and nlohmann's parse the very same string.
const std::string& vector_text() {
  static const std::string s = to_json(make_vector());
  return s;
}
const std::string& list_text() {
  static const std::string s = to_json(make_list());
  return s;
}

void BM_Vector384_Read(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(from_json<FloatVector>(vector_text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * vector_text().size()));
}
void BM_Vector384_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(vector_text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * vector_text().size()));
}
void BM_Vector384_Write(benchmark::State& state) {
  auto v = make_vector();
  for (auto _ : state) benchmark::DoNotOptimize(to_json(v));
}
// The tree is built before the loop, so only dump is timed. It holds doubles, so 0.05f is printed
// as 0.05000000074505806.
void BM_Vector384_NlohmannDump(benchmark::State& state) {
  nlohmann::json j = make_vector();
  for (auto _ : state) benchmark::DoNotOptimize(j.dump());
}
void BM_List1000_Read(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(from_json<std::vector<CreditTransaction>>(list_text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * list_text().size()));
}
void BM_List1000_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(list_text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * list_text().size()));
}
void BM_List1000_Write(benchmark::State& state) {
  auto v = make_list();
  for (auto _ : state) benchmark::DoNotOptimize(to_json(v));
}
// ordered_json keeps the fields in the order our writer put them; plain json would sort the keys
// and dump a differently ordered text.
void BM_List1000_NlohmannDump(benchmark::State& state) {
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(list_text());
  for (auto _ : state) benchmark::DoNotOptimize(j.dump());
}
// Each iteration times both directions, floats to blob and back.
void BM_Embedding384_Blob(benchmark::State& state) {
  auto v = make_vector();
  for (auto _ : state) benchmark::DoNotOptimize(floats_from_blob(floats_to_blob(v)));
}

}  // namespace

// No iteration count is set, so the library picks one, and a smoke run shortens it through the
// minimum time.
BENCHMARK(BM_Vector384_Read);
BENCHMARK(BM_Vector384_NlohmannParse);
BENCHMARK(BM_Vector384_Write);
BENCHMARK(BM_Vector384_NlohmannDump);
BENCHMARK(BM_List1000_Read);
BENCHMARK(BM_List1000_NlohmannParse);
BENCHMARK(BM_List1000_Write);
BENCHMARK(BM_List1000_NlohmannDump);
BENCHMARK(BM_Embedding384_Blob);

// The names must match the registered functions: a misspelt one still compiles but prints "not
// measured". Our code is the subject, so 30 us against nlohmann's 20 us prints 1.50.
ZEMBRA_BENCH_MAIN_WITH_RATIOS({"BM_Vector384_Write", "BM_Vector384_NlohmannDump", "vector writer vs nlohmann dump"},
                              {"BM_List1000_Write", "BM_List1000_NlohmannDump", "list writer vs nlohmann dump"},
                              {"BM_Vector384_Read", "BM_Vector384_NlohmannParse", "vector reader vs nlohmann parse"},
                              {"BM_List1000_Read", "BM_List1000_NlohmannParse", "records reader vs nlohmann parse"});
