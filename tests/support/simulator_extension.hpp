#pragma once

#include "support/simulator.hpp"
#include "vantic/extension.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>

namespace testing_support {

// An extension in this process that calls the simulator's server with
// blocking clients and the simulator's credentials: what the updater needs to
// write into the server when a test drives it directly.
std::unique_ptr<vantic::BaseExtension> simulator_extension(boost::asio::io_context& io, const Simulator& sim);

}  // namespace testing_support
