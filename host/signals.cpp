#include "signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "output.h"

namespace vw3conv {
namespace {

// Between the signal thread and the one open batch.
std::atomic<int> stopSignal{0};
std::atomic<bool> batchRunning{false};
std::mutex closingMutex;
std::function<void()> closing;

void say_closing_words() {
    std::function<void()> words;
    {
        std::lock_guard lock(closingMutex);
        words.swap(closing);
    }
    if (words) words();
}

// Whether the batch closes within two seconds of being asked to stop.
bool wound_down() {
    for (int i = 0; i < 200 && batchRunning; ++i) usleep(10000);
    return !batchRunning;
}

void wait_for_signals(sigset_t set) {
    int sig = 0;
    for (;;) {
        if (sigwait(&set, &sig) != 0) return;
        int none = 0;
        // No batch to wait for, or a second signal.
        if (!batchRunning || !stopSignal.compare_exchange_strong(none, sig)) break;
        if (wound_down()) continue; // the batch ends by the signal itself
        say_closing_words();
        break;
    }
    die_by_signal(sig);
}

} // namespace

void handle_termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaddset(&set, sig);
    }
    // Blocked in this thread before any other starts, so in all of them.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    try {
        std::thread(wait_for_signals, set).detach();
    } catch (const std::system_error &) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr); // no thread: the signals act as they would
    }
}

StoppableBatch::StoppableBatch(bool stopsCleanly, std::function<void()> closingWords) {
    {
        std::lock_guard lock(closingMutex);
        closing = std::move(closingWords);
    }
    batchRunning = stopsCleanly;
}

StoppableBatch::~StoppableBatch() {
    batchRunning = false;
    std::lock_guard lock(closingMutex);
    closing = nullptr;
}

void StoppableBatch::close() {
    say_closing_words();
    batchRunning = false;
    if (const int sig = stopSignal.load(); sig != 0) {
        std::fflush(stderr);
        die_by_signal(sig);
    }
}

int stop_signal() { return stopSignal.load(); }

const char *signal_name(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

[[noreturn]] void die_by_signal(int sig) {
    vw3::remove_temporaries_for_exit();
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
}

[[noreturn]] void die_of_broken_pipe() { die_by_signal(SIGPIPE); }

} // namespace vw3conv
