// vw3serve: Volkswriter 3 documents over HTTP: a conversion service for
// programs and a page for people, optionally over a read-only folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "root.h"
#include "server.h"
#include "vw3filter.hpp"
#include "vw3render.hpp"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Not derived from std::exception, so it needs a catch of its own; run() turns it into exit status
// 2, apart from the failures that give 1.
struct UsageError {
    std::string message;
};

// The caller passes a fresh Limits, so the help shows the defaults and not what the command line
// set. The arguments at the end must keep the order and types of the conversions in the text.
void print_help(const vw3serve::Limits &d) {
    std::printf(
        "Usage: vw3serve [OPTION]...\n"
        "Serve Volkswriter 3 documents over HTTP: a conversion API (GET /formats,\n"
        "POST /convert?to=FORMAT, POST /identify, POST /info), documents as printed\n"
        "pages (POST /doc, GET /doc/pages, GET /doc/status) and a web page at /.\n"
        "\n"
        "  --listen ADDR:PORT     where to listen (default 127.0.0.1:8080); port 0\n"
        "                         picks a free one; [ADDR]:PORT for IPv6. Other\n"
        "                         machines reach the server only when asked for,\n"
        "                         e.g. --listen 0.0.0.0:8080\n"
        "  --root DIR             also serve DIR, read-only: /browse/, /list/,\n"
        "                         /file/PATH?to=FORMAT and /facts/PATH\n"
        "  --filter PATH          the filter module (default: libvw3filter.so.1\n"
        "                         beside the render library)\n"
        "  --max-body BYTES       largest document accepted (default %llu)\n"
        "  --max-header BYTES     memory for a request's line and headers (default %zu)\n"
        "  --max-url BYTES        longest URL (default %zu)\n"
        "  --max-conversions N    conversions at once; more get 503 (default %u)\n"
        "  --max-connections N    connections at once (default %u)\n"
        "  --timeout SECONDS      a connection idle this long is closed (default %u)\n"
        "  --request-timeout SECONDS\n"
        "                         a request's line, headers and body must all\n"
        "                         arrive within this long, however often the client\n"
        "                         sends; later gets 408 and the connection is closed\n"
        "                         (default %u)\n"
        "  --cache-documents N    documents whose page index is kept (default %zu);\n"
        "                         the least recently used one goes beyond that\n"
        "  --indexers N           documents indexed in the background at once\n"
        "                         (default %u)\n"
        "  --grace SECONDS        on SIGINT or SIGTERM, time for requests in flight\n"
        "                         to finish (default 5)\n"
        "  --help                 show this help and exit\n"
        "  --version              show the version and exit\n"
        "\n"
        "BYTES take a K, M or G suffix (powers of 1024). vw3serve prints the address\n"
        "it serves on standard output and one line per request on standard error.\n"
        "Exit status: 0 after a signal's orderly shutdown, 1 on a failure, 2 on a\n"
        "usage error.\n",
        static_cast<unsigned long long>(d.maxBody), d.maxHeader, d.maxUrl, d.maxConversions, d.maxConnections,
        d.timeout, d.requestTimeout, d.cacheDocuments, d.indexers);
}

// Reads a decimal number from low to high, both included, and throws UsageError for anything else.
// With suffix set, one K, M or G may follow the digits, and the range applies to the multiplied
// value.
uint64_t parse_number(const std::string &option, const std::string &text, uint64_t low, uint64_t high,
                      bool suffix) {
    char *end = nullptr;
    // strtoull reports overflow only through errno and does not clear it on success, so an old
    // error would otherwise look like a bad value.
    errno = 0;
    // strtoull would accept a minus sign and wrap the number round to a huge one.
    if (text.empty() || text.front() == '-') throw UsageError{"invalid value '" + text + "' for " + option};
    uint64_t v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str()) throw UsageError{"invalid value '" + text + "' for " + option};
    const std::string_view rest(end);
    if (suffix && !rest.empty()) {
        const int shift = rest == "K" || rest == "k" ? 10 : rest == "M" ? 20 : rest == "G" ? 30 : -1;
        if (shift < 0) throw UsageError{"invalid value '" + text + "' for " + option};
        // Compared before the shift, which could otherwise lose high bits. For --max-body high is
        // 0xFFFFFFFF, and shifted right by 30 it is 3: 3G passes and 4G is refused.
        if (v > (high >> shift)) throw UsageError{"value '" + text + "' for " + option + " is too large"};
        v <<= shift;
    } else if (!rest.empty()) {
        throw UsageError{"invalid value '" + text + "' for " + option};
    }
    if (v < low || v > high)
        throw UsageError{"value '" + text + "' for " + option + " must be from " + std::to_string(low) + " to " +
                         std::to_string(high)};
    return v;
}

