/*
 * Runs post_json against a LocalHttpServer and checks both ends: what the server received, and the
 * Json or the error that the caller gets. Several scripts capture a local variable by reference,
 * and the test sets it before each call, so one server plays many cases. An error's detail begins
 * with the URL for transport and status failures, or else with the step that failed: encode
 * request, read response or decode response. endpoint_url is tested alone, without a server.
 */
#include "orrindb-llm/src/post_json.h"

#include <gtest/gtest.h>

#include "tests/orrindb-llm/local_http_server.h"
#include "tests/orrindb-llm/src/scoped_env.h"

namespace orrindb_llm {
namespace {

using namespace orrindb_llm_test;
using namespace std::chrono_literals;
using tessor::Json;

// The display text of a failed post, or "ok: {reply}".
template <class R>
std::string failure(const R& r) {
  return r ? "ok" : r.error().display();
}

// display() begins with this prefix and detail() does not, so checks on detail() leave it out.
const std::string kE050 = "TES-E050 LLM backend error: ";

class PostJson : public ::testing::Test {
 protected:
  void SetUp() override { clear_llm_env(env); }
  ScopedEnv env;
};

TEST_F(PostJson, SendsOnePostPerCallOnAFreshConnection) {
  LocalHttpServer server([](const HttpRequest&) { return json_reply(R"({"ok":true})"); });
  // The names and order here are looked for in the raw head below, because a search by name could
  // not show the order.
  const HttpHeader headers[] = {{"X-First", "1"}, {"X-Second", "two"}};
  for (int i = 0; i < 2; ++i) {
    auto r = post_json(server.url() + "/p?q=1", headers, Json{{"b", 2}, {"a", "\xc3\xa9"}});
    ASSERT_TRUE(r) << failure(r);
    EXPECT_EQ(*r, (Json{{"ok", true}}));
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The server keeps each connection open: one reused would show here.
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/p?q=1");
  EXPECT_EQ(reqs[0].body, "{\"a\":\"\xc3\xa9\",\"b\":2}");
  // Content-Type first, then the extra headers in their order.
  const std::string& head = reqs[0].head;
  // Each search starts with the line break before the header, so a longer name with the same
  // ending cannot match.
  size_t type = head.find("\r\nContent-Type: application/json\r\n");
  size_t first = head.find("\r\nX-First: 1\r\n");
  size_t second = head.find("\r\nX-Second: two\r\n");
  ASSERT_NE(type, std::string::npos);
  EXPECT_LT(type, first);
  EXPECT_LT(first, second);
  // The value npos is the largest size_t, so first < second already fails if first is absent. Only
  // second needs its own check.
  EXPECT_NE(second, std::string::npos);
}

TEST_F(PostJson, StatusOutsideSuccessFailsWithTheUrl) {
  int status = 500;
  LocalHttpServer server([&](const HttpRequest&) {
    // The body would be a good reply under status 200, so the status alone has to cause the
    // failure.
    HttpReply r = json_reply(R"({"choices":[{"message":{"content":"{}"}}]})");
    r.status = status;
    r.reason = status == 500 ? "Internal Server Error" : status == 307 ? "Temporary Redirect" : "Not Found";
    // The path in Location is on this same server, so a client that followed it would add a
    // request to the count at the end.
    if (status == 307) r.headers.push_back({"Location", "/elsewhere"});
    return r;
  });
  const std::string url = server.url() + "/v1/chat/completions";
  struct Case {
    int status;
    std::string want;
  } cases[] = {
      {500, url + ": HTTP status 500 Internal Server Error"},
      {404, url + ": HTTP status 404 Not Found"},
      // Redirects are not followed.
      {307, url + ": HTTP status 307 Temporary Redirect"},
  };
  for (const auto& c : cases) {
    status = c.status;
    EXPECT_EQ(failure(post_json(url, {}, Json::object())), kE050 + c.want);
  }
  // Three cases, three requests: neither a retry nor a followed redirect.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(PostJson, TransportFailuresNameTheUrl) {
  // A port that was open a moment ago and is closed now.
  std::string closed_url;
  {
    // The destructor at the end of this scope closes the listener, which leaves a port that was
    // free to bind but now has no listener.
    LocalHttpServer gone([](const HttpRequest&) { return HttpReply{}; });
    closed_url = gone.url() + "/x";
  }
  auto refused = post_json(closed_url, {}, Json::object());
  ASSERT_FALSE(refused);
  // Only the start is compared, as the reason after the URL depends on how the connection failed.
  EXPECT_TRUE(refused.error().detail().starts_with(closed_url + ": ")) << refused.error().detail();

  LocalHttpServer hangs_up([](const HttpRequest&) {
    HttpReply r;
    r.close_without_reply = true;
    return r;
  });
  auto empty = post_json(hangs_up.url(), {}, Json::object());
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().detail().starts_with(hangs_up.url() + ": ")) << empty.error().detail();

  // Only http and https are spoken.
  auto file = post_json("file:///etc/passwd", {}, Json::object());
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().detail().starts_with("file:///etc/passwd: ")) << file.error().detail();
}

TEST_F(PostJson, LoopbackRequestsBypassAProxy) {
  LocalHttpServer server([](const HttpRequest&) { return json_reply("{}"); });
  // A proxy that is not there: a request through it would fail.
  std::string dead_proxy;
  {
    LocalHttpServer gone([](const HttpRequest&) { return HttpReply{}; });
    dead_proxy = gone.url();
  }
  // Both variables point at the dead proxy, so a request that obeyed either one would fail.
  env.set("http_proxy", dead_proxy);
  env.set("ALL_PROXY", dead_proxy);
  for (std::string host : {"127.0.0.1", "localhost"}) {
    std::string url = server.url();
    url.replace(url.find("127.0.0.1"), 9, host);
    auto r = post_json(url, {}, Json::object());
    EXPECT_TRUE(r) << host << ": " << failure(r);
  }
  // Both requests arrived at the server itself.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(PostJson, BodyLimitIsTenMebibytes) {
  // Must be set before the first request: the script takes 2 from it for the quotes, and 0 - 2
  // would wrap round to a huge size.
  size_t length = 0;
  LocalHttpServer server([&](const HttpRequest&) {
    // One JSON string of exactly `length` bytes.
    return json_reply("\"" + std::string(length - 2, 'a') + "\"");
  });
  length = kMaxResponseBytes;
  auto at_limit = post_json(server.url(), {}, Json::object());
  ASSERT_TRUE(at_limit) << failure(at_limit);
  // The limit counts raw bytes, quotes included: a body of 10485760 bytes decodes to a string of
  // 10485758.
  EXPECT_EQ(at_limit->get_ref<const std::string&>().size(), kMaxResponseBytes - 2);
  length = kMaxResponseBytes + 1;
  auto over = post_json(server.url(), {}, Json::object());
  // One byte more is an error; the body is not cut to fit.
  EXPECT_EQ(failure(over), kE050 + "read response: body longer than 10485760 bytes");
}

TEST_F(PostJson, BodyThatIsNotJsonFailsToDecode) {
  std::string body;
  LocalHttpServer server([&](const HttpRequest&) { return json_reply(body); });
  // Besides markup and an empty body, this covers text after a complete JSON value and a string
  // that is not valid UTF-8. Both must fail as a whole, with no partial result.
  for (std::string text : {"<html>busy</html>", "", "{\"a\":1} tail", "\"\xff\""}) {
    body = text;
    auto r = post_json(server.url(), {}, Json::object());
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().detail().starts_with("decode response: ")) << r.error().detail();
  }
}

