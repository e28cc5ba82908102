// The worker pool behind every parallel transfer of the engine.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "context/context.h"

namespace depotsync::mirror {

// The unit of work of DispatchWork: one item; failure is an exception.
using DispatchFunc = std::function<void(const std::string& item)>;

// Runs `f` on every item.
//  - pool_size -1: in the calling thread, in order; the first error is thrown at
//    once and later items are not processed; `ctx` is not consulted.
//  - pool_size 0 or more: max(pool_size, 1) worker threads take items from a
//    queue filled beforehand. A failing item does not stop its worker: every item
//    is attempted, each worker keeps its last error, and once all workers have
//    ended the first error to arrive is thrown. A worker whose next item finds
//    `ctx` ended stops without processing it; those items produce no error, so a
//    caller that must not carry on after an interrupt tests `ctx` afterwards.
//  - pool_size below -1 is refused with Error("invalid number of workers <n>:
//    use -1 for sequential work or a count of 0 or more") before any item runs.
void DispatchWork(const context::Context& ctx, int pool_size, const std::vector<std::string>& items,
                  const DispatchFunc& f);

// The same pool over the items 0 .. count-1 of a list the caller holds: no item
// text per entry for work lists of many thousand files.
void DispatchWork(const context::Context& ctx, int pool_size, std::size_t count,
                  const std::function<void(std::size_t index)>& f);

}  // namespace depotsync::mirror
