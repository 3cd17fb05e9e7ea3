#include "Zem/Core/Network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Zem/Core/Env.h"
#include "Zem/Core/Notation.h"
#include "Zem/Core/Uri.h"

namespace zem {

namespace {

std::string reason(int err) { return std::system_category().message(err); }

int pollMillis(std::chrono::milliseconds ms) {
  return static_cast<int>(std::min<int64_t>(ms.count(), 24LL * 3600 * 1000));
}

// Waits until the descriptor is ready for `events`; false when the limit passed.
// Rounded up, so that "false" means the whole limit is over, never a part of a
// millisecond before it.
bool waitReady(int fd, short events, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, pollMillis(left));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) throw IoError::general("poll: " + reason(errno));
  }
}

std::vector<std::string> systemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
#ifdef EAI_NODATA
  if (rc == EAI_NODATA) return {};
#endif
  if (rc != 0) throw IoError::general("getaddrinfo: " + std::string(::gai_strerror(rc)));
  std::vector<std::string> addresses;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) addresses.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return addresses;
}

class SocketStream : public ByteStream {
 public:
  // `quickAck`: every read is acknowledged at once (see readRaw).
  explicit SocketStream(Socket socket, bool quickAck = false)
      : socket_(std::move(socket)), quickAck_(quickAck) {}

 protected:
  size_t readRaw(char* buffer, size_t capacity) override {
    while (true) {
      waitWithinLimits(POLLIN, "read: nothing received for ");
      ssize_t n = ::recv(socket_.fd(), buffer, capacity, 0);
      // A game server that leaves Nagle on holds a small answer (the status behind a
      // page) until its page's last segment is acknowledged, which the kernel delays
      // by up to 40 ms; it leaves quick acknowledgement after a while, so every read
      // asks for it again.
      if (n > 0 && quickAck_) {
        int on = 1;
        (void)::setsockopt(socket_.fd(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
      }
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (errno == ECONNRESET) throw ConnectionResetError("read: " + reason(errno));
      throw IoError::general("read: " + reason(errno));
    }
  }

  void writeRaw(std::string_view bytes) override {
    // The first send is tried before any wait: the socket's buffer usually has
    // room, and asking poll first would cost a system call for nothing.
    bool wait = false;
    while (!bytes.empty()) {
      if (wait) {
        waitWithinLimits(POLLOUT, "write: nothing sent for ");
      } else {
        throwIfPastDeadline();
      }
      wait = true;
      // Never blocks inside send: a blocking send of a large answer would wait for
      // the whole of it, past every limit, while the peer takes nothing.
      ssize_t n = ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) wait = false;
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (errno == EPIPE || errno == ECONNRESET)
        throw ConnectionResetError("write: " + reason(errno));
      throw IoError::general("write: " + reason(errno));
    }
  }

  bool peerClosed() const override {
    pollfd p{socket_.fd(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  void shutdownWriteRaw() override { ::shutdown(socket_.fd(), SHUT_WR); }

  // Wakes a reader blocked in poll or recv; the descriptor itself stays until
  // the last owner lets go, so no other thread can meet a reused number.
  void closeRaw() override { ::shutdown(socket_.fd(), SHUT_RDWR); }

  void drainRaw(std::chrono::milliseconds limit) override {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[16 * 1024];
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !waitReady(socket_.fd(), POLLIN, left)) return;
      ssize_t n = ::recv(socket_.fd(), buffer, sizeof buffer, 0);
      if (n == 0) return;
      if (n < 0 && errno != EINTR && errno != EAGAIN) return;
    }
  }

 private:
  // Past the deadline even a socket ready at once counts for nothing.
  void throwIfPastDeadline() {
    std::optional<Deadline> due = deadline();
    if (due && due->at <= Clock::now()) throw TimeLimitError(due->what);
  }

  // Waits for `events` at most the progress limit, and never past the deadline.
  void waitWithinLimits(short events, const char* progressText) {
    std::chrono::milliseconds limit = timeLimits().ioWithoutProgress;
    std::optional<Deadline> due = deadline();
    bool deadlineFirst = false;
    if (due) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(due->at - Clock::now());
      // Past the deadline even bytes that are there count for nothing: a peer that
      // keeps sending is bounded too.
      if (left.count() <= 0) throw TimeLimitError(due->what);
      if (left <= limit) {
        limit = left;
        deadlineFirst = true;
      }
    }
    if (waitReady(socket_.fd(), events, limit)) return;
    if (deadlineFirst) throw TimeLimitError(due->what);
    throw TimeLimitError(progressText + showLimit(limit));
  }

  Socket socket_;
  const bool quickAck_;
};

// Time left until the deadline, rounded up; zero or less once it has passed.
std::chrono::milliseconds leftUntil(const ByteStream::Deadline& deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline.at - ByteStream::Clock::now());
}

