// The approximate vector index on two synthetic sets of 384-d unit vectors (100,000 each by default; set
// ZEMBRA_BENCH_ANN_SIZES=100000,1000000 for more), in one run per set and size on a real encrypted database:
//   - "isotropic clusters": 1,000 clusters, each vector its cluster's centre plus isotropic noise as large
//     as the centre. Inside a cluster every member is about as far from a query as every other: there are
//     no near neighbours to find, only near ties (the hard case for any code-based candidate list once a
//     cluster holds many vectors);
//   - "two-level clusters": 1,000 topics, n/10 sub-topics spread evenly over them (about 10 vectors each),
//     each vector its topic's centre plus its sub-topic's offset plus a small noise of its own: a vector's
//     nearest neighbours (its sub-topic) stand out from the rest of its topic, as with text embeddings;
// and for each:
//   - training (ivf::retrain_index: the IVF k-means, the PQ codebook, coding every vector), its time;
//   - recall@10 of the IVF road as retrieval runs it (cell choice, code scan, exact re-rank of the best
//     10 x fetch_k from the vectors held in memory, the texts of the best fetch_k; fetch_k 20 as vault
//     search asks) against the exact top 10 computed in memory, and its time per query against the exact
//     road's vec0 k-nearest query on the same database; the time and memory of loading the index into
//     memory (what the first query after a training pays);
//   - beside it, when the build found FAISS (Debian libfaiss-dev, linked into this benchmark only),
//     IndexIVFPQ with the same nlist and 16 codes of 8 bits, one thread, its nprobe raised until its
//     recall@10 reaches ours: our candidate search (cell choice and code scan in memory) against its
//     query time, and its training time (8 threads; it is given every vector and samples its own
//     training points: at most 256 per cell for the cells, 65,536 for the codes). With Debian's reference
//     BLAS its training takes hours at 1,000,000; with libopenblas0-pthread installed (it takes over
//     libblas.so.3) minutes, OpenBLAS on one thread under FAISS's eight, which wait passively (the
//     program sets OMP_WAIT_POLICY and OPENBLAS_NUM_THREADS when they are not set).
//     ZEMBRA_BENCH_ANN_FAISS_SIZES limits the sizes FAISS runs at.
// Targets: recall@10 >= 0.9 at >= 10x the exact speed; our candidate search within 1.5x of FAISS.
// ZEMBRA_BENCH_ANN_SETS=isotropic or =two-level runs one set only.
// The database is built and trained once per set and size and kept under build/bench-cache/. The last
// figures are the ratios, per set and size.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include "cached_db.h"
#include "ivf/index_cache.h"
#include "ivf/ivf.h"
#include "pq/pq.h"
#include "retrieval/hybrid_search.h"
#include "smoke.h"

#ifdef ZEMBRA_HAVE_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/index_io.h>

#include <memory>
#include <omp.h>
#endif

using namespace zembra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kDim = 384, kClusters = 1000, kQueries = 100, kExactQueries = 20, kTop = 10;
constexpr std::int64_t kFetch = 20;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

enum class Shape { isotropic, two_level };

const char* shape_name(Shape shape) { return shape == Shape::isotropic ? "isotropic clusters" : "two-level clusters"; }

// The two-level set's magnitudes, chosen once from what sentence embeddings of this size look like (and
// not adjusted afterwards): a close paraphrase or the next passage on the same point has a cosine of
// about 0.9 with a document, another document on the same topic about 0.6, an unrelated one about 0.
// With a unit topic centre t, a sub-topic offset s and a document noise e (random directions, nearly
// orthogonal in 384 dimensions), two documents of one topic have cosine 1 / (1 + |s|^2 + |e|^2) and two
// of one sub-topic (1 + |s|^2) / (1 + |s|^2 + |e|^2). Asking 0.6 and 0.9 gives |s|^2 = 0.5 and
// |e|^2 = 1/6: per dimension sqrt(0.5 / 384) and sqrt(1 / (6 * 384)). Then
//   (a) the squared distance to a sub-topic neighbour (2 |e|^2 = 0.33 before normalising) is a quarter of
//       that to another member of the topic (2 |s|^2 + 2 |e|^2 = 1.33): the neighbours stand out;
//   (b) the topic centre carries 60% of every vector's squared norm, and members of different topics are
//       2.5 times farther (squared: 2 + 2 |s|^2 + 2 |e|^2 = 3.33) than members of one topic: still
//       clustered by topic.
constexpr float kSubTopicSigma = 0.036084392f;  // sqrt(0.5 / 384)
constexpr float kDocumentSigma = 0.020833333f;  // sqrt(1 / (6 * 384))
constexpr std::size_t kPerSubTopic = 10;

