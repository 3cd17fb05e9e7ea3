// The built proxy as a process: start-up lines, the port setting, the browser
// launch, out-of-descriptor pauses, a full disk and a clean stop on SIGTERM. The
// binary is linked into a temporary installation (bin/ beside Resources/) so its
// working directory and text logs stay inside the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "PelliwayServer/TestClient.h"
#include "Zem/Store/Database.h"
#include "fixtures/FakeGameServer.h"
#include "fixtures/Files.h"
#include "fixtures/TemporaryDirectory.h"

namespace pelliway {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr auto waitLimit = std::chrono::seconds(10);

using fixtures::readFile;

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t countPrefixed(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

template <class F>
bool waitUntil(F&& done, std::chrono::milliseconds limit = waitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int freePort() {
  ClientSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// tools/least-scripts/ of the source tree.
std::string leastScripts() {
  const std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../../tools/least-scripts";
}

// bin/pelliway, Resources/ (with or without the least scripts), data/.
class Installation {
 public:
  explicit Installation(bool withScripts, bool withResources = true) {
    fs::create_directories(root() + "/bin");
    if (withResources) fs::create_directories(root() + "/Resources");
    fs::create_directories(root() + "/data");
    if (withScripts) {
      // The least scripts that tools/build.sh lays: every page handed back as the game
      // sent it; with the state loaded, fetched through the pipeline as asked.
      fs::create_directories(root() + "/Resources/scripts");
      for (const auto& script : fs::directory_iterator(leastScripts()))
        fs::copy_file(script.path(),
                      root() + "/Resources/scripts/" + script.path().filename().string());
    }
  }
  // False (with the reason) when the built binary is not there.
  bool placeBinary(std::string& why) {
    const char* dir = std::getenv("PELLIWAY_TEST_BIN");
    if (!dir) {
      why = "PELLIWAY_TEST_BIN is not set (run through ctest)";
      return false;
    }
    const std::string built = std::string(dir) + "/pelliway";
    std::error_code error;
    fs::create_hard_link(built, exe(), error);
    if (error) fs::copy_file(built, exe(), error);
    if (error) why = "cannot place " + built + ": " + error.message();
    return !error;
  }
  std::string exe() const { return root() + "/bin/pelliway"; }
  std::string resources() const { return root() + "/Resources"; }
  std::string data() const { return root() + "/data"; }
  const std::string& root() const { return dir_.path(); }

 private:
  fixtures::TemporaryDirectory dir_{"main"};
};

// The proxy running as a child process; its output goes to a file of the installation.
class ProxyProcess {
 public:
  using Env = std::map<std::string, std::optional<std::string>>;

  ProxyProcess(const Installation& inst, const Env& changes, std::optional<rlim_t> fdLimit = {})
      : output_(inst.root() + "/output-" + std::to_string(++count_) + ".txt") {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      size_t eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["PELLIWAY_DIRECTORY"] = inst.data();
    env["PELLIWAY_LAUNCH_BROWSER"] = "0";
    env["PELLIWAY_SERVER"] = "http://127.0.0.1:1/";
    env.erase("PELLIWAY_USE_PROXY_SERVER");
    for (const auto& [name, value] : changes) {
      if (value) {
        env[name] = *value;
      } else {
        env.erase(name);
      }
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = inst.exe();
    char* argv[] = {exe.data(), nullptr};

    int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      if (fdLimit) {
        rlimit limit{*fdLimit, *fdLimit};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      ::execve(exe.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(out);
  }
  ~ProxyProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  std::vector<std::string> lines() const { return splitLines(readFile(output_)); }
  std::string output() const { return readFile(output_); }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // The exit status, or nothing when the process still runs after `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit = waitLimit) {
    waitUntil(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          }
          return status_.has_value();
        },
        limit);
    return status_;
  }

 private:
  static inline int count_ = 0;
  std::string output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

bool alive(int port) {
  return waitUntil([&] { return roundTrip(port, getRequest("/pelliway-test")).status == 200; });
}

class ProxyMain : public ::testing::Test {
 protected:
  void install(bool withScripts = true, bool withResources = true) {
    inst = std::make_unique<Installation>(withScripts, withResources);
    std::string why;
    if (!inst->placeBinary(why)) {
      if (!std::getenv("PELLIWAY_TEST_BIN")) GTEST_SKIP() << why;
      FAIL() << why;
    }
  }
  // The settings of a proxy on `port` in front of `game`.
  static ProxyProcess::Env inFrontOf(const fake::FakeGameServer& game, int port) {
    return {{"PELLIWAY_PORT", std::to_string(port)}, {"PELLIWAY_SERVER", game.baseUrl()}};
  }
  static fake::Reply pageNamingItsPath(const fake::RecordedRequest& r) {
    return fake::Reply::html("page " + r.path);
  }
  std::unique_ptr<Installation> inst;
};

// The proxy with the least scripts in front of a game in game mode where TestChar's
// session is open: the start of every test that plays pages through the process.
// A test may lay scripts and set the game's handler before it starts the proxy.
class ProxyInFrontOfTheGame : public ProxyMain {
 protected:
  void SetUp() override { install(); }
  void openGame(fake::Options options = {}) {
    game.emplace(options);
    game->enableGameMode();
    cookie = "Cookie: PHPSESSID=" + game->openSession("TestChar");
  }
  // Starts the proxy on `port` in front of the game, with `changes` to its settings;
  // a fatal failure when it does not answer (call it in ASSERT_NO_FATAL_FAILURE).
  void startProxy(const ProxyProcess::Env& changes = {}) {
    ProxyProcess::Env env = inFrontOf(*game, port);
    for (const auto& [name, value] : changes) env[name] = value;
    proxy.emplace(*inst, env);
    ASSERT_TRUE(alive(port)) << proxy->output();
  }

  std::optional<fake::FakeGameServer> game;  // outlives the proxy in front of it
  std::string cookie;
  const int port = freePort();
  std::optional<ProxyProcess> proxy;
};

const std::vector<std::string> warning{
    "WARNING: Trying to start without required files in the \"scripts\" directory.",
    "         Did you unzip the files correctly?"};

TEST_F(ProxyMain, AnUnusablePortEndsWithMainError) {
  install(/*withScripts=*/false);
  for (const char* value : {"abc", "", "0", "70000"}) {
    ProxyProcess proxy(*inst, {{"PELLIWAY_PORT", value}});
    ASSERT_EQ(proxy.waitExit(), 1) << value;
    std::vector<std::string> expected = warning;
    expected.push_back(
        "mainError: user error (PELLIWAY_PORT is not a port number from 1 to 65535: \"" +
        std::string(value) + "\")");
    expected.push_back("Done! (main finished)");
    EXPECT_EQ(proxy.lines(), expected) << value;
  }
}

TEST_F(ProxyMain, APortInUseEndsWithMainError) {
  install();
  ClientSocket held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held.fd(), 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(held.fd(), reinterpret_cast<sockaddr*>(&a), &len);

  ProxyProcess proxy(*inst, {{"PELLIWAY_PORT", std::to_string(ntohs(a.sin_port))}});
  ASSERT_EQ(proxy.waitExit(), 1);
  std::vector<std::string> lines = proxy.lines();
  ASSERT_EQ(lines.size(), 3u) << proxy.output();
  EXPECT_EQ(lines[0], "Starting...");
  EXPECT_EQ(lines[1].rfind("mainError: listen socket: bind to 127.0.0.1:", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "Done! (main finished)");
}

TEST_F(ProxyMain, MissingScriptsWarnAndTheProxyStillServes) {
  install(/*withScripts=*/false);
  const int port = freePort();
  ProxyProcess proxy(*inst, {{"PELLIWAY_PORT", std::to_string(port)}});
  ASSERT_TRUE(alive(port)) << proxy.output();
  std::vector<std::string> lines = proxy.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), warning);

  proxy.signal(SIGINT);  // Ctrl-C stops it the same way
  ASSERT_EQ(proxy.waitExit(), 0);
  EXPECT_EQ(proxy.lines().back(), "Done! (main finished)");
}

// With the state loaded a page comes through intercept.lua, and what it hands on
// through automate.lua and printer.lua, a chat request through chat.lua: without its
// script the request answers 500.
TEST_F(ProxyMain, WithTheStateLoadedAMissingScriptAnswers500) {
  const struct {
    const char* missing;
    const char* target;
  } cases[] = {{"intercept.lua", "/main.php"},
               {"automate.lua", "/main.php"},
               {"printer.lua", "/main.php"},
               {"chat.lua", "/newchatmessages.php"}};
  for (const auto& c : cases) {
    install();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::remove(inst->resources() + "/scripts/" + c.missing);
    fake::FakeGameServer game;
    game.enableGameMode();
    const std::string cookie = "Cookie: PHPSESSID=" + game.openSession("TestChar");
    const int port = freePort();
    ProxyProcess proxy(*inst, inFrontOf(game, port));
    ASSERT_TRUE(alive(port)) << proxy.output();
    ParsedAnswer a = roundTrip(port, getRequest(c.target, {cookie}));
    EXPECT_EQ(a.status, 500) << c.missing;
    EXPECT_EQ(a.body, "Error:\n\nscripts/" + std::string(c.missing) +
                          ": openFile: does not exist or cannot be read")
        << c.missing;
    proxy.signal(SIGTERM);
    EXPECT_EQ(proxy.waitExit(), 0) << c.missing;
  }
}

TEST_F(ProxyMain, WithoutResourcesNothingOfTheMainBodyRuns) {
  install(/*withScripts=*/false, /*withResources=*/false);
  ProxyProcess proxy(*inst, {{"PELLIWAY_PORT", std::to_string(freePort())}});
  ASSERT_EQ(proxy.waitExit(), 1);
  std::vector<std::string> lines = proxy.lines();
  ASSERT_EQ(lines.size(), 1u) << proxy.output();
  EXPECT_EQ(
      lines[0].rfind("Cannot change to the directory " + inst->root() + "/bin/../Resources: ", 0),
      0u)
      << lines[0];
}

// A stand-in `xdg-open` first on PATH records what it was asked to open.
TEST_F(ProxyMain, TheBrowserOpensOnceUnlessTurnedOff) {
  install();
  const std::string fakeBin = inst->root() + "/fakebin";
  fs::create_directories(fakeBin);
  {
    std::ofstream script(fakeBin + "/xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$OPENED_RECORD\"\n";
  }
  ::chmod((fakeBin + "/xdg-open").c_str(), 0755);

  struct Case {
    std::optional<std::string> launch;
    bool opens;
  } cases[] = {{std::nullopt, true}, {"0", false}, {"false", true}};
  int run = 0;
  for (const auto& c : cases) {
    const std::string record = inst->root() + "/opened-" + std::to_string(++run) + ".txt";
    const int port = freePort();
    ProxyProcess proxy(*inst, {{"PELLIWAY_PORT", std::to_string(port)},
                               {"PELLIWAY_LAUNCH_BROWSER", c.launch},
                               {"OPENED_RECORD", record},
                               {"PATH", fakeBin + ":/usr/bin:/bin"}});
    ASSERT_TRUE(alive(port)) << proxy.output();
    if (c.opens) {
      EXPECT_TRUE(waitUntil([&] { return !readFile(record).empty(); }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(readFile(record), c.opens ? "http://localhost:" + std::to_string(port) + "/\n" : "")
        << c.launch.value_or("<unset>");
    proxy.signal(SIGTERM);
    EXPECT_EQ(proxy.waitExit(), 0);
  }
}

TEST_F(ProxyMain, SigtermLosesNoQueuedLogLine) {
  install();
  fake::FakeGameServer game;
  game.setHandler(pageNamingItsPath);
  const int port = freePort();
  ProxyProcess proxy(*inst, inFrontOf(game, port));
  ASSERT_TRUE(alive(port)) << proxy.output();

  constexpr int pages = 30;
  for (int i = 0; i < pages; ++i) {
    ParsedAnswer a = roundTrip(
        port, getRequest("/page" + std::to_string(i) + ".php", {"Cookie: PHPSESSID=abc"}));
    ASSERT_EQ(a.body, "page /page" + std::to_string(i) + ".php");
  }
  proxy.signal(SIGTERM);
  ASSERT_EQ(proxy.waitExit(), 0);
  EXPECT_EQ(proxy.lines().back(), "Done! (main finished)") << proxy.output();

  // One line from the page worker per request (and one from each page fetch).
  std::vector<std::string> downloads;
  for (const auto& l : splitLines(readFile(inst->resources() + "/files-downloaded.txt")))
    if (l.rfind("\"proxy:", 0) == 0) downloads.push_back(l);
  ASSERT_EQ(downloads.size(), static_cast<size_t>(pages));
  EXPECT_EQ(downloads.back(), "\"proxy:/page29.php\"  Nothing");
  std::vector<std::string> timing = splitLines(readFile(inst->resources() + "/timing-log.txt"));
  EXPECT_EQ(countPrefixed(timing, "request: "), static_cast<size_t>(pages));
  // Every interval was closed, the last one included.
  size_t ends = 0;
  for (const auto& l : timing) ends += l.find("<] creating response for: ") != std::string::npos;
  EXPECT_EQ(ends, static_cast<size_t>(pages));
}

// The rows of the character's page-load log, in order: requestedurl of each.
std::vector<std::string> loggedPages(const Installation& inst) {
  std::vector<std::string> urls;
  const fs::path raw = inst.data() + "/logs/raw";
  if (!fs::exists(raw)) return urls;
  for (const auto& entry : fs::directory_iterator(raw)) {
    if (entry.path().string().find(".ascension-log.sqlite3") == std::string::npos) continue;
    if (entry.path().extension() != ".sqlite3") continue;
    zem::Database db(entry.path().string());
    for (const auto& row : zem::dbQuery(db, "SELECT requestedurl FROM pageloads ORDER BY idx;"))
      urls.push_back(row[0].value_or(""));
  }
  return urls;
}

// The game's status query answers slowly, so each page's logger is still waiting
// for the status after its page when the stop comes.
TEST_F(ProxyInFrontOfTheGame, SigtermRightAfterAnsweredPagesWritesEveryRow) {
  openGame();
  fake::Handler play = game->gameHandler();
  game->setHandler([play](const fake::RecordedRequest& r) {
    fake::Reply reply = play(r);
    if (r.path == "/api.php" && r.query.find("status") != std::string::npos)
      reply.delay = std::chrono::milliseconds(400);
    return reply;
  });
  ASSERT_NO_FATAL_FAILURE(startProxy());

  std::vector<std::string> asked;
  for (int i = 1; i <= 3; ++i) {
    const std::string target = "/main.php?n=" + std::to_string(i);
    ParsedAnswer a = roundTrip(port, getRequest(target, {cookie}));
    ASSERT_EQ(a.status, 200) << a.body;
    asked.push_back(target);
  }
  proxy->signal(SIGTERM);
  ASSERT_EQ(proxy->waitExit(), 0) << proxy->output();
  EXPECT_EQ(countPrefixed(proxy->lines(), "Stopped before"), 0u);
  EXPECT_EQ(proxy->lines().back(), "Done! (main finished)");
  EXPECT_EQ(loggedPages(*inst), asked) << proxy->output();
}

TEST_F(ProxyMain, SigtermAnswersThePageInFlightAndTheQueuedOne503) {
  install();
  fake::FakeGameServer game;
  game.setHandler([](const fake::RecordedRequest& r) {
    if (r.path == "/slow.php")
      return fake::Reply::stall(std::chrono::seconds(8), fake::Reply::html("late"));
    return fake::Reply::html("page " + r.path);
  });
  const int port = freePort();
  ProxyProcess proxy(*inst, inFrontOf(game, port));
  ASSERT_TRUE(alive(port)) << proxy.output();

  auto inFlight = std::async(std::launch::async, [port] {
    return roundTrip(port, getRequest("/slow.php", {"Cookie: PHPSESSID=aaa"}), waitLimit);
  });
  ASSERT_TRUE(game.waitForRequests(1, waitLimit));
  auto queued = std::async(std::launch::async, [port] {
    return roundTrip(port, getRequest("/next.php", {"Cookie: PHPSESSID=aaa"}), waitLimit);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // read and queued behind it
  const auto stopped = std::chrono::steady_clock::now();
  proxy.signal(SIGTERM);

  ParsedAnswer q = queued.get();
  EXPECT_EQ(q.status, 503);
  EXPECT_EQ(q.body, "Pelliway is shutting down");
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(1));
  ParsedAnswer a = inFlight.get();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "Pelliway is shutting down");
  // The page in flight had the budget of the stop, about 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(6));

  EXPECT_EQ(proxy.waitExit(), 1) << proxy.output();
  std::vector<std::string> lines = proxy.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Stopped before everything queued was written.");
  EXPECT_EQ(lines.back(), "Done! (main finished)");
  for (const auto& r : game.requests()) EXPECT_NE(r.path, "/next.php");  // never reached the game
}

// A GET form's password travels in the query: the game gets it, the page-load row
// and every log show "..." in its place, and the page text stays as it came.
TEST_F(ProxyInFrontOfTheGame, APasswordInAQueryIsShownAsDots) {
  openGame();
  fake::Handler play = game->gameHandler();
  game->setHandler([play](const fake::RecordedRequest& r) {
    if (r.path == "/account.php") return fake::Reply::html("account page, hunter2 typed");
    return play(r);
  });
  ASSERT_NO_FATAL_FAILURE(startProxy());
  ParsedAnswer a =
      roundTrip(port, getRequest("/account.php?action=pw&newpassword=hunter2&x=1", {cookie}));
  ASSERT_EQ(a.body, "account page, hunter2 typed");
  proxy->signal(SIGTERM);
  ASSERT_EQ(proxy->waitExit(), 0) << proxy->output();

  bool reached = false;
  for (const auto& r : game->requests())
    reached = reached || r.pathQuery == "/account.php?action=pw&newpassword=hunter2&x=1";
  EXPECT_TRUE(reached);

  std::vector<std::string> rows;
  for (const auto& entry : fs::directory_iterator(inst->data() + "/logs/raw")) {
    if (entry.path().extension() != ".sqlite3") continue;
    zem::Database db(entry.path().string());
    for (const auto& row : zem::dbQuery(
             db, "SELECT requestedurl, retrievedurl, pagetext, parameters FROM pageloads;")) {
      rows.push_back(row[0].value_or("") + " | " + row[1].value_or("") + " | " +
                     row[2].value_or(""));
      EXPECT_EQ(row[3].value_or("").find("hunter2"), std::string::npos) << row[3].value_or("");
    }
  }
  EXPECT_EQ(rows, std::vector<std::string>{"/account.php?action=pw&newpassword=...&x=1 | " +
                                           game->baseUrl() +
                                           "account.php?action=pw&newpassword=...&x=1 | "
                                           "account page, hunter2 typed"});
  std::string everything = proxy->output();
  for (const char* log : {"timing-log.txt", "files-downloaded.txt", "http-log.txt", "lua-log.txt"})
    everything += readFile(inst->resources() + "/" + log);
  EXPECT_NE(everything.find("newpassword=...&x=1"), std::string::npos);
  EXPECT_EQ(everything.find("hunter2"), std::string::npos) << everything;
}

// A web page whose name was made to point at 127.0.0.1 reaches the proxy with its
// own name as Host: it gets none of the player's pages, logs or login, nor the
// liveness answer. Junk goes no further either, and what a refused request line
// held in its query stays off standard output.
TEST_F(ProxyInFrontOfTheGame, RequestsForAnotherSiteAndJunkGoNoFurther) {
  openGame();
  ASSERT_NO_FATAL_FAILURE(startProxy());
  ASSERT_EQ(roundTrip(port, getRequest("/main.php", {cookie})).status, 200);
  ASSERT_TRUE(waitUntil(
      [&] { return fs::exists(inst->data() + "/logs/raw/TestChar-42.ascension-log.sqlite3"); }));
  ParsedAnswer own = roundTrip(port, getRequest("/custom-logs", {cookie}));
  ASSERT_EQ(own.status, 200);
  ASSERT_NE(own.body.find("custom-logs?which=TestChar-42"), std::string::npos) << own.body;

  game->clearRequests();
  const std::string foreign = "Host: attacker.example:" + std::to_string(port);
  for (const char* target : {"/custom-logs", "/custom-logs?which=TestChar-42", "/main.php",
                             "/pelliway-test", "/newchatmessages.php"}) {
    ParsedAnswer a = roundTrip(port, getRequest(target, {foreign, cookie}));
    EXPECT_EQ(a.status, 403) << target;
    EXPECT_EQ(a.body.find("TestChar"), std::string::npos) << a.body;
  }
  EXPECT_EQ(roundTrip(port, postRequest("/login.php", "loginname=TestChar&password=secretLogin",
                                        {foreign}))
                .status,
            403);
  EXPECT_EQ(roundTrip(port, "HELLO WORLD\r\n\r\n").status, 400);
  EXPECT_EQ(roundTrip(port,
                      "GET /main.php HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: "
                      "5\r\n\r\na=1&b")
                .status,
            400);
  std::string longHead = "GET /x?password=secretHead HTTP/1.1\r\n";
  for (int i = 0; i < 40; ++i) longHead += "X-Line: " + std::string(2000, 'l') + "\r\n";
  EXPECT_EQ(roundTrip(port, longHead + "\r\n").status, 431);
  EXPECT_EQ(game->requestCount(), 0u);

  proxy->signal(SIGTERM);
  ASSERT_EQ(proxy->waitExit(), 0) << proxy->output();
  const std::vector<std::string> lines = proxy->lines();
  EXPECT_EQ(countPrefixed(lines, "refused 403: the Host attacker.example:"), 6u);
  EXPECT_EQ(countPrefixed(lines, "recverror "), 3u);
  EXPECT_NE(proxy->output().find("receiveHTTP Request head over 65536 bytes: GET /x?password=... "
                                 "HTTP/1.1"),
            std::string::npos)
      << proxy->output();
  EXPECT_EQ(proxy->output().find("secret"), std::string::npos) << proxy->output();
}

// The largest memory the process has held so far, in bytes (VmHWM).
std::optional<size_t> peakMemoryOf(pid_t pid) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) != 0) continue;
    std::istringstream kilobytes(line.substr(6));
    size_t kb = 0;
    if (kilobytes >> kb) return kb * 1024;
  }
  return std::nullopt;
}

// The rows so far, read while the proxy may be writing one (then: none yet).
size_t loggedPagesNow(const Installation& inst) {
  try {
    return loggedPages(inst).size();
  } catch (...) {
    return 0;
  }
}

size_t textLogBytes(const Installation& inst) {
  size_t bytes = 0;
  for (const char* log :
       {"timing-log.txt", "files-downloaded.txt", "http-log.txt", "lua-log.txt"}) {
    std::error_code error;
    const auto size = fs::file_size(inst.resources() + "/" + log, error);
    if (!error) bytes += static_cast<size_t>(size);
  }
  return bytes;
}

// One form at the body limit, through the whole pipeline with the state loaded (the
// least scripts send it on through intercept.lua): the game gets it whole and the
// page-load row keeps it whole, while the text logs grow by little and the proxy's
// memory by a few times the form.
TEST_F(ProxyInFrontOfTheGame, AFormAtTheBodyLimitAddsLittleToTheLogsAndTheMemory) {
  openGame();
  ASSERT_NO_FATAL_FAILURE(startProxy());
  // The state loaded, the script states and the databases made, the logs written.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(roundTrip(port, getRequest("/main.php", {cookie})).status, 200);
  size_t logsBefore = 0;
  ASSERT_TRUE(waitUntil([&] {
    const size_t now = textLogBytes(*inst);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    logsBefore = textLogBytes(*inst);
    return now == logsBefore && loggedPagesNow(*inst) == 3;
  }));
  const std::optional<size_t> peakBefore = peakMemoryOf(proxy->pid());
  ASSERT_TRUE(peakBefore);

  const std::string form = "field=" + std::string(8 * 1024 * 1024 - 6, 'f');
  ParsedAnswer a = roundTrip(port, postRequest("/fight.php", form, {cookie}), waitLimit * 3);
  ASSERT_EQ(a.status, 200) << a.body.substr(0, 300);
  EXPECT_NE(a.body.find("fighting"), std::string::npos);
  ASSERT_TRUE(waitUntil([&] { return loggedPagesNow(*inst) == 4; }, waitLimit * 3));
  const std::optional<size_t> peakAfter = peakMemoryOf(proxy->pid());
  proxy->signal(SIGTERM);
  ASSERT_EQ(proxy->waitExit(), 0) << proxy->output();

  size_t posted = 0;
  for (const auto& r : game->requests())
    if (r.path == "/fight.php" && r.method == "POST") posted += r.body == form;
  EXPECT_EQ(posted, 1u);
  for (const auto& entry : fs::directory_iterator(inst->data() + "/logs/raw")) {
    if (entry.path().extension() != ".sqlite3") continue;
    zem::Database db(entry.path().string());
    const auto rows = zem::dbQuery(
        db, "SELECT length(parameters) FROM pageloads WHERE requestedurl = '/fight.php';");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_GE(std::stoull(rows[0][0].value_or("0")), form.size());
  }
  // Every line shows at most 4 KB of the form.
  EXPECT_LT(textLogBytes(*inst) - logsBefore, 256u * 1024);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own memory makes the peak meaningless";
#else
  ASSERT_TRUE(peakAfter);
  EXPECT_LT(*peakAfter - *peakBefore, size_t(64) * 1024 * 1024)
      << "peak before " << *peakBefore << ", after " << *peakAfter;
#endif
}

// Every directory and file under the data directory, with its permission bits.
std::map<std::string, unsigned> modesUnder(const std::string& root) {
  std::map<std::string, unsigned> modes;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    modes[entry.path().string().substr(root.size())] = st.st_mode & 07777;
  }
  return modes;
}

// The data directory holds the player's session and logs: on a first start it and
// everything in it is made for the player alone, whatever the umask lets through;
// a later start clears what a killed write left behind.
TEST_F(ProxyMain, AFirstStartMakesTheDataDirectoryPrivate) {
  install();
  fake::FakeGameServer game;
  game.enableGameMode();
  const std::string cookie = "Cookie: PHPSESSID=" + game.openSession("TestChar");
  const std::string data = inst->root() + "/fresh/pelliway";
  fs::create_directories(inst->resources() + "/cache/data");
  const int port = freePort();
  const ProxyProcess::Env env{{"PELLIWAY_PORT", std::to_string(port)},
                              {"PELLIWAY_SERVER", game.baseUrl()},
                              {"PELLIWAY_DIRECTORY", data}};
  {
    ProxyProcess proxy(*inst, env);
    ASSERT_TRUE(alive(port)) << proxy.output();
    ASSERT_EQ(roundTrip(port, getRequest("/main.php", {cookie})).status, 200);
    // The page's row is written: both databases are open, with their journals.
    ASSERT_TRUE(waitUntil([&] {
      return fs::exists(data + "/logs/raw/TestChar-42.ascension-log.sqlite3") &&
             fs::exists(data + "/state/character-TestChar.state.sqlite3-wal");
    }));
    std::map<std::string, unsigned> running = modesUnder(inst->root() + "/fresh");
    proxy.signal(SIGTERM);
    ASSERT_EQ(proxy.waitExit(), 0) << proxy.output();
    std::map<std::string, unsigned> after = modesUnder(inst->root() + "/fresh");
    after.insert(running.begin(), running.end());
    for (const char* expected :
         {"/pelliway", "/pelliway/state", "/pelliway/logs", "/pelliway/logs/raw",
          "/pelliway/state/character-TestChar.state.sqlite3",
          "/pelliway/state/character-TestChar.state.sqlite3-wal",
          "/pelliway/logs/raw/TestChar-42.ascension-log.sqlite3"}) {
      EXPECT_TRUE(after.count(expected)) << expected;
    }
    for (const auto& [path, mode] : after) {
      const bool directory =
          fs::is_directory(inst->root() + "/fresh" + path) || path.find('.') == std::string::npos;
      EXPECT_EQ(mode, directory ? 0700u : 0600u) << path;
    }
  }

  // A write or a log compression killed half-way leaves its temporary file; the
  // next start removes it, and only it.
  fs::create_directories(data + "/logs/detailed");
  const std::vector<std::string> leftovers{
      data + "/state/temp-file4711.tmp", inst->resources() + "/cache/data/temp-file815.tmp",
      data + "/logs/raw/TestChar-41.ascension-log.sqlite3.bz2.tmp",
      data + "/logs/detailed/TestChar-41-detailed.txt.bz2.tmp"};
  for (const auto& path : leftovers) std::ofstream(path) << "half a file";
  const std::vector<std::string> kept{data + "/state/notes.tmp",
                                      data + "/logs/raw/TestChar-40.ascension-log.sqlite3.bz2",
                                      data + "/logs/raw/notes.sqlite3.bz2.tmp"};
  for (const auto& path : kept) std::ofstream(path) << "mine";
  ProxyProcess again(*inst, env);
  ASSERT_TRUE(alive(port)) << again.output();
  for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_EQ(readFile(path), "mine") << path;
  again.signal(SIGTERM);
  EXPECT_EQ(again.waitExit(), 0);
}

// A file system of its own for the data directory, small at first and grown later:
// a tmpfs mounted for the test (which needs root) and unmounted in every case.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::string path) : path_(std::move(path)) {
    fs::create_directories(path_);
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                                           "size=3m,mode=0700") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& path() const { return path_; }
  bool grow(const std::string& size) {
    const std::string options = "size=" + size + ",mode=0700";
    return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                   options.c_str()) == 0;
  }
  // Takes every byte that is left, with one file; false when the file system did not
  // fill up.
  bool fill() {
    int fd = ::open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string piece(4096, 'x');
    bool full = false;
    for (int i = 0; i < 100'000 && !full; ++i) {
      full = ::write(fd, piece.data(), piece.size()) < 0 && errno == ENOSPC;
    }
    ::close(fd);
    return full;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

// True once the character's page-load log holds a row: its write is over, so the
// log frees no room on the disk afterwards (the journal of a write in flight would).
bool pageRowWritten(const std::string& dataDirectory) {
  const std::string log = dataDirectory + "/logs/raw/TestChar-42.ascension-log.sqlite3";
  if (!fs::exists(log)) return false;
  try {
    zem::Database db(log);
    return zem::dbQuery(db, "SELECT count(*) FROM pageloads;")[0][0] != "0";
  } catch (const std::exception&) {
    return false;
  }
}

// The data directory fills up while a script keeps setting state, then has room
// again: every value set meanwhile reaches its table, each failed write names what
// it was writing, and the pages say that the state cannot be written for as long as
// it cannot.
// Forms at the body limit whose answers their browsers take slowly hold no share of
// the bound on the bodies held at once: the next form at the limit is served.
TEST_F(ProxyInFrontOfTheGame, FormsWhoseAnswersAreTakenSlowlyLeaveTheBoundFree) {
  openGame();
  auto big = std::make_shared<const std::string>(16 * 1024 * 1024, 'p');
  game->setHandler([big, inner = game->gameHandler()](const fake::RecordedRequest& r) {
    return r.path == "/big.php" ? fake::Reply::html(*big) : inner(r);
  });
  ASSERT_NO_FATAL_FAILURE(startProxy());
  ASSERT_EQ(roundTrip(port, getRequest("/main.php", {cookie})).status, 200);

  const std::string form = "field=" + std::string(8 * 1024 * 1024 - 6, 'f');
  // Four at the limit fill the bound while they wait for their answers.
  std::vector<ClientSocket> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(connectWithSmallWindow(port));
    ASSERT_TRUE(slow.back().valid());
    ASSERT_TRUE(sendAll(slow.back(), withHostFor(port, postRequest("/big.php", form, {cookie}))));
    // Its answer has begun to come and waits for the browser to read it.
    ASSERT_TRUE(waitUntil(
        [&] {
          int queued = 0;
          return ::ioctl(slow.back().fd(), FIONREAD, &queued) == 0 && queued > 0;
        },
        waitLimit * 3));
  }
  ParsedAnswer next = roundTrip(port, postRequest("/fight.php", form, {cookie}), waitLimit * 3);
  EXPECT_EQ(next.status, 200) << next.body.substr(0, 300);
  for (const ClientSocket& s : slow)
    EXPECT_GT(readUntilClosed(s, waitLimit * 3).bytes.size(), big->size());
}

TEST_F(ProxyInFrontOfTheGame, StateSetWhileTheDiskIsFullReachesItsTableOnceThereIsRoom) {
  // With the state loaded the least intercept.lua fetches each page through the
  // pipeline, so process-page.lua sees it.
  std::ofstream(inst->resources() + "/scripts/process-page.lua")
      << "return function(p)\n"
         "  local key = string.match(p.query or '', 'key=(%w+)')\n"
         "  if key then set_state('ascension', key, 'value of ' .. key) end\n"
         "  return p.text\n"
         "end\n";
  SmallFileSystem small(inst->root() + "/small");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  openGame();
  const std::string stateFile = small.path() + "/state/character-TestChar.state.sqlite3";
  const std::string cannotWrite = "Error: pelliway can't write state!";
  auto page = [&](const std::string& target) {
    ParsedAnswer a = roundTrip(port, getRequest(target, {cookie}));
    EXPECT_EQ(a.status, 200) << target << ": " << a.body;
    return a.body;
  };

  std::vector<std::string> keys{"before"};
  {
    ASSERT_NO_FATAL_FAILURE(startProxy({{"PELLIWAY_DIRECTORY", small.path()}}));
    page("/main.php?key=before");
    ASSERT_TRUE(waitUntil([&] { return pageRowWritten(small.path()); })) << proxy->output();
    ASSERT_TRUE(small.fill());

    constexpr int keyCount = 100;
    for (int i = 0; i < keyCount; ++i) {
      keys.push_back("full" + std::to_string(i));
      page("/main.php?key=" + keys.back());
    }
    ASSERT_TRUE(waitUntil([&] {
      return proxy->output().find("setting \"full99\" in ascension_42") != std::string::npos;
    })) << proxy->output();
    EXPECT_NE(page("/main.php").find(cannotWrite), std::string::npos);
    for (const std::string& line : proxy->lines()) {
      if (line.rfind("db writer error (character-TestChar.state.sqlite3): ", 0) != 0) continue;
      EXPECT_NE(line.find(" in ascension_42"), std::string::npos) << line;
    }

    ASSERT_TRUE(small.grow("64m"));
    keys.push_back("after");
    page("/main.php?key=after");
    EXPECT_TRUE(waitUntil([&] { return page("/main.php").find(cannotWrite) == std::string::npos; }))
        << proxy->output();
    proxy->signal(SIGTERM);
    EXPECT_EQ(proxy->waitExit(), 0) << proxy->output();
  }

  zem::Database db(stateFile);
  std::vector<std::string> stored;
  for (const auto& row : zem::dbQuery(db, "SELECT name FROM ascension_42 ORDER BY rowid;"))
    stored.push_back(row[0].value_or(""));
  std::sort(stored.begin(), stored.end());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(stored, keys);
}

// A stop while the disk is still full cannot keep what memory holds: the proxy
// names each value it loses and ends as a stop that could not write everything.
TEST_F(ProxyInFrontOfTheGame, AStopWhileTheDiskIsFullNamesTheStateItLoses) {
  std::ofstream(inst->resources() + "/scripts/process-page.lua")
      << "return function(p)\n"
         "  local key = string.match(p.query or '', 'key=(%w+)')\n"
         "  if key then set_state('day', key, 'set') end\n"
         "  return p.text\n"
         "end\n";
  SmallFileSystem small(inst->root() + "/small");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  openGame();
  ASSERT_NO_FATAL_FAILURE(startProxy({{"PELLIWAY_DIRECTORY", small.path()}}));
  ASSERT_EQ(roundTrip(port, getRequest("/main.php", {cookie})).status, 200);
  ASSERT_TRUE(waitUntil([&] { return pageRowWritten(small.path()); })) << proxy->output();
  ASSERT_TRUE(small.fill());
  ASSERT_EQ(roundTrip(port, getRequest("/main.php?key=doomed", {cookie})).status, 200);
  proxy->signal(SIGTERM);
  EXPECT_EQ(proxy->waitExit(), 1) << proxy->output();
  const std::vector<std::string> lines = proxy->lines();
  const auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  const std::string lost =
      "db writer error (character-TestChar.state.sqlite3): not written, lost at this stop: "
      "\"doomed\" in day_42_3";
  EXPECT_LT(at(lost), static_cast<ptrdiff_t>(lines.size())) << proxy->output();
  EXPECT_LT(at(lost), at("Stopped before everything queued was written."));
  EXPECT_EQ(lines.back(), "Done! (main finished)");
}

// The proxy's address space, in bytes (VmSize).
std::optional<rlim_t> addressSpaceOf(pid_t pid) {
  std::istringstream statm(readFile("/proc/" + std::to_string(pid) + "/statm"));
  rlim_t pages = 0;
  if (!(statm >> pages)) return std::nullopt;
  return pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

// With its address space capped just above what it uses, the proxy cannot give a
// new connection the stack of a thread (once the stacks of ended threads that it
// keeps are taken by idle connections): that one connection is closed, and the
// accept loop goes on serving once threads can be had again.
TEST_F(ProxyMain, AConnectionWithoutAThreadIsClosedAndTheLoopGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need address space of their own";
#endif
  install();
  const int port = freePort();
  ProxyProcess proxy(*inst, {{"PELLIWAY_PORT", std::to_string(port)}});
  ASSERT_TRUE(alive(port)) << proxy.output();
  std::this_thread::sleep_for(
      std::chrono::milliseconds(200));  // the last connection's thread ended
  std::optional<rlim_t> used = addressSpaceOf(proxy.pid());
  ASSERT_TRUE(used);
  rlimit capped{*used + 2 * 1024 * 1024, RLIM_INFINITY};
  if (::prlimit(proxy.pid(), RLIMIT_AS, &capped, nullptr) != 0) GTEST_SKIP() << "no prlimit here";

  // Idle browsers, each holding a connection thread, until one finds none.
  std::vector<ClientSocket> idle;
  bool closedAtOnce = false;
  for (int i = 0; i < 40 && !closedAtOnce; ++i) {
    auto [s, err] = connectTo("127.0.0.1", port);
    if (!s.valid()) break;
    RawAnswer a = readUntilClosed(s, std::chrono::milliseconds(300));
    closedAtOnce = a.closedByServer && a.bytes.empty();
    idle.push_back(std::move(s));
  }
  rlimit open{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(proxy.pid(), RLIMIT_AS, &open, nullptr), 0);
  EXPECT_TRUE(closedAtOnce);
  EXPECT_TRUE(waitUntil([&] {
    return countPrefixed(proxy.lines(), "Cannot start a thread (connection): ") >= 1;
  })) << proxy.output();
  idle.clear();

  EXPECT_EQ(roundTrip(port, getRequest("/pelliway-test")).status, 200);
  EXPECT_EQ(countPrefixed(proxy.lines(), "mainError: "), 0u);
  proxy.signal(SIGTERM);
  EXPECT_EQ(proxy.waitExit(), 0);
}

// The text logs stay open between lines; a log the player removes or renames while
// the proxy runs is made anew by the next line, as when every line opened its file.
TEST_F(ProxyMain, ALogFileRemovedWhileRunningIsMadeAnew) {
  install();
  fake::FakeGameServer game;
  game.setHandler(pageNamingItsPath);
  const int port = freePort();
  ProxyProcess proxy(*inst, inFrontOf(game, port));
  ASSERT_TRUE(alive(port)) << proxy.output();
  const std::string timing = inst->resources() + "/timing-log.txt";
  const std::string downloads = inst->resources() + "/files-downloaded.txt";
  auto load = [&](const std::string& path) {
    ASSERT_EQ(roundTrip(port, getRequest(path, {"Cookie: PHPSESSID=abc"})).body, "page " + path);
  };
  auto hasLine = [](const std::string& file, const std::string& line) {
    return waitUntil([&] {
      for (const auto& l : splitLines(readFile(file)))
        if (l == line) return true;
      return false;
    });
  };

  load("/before.php");
  ASSERT_TRUE(hasLine(timing, "request: /before.php"));
  ASSERT_TRUE(hasLine(downloads, "\"proxy:/before.php\"  Nothing"));
  fs::remove(timing);
  fs::rename(downloads, downloads + ".old");

  load("/after.php");
  ASSERT_TRUE(hasLine(timing, "request: /after.php")) << "no new timing-log.txt";
  ASSERT_TRUE(hasLine(downloads, "\"proxy:/after.php\"  Nothing"));
  EXPECT_EQ(countPrefixed(splitLines(readFile(timing)), "request: "), 1u);
  const std::string old = readFile(downloads + ".old");
  EXPECT_NE(old.find("\"proxy:/before.php\"  Nothing"), std::string::npos);
  EXPECT_EQ(old.find("after"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(timing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  proxy.signal(SIGTERM);
  EXPECT_EQ(proxy.waitExit(), 0);
}

// Pages as fast as four browsers can ask, with the state loaded, so every page
// queues a page-load row of 30 KB; a stop right after the last answer writes all.
TEST_F(ProxyInFrontOfTheGame, SigtermRightAfterABurstWritesEveryRow) {
  for (const char* script : {"automate.lua", "chat.lua"}) {
    std::ofstream(inst->resources() + "/scripts/" + script)
        << "return function(params) return params.text end\n";
  }
  // With the state loaded automation is on: the page comes through intercept.lua.
  std::ofstream(inst->resources() + "/scripts/intercept.lua")
      << "return function(p)\n"
         "  local params = loadstring(parse_table_string(p.raw_input_params))()\n"
         "  return submit_page(\"GET\", p.requestpath, params)\n"
         "end\n";
  fake::Options options;
  options.pageSize = 30 * 1024;
  openGame(options);
  ASSERT_NO_FATAL_FAILURE(startProxy());

  constexpr int connections = 4;
  constexpr int pagesEach = 100;
  std::atomic<int> answered{0};
  std::vector<std::thread> browsers;
  for (int c = 0; c < connections; ++c) {
    browsers.emplace_back([&, c] {
      for (int i = 0; i < pagesEach; ++i) {
        const std::string path = "/main.php?burst=" + std::to_string(c) + "-" + std::to_string(i);
        if (roundTrip(port, getRequest(path, {cookie})).body.size() >= options.pageSize) ++answered;
      }
    });
  }
  for (auto& b : browsers) b.join();
  proxy->signal(SIGTERM);
  ASSERT_EQ(proxy->waitExit(), 0);
  ASSERT_EQ(answered, connections * pagesEach) << proxy->output();
  EXPECT_EQ(proxy->lines().back(), "Done! (main finished)") << proxy->output();

  std::vector<std::string> logs;
  for (const auto& entry : fs::directory_iterator(inst->data() + "/logs/raw"))
    if (entry.path().extension() == ".sqlite3") logs.push_back(entry.path().string());
  ASSERT_EQ(logs.size(), 1u);
  zem::Database db(logs[0]);
  auto rows = zem::dbQuery(
      db, "SELECT count(*), min(length(pagetext)) FROM pageloads WHERE requestedurl LIKE ?;",
      {"%burst=%"});
  EXPECT_EQ(rows[0][0], std::to_string(connections * pagesEach));
  EXPECT_EQ(rows[0][1], std::to_string(options.pageSize));
}

TEST_F(ProxyMain, RunningOutOfDescriptorsPausesAcceptingInsteadOfEnding) {
  install();
  const int port = freePort();
  ProxyProcess proxy(*inst, {{"PELLIWAY_PORT", std::to_string(port)}}, /*fdLimit=*/32);
  ASSERT_TRUE(alive(port)) << proxy.output();

  // Idle browsers hold a descriptor each until the server has none left.
  std::vector<ClientSocket> idle;
  for (int i = 0; i < 60; ++i) {
    auto [s, err] = connectTo("127.0.0.1", port);
    if (s.valid()) idle.push_back(std::move(s));
  }
  ASSERT_TRUE(waitUntil([&] { return countPrefixed(proxy.lines(), "accept: ") > 0; }))
      << proxy.output();
  EXPECT_EQ(proxy.lines().back(), "accept: Too many open files; waiting for connections to close");
  idle.clear();

  EXPECT_TRUE(alive(port)) << proxy.output();
  EXPECT_FALSE(proxy.waitExit(std::chrono::milliseconds(0)).has_value());
  EXPECT_EQ(countPrefixed(proxy.lines(), "mainError: "), 0u);
  proxy.signal(SIGTERM);
  EXPECT_EQ(proxy.waitExit(), 0);
}

}  // namespace
}  // namespace pelliway
