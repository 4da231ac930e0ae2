// Running vw3conv's inputs: identification, refusal of other files,
// trees, --update, the report and the summary.
#ifndef VW3CONV_BATCH_H
#define VW3CONV_BATCH_H

#include <atomic>

#include "cli.h"
#include "vw3filter.hpp"
#include "vw3render.hpp"

namespace vw3conv {

// The signal that asked a running batch to stop (0: none). Set by the
// signal thread; the batch starts no new input once it is set.
extern std::atomic<int> stopSignal;
// True while a batch runs that stops cleanly on a first signal.
extern std::atomic<bool> batchRunning;

// Called by the signal thread when the batch has not wound down in time
// after a stop was asked for: writes the report's totals and the summary
// once (unless the batch has done so). The caller then ends the process.
void finish_interrupted_batch();

// Convert the inputs of `o` to `format` of the registry (after the module
// is loaded and the options checked); the exit status. Without `titled`
// each output's title is its input's name.
int run_conversions(Options &o, const vw3::Module &module, const vw3::FormatInfo &format,
                    const vw3::RenderOptions &render, bool titled);

// --identify: one line per input on standard output; the exit status.
int run_identify(const Options &o);

// Remove the temporary files, then end by `sig` as if it had not been
// caught (its exit status).
[[noreturn]] void die_by_signal(int sig);
// The same for SIGPIPE, silently: standard output was closed.
[[noreturn]] void die_of_broken_pipe();

} // namespace vw3conv

#endif
