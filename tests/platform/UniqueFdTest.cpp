// The descriptor holder: every way of letting go closes the descriptor exactly
// once, and a moved-from or released holder closes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/UniqueFd.h"

namespace torvane::testing {
namespace {

// UniqueFd is driven with real descriptors for /dev/null, and fcntl tells whether a number is
// still open. The tests keep the raw number beside the holder, because an emptied holder reports
// only -1. One test relies on the system giving out the lowest free number, so nothing else may
// open or close descriptors while it runs.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

TEST(UniqueFd, EachWayOfDroppingClosesTheDescriptor) {
    struct Case {
        const char* name;
        std::function<void(UniqueFd&)> drop;
    };
    const Case cases[] = {
        {"reset", [](UniqueFd& fd) { fd.reset(); }},
        {"assigned an empty holder", [](UniqueFd& fd) { fd = UniqueFd(); }},
        {"moved into a holder that ends", [](UniqueFd& fd) { UniqueFd taken(std::move(fd)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int raw = openNull();
        UniqueFd fd(raw);
        // The holder is still alive when drop returns, so the descriptor must be closed by the
        // drop itself and not by the holder's destructor.
        c.drop(fd);
        EXPECT_FALSE(fd);
        EXPECT_EQ(fd.get(), -1);
        EXPECT_FALSE(isOpen(raw));
    }
}

TEST(UniqueFd, DestructionClosesOnceAndAMovedFromHolderClosesNothing) {
    int raw = openNull();
    UniqueFd source(raw);
    {
        UniqueFd target(std::move(source));
        EXPECT_FALSE(source);
        EXPECT_EQ(target.get(), raw);
    }
    EXPECT_FALSE(isOpen(raw));
    // The lowest free number comes back: if the moved-from holder still closed
    // its old number, it would close this unrelated descriptor.
    int reused = openNull();
    ASSERT_EQ(reused, raw);
    source.reset();
    { UniqueFd ended(std::move(source)); }
    EXPECT_TRUE(isOpen(reused));
    ::close(reused);
}

TEST(UniqueFd, TakingAnotherDescriptorClosesTheOneHeld) {
    int first = openNull();
    int second = openNull();
    int third = openNull();
    UniqueFd target(first);
    UniqueFd source(second);
    // Move assignment must close first at once, not when target ends, and take over second without
    // closing it.
    target = std::move(source);
    EXPECT_FALSE(isOpen(first));
    EXPECT_TRUE(isOpen(second));
    EXPECT_EQ(target.get(), second);
    EXPECT_FALSE(source);
    target.reset(third);
    EXPECT_FALSE(isOpen(second));
    EXPECT_TRUE(isOpen(third));
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOverOpen) {
    int raw = openNull();
    int released;
    {
        UniqueFd fd(raw);
        // The holder ends at the next brace; after release its destructor must leave the number
        // open, and closing it becomes the test's job.
        released = fd.release();
        EXPECT_FALSE(fd);
    }
    EXPECT_EQ(released, raw);
    EXPECT_TRUE(isOpen(raw));
    ::close(raw);
}

TEST(UniqueFd, AFailedOpenMakesAnEmptyHolder) {
    // open returns -1 here, the same value an empty holder reports.
    UniqueFd fd(::open("/nonexistent/torvane", O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(fd);
    EXPECT_EQ(fd.get(), -1);
}

}  // namespace
}  // namespace torvane::testing
