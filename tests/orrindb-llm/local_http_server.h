#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (an ephemeral port) for the tests and
// the benchmark of the LLM backends: it records every request (method,
// target, headers, body, the raw head) and answers from a script, which can
// delay the head or the body, close without a reply or send raw bytes.
// Connections stay open between requests, so a client that reused one
// would be seen: connections() counts those accepted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orrindb_llm_test {

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string head;                                          // the raw head
  std::string body;

  // The first header of that name, compared without case; nothing when absent.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < n.size() && same; ++i) same = std::tolower(n[i]) == std::tolower(name[i]);
      if (same) return v;
    }
    return std::nullopt;
  }
};

struct HttpReply {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds head_delay{0};  // before the head
  std::chrono::milliseconds body_delay{0};  // between the head and the body
  std::optional<std::string> raw;           // sent instead of a reply, then the connection closes
  bool close_without_reply = false;
};

inline HttpReply json_reply(std::string body) {
  HttpReply r;
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

class LocalHttpServer {
 public:
  using Script = std::function<HttpReply(const HttpRequest&)>;

  explicit LocalHttpServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    (void)::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    (void)::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::listen(listener_, 64);
    socklen_t len = sizeof addr;
    (void)::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LocalHttpServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& c : conns_) c.thread.join();
    ::close(listener_);
  }

  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t connections() const { return accepted_.load(); }

 private:
  struct Conn {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          int one = 1;
          (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          ++accepted_;
          Conn& c = conns_.emplace_back();
          c.thread = std::thread([this, fd, &c] {
            serve(fd);
            ::close(fd);
            c.done = true;
          });
        }
      }
      // Reap finished connections, so a long run keeps few threads.
      for (auto it = conns_.begin(); it != conns_.end();) {
        if (it->done) {
          it->thread.join();
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  // Waits until fd is readable; false when stopping or on a closed peer.
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, 20);
      if (n < 0) return false;
      if (n > 0) return true;
    }
    return false;
  }

  void pause(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    std::string buffer;
    char chunk[65536];
    while (!stop_) {
      size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!wait_readable(fd)) return;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      HttpRequest req;
      req.head = buffer.substr(0, head_end + 4);
      size_t line_end = req.head.find("\r\n");
      std::string_view line(req.head.data(), line_end);
      size_t sp1 = line.find(' ');
      size_t sp2 = line.find(' ', sp1 + 1);
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t content_length = 0;
      for (size_t pos = line_end + 2; pos < head_end;) {
        size_t end = req.head.find("\r\n", pos);
        std::string_view h(req.head.data() + pos, end - pos);
        size_t colon = h.find(':');
        std::string name(h.substr(0, colon));
        std::string_view value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        req.headers.emplace_back(name, std::string(value));
        pos = end + 2;
      }
      if (auto cl = req.header("Content-Length")) content_length = std::stoul(*cl);
      buffer.erase(0, head_end + 4);
      while (buffer.size() < content_length) {
        if (!wait_readable(fd)) return;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      req.body = buffer.substr(0, content_length);
      buffer.erase(0, content_length);
      HttpReply reply;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        reply = script_(req);
      }
      if (reply.close_without_reply) return;
      if (reply.raw) {
        (void)send_all(fd, *reply.raw);
        return;
      }
      pause(reply.head_delay);
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
      head += "\r\n";
      if (reply.body_delay.count() == 0) {
        // One write: a head and a body apart would wait on each other's
        // acknowledgement.
        if (!send_all(fd, head + reply.body)) return;
        continue;
      }
      if (!send_all(fd, head)) return;
      pause(reply.body_delay);
      if (!send_all(fd, reply.body)) return;
    }
  }

  Script script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  std::thread acceptor_;
  std::list<Conn> conns_;  // touched by the acceptor only, and by the destructor after it
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
};

}  // namespace orrindb_llm_test
