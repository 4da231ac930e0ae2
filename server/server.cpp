// libmicrohttpd rather than cpp-httplib: its limits are run-time options
// (the header and URL sizes follow from the connection's memory pool,
// which cpp-httplib fixes at its own build), request bodies reach the
// handler piece by piece as they arrive, answers can be produced by a
// callback as the client reads them, and it tells when a client went away.
#include "server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "assets.h"
#include "body.h"
#include "stream.h"
#include "util.h"
#include "vw3identify.hpp"
#include "vw3render.hpp"

namespace vw3serve {

// What a request carries between the calls libmicrohttpd makes for it.
struct Server::Request {
    // Filled by on_uri and used instead of the url argument of the handler, because libmicrohttpd
    // has already unescaped that one and cut off its query. first_call splits this text itself,
    // and log_request prints it.
    std::string uri;  // as sent, still percent-encoded
    // Set when on_uri creates the request and read in log_request. A steady clock keeps the logged
    // duration right when the system time is changed in between.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::string method;
    std::string client;
    bool seen = false;      // the first call (headers only) is past
    bool http11 = false;
    // Set once a response has been queued. From then on dispatch swallows further body pieces and
    // turns an exception into MHD_NO, since a request can have only one response.
    bool answered = false;
    int status = 0;
    // Shared with the StreamState of a streamed answer: stream_read adds to it while log_request
    // reads it, and either side may be freed first.
    std::shared_ptr<std::atomic<uint64_t>> sent = std::make_shared<std::atomic<uint64_t>>(0);
    // Shared because the opener that post_convert hands to a conversion keeps the body too, so it
    // lasts as long as whichever of the two needs it longer.
    std::shared_ptr<RequestBody> body;
    uint64_t discarded = 0;  // bytes past --max-body, read and dropped
    // Set by first_call for the POST routes and called by dispatch at the end of the body. GET
    // requests are answered on the first call and leave it empty.
    std::function<MHD_Result(MHD_Connection *)> finish; // runs when the body is complete
};

namespace {

using Request = Server::Request;
using Query = std::vector<std::pair<std::string, std::string>>;

// Thrown by the handlers and the query parser and caught in dispatch, which turns it into the JSON
// error answer with its status. If an answer is already queued, the connection is closed instead.
struct HttpError {
    // The pointer a is kept, not copied, so it has to outlive the exception; the callers here pass
    // string literals.
    HttpError(int s, std::string m, const char *a = nullptr, std::string e = {})
        : status(s), message(std::move(m)), allow(a), extra(std::move(e)) {}
    int status;
    std::string message;
    const char *allow;  // for 405
    std::string extra;  // more members of the JSON answer: ",\"name\":value"
};

// The text in extra goes in unescaped after the status, so it must be valid JSON members and start
// with a comma. For 404, message "x" and extra ,"unknown_id":true the result is
// {"error":"x","status":404,"unknown_id":true} and a newline.
std::string error_json(int status, const std::string &message, const std::string &extra = {}) {
    return "{\"error\":" + json_string(message) + ",\"status\":" + std::to_string(status) + extra + "}\n";
}

// Shared by whole and streamed answers. nosniff keeps a browser from treating converted text as
// some other type than the one stated, and no-store keeps document contents out of caches.
void common_headers(MHD_Response *r, std::string_view type) {
    MHD_add_response_header(r, "Content-Type", std::string(type).c_str());
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(r, "Cache-Control", "no-store");
}

// Queues a complete body, whose length libmicrohttpd then knows. MHD_RESPMEM_MUST_COPY is needed
// because callers pass views of temporaries and local strings that are gone before the connection
// thread has sent them.
MHD_Result answer(MHD_Connection *c, Request &req, int status, std::string_view type, std::string_view body,
                  const std::vector<std::pair<std::string, std::string>> &headers = {}) {
    MHD_Response *r = MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    // Returning MHD_NO from the handler makes libmicrohttpd close the connection, the one thing
    // left when not even a response can be made.
    if (r == nullptr) return MHD_NO;
    common_headers(r, type);
    for (const auto &[name, value] : headers) MHD_add_response_header(r, name.c_str(), value.c_str());
    const MHD_Result result = MHD_queue_response(c, static_cast<unsigned>(status), r);
    // Gives up only the reference held here. A queued response keeps its own until it has been
    // sent.
    MHD_destroy_response(r);
    req.answered = true;
    req.status = status;
    req.sent->store(body.size());
    return result;
}

MHD_Result answer_error(MHD_Connection *c, Request &req, int status, const std::string &message,
                        const std::vector<std::pair<std::string, std::string>> &headers = {},
                        const std::string &extra = {}) {
    return answer(c, req, status, "application/json", error_json(status, message, extra), headers);
}

MHD_Result answer_json(MHD_Connection *c, Request &req, const std::string &json) {
    return answer(c, req, 200, "application/json", json + "\n");
}

// The answer of a document converted as its output arrives.
struct StreamState {
    // Not owned. Server::shutdown stops the daemon, and with it the connections, while the server
    // still exists, so stream_free can call back into it.
    Server *server;
    std::unique_ptr<Conversion> conversion;
    std::shared_ptr<std::atomic<uint64_t>> sent;
};

// Called by libmicrohttpd whenever it can send more. The offset is ignored because the output is
// read strictly in order.
ssize_t stream_read(void *cls, uint64_t, char *buf, size_t max) {
    auto *s = static_cast<StreamState *>(cls);
    const long n = s->conversion->read(buf, max);
    if (n == 0) return MHD_CONTENT_READER_END_OF_STREAM;
    // The status 200 has long been sent by now, so a late failure can only be shown by breaking
    // the answer off. The client then sees an incomplete transfer and not a document that seems to
    // end normally.
    if (n < 0) return MHD_CONTENT_READER_END_WITH_ERROR;
    s->sent->fetch_add(static_cast<uint64_t>(n));
    return static_cast<ssize_t>(n);
}

// Runs when the last reference to the response goes, whether it was sent in full or the client
// left. The conversion leaves the server's live set first, so that shutdown cannot call stop on
// one that is being destroyed.
void stream_free(void *cls) {
    auto *s = static_cast<StreamState *>(cls);
    s->server->remove(s->conversion.get());
    delete s; // stops the conversion if it still runs, and waits for it
}

// The pointers returned are to literals and stay valid. A format without an entry in the table is
// served as application/octet-stream when it is binary and as plain UTF-8 text otherwise, so a new
// format works before it is added here.
const char *media_type(const vw3::FormatInfo &f) {
    static const std::map<std::string_view, const char *> kTypes = {
        {"text", "text/plain; charset=utf-8"},
        {"html", "text/html; charset=utf-8"},
        {"rtf", "application/rtf"},
        {"markdown", "text/markdown; charset=utf-8"},
        {"trace", "text/plain; charset=utf-8"},
        {"odt", "application/vnd.oasis.opendocument.text"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"pdf", "application/pdf"},
    };
    const auto it = kTypes.find(f.name);
    if (it != kTypes.end()) return it->second;
    return f.binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

// Converted HTML runs nothing and loads nothing, wherever it is shown.
constexpr const char *kDocumentPolicy = "default-src 'none'; style-src 'unsafe-inline'; sandbox";
// For the server's own pages. Script is accepted only as a file from this server, so inline script
// in a page does not run. frame-src 'self' is what lets the /browse page show the /file answer in
// its iframe.
constexpr const char *kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; frame-src 'self' blob:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Builds the download name from the last path component, with its ending replaced by the format's:
// "a/letter.vw3" is cut to "letter" before f.extension is added. A dot in first place is no
// ending, so ".notes" keeps its whole name.
std::string content_disposition(std::string_view name, const vw3::FormatInfo &f) {
    std::string stem(name.empty() ? "document" : name);
    const std::size_t slash = stem.rfind('/');
    if (slash != std::string::npos) stem.erase(0, slash + 1);
    const std::size_t dot = stem.rfind('.');
    if (dot != std::string::npos && dot != 0) stem.erase(dot);
    const std::string file = stem + std::string(f.extension);
    std::string ascii;
    // The plain filename takes printable ASCII only. A quote or backslash would upset the quoted
    // string and a line break would end the header, so they become '_', as does each byte of a
    // longer UTF-8 character: a two-byte letter turns into "__". The filename* part carries the
    // exact name for clients that read it.
    for (char c : file) {
        const auto u = static_cast<unsigned char>(c);
        ascii += u >= 0x20 && u < 0x7F && c != '"' && c != '\\' ? c : '_';
    }
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + percent_encode_path(file);
}

// ---------------------------------------------------------------------
// JSON of the library's answers
// ---------------------------------------------------------------------

std::string identity_json(const std::optional<std::string> &name, const vw3::Identity &id) {
    // A document has a confidence and a null type, anything else a null confidence and a type, so
    // a client always finds the same members. Without a name the path is null.
    std::string s = "{\"path\":" + (name ? json_string(*name) : std::string("null"));
    s += ",\"identification\":\"" + std::string(id.kind()) + "\"";
    s += id.document ? ",\"confidence\":\"" + std::string(id.confidence_name()) + "\"" : ",\"confidence\":null";
    s += id.reason.empty() ? ",\"reason\":null" : ",\"reason\":" + json_string(id.reason);
    s += id.document ? ",\"type\":null" : ",\"type\":" + json_string(id.type);
    return s + "}";
}

// All counts are written as JSON numbers. The attribute and variant lists hold just those the
// document uses, which is why the separators depend on a flag and not on the loop position.
std::string facts_json(const std::optional<std::string> &name, const vw3::DocumentFacts &f) {
    const auto n = [](uint64_t v) { return std::to_string(v); };
    std::string s = "{\"file\":" + (name ? json_string(*name) : std::string("null"));
    s += ",\"size\":" + n(f.size) + ",\"layout_lines\":" + n(f.layoutLines) +
         ",\"margin_entries\":" + n(f.marginEntries) + ",\"paragraphs\":" + n(f.paragraphs) +
         ",\"page_breaks\":" + n(f.pageBreaks) + ",\"header_lines\":" + n(f.headerLines) +
         ",\"footer_lines\":" + n(f.footerLines) + ",\"attributes\":[";
    bool first = true;
    for (const vw3::StyleInfo &st : vw3::kStyles)
        if (f.styles.has(st.style)) {
            s += (first ? "" : ",") + json_string(st.name);
            first = false;
        }
    s += "],\"variants\":[";
    // Indexed by the variant number. Entry 0 only fills the place, as the loop below starts at 1;
    // the table must have a name for each further index that f.variants can have.
    static const char *const kVariants[] = {"", "normal", "condensed", "wide", "alternate font"};
    first = true;
    for (std::size_t v = 1; v < f.variants.size(); ++v)
        if (f.variants[v]) {
            s += std::string(first ? "" : ",") + "{\"variant\":" + n(v) + ",\"name\":" + json_string(kVariants[v]) + "}";
            first = false;
        }
    s += "],\"bytes_without_effect\":[";
    first = true;
    // A byte value the library has no name for is still reported with its count, its name being
    // null.
    for (const auto &[byte, count] : f.ignoredBytes) {
        const std::string_view what = vw3::ignored_byte_name(byte);
        s += std::string(first ? "" : ",") + "{\"byte\":" + n(byte) + ",\"name\":" +
             (what.empty() ? std::string("null") : json_string(what)) + ",\"count\":" + n(count) + "}";
        first = false;
    }
    return s + "],\"after_end_mark\":" + n(f.afterEndMark) + "}";
}

std::string formats_json() {
    std::string s = "[";
    bool first = true;
    for (const vw3::FormatInfo &f : vw3::Registry::builtin().formats()) {
        s += std::string(first ? "" : ",") + "{\"name\":" + json_string(f.name) +
             ",\"extension\":" + json_string(f.extension) + ",\"description\":" + json_string(f.description) +
             ",\"binary\":" + (f.binary ? "true" : "false") + ",\"media_type\":" + json_string(media_type(f)) +
             ",\"aliases\":[";
        first = false;
        for (std::size_t i = 0; i < f.aliases.size(); ++i) s += (i ? "," : "") + json_string(f.aliases[i]);
        s += "],\"options\":[";
        for (std::size_t i = 0; i < f.options.size(); ++i) {
            const vw3::OptionInfo &o = f.options[i];
            s += std::string(i ? "," : "") + "{\"name\":" + json_string(o.name) + ",\"help\":" + json_string(o.help) +
                 ",\"values\":[";
            // Empty entries in the list of values are passed over, so the comma depends on what
            // was written before and not on an index.
            bool firstValue = true;
            for (std::string_view v : o.values)
                if (!v.empty()) {
                    s += (firstValue ? "" : ",") + json_string(v);
                    firstValue = false;
                }
            s += "]}";
        }
        s += "]}";
    }
    return s + "]";
}

// ---------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------

// The query, each name and value decoded and checked.
Query parse_query(std::string_view raw) {
    // Splits first and decodes afterwards, so an encoded & or = stays part of its value.
    // "to=pdf&&force" gives ("to","pdf") and ("force",""): empty parts are skipped, and a name
    // without = has an empty value.
    Query q;
    while (!raw.empty()) {
        const std::size_t amp = raw.find('&');
        const std::string_view part = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
        if (part.empty()) continue;
        const std::size_t eq = part.find('=');
        const std::optional<std::string> name = percent_decode(part.substr(0, eq), true);
        const std::optional<std::string> value =
            percent_decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
        if (!name || !value) throw HttpError{400, "malformed percent escape in the query"};
        // Checked after decoding, because an escape such as %00 or a lone %FF only shows its real
        // byte then.
        for (const std::string *t : {&*name, &*value})
            if (t->find('\0') != std::string::npos || !valid_utf8(*t))
                throw HttpError{400, "a query name or value is not valid UTF-8 text"};
        // Names are compared decoded, so "to" and "%74o" count as the same name. Refusing a repeat
        // means that take never has to choose between two values.
        for (const auto &[n, v] : q)
            if (n == *name) throw HttpError{400, "'" + *name + "' is given twice"};
        q.emplace_back(*name, *value);
    }
    return q;
}

// Removes what it finds. The handlers rely on this: once they have taken all the names they know,
// whatever is left in q is an unknown parameter or an option of the format.
std::optional<std::string> take(Query &q, std::string_view name) {
    for (auto it = q.begin(); it != q.end(); ++it)
        if (it->first == name) {
            std::string v = std::move(it->second);
            q.erase(it);
            return v;
        }
    return std::nullopt;
}

// A bare "force" or "force=" counts as true and an absent name as false. Any other word is refused
// with 400, so a typing error is not silently read as false.
bool flag(Query &q, std::string_view name) {
    const std::optional<std::string> v = take(q, name);
    if (!v) return false;
    if (*v == "1" || *v == "true" || v->empty()) return true;
    if (*v == "0" || *v == "false") return false;
    throw HttpError{400, "invalid value '" + *v + "' for " + std::string(name) + " (1, 0, true, false)"};
}

// A conversion request: the format and its options, from the query.
struct ConvertPlan {
    // Null when the plan was made without needsFormat, as for /identify, /info and /facts. convert
    // and document_headers dereference it, so they need a plan made with needsFormat set.
    const vw3::FormatInfo *format = nullptr;
    vw3::RenderOptions options;
    bool force = false;
    bool download = false;
    std::optional<std::string> name;
};

// Takes the query by copy, so first_call can run it just for its checks and still keep the query
// for the real call after the body. It takes the general parameters out first; what remains is
// then offered to the format as options, or refused when no format is needed.
ConvertPlan plan_conversion(Query q, bool needsFormat) {
    ConvertPlan p;
    p.name = take(q, "name");
    p.force = flag(q, "force");
    p.download = flag(q, "download");
    const std::optional<std::string> to = take(q, "to");
    if (!to && needsFormat) throw HttpError{400, "no format: add ?to=FORMAT (GET /formats lists them)"};
    if (!needsFormat) {
        if (!q.empty()) throw HttpError{400, "unknown parameter '" + q.front().first + "'"};
        return p;
    }
    try {
        p.format = &vw3::Registry::builtin().get(*to);
        bool titled = false;
        // Registry::set_option judges each remaining name and value. The vw3::Error it throws
        // becomes a 400 below, because the fault lies in the query and not in the document.
        for (const auto &[name, value] : q) {
            vw3::Registry::set_option(*p.format, p.options, name, value);
            titled = titled || name == "title";
        }
        // An explicit title option wins, even an empty one; only without it does the given name
        // become the title.
        if (!titled && p.name) p.options.title = *p.name;
    } catch (const vw3::Error &e) {
        throw HttpError{400, e.what()};
    }
    return p;
}

} // namespace

// The handlers, friends of the server.
struct Handlers {
    // Handlers is built anew for each call into dispatch or finish and holds only references.
    // Anything that must last until the next call belongs in Request, and work that outlives the
    // call must not capture this.
    Server &s;
    MHD_Connection *c;
    Request &req;

