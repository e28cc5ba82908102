// A drawing destination on a file descriptor that knows whether it is an
// interactive terminal and how wide that terminal is now.
#pragma once

#include "io/io.h"

namespace depotsync::progress::console {

class Terminal {
 public:
  virtual ~Terminal() = default;
  virtual bool IsTerminal() const = 0;
  // Columns of the terminal now (0 when unknown).
  virtual int Columns() const = 0;
};

class FdOutput : public io::Writer, public Terminal {
 public:
  explicit FdOutput(int fd);
  // Write errors are ignored: a closed or full console never fails a transfer.
  void Write(const void* buf, std::size_t n) override;
  bool IsTerminal() const override { return terminal_; }
  int Columns() const override;

 private:
  int fd_;
  bool terminal_;
};

}  // namespace depotsync::progress::console
