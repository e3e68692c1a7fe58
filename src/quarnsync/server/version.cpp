#include "quarnsync/server/version.hpp"

#include <algorithm>
#include <array>

namespace quarnsync {

namespace {

bool is_blank(char c) {
    // The blanks a version may be surrounded with: ASCII white space and the
    // information separators that count as white space too.
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_alnum(char c) {
    const char l = lower(c);
    return is_digit(c) || (l >= 'a' && l <= 'z');
}

bool is_separator(char c) { return c == '.' || c == '-' || c == '_'; }

std::string strip_zeros(std::string_view digits) {
    const auto first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

int compare_numbers(const std::string& left, const std::string& right) {
    if (left.size() != right.size()) {
        return left.size() < right.size() ? -1 : 1;
    }
    return left.compare(right) < 0 ? -1 : (left == right ? 0 : 1);
}

template <typename T>
int sign(T ordering) {
    return ordering < 0 ? -1 : (ordering > 0 ? 1 : 0);
}

// A hand scanner over the version grammar; each step consumes what it
// matches and nothing when it does not match. The choices follow the
// standard's reference pattern: every optional part is taken greedily, which
// yields the same reading as the pattern's backtracking, since nothing a part
// could give back would let a later part match.
class Cursor {
public:
    explicit Cursor(std::string_view text) : _text(text) {}

    std::size_t position() const { return _at; }
    void rewind(std::size_t position) { _at = position; }
    bool at_end() const { return _at == _text.size(); }
    char peek(std::size_t ahead = 0) const { return _at + ahead < _text.size() ? _text[_at + ahead] : '\0'; }

    void skip_blanks() {
        while (!at_end() && is_blank(_text[_at])) ++_at;
    }

    bool digits(std::string& number) {
        const auto start = _at;
        while (!at_end() && is_digit(_text[_at])) ++_at;
        if (_at == start) return false;
        number = strip_zeros(_text.substr(start, _at - start));
        return true;
    }

    bool separator() {
        if (!at_end() && is_separator(_text[_at])) {
            ++_at;
            return true;
        }
        return false;
    }

    bool character(char wanted) {
        if (!at_end() && lower(_text[_at]) == wanted) {
            ++_at;
            return true;
        }
        return false;
    }

    // The first of `words` that follows, in the given order, ignoring case.
    template <std::size_t N>
    std::optional<std::string_view> word(const std::array<std::string_view, N>& words) {
        for (const auto candidate : words) {
            if (_text.size() - _at >= candidate.size() &&
                std::equal(candidate.begin(), candidate.end(), _text.begin() + static_cast<std::ptrdiff_t>(_at),
                           [](char w, char c) { return w == lower(c); })) {
                _at += candidate.size();
                return candidate;
            }
        }
        return std::nullopt;
    }

    std::string local_segment() {
        const auto start = _at;
        while (!at_end() && is_alnum(_text[_at])) ++_at;
        std::string segment(_text.substr(start, _at - start));
        std::transform(segment.begin(), segment.end(), segment.begin(), lower);
        return segment;
    }

private:
    std::string_view _text;
    std::size_t _at = 0;
};

// sep? label sep? number?, the shape of the pre-, post- and dev-release parts.
template <std::size_t N>
std::optional<std::string_view> labelled_part(Cursor& cursor, const std::array<std::string_view, N>& labels,
                                              std::string& number) {
    const auto start = cursor.position();
    cursor.separator();
    const auto label = cursor.word(labels);
    if (!label) {
        cursor.rewind(start);
        return std::nullopt;
    }
    cursor.separator();
    if (!cursor.digits(number)) {
        number = "0";
    }
    return label;
}

constexpr std::array<std::string_view, 8> pre_labels{"alpha", "a", "beta", "b", "preview", "pre", "c", "rc"};
constexpr std::array<std::string_view, 3> post_labels{"post", "rev", "r"};
constexpr std::array<std::string_view, 1> dev_labels{"dev"};

std::string normal_pre_label(std::string_view label) {
    if (label == "alpha" || label == "a") return "a";
    if (label == "beta" || label == "b") return "b";
    return "rc";  // c, rc, pre, preview
}

std::string_view leading_candidate(std::string_view text) {
    // Blanks never occur inside a version, and a version holds only these
    // characters, so every valid leading part of `text` is blanks, then a
    // leading part of this run, then possibly blanks.
    std::size_t start = 0;
    while (start < text.size() && is_blank(text[start])) ++start;
    std::size_t end = start;
    while (end < text.size() && (is_alnum(text[end]) || is_separator(text[end]) || text[end] == '!' ||
                                 text[end] == '+')) {
        ++end;
    }
    return text.substr(start, end - start);
}

}  // namespace

InvalidVersion::InvalidVersion(std::string_view text)
    : std::invalid_argument("Invalid version: '" + std::string(text) + "'") {}

std::optional<Version> Version::_scan(std::string_view text) {
    Cursor cursor(text);
    Version version;
    cursor.skip_blanks();
    cursor.character('v');

    std::string number;
    const auto release_start = cursor.position();
    if (cursor.digits(number) && cursor.character('!')) {
        version._epoch = number;
    } else {
        cursor.rewind(release_start);
    }

    if (!cursor.digits(number)) {
        return std::nullopt;
    }
    version._release.push_back(number);
    while (cursor.peek() == '.' && is_digit(cursor.peek(1))) {
        cursor.separator();
        cursor.digits(number);
        version._release.push_back(number);
    }

    if (const auto label = labelled_part(cursor, pre_labels, number)) {
        version._pre = PreRelease{normal_pre_label(*label), number};
    }

    // An implicit post-release is a hyphen and a number: 1.0-1.
    if (cursor.peek() == '-' && is_digit(cursor.peek(1))) {
        cursor.separator();
        cursor.digits(number);
        version._post = number;
    } else if (labelled_part(cursor, post_labels, number)) {
        version._post = number;
    }

    if (labelled_part(cursor, dev_labels, number)) {
        version._dev = number;
    }

    if (cursor.character('+')) {
        if (!is_alnum(cursor.peek())) {
            return std::nullopt;
        }
        version._local.push_back(cursor.local_segment());
        while (is_separator(cursor.peek()) && is_alnum(cursor.peek(1))) {
            cursor.separator();
            version._local.push_back(cursor.local_segment());
        }
        for (auto& segment : version._local) {
            if (std::all_of(segment.begin(), segment.end(), is_digit)) {
                segment = strip_zeros(segment);
            }
        }
    }

    cursor.skip_blanks();
    if (!cursor.at_end()) {
        return std::nullopt;
    }
    return version;
}

Version::Version(std::string_view text) {
    auto parsed = _scan(text);
    if (!parsed) {
        throw InvalidVersion(text);
    }
    *this = std::move(*parsed);
}

std::optional<Version> Version::parse(std::string_view text) { return _scan(text); }

std::string Version::str() const {
    std::string text;
    if (_epoch != "0") {
        text += _epoch + "!";
    }
    for (std::size_t i = 0; i < _release.size(); ++i) {
        if (i > 0) text += '.';
        text += _release[i];
    }
    if (_pre) {
        text += _pre->label + _pre->number;
    }
    if (_post) {
        text += ".post" + *_post;
    }
    if (_dev) {
        text += ".dev" + *_dev;
    }
    for (std::size_t i = 0; i < _local.size(); ++i) {
        text += i == 0 ? '+' : '.';
        text += _local[i];
    }
    return text;
}

namespace {

// Where a missing part sorts: below or above every present value.
enum class Missing { lowest, highest };

int compare_optional_numbers(const std::optional<std::string>& left, const std::optional<std::string>& right,
                             Missing missing) {
    if (left && right) return compare_numbers(*left, *right);
    if (!left && !right) return 0;
    const int absent_side = missing == Missing::lowest ? -1 : 1;
    return left ? -absent_side : absent_side;
}

std::size_t significant_length(const std::vector<std::string>& release) {
    std::size_t length = release.size();
    while (length > 0 && release[length - 1] == "0") --length;
    return length;
}

bool is_number(const std::string& segment) { return std::all_of(segment.begin(), segment.end(), is_digit); }

int compare_local_segments(const std::string& left, const std::string& right) {
    const bool left_number = is_number(left);
    const bool right_number = is_number(right);
    if (left_number && right_number) return compare_numbers(left, right);
    if (left_number != right_number) return left_number ? 1 : -1;  // numbers above words
    return sign(left.compare(right));
}

}  // namespace

std::strong_ordering operator<=>(const Version& left, const Version& right) {
    const auto to_ordering = [](int result) {
        return result < 0 ? std::strong_ordering::less
                          : (result > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
    };

    if (const int epoch = compare_numbers(left._epoch, right._epoch)) return to_ordering(epoch);

    // Trailing zeros do not count: 1.0 equals 1.0.0.
    const auto left_length = significant_length(left._release);
    const auto right_length = significant_length(right._release);
    for (std::size_t i = 0; i < std::min(left_length, right_length); ++i) {
        if (const int part = compare_numbers(left._release[i], right._release[i])) return to_ordering(part);
    }
    if (left_length != right_length) return to_ordering(left_length < right_length ? -1 : 1);

    // A bare dev-release comes before every pre-release of its release; a
    // version without pre-release comes after them.
    const auto pre_rank = [](const Version& version) {
        if (version._pre) return 1;
        return !version._post && version._dev ? 0 : 2;
    };
    const int left_rank = pre_rank(left);
    const int right_rank = pre_rank(right);
    if (left_rank != right_rank) return to_ordering(left_rank < right_rank ? -1 : 1);
    if (left._pre && right._pre) {
        if (const int label = sign(left._pre->label.compare(right._pre->label))) return to_ordering(label);
        if (const int number = compare_numbers(left._pre->number, right._pre->number)) return to_ordering(number);
    }

    if (const int post = compare_optional_numbers(left._post, right._post, Missing::lowest)) return to_ordering(post);
    if (const int dev = compare_optional_numbers(left._dev, right._dev, Missing::highest)) return to_ordering(dev);

    // Without a local part a version sorts before its local versions; segment
    // lists compare element by element, a shorter list first when it is a prefix.
    for (std::size_t i = 0; i < std::min(left._local.size(), right._local.size()); ++i) {
        if (const int segment = compare_local_segments(left._local[i], right._local[i])) return to_ordering(segment);
    }
    return to_ordering(left._local.size() < right._local.size() ? -1 : (left._local.size() > right._local.size()));
}

Version parse_version(std::string_view version) {
    // The naive rule drops one character at a time from the end until a valid
    // version remains; only leading parts of the candidate run can be valid,
    // so the search is confined to it.
    const auto candidate = leading_candidate(version);
    for (auto length = candidate.size(); length > 0; --length) {
        if (auto parsed = Version::parse(candidate.substr(0, length))) {
            return std::move(*parsed);
        }
    }
    throw InvalidVersion(version);
}

}  // namespace quarnsync