    // Returned and not thrown, so that the throw stands at the call. dispatch adds a Retry-After
    // header to each 503 thrown this way.
    HttpError busy() const {
        return HttpError{503, "too many conversions at once (" + std::to_string(s.limits_.maxConversions) +
                                  "); try again"};
    }

    // Streams `work`'s output: an answer that ends (or fails) within the
    // first piece is sent whole, with its length or its error status.
    MHD_Result stream(std::function<void(vw3::Output &, const std::atomic<bool> &)> work, const char *type,
                      std::vector<std::pair<std::string, std::string>> headers) {
        // The slot taken here is given back through the callback handed to the conversion below,
        // not at the end of this function, since a streamed conversion goes on after it has
        // returned.
        if (!s.begin_conversion()) throw busy();
        Server *server = &s;
        // The callback captures the server pointer and not this, because the Handlers object may
        // be gone when the conversion ends.
        auto conversion = std::make_unique<Conversion>(std::move(work), s.limits_.streamBuffer,
                                                       [server] { server->end_conversion(); });
        // Nothing has been sent up to this point, so an error found here can still become a proper
        // 422. Once streaming has begun the status is fixed at 200, and stream_read can only cut
        // the answer off.
        if (conversion->wait_for(s.limits_.streamBuffer)) {
            const std::string error = conversion->error();
            if (!error.empty()) throw HttpError{422, "cannot convert: " + error};
            const std::string all = conversion->take_all();
            return answer(c, req, 200, type, all, headers);
        }
        // From here state owns the conversion. When the response has been created it belongs to
        // libmicrohttpd, which calls stream_free with it; if creation fails nobody else will, so
        // the branch below does.
        auto *state = new StreamState{&s, std::move(conversion), req.sent};
        // Entered in the live set before any output is streamed, so that shutdown can stop it. add
        // stops it at once if shutdown has already begun.
        s.add(state->conversion.get());
        // The total length is not known yet, so the answer goes out without a Content-Length, in
        // chunks for an HTTP/1.1 client. Each call of stream_read gets a buffer of up to 64 KiB.
        MHD_Response *r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, stream_read, state, stream_free);
        if (r == nullptr) {
            stream_free(state);
            return MHD_NO;
        }
        common_headers(r, type);
        for (const auto &[name, value] : headers) MHD_add_response_header(r, name.c_str(), value.c_str());
        const MHD_Result result = MHD_queue_response(c, MHD_HTTP_OK, r);
        // If queueing failed, this was the last reference, and stream_free runs now and ends the
        // conversion.
        MHD_destroy_response(r);
        req.answered = true;
        req.status = 200;
        return result;
    }

