// The converter's renderers: the module's calls through libvw3render's
// structure layer into one of its generators.
#include "renderer.h"

#include <algorithm>

namespace vw3conv {

void append_utf8(std::string &out, char32_t cp) { vw3::append_utf8(out, cp); }

// Text beyond 7 bytes is cut off, and unused bytes stay zero. For "&quot;" size is 6 and the
// seventh byte is 0: put() copies it too, but advances only 6, so the next form overwrites it.
ShortForm literal_form(std::string_view text) {
    ShortForm f;
    f.size = static_cast<std::uint8_t>(std::min(text.size(), f.bytes.size()));
    std::memcpy(f.bytes.data(), text.data(), f.size);
    return f;
}

// A UTF-8 sequence takes at most 4 bytes, so literal_form never has to cut one here.
ShortForm utf8_form(char32_t cp) {
    std::string s;
    append_utf8(s, cp);
    return literal_form(s);
}

vw3::RenderOptions library_options(const RenderOptions &options) {
    vw3::RenderOptions o;
    // Without a table the library's own default code page stays in force.
    if (options.codePage != nullptr) o.codePage = vw3::CodePage::from_table(*options.codePage, "");
    o.wrap = options.wrap;
    o.pageBreak = options.pageBreak == PageBreak::FormFeed ? vw3::PageBreakStyle::FormFeed
                  : options.pageBreak == PageBreak::Blank  ? vw3::PageBreakStyle::Blank
                                                           : vw3::PageBreakStyle::None;
    o.showMarkup = options.showMarkup;
    o.title = options.title;
    return o;
}

namespace {

// Calls straight to a generator that takes them (the trace), else through
// the structure layer.
class LibraryRenderer final : public Renderer {
public:
    // Delegates to the constructor below, which calls the lambda before it returns, so capturing
    // the arguments by reference is enough.
    LibraryRenderer(std::string_view format, Output &out, const RenderOptions &options)
        : LibraryRenderer(library_options(options), [&](const vw3::RenderOptions &o) {
              return vw3::Registry::builtin().get(format).make(out, o);
          }) {}
    // `make` receives the stored options_, not the parameter, which has been moved from by then.
    // This relies on options_ being declared before generator_, and generator_ before calls_.
    template <typename Make>
    LibraryRenderer(vw3::RenderOptions options, Make make)
        : options_(std::move(options)), generator_(make(options_)), calls_(generator_->call_sink()) {
        // A null call sink means the generator takes document events instead of the module's
        // calls, so an EventBuilder goes in between. It is started here, with default file info,
        // before any call can be forwarded.
        if (calls_ == nullptr) {
            vw3::ReaderOptions ro;
            ro.codePage = options_.codePage;
            ro.showMarkup = options_.showMarkup;
            builder_ = std::make_unique<vw3::EventBuilder>(*generator_, ro);
            builder_->start(VwFileInfo{});
            calls_ = builder_.get();
        }
        // Must come after the choice above, when calls_ has its final value.
        forward_line_joins(calls_);
    }
    void character(std::int32_t ch) override { calls_->character(ch); }
    void characters(std::string_view bytes) override { calls_->characters(bytes); }
    void line_join() override { calls_->line_join(); }
    void markup(std::int32_t ch, std::int32_t kind) override { calls_->markup(ch, kind); }
    void special(std::int32_t code) override { calls_->special(code); }
    void attribute(std::int32_t attr, bool on) override { calls_->attribute(attr, on); }
    void alignment(std::int32_t align) override { calls_->alignment(align); }
    void indents(std::int32_t l, std::int32_t r, std::int32_t f) override { calls_->indents(l, r, f); }
    void text_bounds(std::int32_t l, std::int32_t r) override { calls_->text_bounds(l, r); }
    void paragraph_break() override { calls_->paragraph_break(); }
    void end_of_text() override { calls_->end_of_text(); }
    void section(std::int32_t s) override { calls_->section(s); }
    void variant(std::int32_t v) override { calls_->variant(v); }
    void finish() override {
        // The builder feeds the generator, so it finishes first. There is none when the generator
        // takes the calls directly.
        if (builder_) builder_->finish();
        generator_->finish();
    }

private:
    vw3::RenderOptions options_;
    std::unique_ptr<vw3::Generator> generator_;
    // Not owned: the generator's own call sink, or builder_.
    vw3::Sink *calls_;
    // Declared after generator_, so that it is destroyed before the generator it was built on.
    std::unique_ptr<vw3::EventBuilder> builder_;
};

} // namespace

std::unique_ptr<Renderer> make_format_renderer(std::string_view format, Output &out, const RenderOptions &options) {
    return std::make_unique<LibraryRenderer>(format, out, options);
}
// Takes over a finished generator, which must not be null. Of the options only codePage and
// showMarkup matter here, through the EventBuilder; the lambda ignores the rest.
std::unique_ptr<Renderer> make_event_renderer(std::unique_ptr<vw3::Generator> generator, const RenderOptions &options) {
    return std::make_unique<LibraryRenderer>(library_options(options), [&](const vw3::RenderOptions &) {
        // Moves the captured pointer out, so this works only once; the constructor calls it once.
        return std::move(generator);
    });
}
std::unique_ptr<Renderer> make_text_renderer(Output &out, const RenderOptions &options) {
    return make_format_renderer("text", out, options);
}
std::unique_ptr<Renderer> make_html_renderer(Output &out, const RenderOptions &options) {
    return make_format_renderer("html", out, options);
}
std::unique_ptr<Renderer> make_rtf_renderer(Output &out, const RenderOptions &options) {
    return make_format_renderer("rtf", out, options);
}
std::unique_ptr<Renderer> make_trace_renderer(Output &out, const RenderOptions &options) {
    return make_format_renderer("trace", out, options);
}

} // namespace vw3conv
