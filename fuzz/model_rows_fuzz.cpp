// Model rows through every preparation and the assembly. The input is one
// JSON object: the getModel result of each model under its wire name
// ("AccessPoints", "Rights", ...), the function mapping under
// "AccessPointFunction" and the default holiday calendar under "Regional/Holiday
// Calendar"; a missing model has no rows. Each preparation runs on its own; a
// DataError is the expected outcome for bad rows. When all succeed, every
// dataset must read the same as text and as JSON, entry by entry.
#include "jsonrpc/client_base.hpp"
#include "quarnsync/assembly/assembly.hpp"
#include "quarnsync/codes.hpp"
#include "quarnsync/delivery/change_detection.hpp"
#include "quarnsync/preparations/preparations.hpp"
#include "quarnsync/records/json_values.hpp"
#include "quarnsync/records/row_table.hpp"
#include "quarnsync/server/model_reader.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

namespace json = boost::json;
using quarnsync::Models;

// The result of `prepare()`, or none after a DataError.
template <class Prepare>
auto attempt(Prepare prepare) -> std::optional<decltype(prepare())> {
    try {
        return prepare();
    } catch (const quarnsync::DataError&) {
        return std::nullopt;
    }
}

template <class T>
std::shared_ptr<const T> share(std::optional<T>& prepared) {
    if (!prepared) return nullptr;
    return std::make_shared<const T>(std::move(*prepared));
}

class Site {
public:
    explicit Site(json::object document) : _document(std::move(document)) {}

    const json::value& result(std::string_view name, const json::value& otherwise) const {
        const json::value* given = _document.if_contains(name);
        return given != nullptr ? *given : otherwise;
    }
    // The rows of a model as the model stream keeps them: a DataError for
    // anything but a list of records.
    const quarnsync::RowTable& rows(Models model) const {
        static const json::value none = json::array();
        const std::string_view name = quarnsync::wire_name(model);
        if (const auto found = _tables.find(name); found != _tables.end()) return *found->second;
        const json::array& parsed = quarnsync::as_rows(result(name, none), name);
        // Read as the model reader reads an answer: numbers keep their text.
        // An array whose text is no JSON (NaN from 0e400) is taken as parsed.
        boost::system::error_code ec;
        quarnsync::ModelAnswer read = quarnsync::read_model_answer(
            R"({"result":)" + json::serialize(parsed) + "}", jsonrpc::JsonRpcClientBase::response_parse_options(), ec);
        if (ec || read.rows == nullptr) {
            return *_tables.emplace(name, std::make_shared<const quarnsync::RowTable>(parsed)).first->second;
        }
        return *_tables.emplace(name, std::move(read.rows)).first->second;
    }

private:
    json::object _document;
    mutable std::map<std::string, std::shared_ptr<const quarnsync::RowTable>, std::less<>> _tables;
};

void check_dataset(const quarnsync::ControllerDataset& dataset) {
    const json::object as_json = dataset.to_json();
    std::string text;
    dataset.append_json(text);
    if (text != quarnsync::json_text(as_json)) std::abort();
    // Every entry, a view of its row, reads as its JSON: equal content, one digest.
    for (std::size_t index = 0; index < quarnsync::ControllerDataset::MEMBERS.size(); ++index) {
        const json::object& records = as_json.at(quarnsync::ControllerDataset::MEMBERS[index]).as_object();
        const auto entries = dataset.member(index);
        if (entries.size() != records.size()) std::abort();
        for (const quarnsync::RecordEntry entry : entries) {
            const auto found = records.find(entry.key());
            if (found == records.end()) std::abort();
            const quarnsync::RecordEntry as_written(&*found);
            if (!content_equal(entry, as_written)) std::abort();
            if (quarnsync::ContentDigest::of_entry(entry) != quarnsync::ContentDigest::of_entry(as_written)) {
                std::abort();
            }
        }
    }
}

