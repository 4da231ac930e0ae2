// vw3serve's HTTP side, on libmicrohttpd: routing, limits, request bodies,
// streamed answers and the log line of each request.
#ifndef VW3SERVE_SERVER_H
#define VW3SERVE_SERVER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "pages.h"
#include "root.h"
#include "vw3filter.hpp"

struct MHD_Daemon;
struct MHD_Connection;

namespace vw3serve {

class Conversion;

// The documented defaults (vw3serve.1, --help).
struct Limits {
    uint64_t maxBody = 512ull << 20;     // --max-body
    std::size_t maxHeader = 32 * 1024;   // --max-header: request line and headers
    std::size_t maxUrl = 8 * 1024;       // --max-url
    unsigned maxConversions = 8;         // --max-conversions at once
    unsigned maxConnections = 64;        // --max-connections
    unsigned timeout = 30;               // --timeout: seconds a connection may idle
    unsigned requestTimeout = 120;       // --request-timeout: seconds for a whole request
    std::size_t memoryBody = 1u << 20;   // bodies above this go to a temporary file
    std::size_t streamBuffer = 256 * 1024; // output held per conversion
    std::size_t cacheDocuments = 64;     // --cache-documents: indexed documents kept
    unsigned indexers = 2;               // --indexers: documents indexed at once
    unsigned maxPages = 16;              // pages an answer of /doc/pages holds at most
};

class Server {
public:
    Server(vw3::Module module, std::optional<Root> root, Limits limits);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Serve on a listening socket (taken over). Throws vw3::Error.
    void start(int listenFd, bool ipv6);
    // Stop accepting; let requests in flight end for up to `graceSeconds`;
    // then stop the conversions still running and close every connection.
    void shutdown(unsigned graceSeconds);

    // Used by the request handlers.
    struct Request;
    const vw3::Module &module() const { return module_; }
    const std::optional<Root> &root() const { return root_; }
    const Limits &limits() const { return limits_; }
    Library &library() { return library_; }
    bool begin_conversion();   // false when the limit is reached
    void end_conversion();
    void add(Conversion *c);
    void remove(Conversion *c);

    // The whole-request deadline. A connection is watched from when it opens
    // and again after each answer, until its request is in; one that takes
    // longer than --request-timeout is answered 408 and closed, however
    // often it sends a byte.
    struct Watch;
    void watch_open(MHD_Connection *c, void **context);
    void watch_close(void *context);
    // Before a handler runs: false when the deadline closed the connection.
    bool watch_claim(Watch *w);
    // After it: still receiving (its body), draining a body after an early
    // answer, or done until the answer has been sent.
    void watch_after(Watch *w, bool receiving, bool draining);
    // The answer is sent: the next request's time starts; true when this
    // one was ended by the deadline.
    bool watch_next(Watch *w);

private:
    vw3::Module module_;
    std::optional<Root> root_;
    Limits limits_;
    Library library_;
    MHD_Daemon *daemon_ = nullptr;
    int listenFd_ = -1;
    std::atomic<unsigned> conversions_{0};
    std::atomic<unsigned> requests_{0};
    std::atomic<bool> stopping_{false};
    std::mutex liveMutex_;
    std::set<Conversion *> live_;
    std::mutex watchMutex_;
    std::condition_variable watchWake_;
    std::set<Watch *> watches_;
    bool watchStop_ = false;
    std::thread watcher_;
    void watch_loop();

    friend struct Handlers;
};

} // namespace vw3serve

#endif
