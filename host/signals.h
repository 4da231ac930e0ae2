// How vw3conv ends on SIGINT, SIGTERM and SIGHUP: at once, or, during a
// batch, after the running conversions and with the batch's closing words.
#ifndef VW3CONV_SIGNALS_H
#define VW3CONV_SIGNALS_H

#include <functional>

namespace vw3conv {

// SIGINT, SIGTERM and SIGHUP (those not ignored when vw3conv started) go
// to one thread that waits for them; called once, before any other thread
// starts. Without a StoppableBatch open, or at a second signal, that
// thread removes the temporary output files and ends the process by the
// signal, so the caller sees its status.
void handle_termination_signals();

// A batch that a first signal stops cleanly. While it is open, the first
// signal sets stop_signal() (the batch then starts no new input) and gives
// the running conversions two seconds; if the batch has not closed by
// then, the signal thread says its closing words and ends the process.
// The closing words (the report's totals, the summary) are said once.
class StoppableBatch {
public:
    // Not `stopsCleanly`: a signal ends the process at once, as with none
    // open; the closing words are still said by close().
    StoppableBatch(bool stopsCleanly, std::function<void()> closingWords);
    ~StoppableBatch(); // forgets the closing words unsaid
    StoppableBatch(const StoppableBatch &) = delete;
    StoppableBatch &operator=(const StoppableBatch &) = delete;

    // Says the closing words (unless the signal thread has), then ends
    // the process by the signal that stopped the batch, if one did.
    void close();
};

// The signal that asked the open batch to stop; 0 for none.
int stop_signal();

// "SIGINT", "SIGTERM", "SIGHUP", else "a signal".
const char *signal_name(int sig);

// Remove the temporary files, then end by `sig` as if it had not been
// caught (its exit status).
[[noreturn]] void die_by_signal(int sig);
// The same for SIGPIPE, silently: standard output was closed.
[[noreturn]] void die_of_broken_pipe();

} // namespace vw3conv

#endif
