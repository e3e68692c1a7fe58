#include "jsonrpc/answer_pace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace jsonrpc {

AnswerPace::AnswerPace(Clock::duration window, std::uint64_t floor)
    : _window(std::max(window, Clock::duration(1))),
      _floor(floor),
      _share(static_cast<std::uint64_t>(
          std::ceil(static_cast<double>(floor) * std::chrono::duration<double>(_window).count()))) {}

bool AnswerPace::keeps_pace(Clock::time_point now, std::uint64_t received) {
    if (!_began) {
        if (received == 0) return true;
        // The first bytes open the first window and count for it.
        _began = true;
        _window_start = now;
        _seen = received;
        return true;
    }
    // Windows are closed only when something is observed; several may have
    // ended since, and those after the first brought nothing that was seen.
    while (now - _window_start >= _window) {
        if (_seen - _at_window_start < _share) return false;
        _at_window_start = _seen;
        _window_start += _window;
    }
    _seen = received;
    return true;
}

TransportError answer_too_slow(std::string_view peer, const AnswerPace& pace) {
    const std::string floor = pace.floor() % 1024 == 0 ? fmt::format("{} KiB/s", pace.floor() / 1024)
                                                       : fmt::format("{} bytes/s", pace.floor());
    return TransportError(TransportError::Kind::timeout,
                          fmt::format("answer from {} arrives too slowly: under {} over {:g} s", peer, floor,
                                      std::chrono::duration<double>(pace.window()).count()));
}

}  // namespace jsonrpc