// What the command line set, over the defaults. The listen address and the grace time are also
// written out in the help text, so a change here needs one there.
struct Options {
    std::string listen = "127.0.0.1:8080";
    std::string root;
    std::string filter;
    vw3serve::Limits limits;
    unsigned grace = 5;
    bool help = false;
    bool version = false;
};

// Options are taken from left to right and a repeated one replaces the earlier value. --help only
// sets a flag, so a mistake after it is still a usage error.
Options parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        // Splits --name=value at the first equals sign, so --root=/a=b gives the folder /a=b. The
        // value is copied before arg is cut down to the name the comparisons below expect.
        if (arg.starts_with("--") && arg.find('=') != std::string::npos) {
            value = arg.substr(arg.find('=') + 1);
            arg.erase(arg.find('='));
            hasValue = true;
        }
        // Gives the option's value: the part after the equals sign, even if empty, or else the
        // next argument, which is then skipped by the loop because i is captured by reference.
        const auto next = [&]() -> std::string {
            if (hasValue) return value;
            if (i + 1 >= argc) throw UsageError{"option " + arg + " needs a value"};
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") o.help = true;
        else if (arg == "--version") o.version = true;
        else if (arg == "--listen") o.listen = next();
        else if (arg == "--root") o.root = next();
        else if (arg == "--filter") o.filter = next();
        else if (arg == "--max-body") o.limits.maxBody = parse_number(arg, next(), 1, 0xFFFFFFFFull, true);
        else if (arg == "--max-header")
            o.limits.maxHeader = static_cast<std::size_t>(parse_number(arg, next(), 4096, 1u << 24, true));
        else if (arg == "--max-url")
            o.limits.maxUrl = static_cast<std::size_t>(parse_number(arg, next(), 64, 1u << 24, true));
        else if (arg == "--max-conversions")
            o.limits.maxConversions = static_cast<unsigned>(parse_number(arg, next(), 1, 4096, false));
        else if (arg == "--max-connections")
            o.limits.maxConnections = static_cast<unsigned>(parse_number(arg, next(), 1, 65536, false));
        else if (arg == "--timeout") o.limits.timeout = static_cast<unsigned>(parse_number(arg, next(), 1, 86400, false));
        else if (arg == "--request-timeout")
            o.limits.requestTimeout = static_cast<unsigned>(parse_number(arg, next(), 1, 86400, false));
        else if (arg == "--cache-documents")
            o.limits.cacheDocuments = static_cast<std::size_t>(parse_number(arg, next(), 1, 1u << 20, false));
        else if (arg == "--indexers") o.limits.indexers = static_cast<unsigned>(parse_number(arg, next(), 1, 256, false));
        else if (arg == "--grace") o.grace = static_cast<unsigned>(parse_number(arg, next(), 0, 3600, false));
        else if (arg.starts_with("-")) throw UsageError{"unknown option " + arg};
        else throw UsageError{"unexpected argument '" + arg + "' (vw3serve takes options only)"};
        // The branches for these two never call next(), so a value given with an equals sign would
        // otherwise be dropped silently.
        if (hasValue && (arg == "--help" || arg == "--version")) throw UsageError{arg + " takes no value"};
    }
    return o;
}

// A socket listening on ADDR:PORT; `shown` becomes the address as a URL.
int listen_on(const std::string &spec, bool &ipv6, std::string &shown) {
    std::string host, port;
    if (!spec.empty() && spec.front() == '[') {
        const std::size_t close = spec.find(']');
        // The bracket must be followed by a colon; the size is tested first so that the index
        // stays inside the string.
        if (close == std::string::npos || close + 1 >= spec.size() || spec[close + 1] != ':')
            throw UsageError{"--listen: expected [ADDR]:PORT, not '" + spec + "'"};
        // For [::1]:8080 the bracket closes at 4: three characters from 1 give ::1, and the port
        // starts at 6.
        host = spec.substr(1, close - 1);
        port = spec.substr(close + 2);
        ipv6 = true;
    } else {
        const std::size_t colon = spec.rfind(':');
        // The first and the last colon must be the same one. An IPv6 address without brackets has
        // several, and its port could not be told from its last group.
        if (colon == std::string::npos || spec.find(':') != colon)
            throw UsageError{"--listen: expected ADDR:PORT, not '" + spec + "'"};
        host = spec.substr(0, colon);
        port = spec.substr(colon + 1);
        ipv6 = false;
    }
    const auto p = static_cast<uint16_t>(parse_number("--listen's port", port, 0, 65535, false));
    // Large enough for either family and zeroed, so the fields not set below, such as the IPv6
    // scope, are 0.
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (ipv6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(p);
        // inet_pton takes numeric addresses only, so a host name such as localhost is a usage
        // error and nothing is looked up.
        if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1)
            throw UsageError{"--listen: '" + host + "' is not an IPv6 address"};
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(p);
        if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1)
            throw UsageError{"--listen: '" + host + "' is not an IPv4 address (use [ADDR]:PORT for IPv6)"};
        len = sizeof *a;
    }
    // Close-on-exec keeps the listening socket out of any program this process might start.
    const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw vw3::Error(std::string("cannot make a socket: ") + std::strerror(errno));
    const int one = 1;
    // Lets a restarted server bind its port again while connections of the previous run are still
    // in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps an IPv6 socket to IPv6, whatever the system's default: [::]:8080 does not take IPv4
    // connections as well.
    if (ipv6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
        // Saved first, since close() may change errno before the message is made.
        const int e = errno;
        ::close(fd);
        throw vw3::Error("cannot listen on " + spec + ": " + std::strerror(e));
    }
    sockaddr_storage bound{};
    socklen_t boundLen = sizeof bound;
    // With port 0 the system picks the port at bind time, so the number to show has to be asked
    // for.
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &boundLen);
    const uint16_t actual = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                       : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    shown = "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(actual) + "/";
    return fd;
}