    // force skips only this test. The reading itself can still fail, which is reported as 422 when
    // it happens before streaming starts.
    void refuse_non_document(const vw3::Identity &id, bool force) const {
        if (!id.document && !force)
            throw HttpError{415, "not a Volkswriter 3 document (" + id.short_type() + "); add force=1 to convert it anyway"};
    }

    // HTML is the format that a browser would act on, so it gets the policy that bars scripts and
    // loading. A missing name is passed on as empty, for which content_disposition uses
    // "document".
    std::vector<std::pair<std::string, std::string>> document_headers(const ConvertPlan &p) const {
        std::vector<std::pair<std::string, std::string>> h;
        if (p.format->name == "html") h.emplace_back("Content-Security-Policy", kDocumentPolicy);
        if (p.download) h.emplace_back("Content-Disposition", content_disposition(p.name.value_or(""), *p.format));
        return h;
    }

    // The work may still run when this handler has returned, so it copies the format pointer, the
    // options and the opener. Only the module is captured by reference; it is a member of the
    // server, which outlasts its conversions.
    MHD_Result convert(const ConvertPlan &p, std::function<std::unique_ptr<vw3::Source>()> open) {
        const vw3::Module &module = s.module_;
        const vw3::FormatInfo *format = p.format;
        const vw3::RenderOptions options = p.options;
        return stream(
            [&module, format, options, open](vw3::Output &out, const std::atomic<bool> &stop) {
                // The source is opened inside the work and wrapped with the stop flag, so that
                // reading can be broken off when the conversion is stopped.
                GuardedSource source(open(), stop);
                vw3::render(module, source, *format, options, out);
            },
            media_type(*format), document_headers(p));
    }

    // Runs to its end within the request, not as a stream, but takes a conversion slot all the
    // same, so that it counts against the same limit.
    std::string facts(std::unique_ptr<vw3::Source> source, const std::optional<std::string> &name) {
        if (!s.begin_conversion()) throw busy();
        // Gives the slot back on each way out, including the HttpError thrown below. It stands
        // after the check, so a refused request does not release a slot it never had.
        struct End {
            Server &s;
            ~End() { s.end_conversion(); }
        } end{s};
        // There is no Conversion here to be stopped, so the server's own stopping_ serves as the
        // stop flag and lets shutdown break off a long read.
        GuardedSource guarded(std::move(source), s.stopping_);
        try {
            return facts_json(name, vw3::document_facts(s.module_, guarded));
        } catch (const vw3::Error &e) {
            throw HttpError{422, std::string("cannot read the document: ") + e.what()};
        }
    }

    // POST: the body is complete.
    MHD_Result post_convert(Query q) {
        const ConvertPlan p = plan_conversion(std::move(q), true);
        // A copy of the pointer for the opener to capture. The conversion can then read the body
        // without depending on the Request object.
        const std::shared_ptr<RequestBody> body = req.body;
        refuse_non_document(body->identify(), p.force);
        return convert(p, [body] { return body->source(); });
    }
    MHD_Result post_identify(Query q) {
        const ConvertPlan p = plan_conversion(std::move(q), false);
        return answer_json(c, req, identity_json(p.name, req.body->identify()));
    }
    MHD_Result post_info(Query q) {
        const ConvertPlan p = plan_conversion(std::move(q), false);
        refuse_non_document(req.body->identify(), p.force);
        return answer_json(c, req, facts(req.body->source(), p.name));
    }

    // --root: GET /list/PATH, /browse/PATH, /file/PATH, /facts/PATH.
    Resolved resolve(std::string_view raw) {
        // Translates what Root::resolve says into exceptions. On success the caller owns r.fd and
        // should put it in an Fd straight away, before anything else can throw.
        if (!s.root_) throw HttpError{404, "no folder is served (start vw3serve with --root DIR)"};
        auto r = s.root_->resolve(raw);
        if (auto *refusal = std::get_if<Refusal>(&r)) throw HttpError{refusal->status, refusal->message};
        return std::get<Resolved>(r);
    }