void check_users_groups(const quarnsync::UsersGroups& users_groups) {
    const json::object as_json = users_groups.to_json();
    if (as_json.at("users").as_object().size() != users_groups.users().size()) std::abort();
    if (as_json.at("groups").as_object().size() != users_groups.groups().size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    boost::system::error_code ec;
    json::value document = json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
    if (ec || !document.is_object()) return 0;
    // Outlives everything below: the prepared records are views of its rows.
    const Site site(std::move(document.get_object()));

    auto accesspoints = attempt([&] {
        static const json::value no_functions = json::object();
        const json::value& functions = site.result("AccessPointFunction", no_functions);
        return quarnsync::prepare_accesspoints(site.rows(Models::accesspoints),
                                               quarnsync::as_mapping(functions, "AccessPointFunction"));
    });
    auto authpoints = attempt([&] { return quarnsync::prepare_authpoints(site.rows(Models::authpoints)); });
    auto accesspoint_authpoints =
        attempt([&] { return quarnsync::prepare_accesspoint_authpoints(site.rows(Models::authpoints)); });
    auto users_groups = attempt([&] {
        return quarnsync::prepare_users_groups(site.rows(Models::users_groups),
                                               site.rows(Models::user_group_relations));
    });
    if (users_groups) check_users_groups(*users_groups);
    auto user_codes = attempt([&] { return quarnsync::prepare_user_codes(site.rows(Models::codes)); });
    auto user_media = attempt([&] { return quarnsync::prepare_user_media(site.rows(Models::media)); });
    auto timeslots = attempt([&] { return quarnsync::prepare_timeslots(site.rows(Models::time_slots)); });
    std::optional<quarnsync::RecordMap> time_profiles;
    if (timeslots) {
        time_profiles =
            attempt([&] { return quarnsync::prepare_timeprofiles(site.rows(Models::time_profiles), *timeslots); });
    }
    auto holidays = attempt([&] {
        return quarnsync::prepare_holidays(site.rows(Models::holidays),
                                           site.result("Regional/Holiday Calendar", nullptr),
                                           site.rows(Models::holiday_calendars));
    });
    auto property_types = attempt([&] {
        return quarnsync::prepare_property_types(site.rows(Models::properties),
                                                 site.rows(Models::property_value_specs));
    });
    const auto property_data = [&](Models model) {
        return attempt([&] { return quarnsync::prepare_property_data(site.rows(model), quarnsync::wire_name(model)); });
    };
    auto user_group_property_data = property_data(Models::user_property_data);
    auto accesspoint_properties = property_data(Models::accesspoint_property_data);
    auto authpoint_properties = property_data(Models::authpoint_property_data);

    const quarnsync::SharedUsersGroups shared_users_groups = share(users_groups);
    const quarnsync::Records shared_authpoints = share(authpoints);
    std::optional<quarnsync::AccesspointRights> accesspoint_rights;
    if (shared_users_groups && shared_authpoints) {
        accesspoint_rights = attempt([&] {
            quarnsync::PreparedRights rights =
                quarnsync::prepare_rights(site.rows(Models::rights), shared_authpoints, shared_users_groups);
            const json::object as_json = rights.to_json();
            if (as_json.size() != rights.size()) std::abort();
            return quarnsync::prepare_accesspoint_rights(std::move(rights));
        });
    }
    std::optional<json::object> user_group_properties;
    if (user_group_property_data && shared_users_groups) {
        user_group_properties = attempt([&] {
            return quarnsync::prepare_user_group_properties(*user_group_property_data, *shared_users_groups);
        });
    }

    if (!accesspoints || !accesspoint_authpoints || !accesspoint_rights || !time_profiles || !holidays ||
        !user_codes || !user_media || !property_types || !user_group_properties || !accesspoint_properties ||
        !authpoint_properties) {
        return 0;
    }
    auto properties = attempt([&] {
        return quarnsync::combine_properties(*property_types, *user_group_properties, *accesspoint_properties,
                                             *authpoint_properties);
    });
    if (!properties) return 0;
    auto table = attempt([&] {
        return quarnsync::combine_controllers(share(accesspoints), share(accesspoint_authpoints),
                                              share(accesspoint_rights), share(time_profiles), share(holidays),
                                              shared_users_groups, share(user_codes), share(user_media),
                                              share(properties));
    });
    if (!table) return 0;
    for (const quarnsync::ControllerEntry& entry : *table) check_dataset(entry.dataset);
    return 0;
}
