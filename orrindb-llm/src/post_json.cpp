/*
 * Sends one JSON POST through libcurl's easy interface and decodes the reply. post_json checks the
 * headers, writes the payload, registers its callbacks and runs the blocking transfer. The
 * callbacks share one Exchange on its stack, which needs no lock because curl calls them on the
 * thread that is inside curl_easy_perform. on_request and on_header start the clocks that
 * on_progress checks, while on_body collects the reply up to its size limit. A callback that gives
 * up records why before it aborts the transfer, and post_json looks at those flags ahead of curl's
 * own result code.
 */
#include "orrindb-llm/src/post_json.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "orrindb-llm/src/loopback_url.h"
#include "quarn_core/log.h"
#include "tessor/src/json_node.h"
#include "tessor/src/json_write.h"

namespace orrindb_llm {

namespace {

using Clock = std::chrono::steady_clock;
using tessor::ErrorKind;

struct CurlCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What one exchange has seen so far; the callbacks fill it in.
struct Exchange {
  // Borrowed from the unique_ptr in post_json; on_header needs it to ask curl for the response
  // code.
  CURL* handle = nullptr;
  HttpLimits limits;
  bool sent = false;
  // Holds a time only once `sent` is set, as head_at does only once head_done is.
  Clock::time_point sent_at;
  bool head_done = false;
  Clock::time_point head_at;
  std::string status_line;  // the last one met: interim heads come first
  long status = 0;
  bool bad_status = false;
  bool too_long = false;
  // curl returns the same code for either abort by on_progress, so the limit that ran out is noted
  // here.
  enum class Stall : uint8_t { None, Head, Body } stall = Stall::None;
  std::string body;
};

// curl calls this once the connection stands and just before the request goes out. Connecting
// therefore does not count against the head limit, but uploading the payload does.
int on_request(void* clientp, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(clientp);
  x->sent = true;
  x->sent_at = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Gets one header line per call, line ending included. Returning anything but the byte count makes
// curl abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    x->status_line = line;
    return n;
  }
  if ((line != "\r\n" && line != "\n") || x->head_done) return n;  // a header, or the end of trailers
  long code = 0;
  (void)curl_easy_getinfo(x->handle, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return n;  // an interim head; the real one follows
  // From here on_progress measures the body limit instead of the head limit, and post_json words a
  // later transport failure as "read response".
  x->head_done = true;
  x->head_at = Clock::now();
  x->status = code;
  if (code < 200 || code >= 300) {
    // Stop here: the body of a failed reply is of no use and may be large.
    x->bad_status = true;
    return 0;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  const size_t n = size * count;
  // The subtraction cannot wrap, because the body never grows past the limit. With 10,485,000 of
  // the 10,485,760 bytes stored, a chunk of 760 still fits; one of 761 aborts before any of it is
  // appended.
  if (n > kMaxResponseBytes - x->body.size()) {
    x->too_long = true;
    return 0;
  }
  x->body.append(data, n);
  return n;
}

// Called about once a second while waiting and on every chunk; it enforces
// the head and body limits, which the client has no settings for.
int on_progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(clientp);
  const auto now = Clock::now();
  // The limits run one after the other: with the defaults, a head after 119 s and a body complete
  // 119 s later both pass, 238 s in all. Before on_request has run, neither applies. A nonzero
  // return makes curl abort.
  if (x->head_done) {
    if (now - x->head_at > x->limits.body) {
      x->stall = Exchange::Stall::Body;
      return 1;
    }
  } else if (x->sent && now - x->sent_at > x->limits.head) {
    x->stall = Exchange::Stall::Head;
    return 1;
  }
  return 0;
}

// The bytes are read as unsigned so that UTF-8 text passes: as a signed char, 0xC3 would be -61
// and count as below 0x20. A tab is refused too.
bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// curl's global setup is not thread-safe on every build, and first calls may come from several
// threads at once; the others wait here until it is done.
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::unexpected<tessor::Error> fail(std::string message) { return tessor::Err(ErrorKind::LlmFailed, std::move(message)); }

std::string reason_of(const std::string& status_line, long status) {
  // "HTTP/1.1 500 Internal Server Error" -> "500 Internal Server Error"
  size_t sp = status_line.find(' ');
  // With nothing after a space, the bare code serves: "HTTP/1.1" and status 500 give "500".
  if (sp != std::string::npos && sp + 1 < status_line.size()) return status_line.substr(sp + 1);
  return std::to_string(status);
}

}  // namespace

// The path must bring its own leading slash: "host/v1//" and "/chat" give "host/v1/chat", but
// "chat" would give "host/v1chat".
std::string endpoint_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

tessor::Result<tessor::Json> post_json(std::string_view url, std::span<const HttpHeader> headers,
                                       const tessor::Json& body, const HttpLimits& limits) {
  init_once();
  const std::string url_text(url);
  std::unique_ptr<curl_slist, SlistCleanup> header_list;
  auto add_header = [&](const std::string& line) {
    // Appending to a list that has entries returns the same head, so ownership is released before
    // the reset; otherwise the reset would free the list it is about to hold. On failure the old
    // list stays owned.
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next) {
      (void)header_list.release();
      header_list.reset(next);
    }
    return next != nullptr;
  };
  bool headers_ok = add_header("Content-Type: application/json");
  for (const auto& [name, value] : headers) {
    // A line break in a value would start a header of its own.
    if (name.empty() || has_control(name) || name.find(':') != std::string::npos || has_control(value))
      return fail(fmt::format("encode request: header {} holds control characters", name));
    headers_ok = headers_ok && add_header(name + ": " + value);
  }
  // No "Expect: 100-continue" round trip before a large body.
  headers_ok = headers_ok && add_header("Expect:");
  if (!headers_ok) return fail("encode request: out of memory");
  // curl copies neither the payload nor the header list. Both are declared before the handle, so
  // they outlive it.
  const std::string payload = tessor::write_json(body);

