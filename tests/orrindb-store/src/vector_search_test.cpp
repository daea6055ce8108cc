// Installing a backend (the file's model stamp and the warnings of a later
// one), the embeddings rows of the write road, and the two vector searches.
#include <gtest/gtest.h>

#include <cmath>

#include "orrindb-core/fact.h"
#include "orrindb-core/observation.h"
#include "tests/orrindb-store/src/embed_test_util.h"
#include "tests/orrindb-store/src/read_test_util.h"

namespace {

using embed_test::vec_embed;
using orrindb_core::Hash;
using read_test::Memory;

// Each case starts a fresh file that its first backend stamps mini@3, then installs a second
// backend over it. other@4 differs in both name and dimension and gets the mismatch warning alone;
// other@3 differs in name only and gets the milder text; an "unspecified" model gets no warning at
// the same dimension.
TEST(SetEmbedder, StampsTheFileOnceAndWarnsAboutLaterBackends) {
  struct Case {
    std::string model;
    uint64_t dim;
    std::string warning;  // empty: none
  };
  const std::string mismatch = "embedding mismatch: file vectors are mini@3, injected backend is other@4 — vector "
                               "recall may be degraded";
  for (const Case& c : {
           Case{"other", 4, mismatch},
           Case{"other", 3, "embedding model differs: file declares mini, injected other (same dim 3)"},
           Case{"mini", 3, ""},
           Case{"unspecified", 3, ""},
       }) {
    SCOPED_TRACE(c.model + "@" + std::to_string(c.dim));
    Memory m;
    m->set_embedder(vec_embed(3, "mini"));
    EXPECT_EQ(store_test::meta_value(*m, "embedding_model"), "mini");
    EXPECT_EQ(store_test::meta_value(*m, "embedding_dim"), "3");
    EXPECT_TRUE(m->open_warnings().empty());
    // Stored while mini@3 is installed, so that a vector row exists and the check below can show
    // that installing another backend neither rewrites nor drops it.
    m.fact("ns", "a", "b", "c", 1000, "v:1,0,0");

    m->set_embedder(vec_embed(c.dim, c.model));
    // Installed in every case; the stamp and the stored vector stay.
    EXPECT_EQ(m->embedder()->model(), c.model);
    EXPECT_EQ(m->declared_embedding(), (orrindb_store::DeclaredEmbedding{"mini", 3}));
    EXPECT_EQ(store_test::meta_value(*m, "embedding_model"), "mini");
    EXPECT_EQ(store_test::meta_value(*m, "embedding_dim"), "3");
    EXPECT_EQ(store_test::column0(*m, "SELECT vector_extract(vec) FROM embeddings"), std::vector<std::string>{"[1,0,0]"});
    if (c.warning.empty()) {
      EXPECT_TRUE(m->open_warnings().empty());
    } else {
      EXPECT_EQ(m->open_warnings(), std::vector<std::string>{c.warning});
    }
    // The stamp outlives the store.
    m.reopen();
    // The declaration is read back from the file, while the backend lives only as long as the open
    // store and has to be installed again.
    EXPECT_EQ(m->declared_embedding(), (orrindb_store::DeclaredEmbedding{"mini", 3}));
    EXPECT_FALSE(m->has_embedder());
  }

  // A file stamped "unspecified" warns about no model of its dimension.
  Memory m;
  // Both backends have dimension 2, so only the names could cause a warning here.
  m->set_embedder(vec_embed(2, "unspecified"));
  m->set_embedder(vec_embed(2, "named"));
  EXPECT_TRUE(m->open_warnings().empty());
}

TEST(SetEmbedder, EveryGrainWithAProjectedTextGetsItsVectorAlsoWithoutTextIndex) {
  for (bool text_index : {true, false}) {
    SCOPED_TRACE(text_index);
    auto options = orrindb_store::OrrinDbOptions::defaults();
    options.text_index = text_index;
    // A fresh memory for each pass, so the seq numbers expected below start at 1 both times.
    Memory m(options);
    m.fact("ns", "before", "the", "backend", 1000);  // no backend yet: no row
    m->set_embedder(vec_embed(3));
    // The last number is small enough to be printed with an exponent; the expected row wants it
    // back in plain decimals.
    m.fact("ns", "a", "b", "c", 2000, "v:0.25,-2,0.0000001");
    m.fact("ns", "a", "b", "d", 3000);  // the fallback vector
    orrindb_core::Observation bare("agent", "llm");  // no projected text: no row
    m.add(bare);
    // Seq 1 (added before the backend) and the bare observation leave no row, so only seqs 2 and 3
    // are listed.
    EXPECT_EQ(store_test::rows_text(*m, "SELECT seq, vector_extract(vec), typeof(vec) FROM embeddings ORDER BY seq"),
              (std::vector<std::string>{"2|[0.25,-2,0.0000001]|blob", "3|[1,1,1]|blob"}));
    // A backend that fails fails the add: no grain row of any kind (the
    // terms interned before it stay, as after any failed add).
    auto rows_of_grains = [&] {
      auto dump = store_test::table_dump(*m);
      // Each dumped row begins with its table's name, so the two tables that may keep new words
      // are left out by prefix.
      std::erase_if(dump, [](const std::string& r) { return r.starts_with("terms:") || r.starts_with("fts_vocab:"); });
      return dump;
    };
    const auto before = rows_of_grains();
    orrindb_core::Fact f("x", "y", "z");
    // The embedding text is what the backend is given for this grain, and the test backend refuses
    // the word "fail".
    f.common.embedding_text = "fail";
    auto r = m->add(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "VAL-E001: validation error: backend refused");
    EXPECT_EQ(rows_of_grains(), before);
  }
}

// Runs the search in "ns" and turns each hash into the name the test gave it. A hash missing from
// names makes at() throw, so a grain the test did not expect cannot slip through. A failed search
// is recorded as a test failure and gives an empty list.
std::vector<std::pair<std::string, float>> nearest(Memory& m, std::optional<std::string_view> subject,
                                                   std::optional<std::string_view> relation, std::string_view text,
                                                   uint64_t k, const std::map<std::string, std::string>& names) {
  auto r = m->nearest_semantic("ns", subject, relation, text, k);
  EXPECT_TRUE(r) << r.error().to_string();
  std::vector<std::pair<std::string, float>> out;
  if (r)
    for (const auto& [h, sim] : *r) out.emplace_back(names.at(h.to_string()), sim);
  return out;
}

TEST(VectorSearch, NearestLiveGrainsWithTheirSimilarity) {
  Memory m;
  m->set_embedder(vec_embed(2));
  // A backend is installed but no vector is stored: the answer is an empty list, not an error.
  auto no_rows = m->nearest_semantic("ns", std::nullopt, std::nullopt, "v:1,0", 5);
  ASSERT_TRUE(no_rows);
  EXPECT_TRUE(no_rows->empty());

  std::map<std::string, std::string> names;
  // The name doubles as the fact's object, which keeps the facts distinct, and is filed under the
  // grain's hash for nearest() to look up.
  auto add = [&](const std::string& name, const std::string& s, const std::string& p, const std::string& vec,
                 const std::string& ns = "ns") {
    Hash h = m.fact(ns, s, p, name, 1000, vec);
    names[h.to_string()] = name;
    return h;
  };
  const Hash same = add("same", "ada", "likes", "v:2,0");  // seq 1
  add("orthogonal", "ada", "knows", "v:0,3");  // seq 2
  add("opposite", "bob", "likes", "v:-1,0");   // seq 3
  add("between", "bob", "knows", "v:1,1");     // seq 4
  // Points exactly along the query, so it would rank among the first if namespaces were ignored.
  // It also takes seq 5, which is why the replacement further down is seq 6.
  add("elsewhere", "ada", "likes", "v:1,0", "other");

  auto all = nearest(m, std::nullopt, std::nullopt, "v:1,0", 10, names);
  ASSERT_EQ(all.size(), 4u);
  // The similarity is the cosine, so length does not count: 2,0 against 1,0 gives 1, and 1,1 gives
  // 1 / sqrt(2), about 0.707, which is sqrt(0.5).
  const std::vector<std::pair<std::string, float>> want = {
      {"same", 1.0f}, {"between", std::sqrt(0.5f)}, {"orthogonal", 0.0f}, {"opposite", -1.0f}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(all[i].first, want[i].first);
    EXPECT_NEAR(all[i].second, want[i].second, 1e-6);
  }
  auto seqs = m->search_vector("ns", "v:1,0", 10);
  ASSERT_TRUE(seqs);
  EXPECT_EQ(*seqs, (std::vector<int64_t>{1, 4, 2, 3}));
  // k cuts the list after ordering, keeping the nearest two rather than the first two stored.
  EXPECT_EQ(*m->search_vector("ns", "v:1,0", 2), (std::vector<int64_t>{1, 4}));

  // Filters: subject; subject and relation; a known relation alone filters
  // nothing; unknown texts give nothing; k 0 gives nothing.
  auto names_of = [](const auto& v) {
    std::vector<std::string> out;
    for (const auto& [n, s] : v) out.push_back(n);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names_of(nearest(m, "ada", std::nullopt, "v:1,0", 10, names)), (V{"same", "orthogonal"}));
  EXPECT_EQ(names_of(nearest(m, "bob", "knows", "v:1,0", 10, names)), (V{"between"}));
  EXPECT_EQ(names_of(nearest(m, std::nullopt, "likes", "v:1,0", 10, names)), names_of(all));
  // Although a known relation alone is ignored, one the store has never seen still empties the
  // result.
  EXPECT_TRUE(nearest(m, std::nullopt, "hates", "v:1,0", 10, names).empty());
  EXPECT_TRUE(nearest(m, "nobody", std::nullopt, "v:1,0", 10, names).empty());
  EXPECT_TRUE(nearest(m, std::nullopt, std::nullopt, "v:1,0", 0, names).empty());
  auto unknown_ns = m->nearest_semantic("nowhere", std::nullopt, std::nullopt, "v:1,0", 10);
  ASSERT_TRUE(unknown_ns);
  EXPECT_TRUE(unknown_ns->empty());
  EXPECT_TRUE(m->search_vector("nowhere", "v:1,0", 10)->empty());

  // A superseded grain never comes back, nearest as it is.
  orrindb_core::Fact next("ada", "likes", "replacement");
  next.common.namespace_ = "ns";
  // At a right angle to the query, so the replacement scores 0 and ties with "orthogonal"; the
  // lower seq is expected first.
  next.common.embedding_text = "v:0,-1";
  auto replaced = m->supersede(same, std::move(next));
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  names[replaced->to_string()] = "replacement";
  EXPECT_EQ(names_of(nearest(m, std::nullopt, std::nullopt, "v:1,0", 10, names)),
            (V{"between", "orthogonal", "replacement", "opposite"}));
  EXPECT_EQ(*m->search_vector("ns", "v:1,0", 10), (std::vector<int64_t>{4, 2, 6, 3}));
}

// Without a backend the two searches part ways: nearest_semantic reports an error, while
// search_vector succeeds with an empty list, even once a fact is stored.
TEST(VectorSearch, WithoutABackendOrWithTheWrongDimension) {
  Memory m;
  auto none = m->nearest_semantic("ns", std::nullopt, std::nullopt, "text", 5);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "VAL-E001: validation error: novelty check requires an embedder (e.g. --embed-cmd); none installed");
  m.fact("ns", "a", "b", "c", 1000);
  EXPECT_TRUE(m->search_vector("ns", "text", 5)->empty());

  m->set_embedder(vec_embed(3));
  // Leaves a vector of three numbers in the file, which the two-number query further down is
  // compared with.
  m.fact("ns", "a", "b", "d", 2000, "v:1,2,3");
  // The backend's own failure comes back unchanged.
  EXPECT_EQ(m->search_vector("ns", "fail", 5).error().to_string(), "VAL-E001: validation error: backend refused");
  EXPECT_EQ(m->nearest_semantic("ns", std::nullopt, std::nullopt, "fail", 5).error().to_string(),
            "VAL-E001: validation error: backend refused");
  // Stored vectors of another length: the engine refuses the comparison.
  m->set_embedder(vec_embed(2));
  // A length mismatch fails the whole search as a storage error; the row is not skipped.
  const std::string refused =
      "STO-E001: storage error: Conversion error: Vectors must have the same dimensions";
  EXPECT_EQ(m->search_vector("ns", "v:1,0", 5).error().to_string(), refused);
  EXPECT_EQ(m->nearest_semantic("ns", std::nullopt, std::nullopt, "v:1,0", 5).error().to_string(), refused);
}

}  // namespace
