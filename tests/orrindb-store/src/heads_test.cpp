// Heads and current values through every writer that moves them: ordinary
// adds, supersessions (same key, another key, no triple, out of a fork),
// forgets, and the head retirement on its own. Forks are made the only way
// there is before bundles: with the sqlite3 command on the closed file.
#include <fmt/format.h>

#include <map>

#include "orrindb-core/fact.h"
#include "orrindb-core/observation.h"
#include "orrindb-store/src/heads.h"
#include "tests/orrindb-store/src/read_test_util.h"

namespace {

using namespace store_test;
using orrindb_core::Fact;
using orrindb_core::Hash;

TEST(StoreHeads, NewestFirstIsCreatedAtThenHashBytes) {
  using V = std::vector<uint8_t>;
  struct Case {
    int64_t at;
    V hash;
    int64_t other_at;
    V other_hash;
    bool newer;
  };
  // The rows set the two fields against each other. In the first, hash 00 would lose to ff, yet
  // 200 beats 100. In the second, -1 read as unsigned would beat 0. In the third, 80 read as a
  // signed char would be less than 7f. The last shows that the order is strict: a head is not
  // newer than its equal.
  for (const Case& c : {
           Case{200, {0x00}, 100, {0xff}, true},    // created_at first
           Case{-1, {0xff}, 0, {0x00}, false},      // signed comparison
           Case{5, {0x80}, 5, {0x7f, 0xff}, true},  // then bytes, unsigned
           Case{5, {0x01, 0x00}, 5, {0x01}, true},  // a proper prefix is smaller
           Case{5, {0x01}, 5, {0x01}, false},       // equal: not newer
       })
    EXPECT_EQ(orrindb_store::head_is_newer(c.at, c.hash, c.other_at, c.other_hash), c.newer)
        << c.at << " vs " << c.other_at;
}

// One step of a scripted life. Grains are named by upper-case letters; a
// fact named N is (shared, subject, "likes", lower-case N).
struct Step {
  // Retire calls the head retirement alone, without the add or forget that would go with it;
  // Doctor runs its SQL straight on the file to set up states the writers do not produce here.
  enum class Op { Add, Supersede, Forget, Fork, Retire, Doctor } op;
  std::string name;     // the grain added or acted on; the SQL of a Doctor step
  std::string next;     // Supersede: the new grain's name
  std::string subject;  // Add, Supersede: empty for an observation (no triple)
  int64_t at = 0;       // created_at
};
Step add(std::string n, std::string subject, int64_t at) { return {Step::Op::Add, std::move(n), {}, std::move(subject), at}; }
Step sup(std::string old, std::string n, std::string subject, int64_t at) {
  return {Step::Op::Supersede, std::move(old), std::move(n), std::move(subject), at};
}
Step forget(std::string n) { return {Step::Op::Forget, std::move(n), {}, {}, 0}; }
// Makes the grain a head again beside the others: a contradiction fork.
Step fork(std::string n) { return {Step::Op::Fork, std::move(n), {}, {}, 0}; }
Step retire(std::string n) { return {Step::Op::Retire, std::move(n), {}, {}, 0}; }
Step doctor(std::string sql) { return {Step::Op::Doctor, std::move(sql), {}, {}, 0}; }

// Plays steps against one memory and remembers each grain under its letter. One map leads from
// letter to hash, so that later steps can name a grain; the other leads from hex back to letter,
// so that state() can be compared with a readable text. A superseded or forgotten grain keeps its
// entry, because later steps may still act on it.
class Life {
 public:
  // The assertions here return from run alone, so the caller has to look for a fatal failure
  // before it plays the next step.
  void run(const Step& st) {
    switch (st.op) {
      case Step::Op::Add: name(grain(st), st.name); break;
      case Step::Op::Supersede: {
        // An empty subject makes the successor an observation, which has no triple and so no key
        // of its own to take over.
        auto h = st.subject.empty() ? m_->supersede(at(st.name), observation(st))
                                    : m_->supersede(at(st.name), fact(st));
        ASSERT_TRUE(h) << h.error().to_string();
        name(*h, st.next);
        break;
      }
      case Step::Op::Forget: ASSERT_TRUE(m_->forget(at(st.name))); break;
      case Step::Op::Fork:
        // Copies the grain's own row into heads and leaves entity_latest alone. After add A, add
        // B, fork A, both are heads while the current value is still B's.
        m_.doctor(fmt::format("INSERT INTO heads SELECT ns, s, p, seq, hash, created_at FROM grains WHERE hash = x'{}';",
                              at(st.name).to_string()));
        break;
      case Step::Op::Retire: {
        // The key is read from the grain's row, not from heads, so a grain that is no head can be
        // retired as well; several cases depend on that.
        auto rows = m_->query_all("SELECT seq, ns, s, p FROM grains WHERE hash = ?1",
                                  std::tuple(orrindb_store::hash_value(at(st.name))));
        ASSERT_TRUE(rows && rows->size() == 1);
        const auto key = orrindb_store::head_key(rows->front());
        ASSERT_TRUE(m_->write_transaction([&] { return orrindb_store::retire_head(*m_, key); }));
        break;
      }
      case Step::Op::Doctor: m_.doctor(st.name); break;
    }
  }

