// Test helper: a raw-socket browser for the local server. It writes the request
// bytes as given and reads the answer until the server closes the connection;
// every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelliway::testing_support {

// An owned client socket.
class ClientSocket {
 public:
  ClientSocket() = default;
  explicit ClientSocket(int fd) : fd_(fd) {}
  ~ClientSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClientSocket(ClientSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ClientSocket& operator=(ClientSocket&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Connects to address:port; an invalid socket and the errno when refused.
inline std::pair<ClientSocket, int> connectTo(const std::string& address, int port) {
  ClientSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return {ClientSocket(), errno};
  }
  return {std::move(s), 0};
}

// A connection with a small receive window, set before connecting so that it
// holds: an answer it does not read soon fills it. Invalid when the connect failed.
inline ClientSocket connectWithSmallWindow(int port) {
  ClientSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int small = 64 * 1024;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return ClientSocket();
  return s;
}

inline bool sendAll(const ClientSocket& s, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(s.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

struct RawAnswer {
  std::string bytes;
  bool closedByServer = false;  // false when the limit ran out first
};

// Reads until the server closes the connection or `limit` has passed.
inline RawAnswer readUntilClosed(const ClientSocket& s, std::chrono::milliseconds limit) {
  RawAnswer answer;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return answer;
    pollfd p{s.fd(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return answer;
    ssize_t n = ::recv(s.fd(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      answer.closedByServer = true;
      return answer;
    }
    answer.bytes.append(buffer, static_cast<size_t>(n));
  }
}

// An answer split into its parts (the server writes no length: the body runs to the close).
struct ParsedAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closedByServer = false;
};

inline ParsedAnswer parseAnswer(const RawAnswer& raw) {
  ParsedAnswer out;
  out.closedByServer = raw.closedByServer;
  size_t headEnd = raw.bytes.find("\r\n\r\n");
  if (headEnd == std::string::npos) return out;
  std::string head = raw.bytes.substr(0, headEnd + 2);
  out.body = raw.bytes.substr(headEnd + 4);
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  if (statusLine.size() >= 12) out.status = std::stoi(statusLine.substr(9, 3));
  size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(": ");
    if (colon != std::string::npos)
      out.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = end + 2;
  }
  return out;
}

// The request as a browser sends it to 127.0.0.1 at `port`: with the Host header
// that names this address right after the request line, unless its head has a
// Host line of its own.
inline std::string withHostFor(int port, const std::string& request) {
  const size_t lineEnd = request.find("\r\n");
  if (lineEnd == std::string::npos) return request;
  const size_t headEnd = request.find("\r\n\r\n");
  for (size_t at = lineEnd; at < headEnd; at = request.find("\r\n", at + 2)) {
    std::string name = request.substr(at + 2, 5);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "host:") return request;
  }
  return request.substr(0, lineEnd) + "\r\nHost: 127.0.0.1:" + std::to_string(port) +
         request.substr(lineEnd);
}

// One whole exchange, as a browser makes it (withHostFor): connect, send, read to
// the close (at most `limit`).
inline ParsedAnswer roundTrip(int port, const std::string& request,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto [s, err] = connectTo("127.0.0.1", port);
  if (!s.valid()) return {};
  sendAll(s, withHostFor(port, request));
  return parseAnswer(readUntilClosed(s, limit));
}

// A GET with the given extra header lines (each without its CR LF); roundTrip adds
// the Host unless one is among them.
inline std::string getRequest(const std::string& target,
                              const std::vector<std::string>& headers = {}) {
  std::string r = "GET " + target + " HTTP/1.1\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  return r + "\r\n";
}

inline std::string postRequest(const std::string& target, const std::string& body,
                               const std::vector<std::string>& headers = {}) {
  std::string r = "POST " + target + " HTTP/1.1\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  r += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
       std::to_string(body.size()) + "\r\n\r\n";
  return r + body;
}

}  // namespace pelliway::testing_support
