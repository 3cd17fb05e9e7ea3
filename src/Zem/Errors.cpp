/*
 * Builds the texts of the proxy's exceptions and sorts caught ones. Each error class composes its
 * text in shown(); what() and shownText both draw on it, so an error reads the same through
 * either.
 */
#include "Zem/Errors.h"

#include <system_error>

#include "Zem/Notation.h"

namespace zem {

// The returned pointer refers to what_, so it holds only until the next call or the end of the
// error. Composing the text may itself throw, which must not leave a noexcept function.
const char* Error::what() const noexcept {
  try {
    what_ = shown();
  } catch (...) {
    what_ = "error";
  }
  return what_.c_str();
}

std::string IoError::shown() const {
  if (kind_ == Kind::User) return "user error (" + message_ + ")";
  return message_;
}

std::string InternalError::shown() const { return "InternalError " + show(message_); }

std::string UrlMismatchException::shown() const {
  return "Error loading URL: " + requestedPath_ + ", received: " + receivedUri_;
}

std::string ApiPageException::shown() const { return "Error loading API, page returned: " + page_; }

// The cause's text is taken once, here, so shown() need not rethrow the cause each time.
HttpRequestException::HttpRequestException(std::string uriPath, std::exception_ptr cause)
    : uriPath_(std::move(uriPath)), cause_(cause), causeShown_(shownText(cause)) {}

std::string HttpRequestException::shown() const {
  return "Network connection error while loading " + uriPath_ + " (exception: " + causeShown_ + ")";
}

std::string SqliteError::shown() const {
  return "SQLite error " + std::to_string(code_) + ": " + message_;
}

std::string shownText(const std::exception& e) {
  if (auto* ours = dynamic_cast<const Error*>(&e)) return ours->shown();
  return e.what();
}

// An exception_ptr can only be examined by rethrowing it.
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

// System errors count as well, including classes derived from std::system_error such as
// std::filesystem::filesystem_error; a null pointer does not.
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
