#include "jsonrpc/synchronous/session.hpp"

#include "jsonrpc/answer_pace.hpp"
#include "jsonrpc/errors.hpp"
#include "jsonrpc/synchronous/certificate_store.hpp"
#include "support/stop_request.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <strings.h>

namespace jsonrpc::synchronous {

namespace {

void global_init_once() {
    // Thread-safe once, before the first handle exists; never undone, as other
    // users of libcurl in the process may still need it.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) {
        throw std::runtime_error(fmt::format("cannot initialise libcurl: {}", curl_easy_strerror(result)));
    }
}

// Puts the shared store of trusted certificates into the TLS context of a connection.
CURLcode use_certificate_store(CURL*, void* context, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool is_field_safe(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Slist header_list(const Headers& headers) {
    Slist list;
    auto append = [&list](const std::string& line) {
        curl_slist* extended = curl_slist_append(list.get(), line.c_str());
        if (!extended) throw std::bad_alloc();
        (void)list.release();
        list.reset(extended);
    };
    for (const auto& [name, value] : headers) {
        if (name.empty() || name.find(':') != std::string::npos || !is_field_safe(name) ||
            !is_field_safe(value)) {
            throw std::invalid_argument(fmt::format("invalid HTTP header field {:?}", name));
        }
        // "Name;" is libcurl's way of sending a field with an empty value.
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl would otherwise wait for "100 Continue" before sending larger bodies.
    append("Expect:");
    return list;
}

// "host:port" of a URL, for failure texts.
std::string peer_of(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority()) return redact_url(url);
    std::string port = parsed->port();
    if (port.empty()) port = parsed->scheme() == "https" ? "443" : "80";
    return fmt::format("{}:{}", std::string_view(parsed->encoded_host()), port);
}

void mask(std::string& text, std::string_view secret) {
    if (secret.empty()) return;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "***");
    }
}

std::string lower_first(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

void trim(std::string_view& text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
}

}  // namespace

struct Session::Impl {
    CURL* handle = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};

    Impl() { open(); }
    ~Impl() { curl_easy_cleanup(handle); }

    void open() {
        handle = curl_easy_init();
        if (!handle) throw std::runtime_error("cannot create a libcurl handle");
    }
};

namespace {

// What an announced length may reserve ahead of the bytes that came: the
// length is only the peer's word, and a larger body grows as it arrives.
constexpr std::size_t reserve_ahead = std::size_t{1} << 20;

struct Exchange {
    HttpResponse response;
    std::uint64_t limit = 0;
    // The answer was refused for its size; `announced` when its Content-Length told.
    bool too_large = false;
    std::optional<std::uint64_t> announced;
    // The body's length as its Content-Length gives it, when it gives it.
    std::optional<std::uint64_t> expected;
    // Where the body goes instead of the response, and what it threw.
    BodySink* sink = nullptr;
    std::exception_ptr sink_failure;
    std::uint64_t body_size = 0;
    // The service's end (an interrupt, the server's quit) cut the exchange short.
    bool interrupted = false;
    // Waiting for the answer may last `timeout` at a time: an answer that
    // keeps arriving is read however long it takes, as long as no pause in it
    // is that long and it keeps the pace below. Each header line and each
    // piece of the body that arrives counts as movement, and so does sending
    // the request.
    std::chrono::steady_clock::duration timeout{};
    std::chrono::steady_clock::time_point last_movement = std::chrono::steady_clock::now();
    curl_off_t received = 0;
    curl_off_t sent = 0;
    bool timed_out = false;
    // Once it began, the answer must also keep a pace: its header lines and
    // body pieces are measured as they arrive.
    AnswerPace pace{std::chrono::seconds(30)};
    std::uint64_t answer_bytes = 0;
    bool too_slow = false;

    bool keeps_pace(std::size_t arrived) {
        answer_bytes += arrived;
        if (pace.keeps_pace(std::chrono::steady_clock::now(), answer_bytes)) return true;
        too_slow = true;
        return false;
    }

