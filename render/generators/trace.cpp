// The event trace: JSON Lines, one object per output call of the module,
//   {"call":"SOEmitChar","args":[72],"char":"H"}
// "call" is the output routine, "args" its arguments as the host receives
// them (the constant second argument of SOEmitSpecial and SOEmitBreak is
// not repeated). Character calls add "char", the character in the
// document's code page, so a trace can be read without a table.
#include <array>
#include <cstdio>
#include <string>

#include "generators.h"

namespace vw3::generators {
namespace {

class TraceGenerator final : public Generator, private Sink {
public:
    TraceGenerator(Output &out, const RenderOptions &options) : out_(out), codePage_(options.codePage) {
        for (int32_t ch = 0; ch < 256; ++ch) {
            with_char("SOEmitChar", ch, {ch});
            charLines_[static_cast<size_t>(ch)] = line_;
        }
    }

    // Text characters are most of a trace: their lines are made once.
    void character(int32_t ch) override {
        if (ch >= 0 && ch <= 255) {
            out_.write(charLines_[static_cast<size_t>(ch)]);
            return;
        }
        with_char("SOEmitChar", ch, {ch});
        out_.write(line_);
    }
    void markup(int32_t ch, CharKind kind) override {
        with_char("SOEmitCharKind", ch, {ch, to_code(kind)});
        out_.write(line_);
    }
    void special(Special code) override { call("SOEmitSpecial", {to_code(code)}); }
    void attribute(Attribute attr, bool on) override {
        call("SOSetAttr", {to_code(attr), on ? VW_ATTR_ON : VW_ATTR_OFF});
    }
    void alignment(Align align) override { call("SOSetAlign", {to_code(align)}); }
    void indents(int32_t left, int32_t right, int32_t firstLine) override {
        call("SOSetIndents", {left, right, firstLine});
    }
    void text_bounds(int32_t left, int32_t right) override { call("SOSetTextBounds", {left, right}); }
    void paragraph_break() override { call("SOEmitBreak", {VW_BREAK_PARAGRAPH}); }
    void end_of_text() override { call("SOEmitBreak", {VW_BREAK_END}); }
    void section(int32_t section) override { call("SOSetSection", {section}); }
    void variant(int32_t variant) override { call("SOSelectVariant", {variant}); }
    Sink *call_sink() override { return this; }

private:
    void begin(const char *name, std::initializer_list<int32_t> args) {
        line_.assign("{\"call\":\"");
        line_ += name;
        line_ += "\",\"args\":[";
        bool first = true;
        for (int32_t a : args) {
            if (!first) line_.push_back(',');
            first = false;
            line_ += std::to_string(a);
        }
        line_.push_back(']');
    }
    void call(const char *name, std::initializer_list<int32_t> args) {
        begin(name, args);
        line_ += "}\n";
        out_.write(line_);
    }
    // Makes the line in line_ without writing it.
    void with_char(const char *name, int32_t ch, std::initializer_list<int32_t> args) {
        begin(name, args);
        if (ch >= 0 && ch <= 255) {
            std::string utf8;
            append_utf8(utf8, codePage_[static_cast<uint8_t>(ch)]);
            line_ += ",\"char\":";
            append_json_string(line_, utf8);
        }
        line_ += "}\n";
    }

    Output &out_;
    CodePage codePage_;
    std::string line_;
    std::array<std::string, 256> charLines_; // the SOEmitChar line of each byte
};

} // namespace

std::unique_ptr<Generator> make_trace(Output &out, const RenderOptions &options) {
    return std::make_unique<TraceGenerator>(out, options);
}

} // namespace vw3::generators
