// Load client of bench/proxy_bench.sh (built by that script, not by CMake: it is a
// program of its own, while bench/*.cpp make up the Google Benchmark binary).
//
//   proxy_bench_client login HOST PORT ACCOUNT
//       posts the game's login form and prints the session id it was given.
//   proxy_bench_client run COUNT WARMUP ORIGIN NAME=HOST:PORT:MODE:COOKIE ...
//       loads ORIGIN's "/main.php" COUNT times per leg after WARMUP untimed loads, the legs
//       interleaved (each round runs every leg once, in a rotating order), each load
//       on a connection of its own, then COUNT loads per leg with 4 in flight
//       (PROXY_BENCH_CONNECTIONS), and prints per leg p50/p99 in ms, their overhead
//       over the first leg (the direct fetch) in ms and the pages per second. MODE
//       "origin" sends an origin-form request line, "absolute" an absolute URI (a
//       forward proxy). When the last leg is tinyproxy, a last line gives each
//       middle leg's overhead as a multiple of tinyproxy's.
//   proxy_bench_client burst COUNT CONNECTIONS ORIGIN NAME=HOST:PORT:MODE:COOKIE
//       loads "/main.php" COUNT times in all from CONNECTIONS threads at once, each
//       load on a connection of its own, as fast as they go, and prints the pages,
//       the seconds, the page rate and the wall-clock time of the last answer
//       (seconds since the epoch), for bench/proxy_throughput.sh.
//
// Every load checks that a whole 200 page with the game's main map came back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Leg {
  std::string name, host, mode, cookie;
  int port = 0;
  std::vector<double> ms;
  double busySeconds = 0;  // the throughput phase
  int busyLoads = 0;
};

