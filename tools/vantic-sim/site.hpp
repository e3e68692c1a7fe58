#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantic_sim {

// A request the site cannot serve as asked (unknown model, malformed fields);
// the RPC layer answers it with "Invalid params".
class SiteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The kinds of object that carry custom property values.
enum class PropertyOwner { user, access_point, auth_point };

// What a write did: the operation's result and the models whose rows changed,
// in the order in which they should be announced.
struct WriteOutcome {
    boost::json::value result;
    std::vector<std::string> changed_models;
};

// The management server's data, held in memory: models of rows with string
// "id"s, the custom property tree (the rows of "Properties"), property values,
// mappings, system properties, system information and the event log.
class Site {
public:
    Site();

    // The built-in demo site.
    static Site demo();
    // Reads a site document (format in tools/vantic-sim/README.md); throws SiteError.
    static Site from_json(const boost::json::value& document);
    // The site as a document that from_json reads back (models, mappings,
    // system properties, system information).
    boost::json::object to_json() const;

    bool has_model(std::string_view model) const;
    std::vector<std::string> model_names() const;
    // Names of the models whose rows differ between the two sites, plus
    // "SystemPropertyData" when the system properties differ.
    std::vector<std::string> changed_models(const Site& other) const;

    // Rows of `model` whose fields equal every entry of `filter`; all columns
    // when `columns` is empty, else "id" and the listed columns (null where a
    // row lacks one).
    boost::json::array get_model(std::string_view model, const boost::json::object& filter,
                                 const std::vector<std::string>& columns) const;
    // The custom property tree below the "Properties" root: nodes with "id",
    // "label" and their children in "nodes".
    boost::json::array custom_properties() const;

    // Without "id": creates a row (result: the row with its new id). With "id"
    // alone: deletes it. With "id" and more: changes those fields. A refused
    // write yields false. "CustomProperties" changes property definitions.
    WriteOutcome set_model(std::string_view model, const boost::json::object& fields);
    // Replaces every row of a model.
    WriteOutcome replace_model(std::string_view model, const boost::json::array& rows);

    // With object id "0" and an object {"value", "changeable", "hidden"}:
    // creates the definition at `path` (and its missing parents); false when it
    // exists already. Otherwise sets the value of that object; false when the
    // definition or the object does not exist or the value is unchanged.
    WriteOutcome set_property(PropertyOwner owner, std::string_view path, const boost::json::value& value,
                              std::string_view object_id);
    // With "0": the definition row, or null when there is none. Otherwise the
    // object's value, its definition's default when it has none, or null.
    boost::json::value get_property(PropertyOwner owner, std::string_view path, std::string_view object_id) const;

    // null when there is no such mapping / system property.
    boost::json::value mapping(std::string_view name) const;
    boost::json::value system_property(std::string_view name) const;
    WriteOutcome set_system_property(std::string_view name, const boost::json::value& value);
    const boost::json::object& system_info() const { return _system_info; }
    void set_system_info(boost::json::object info) { _system_info = std::move(info); }

    // Adds an event-log entry; `params_text` must be the JSON text of an object.
    // Returns the entry's sequence number.
    std::int64_t log_event(const boost::json::value& message, std::string_view params_text,
                           const boost::json::value& level, const boost::json::value& source,
                           const boost::json::value& source_id, const boost::json::value& flags);
    const boost::json::array& events() const { return _events; }
    void set_events(boost::json::array events) { _events = std::move(events); }
    void clear_events() { _events.clear(); }

private:
    boost::json::array& rows(std::string_view model);
    const boost::json::array& rows(std::string_view model) const;
    std::string new_id(std::string_view model);
    boost::json::object* find_row(std::string_view model, std::string_view id);
    const boost::json::object* find_definition(const std::vector<std::string>& labels) const;
    void add_property_tree(const boost::json::array& nodes, std::string_view parent_id);
    void add_property_values(const boost::json::array& values);

    boost::json::object _models;
    boost::json::object _mappings;
    boost::json::object _system_properties;
    boost::json::object _system_info;
    boost::json::array _events;
    std::map<std::string, std::uint64_t, std::less<>> _next_ids;
};

// Text form of an id given as a string or an integer; throws SiteError otherwise.
std::string id_text(const boost::json::value& id);

}  // namespace vantic_sim
