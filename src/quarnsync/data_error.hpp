#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quarnsync {

// A fetched row that the pipeline cannot use: a missing or malformed field, a
// reference to a record that does not exist, a membership or parent cycle.
// The text names the model, the row's id and the field:
//   UsersGroups row '17': missing field 'label'
// A row without a usable id is named by its position instead.
class DataError : public std::runtime_error {
public:
    // `problem` completes the text after "<model> row '<row_id>': " and names the field.
    DataError(std::string_view model, std::string_view row_id, std::string_view field,
              std::string_view problem);

    static DataError missing_field(std::string_view model, std::string_view row_id,
                                   std::string_view field);

    const std::string& model() const { return _model; }
    const std::string& row_id() const { return _row_id; }
    const std::string& field() const { return _field; }

private:
    std::string _model;
    std::string _row_id;
    std::string _field;
};

}  // namespace quarnsync
