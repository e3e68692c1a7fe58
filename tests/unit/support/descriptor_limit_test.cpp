#include "support/descriptor_limit.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

namespace support {
namespace {

rlimit descriptor_limit() {
    rlimit limit{};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    return limit;
}

// Sets the soft limit for one test and puts the one before back.
class DescriptorLimit : public ::testing::Test {
protected:
    ~DescriptorLimit() override { ::setrlimit(RLIMIT_NOFILE, &_before); }

    void set_soft_limit(rlim_t soft) {
        rlimit limit = _before;
        limit.rlim_cur = soft;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }

    const rlimit _before = descriptor_limit();
};

TEST_F(DescriptorLimit, SoftLimitIsRaisedTowardsTheHardOneUpToTheMostAskedFor) {
    const rlim_t hard = _before.rlim_max;
    ASSERT_GE(hard, 64u);
    struct Case {
        rlim_t soft;
        std::uint64_t most;
        rlim_t expected;
    };
    for (const Case& one : {Case{32, hard, hard}, Case{32, hard / 2, hard / 2}, Case{32, hard * 2, hard},
                            Case{hard, hard / 2, hard}, Case{48, 16, 48}}) {
        SCOPED_TRACE(testing::Message() << "soft " << one.soft << ", most " << one.most);
        set_soft_limit(one.soft);
        EXPECT_EQ(raise_descriptor_limit(one.most), one.expected);
        EXPECT_EQ(descriptor_limit().rlim_cur, one.expected);
        EXPECT_EQ(descriptor_limit().rlim_max, hard);
    }
    // The default asks for room for many controllers.
    set_soft_limit(32);
    EXPECT_EQ(raise_descriptor_limit(), std::min<rlim_t>(hard, most_descriptors));
}

}  // namespace
}  // namespace support