// Unit vectors of one set. Queries come from the same distribution and are not stored.
struct Data {
  Shape shape;
  std::vector<std::vector<float>> centres;  // clusters, or topics
  std::vector<std::vector<float>> sub_topics;  // two-level: centre of topic (j mod 1000) plus offset j
  std::mt19937 rng;
  Data(Shape shape, unsigned seed, std::size_t n) : shape(shape), rng(seed) {
    for (std::size_t c = 0; c < kClusters; ++c) centres.push_back(unit(noise(1.0f)));
    if (shape == Shape::two_level) {
      const std::size_t count = std::max<std::size_t>(1, n / kPerSubTopic);
      for (std::size_t j = 0; j < count; ++j) {
        auto v = noise(kSubTopicSigma);
        for (std::size_t i = 0; i < kDim; ++i) v[i] += centres[j % kClusters][i];
        sub_topics.push_back(std::move(v));
      }
    }
  }
  std::vector<float> noise(float sigma) {
    std::normal_distribution<float> g(0, sigma);
    std::vector<float> v(kDim);
    for (float& x : v) x = g(rng);
    return v;
  }
  static std::vector<float> unit(std::vector<float> v) {
    double s = 0;
    for (float x : v) s += double(x) * x;
    for (float& x : v) x = static_cast<float>(x / std::sqrt(s));
    return v;
  }
  std::vector<float> next() {
    if (shape == Shape::two_level) {
      std::uniform_int_distribution<std::size_t> pick(0, sub_topics.size() - 1);
      const auto& c = sub_topics[pick(rng)];
      auto v = noise(kDocumentSigma);
      for (std::size_t i = 0; i < kDim; ++i) v[i] += c[i];
      return unit(std::move(v));
    }
    std::uniform_int_distribution<std::size_t> pick(0, kClusters - 1);
    const auto& c = centres[pick(rng)];
    auto v = noise(0.05f);  // about 0.98 of the norm from the centre, the rest noise
    for (std::size_t i = 0; i < kDim; ++i) v[i] += c[i];
    return unit(std::move(v));
  }
};

float l2(const float* a, const float* b) {
  float d = 0;
  for (std::size_t i = 0; i < kDim; ++i) d += (a[i] - b[i]) * (a[i] - b[i]);
  return d;
}

double recall(const std::vector<std::int64_t>& got, const std::vector<std::int64_t>& truth) {
  std::set<std::int64_t> t(truth.begin(), truth.end());
  std::size_t hit = 0;
  for (std::size_t i = 0; i < got.size() && i < kTop; ++i) hit += t.count(got[i]);
  return static_cast<double>(hit) / static_cast<double>(truth.size());
}

// Heap bytes in use by this process (every arena, and the blocks malloc maps on their own). Not the
// resident size: after the database was built in the same run, the load reuses memory the allocator
// already holds, and the resident size hardly moves.
double heap_bytes_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

bool faiss_at(std::size_t n) {
  const char* env = std::getenv("ZEMBRA_BENCH_ANN_FAISS_SIZES");
  if (!env) return !bench::smoke();
  std::stringstream list(env);
  for (std::string item; std::getline(list, item, ',');)
    if (item == std::to_string(n)) return true;
  return false;
}

struct Figures {
  double exact_ms = 0, ivf_ms = 0, candidate_ms = 0, ivf_recall = 0, train_s = -1;
  double load_s = 0, load_mb = 0;
  double wide_recall = 0;  // the best 1000 candidates re-ranked exactly (what 50 x fetch_k would give)
  double faiss_ms = -1, faiss_recall = -1, faiss_train_s = -1;
  std::size_t faiss_nprobe = 0, nlist = 0;
  double faiss_same_ms = -1, faiss_same_recall = -1;  // at our probe count: the same cells scanned
};

