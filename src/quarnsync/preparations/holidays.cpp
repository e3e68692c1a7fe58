/*
 * Selects the holidays of the default calendar and rewrites their dates. The default's id leads to
 * a calendar row, that row's label names a field, and a holiday is kept when its own field of that
 * name is set. The dates are rewritten last, on copies of the kept rows, so the fetched rows stay
 * as they are.
 */
#include "quarnsync/preparations/holidays.hpp"

#include "quarnsync/codes.hpp"
#include "quarnsync/data_error.hpp"
#include "quarnsync/preparations/date_time.hpp"
#include "quarnsync/records/json_values.hpp"
#include "quarnsync/service/log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace quarnsync {

namespace json = boost::json;

namespace {

const std::string_view holidays_model = wire_name(Models::holidays);
const std::string_view calendars_model = wire_name(Models::holiday_calendars);

// The first calendar whose id equals the default's text form; rows after it are not examined.
const Row* find_default_calendar(const json::value& default_holiday_calendar, const RowTable& holiday_calendars) {
    // A default that is not an identifier ends the search before a row is read, and the caller
    // treats it like an id that no calendar has.
    const IdText wanted(default_holiday_calendar);
    if (!wanted.is_identifier()) {
        return nullptr;
    }
    for (std::size_t index = 0; index < holiday_calendars.size(); ++index) {
        const Row& calendar = row_at(holiday_calendars, index, calendars_model);
        const IdText id(required_field(calendar, "id", calendars_model));
        if (id.is_identifier() && id.text() == wanted.text()) {
            return &calendar;
        }
    }
    return nullptr;
}

void normalise_date(json::object& holiday, std::string_view field, std::chrono::microseconds delta) {
    const json::value& date = required_field(holiday, field, holidays_model);
    const auto* text = date.if_string();
    std::string normalised;
    try {
        if (text == nullptr) {
            // Thrown inside the try, so that a value that is no text and a text that fix_date
            // rejects both leave as a DataError naming the row and the field.
            throw std::invalid_argument(fmt::format("not a date-time text: {}", json_text(date)));
        }
        normalised = fix_date(*text, delta);
    } catch (const std::invalid_argument& failure) {
        throw DataError(holidays_model, row_id_of(holiday), field,
                        fmt::format("field '{}': {}", field, failure.what()));
    }
    // The new text is held apart until here, because `date` and `text` point into the value this
    // replaces.
    holiday.insert_or_assign(field, std::move(normalised));
}

}  // namespace

RecordMap prepare_holidays(const RowTable& holidays, const json::value& default_holiday_calendar,
                           const RowTable& holiday_calendars) {
    log::debug("prepare_holidays");
    const Row* calendar = find_default_calendar(default_holiday_calendar, holiday_calendars);
    if (calendar == nullptr) {
        if (!holidays.empty()) {
            const Row& first = row_at(holidays, 0, holidays_model);
            throw DataError(holidays_model, row_id_of(first), "",
                            fmt::format("there are holidays, but no default holiday calendar (configured: {})",
                                        json_text(default_holiday_calendar)));
        }
        return {};
    }
    const json::value& label = required_field(*calendar, "label", calendars_model);
    const auto* calendar_field = label.if_string();
    if (calendar_field == nullptr) {
        throw DataError(calendars_model, row_id_of(*calendar), "label",
                        fmt::format("field 'label' is not a text: {}", json_text(label)));
    }

    RecordMap selected;
    for (std::size_t index = 0; index < holidays.size(); ++index) {
        const Row& holiday = row_at(holidays, index, holidays_model);
        if (is_set(required_field(holiday, *calendar_field, holidays_model))) {
            // A later selected holiday replaces an earlier one with the same id.
            selected.insert_or_assign(required_id(holiday, "id", holidays_model), holiday.to_object());
        }
    }
    // Dates are parsed only after the selection, so a malformed date in a holiday that was not
    // selected, or was replaced, cannot fail the preparation.
    for (auto& entry : selected) {
        json::object& holiday = entry.value().get_object();
        normalise_date(holiday, "startDate", {});
        // The second is passed on as -1,000,000 microseconds: an end at 00:00:00 on 2 May becomes
        // 23:59:59 on 1 May.
        normalise_date(holiday, "endDate", std::chrono::seconds(-1));
    }
    return selected;
}

}  // namespace quarnsync
