// The reader: a vw3::Document whose calls go through the structure layer.
#include "vw3render.hpp"

namespace vw3 {

struct Reader::Impl {
    Impl(const Module &module, Source &source, DocumentHandler &handler, const ReaderOptions &options)
        : builder(handler, options), doc(module, source, builder) {
        // Done in the body because the file info comes from doc, which exists only once both
        // members are built.
        builder.start(doc.file_info());
    }
    // Must stay declared before doc, whose constructor takes it as its handler; members are built
    // in this order.
    EventBuilder builder;
    Document doc;
    bool done = false;
};

Reader::Reader(const Module &module, Source &source, DocumentHandler &handler, const ReaderOptions &options)
    : impl_(std::make_unique<Impl>(module, source, handler, options)) {}
Reader::~Reader() = default;

bool Reader::next_chunk() {
    if (impl_->done) return false;
    if (impl_->doc.next_chunk()) return true;
    impl_->builder.finish();
    // Set after finish(), so further calls return at the top and the builder is finished once per
    // read to the end.
    impl_->done = true;
    return false;
}

void Reader::read_all() {
    while (next_chunk()) {
    }
}

bool Reader::at_end() const { return impl_->done; }

ReaderPoint Reader::mark() const {
    ReaderPoint p;
    p.module = impl_->doc.mark();
    impl_->builder.save(p);
    return p;
}

void Reader::resume(const ReaderPoint &point) {
    impl_->doc.resume(point.module);
    impl_->builder.restore(point);
    // A point may be resumed after the end was reached; without this next_chunk() would go on
    // returning false.
    impl_->done = false;
}

void Reader::set_whole_document(bool whole) {
    impl_->doc.set_chunking(whole ? Chunking::Whole : Chunking::Paragraph);
}

} // namespace vw3
