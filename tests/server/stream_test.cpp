// The conversion behind a streamed answer: the server's count of
// conversions at once is released by its end callback.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>

#include "stream.h"

namespace {

using vw3serve::Conversion;

// A client that has its whole answer and asks again at once must find the
// count down already: with one conversion at once it was refused 503 when
// the end showed before the callback had run. Each case ends the work its
// own way: done, failed.
TEST(ServerConversion, TheCountIsDownBeforeTheEndShows) {
    struct Case {
        const char *what;
        std::function<void(vw3::Output &)> work;
        std::string error, text;
    };
    const Case cases[] = {
        {"done", [](vw3::Output &out) { out.write("the answer"); }, "", "the answer"},
        {"failed",
         [](vw3::Output &out) {
             out.write("part");
             throw std::runtime_error("the document broke off");
         },
         "the document broke off", ""},
    };
    for (const Case &k : cases) {
        std::promise<Conversion *> made;
        std::shared_future<Conversion *> self = made.get_future().share();
        std::atomic<int> running{1};
        std::atomic<int> endShownInCallback{-1};
        Conversion c(
            [&](vw3::Output &out, const std::atomic<bool> &) {
                self.wait();
                k.work(out);
            },
            1024,
            [&] {
                // wait_for(0) answers at once whether the end shows.
                endShownInCallback = self.get()->wait_for(0) ? 1 : 0;
                running.fetch_sub(1);
            });
        made.set_value(&c);
        ASSERT_TRUE(c.wait_for(1024)) << k.what;
        EXPECT_EQ(running.load(), 0) << k.what << ": the end showed with the conversion still counted";
        EXPECT_EQ(endShownInCallback.load(), 0) << k.what;
        EXPECT_EQ(c.error(), k.error) << k.what;
        if (k.error.empty()) {
            EXPECT_EQ(c.take_all(), k.text) << k.what;
        }
    }
}

} // namespace