    // Duplicates the open descriptor and does not open the path again. The source therefore reads
    // the very file that resolve checked, even if the name has come to point elsewhere, and r.fd
    // stays with the caller.
    static std::unique_ptr<vw3::Source> reopen(const Resolved &r) {
        const int fd = fcntl(r.fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) throw vw3::Error(std::strerror(errno));
        // No name: a served document opens nothing beside itself.
        return std::make_unique<vw3::FileSource>(fd, std::string(), r.st);
    }

    std::string entries_json(const Resolved &r) {
        // Root::list takes over the descriptor it is given, while r.fd is closed by the caller's
        // Fd. Passing r.fd itself would close it twice.
        const int fd = fcntl(r.fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) throw HttpError{500, std::strerror(errno)};
        std::string s2 = "{\"path\":" + json_string(r.relative) + ",\"entries\":[";
        bool first = true;
        for (const Entry &e : s.root_->list(fd)) {
            // Indexed by the numeric value of Entry::Kind, so the order must match the
            // enumeration: a change there needs the same change here.
            static const char *const kKinds[] = {"folder", "file", "other", "outside", "unnamed"};
            // A file name may hold bytes that are not UTF-8, which JSON text cannot carry, so the
            // printable form is sent.
            s2 += std::string(first ? "" : ",") + "{\"name\":" + json_string(vw3::printable_name(e.name)) +
                  ",\"kind\":\"" + kKinds[static_cast<int>(e.kind)] + "\"";
            first = false;
            if (e.kind == Entry::Kind::File) s2 += ",\"size\":" + std::to_string(e.size);
            if (e.identity) {
                const vw3::Identity &id = *e.identity;
                s2 += ",\"identification\":\"" + std::string(id.kind()) + "\",\"confidence\":" +
                      (id.document ? json_string(id.confidence_name()) : "null") +
                      ",\"reason\":" + (id.reason.empty() ? "null" : json_string(id.reason)) + ",\"type\":" + (id.document ? "null" : json_string(id.type));
            }
            if (!e.note.empty()) s2 += ",\"note\":" + json_string(e.note);
            s2 += "}";
        }
        return s2 + "]}";
    }

    // Closes its descriptor at the end of the scope. A copy would close the same number a second
    // time, so where several holders are needed, as in get_file, it is shared through a
    // shared_ptr.
    struct Fd {
        int fd;
        ~Fd() { if (fd >= 0) ::close(fd); }
    };

    MHD_Result get_list(std::string_view raw) {
        const Resolved r = resolve(raw);
        // Takes ownership before the first check, so the refusal below closes the descriptor as
        // well.
        Fd keep{r.fd};
        if (!S_ISDIR(r.st.st_mode)) throw HttpError{400, "not a folder: " + r.relative};
        return answer_json(c, req, entries_json(r));
    }

    MHD_Result get_file(std::string_view raw, Query q) {
        const Resolved r = resolve(raw);
        // The opener captures keep along with r, because a streamed conversion can call reopen
        // after this function has returned and r.fd must still be open then.
        const std::shared_ptr<Fd> keep(new Fd{r.fd});
        if (S_ISDIR(r.st.st_mode)) throw HttpError{400, "a folder, not a document: " + r.relative};
        ConvertPlan p = plan_conversion(std::move(q), true);
        // With a name in the query, plan_conversion has already made it the title. Otherwise the
        // path stands in: "a/b.vw3" gives the download its name and the last part, "b.vw3",
        // becomes the title.
        if (!p.name) p.name = r.relative;
        if (!p.name->empty() && p.options.title.empty()) p.options.title = base_name(*p.name);
        refuse_non_document(vw3::Identifier::for_this_thread().identify_fd(r.fd), p.force);
        return convert(p, [keep, r] { return reopen(r); });
    }

    MHD_Result get_facts(std::string_view raw, Query q) {
        const Resolved r = resolve(raw);
        Fd keep{r.fd};
        if (S_ISDIR(r.st.st_mode)) throw HttpError{400, "a folder, not a document: " + r.relative};
        const ConvertPlan p = plan_conversion(std::move(q), false);
        refuse_non_document(vw3::Identifier::for_this_thread().identify_fd(r.fd), p.force);
        return answer_json(c, req, facts(reopen(r), r.relative));
    }

    // Documents as pages: POST /doc, GET /doc/pages, GET /doc/status.
    MHD_Result post_doc(Query q) {
        const std::optional<std::string> name = take(q, "name");
        const bool force = flag(q, "force");
        if (!q.empty()) throw HttpError{400, "unknown parameter '" + q.front().first + "'"};
        const std::shared_ptr<RequestBody> body = req.body;
        const vw3::Identity id = body->identify();
        refuse_non_document(id, force);
        // The digest of the content serves as the id, so posting the same bytes again yields the
        // same id. Digest and size are read before take_file hands the file over to the library.
        const std::string hex = body->digest();
        const uint64_t size = body->size();
        const std::shared_ptr<Document> doc = s.library_.add("u:" + hex, body->take_file(), size, name.value_or(""));
        return answer_json(c, req, "{\"id\":\"" + hex + "\",\"size\":" + std::to_string(size) +
                                       ",\"identity\":" + identity_json(name, id) + "}");
    }

    static std::string progress_json(const IndexProgress &p) {
        // Starts with a comma because it is spliced into an object that already has a member.
        // get_pages also passes it as the extra part of an HttpError.
        return ",\"pages\":" + std::to_string(p.pages) + ",\"done\":" + (p.done ? "true" : "false") +
               ",\"position\":" + std::to_string(p.position) + ",\"size\":" + std::to_string(p.size) +
               ",\"index_error\":" + (p.error.empty() ? std::string("null") : json_string(p.error));
    }

    // The document a query names: id=HEX (an upload) or path=PATH (--root).
    std::shared_ptr<Document> document_of(Query &q) {
        // Takes its own parameters out of q and leaves the rest, so the caller can take more and
        // then refuse what remains.
        const std::optional<std::string> id = take(q, "id");
        const std::optional<std::string> path = take(q, "path");
        const bool force = flag(q, "force");
        // Equal means both or neither were given; exactly one is needed.
        if (id.has_value() == path.has_value())
            throw HttpError{400, "name the document by id=ID (POST /doc gives it) or by path=PATH (--root)"};
        if (id) {
            // Only lower case is accepted, as the library is searched with the text exactly as
            // given.
            const bool hex = id->size() == 64 && id->find_first_not_of("0123456789abcdef") == std::string::npos;
            if (!hex) throw HttpError{400, "malformed document id (64 lowercase hexadecimal digits)"};
            std::shared_ptr<Document> doc = s.library_.find("u:" + *id);
            if (!doc)
                throw HttpError{404, "unknown document id " + *id + ": this server does not hold it (any more); "
                                     "post the document again (POST /doc)", nullptr, ",\"unknown_id\":true"};
            return doc;
        }
        // parse_query has already decoded the path while resolve expects it encoded, so it is
        // encoded again. In this way it passes the same checks as a path in the URL.
        const Resolved r = resolve(percent_encode_path(*path));
        Fd keep{r.fd};
        if (S_ISDIR(r.st.st_mode)) throw HttpError{400, "a folder, not a document: " + r.relative};
        if (!S_ISREG(r.st.st_mode)) throw HttpError{400, "not a regular file: " + r.relative};
        // A file changed since it was indexed is another document.
        const std::string key = "f:" + std::to_string(r.st.st_dev) + ":" + std::to_string(r.st.st_ino) + ":" +
                                std::to_string(r.st.st_size) + ":" + std::to_string(r.st.st_mtim.tv_sec) + "." +
                                std::to_string(r.st.st_mtim.tv_nsec);
        // A document already held was accepted when it was added, so it is not identified again
        // and needs no force this time.
        if (std::shared_ptr<Document> doc = s.library_.find(key)) return doc;
        refuse_non_document(vw3::Identifier::for_this_thread().identify_fd(r.fd), force);
        // The library gets a descriptor of its own, because keep closes r.fd when this function
        // returns.
        const int fd = fcntl(r.fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) throw HttpError{500, std::strerror(errno)};
        return s.library_.add(key, fd, static_cast<uint64_t>(r.st.st_size), r.relative);
    }

