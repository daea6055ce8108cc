// Keys stay secret: never in a log line or an error text, never to a server
// whose certificate does not verify.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "orrindb-llm/src/anthropic.h"
#include "orrindb-llm/src/openai_compat.h"
#include "orrindb-llm/src/resolve.h"
#include "quarn_core/log.h"
#include "tests/orrindb-llm/local_http_server.h"
#include "tests/orrindb-llm/src/scoped_env.h"

namespace orrindb_llm {
namespace {

using namespace orrindb_llm_test;
namespace fs = std::filesystem;

// The searches at the end look for the middle part, "SECRET", so a key that was cut short at
// either end would still be found.
constexpr std::string_view kKey = "sk-SECRET-7f3a9c";
constexpr std::string_view kVerify = R"({"tessor":1,"op":"verify","instructions":"V.","findings":[]})";

// Collects every log line at trace level for the life of the object.
class LogCapture {
 public:
  // The old level is read before Trace is set; in the other order the destructor would restore
  // Trace.
  LogCapture() : level_(quarn_core::log::level()) {
    quarn_core::log::set_level(quarn_core::log::Level::Trace);
    // The subscriber captures this, so the object must stay where it is until the destructor has
    // put the previous subscriber back.
    previous_ = quarn_core::log::set_subscriber([this](quarn_core::log::Level, std::string_view m) {
      std::lock_guard lock(mu_);
      text_ += m;
      text_ += '\n';
    });
  }
  // The previous subscriber goes back first, while the mutex and the text that the lambda uses
  // still exist.
  ~LogCapture() {
    (void)quarn_core::log::set_subscriber(previous_);
    quarn_core::log::set_level(level_);
  }
  // Returns a copy made under the lock, so a caller can search it while more lines arrive.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  quarn_core::log::Level level_;
  quarn_core::log::Subscriber previous_;
  std::mutex mu_;
  std::string text_;
};

TEST(KeySafety, NoKeyInLogsOrErrors) {
  ScopedEnv env;
  clear_llm_env(env);
  // The script reads mode by reference; the loop below changes it between calls and so picks the
  // way in which the server fails.
  int mode = 0;
  LocalHttpServer server([&](const HttpRequest& req) {
    HttpReply r = json_reply("{}");
    switch (mode) {
      // A server that echoes what it was sent, header included.
      case 0: r.status = 401; r.reason = "Unauthorized"; r.body = req.head; break;
      // The status stays 200, so this failure comes from decoding a body that is not JSON and that
      // contains the key.
      case 1: r.body = "bad key " + req.head; break;
      case 2: r.close_without_reply = true; break;
      // Content-Length is 5, so the body is "POST ", the first five bytes of the echoed head. The
      // rest, with the key in it, follows as surplus bytes.
      default: r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + req.head; break;
    }
    return r;
  });
  std::string errors;
  LogCapture logs;
  // The newline at the end must be trimmed; the Authorization check further down expects the bare
  // key.
  env.set("OPENAI_API_KEY", std::string(kKey) + "\n");
  env.set("OPENAI_BASE_URL", server.url() + "/v1");
  env.set("ANTHROPIC_API_KEY", std::string(kKey));
  auto openai = resolve("openai:m");
  ASSERT_TRUE(openai);
  Anthropic anthropic(server.url() + "/v1/messages", std::string(kKey), "c");
  for (mode = 0; mode < 4; ++mode) {
    // The cast gives both entries the same pointer type, which the braced list needs. Each mode
    // thus runs through both backends.
    for (tessor::llm::LlmBackend* b : {openai->get(), static_cast<tessor::llm::LlmBackend*>(&anthropic)}) {
      auto r = b->complete(kVerify);
      ASSERT_FALSE(r) << mode;
      errors += r.error().display() + "\n";
    }
  }
  // A refused endpoint and a refused key name neither.
  env.set("OPENAI_BASE_URL", "http://remote.example/v1");
  // error() is read without a check first, so this test relies on resolve refusing plain http to a
  // remote host.
  errors += resolve("openai:m").error().display() + "\n";
  env.set("OPENAI_API_KEY", std::string(kKey) + "\x01");
  // The URL is back on the loopback, which leaves the control byte in the key as the reason to
  // refuse.
  env.set("OPENAI_BASE_URL", server.url());
  errors += resolve("openai:m").error().display() + "\n";

  // The key did travel (trimmed), and logging was on.
  ASSERT_FALSE(server.requests().empty());
  // Without proof that the key was sent, the two searches for it below would pass even if no
  // header had been set.
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_NE(logs.text().find("POST " + server.url()), std::string::npos) << logs.text();
  EXPECT_EQ(logs.text().find("SECRET"), std::string::npos) << logs.text();
  EXPECT_EQ(errors.find("SECRET"), std::string::npos) << errors;
}

// A TLS server on the loopback with a certificate no root vouches for.
class SelfSignedServer {
 public:
  // Needs the openssl program on the path. If it fails, made() is false and the test stops there.
  // The thread starts last, once the context, the listener and the port that it or the test uses
  // are set.
  explicit SelfSignedServer(const fs::path& dir) {
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null";
    made_ = std::system(cmd.c_str()) == 0;
    ctx_ = SSL_CTX_new(TLS_server_method());
    // The files are loaded only if the command succeeded, and made_ stays true only if both loads
    // work.
    made_ = made_ && SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) == 1;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::listen(listener_, 4);
    socklen_t len = sizeof addr;
    (void)::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve_one(); });
  }
  // The shutdown wakes a thread still waiting in accept4, so the join ends even if no client came.
  // The listener and the context are released only after the join, because the thread uses both.
  ~SelfSignedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  bool made() const { return made_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  bool handshake_done() const { return handshake_done_; }

 private:
  // Completes a handshake if the client accepts it and then answers any
  // request with a good reply, so only the client's refusal can fail it.
  void serve_one() {
    // Takes a single connection and then ends; a negative result is also the way out when the
    // destructor shuts the listener down.
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx_);
    (void)SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      handshake_done_ = true;
      char buf[4096];
      (void)SSL_read(ssl, buf, sizeof buf);
      // A client that went on would get this as a success, and the test's failure message would
      // print "accepted".
      const std::string body = R"({"choices":[{"message":{"content":"accepted"}}]})";
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
    }
    SSL_free(ssl);
    ::close(fd);
  }

  bool made_ = false;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  // Written by the server thread and read by the test while that thread may still run, hence
  // atomic.
  std::atomic<bool> handshake_done_{false};
  std::thread thread_;
};

TEST(KeySafety, SelfSignedCertificateIsRefused) {
  ScopedEnv env;
  clear_llm_env(env);
  // The process id in the name keeps test runs at the same time from sharing a directory.
  fs::path dir = fs::temp_directory_path() / ("orrindb_llm_tls_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The inner scope ends the server and joins its thread before the directory is removed.
    SelfSignedServer server(dir);
    ASSERT_TRUE(server.made()) << "openssl could not make a certificate";
    OpenAiCompat backend(server.url(), std::string(kKey), "m");
    auto r = backend.complete(R"({"tessor":1,"op":"other"})");
    ASSERT_FALSE(r) << *r;
    EXPECT_TRUE(r.error().detail().starts_with(server.url() + "/chat/completions: ")) << r.error().detail();
    // The word "certificate" tells this refusal from another transport error, such as a refused
    // connection, which would also start with the URL.
    EXPECT_NE(r.error().detail().find("certificate"), std::string::npos) << r.error().detail();
    EXPECT_FALSE(server.handshake_done());
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orrindb_llm
