#include "quarnsync/delivery/content_digest.hpp"

#include "quarnsync/records/json_values.hpp"

#include <boost/json/array.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quarnsync {

namespace json = boost::json;

namespace {

// The canonical form written into a buffer: each value starts with a kind
// byte; lengths and counts are eight bytes; object members follow in the
// byte order of their keys. Numbers that are whole and within the range of
// the 64-bit integers are written as integers whatever their JSON kind, so
// that 1, 1.0 and 1e0 read alike; any other double by its bits (with -0.0 as
// 0, which it equals).
class CanonicalForm {
public:
    // The buffers are reused from one digest to the next: most records are
    // small, and allocating for each would cost more than hashing them.
    CanonicalForm() {
        _out.clear();
        _fields.clear();
    }

    void value(const json::value& value) {
        switch (value.kind()) {
        case json::kind::null: _out += 'n'; return;
        case json::kind::bool_: _out += value.get_bool() ? 't' : 'f'; return;
        case json::kind::int64: integer(value.get_int64()); return;
        case json::kind::uint64: unsigned_integer(value.get_uint64()); return;
        case json::kind::double_: floating(value.get_double()); return;
        case json::kind::string:
            if (const auto number = written_number_text(value)) {
                written(*number);
                return;
            }
            text('s', value.get_string());
            return;
        case json::kind::array: {
            const json::array& items = value.get_array();
            count('a', items.size());
            for (const json::value& item : items) this->value(item);
            return;
        }
        case json::kind::object: object(value.get_object()); return;
        }
    }

    void object(const json::object& object) {
        const std::size_t first = _fields.size();
        for (const json::key_value_pair& member : object) _fields.emplace_back(member.key(), &member.value());
        fields_from(first);
    }

    // A record's fields as its JSON form lists them, sorted by key.
    void record(RecordEntry entry) {
        if (const json::value* record = entry.json_record()) {
            value(*record);
            return;
        }
        const std::size_t first = _fields.size();
        entry.for_each_field(
            [&](std::string_view key, const json::value& value) { _fields.emplace_back(key, &value); });
        fields_from(first);
    }

    void text(char kind, std::string_view text) {
        count(kind, text.size());
        _out.append(text);
    }

    const std::string& bytes() const { return _out; }

private:
    using Field = std::pair<std::string_view, const json::value*>;

    // Writes the fields listed from `first` on, sorted by key, as one object;
    // nested objects list theirs behind them.
    void fields_from(std::size_t first) {
        const std::size_t end = _fields.size();
        std::sort(_fields.begin() + static_cast<std::ptrdiff_t>(first), _fields.end(),
                  [](const Field& left, const Field& right) { return left.first < right.first; });
        count('o', end - first);
        for (std::size_t index = first; index < end; ++index) {
            const Field field = _fields[index];
            text('k', field.first);
            value(*field.second);
        }
        _fields.resize(first);
    }

    void count(char kind, std::uint64_t count) {
        _out += kind;
        word(count);
    }
    void word(std::uint64_t word) {
        char bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((word >> (8 * i)) & 0xff);
        _out.append(bytes, 8);
    }
    void integer(std::int64_t number) {
        if (number >= 0) {
            unsigned_integer(static_cast<std::uint64_t>(number));
            return;
        }
        _out += '-';
        word(static_cast<std::uint64_t>(number));
    }
    void unsigned_integer(std::uint64_t number) {
        _out += '+';
        word(number);
    }
    void floating(double number) {
        // 2^63 and 2^64 as doubles: the bounds of the integer forms.
        constexpr double two_63 = 9223372036854775808.0;
        constexpr double two_64 = 18446744073709551616.0;
        if (number == std::trunc(number) && number >= -two_63 && number < two_64) {
            if (number < 0) {
                integer(static_cast<std::int64_t>(number));
            } else {
                unsigned_integer(static_cast<std::uint64_t>(number));
            }
            return;
        }
        std::uint64_t bits;
        std::memcpy(&bits, &number, sizeof bits);
        _out += 'd';
        word(bits);
    }

    // A number kept as written: as the double it reads as, or beyond the
    // range of a double by its exact decimal form.
    void written(std::string_view number) {
        const WrittenValue read = written_value(number);
        if (read.in_range) {
            floating(read.value);
            return;
        }
        text('x', read.exact);
    }

    static thread_local std::string _out;
    static thread_local std::vector<Field> _fields;
};

thread_local std::string CanonicalForm::_out;
thread_local std::vector<CanonicalForm::Field> CanonicalForm::_fields;

struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct DigestDeleter {
    void operator()(EVP_MD* digest) const { EVP_MD_free(digest); }
};

// One context per thread, reset for every digest: creating one costs more
// than hashing a small record.
EVP_MD_CTX* hashing_context() {
    thread_local std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    if (!context) throw std::runtime_error("cannot create a SHA-256 context");
    return context.get();
}

// SHA-256 as fetched once per thread: the digest that EVP_sha256() names is
// fetched again, under a lock, by every initialisation that is given it.
const EVP_MD* sha256() {
    thread_local std::unique_ptr<EVP_MD, DigestDeleter> digest(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (!digest) throw std::runtime_error("SHA-256 is not available");
    return digest.get();
}

}  // namespace

ContentDigest ContentDigest::of_bytes(std::string_view bytes) {
    unsigned char out[32];
    unsigned int length = 0;
    EVP_MD_CTX* context = hashing_context();
    if (EVP_DigestInit_ex(context, sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context, out, &length) != 1 || length != sizeof out) {
        throw std::runtime_error("SHA-256 failed");
    }
    ContentDigest digest;
    std::memcpy(digest._lanes.data(), out, sizeof out);
    return digest;
}

ContentDigest ContentDigest::of(const json::value& value) {
    CanonicalForm form;
    form.value(value);
    return of_bytes(form.bytes());
}

ContentDigest ContentDigest::of(const json::object& object) {
    CanonicalForm form;
    form.object(object);
    return of_bytes(form.bytes());
}

ContentDigest ContentDigest::of_entry(RecordEntry entry) {
    CanonicalForm form;
    form.text('k', entry.key());
    form.record(entry);
    return of_bytes(form.bytes());
}

ContentDigest ContentDigest::of_set(std::vector<ContentDigest> digests) {
    std::sort(digests.begin(), digests.end());
    std::string bytes;
    bytes.reserve(1 + digests.size() * sizeof(_lanes));
    bytes += 'S';
    for (const ContentDigest& digest : digests) bytes.append(digest.bytes());
    return of_bytes(bytes);
}

std::string_view ContentDigest::bytes() const {
    return {reinterpret_cast<const char*>(_lanes.data()), sizeof _lanes};
}

std::string ContentDigest::hex() const {
    std::string out;
    for (const char byte : bytes()) out += fmt::format("{:02x}", static_cast<unsigned char>(byte));
    return out;
}

}  // namespace quarnsync