    // Reads a whole number from 1 to high. An absent parameter yields the value otherwise, or a
    // 400 if there is none.
    static uint64_t number(Query &q, std::string_view name, std::optional<uint64_t> otherwise, uint64_t high) {
        const std::optional<std::string> v = take(q, name);
        if (!v) {
            if (otherwise) return *otherwise;
            throw HttpError{400, "no " + std::string(name) + "=N"};
        }
        uint64_t n = 0;
        // At most 19 digits are let through: the largest such number, 9999999999999999999, is
        // below 2 to the power of 64, so stoull cannot overflow. Signs and spaces fail the digit
        // test.
        const bool digits = !v->empty() && v->size() <= 19 && v->find_first_not_of("0123456789") == std::string::npos;
        if (digits) n = std::stoull(*v);
        if (!digits || n < 1 || n > high)
            throw HttpError{400, "invalid value '" + *v + "' for " + std::string(name) + " (a number from 1 to " +
                                     std::to_string(high) + ")"};
        return n;
    }

    MHD_Result get_pages(Query q) {
        std::shared_ptr<Document> doc = document_of(q);
        const uint64_t from = number(q, "from", std::nullopt, vw3::kMaxDocumentSize);
        const uint64_t count = number(q, "count", 1, s.limits_.maxPages);
        if (!q.empty()) throw HttpError{400, "unknown parameter '" + q.front().first + "'"};
        // The query has been checked completely before indexing starts. Indexing is started before
        // a slot is asked for, so it gets going even when this request is turned away with 503.
        doc->start_index();
        if (!s.begin_conversion()) throw busy();
        struct End {
            Server &s;
            ~End() { s.end_conversion(); }
        } end{s};
        Document::Pages p;
        try {
            p = doc->pages(from, count, s.stopping_);
        } catch (const vw3::Error &e) {
            throw HttpError{422, std::string("cannot read the document: ") + e.what()};
        }
        // The index may still reach the page, so this is no error: 202 with the progress so far,
        // and Retry-After asks the client to come back in a second.
        if (p.status == Document::Pages::Status::NotYet)
            return answer(c, req, 202, "application/json",
                          "{\"status\":202,\"waiting\":\"page " + std::to_string(from) +
                              " is not indexed yet\"" + progress_json(p.progress) + "}\n",
                          {{"Retry-After", "1"}});
        if (p.status == Document::Pages::Status::NoSuchPage)
            throw HttpError{404, "no page " + std::to_string(from) + ": the document has " +
                                     std::to_string(p.progress.pages) + " page" + (p.progress.pages == 1 ? "" : "s"),
                            nullptr, progress_json(p.progress)};
        std::vector<std::pair<std::string, std::string>> headers = {{"Content-Security-Policy", kDocumentPolicy}};
        // The page count is used only when p.last is 0 and the index has finished without an
        // error; until then the last page is unknown. A finished index of 12 pages with p.last at
        // 0 gives X-Last-Page: 12, an unfinished one no header.
        const uint64_t last = p.last != 0 ? p.last : p.progress.done && p.progress.error.empty() ? p.progress.pages : 0;
        if (last != 0) headers.emplace_back("X-Last-Page", std::to_string(last));
        return answer(c, req, 200, "text/html; charset=utf-8", p.html, headers);
    }

    // The index's progress; with wait=MS, once it moves or after that long.
    MHD_Result get_status(Query q) {
        std::shared_ptr<Document> doc = document_of(q);
        // Looks for wait before reading it, because number treats an absent value without a
        // default as an error. The upper limit of 10000 ms bounds how long a client can hold its
        // connection's thread here, and wait=0 is refused since numbers start at 1.
        const bool waits = std::any_of(q.begin(), q.end(), [](const auto &p) { return p.first == "wait"; });
        const uint64_t wait = waits ? number(q, "wait", std::nullopt, 10000) : 0;
        if (!q.empty()) throw HttpError{400, "unknown parameter '" + q.front().first + "'"};
        doc->start_index();
        const IndexProgress p = wait != 0 ? doc->wait(static_cast<unsigned>(wait)) : doc->progress();
        return answer_json(c, req, "{\"name\":" + json_string(vw3::printable_name(doc->name())) + progress_json(p) + "}");
    }

    static std::string base_name(const std::string &path) {
        const std::size_t slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }

    // The folder or document as a page of the server (no script needed).
    MHD_Result get_browse(std::string_view raw) {
        const Resolved r = resolve(raw);
        Fd keep{r.fd};
        // The root itself has an empty relative path, so it is shown as "/".
        const std::string title = r.relative.empty() ? "/" : r.relative;
        std::string page = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
                           html_escape(title) + " - vw3serve</title><link rel=\"stylesheet\" href=\"/style.css\">"
                           "</head><body class=\"browse\"><header class=\"top\"><a href=\"/\">vw3serve</a> &rsaquo; ";
        // The trail of folders up to this one.
        page += "<a href=\"/browse/\">root</a>";
        std::string sofar;
        std::size_t at = 0;
        // Each turn adds one component to sofar and links to it. "a/b.vw3" gives /browse/a/ and
        // then /browse/a/b.vw3; only the links before the last end in a slash. For the root the
        // loop does not run.
        while (at < r.relative.size()) {
            std::size_t end = r.relative.find('/', at);
            if (end == std::string::npos) end = r.relative.size();
            const std::string part = r.relative.substr(at, end - at);
            sofar += (sofar.empty() ? "" : "/") + part;
            page += " / <a href=\"/browse/" + html_escape(percent_encode_path(sofar)) +
                    (end < r.relative.size() ? "/" : "") + "\">" + html_escape(part) + "</a>";
            at = end + 1;
        }
        page += "</header><main>";
        if (S_ISDIR(r.st.st_mode)) {
            // Root::list closes the descriptor it is given, so it gets a duplicate and keep still
            // closes r.fd.
            const int fd = fcntl(r.fd, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) throw HttpError{500, std::strerror(errno)};
            page += "<table class=\"listing\"><thead><tr><th>Name</th><th>Size</th><th>Identification</th></tr>"
                    "</thead><tbody>";
            for (const Entry &e : s.root_->list(fd)) {
                // Percent-encoding makes the name fit for a URL; the html_escape further down
                // makes that URL fit for an attribute. Both are needed, in this order.
                const std::string href = "/browse/" + percent_encode_path(r.relative.empty() ? e.name : r.relative + "/" + e.name);
                std::string what;
                if (e.identity) what = e.identity->document ? std::string("Volkswriter 3 (") + e.identity->confidence_name() + ")"
                                                           : e.identity->short_type();
                else what = e.kind == Entry::Kind::Folder ? "folder" : e.note;
                // Entries of the other kinds are shown as plain text, since nothing behind them
                // would be opened.
                const bool linked = e.kind == Entry::Kind::Folder || e.kind == Entry::Kind::File;
                page += "<tr><td>";
                page += linked ? "<a href=\"" + html_escape(href) + (e.kind == Entry::Kind::Folder ? "/" : "") + "\">" +
                                     html_escape(e.name) + (e.kind == Entry::Kind::Folder ? "/" : "") + "</a>"
                               : html_escape(e.name);
                page += "</td><td>" + (e.kind == Entry::Kind::File ? std::to_string(e.size) : std::string()) +
                        "</td><td>" + html_escape(what) + "</td></tr>";
            }
            page += "</tbody></table>";
        } else {
            const std::string file = "/file/" + percent_encode_path(r.relative);
            page += "<h1>" + html_escape(base_name(r.relative)) + "</h1><p class=\"downloads\">Download: ";
            for (const vw3::FormatInfo &f : vw3::Registry::builtin().formats())
                page += "<a href=\"" + html_escape(file) + "?to=" + std::string(f.name) + "&amp;download=1\">" +
                        html_escape(f.name) + "</a> ";
            // A sandbox attribute without any values forbids scripts and forms in the frame and
            // gives it an origin of its own, in addition to the policy that the /file answer
            // brings with it.
            page += "</p><iframe class=\"document\" sandbox src=\"" + html_escape(file) + "?to=html\" title=\"" +
                    html_escape(base_name(r.relative)) + "\"></iframe>";
        }
        page += "</main></body></html>\n";
        return answer(c, req, 200, "text/html; charset=utf-8", page, {{"Content-Security-Policy", kPagePolicy}});
    }

