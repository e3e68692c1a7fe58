/*
 * Turns a captured exception into text: its message alone, or a trace of it and the failures
 * nested in it. Both entry points rethrow the pointer to learn what it holds; the trace recurses
 * into nested exceptions while appending to one string.
 */
#include "quarnsync/service/failure.hpp"

#include "support/control_characters.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace quarnsync {

namespace {

std::string type_name(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle hands back a malloc'ed buffer, hence std::free as the deleter. Where it
    // fails, the mangled name is used.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? demangled.get() : type.name();
}

void append_trace(std::string& trace, const std::exception_ptr& failure, int depth) {
    trace += depth == 0 ? "Failure: " : "\nCaused by: ";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& known) {
        trace += type_name(typeid(known));
        if (*known.what() != '\0') {
            trace += ": ";
            trace += support::escape_control_characters(known.what());
        }
        // Rethrowing a null pointer is undefined, so a nested_exception that captured nothing ends
        // the chain here.
        if (const auto* nested = dynamic_cast<const std::nested_exception*>(&known);
            nested != nullptr && nested->nested_ptr()) {
            append_trace(trace, nested->nested_ptr(), depth + 1);
        }
    } catch (...) {
        // A thrown int, for example, has no what(), so its type name alone stands for it.
        const std::type_info* type = abi::__cxa_current_exception_type();
        trace += type != nullptr ? type_name(*type) : "unknown failure";
    }
}

}  // namespace

std::string failure_message(const std::exception_ptr& failure) {
    if (!failure) return {};
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& known) {
        return known.what();
    } catch (...) {
        return {};
    }
}

std::string failure_trace(const std::exception_ptr& failure) {
    if (!failure) return {};
    std::string trace;
    append_trace(trace, failure, 0);
    return trace;
}

}  // namespace quarnsync
