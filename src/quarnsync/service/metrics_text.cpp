/*
 * Builds a metrics page by appending to one string. Text comes out in the order of the calls, so a
 * family must be declared right before its own samples; nothing here checks or sorts that. The
 * sample overloads share the name and label part and differ in how they write the value.
 */
#include "quarnsync/service/metrics_text.hpp"

#include <fmt/format.h>

#include <cmath>

namespace quarnsync {

void MetricsText::family(std::string_view name, std::string_view type, std::string_view help) {
    // HELP texts are ours: no backslash or line feed to escape.
    fmt::format_to(std::back_inserter(_text), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void MetricsText::_name_and_labels(std::string_view name, Labels labels) {
    _text += name;
    if (labels.size() == 0) return;
    _text += '{';
    bool first = true;
    for (const auto& [label, value] : labels) {
        if (!first) _text += ',';
        first = false;
        fmt::format_to(std::back_inserter(_text), "{}=\"{}\"", label, escape_label(value));
    }
    _text += '}';
}

void MetricsText::sample(std::string_view name, Labels labels, double value) {
    _name_and_labels(name, labels);
    // The exposition format spells these NaN, +Inf and -Inf, which is not how fmt writes them.
    if (std::isnan(value)) {
        _text += " NaN\n";
    } else if (std::isinf(value)) {
        _text += value > 0 ? " +Inf\n" : " -Inf\n";
    } else {
        fmt::format_to(std::back_inserter(_text), " {}\n", value);
    }
}

// Integers keep every digit here; a double would lose some above 2^53.
void MetricsText::sample(std::string_view name, Labels labels, std::uint64_t value) {
    _name_and_labels(name, labels);
    fmt::format_to(std::back_inserter(_text), " {}\n", value);
}

std::string MetricsText::escape_label(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '"': escaped += "\\\""; break;
        case '\n': escaped += "\\n"; break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

}  // namespace quarnsync