    MHD_Result get_asset(std::string_view path) {
        const Asset *a = find_asset(path == "/" ? "/index.html" : path);
        if (a == nullptr) throw HttpError{404, "no such page: " + vw3::printable_name(path)};
        return answer(c, req, 200, a->type, a->body, {{"Content-Security-Policy", kPagePolicy}});
    }
};

namespace {

// A path with its route's prefix: "/list" and "/list/..." both match.
std::optional<std::string_view> under(std::string_view path, std::string_view prefix) {
    // Returns what follows the prefix as a view into path, so path must outlive it. For "/list",
    // both "/list" and "/list/" give an empty rest and "/list/a" gives "a", while "/listing" does
    // not match because a slash has to follow the prefix.
    if (path == prefix) return std::string_view();
    if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/')
        return path.substr(prefix.size() + 1);
    return std::nullopt;
}

void log_request(const Request &req) {
    // Written once per request, from on_completed. The URI is cut to 200 bytes to keep the lines
    // short, and a status of 0 means that no answer was queued.
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - req.start).count();
    std::string uri = req.uri.size() > 200 ? req.uri.substr(0, 200) + "..." : req.uri;
    std::fprintf(stderr, "vw3serve: %s %s %s %d %llu bytes %.1f ms\n", req.client.c_str(),
                 vw3::printable_name(req.method).c_str(), vw3::printable_name(uri).c_str(), req.status,
                 static_cast<unsigned long long>(req.sent->load()), ms);
}

std::string client_address(MHD_Connection *c) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    // Stays "?" when libmicrohttpd gives no address or one that is neither IPv4 nor IPv6. The
    // buffer is sized for the longest IPv6 text and so holds IPv4 too.
    char host[INET6_ADDRSTRLEN] = "?";
    if (info != nullptr && info->client_addr != nullptr) {
        const sockaddr *sa = info->client_addr;
        if (sa->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, host, sizeof host);
        else if (sa->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, host, sizeof host);
    }
    return host;
}

Server::Watch *watch_of(MHD_Connection *c) {
    // The pointer was stored as the socket context by watch_open. It can be null, which the watch
    // functions take to mean a connection without a deadline.
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<Server::Watch *>(info->socket_context) : nullptr;
}

// libmicrohttpd's callbacks: plain functions of the types it declares.
void *on_uri(void *, const char *uri, MHD_Connection *c) {
    // libmicrohttpd passes the returned pointer to the handler as its request context, so that is
    // set even on the first call; Request::seen marks that call instead. on_completed deletes the
    // object.
    auto *req = new Request;
    req->uri = uri != nullptr ? uri : "";
    req->client = client_address(c);
    return req;
}

void on_connection(void *cls, MHD_Connection *c, void **context, MHD_ConnectionNotificationCode code) {
    auto &s = *static_cast<Server *>(cls);
    // Called at the start and at the end of a connection, not of a request: one Watch serves all
    // the requests that a kept-alive connection carries.
    if (code == MHD_CONNECTION_NOTIFY_STARTED) s.watch_open(c, context);
    else s.watch_close(*context);
}

void on_completed(void *server, MHD_Connection *c, void **cls, MHD_RequestTerminationCode code) {
    // Called before the null check, because the connection needs a fresh deadline for its next
    // request even when this one never got a Request object.
    const bool late = static_cast<Server *>(server)->watch_next(watch_of(c));
    auto *req = static_cast<Request *>(*cls);
    if (req == nullptr) return;
    // The watcher sent its 408 or cut the connection outside libmicrohttpd, which sees no more
    // than a broken connection. The status is set here so that the log shows the timeout.
    if (late) {
        req->status = MHD_HTTP_REQUEST_TIMEOUT;
    } else if (code != MHD_REQUEST_TERMINATED_COMPLETED_OK) {
        std::fprintf(stderr, "vw3serve: %s %s ended early: %s\n", req->client.c_str(),
                     vw3::printable_name(req->uri.substr(0, 200)).c_str(),
                     code == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED        ? "client timed out"
                     : code == MHD_REQUEST_TERMINATED_CLIENT_ABORT         ? "client went away"
                     : code == MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN      ? "server shutting down"
                     : code == MHD_REQUEST_TERMINATED_READ_ERROR           ? "read error or truncated request"
                                                                           : "connection error");
    }
    log_request(*req);
    delete req;
    *cls = nullptr;
}

void on_log(void *, const char *format, va_list args) {
    // vsnprintf returns the length the full text would have had, so a message of 300 characters is
    // cut to the 255 that fit beside the final NUL. Line breaks at the end go because the print
    // below adds its own.
    std::string text(256, '\0');
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(text.data(), text.size(), format, copy);
    va_end(copy);
    if (n < 0) return;
    text.resize(std::min<std::size_t>(static_cast<std::size_t>(n), text.size() - 1));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::fprintf(stderr, "vw3serve: http: %s\n", vw3::printable_name(text).c_str());
}

} // namespace

// The way in from the daemon. libmicrohttpd calls handle several times for one request: once with
// only the headers, then once for each piece of the body, and last with an upload size of 0.
// dispatch tells these calls apart, first_call checks and routes, and a POST is answered through
// Request::finish at the end. Every call runs between watch_claim and watch_after.
struct Access {
    static HttpError too_large(const Server &s) {
        return HttpError{413, "the document is larger than the limit of " + std::to_string(s.limits().maxBody) +
                                  " bytes (--max-body)"};
    }

    static MHD_Result handle(void *cls, MHD_Connection *c, const char *, const char *methodText, const char *versionText,
                             const char *upload, size_t *uploadSize, void **reqCls) {
        auto &s = *static_cast<Server *>(cls);
        auto *reqp = static_cast<Request *>(*reqCls);
        if (reqp == nullptr) return MHD_NO;
        Request &req = *reqp;
        Server::Watch *w = watch_of(c);
        // Fails when the deadline has passed and the watcher has already shut the socket; nothing
        // can be answered then.
        if (!s.watch_claim(w)) return MHD_NO;
        // Must be worked out before dispatch, which sets seen and resets the upload size.
        // Afterwards the first call and a body piece would both look like the final call.
        const bool last = req.seen && *uploadSize == 0;
        const MHD_Result result = dispatch(s, c, req, methodText, versionText, upload, uploadSize);
        // Still receiving unless the body is in; an early answer to a
        // request with a body left to come waits for it under the deadline.
        const bool body = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length") != nullptr ||
                          MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Transfer-Encoding") != nullptr;
        // A POST whose body is still coming goes back to Receiving. One refused early, say with
        // 405, goes to Draining while its body arrives. A GET without a body, or the final call,
        // stays in Handling and has no deadline.
        s.watch_after(w, !last && !req.answered, !last && req.answered && body);
        return result;
    }

