#pragma once
// One JSON POST to a language-model service. Every call builds its own
// client and closes its connection at the end: nothing is shared between
// calls or threads, so a backend needs no lock.
//
// Limits: the connection (name lookup and TLS included) within `connect`;
// the response head within `head` of the request being sent; the whole body
// within `body` of the head, and at most kMaxResponseBytes of it. There is
// no overall limit. Redirects are not followed; only http and https are
// spoken, a URL without a scheme means https, the server's certificate and
// host name are always verified against the system's roots, and a request
// to the loopback never goes through a proxy.
//
// Failures are TES-E050 with the message
//   "{url}: {description}"   no connection, no head in time, a status
//                            outside 2xx (the body of such a reply is not
//                            read), or any other transport failure
//   "read response: {}"      the body failed, stalled or was too long
//   "decode response: {}"    the body is not one JSON value
//   "encode request: {}"     a header that would break the request
// Header values are never logged and never appear in a message: they carry
// the API keys.
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tessor/src/error.h"
#include "tessor/src/json_value.h"

namespace orrindb_llm {

struct HttpLimits {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds head{120'000};
  std::chrono::milliseconds body{120'000};
};

inline constexpr size_t kMaxResponseBytes = 10 * 1024 * 1024;

using HttpHeader = std::pair<std::string, std::string>;

// Sends `body` written compactly with "Content-Type: application/json" and
// then `headers` in their order; returns the decoded reply.
tessor::Result<tessor::Json> post_json(std::string_view url, std::span<const HttpHeader> headers,
                                       const tessor::Json& body, const HttpLimits& limits = {});

// `base` with every trailing "/" removed, then `path` ("/chat/completions").
std::string endpoint_url(std::string_view base, std::string_view path);

}  // namespace orrindb_llm
