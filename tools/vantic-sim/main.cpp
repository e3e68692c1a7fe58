// vantic-sim: a stand-in for the Vantic management server for tests, demos and
// operators. See tools/vantic-sim/README.md.
#include "vantic-sim/certificates.hpp"
#include "vantic-sim/controllers.hpp"
#include "vantic-sim/http_server.hpp"
#include "vantic-sim/simulator.hpp"
#include "vantic-sim/site.hpp"
#include "vantic-sim/site_generator.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/program_options.hpp>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

namespace po = boost::program_options;

namespace {

// Reads the whole file into memory before parsing. An unreadable file, bad JSON and a SiteError
// all leave as std::runtime_error with the file name in the text, which main() prints before it
// exits with status 1.
vantic_sim::Site load_site(const std::string& file) {
    std::ifstream input(file);
    if (!input) throw std::runtime_error("cannot read site file " + file);
    std::stringstream text;
    // Streaming an empty file leaves the text empty. The parser then reports an incomplete
    // document, so an empty site file ends up in the "is not JSON" message.
    text << input.rdbuf();
    boost::system::error_code ec;
    auto document = boost::json::parse(text.str(), ec);
    if (ec) throw std::runtime_error("site file " + file + " is not JSON: " + ec.message());
    try {
        return vantic_sim::Site::from_json(document);
    } catch (const vantic_sim::SiteError& failure) {
        throw std::runtime_error("site file " + file + ": " + failure.what());
    }
}

// The subcommands, at the top of the help.
constexpr std::string_view subcommands =
    "usage: vantic-sim [options]                 serve a simulated site (options below)\n"
    "       vantic-sim make-certs DIR            write a test authority, a server certificate and its key into DIR\n"
    "       vantic-sim generate-site [options]   write a generated site file to standard output\n"
    "                                            (vantic-sim generate-site --help for its options)\n\n";

// "vantic-sim make-certs DIR": writes a test authority and a server certificate.
int make_certs(int argc, char** argv) {
    // main() hands over argv unshifted, so argv[1] is "make-certs" and DIR is argv[2], which makes
    // argc 3. The help check has to come first, or "--help" would be taken as the name of the
    // directory.
    if (argc == 3 && (std::string_view(argv[2]) == "--help" || std::string_view(argv[2]) == "-h")) {
        std::cout << "usage: vantic-sim make-certs DIR\n";
        return 0;
    }
    if (argc != 3) {
        std::cerr << "usage: vantic-sim make-certs DIR\n";
        // Status 2 stands for a wrong command line throughout this program, status 1 for work that
        // failed.
        return 2;
    }
    try {
        const auto files = vantic_sim::make_certificates(argv[2]);
        std::cout << "CA " << files.ca_file.string() << "\ncertificate " << files.certificate_file.string()
                  << "\nkey " << files.key_file.string() << std::endl;
    } catch (const std::exception& failure) {
        std::cerr << "vantic-sim: " << failure.what() << std::endl;
        return 1;
    }
    return 0;
}

// Looks a password up on the command line first, then in the environment. The last parameter names
// the option that holds the variable's name, not the variable itself, and that option needs a
// default value, since as<std::string>() throws on an option without a value.
std::optional<std::string> password_option(const po::variables_map& args, const std::string& option,
                                           const std::string& env_option) {
    if (args.count(option)) return args[option].as<std::string>();
    // A variable that is set but empty counts as unset. An empty password given on the command
    // line is returned as it is and does not fall back to the variable.
    if (const char* value = std::getenv(args[env_option].as<std::string>().c_str()); value && *value) return value;
    return std::nullopt;
}

// vantic-sim generate-site [options] > site.json: writes a generated site file.
int generate_site_command(int argc, char** argv) {
    // The member initializers of the shape double as the defaults shown in the help, and the
    // options write their values back through the same addresses. The shape must therefore outlive
    // the call of po::notify().
    vantic_sim::SiteShape shape;
    po::options_description options("vantic-sim generate-site options");
    options.add_options()
        ("help,h", "show this help")
        ("users", po::value(&shape.users)->default_value(shape.users), "users")
        ("groups", po::value(&shape.groups)->default_value(shape.groups), "groups")
        ("codes", po::value(&shape.codes)->default_value(shape.codes), "codes")
        ("media", po::value(&shape.media)->default_value(shape.media), "identification media")
        ("rights", po::value(&shape.rights)->default_value(shape.rights), "access rights")
        ("controllers", po::value(&shape.controllers)->default_value(shape.controllers), "controller access points")
        ("authpoints-per-controller", po::value(&shape.authpoints_per_controller)->default_value(shape.authpoints_per_controller),
         "most authorization points of one controller")
        ("doors", po::value(&shape.doors)->default_value(shape.doors), "access points that are no controllers")
        ("time-profiles", po::value(&shape.time_profiles)->default_value(shape.time_profiles), "time profiles")
        ("holidays", po::value(&shape.holidays)->default_value(shape.holidays), "holidays")
        ("group-depth", po::value(&shape.group_depth)->default_value(shape.group_depth), "length of group nesting chains")
        ("local-rights-per-mille", po::value(&shape.local_rights_per_mille)->default_value(shape.local_rights_per_mille),
         "per mille of the rights on the holder's own controller")
        ("first-controller-port", po::value(&shape.first_controller_port)->default_value(0),
         "controllers at 127.0.0.1 from this port on (0: distinct loopback addresses 127.x.y.z:8443)")
        ("seed", po::value(&shape.seed)->default_value(shape.seed), "random seed");
    po::variables_map args;
    try {
        po::store(po::parse_command_line(argc, argv, options), args);
        // store() collects the values in args, and notify() is the step that copies them into the
        // shape. Without it the options given on the command line would have no effect on the
        // generated site.
        po::notify(args);
    } catch (const po::error& failure) {
        // The usage goes to standard error because standard output is normally redirected into the
        // site file.
        std::cerr << "vantic-sim generate-site: " << failure.what() << "\n" << options;
        return 2;
    }
    if (args.count("help")) {
        std::cout << options;
        return 0;
    }
    std::cout << boost::json::serialize(vantic_sim::generate_site(shape)) << "\n";
    // The flush brings write errors such as a full disk to light, so a script sees status 1
    // instead of taking a truncated site file for a good one.
    return std::cout.flush() ? 0 : 1;
}

}  // namespace

