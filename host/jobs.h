// The job pool: the planner's jobs run on up to -j threads.
#ifndef VW3CONV_JOBS_H
#define VW3CONV_JOBS_H

#include <cstdint>
#include <functional>

#include "cli.h"
#include "plan.h"

namespace vw3conv {

// As many workers as -j asks for (default: one per core), but no more than
// there can be jobs: each thread's malloc arena reserves address space, so
// idle threads can make a single conversion fail under a memory limit.
unsigned worker_count(const Options &o);

// Runs `each` on every job the planner emits: on this thread for one
// worker, else on up to `workers` threads, each started when a job comes
// that the ones running may not take at once, so none starts without one.
// `each` is not called once `stop` says so.
// `planned` (if any) is called with the number of jobs once the planner
// has emitted them all, while they may still be running.
void run_jobs(Planner &planner, unsigned workers, const std::function<void(const Job &)> &each,
              const std::function<bool()> &stop, const std::function<void(std::uint64_t)> &planned = {});

} // namespace vw3conv

#endif
