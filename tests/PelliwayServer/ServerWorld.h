// Test world for the local server: a server on a free port of 127.0.0.1 run on a
// thread of the test, a fake game server as PELLIWAY_SERVER, a temporary data
// directory and working directory (for the text logs), and captured printed lines.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "PelliwayServer.h"
#include "PelliwayServer/Responses.h"
#include "State/StateWorld.h"
#include "TestClient.h"
#include "Zem/Core/Network.h"
#include "fixtures/FakeGameServer.h"
#include "fixtures/ScopedDataDirectory.h"
#include "fixtures/TemporaryDirectory.h"

namespace pelliway::testing_support {

// Polls `done` until it holds or `limit` has passed.
template <class F>
bool waitUntil(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Time limits under which only the whole-answer bound can end a slow game answer,
// with the after-queue time a quarter of it.
inline zem::TimeLimits wholeAnswerLimits(std::chrono::milliseconds whole) {
  zem::TimeLimits limits;
  limits.connect = std::chrono::seconds(3);
  limits.ioWithoutProgress = std::chrono::seconds(5);
  limits.wholeAnswer = whole;
  limits.afterQueue = whole / 4;
  return limits;
}

inline zem::Response okAnswer(const std::string& body) {
  return makeOkResponse(body, zem::mkuri("/"), {});
}

class ServerWorld : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds waitLimit{10};

  fixtures::ScopedDataDirectory data;
  fixtures::ScopedWorkingDirectory work;
  CapturedLines printed;
  fake::FakeGameServer game;
  fixtures::ScopedEnv serverEnv{"PELLIWAY_SERVER", game.baseUrl()};
  fixtures::ScopedEnv proxyEnv{"PELLIWAY_USE_PROXY_SERVER", std::nullopt};
  std::unique_ptr<ProxyServer> server;
  std::thread serving;

  // Starts a server on a free port; by default no start-up work and no browser,
  // and waits until it serves unless told not to.
  void start(RequestHandler page, RequestHandler light, ServerOptions options = {},
             bool waitServing = true) {
    options.port = 0;
    if (!options.updateDataFiles) options.updateDataFiles = [] {};
    if (!options.openBrowser) options.openBrowser = [](int) {};
    server = std::make_unique<ProxyServer>(std::move(page), std::move(light), std::move(options));
    serving = std::thread([s = server.get()] {
      try {
        s->serve();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "serve raised: " << e.what();
      }
    });
    if (waitServing) {
      ASSERT_TRUE(waitUntil([&] { return server->serving(); }));
    }
  }

  // Stops accepting, lets the queued logs and rows be written, ends the server.
  bool stopServer() {
    if (!server) return true;
    server->stop();
    if (serving.joinable()) serving.join();
    bool complete = server->finish(std::chrono::milliseconds(5'000));
    server.reset();
    return complete;
  }
  void TearDown() override { stopServer(); }

  int port() const { return server->port(); }
  ParsedAnswer send(const std::string& request) { return roundTrip(port(), request); }
};

// What a handler was called with.
struct SeenRequest {
  zem::Uri uri;
  zem::OptFormFields form;
  zem::RefType ref;
};

// A handler that records its calls and answers with `body`.
class RecordingHandler {
 public:
  explicit RecordingHandler(std::string body = "handled") : body_(std::move(body)) {}
  RequestHandler handler() {
    return [this](const zem::Uri& uri, const zem::OptFormFields& form, const zem::RefType& ref) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back({uri, form, ref});
      return okAnswer(body_);
    };
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  size_t count() const { return seen().size(); }

 private:
  std::string body_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

}  // namespace pelliway::testing_support
