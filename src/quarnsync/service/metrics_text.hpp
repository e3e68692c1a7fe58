#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace quarnsync {

// Writes metrics in the Prometheus text exposition format (version 0.0.4):
// each family's HELP and TYPE lines, then its samples.
class MetricsText {
public:
    using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

    static constexpr std::string_view content_type = "text/plain; version=0.0.4; charset=utf-8";

    // `type` is "counter" or "gauge".
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, Labels labels, double value);
    void sample(std::string_view name, Labels labels, std::uint64_t value);
    void sample(std::string_view name, double value) { sample(name, {}, value); }
    void sample(std::string_view name, std::uint64_t value) { sample(name, {}, value); }

    const std::string& text() const { return _text; }

    // A label value with backslash, double quote and line feed escaped.
    static std::string escape_label(std::string_view value);

private:
    void _name_and_labels(std::string_view name, Labels labels);

    std::string _text;
};

}  // namespace quarnsync