  std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
  if (!handle) return fail(url_text + ": cannot create an HTTP client");
  CURL* h = handle.get();
  Exchange x;
  x.handle = h;
  x.limits = limits;
  // Zeroed so that a failure for which curl writes no text shows as empty below and falls back to
  // curl_easy_strerror.
  char error_text[CURL_ERROR_SIZE] = {};
  (void)curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  (void)curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  (void)curl_easy_setopt(h, CURLOPT_DEFAULT_PROTOCOL, "https");
  (void)curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // A loopback request never goes through a proxy: plain http to this
  // machine is safe for a key only while it stays on this machine.
  if (is_loopback_url(url_text)) (void)curl_easy_setopt(h, CURLOPT_PROXY, "");
  (void)curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  (void)curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  (void)curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  (void)curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  (void)curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  (void)curl_easy_setopt(h, CURLOPT_POST, 1L);
  (void)curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
  (void)curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  (void)curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  (void)curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  (void)curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_request);
  (void)curl_easy_setopt(h, CURLOPT_PREREQDATA, &x);
  (void)curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  (void)curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  (void)curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  (void)curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  (void)curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  (void)curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  (void)curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);

  QDEBUG("POST {} ({} bytes)", url_text, payload.size());
  const auto start = Clock::now();
  const CURLcode rc = curl_easy_perform(h);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  QTRACE("POST {}: code {}, status {}, {} body bytes, {} ms", url_text, static_cast<int>(rc), x.status,
         x.body.size(), elapsed);

  // The flags are tested before rc: an abort by a callback makes rc an error too, and its general
  // text would hide the actual cause.
  if (x.bad_status) return fail(fmt::format("{}: HTTP status {}", url_text, reason_of(x.status_line, x.status)));
  if (x.stall == Exchange::Stall::Head)
    return fail(fmt::format("{}: no response head within {} ms", url_text, limits.head.count()));
  if (x.stall == Exchange::Stall::Body)
    return fail(fmt::format("read response: body not complete within {} ms", limits.body.count()));
  if (x.too_long) return fail(fmt::format("read response: body longer than {} bytes", kMaxResponseBytes));
  if (rc != CURLE_OK) {
    std::string description = error_text[0] ? std::string(error_text) : curl_easy_strerror(rc);
    if (x.head_done) return fail("read response: " + description);
    return fail(fmt::format("{}: {}", url_text, description));
  }
  if (!x.head_done) return fail(url_text + ": no response");
  auto node = tessor::read_json_text(x.body);
  if (!node) return fail("decode response: " + node.error().describe(x.body));
  return tessor::node_to_json(*node);
}

}  // namespace orrindb_llm