// The order matters: options first, then the signal mask, then everything that can fail at
// startup, then the server and its threads, and last the wait for a signal.
int run(int argc, char **argv) {
    Options o;
    try {
        o = parse(argc, argv);
    } catch (const UsageError &e) {
        // The message quotes the argument as typed, so control characters in it are escaped before
        // they reach the terminal.
        std::fprintf(stderr, "vw3serve: %s\nTry 'vw3serve --help' for more information.\n",
                     vw3::printable_name(e.message).c_str());
        return kExitUsage;
    }
    if (o.help) {
        print_help(vw3serve::Limits{});
        // Output is buffered, so a full disk may show only at the flush; the exit status then
        // reports it.
        return std::fflush(stdout) == 0 ? 0 : kExitFailure;
    }
    if (o.version) {
        std::printf("vw3serve %s\n", VW3FILTER_VERSION_STRING);
        return std::fflush(stdout) == 0 ? 0 : kExitFailure;
    }

    // The signals wait for the main thread, in every thread made later.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Must come before the server is made: new threads inherit the mask. A thread with these
    // signals unblocked could receive one, and its default action would end the process without
    // the orderly shutdown.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::optional<vw3serve::Root> root;
    int fd = -1;
    bool ipv6 = false;
    std::string address;
    std::optional<vw3::Module> module;
    try {
        module = o.filter.empty() ? vw3::Module::load() : vw3::Module::load(o.filter);
        // A module that loads may still be for another format. The save block's size must match
        // too, as pages.cpp reads fields of it at fixed places.
        const vw3::Identification id = module->identification();
        if (id.formatName != "Volkswriter" || id.saveSize != VW3_SAVE_SIZE)
            throw vw3::Error(module->path() + ": not a Volkswriter 3 filter module");
        if (!o.root.empty()) root.emplace(o.root);
        // The port is taken last, so a bad module or folder is reported without ever having
        // listened.
        fd = listen_on(o.listen, ipv6, address);
    } catch (const UsageError &e) {
        std::fprintf(stderr, "vw3serve: %s\nTry 'vw3serve --help' for more information.\n",
                     vw3::printable_name(e.message).c_str());
        return kExitUsage;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vw3serve: %s\n", vw3::printable_name(e.what()).c_str());
        return kExitFailure;
    }

    // The module and the folder move into the server and must not be used here afterwards; o.root
    // is only the folder's name and still serves for the message below.
    vw3serve::Server server(std::move(*module), std::move(root), o.limits);
    try {
        server.start(fd, ipv6);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vw3serve: %s\n", e.what());
        return kExitFailure;
    }
    // Printed only once start() has returned, so a program that waits for this line can connect.
    // The address carries the real port, also when 0 was asked for.
    std::printf("vw3serve: serving %s%s\n", address.c_str(),
                o.root.empty() ? "" : (" (folder " + vw3::printable_name(o.root) + ")").c_str());
    // Standard output to a pipe or file is fully buffered, and without the flush the line would
    // stay unseen while the server runs.
    std::fflush(stdout);

    int sig = 0;
    // sigwait takes a blocked signal off the queue without a handler, so the shutdown below runs
    // as ordinary code in this thread. It returns an error number on failure, and then the wait is
    // repeated.
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    std::fprintf(stderr, "vw3serve: %s: stopping\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    server.shutdown(o.grace);
    std::fprintf(stderr, "vw3serve: stopped\n");
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // Writing to a connection the client has closed then fails with EPIPE in that one call; by
    // default the signal would end the whole server.
    signal(SIGPIPE, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        // Caught ahead of std::exception, its base class, and written as a fixed text that needs
        // no formatting.
        std::fputs("vw3serve: out of memory\n", stderr);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vw3serve: %s\n", e.what());
    }
    // Reached only from the handlers above, since run() returns its own status.
    return kExitFailure;
}
