// The system's error types. Every error has a shown text: what each boundary that
// catches it prints after its fixed prefix, or puts into a red message block.
#pragma once

#include <exception>
#include <memory>
#include <string>

namespace zem {

// Base of every error the proxy raises itself. The shown text is made once, when
// the error is made: one error object may be rethrown on many threads at once (a
// one-shot result hands it to every waiter), so reading it must change nothing.
class Error : public std::exception {
 public:
  const std::string& shown() const { return shown_; }
  const char* what() const noexcept override { return shown_.c_str(); }

 protected:
  explicit Error(std::string shown) : shown_(std::move(shown)) {}

 private:
  std::string shown_;
};

// Input/output failures. A "user error" shows as "user error (msg)"; every other
// kind shows its message bare. Both count as input/output ("proxyError IO: ").
class IoError : public Error {
 public:
  enum class Kind { User, General };
  IoError(Kind kind, std::string message);
  static IoError user(std::string message) { return IoError(Kind::User, std::move(message)); }
  static IoError general(std::string message) { return IoError(Kind::General, std::move(message)); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

// Internal failures of any subsystem. Shown as "InternalError " and the quoted message.
class InternalError : public Error {
 public:
  explicit InternalError(std::string message);
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Failures of the game-server client; see the four cases below.
class ConnectionException : public Error {
 protected:
  using Error::Error;
};

class UrlMismatchException : public ConnectionException {
 public:
  UrlMismatchException(std::string requestedPath, std::string receivedUri);
  const std::string& requestedPath() const { return requestedPath_; }
  const std::string& receivedUri() const { return receivedUri_; }

 private:
  std::string requestedPath_;
  std::string receivedUri_;  // text form of the received URI
};

class NotLoggedInException : public ConnectionException {
 public:
  NotLoggedInException() : ConnectionException("Not logged in") {}
};

class ApiPageException : public ConnectionException {
 public:
  explicit ApiPageException(std::string page);
  const std::string& page() const { return page_; }

 private:
  std::string page_;
};

class HttpRequestException : public ConnectionException {
 public:
  // `uriPath` is the path of the URI only (never its query); `cause` is the failure.
  HttpRequestException(std::string uriPath, std::exception_ptr cause);
  const std::string& uriPath() const { return uriPath_; }
  std::exception_ptr cause() const { return cause_; }

 private:
  std::string uriPath_;
  std::exception_ptr cause_;
};

// An SQLite failure, with its result code and SQLite's message.
class SqliteError : public Error {
 public:
  SqliteError(int code, std::string message);
  int code() const { return code_; }

 private:
  int code_;
};

// The shown text of any exception: ours, a standard one (its what()), or unknown.
std::string shownText(const std::exception& e);
std::string shownText(std::exception_ptr e);

// True when the error counts as input/output (IoError or a system_error).
bool isIoError(std::exception_ptr e);

}  // namespace zem
