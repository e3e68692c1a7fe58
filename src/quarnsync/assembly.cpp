#include "quarnsync/assembly.hpp"

#include <stdexcept>

namespace quarnsync {

// Placeholder until the assembly lands.
boost::json::object combine_properties(const boost::json::object&, const boost::json::object&,
                                       const boost::json::object&, const boost::json::object&) {
  throw std::logic_error("combine_properties is not built yet");
}

ControllerTable combine_controllers(const boost::json::object&, const boost::json::object&,
                                    const boost::json::object&, const boost::json::object&,
                                    const boost::json::object&, const boost::json::object&,
                                    const boost::json::object&, const boost::json::object&,
                                    const boost::json::object&) {
  throw std::logic_error("combine_controllers is not built yet");
}

}  // namespace quarnsync