// A subcommand is recognised as the first argument alone; anything else is parsed as options of
// the server. The server path checks its options first, then builds everything inside one try
// block and stays in io.run() until it is stopped.
int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "make-certs") return make_certs(argc, argv);
    // Dropping the program name makes "generate-site" argv[0], which parse_command_line() skips
    // the way it skips a program name.
    if (argc >= 2 && std::string_view(argv[1]) == "generate-site") return generate_site_command(argc - 1, argv + 1);

    po::options_description options("vantic-sim options");
    options.add_options()
        ("help,h", "show this help")
        ("port", po::value<unsigned>()->default_value(0), "TCP port; 0 picks a free one")
        ("bind", po::value<std::string>()->default_value("127.0.0.1"), "address to listen on")
        ("site", po::value<std::string>(), "site file (JSON); the built-in demo site without it")
        ("user", po::value<std::string>()->default_value("rpc"), "user name for Basic authentication")
        ("password", po::value<std::string>(), "password for Basic authentication")
        ("password-env", po::value<std::string>()->default_value("USER_PASSWORD"),
         "environment variable holding the password (used without --password)")
        ("hang-handshake", po::bool_switch(), "never answer WebSocket handshakes")
        ("certs", po::value<std::string>(),
         "directory with ca.pem, server.pem and server-key.pem for the simulated controllers (made when missing)")
        ("serve-controllers", po::bool_switch(),
         "simulate a controller for every controller access point of the site and set its Host value")
        ("controller-password", po::value<std::string>(), "password of controllers that have none of their own")
        ("controller-password-env", po::value<std::string>()->default_value("QUARNSYNC_CONTROLLER_PASSWORD"),
         "environment variable holding the controller password (used without --controller-password)");

    po::variables_map args;
    try {
        po::store(po::parse_command_line(argc, argv, options), args);
        po::notify(args);
    } catch (const po::error& failure) {
        std::cerr << "vantic-sim: " << failure.what() << "\n" << options;
        return 2;
    }
    if (args.count("help")) {
        std::cout << subcommands << options;
        return 0;
    }
    // The port is parsed as a wider type so that this check can see large values. Without it,
    // 65536 would become 0 in the cast to 16 bits below and quietly pick a free port.
    if (args["port"].as<unsigned>() > 65535) {
        std::cerr << "vantic-sim: --port must be 0 to 65535\n";
        return 2;
    }

    // A missing password and an empty one are treated alike from here on: both end in the usage
    // error below.
    const std::string password = password_option(args, "password", "password-env").value_or("");
    if (password.empty()) {
        std::cerr << "vantic-sim: no password: give --password or set " << args["password-env"].as<std::string>()
                  << "\n";
        return 2;
    }
    // Key and certificate for the controllers are set up below just when --certs is given, so the
    // combination is refused before anything is started.
    if (args["serve-controllers"].as<bool>() && !args.count("certs")) {
        std::cerr << "vantic-sim: --serve-controllers needs --certs DIR\n";
        return 2;
    }

    try {
        auto site = args.count("site") ? load_site(args["site"].as<std::string>()) : vantic_sim::Site::demo();
        // The io_context is declared before the objects that work on it, so it is destroyed after
        // them. The server, declared after simulator and controllers, goes before both.
        boost::asio::io_context io;
        vantic_sim::Simulator simulator(std::move(site), {args["user"].as<std::string>(), password});
        simulator.hang_handshake(args["hang-handshake"].as<bool>());

        std::optional<vantic_sim::TlsFiles> controller_tls;
        if (args.count("certs")) {
            const auto files = vantic_sim::ensure_certificates(args["certs"].as<std::string>());
            controller_tls = vantic_sim::TlsFiles{files.certificate_file.string(), files.key_file.string()};
        }
        vantic_sim::Controllers controllers(
            io, controller_tls, password_option(args, "controller-password", "controller-password-env"));
        // Has to come before serve_site_controllers(), because add_controller() refuses to work
        // while the simulator has no controllers object.
        simulator.set_controllers(&controllers);
        std::vector<std::pair<std::string, std::string>> served;
        // The controllers are added before the server starts, so the first client already reads
        // the Host values they were given. The list is kept to be printed after the "listening"
        // line.
        if (args["serve-controllers"].as<bool>()) served = simulator.serve_site_controllers();

        vantic_sim::ServerOptions server_options;
        server_options.bind = args["bind"].as<std::string>();
        server_options.port = static_cast<std::uint16_t>(args["port"].as<unsigned>());
        vantic_sim::HttpServer server(io, server_options, simulator, &simulator);
        server.start();

        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        bool stopping = false;
        // Reached from a signal as well as from sim.quit, so the flag turns a second call into a
        // no-op. The nested callbacks keep the order: the server stops first, then the
        // controllers, and last the io_context, which lets io.run() return.
        auto stop = [&] {
            if (stopping) return;
            stopping = true;
            signals.cancel();
            server.stop([&] { controllers.stop([&io] { io.stop(); }); });
        };
        // Cancelling the signal set completes this wait with an error code, which is why the
        // handler calls stop() just for a real signal.
        signals.async_wait([&](const boost::system::error_code& ec, int) {
            if (!ec) stop();
        });
        // The handler refers to local variables of this block, so it may run no later than
        // io.run() below.
        simulator.set_quit_handler(stop);

        // Printed after start() with the port the server reports, since --port 0 leaves the choice
        // to the system. std::endl flushes, so a parent process reading a pipe gets the line at
        // once.
        std::cout << "listening " << server_options.bind << ":" << server.port() << std::endl;
        for (const auto& [access_point, host] : served)
            std::cout << "controller " << access_point << " " << host << std::endl;
        io.run();
    } catch (const std::exception& failure) {
        std::cerr << "vantic-sim: " << failure.what() << std::endl;
        return 1;
    }
    return 0;
}
