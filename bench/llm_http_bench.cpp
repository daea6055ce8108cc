// Requests per second through post_json: 1,000 verify requests, each on a
// fresh client and connection, to a server on the loopback that answers at
// once; then the same requests through the LLM command, a process per
// request, with a program that answers at once (cat, which echoes). The
// point is that the client's own cost stays small beside a process per call.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orrindb-llm/src/openai_compat.h"
#include "orrindb-llm/src/post_json.h"
#include "orrindb-llm/src/request_shape.h"
#include "tessor/src/command_llm.h"
#include "tessor/src/json_write.h"
#include "tests/orrindb-llm/local_http_server.h"

namespace {

using tessor::Json;

constexpr int kRequests = 1000;

// A verify request of the size the pass sends: a few findings, each with
// its evidence.
std::string verify_request() {
  Json findings = Json::array();
  for (int i = 0; i < 5; ++i) {
    Json evidence = Json::array();
    for (int j = 0; j < 3; ++j)
      evidence.push_back(Json{{"grain_type", "fact"},
                              {"hash", "h" + std::to_string(i * 10 + j)},
                              {"text", "user prefers tea over coffee in the morning, noted on day " + std::to_string(j)}});
    findings.push_back(Json{{"evidence", evidence},
                            {"id", i},
                            {"summary", "Conflicting values for user/drink (tea vs coffee)"},
                            {"target", "entity:user/drink"}});
  }
  Json request{{"findings", findings},
               {"instructions", std::string(1100, 'v')},
               {"op", "verify"},
               {"tessor", 1}};
  return tessor::write_json(request);
}

double per_second(int n, std::chrono::steady_clock::duration d) {
  return n / std::chrono::duration<double>(d).count();
}

// CPU seconds of this process (the loopback server's threads included) and
// of its reaped children: on a busy machine the wall clock mostly measures
// waiting for a core.
double cpu_seconds() {
  auto secs = [](const rusage& u) {
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  rusage self{}, children{};
  (void)::getrusage(RUSAGE_SELF, &self);
  (void)::getrusage(RUSAGE_CHILDREN, &children);
  return secs(self) + secs(children);
}

}  // namespace

int main() {
  using namespace orrindb_llm;
  using namespace orrindb_llm_test;
  const std::string reply = R"({"choices":[{"message":{"content":"{\"results\":[{\"id\":0,\"keep\":true,)"
                            R"(\"confidence\":0.9,\"reason\":\"ok\"}]}"}}]})";
  LocalHttpServer server([&](const HttpRequest&) { return json_reply(reply); });
  const std::string request = verify_request();
  auto [instructions, user] = split_request(request);
  const Json body = OpenAiCompat::build_body("bench", instructions, user, request_op(request), true);
  const std::string url = server.url() + "/v1/chat/completions";
  const HttpHeader headers[] = {{"Authorization", "Bearer bench"}};

  const double cpu0 = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    auto r = post_json(url, headers, body);
    if (!r) {
      std::fprintf(stderr, "post_json: %s\n", r.error().display().c_str());
      return 1;
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const double cpu1 = cpu_seconds();
  std::printf("post_json:  %d verify requests (%zu-byte body), %.0f requests/s, %.0f us CPU each\n", kRequests,
              tessor::write_json(body).size(), per_second(kRequests, elapsed), (cpu1 - cpu0) * 1e6 / kRequests);

  const std::vector<std::string> argv = {"cat"};
  const auto command_start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    auto r = tessor::llm::CommandLlm::run(argv, request);
    if (!r) {
      std::fprintf(stderr, "command: %s\n", r.error().display().c_str());
      return 1;
    }
  }
  const auto command_elapsed = std::chrono::steady_clock::now() - command_start;
  std::printf("--llm-cmd:  %d verify requests (%zu-byte request), %.0f requests/s, %.0f us CPU each\n", kRequests,
              request.size(), per_second(kRequests, command_elapsed), (cpu_seconds() - cpu1) * 1e6 / kRequests);
  return 0;
}
