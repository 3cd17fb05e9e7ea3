/*
 * Turns each failure into its text as the error is built, and turns a caught exception back into
 * text or a yes-or-no answer. The constructors hand finished text to the Error base, which
 * shownText later reads; the functions that take an exception_ptr rethrow it locally, since its
 * type can only be found by catching it.
 */
#include "Zem/Core/Errors.h"

#include <system_error>

#include "Zem/Core/LineExcerpts.h"
#include "Zem/Core/Notation.h"

namespace zem {

// The base is built before the members, so `message` is still whole when the text is joined and is
// moved away only afterwards.
IoError::IoError(Kind kind, std::string message)
    : Error(kind == Kind::User ? "user error (" + message + ")" : message),
      kind_(kind),
      message_(std::move(message)) {}

InternalError::InternalError(std::string message)
    : Error("InternalError " + show(message)), message_(std::move(message)) {}

UrlMismatchException::UrlMismatchException(std::string requestedPath, std::string receivedUri)
    : ConnectionException("Error loading URL: " + requestedPath + ", received: " + receivedUri),
      requestedPath_(std::move(requestedPath)),
      receivedUri_(std::move(receivedUri)) {}

// Only the shown text is shortened; page() still gives the whole page.
ApiPageException::ApiPageException(std::string page)
    : ConnectionException("Error loading API, page returned: " + excerptForLines(page)),
      page_(std::move(page)) {}

HttpRequestException::HttpRequestException(std::string uriPath, std::exception_ptr cause)
    : ConnectionException("Network connection error while loading " + uriPath +
                          " (exception: " + shownText(cause) + ")"),
      uriPath_(std::move(uriPath)),
      cause_(std::move(cause)) {}

SqliteError::SqliteError(int code, std::string message)
    : Error("SQLite error " + std::to_string(code) + ": " + message), code_(code) {}

std::string shownText(const std::exception& e) {
  // shown() keeps a zero byte inside the text, where what() would end at it.
  if (auto* ours = dynamic_cast<const Error*>(&e)) return ours->shown();
  return e.what();
}

std::string shownText(std::exception_ptr e) {
  if (!e) return "no error";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return shownText(ex);
  } catch (...) {
    return "unknown exception";
  }
}

bool isIoError(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const IoError&) {
    return true;
  } catch (const std::system_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace zem