    static MHD_Result dispatch(Server &s, MHD_Connection *c, Request &req, const char *methodText,
                               const char *versionText, const char *upload, size_t *uploadSize) {
        Handlers h{s, c, req};
        try {
            if (!req.seen) {
                req.seen = true;
                req.method = methodText;
                req.http11 = versionText != nullptr && std::strcmp(versionText, MHD_HTTP_VERSION_1_1) == 0;
                return first_call(s, h, req);
            }
            if (*uploadSize != 0) {
                // Setting the size to 0 tells libmicrohttpd that the whole piece was used;
                // otherwise it would offer the same bytes again. The length is saved first for
                // that reason.
                const std::size_t n = *uploadSize;
                *uploadSize = 0;
                if (req.answered || !req.body) return MHD_YES; // the rest is not wanted
                // Over the limit: dropped until the end, where the answer
                // says why; a body longer still is cut off.
                if (req.discarded != 0 || req.body->size() + n > s.limits().maxBody) {
                    req.discarded += n;
                    req.body = std::make_shared<RequestBody>(0);
                    return req.discarded > s.limits().maxBody ? MHD_NO : MHD_YES;
                }
                req.body->append(upload, n);
                return MHD_YES;
            }
            // The answer went out early, so the end of the body needs nothing more.
            if (req.answered) return MHD_YES;
            if (req.discarded != 0) throw too_large(s);
            // The body has to be completed before finish runs, since the handlers called there
            // identify it and read from it.
            if (req.body) req.body->complete();
            if (req.finish) return req.finish(c);
            return answer_error(c, req, 500, "request not handled");
        } catch (const HttpError &e) {
            // A second response cannot be queued, so closing the connection is all that is left.
            // The other two handlers below do the same.
            if (req.answered) return MHD_NO;
            std::vector<std::pair<std::string, std::string>> extra;
            if (e.status == 503) extra.emplace_back("Retry-After", "1");
            if (e.allow != nullptr) extra.emplace_back("Allow", e.allow);
            return answer_error(c, req, e.status, e.message, extra, e.extra);
        } catch (const std::bad_alloc &) {
            if (req.answered) return MHD_NO;
            return answer_error(c, req, 503, "out of memory");
        } catch (const std::exception &e) {
            if (req.answered) return MHD_NO;
            return answer_error(c, req, 500, e.what());
        }
    }

    static MHD_Result first_call(Server &s, Handlers &h, Request &req) {
        MHD_Connection *c = h.c;
        if (req.uri.size() > s.limits().maxUrl)
            throw HttpError{414, "the URL is longer than the limit of " + std::to_string(s.limits().maxUrl) +
                                     " bytes (--max-url)"};
        const std::size_t qmark = req.uri.find('?');
        // Split while still encoded: a %3F in a file name stays in the path and does not start the
        // query.
        const std::string rawPath = req.uri.substr(0, qmark);
        const std::string rawQuery = qmark == std::string::npos ? std::string() : req.uri.substr(qmark + 1);
        if (rawPath.empty() || rawPath.front() != '/') throw HttpError{400, "the path must start with '/'"};
        const char *host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Host");
        if (host == nullptr && req.http11) throw HttpError{400, "an HTTP/1.1 request needs a Host header"};
        // HEAD takes the same route as GET; libmicrohttpd sends the headers of the answer and
        // leaves out the body.
        const bool get = req.method == "GET" || req.method == "HEAD";
        const bool post = req.method == "POST";

        struct Route {
            std::string_view prefix;
            bool isPost;
        };
        static const Route kPost[] = {{"/convert", true}, {"/identify", true}, {"/info", true}, {"/doc", true}};
        for (const Route &r : kPost)
            if (rawPath == r.prefix) {
                if (!post) throw HttpError{405, "use POST with the document as the body", "POST"};
                // A bad query is refused here, before the client has sent a document that could
                // not be used. For /doc the names and values are checked later, in post_doc.
                Query q = parse_query(rawQuery);
                // Options are checked before the body is read.
                if (r.prefix == "/convert") (void)plan_conversion(q, true);
                else if (r.prefix != "/doc") (void)plan_conversion(q, false);
                // A declared length over the limit is refused before any of the body is read. With
                // chunked transfer there is no length, and one that cannot be read leaves expected
                // at 0; the count in dispatch then enforces the limit.
                const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
                uint64_t expected = 0;
                if (length != nullptr) {
                    char *end = nullptr;
                    errno = 0;
                    const unsigned long long n = std::strtoull(length, &end, 10);
                    if (errno == 0 && end != length && n > s.limits().maxBody) throw too_large(s);
                    if (errno == 0 && end != length) expected = n;
                }
                req.body = std::make_shared<RequestBody>(s.limits().memoryBody, r.prefix == "/doc", expected);
                const std::string_view route = r.prefix;
                // The reference to req is valid because the function is stored in req itself. A
                // new Handlers is built because the present one lives on the stack of dispatch.
                // The lambda moves q out, so it can run only once; route views a literal and stays
                // valid.
                req.finish = [&h2 = req, &s, route, q](MHD_Connection *conn) mutable {
                    Handlers hh{s, conn, h2};
                    if (route == "/convert") return hh.post_convert(std::move(q));
                    if (route == "/doc") return hh.post_doc(std::move(q));
                    if (route == "/identify") return hh.post_identify(std::move(q));
                    return hh.post_info(std::move(q));
                };
                // Returning without an answer lets libmicrohttpd go on and receive the body.
                return MHD_YES;
            }
        // The POST routes have been dealt with above, so from here on only GET and HEAD are
        // served. The Allow value names what the client could use instead.
        if (!get) {
            if (post) throw HttpError{405, "POST is for /convert, /identify, /info and /doc", "GET, HEAD"};
            throw HttpError{405, "method " + vw3::printable_name(req.method) + " is not served", "GET, HEAD, POST"};
        }
        if (rawPath == "/formats") {
            if (!rawQuery.empty()) throw HttpError{400, "GET /formats takes no parameters"};
            return answer_json(c, req, formats_json());
        }
        if (rawPath == "/doc/pages") return h.get_pages(parse_query(rawQuery));
        if (rawPath == "/doc/status") return h.get_status(parse_query(rawQuery));
        if (const auto rest = under(rawPath, "/list")) return h.get_list(*rest);
        if (const auto rest = under(rawPath, "/browse")) return h.get_browse(*rest);
        if (const auto rest = under(rawPath, "/file")) return h.get_file(*rest, parse_query(rawQuery));
        if (const auto rest = under(rawPath, "/facts")) return h.get_facts(*rest, parse_query(rawQuery));
        // Whatever matches no route is looked up among the built-in pages, which gives the 404 if
        // it is not there either.
        return h.get_asset(rawPath);
    }
};

// library_ is built from the member module_, as the parameter has been moved from by then. Members
// are initialised in the order of their declaration, so module_ must stay declared before
// library_.
Server::Server(vw3::Module module, std::optional<Root> root, Limits limits)
    : module_(std::move(module)), root_(std::move(root)), limits_(limits),
      library_(module_, limits.cacheDocuments, limits.indexers) {}

Server::~Server() {
    // daemon_ is null when the server was never started or has been shut down already. Otherwise
    // it is stopped here without a grace period.
    if (daemon_ != nullptr) shutdown(0);
}

bool Server::begin_conversion() {
    if (stopping_) return false;
    // Counts first and looks afterwards, so two threads cannot both take the last slot. With a
    // limit of 2 and two running, a third sees 2, takes its count back and is refused. Each true
    // returned must be matched by one end_conversion.
    if (conversions_.fetch_add(1) >= limits_.maxConversions) {
        conversions_.fetch_sub(1);
        return false;
    }
    return true;
}

void Server::end_conversion() { conversions_.fetch_sub(1); }

void Server::add(Conversion *c) {
    std::lock_guard lock(liveMutex_);
    live_.insert(c);
    // shutdown sets stopping_ before it walks live_ under the same lock. A conversion added before
    // that walk is stopped by it, and one added after it is stopped here, so none slips through.
    if (stopping_) c->stop();
}