    // Called by libcurl while the exchange runs (at least once a second while
    // nothing arrives): the service's end ends the exchange there and then,
    // and so does a wait for the answer that lasted the whole time-out.
    static int on_progress(void* self, curl_off_t, curl_off_t now_received, curl_off_t, curl_off_t now_sent) {
        auto& exchange = *static_cast<Exchange*>(self);
        if (support::should_give_way()) {
            exchange.interrupted = true;
            return 1;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now_received != exchange.received || now_sent != exchange.sent) {
            exchange.received = now_received;
            exchange.sent = now_sent;
            exchange.last_movement = now;
        } else if (now - exchange.last_movement >= exchange.timeout) {
            exchange.timed_out = true;
            return 1;
        }
        return 0;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* self) {
        auto& exchange = *static_cast<Exchange*>(self);
        exchange.last_movement = std::chrono::steady_clock::now();
        if (!exchange.keeps_pace(size * count)) return 0;  // aborts the transfer
        // The body never exceeds the limit, so the room left cannot underflow.
        if (size * count > exchange.limit - exchange.body_size) {
            exchange.too_large = true;
            return 0;  // aborts the transfer
        }
        exchange.body_size += size * count;
        if (exchange.sink != nullptr) {
            try {
                exchange.sink->write(std::string_view(data, size * count));
            } catch (...) {
                exchange.sink_failure = std::current_exception();
                return 0;  // aborts the transfer
            }
            return size * count;
        }
        try {
            std::string& body = exchange.response.body;
            const std::size_t needed = body.size() + size * count;
            if (needed > body.capacity() && exchange.expected && *exchange.expected >= needed) {
                // Grown as the string would grow, but never past the announced
                // length: a large body then ends in a string of its own size.
                const std::uint64_t doubled = std::max<std::uint64_t>(needed, 2 * std::uint64_t{body.capacity()});
                body.reserve(static_cast<std::size_t>(std::min(doubled, *exchange.expected)));
            }
            body.append(data, size * count);
        } catch (...) {
            return 0;  // aborts the transfer
        }
        return size * count;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* self) {
        auto& exchange = *static_cast<Exchange*>(self);
        exchange.last_movement = std::chrono::steady_clock::now();
        if (!exchange.keeps_pace(size * count)) return 0;  // aborts the transfer
        auto& response = exchange.response;
        std::string_view line(data, size * count);
        try {
            if (line.starts_with("HTTP/")) {
                response.headers.clear();  // an interim answer such as "100 Continue" came first
                exchange.body_size = 0;
                if (exchange.sink != nullptr) {
                    try {
                        exchange.sink->begin();
                    } catch (...) {
                        exchange.sink_failure = std::current_exception();
                        return 0;
                    }
                }
                return line.size();
            }
            auto colon = line.find(':');
            if (colon == std::string_view::npos) return line.size();
            std::string_view name = line.substr(0, colon);
            std::string_view value = line.substr(colon + 1);
            trim(name);
            trim(value);
            response.headers.emplace_back(name, value);
            if (name.size() == 14 && strncasecmp(name.data(), "content-length", 14) == 0) {
                std::uint64_t length = 0;
                auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
                if (ec == std::errc()) {
                    if (length > exchange.limit) {
                        exchange.too_large = true;
                        exchange.announced = length;
                        return 0;
                    }
                    exchange.expected = length;
                    if (exchange.sink == nullptr) {
                        response.body.reserve(
                            static_cast<std::size_t>(std::min<std::uint64_t>(length, reserve_ahead)));
                    }
                }
            }
        } catch (...) {
            return 0;
        }
        return line.size();
    }
};

template <class T>
void set(CURL* handle, CURLoption option, T value) {
    CURLcode result = curl_easy_setopt(handle, option, value);
    if (result != CURLE_OK) {
        throw std::runtime_error(
            fmt::format("cannot set up the HTTP request: {}", curl_easy_strerror(result)));
    }
}

bool is_tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CLIENTCERT: return true;
        default: return false;
    }
}

}  // namespace

Session::Session() { global_init_once(); }

Session::~Session() = default;

void Session::apply_settings(const boost::json::object& options) {
    if (auto* option = options.if_contains("verify")) {
        if (option->is_string()) {
            verify = std::string(option->get_string());
        } else if (option->is_null() || (option->is_bool() && option->get_bool())) {
            verify.reset();
        } else {
            throw std::invalid_argument(
                "\"verify\" must name a file of trusted certificates or be true; "
                "certificate verification cannot be switched off");
        }
    }
    if (auto* option = options.if_contains("max_response_size")) {
        max_response_size = max_response_size_setting(*option);
    }
}

void Session::close() { _impl.reset(); }