void connectWithLimit(const Socket& socket, const sockaddr_in& address, const std::string& where,
                      const std::optional<ByteStream::Deadline>& deadline) {
  int fd = socket.fd();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    throw IoError::general("openTCPConnection: " + reason(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    if (errno != EINPROGRESS && errno != EINTR)
      throw IoError::general("openTCPConnection: connect to " + where +
                             " failed: " + reason(errno));
    std::chrono::milliseconds limit = timeLimits().connect;
    bool deadlineFirst = false;
    if (deadline && leftUntil(*deadline) < limit) {
      limit = std::max(leftUntil(*deadline), std::chrono::milliseconds(0));
      deadlineFirst = true;
    }
    if (!waitReady(fd, POLLOUT, limit)) {
      if (deadlineFirst) throw TimeLimitError(deadline->what);
      throw TimeLimitError("openTCPConnection: connect to " + where + " timed out after " +
                           showLimit(limit));
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err != 0)
      throw IoError::general("openTCPConnection: connect to " + where + " failed: " + reason(err));
  }
  if (::fcntl(fd, F_SETFL, flags) < 0)
    throw IoError::general("openTCPConnection: " + reason(errno));
}

}  // namespace

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Socket newTCPSocket() {
  protoent entry{};
  protoent* found = nullptr;
  char buffer[1024];
  int protocol = 0;
  if (::getprotobyname_r("tcp", &entry, buffer, sizeof buffer, &found) == 0 && found)
    protocol = found->p_proto;
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol));
  if (!socket.valid()) throw IoError::general("newTCPSocket: " + reason(errno));
  int on = 1;
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0)
    throw IoError::general("newTCPSocket: keep-alive: " + reason(errno));
  return socket;
}

Socket acceptConnection(const Socket& listener) {
  while (true) {
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Socket(fd);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    throw IoError::general("accept: " + reason(errno));
  }
}

std::shared_ptr<ByteStream> socketStream(Socket socket) {
  return std::make_shared<SocketStream>(std::move(socket));
}

std::shared_ptr<ByteStream> openTCPConnection(const std::string& address) {
  std::optional<Uri> uri = Uri::parse(address);
  if (!uri || !uri->isAbsolute() || !uri->hasAuthority() || uri->host().empty())
    throw IoError::general("openTCPConnection: not an absolute URL with a host: " + show(address));
  int port = 80;
  if (!uri->port().empty()) {
    if (uri->port().size() > 5 || (port = std::stoi(uri->port())) > 65535)
      throw IoError::general("openTCPConnection: port out of range in " + show(address));
  }
  return connectTCP(uri->host(), port);
}

std::shared_ptr<ByteStream> connectTCP(const std::string& host, int port,
                                       const std::optional<ByteStream::Deadline>& deadline) {
  if (port < 0 || port > 65535)
    throw IoError::general("openTCPConnection: port out of range: " + std::to_string(port));
  if (deadline && leftUntil(*deadline).count() <= 0) throw TimeLimitError(deadline->what);
  Socket socket = newTCPSocket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    std::vector<std::string> found;
    try {
      found = resolver()(host);
    } catch (const IoError&) {
      throw IoError::general("openTCPConnection: host lookup failure for " + show(host));
    }
    if (found.empty())
      throw IoError::general("openTCPConnection: no addresses in host entry for " + show(host));
    if (::inet_pton(AF_INET, found.front().c_str(), &address.sin_addr) != 1)
      throw IoError::general("openTCPConnection: host lookup failure for " + show(host));
  }
  connectWithLimit(socket, address, host + ":" + std::to_string(port), deadline);
  // Requests are flushed whole, so Nagle's wait would only hold a second one (the
  // status query behind a page) back until the first is acknowledged.
  int on = 1;
  (void)::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::shared_ptr<ByteStream> stream = std::make_shared<SocketStream>(std::move(socket), true);
  if (deadline) stream->setDeadline(deadline->at, deadline->what);
  return stream;
}

std::string showLimit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

ByteStream::Deadline wholeAnswerDeadline(
    ByteStream::Clock::time_point written,
    const std::optional<ByteStream::Clock::time_point>& arrived) {
  const TimeLimits limits = timeLimits();
  ByteStream::Clock::time_point at = written + limits.wholeAnswer;
  if (arrived)
    at = std::min(at, std::max(*arrived + limits.wholeAnswer, written + limits.afterQueue));
  return {at, "read: no whole answer within " + showLimit(limits.wholeAnswer)};
}

TimeLimits timeLimits() { return env()->timeLimits; }

Resolver resolver() {
  const std::shared_ptr<const Env> world = env();
  if (world->resolver) return world->resolver;
  return systemResolve;
}

}  // namespace zem
