#pragma once
// Running one analyzer over a fake substrate with resolved parameters.
#include <gtest/gtest.h>

#include "tessor/src/analyzer.h"
#include "tessor/src/json_write.h"
#include "tests/tessor/src/fake_substrate.h"

namespace tessor::fake {

struct AnalyzerRun {
  FakeSubstrate sub;
  std::vector<std::string> namespaces;
  std::vector<OutcomeInput> outcomes;
  int64_t now_ms = 1'000'000'000'000;

  // The analyzer's drafts with its defaults overridden by `given`.
  Result<std::vector<RecDraft>> run(const Analyzer& analyzer, const Json& given = Json::object()) {
    auto params = analyzer.manifest().resolve_params(given.get<JsonMap>());
    EXPECT_TRUE(params) << params.error().display();
    AnalyzeCtx ctx{now_ms, std::nullopt, sub, *params, namespaces, outcomes};
    return analyzer.analyze(ctx);
  }

  // The drafts, which must be there.
  std::vector<RecDraft> drafts(const Analyzer& analyzer, const Json& given = Json::object()) {
    auto r = run(analyzer, given);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::vector<RecDraft>{};
  }
};

inline std::string args_of(const RecDraft& d) { return write_json(Json(d.summary.args)); }

}  // namespace tessor::fake