void Server::remove(Conversion *c) {
    // The lock makes the caller wait while shutdown is going through live_, so a conversion is not
    // destroyed in the middle of its stop call.
    std::lock_guard lock(liveMutex_);
    live_.erase(c);
}

void Server::start(int listenFd, bool ipv6) {
    listenFd_ = listenFd;
    // Each connection has a thread of its own, which is why handlers may block, for instance in
    // get_status or while a conversion produces its first piece.
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_ITC |
                     MHD_USE_ERROR_LOG;
    if (ipv6) flags |= MHD_USE_IPv6;
    // The daemon takes over the socket it is given, so the port argument of 0 is not used. Handler
    // and callbacks get this as their context, so the server must not move or go away while the
    // daemon runs.
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Access::handle, this,
        MHD_OPTION_EXTERNAL_LOGGER, &on_log, nullptr,
        MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listenFd),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(limits_.maxHeader),
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(limits_.maxConnections),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits_.timeout),
        MHD_OPTION_URI_LOG_CALLBACK, &on_uri, nullptr,
        MHD_OPTION_NOTIFY_COMPLETED, &on_completed, this,
        MHD_OPTION_NOTIFY_CONNECTION, &on_connection, this,
        MHD_OPTION_END);
    if (daemon_ == nullptr) throw vw3::Error("cannot start the HTTP server");
    // Started only once the daemon runs, so the exception above leaves no thread behind.
    // Connections opened in the meantime are already in watches_ and are seen on the first pass.
    watcher_ = std::thread([this] { watch_loop(); });
}

struct Server::Watch {
    // One Watch per connection, guarded by watchMutex_. The descriptor is libmicrohttpd's: the
    // watcher may write to it and shut it down but never closes it.
    MHD_socket fd;
    std::string client;
    // Set when the connection opens and after each finished request, not when data arrives, so a
    // client that sends one byte at a time gains no time. An idle kept-alive connection falls
    // under the same deadline.
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    // Receiving and Draining are under the deadline, Handling is not. Draining means that an
    // answer is already queued, so no 408 may be written between. Expired is final until the
    // connection closes.
    enum class State { Receiving, Draining, Handling, Expired } state = State::Receiving;
};

void Server::watch_open(MHD_Connection *c, void **context) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    auto *w = new Watch{info != nullptr ? info->connect_fd : MHD_INVALID_SOCKET, client_address(c)};
    *context = w;
    std::lock_guard lock(watchMutex_);
    watches_.insert(w);
    // Wakes the watcher so that it takes the new deadline into account when it works out how long
    // to sleep.
    watchWake_.notify_one();
}

// libmicrohttpd says a connection closed before it closes its socket, so
// the watcher never touches a descriptor that may have been reused.
void Server::watch_close(void *context) {
    auto *w = static_cast<Watch *>(context);
    if (w == nullptr) return;
    // Erasing and deleting happen under the lock because watch_loop uses these pointers while it
    // holds it.
    std::lock_guard lock(watchMutex_);
    watches_.erase(w);
    delete w;
}

bool Server::watch_claim(Watch *w) {
    if (w == nullptr) return true;
    std::lock_guard lock(watchMutex_);
    if (w->state == Watch::State::Expired) return false;
    // Once in Handling, the watcher leaves the connection alone and cannot write a 408 into an
    // answer that a handler is queueing. Draining is left as it is, so its deadline keeps running.
    if (w->state == Watch::State::Receiving) w->state = Watch::State::Handling;
    return true;
}

void Server::watch_after(Watch *w, bool receiving, bool draining) {
    if (w == nullptr) return;
    std::lock_guard lock(watchMutex_);
    // The watcher may have closed a draining connection while the handler ran; that state must not
    // be overwritten.
    if (w->state == Watch::State::Expired) return;
    w->state = receiving ? Watch::State::Receiving : draining ? Watch::State::Draining : Watch::State::Handling;
}

bool Server::watch_next(Watch *w) {
    if (w == nullptr) return false;
    std::lock_guard lock(watchMutex_);
    // True tells on_completed that this request was ended by the watcher. The state then stays
    // Expired, as the socket is shut down and no further request can come.
    const bool late = w->state == Watch::State::Expired;
    if (!late) {
        w->state = Watch::State::Receiving;
        w->since = std::chrono::steady_clock::now();
        watchWake_.notify_one();
    }
    return late;
}

void Server::watch_loop() {
    const auto limit = std::chrono::seconds(limits_.requestTimeout);
    const std::string message = error_json(MHD_HTTP_REQUEST_TIMEOUT,
                                           "the request did not arrive within " +
                                               std::to_string(limits_.requestTimeout) + " s (--request-timeout)");
    // Written out by hand and sent straight to the socket, because libmicrohttpd has no request to
    // answer until the headers are in. It is the same for each connection, so it is built once.
    const std::string reply = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(message.size()) + "\r\n\r\n" + message;
    std::unique_lock lock(watchMutex_);
    while (!watchStop_) {
        const auto now = std::chrono::steady_clock::now();
        // The longest sleep needed: a connection that opens from now on cannot be due before now +
        // limit. Earlier deadlines shorten it; with a limit of 30 s, one opened 10 s ago brings
        // the sleep down to 20 s.
        auto next = now + limit;
        for (Watch *w : watches_) {
            if (w->state != Watch::State::Receiving && w->state != Watch::State::Draining) continue;
            const auto due = w->since + limit;
            if (due > now) {
                next = std::min(next, due);
                continue;
            }
            // Nothing else writes to a connection whose request is not in.
            if (w->state == Watch::State::Receiving)
                (void)::send(w->fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            // Set while the lock is held, so the next watch_claim or watch_next sees it. Shutting
            // the socket down, without closing it, makes libmicrohttpd notice the end and clean up
            // in its own thread.
            w->state = Watch::State::Expired;
            ::shutdown(w->fd, SHUT_RDWR);
            std::fprintf(stderr, "vw3serve: %s request not in within %u s (--request-timeout): closed\n",
                         w->client.c_str(), limits_.requestTimeout);
        }
        // Releases the lock while sleeping. An early or needless wake does no harm, since all
        // deadlines are worked out again on the next pass.
        watchWake_.wait_until(lock, next);
    }
}

void Server::shutdown(unsigned graceSeconds) {
    if (daemon_ == nullptr) return;
    // Stops taking new connections while the open ones go on. The listening socket is handed back
    // by this call and is then ours to close.
    const MHD_socket listening = MHD_quiesce_daemon(daemon_);
    if (listening != MHD_INVALID_SOCKET) ::close(listening);
    // Requests in flight get the grace period to finish.
    for (unsigned i = 0; i < graceSeconds * 100; ++i) {
        // Looks every 10 ms, 100 times per second of grace: 5 s allow up to 500 looks. It ends
        // early when no connection is left, and with a grace of 0 the loop is skipped.
        const union MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
        if (info == nullptr || info->num_connections == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Has to come before the walk over live_, as add relies on it. It also makes begin_conversion
    // refuse new work and breaks off the reads that facts and get_pages do in their own thread.
    stopping_ = true;
    {
        std::lock_guard lock(liveMutex_);
        for (Conversion *c : live_) c->stop();
    }
    // Waits for the connection threads, so the conversions they may be waiting for have to be
    // stopped first. The completion and close callbacks still run during this call and need the
    // watch data.
    MHD_stop_daemon(daemon_);
    // Makes a second call, such as the one from the destructor, return at once.
    daemon_ = nullptr;
    {
        std::lock_guard lock(watchMutex_);
        // Changed under the lock, so the watcher cannot miss the wake between its test of
        // watchStop_ and its sleep.
        watchStop_ = true;
        watchWake_.notify_one();
    }
    // The thread uses members of the server and must have ended before they are destroyed.
    watcher_.join();
}

} // namespace vw3serve
