// Shared by the C++ API tests: a sink that records every output call as
// text, and one pass over a document with a resume point per chunk.
#ifndef VW3_TESTS_CPP_API_RECORDING_H
#define VW3_TESTS_CPP_API_RECORDING_H

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vw3filter.hpp"

namespace vw3apitest {

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::string sample(const std::string &name) { return std::string(VW3_SAMPLES_DIR) + "/" + name; }

// Every output call as one word list, e.g. "attr 2 on", "indents 720 2880 1440".
class Recording : public vw3::Sink {
public:
    std::vector<std::string> calls;

    void character(int32_t ch) override { add("char " + std::to_string(ch)); }
    void markup(int32_t ch, vw3::CharKind kind) override {
        add("markup " + std::to_string(ch) + " " + std::to_string(vw3::to_code(kind)));
    }
    void special(vw3::Special code) override { add("special " + std::to_string(vw3::to_code(code))); }
    void attribute(vw3::Attribute attr, bool on) override {
        add("attr " + std::to_string(vw3::to_code(attr)) + (on ? " on" : " off"));
    }
    void alignment(vw3::Align align) override { add("align " + std::to_string(vw3::to_code(align))); }
    void indents(int32_t left, int32_t right, int32_t firstLine) override {
        add("indents " + std::to_string(left) + " " + std::to_string(right) + " " + std::to_string(firstLine));
    }
    void text_bounds(int32_t left, int32_t right) override {
        add("bounds " + std::to_string(left) + " " + std::to_string(right));
    }
    void paragraph_break() override { add("para"); }
    void end_of_text() override { add("end"); }
    void section(int32_t section) override { add("section " + std::to_string(section)); }
    void variant(int32_t variant) override { add("variant " + std::to_string(variant)); }

protected:
    virtual void add(std::string call) { calls.push_back(std::move(call)); }
};

// One pass over a document as a viewer makes it: the calls made while
// opening, the calls of every chunk, and a resume point before the first
// chunk and after each one (marks[k] is where chunk k starts).
struct Pass {
    std::vector<std::string> open;
    std::vector<std::vector<std::string>> chunks;
    std::vector<vw3::ResumePoint> marks;
};

inline Pass index_pass(vw3::Document &doc, Recording &sink) {
    Pass run;
    run.open = std::exchange(sink.calls, {});
    run.marks.push_back(doc.mark());
    bool more = true;
    while (more) {
        more = doc.next_chunk();
        run.chunks.push_back(std::exchange(sink.calls, {}));
        run.marks.push_back(doc.mark());
        if (run.chunks.size() > 10000) throw std::runtime_error("no end of text");
    }
    return run;
}

inline Pass convert(const vw3::Module &module, vw3::Source &source) {
    Recording sink;
    vw3::Document doc(module, source, sink);
    return index_pass(doc, sink);
}

} // namespace vw3apitest

#endif
