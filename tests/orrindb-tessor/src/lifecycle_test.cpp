// The recommendation life cycle on real memories, the clock pinned with
// TESSOR_NOW_MS: listing, review, apply, rollback, their refusals, the audit
// chain, cooldowns, and reviewers on several threads.
#include "orrindb-tessor/src/lifecycle.h"

#include <gtest/gtest.h>

#include <thread>

#include "tessor/src/cal.h"
#include "tessor/src/stamp.h"
#include "tests/orrindb-tessor/src/engine_test_util.h"
#include "tests/quarn_core/sqlite_oracle.h"

namespace orrindb_tessor {
namespace {

using namespace engine_test;
using tessor::Proposal;
using tessor::RecStatus;

// Sets only the admin flag. The tests pass it for review, apply and rollback alike, so admin
// covers what the review and apply scopes grant one by one.
constexpr Scopes kAdmin{.admin = true};
// The actor name the engine records as creator of what propose() stores. The self-approval check
// compares against this exact text, so a change here must follow the scripted analyzer's name.
const std::string kCreator = "engine:test.scripted/1";

// Fixture that turns results into text, so one comparison checks both that a call was refused and
// with which code and wording.
class LifecycleTest : public EngineTest {
 protected:
  // Yields "<ok>" on success, so a call that should have been refused shows up as a plain text
  // mismatch.
  std::string fails(const tessor::Result<void>& r) { return r ? "<ok>" : r.error().display(); }
  // For calls that return a flag. The test is on success, not on the flag, so a successful false
  // also gives "<ok>".
  std::string fails(const tessor::Result<bool>& r) { return r ? "<ok>" : r.error().display(); }
  // Keeps the stored order, since the tests compare the whole list: first the recommendation's
  // hash, then the audit entry that came before.
  std::vector<std::string> derived_from(const std::string& audit_hash) {
    std::vector<std::string> out;
    const tessor::JsonMap fields = audit(audit_hash);
    for (const Json& h : fields.at("derived_from")) out.push_back(h.get<std::string>());
    return out;
  }
};

TEST_F(LifecycleTest, ListingByStatusAscendingByHash) {
  // Hashes come back in draft order, so h[1] belongs to grain:b, whereas the listing is ordered by
  // hash. Below, entries are therefore matched by hash and not by position.
  const auto h = propose({draft("grain:a"), draft("grain:b"), draft("grain:c")});
  auto s = state();
  s.status_index[h[1]] = RecStatus::Rejected;
  s.status_index.erase(h[2]);  // missing entries list as pending
  save(s);
  auto all = recommendations(*facade_, std::nullopt);
  ASSERT_TRUE(all) << err(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(), [](const auto& a, const auto& b) { return a.hash < b.hash; }));
  for (const auto& rec : *all) {
    EXPECT_EQ(rec.status, rec.hash == h[1] ? RecStatus::Rejected : RecStatus::Pending) << rec.target_ref;
    EXPECT_EQ(rec.analyzer, "test.scripted/1");
  }
  auto rejected = recommendations(*facade_, RecStatus::Rejected);
  ASSERT_TRUE(rejected && rejected->size() == 1) << err(rejected);
  EXPECT_EQ(rejected->front().hash, h[1]);
  EXPECT_EQ(rejected->front().target_ref, "grain:b");
  EXPECT_TRUE(recommendations(*facade_, RecStatus::Applied)->empty());
}

TEST_F(LifecycleTest, RefusalsComeBeforeAnyChange) {
  const std::string h = propose({draft("grain:a")})[0];
  const std::string zeros(64, '0');
  // Snapshot of the whole state. Comparing it after the refusals catches a stray status, audit
  // head or cooldown left by any of them.
  const auto before = state();
  // Fixes the decision and the time, so each case differs only in actor, scopes, reason or hash.
  auto approve_as = [&](std::string_view actor, Scopes scopes, std::string_view because, const std::string& hash) {
    return review(*facade_, hash, Decision::Approve, actor, scopes, because, kNow);
  };
  EXPECT_EQ(fails(approve_as("ann", {.apply = true}, "ok", h)), "TES-E022 scope denied: review");
  EXPECT_EQ(fails(approve_as("ann", kAdmin, " \t\n ", h)), "TES-E011 invalid proposal: a BECAUSE reason is required");
  // One character over the limit; exactly 500 is accepted further down.
  EXPECT_EQ(fails(approve_as("ann", kAdmin, std::string(501, 'x'), h)),
            "TES-E011 invalid proposal: BECAUSE exceeds 500 chars");
  EXPECT_EQ(fails(approve_as("ann", kAdmin, "ok", zeros)), "TES-E040 recommendation not found: " + zeros);
  EXPECT_EQ(fails(approve_as(kCreator, kAdmin, "ok", h)),
            "TES-E021 self-approval blocked: " + kCreator + " created this recommendation");
  EXPECT_EQ(fails(apply(*facade_, h, "ann", kAdmin, "ok", false, kNow)),
            "TES-E020 illegal lifecycle transition: pending -> applied (approve first)");
  // The recommendation is still pending, which would be refused too, so this also pins that scope
  // is checked before status.
  EXPECT_EQ(fails(apply(*facade_, h, "ann", {.review = true}, "ok", false, kNow)), "TES-E022 scope denied: apply");
  EXPECT_EQ(fails(apply(*facade_, zeros, "ann", kAdmin, "ok", false, kNow)),
            "TES-E040 recommendation not found: " + zeros);
  EXPECT_EQ(fails(rollback(*facade_, h, "ann", kAdmin, "ok", kNow)),
            "TES-E020 illegal lifecycle transition: pending -> rolled_back");
  // Same order for rollback: the missing reason is reported ahead of the illegal transition from
  // pending.
  EXPECT_EQ(fails(rollback(*facade_, h, "ann", kAdmin, "", kNow)),
            "TES-E011 invalid proposal: a BECAUSE reason is required");
  EXPECT_EQ(state(), before);

  // 500 characters with blanks around pass, recorded trimmed.
  const std::string reason(500, 'y');
  // The input is 503 characters long: two blanks, 500 letters and a newline. It passes only if
  // trimming comes before the length check.
  ASSERT_TRUE(approve_as("ann", kAdmin, "  " + reason + "\n", h));
  const auto after = state();
  EXPECT_EQ(after.status_index.at(h), RecStatus::Approved);
  const tessor::JsonMap a = audit(after.audit_heads.at(h));
  EXPECT_EQ(a.at("because"), reason);
  EXPECT_EQ(a.at("actor"), "ann");
  EXPECT_EQ(a.at("observer_type"), "human");
  EXPECT_EQ(a.at("from_status"), "pending");
  EXPECT_EQ(a.at("to_status"), "approved");
  // Each audit entry names the recommendation and the previous head, so following the second hash
  // leads back to the creation entry.
  EXPECT_EQ(derived_from(after.audit_heads.at(h)), (std::vector<std::string>{h, before.audit_heads.at(h)}));
  EXPECT_EQ(fails(approve_as("bob", kAdmin, "ok", h)), "TES-E020 illegal lifecycle transition: approved -> approved");
  EXPECT_EQ(fails(review(*facade_, h, Decision::Reject, "bob", kAdmin, "no", kNow)),
            "TES-E020 illegal lifecycle transition: approved -> rejected");
  EXPECT_TRUE(after.cooldowns.empty());  // approval starts no cooldown
}

TEST_F(LifecycleTest, TheCreatorMayRejectButNotApprove) {
  const std::string h = propose({draft("grain:a")})[0];
  // The refusal must leave the recommendation pending, or the rejection on the next line would be
  // an illegal transition.
  ASSERT_FALSE(review(*facade_, h, Decision::Approve, kCreator, kAdmin, "mine", kNow));
  ASSERT_TRUE(review(*facade_, h, Decision::Reject, kCreator, kAdmin, "mine", kNow));
  EXPECT_EQ(state().status_index.at(h), RecStatus::Rejected);
  EXPECT_EQ(fails(review(*facade_, h, Decision::Reject, kCreator, kAdmin, "again", kNow)),
            "TES-E020 illegal lifecycle transition: rejected -> rejected");
}

TEST_F(LifecycleTest, ApplyAnAddAndRollItBack) {
  const std::string add_line = tessor::cal::add("fact", {{"subject", "ada"}, {"relation", "city"}, {"object", "oslo"},
                                                         {"namespace", "shared"}});
  const std::string h = propose({draft("grain:a", Proposal::cal_text(add_line))})[0];
  // The state holds just the latest audit head per recommendation, so each one is saved before the
  // next step replaces it.
  const std::string created_audit = state().audit_heads.at(h);
  ASSERT_TRUE(review(*facade_, h, Decision::Approve, "ann", {.review = true}, "fine", kNow));
  const std::string approve_audit = state().audit_heads.at(h);
  // One millisecond after the approval, so that applied_at_ms can be told apart from the review
  // time. The returned flag says whether a rollback is possible.
  auto rollbackable = apply(*facade_, h, "ann", {.apply = true}, "go", false, kNow + 1);
  ASSERT_TRUE(rollbackable) << err(rollbackable);
  EXPECT_TRUE(*rollbackable);

  auto s = state();
  EXPECT_EQ(s.status_index.at(h), RecStatus::Applied);
  const tessor::AppliedRecord& rec = s.applied.at(h);
  EXPECT_EQ(rec.applied_at_ms, kNow + 1);
  EXPECT_EQ(rec.target_ref, "grain:a");
  ASSERT_EQ(rec.created_hashes.size(), 1u);
  // A copy, because rec refers into s, and s is assigned anew after the rollback.
  const std::string added = rec.created_hashes[0];
  auto g = grain(*facade_, added);
  ASSERT_TRUE(g && *g);
  EXPECT_EQ((*g)->fields().at("object"), "oslo");
  EXPECT_EQ(derived_from(approve_audit), (std::vector<std::string>{h, created_audit}));
  EXPECT_EQ(derived_from(s.audit_heads.at(h)), (std::vector<std::string>{h, approve_audit}));
  EXPECT_EQ(audit(s.audit_heads.at(h)).at("to_status"), "applied");
  // The approval step runs first, so the error names approved as the refused target and not
  // applied.
  EXPECT_EQ(fails(approve_and_apply(*facade_, h, "ann", kAdmin, "again", false, kNow)),
            "TES-E020 illegal lifecycle transition: applied -> approved");

  ASSERT_TRUE(rollback(*facade_, h, "bob", kAdmin, "undo", kNow + 2));
  EXPECT_FALSE(stored(added));
  s = state();
  EXPECT_EQ(s.status_index.at(h), RecStatus::RolledBack);
  EXPECT_TRUE(s.applied.contains(h));  // the record stays
  const tessor::JsonMap undo = audit(s.audit_heads.at(h));
  EXPECT_EQ(undo.at("from_status"), "applied");
  EXPECT_EQ(undo.at("to_status"), "rolled_back");
  EXPECT_EQ(undo.at("actor"), "bob");
  EXPECT_EQ(fails(rollback(*facade_, h, "bob", kAdmin, "undo", kNow)),
            "TES-E020 illegal lifecycle transition: rolled_back -> rolled_back");

  // Placed last, so every life cycle check has already run when the tool is missing.
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  // Drops the engine's facade before another process opens the file; nothing after this may use
  // facade_ or the helpers that need it.
  facade_.reset();
  EXPECT_EQ(quarn_test::sqlite3_lines("PRAGMA integrity_check;", path()), std::vector<std::string>{"ok"});
}

TEST_F(LifecycleTest, DestructiveApplyIsGatedAndCannotBeRolledBack) {
  const std::string victim = add(fact("old", "city", "rome"));
  const std::string h = propose({draft("grain:" + victim, Proposal::cal_text("FORGET " + victim))})[0];
  const std::string gated = "TES-E023 destructive apply gated: destructive apply requires admin scope + allow_destructive";
  // Admin scope without the switch. The case further down has the switch without admin, and both
  // get the same refusal, so each condition is needed.
  EXPECT_EQ(fails(approve_and_apply(*facade_, h, "ann", kAdmin, "clean", false, kNow)), gated);
  // The approval was saved; the retry with the switch goes straight on.
  EXPECT_EQ(state().status_index.at(h), RecStatus::Approved);
  EXPECT_EQ(fails(apply(*facade_, h, "ann", {.apply = true}, "clean", true, kNow)), gated);  // not admin
  EXPECT_TRUE(stored(victim));
  // Already approved, yet not refused as a second review would be: approve_and_apply skips the
  // approval step in that state.
  auto rollbackable = approve_and_apply(*facade_, h, "ann", kAdmin, "clean", true, kNow);
  ASSERT_TRUE(rollbackable) << err(rollbackable);
  EXPECT_FALSE(*rollbackable);
  EXPECT_FALSE(stored(victim));
  EXPECT_TRUE(state().applied.at(h).created_hashes.empty());
  const auto before = state();
  EXPECT_EQ(fails(rollback(*facade_, h, "ann", kAdmin, "oops", kNow)),
            "TES-E020 illegal lifecycle transition: recommendation is non-rollbackable (FORGET has no inverse)");
  EXPECT_EQ(state(), before);
}

TEST_F(LifecycleTest, RollbackOfGoneGrainsAndOfProposalsThatCreateNothing) {
  // Two statements parted by a newline. Applying them records two created hashes, which lets one
  // be forgotten before the rollback while the other remains.
  const std::string two = tessor::cal::add("fact", {{"subject", "a"}, {"relation", "r"}, {"object", "1"}}) + "\n" +
                          tessor::cal::add("fact", {{"subject", "b"}, {"relation", "r"}, {"object", "2"}});
  const auto h = propose({draft("grain:two", Proposal::cal_text(two)), draft("grain:data"),
                          draft("grain:edit", Proposal::edit("unified", "d0", "-a\n+b"))});
  for (const std::string& rec : h) ASSERT_TRUE(approve_and_apply(*facade_, rec, "ann", kAdmin, "go", false, kNow));
  auto s = state();
  const auto created = s.applied.at(h[0]).created_hashes;
  ASSERT_EQ(created.size(), 2u);
  EXPECT_TRUE(s.applied.at(h[1]).created_hashes.empty());
  EXPECT_TRUE(s.applied.at(h[2]).created_hashes.empty());
  // A created grain forgotten meanwhile counts as retracted.
  forget(created[0]);
  // The second rollback call belongs to the failure message and runs only if the first one was
  // refused.
  ASSERT_TRUE(rollback(*facade_, h[0], "ann", kAdmin, "undo", kNow)) << fails(rollback(*facade_, h[0], "ann", kAdmin, "undo", kNow));
  EXPECT_FALSE(stored(created[1]));
  // An edit rolls back with nothing to retract; a data proposal is stamped
  // not rollbackable.
  ASSERT_TRUE(rollback(*facade_, h[2], "ann", kAdmin, "undo", kNow));
  EXPECT_EQ(state().status_index.at(h[2]), RecStatus::RolledBack);
  // Both h[1] and h[2] have an empty list of created hashes, yet only this one is refused. Being
  // rollbackable thus depends on the kind of proposal, not on what it created.
  EXPECT_EQ(fails(rollback(*facade_, h[1], "ann", kAdmin, "undo", kNow)),
            "TES-E020 illegal lifecycle transition: recommendation is non-rollbackable (FORGET has no inverse)");
  // An applied status without its record.
  s = state();
  // The refused rollback left this status in place; setting it again makes the case independent of
  // that. With the record gone, the error changes from non-rollbackable to not found.
  s.status_index[h[1]] = RecStatus::Applied;
  s.applied.erase(h[1]);
  save(s);
  EXPECT_EQ(fails(rollback(*facade_, h[1], "ann", kAdmin, "undo", kNow)),
            "TES-E040 recommendation not found: no applied record for " + h[1]);
}

TEST_F(LifecycleTest, RejectionsBackOffSevenDaysDoubledUpToNinety) {
  // The key uses the analyzer name without its "/1" version, plus target and action, so proposals
  // made anew for the same target share one cooldown.
  const std::string key = tessor::dedup_key("test.scripted", "grain:k", tessor::ActionKind::Flag);
  // Seven days doubled per earlier rejection: 7, 14, 28, 56, then 112 cut to 90, and 90 from there
  // on.
  const int64_t want_days[] = {7, 14, 28, 56, 90, 90};
  int64_t now = kNow;
  for (uint32_t i = 0; i < std::size(want_days); ++i) {
    // propose() goes by the pinned clock while review() takes the time as an argument, so both
    // must be given the same moment.
    at(now);
    const std::string h = propose({draft("grain:k")})[0];
    // An empty hash means the draft was held back. From the second round on, now is exactly the
    // end of the cooldown, so this shows that the end itself no longer blocks.
    ASSERT_FALSE(h.empty()) << "rejection " << i;
    ASSERT_TRUE(review(*facade_, h, Decision::Reject, "ann", kAdmin, "no", now));
    const auto s = state();
    EXPECT_EQ(s.cooldowns.at(key), now + want_days[i] * kDay) << "rejection " << i;
    EXPECT_EQ(s.cooldown_strikes.at(key), i + 1);
    // Still cooling down a moment before the end: nothing new is stored.
    at(s.cooldowns.at(key) - 1);
    EXPECT_TRUE(propose({draft("grain:k")})[0].empty());
    // Strikes outlive the expired cooldown; otherwise each round would start at seven days again.
    now = s.cooldowns.at(key);
  }
}

TEST_F(LifecycleTest, ReviewersOnSeveralThreadsLoseNothing) {
  // Distinct targets, so no draft is held back as a repeat of another and each rejection gets its
  // own cooldown key.
  std::vector<tessor::RecDraft> drafts;
  for (int i = 0; i < 24; ++i) drafts.push_back(draft("grain:" + std::to_string(i)));
  const auto h = propose(drafts);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Thread t takes t, t + 4, t + 8 and so on, six each, so no recommendation is handled twice.
      // The step keeps parity: threads 0 and 2 only apply, 1 and 3 only reject. What they contend
      // for is the shared state.
      for (size_t i = t; i < h.size(); i += 4) {
        if (i % 2) {
          auto r = review(*facade_, h[i], Decision::Reject, "ann", kAdmin, "no", kNow);
          EXPECT_TRUE(r) << err(r);
        } else {
          auto r = approve_and_apply(*facade_, h[i], "ann", kAdmin, "yes", false, kNow);
          EXPECT_TRUE(r) << err(r);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // If one thread saved over another's change, an entry would still show its earlier status, or an
  // applied record or cooldown would be absent.
  const auto s = state();
  for (size_t i = 0; i < h.size(); ++i)
    EXPECT_EQ(s.status_index.at(h[i]), i % 2 ? RecStatus::Rejected : RecStatus::Applied) << i;
  // Of the 24, the 12 even ones are applied and the 12 odd ones rejected; applying starts no
  // cooldown.
  EXPECT_EQ(s.applied.size(), 12u);
  EXPECT_EQ(s.cooldowns.size(), 12u);
}

}  // namespace
}  // namespace orrindb_tessor