  // "heads ada:B ada:A | latest ada=B:b | live A B | cur A B": the heads of
  // each subject newest first, the current values with their objects, the
  // live grains and those whose triple is current, in seq order.
  std::string state() {
    // The text is built in four parts from the tables themselves, not through the store's own head
    // reads.
    std::string out;
    // The label is written even when the query gives no rows, so an empty store reads "heads |
    // latest | live | cur" and not an empty text. The separator is left out before the first part
    // only.
    auto part = [&](const char* label, const std::string& sql) {
      out += out.empty() ? label : std::string(" | ") + label;
      for (auto& r : column0(*m_, sql)) out += " " + r;
    };
    // A template that turns a term id column into its text. It is filled in at run time, hence
    // fmt::runtime: fmt checks plain format strings at compile time and this one is a std::string.
    const std::string term = "(SELECT term FROM terms WHERE id = {})";
    // This ORDER BY is the ranking that head_is_newer has to match: larger created_at first, then
    // larger hash bytes. The hash is printed in lower case so that it equals the hex kept in
    // names_.
    part("heads", fmt::format("SELECT {} || ':' || lower(hex(hash)) FROM heads ORDER BY {}, created_at DESC, hash DESC",
                              fmt::format(fmt::runtime(term), "s"), fmt::format(fmt::runtime(term), "s")));
    part("latest", fmt::format("SELECT {} || '=' || lower(hex(hash)) || ':' || {} FROM entity_latest ORDER BY 1",
                               fmt::format(fmt::runtime(term), "s"), fmt::format(fmt::runtime(term), "o")));
    part("live", "SELECT lower(hex(hash)) FROM grains WHERE svt IS NULL ORDER BY seq");
    // An observation has no row in triples, so it shows up under live but not here.
    part("cur", "SELECT lower(hex(hash)) FROM triples JOIN grains USING (seq) WHERE cur = 1 ORDER BY seq");
    // Puts the letters back in place of the hashes. The search starts over after each replacement
    // and comes to an end because a letter cannot contain the hex it replaces.
    for (const auto& [hex, n] : names_)
      for (size_t at = out.find(hex); at != std::string::npos; at = out.find(hex)) out.replace(at, hex.size(), n);
    return out;
  }

  // Throws std::out_of_range for a name that no step has recorded yet.
  Hash at(const std::string& n) { return hashes_.at(n); }

 private:
  read_test::Memory m_;
  std::map<std::string, Hash> hashes_;
  std::map<std::string, std::string> names_;  // hex -> name

