#include "quarnsync/data_error.hpp"

#include <fmt/format.h>

namespace quarnsync {

namespace {

std::string compose(std::string_view model, std::string_view row_id, std::string_view problem) {
    if (row_id.empty()) {
        return fmt::format("{}: {}", model, problem);
    }
    return fmt::format("{} row '{}': {}", model, row_id, problem);
}

}  // namespace

DataError::DataError(std::string_view model, std::string_view row_id, std::string_view field,
                     std::string_view problem)
    : std::runtime_error(compose(model, row_id, problem)),
      _model(model),
      _row_id(row_id),
      _field(field) {}

DataError DataError::missing_field(std::string_view model, std::string_view row_id,
                                   std::string_view field) {
    return DataError(model, row_id, field, fmt::format("missing field '{}'", field));
}

}  // namespace quarnsync
