#include "jobs.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common.h"

namespace vw3conv {
namespace {

// A queue of bounded length between the walk and the workers, so that
// memory does not grow with the tree. A full queue lets the walk go on
// only once it is half empty, and a worker is woken only when one waits:
// the threads hand over jobs without a wake-up per job.
class JobQueue {
public:
    void push(Job job) {
        std::unique_lock lock(mutex_);
        if (queue_.size() >= kMax) {
            pusherWaits_ = true;
            notFull_.wait(lock, [&] { return queue_.size() <= kMax / 2; });
            pusherWaits_ = false;
        }
        queue_.push_back(std::move(job));
        if (idle_ != 0) notEmpty_.notify_one();
    }
    std::optional<Job> pop() {
        std::unique_lock lock(mutex_);
        if (queue_.empty() && !closed_) {
            ++idle_;
            notEmpty_.wait(lock, [&] { return !queue_.empty() || closed_; });
            --idle_;
        }
        if (queue_.empty()) return std::nullopt;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        if (pusherWaits_ && queue_.size() <= kMax / 2) notFull_.notify_one();
        return job;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        notEmpty_.notify_all();
    }

private:
    static constexpr size_t kMax = 256;
    std::mutex mutex_;
    std::condition_variable notEmpty_, notFull_;
    std::deque<Job> queue_;
    unsigned idle_ = 0;        // workers waiting for a job
    bool pusherWaits_ = false; // the walk waits for room
    bool closed_ = false;
};

// The workers; leaving the scope closes the queue and waits for them.
class Pool {
public:
    Pool(unsigned size, const std::function<void(const Job &)> &each, const std::function<bool()> &stop)
        : size_(size), each_(each), stop_(stop) {}
    ~Pool() {
        queue_.close();
        for (std::thread &t : threads_) t.join();
    }
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    void take(Job job) {
        if (canStart_ && threads_.size() < size_) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error &) {
                canStart_ = false; // the ones running do the rest
            }
        }
        if (threads_.empty()) {
            if (!stop_()) each_(job);
        } else {
            queue_.push(std::move(job));
        }
    }

private:
    void work() {
        while (std::optional<Job> job = queue_.pop())
            if (!stop_()) each_(*job); // else drained, not started
    }
    unsigned size_;
    const std::function<void(const Job &)> &each_;
    const std::function<bool()> &stop_;
    JobQueue queue_;
    std::vector<std::thread> threads_;
    bool canStart_ = true;
};

} // namespace

unsigned worker_count(const Options &o) {
    unsigned n = o.jobs != 0 ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
    const bool tree = o.recursive && std::any_of(o.inputs.begin(), o.inputs.end(), [](const std::string &i) {
                          return i != "-" && is_directory(i);
                      });
    if (!tree) n = static_cast<unsigned>(std::min<size_t>(n, o.inputs.size()));
    return std::max(1u, n);
}

void run_jobs(Planner &planner, unsigned workers, const std::function<void(const Job &)> &each,
              const std::function<bool()> &stop, const std::function<void(std::uint64_t)> &planned) {
    std::uint64_t count = 0;
    if (workers <= 1) {
        planner.run([&](Job job) {
            ++count;
            if (!stop()) each(job);
        }, stop);
        return;
    }
    Pool pool(workers, each, stop);
    planner.run([&](Job job) {
        ++count;
        pool.take(std::move(job));
    }, stop);
    if (planned) planned(count);
}

} // namespace vw3conv