  void name(const Hash& h, const std::string& n) {
    hashes_[n] = h;
    names_[h.to_string()] = n;
  }
  static Fact fact(const Step& st) {
    // The object is the new grain's letter in lower case, so grain B carries "b" and a current
    // value of B reads "B:b". A value left over from another grain would show as a mismatch such
    // as "B:a".
    std::string o = st.op == Step::Op::Supersede ? st.next : st.name;
    // tolower is undefined for negative values, hence the cast to unsigned char first.
    for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Fact f(st.subject, "likes", o);
    f.common.created_at = st.at;
    return f;
  }
  static orrindb_core::Observation observation(const Step& st) {
    // The name in the observer keeps two observations of one script apart.
    orrindb_core::Observation ob("observer-" + (st.op == Step::Op::Supersede ? st.next : st.name), "agent");
    ob.common.created_at = st.at;
    return ob;
  }
  Hash grain(const Step& st) {
    if (st.subject.empty()) return m_.add(observation(st));
    return m_.add(fact(st));
  }
};

TEST(StoreHeads, EveryWriterKeepsHeadsAndCurrentValues) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string state;
  };
  // Two cases traced. Add A at 100 and B at 200, fork A: heads A and B, value b. B's successor C
  // has subject bob, so ada keeps A as its one head and the value goes back to a; B is no longer
  // live. In the case with 'late', B's created_at is text, which SQLite sorts above every integer,
  // so B ranks before A at 100. Retiring X, which is no head, then rewrites the value from that
  // ranking, and it stays B's.
  const std::vector<Case> cases = {
      {"an add replaces every head and becomes current, older or not",
       {add("A", "ada", 200), add("B", "ada", 300), fork("A"), add("C", "ada", 100)},
       "heads ada:C | latest ada=C:c | live A B C | cur A B C"},
      {"the add after a fork of three leaves one head; the others stay live",
       {add("A", "ada", 100), add("B", "ada", 200), add("C", "ada", 300), fork("A"), fork("B"), add("D", "ada", 50)},
       "heads ada:D | latest ada=D:d | live A B C D | cur A B C D"},
      {"a supersession within its key moves head and current value",
       {add("A", "ada", 100), sup("A", "B", "ada", 50)},
       "heads ada:B | latest ada=B:b | live B | cur B"},
      {"superseding one head of a fork collapses it; the other stays live",
       {add("A", "ada", 100), add("B", "ada", 200), fork("A"), sup("A", "C", "ada", 300)},
       "heads ada:C | latest ada=C:c | live B C | cur B C"},
      {"a successor with another subject hands the old key to the remaining head",
       {add("A", "ada", 100), add("B", "ada", 200), fork("A"), sup("B", "C", "bob", 300)},
       "heads ada:A bob:C | latest ada=A:a bob=C:c | live A C | cur A C"},
      {"a successor with another subject leaves the old key without head or value",
       {add("A", "ada", 100), sup("A", "C", "bob", 300)},
       "heads bob:C | latest bob=C:c | live C | cur C"},
      {"a successor without a triple hands the key to the remaining head",
       {add("A", "ada", 100), add("B", "ada", 200), fork("A"), sup("B", "O", "", 300)},
       "heads ada:A | latest ada=A:a | live A O | cur A"},
      {"a successor without a triple of the only head leaves nothing",
       {add("A", "ada", 100), sup("A", "O", "", 300)},
       "heads | latest | live O | cur"},
      {"forgetting the current value hands it to the newest remaining head",
       {add("A", "ada", 100), add("B", "ada", 300), add("C", "ada", 200), fork("A"), fork("B"), forget("C")},
       "heads ada:B ada:A | latest ada=B:b | live A B | cur A B"},
      {"forgetting an older head leaves the current value",
       {add("A", "ada", 100), add("B", "ada", 200), fork("A"), forget("A")},
       "heads ada:B | latest ada=B:b | live B | cur B"},
      {"forgetting the only head leaves neither head nor value",
       {add("A", "ada", 100), forget("A")},
       "heads | latest | live | cur"},
      {"forgetting a superseded grain changes no head",
       {add("A", "ada", 100), sup("A", "B", "ada", 200), forget("A")},
       "heads ada:B | latest ada=B:b | live B | cur B"},
      {"forgetting the successor leaves its predecessor superseded, not a head",
       {add("A", "ada", 100), sup("A", "B", "ada", 200), forget("B")},
       "heads | latest | live | cur"},
      {"at equal created_at the larger hash bytes are newer",
       {add("X", "ada", 100), add("Y", "ada", 100), add("Z", "ada", 200), fork("X"), fork("Y"), forget("Z")},
       "heads ada:Y ada:X | latest ada=Y:y | live X Y | cur X Y"},
      {"retiring a seq that is no head deletes nothing and rewrites the value",
       {add("A", "ada", 100), add("B", "ada", 200),
        doctor("UPDATE entity_latest SET o = (SELECT id FROM terms WHERE term = 'ada');"), retire("A")},
       "heads ada:B | latest ada=B:b | live A B | cur A B"},
      {"a head whose created_at is no integer is ranked as the SQL order ranks it",
       {add("X", "ada", 50), add("A", "ada", 100), add("B", "ada", 200), fork("A"),
        doctor("UPDATE heads SET created_at = 'late' WHERE created_at = 200;"), retire("X")},
       "heads ada:B ada:A | latest ada=B:b | live X A B | cur X A B"},
      {"a current value that is no head stays when no head is left",
       {add("B", "ada", 100), add("X", "ada", 200), doctor("DELETE FROM heads;"), retire("B")},
       "heads | latest ada=X:x | live B X | cur B X"},
      {"retiring a grain without a triple touches no key",
       {add("A", "ada", 100), add("O", "", 100), retire("O")},
       "heads ada:A | latest ada=A:a | live A O | cur A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new memory for each case, so seqs, heads and letters start afresh.
    Life life;
    for (const Step& st : c.steps) {
      life.run(st);
      // Playing on after a failed step could ask for a letter that was not recorded, and at()
      // would throw and hide the first failure.
      if (testing::Test::HasFatalFailure()) return;
    }
    EXPECT_EQ(life.state(), c.state);
    // The one case whose heads tie on created_at: X and Y are both at 100, so "ada:Y ada:X" rests
    // on their hashes alone. If the facts were built differently the hashes could swap places;
    // this check tells that apart from an error in the ranking.
    if (std::string_view(c.what).starts_with("at equal")) {
      // The case's premise: Y's hash is the larger.
      const auto x = life.at("X").bytes(), y = life.at("Y").bytes();
      EXPECT_TRUE(std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end()));
    }
  }
}

}  // namespace