TEST_F(PostJson, HeadAndBodyTimeLimits) {
  // The script returns a copy, so a connection still in its delay keeps the old values when the
  // test changes these for the next call.
  HttpReply reply = json_reply("{}");
  LocalHttpServer server([&](const HttpRequest&) { return reply; });
  // Head and body have separate limits, and each stall below exceeds just one of them.
  const HttpLimits limits{.connect = 1000ms, .head = 300ms, .body = 300ms};
  const auto start = std::chrono::steady_clock::now();
  // The server's pause gives up once the server is stopped, so its destructor does not wait out
  // the 10 s.
  reply.head_delay = 10s;
  EXPECT_EQ(failure(post_json(server.url(), {}, Json::object(), limits)),
            kE050 + server.url() + ": no response head within 300 ms");
  reply.head_delay = 0ms;
  // With a body delay the server sends the head on its own first, so the head limit is met and
  // only the body is late.
  reply.body_delay = 10s;
  EXPECT_EQ(failure(post_json(server.url(), {}, Json::object(), limits)),
            kE050 + "read response: body not complete within 300 ms");
  // The limits are checked about once a second, far from the 10 s stalls.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  // Slow but within the limits.
  reply.head_delay = 100ms;
  reply.body_delay = 100ms;
  // The same limits with 100 ms for each part succeed, so the failures above came from the stalls.
  EXPECT_EQ(failure(post_json(server.url(), {}, Json::object(), limits)), "ok");
}

TEST_F(PostJson, HeaderThatWouldSplitTheRequestIsRefusedUnsent) {
  LocalHttpServer server([](const HttpRequest&) { return json_reply("{}"); });
  // A line break in the value, a line break in the name, a colon in the name and an empty name:
  // each would change how the header line is read.
  for (HttpHeader h : {HttpHeader{"Authorization", "Bearer k\r\nX-Evil: 1"}, HttpHeader{"X\nY", "v"},
                       HttpHeader{"A:B", "v"}, HttpHeader{"", "v"}}) {
    const HttpHeader headers[] = {h};
    auto r = post_json(server.url(), headers, Json::object());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().detail().starts_with("encode request: header ")) << r.error().detail();
    // The error must not repeat the value, since a header can carry a key.
    EXPECT_EQ(r.error().detail().find("Bearer"), std::string::npos);
  }
  // Refusal comes before anything is sent, so the server has no record of the four calls.
  EXPECT_TRUE(server.requests().empty());
}

TEST(EndpointUrl, TrailingSlashesGoBeforeThePath) {
  EXPECT_EQ(endpoint_url("http://h/v1", "/chat/completions"), "http://h/v1/chat/completions");
  EXPECT_EQ(endpoint_url("http://h/v1///", "/chat/completions"), "http://h/v1/chat/completions");
  EXPECT_EQ(endpoint_url("http://h:1/", "/api/chat"), "http://h:1/api/chat");
  // With an empty base there is nothing to trim and the path is returned alone.
  EXPECT_EQ(endpoint_url("", "/api/chat"), "/api/chat");
}

}  // namespace
}  // namespace orrindb_llm
