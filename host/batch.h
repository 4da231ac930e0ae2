// Running vw3conv's inputs: identification, refusal of other files,
// --update, the report and the summary, over the plan and the job pool.
#ifndef VW3CONV_BATCH_H
#define VW3CONV_BATCH_H

#include <utility>
#include <vector>

#include "cli.h"
#include "vw3filter.hpp"
#include "vw3render.hpp"

namespace vw3conv {

// Convert the inputs of `o` to the formats of the registry (after the
// module is loaded and the options checked); the exit status. Without `titled`
// each output's title is its input's name. A first termination signal
// during a batch stops it after the running conversions.
// The formats to write, each with its options: several only into -o DIR/.
using Formats = std::vector<std::pair<const vw3::FormatInfo *, vw3::RenderOptions>>;

int run_conversions(Options &o, const vw3::Module &module, const Formats &formats, bool titled);

// Whether the conversions are a batch: a summary at the end, and closing
// words when a signal stops them.
bool is_batch(const Options &o);

// --identify: one line per input on standard output; the exit status.
int run_identify(const Options &o);

} // namespace vw3conv

#endif
