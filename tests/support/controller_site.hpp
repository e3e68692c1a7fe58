#pragma once

#include <boost/json/value.hpp>

#include <string_view>

namespace testing_support {

// A site document for vantic-sim from a partial one (its "models" and
// "propertyValues", as JSON text), completed with what every controller site
// of the tests has unless the text gives it: the property tree of the
// controller definitions (ID, AOHash, Host, Password, AOID), the access point
// functions "Door" (1) and "Controller" (2), holiday calendar 1 as the default
// and a server of version 1.12.0.
boost::json::value controller_site(std::string_view partial_document);

}  // namespace testing_support