class Socket {
 public:
  Socket(const std::string& host, int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket");
    timeval limit{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("address");
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect to " + host + ":" + std::to_string(port));
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void sendAll(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      done += static_cast<size_t>(n);
    }
  }
  // False at the end of the stream.
  bool readSome(std::string& into) {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) throw std::runtime_error("recv (timed out?)");
    if (n == 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }

 private:
  int fd_;
};

struct Answer {
  int status = 0;
  std::string head, body;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string headerValue(const std::string& head, const std::string& name) {
  std::string low = lower(head);
  size_t at = low.find("\r\n" + lower(name) + ":");
  if (at == std::string::npos) return "";
  size_t start = at + name.size() + 3;
  size_t end = head.find("\r\n", start);
  std::string value = head.substr(start, end - start);
  value.erase(0, value.find_first_not_of(' '));
  return value;
}

// One request on a fresh connection; reads one whole answer (length, chunked or
// until the close).
Answer exchange(const std::string& host, int port, const std::string& request) {
  Socket s(host, port);
  s.sendAll(request);
  std::string data;
  size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (!s.readSome(data)) throw std::runtime_error("closed before the head");
  }
  Answer a;
  a.head = data.substr(0, headEnd + 2);
  a.status = std::atoi(a.head.c_str() + a.head.find(' ') + 1);
  std::string rest = data.substr(headEnd + 4);
  std::string length = headerValue(a.head, "Content-Length");
  if (!length.empty()) {
    size_t want = std::strtoul(length.c_str(), nullptr, 10);
    while (rest.size() < want && s.readSome(rest)) {
    }
    a.body = rest.substr(0, want);
  } else if (lower(headerValue(a.head, "Transfer-Encoding")).find("chunked") != std::string::npos) {
    size_t pos = 0;
    while (true) {
      size_t line;
      while ((line = rest.find("\r\n", pos)) == std::string::npos) {
        if (!s.readSome(rest)) throw std::runtime_error("chunk size");
      }
      size_t size = std::strtoul(rest.c_str() + pos, nullptr, 16);
      pos = line + 2;
      while (rest.size() < pos + size + 2) {
        if (!s.readSome(rest)) throw std::runtime_error("chunk data");
      }
      if (size == 0) break;
      a.body.append(rest, pos, size);
      pos += size + 2;
    }
  } else {
    while (s.readSome(rest)) {
    }
    a.body = rest;
  }
  return a;
}

std::string pageRequest(const Leg& leg, const std::string& origin) {
  const bool absolute = leg.mode == "absolute";
  std::string target = absolute ? origin + "/main.php" : "/main.php";
  // The proxy answers only requests whose Host names it.
  std::string host = absolute ? origin.substr(7) : leg.host + ":" + std::to_string(leg.port);
  return "GET " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nUser-Agent: proxy-bench\r\nCookie: " + leg.cookie + "\r\nConnection: close\r\n\r\n";
}

double loadOnce(const Leg& leg, const std::string& origin) {
  const std::string request = pageRequest(leg, origin);
  auto start = std::chrono::steady_clock::now();
  Answer a = exchange(leg.host, leg.port, request);
  auto end = std::chrono::steady_clock::now();
  if (a.status != 200 || a.body.size() < 30000 || a.body.find("main map") == std::string::npos) {
    throw std::runtime_error(leg.name + ": not the main page (status " + std::to_string(a.status) +
                             ", " + std::to_string(a.body.size()) + " bytes)");
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(index, v.size() - 1)];
}

int login(const std::string& host, int port, const std::string& account) {
  std::string body = "loginname=" + account + "&password=&response=bench";
  Answer a = exchange(host, port,
                      "POST /login.php HTTP/1.1\r\nHost: " + host +
                          "\r\nContent-Type: "
                          "application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  std::string cookie = headerValue(a.head, "Set-Cookie");
  size_t at = cookie.find("PHPSESSID=");
  if (at == std::string::npos) {
    std::fprintf(stderr, "login gave no session cookie\n");
    return 1;
  }
  std::string id = cookie.substr(at + 10);
  id = id.substr(0, id.find(';'));
  std::printf("%s\n", id.c_str());
  return 0;
}

Leg parseLeg(const std::string& spec) {
  Leg leg;
  size_t eq = spec.find('=');
  leg.name = spec.substr(0, eq);
  std::vector<std::string> parts;
  size_t pos = eq + 1;
  for (int i = 0; i < 3; ++i) {
    size_t colon = spec.find(':', pos);
    parts.push_back(spec.substr(pos, colon - pos));
    pos = colon + 1;
  }
  leg.host = parts[0];
  leg.port = std::atoi(parts[1].c_str());
  leg.mode = parts[2];
  leg.cookie = spec.substr(pos);
  return leg;
}

// Pages per second with `connections` loads in flight: each thread loads on fresh
// connections until the leg's share of the count is used up. The count is split into
// rounds that take the legs in a rotating order, so a drift of the machine's load
// falls on every leg alike.
void measureThroughput(std::vector<Leg>& legs, const std::string& origin, int count,
                       int connections) {
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    const int loads = count / kRounds + (round < count % kRounds ? 1 : 0);
    for (size_t k = 0; k < legs.size(); ++k) {
      Leg& leg = legs[(k + static_cast<size_t>(round)) % legs.size()];
      std::atomic<int> next{0};
      std::atomic<bool> failed{false};
      std::string failure;
      std::mutex failureMutex;
      auto start = std::chrono::steady_clock::now();
      std::vector<std::thread> threads;
      for (int t = 0; t < connections; ++t) {
        threads.emplace_back([&] {
          while (!failed && next.fetch_add(1) < loads) {
            try {
              loadOnce(leg, origin);
            } catch (const std::exception& e) {
              std::lock_guard<std::mutex> lock(failureMutex);
              if (!failed.exchange(true)) failure = e.what();
            }
          }
        });
      }
      for (auto& t : threads) t.join();
      if (failed) throw std::runtime_error(failure);
      leg.busySeconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      leg.busyLoads += loads;
    }
  }
}

int run(int count, int warmup, std::vector<Leg> legs, const std::string& origin, int connections) {
  for (int i = 0; i < warmup; ++i)
    for (auto& leg : legs) loadOnce(leg, origin);
  for (int i = 0; i < count; ++i) {
    for (size_t k = 0; k < legs.size(); ++k) {
      Leg& leg = legs[(k + static_cast<size_t>(i)) % legs.size()];
      leg.ms.push_back(loadOnce(leg, origin));
    }
  }
  measureThroughput(legs, origin, count, connections);

  const double baseP50 = percentile(legs[0].ms, 0.50);
  const double baseP99 = percentile(legs[0].ms, 0.99);
  const std::string rate = "pages/s @" + std::to_string(connections);
  std::printf("%-24s %8s %8s %12s %12s %14s\n", "leg", "p50 ms", "p99 ms", "p50 over ms",
              "p99 over ms", rate.c_str());
  for (const auto& leg : legs) {
    double p50 = percentile(leg.ms, 0.50), p99 = percentile(leg.ms, 0.99);
    std::printf("%-24s %8.3f %8.3f %12.3f %12.3f %14.0f\n", leg.name.c_str(), p50, p99,
                p50 - baseP50, p99 - baseP99, leg.busyLoads / leg.busySeconds);
  }
  // The goal is stated against the plain forwarder: each leg's overhead as a multiple
  // of the last leg's, when that one is tinyproxy.
  const Leg& reference = legs.back();
  const double refP50 = percentile(reference.ms, 0.50) - baseP50;
  const double refP99 = percentile(reference.ms, 0.99) - baseP99;
  if (legs.size() > 2 && reference.name.find("tinyproxy") != std::string::npos && refP50 > 0 &&
      refP99 > 0) {
    std::printf("overhead against %s's: ", reference.name.c_str());
    for (size_t i = 1; i + 1 < legs.size(); ++i) {
      std::printf("%s%s p50 %.2fx, p99 %.2fx", i > 1 ? "; " : "", legs[i].name.c_str(),
                  (percentile(legs[i].ms, 0.50) - baseP50) / refP50,
                  (percentile(legs[i].ms, 0.99) - baseP99) / refP99);
    }
    std::printf("\n");
  }
  return 0;
}

int burst(int count, int connections, const Leg& leg, const std::string& origin) {
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::vector<double> lastAnswer(static_cast<size_t>(connections), 0.0);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      try {
        while (next.fetch_add(1) < count) {
          loadOnce(leg, origin);
          lastAnswer[static_cast<size_t>(c)] =
              std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "proxy_bench_client: %s\n", e.what());
        ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) return 1;
  std::printf("pages=%d seconds=%.3f pages_per_s=%.1f last_answer=%.6f\n", count, seconds,
              count / seconds, *std::max_element(lastAnswer.begin(), lastAnswer.end()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "login") {
      return login(args[1], std::atoi(args[2].c_str()), args[3]);
    }
    if (args.size() >= 5 && args[0] == "run") {
      // args: run COUNT WARMUP ORIGIN LEG...
      std::vector<Leg> legs;
      for (size_t i = 4; i < args.size(); ++i) legs.push_back(parseLeg(args[i]));
      const char* connections = std::getenv("PROXY_BENCH_CONNECTIONS");
      return run(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()), legs, args[3],
                 connections ? std::max(1, std::atoi(connections)) : 4);
    }
    if (args.size() == 5 && args[0] == "burst") {
      return burst(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()), parseLeg(args[4]),
                   args[3]);
    }
    std::fprintf(
        stderr,
        "usage: proxy_bench_client login HOST PORT ACCOUNT\n"
        "       proxy_bench_client run COUNT WARMUP ORIGIN NAME=HOST:PORT:MODE:COOKIE...\n"
        "       proxy_bench_client burst COUNT CONNECTIONS ORIGIN NAME=HOST:PORT:MODE:COOKIE\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "proxy_bench_client: %s\n", e.what());
    return 1;
  }
}
