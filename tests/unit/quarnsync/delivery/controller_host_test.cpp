/*
 * Checks how controller_host makes a host key from a JSON value: texts stay unchanged, null
 * differs from the empty text, and the number 5 becomes "5".
 */
#include "quarnsync/delivery/controller_host.hpp"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace {

using quarnsync::ControllerHost;

TEST(ControllerHostKey, KeepsTextsAndSeparatesNullFromEmpty) {
    EXPECT_EQ(quarnsync::controller_host("10.0.0.1:8443"), ControllerHost("10.0.0.1:8443"));
    EXPECT_EQ(quarnsync::controller_host(""), ControllerHost(""));
    EXPECT_EQ(quarnsync::controller_host(nullptr), ControllerHost());
    EXPECT_EQ(quarnsync::controller_host(5), ControllerHost("5"));
}

}  // namespace
