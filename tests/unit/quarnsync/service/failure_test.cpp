/*
 * Checks that failure_trace writes an exception and the causes nested in it as text, one line for
 * each, and that failure_message gives the outermost message alone. The nested failures are thrown
 * and caught for real, because std::throw_with_nested takes its cause from the exception being
 * handled at that moment.
 */
#include "quarnsync/service/failure.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace quarnsync {
namespace {

std::exception_ptr nested_failure() {
    try {
        try {
            throw std::invalid_argument("bad row");
        } catch (...) {
            // Has to run inside the handler: the invalid_argument being handled becomes the cause
            // of the new runtime_error.
            std::throw_with_nested(std::runtime_error("cannot prepare Codes"));
        }
    } catch (...) {
        return std::current_exception();
    }
}

TEST(Failure, TraceNamesTypesAndNestedCauses) {
    const std::string trace = failure_trace(nested_failure());
    EXPECT_NE(trace.find("std::runtime_error"), std::string::npos) << trace;
    EXPECT_NE(trace.find("cannot prepare Codes"), std::string::npos) << trace;
    EXPECT_NE(trace.find("\nCaused by: std::invalid_argument: bad row"), std::string::npos) << trace;
}

TEST(Failure, TraceKeepsEachMessageOnItsLine) {
    std::exception_ptr failure;
    try {
        try {
            throw std::runtime_error("busy\r\nError: forged line (Version: 1.1.6)");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("sync\nfailed"));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    const std::string trace = failure_trace(failure);
    // The one newline left is the separator before "Caused by: "; the control characters inside
    // both messages come out as backslash escapes.
    EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 1) << trace;
    EXPECT_NE(trace.find(": sync\\nfailed\nCaused by: "), std::string::npos) << trace;
    EXPECT_TRUE(trace.ends_with(": busy\\r\\nError: forged line (Version: 1.1.6)")) << trace;
    EXPECT_EQ(failure_message(failure), "sync\nfailed") << "the message itself stays as it is";
}

TEST(Failure, MessageIsEmptyForFailuresWithoutOne) {
    EXPECT_EQ(failure_message(nested_failure()), "cannot prepare Codes");
    // An int has no what() to read, so the message is empty, while the trace can still name the
    // type.
    EXPECT_EQ(failure_message(std::make_exception_ptr(42)), "");
    EXPECT_EQ(failure_message(std::make_exception_ptr(std::runtime_error(""))), "");
    EXPECT_EQ(failure_trace(std::make_exception_ptr(42)), "Failure: int");
}

}  // namespace
}  // namespace quarnsync