Figures run(Shape shape, std::size_t n) {
  Figures f;
  Data data(shape, shape == Shape::isotropic ? 17 : 23, n);
  std::vector<float> all(n * kDim);  // chunk id i+1 is row i
  for (std::size_t i = 0; i < n; ++i) {
    auto v = data.next();
    std::memcpy(&all[i * kDim], v.data(), kDim * 4);
  }
  std::vector<std::vector<float>> queries;
  for (std::size_t q = 0; q < kQueries; ++q) queries.push_back(data.next());

  const std::string name = shape == Shape::isotropic ? "ann-" + std::to_string(n) + "-s17-c1000-v1"
                                                     : "ann-" + std::to_string(n) + "-s23-t1000-sub10-v1";
  auto cached = bench::open_cached_db(name, [&](db::DbPool& pool) {
    auto conn = pool.acquire();
    if (!conn || !(*conn)->exec("BEGIN")) return false;
    auto doc = (*conn)->prepare("INSERT INTO documents (source_path, filename) VALUES (?1, 'f.txt')");
    auto chunk = (*conn)->prepare("INSERT INTO document_chunks (id, doc_id, content, chunk_index) VALUES (?1, ?2, ?3, ?4)");
    auto vec = (*conn)->prepare("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)");
    if (!doc || !chunk || !vec) return false;
    const std::size_t docs = (n + 99) / 100;
    for (std::size_t d = 0; d < docs; ++d) {
      if (!doc->bind_all({"/bench/" + std::to_string(d)}) || !doc->run()) return false;
      doc->reset();
    }
    for (std::size_t i = 0; i < n; ++i) {
      const auto id = static_cast<std::int64_t>(i + 1);
      if (!chunk->bind_all({id, static_cast<std::int64_t>(i / 100 + 1), "chunk " + std::to_string(id),
                            static_cast<std::int64_t>(i % 100)}) ||
          !chunk->run())
        return false;
      chunk->reset();
      db::Blob blob(kDim * 4);
      std::memcpy(blob.data(), &all[i * kDim], blob.size());
      if (!vec->bind_all({id, std::move(blob)}) || !vec->run()) return false;
      vec->reset();
    }
    if (!(*conn)->exec("COMMIT")) return false;
    const auto t0 = Clock::now();
    auto trained = ivf::retrain_index(pool, {.min_chunks = static_cast<std::int64_t>(std::min<std::size_t>(n, 100'000))});
    const double s = seconds_since(t0);
    if (!trained || !*trained) return false;
    std::printf("%s in %.1f s\n", (*trained)->c_str(), s);
    return static_cast<bool>(ivf::save_config_value(pool, "bench_training_seconds", std::to_string(s)));
  });
  db::DbPool pool = cached.pool;
  if (auto s = pool.query_value("SELECT value FROM config WHERE key = 'bench_training_seconds'"); s && *s)
    f.train_s = std::stod((*s)->as_text());
  const auto model = ivf::index_model(pool);
  if (!model->codebook || !model->centroids) {
    std::fprintf(stderr, "no trained index in %s\n", name.c_str());
    std::exit(1);
  }
  f.nlist = model->centroids->size();

  // The exact top 10 of every query, in memory.
  std::vector<std::vector<std::int64_t>> truth;
  for (const auto& q : queries) {
    std::vector<std::pair<float, std::int64_t>> d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = {l2(q.data(), &all[i * kDim]), static_cast<std::int64_t>(i + 1)};
    std::partial_sort(d.begin(), d.begin() + kTop, d.end());
    std::vector<std::int64_t> t;
    for (std::size_t i = 0; i < kTop; ++i) t.push_back(d[i].second);
    truth.push_back(std::move(t));
  }

  {  // loads the codes and vectors into memory
    const double before = heap_bytes_in_use();
    auto t = Clock::now();
    (void)db::approximate_vector_search(pool, queries[0], kFetch);
    f.load_s = seconds_since(t);
    f.load_mb = (heap_bytes_in_use() - before) / 1e6;
  }
  (void)db::exact_vector_search(pool, queries[0], kTop);           // warms the page cache
  // The exact road reads every vector per query: timed on the first 20 queries only.
  auto t0 = Clock::now();
  for (std::size_t qi = 0; qi < kExactQueries; ++qi) (void)db::exact_vector_search(pool, queries[qi], kTop);
  f.exact_ms = 1000 * seconds_since(t0) / kExactQueries;

  t0 = Clock::now();
  double r = 0;
  for (std::size_t qi = 0; qi < kQueries; ++qi) {
    auto hits = db::approximate_vector_search(pool, queries[qi], kFetch);
    std::vector<std::int64_t> got;
    if (hits)
      for (const auto& h : *hits) got.push_back(h.chunk_id);
    r += recall(got, truth[qi]);
  }
  f.ivf_ms = 1000 * seconds_since(t0) / kQueries;
  f.ivf_recall = r / kQueries;

  auto codes = ivf::code_index(pool);
  t0 = Clock::now();
  for (const auto& q : queries)
    (void)ivf::scan_codes(**codes, db::probed_cells(*model->centroids, q, &*model->cells), q, *model->codebook,
                          static_cast<std::size_t>(10 * kFetch), &*model->encoder);
  f.candidate_ms = 1000 * seconds_since(t0) / kQueries;
  // Where the recall is lost: the same candidate search with five times the candidates, re-ranked
  // exactly (in this benchmark's own memory).
  for (std::size_t qi = 0; qi < kQueries; ++qi) {
    const auto& q = queries[qi];
    auto cands = ivf::scan_codes(**codes, db::probed_cells(*model->centroids, q), q, *model->codebook, 1000);
    std::vector<std::pair<float, std::int64_t>> d;
    for (const auto& c : cands) d.emplace_back(l2(q.data(), &all[static_cast<std::size_t>(c.chunk_id - 1) * kDim]), c.chunk_id);
    std::sort(d.begin(), d.end());
    std::vector<std::int64_t> got;
    for (std::size_t i = 0; i < d.size() && i < kTop; ++i) got.push_back(d[i].second);
    f.wide_recall += recall(got, truth[qi]) / kQueries;
  }

#ifdef ZEMBRA_HAVE_FAISS
  if (!faiss_at(n)) {
    pool.close();
    return f;
  }
  // Training on every core, searching on one thread as ours does.
  omp_set_num_threads(8);
  // Trained once and kept beside the database (with its training time).
  const auto faiss_file = platform::paths::exe_dir() / "bench-cache" / name / "faiss-ivfpq.index";
  const auto faiss_time = platform::paths::exe_dir() / "bench-cache" / name / "faiss-training-seconds";
  std::unique_ptr<faiss::IndexIVFPQ> owned;
  if (std::filesystem::exists(faiss_time)) {
    owned.reset(dynamic_cast<faiss::IndexIVFPQ*>(faiss::read_index(faiss_file.c_str())));
    std::ifstream(faiss_time) >> f.faiss_train_s;
  } else {
    auto* quantiser = new faiss::IndexFlatL2(kDim);
    owned = std::make_unique<faiss::IndexIVFPQ>(quantiser, kDim, f.nlist, 16, 8);
    owned->own_fields = true;
    t0 = Clock::now();
    owned->train(static_cast<faiss::Index::idx_t>(n), all.data());
    f.faiss_train_s = seconds_since(t0);
    owned->add(static_cast<faiss::Index::idx_t>(n), all.data());
    faiss::write_index(owned.get(), faiss_file.c_str());
    std::ofstream(faiss_time) << f.faiss_train_s << "\n";
  }
  faiss::IndexIVFPQ& index = *owned;
  omp_set_num_threads(1);
  const std::size_t ours = db::probe_count(f.nlist);
  std::vector<std::size_t> probes = {ours};
  for (std::size_t p = 1; p <= f.nlist; p = p < 8 ? p + 1 : p * 3 / 2) probes.push_back(p);
  for (std::size_t nprobe : probes) {
    index.nprobe = nprobe;
    std::vector<float> dist(kTop);
    std::vector<faiss::Index::idx_t> labels(kTop);
    double fr = 0;
    t0 = Clock::now();
    for (std::size_t qi = 0; qi < kQueries; ++qi) {
      index.search(1, queries[qi].data(), kTop, dist.data(), labels.data());
      std::vector<std::int64_t> got;
      for (auto l : labels) got.push_back(l + 1);
      fr += recall(got, truth[qi]);
    }
    if (f.faiss_same_ms < 0) {
      f.faiss_same_ms = 1000 * seconds_since(t0) / kQueries;
      f.faiss_same_recall = fr / kQueries;
      continue;
    }
    f.faiss_ms = 1000 * seconds_since(t0) / kQueries;
    f.faiss_recall = fr / kQueries;
    f.faiss_nprobe = nprobe;
    if (f.faiss_recall >= f.ivf_recall) break;
  }
#endif
  pool.close();
  return f;
}

bool shape_wanted(Shape shape) {
  const char* env = std::getenv("ZEMBRA_BENCH_ANN_SETS");
  if (!env || !*env) return true;
  return std::string(env) == (shape == Shape::isotropic ? "isotropic" : "two-level");
}

}  // namespace

int main(int, char** argv) {
#ifdef ZEMBRA_HAVE_FAISS
  // FAISS's OpenMP threads and OpenBLAS's own threads both wait for work by spinning: nested, on a busy
  // machine, its training then spends nine tenths of its time waiting (168 s instead of 12 s at 20,000).
  // Both libraries read these settings when they load, so the program starts again with them.
  if (!std::getenv("OMP_WAIT_POLICY") || !std::getenv("OPENBLAS_NUM_THREADS")) {
    setenv("OMP_WAIT_POLICY", "passive", 0);
    setenv("OPENBLAS_NUM_THREADS", "1", 0);
    execv("/proc/self/exe", argv);
  }
#endif
  std::vector<std::size_t> sizes;
  const char* env = std::getenv("ZEMBRA_BENCH_ANN_SIZES");
  std::stringstream list(env ? env : bench::sized<const char*>("100000", "3000"));
  for (std::string item; std::getline(list, item, ',');)
    if (!item.empty()) sizes.push_back(std::stoul(item));
  struct Done {
    Shape shape;
    std::size_t n;
    Figures f;
  };
  std::vector<Done> results;
  for (std::size_t n : sizes)
    for (Shape shape : {Shape::isotropic, Shape::two_level}) {
      if (!shape_wanted(shape)) continue;
      const Figures f = run(shape, n);
      results.push_back({shape, n, f});
      std::printf("%s, n %zu: nlist %zu, probes %zu, training %.1f s%s\n", shape_name(shape), n, f.nlist,
                  db::probe_count(f.nlist), f.train_s, f.train_s < 0 ? " (not recorded)" : "");
      std::printf("  exact road (vec0 k-nearest, k 10):        %8.3f ms/query\n", f.exact_ms);
      std::printf("  IVF road (cells, codes, exact re-rank):   %8.3f ms/query, recall@10 %.3f\n", f.ivf_ms, f.ivf_recall);
      std::printf("  our candidate search (cells + code scan): %8.3f ms/query\n", f.candidate_ms);
      std::printf("  recall@10 with the best 1000 candidates re-ranked in place of 200: %.3f\n", f.wide_recall);
      std::printf("  loading the index into memory: %.1f s, %.0f MB of heap (%.0f bytes per chunk)\n", f.load_s,
                  f.load_mb, f.load_mb * 1e6 / static_cast<double>(n));
      if (f.faiss_ms >= 0) {
        std::printf("  FAISS IndexIVFPQ, 1 thread, our nprobe %zu: %8.3f ms/query, recall@10 %.3f\n",
                    db::probe_count(f.nlist), f.faiss_same_ms, f.faiss_same_recall);
        std::printf("  FAISS IndexIVFPQ, 1 thread, nprobe %zu%s: %8.3f ms/query, recall@10 %.3f; training %.1f s\n",
                    f.faiss_nprobe, f.faiss_recall >= f.ivf_recall ? " (recall reaches ours)" : " (never reaches ours)",
                    f.faiss_ms, f.faiss_recall, f.faiss_train_s);
      } else {
        std::printf("  FAISS: not run at this size (not built in, or left out by ZEMBRA_BENCH_ANN_FAISS_SIZES)\n");
      }
      std::fflush(stdout);
    }
  for (const auto& [shape, n, f] : results) {
    std::printf("ratio %s n %zu: exact road / IVF road time (target >= 10 with recall@10 >= 0.9, recall %.3f): %.2f\n",
                shape_name(shape), n, f.ivf_recall, f.exact_ms / f.ivf_ms);
    if (f.faiss_ms >= 0) {
      std::printf("ratio %s n %zu: our candidate search / FAISS at our nprobe (same cells): %.2f\n", shape_name(shape), n,
                  f.candidate_ms / f.faiss_same_ms);
      std::printf("ratio %s n %zu: our candidate search / FAISS at nprobe %zu (target <= 1.5): %.2f\n", shape_name(shape),
                  n, f.faiss_nprobe, f.candidate_ms / f.faiss_ms);
    }
  }
  return 0;
}
