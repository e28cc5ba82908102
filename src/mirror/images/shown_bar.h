// A bar drawn for the span of one pass of an image operation, unless the run
// shows no progress; the counting happens either way.
#pragma once

#include "progress/progress.h"

namespace depotsync::mirror {

// Starts `bar` unless `hidden`, and stops it however the pass ends.
class ShownBar {
 public:
  ShownBar(progress::Progress& bar, bool hidden) : bar_(bar), hidden_(hidden) {
    if (!hidden_) bar_.Start();
  }
  ~ShownBar() {
    if (!hidden_) bar_.Stop();
  }
  ShownBar(const ShownBar&) = delete;
  ShownBar& operator=(const ShownBar&) = delete;

 private:
  progress::Progress& bar_;
  bool hidden_;
};

}  // namespace depotsync::mirror
