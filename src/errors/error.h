// The one error convention of depotsync: exceptions derived from depotsync::Error,
// whose what() is the message the user reads, exactly as the program words it. Nearly every file
// includes this header: keep it to the few standard headers it needs.
#pragma once

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace depotsync {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file-system failure: keeps the operation, the path and the system error so
// callers can test for "does not exist" (std::errc::no_such_file_or_directory).
// Text: "<op> <path>: <system message>".
class PathError : public Error {
 public:
  PathError(std::string op, std::string path, std::error_code code)
      : Error(op + " " + path + ": " + code.message()),
        op_(std::move(op)),
        path_(std::move(path)),
        code_(code) {}
  PathError(std::string op, std::string path, std::error_code code, const std::string& text)
      : Error(op + " " + path + ": " + text),
        op_(std::move(op)),
        path_(std::move(path)),
        code_(code) {}

  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  std::error_code code() const { return code_; }
  bool NotExist() const { return code_ == std::errc::no_such_file_or_directory; }

 private:
  std::string op_;
  std::string path_;
  std::error_code code_;
};

// The error of an operation whose context was cancelled.
class CancelledError : public Error {
 public:
  CancelledError() : Error("context canceled") {}
};

// An operation that ran to its end and printed its results, but whose outcome
// the caller must be able to tell from success by the exit status (a
// verification that found failed files). The command line logs the text at
// Error, without the usage report, and ends with `exit_status`.
class ExitStatusError : public Error {
 public:
  ExitStatusError(const std::string& text, int exit_status)
      : Error(text), exit_status_(exit_status) {}
  int exit_status() const { return exit_status_; }

 private:
  int exit_status_;
};

// errno of the last failed system call as an error_code.
inline std::error_code LastSystemError() { return {errno, std::generic_category()}; }

// The text of a caught exception for a log line: what() of a std::exception,
// "<nil>" for no error. Anything else is rethrown.
inline std::string DescribeError(const std::exception_ptr& error) {
  if (!error) return "<nil>";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace depotsync
