/*
 * Builds an extension from the simulator's address and credentials on the executor of `io`, which
 * must outlive it; the address is read once, when the extension is made.
 */
#include "support/simulator_extension.hpp"

#include <string>
#include <vector>

namespace testing_support {

std::unique_ptr<vantic::BaseExtension> simulator_extension(boost::asio::io_context& io, const Simulator& sim) {
    return std::make_unique<vantic::BaseExtension>(
        io.get_executor(),
        sim.address(),
        "test",
        "",
        jsonrpc::Auth{std::string(Simulator::user), std::string(Simulator::password)},
        std::vector<std::string>{},
        vantic::blocking_client_class());
}

}  // namespace testing_support