HttpResponse Session::post(const std::string& url, std::string_view body, const Headers& request_headers,
                           double timeout, BodySink* sink) {
    // Once the service ends, no call starts: whoever waits for it goes down with the service.
    if (support::should_give_way()) throw boost::system::system_error(boost::asio::error::operation_aborted);
    if (!_impl) _impl = std::make_unique<Impl>();
    CURL* handle = _impl->handle;
    // Resets the options only; open connections and the TLS session cache stay.
    curl_easy_reset(handle);

    Headers merged = headers;
    for (const auto& [name, value] : request_headers) set_header(merged, name, value);
    Slist header_lines = header_list(merged);

    Exchange exchange;
    exchange.limit = max_response_size;
    exchange.sink = sink;
    auto timeout_ms = static_cast<long>(std::ceil(std::max(timeout, 0.001) * 1000));
    exchange.timeout = std::chrono::milliseconds(timeout_ms);
    exchange.pace = AnswerPace(exchange.timeout);
    _impl->error_buffer[0] = '\0';

    set(handle, CURLOPT_URL, url.c_str());
    set(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    set(handle, CURLOPT_NOSIGNAL, 1L);
    set(handle, CURLOPT_POST, 1L);
    set(handle, CURLOPT_POSTFIELDS, body.data());
    set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(handle, CURLOPT_HTTPHEADER, header_lines.get());
    set(handle, CURLOPT_ACCEPT_ENCODING, "");  // whatever compression libcurl can undo
    set(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // Connecting (TLS included) may take the time-out; then the exchange
    // itself is bounded by the pauses in it (on_progress), not as a whole.
    set(handle, CURLOPT_TIMEOUT_MS, 0L);
    set(handle, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    set(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    set(handle, CURLOPT_ERRORBUFFER, _impl->error_buffer);
    set(handle, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    set(handle, CURLOPT_WRITEDATA, &exchange);
    set(handle, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    set(handle, CURLOPT_HEADERDATA, &exchange);
    set(handle, CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
    set(handle, CURLOPT_XFERINFODATA, &exchange);
    set(handle, CURLOPT_NOPROGRESS, 0L);
    set(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    set(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Held until the transfer is over: its connections' contexts take their own references.
    const std::shared_ptr<X509_STORE> certificates = shared_certificate_store(verify);
    if (certificates) {
        set(handle, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        set(handle, CURLOPT_SSL_CTX_FUNCTION, &use_certificate_store);
        set(handle, CURLOPT_SSL_CTX_DATA, static_cast<void*>(certificates.get()));
    } else if (verify) {
        set(handle, CURLOPT_CAINFO, verify->c_str());
        set(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));  // that file alone
    }
    if (auth) {
        set(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        set(handle, CURLOPT_USERNAME, auth->first.c_str());
        set(handle, CURLOPT_PASSWORD, auth->second.c_str());
    }

    CURLcode result = curl_easy_perform(handle);
    // A handle that keeps no connection open (the peer closed it, or none
    // came about) goes once the outcome is read: the service keeps a session
    // per controller, and each handle holds its buffers, caches and a pair of
    // descriptors, which for a thousand controllers pass the usual limit of
    // open files. The next call takes a new one.
    struct ReleaseIdle {
        std::unique_ptr<Impl>& impl;
        ~ReleaseIdle() {
            curl_socket_t kept = CURL_SOCKET_BAD;
            const CURLcode asked = curl_easy_getinfo(impl->handle, CURLINFO_ACTIVESOCKET, &kept);
            if (asked != CURLE_OK || kept == CURL_SOCKET_BAD) impl.reset();
        }
    } release_idle{_impl};
    // The handle must not point at these after they are gone.
    curl_easy_setopt(handle, CURLOPT_PASSWORD, static_cast<const char*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));

    // The service's end ends the call as a cancellation: whoever waits for it
    // goes down with the service, and nothing reports it as a failure.
    if (exchange.interrupted) throw boost::system::system_error(boost::asio::error::operation_aborted);
    if (exchange.sink_failure) std::rethrow_exception(exchange.sink_failure);
    if (result != CURLE_OK && exchange.too_slow) throw answer_too_slow(peer_of(url), exchange.pace);
    if (result != CURLE_OK && exchange.too_large) {
        throw response_too_large(peer_of(url), max_response_size, exchange.announced);
    }
    if (result != CURLE_OK) {
        std::string detail = _impl->error_buffer[0] ? _impl->error_buffer : curl_easy_strerror(result);
        long os_errno = 0;
        curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
        // libcurl's text may quote what it was given: neither password goes out.
        if (auth) mask(detail, auth->second);
        if (const auto password = url_password(url)) mask(detail, *password);
        using Kind = TransportError::Kind;
        if (result == CURLE_OPERATION_TIMEDOUT || exchange.timed_out) {
            throw TransportError(Kind::timeout,
                                 fmt::format("no answer from {} within {:g} s", redact_url(url), timeout));
        }
        if (result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CACERT_BADFILE) {
            throw CertificateError(fmt::format("TLS failure with {}: {}", peer_of(url), detail));
        }
        if (is_tls_failure(result)) {
            throw TransportError(Kind::tls, fmt::format("TLS failure with {}: {}", peer_of(url), detail));
        }
        if (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST) {
            throw TransportError(
                Kind::connection,
                fmt::format("cannot connect to {}: {}", peer_of(url),
                            os_errno ? lower_first(std::strerror(static_cast<int>(os_errno))) : detail));
        }
        if (result == CURLE_BAD_CONTENT_ENCODING) {
            throw TransportError(Kind::decoding, fmt::format("cannot decode the response from {}: {}",
                                                             redact_url(url), detail));
        }
        if (result == CURLE_PARTIAL_FILE) {
            throw TransportError(Kind::connection,
                                 fmt::format("connection to {} closed before the whole answer arrived ({})",
                                             peer_of(url), detail));
        }
        if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL) {
            throw TransportError(Kind::connection,
                                 fmt::format("cannot use the address {}: {}", redact_url(url), detail));
        }
        throw TransportError(Kind::connection,
                             fmt::format("connection to {} failed: {}", peer_of(url), detail));
    }

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    exchange.response.status = static_cast<int>(status);
    return std::move(exchange.response);
}

}  // namespace jsonrpc::synchronous
