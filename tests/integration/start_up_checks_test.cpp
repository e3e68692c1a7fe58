// What the operator configured is checked when the service starts, before
// anything reaches the server: each refusal with its line and exit status.
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/test_certificates.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::Process;

// What QUARNSYNC_CONTROLLER_CA_FILE names.
enum class CaFile { unset, missing, directory, no_certificate, authority };

// One row of the table below: the arguments and the CA file go in, the exit status and a part of
// the error output are expected back. Status 2 belongs to refused options, status 1 to a refused
// CA file and to the failed connection alike, so for status 1 only the text tells the two apart.
struct Check {
    const char* name;
    std::vector<std::string> args;
    CaFile ca_file;
    int status;
    // "{file}" stands for the file that QUARNSYNC_CONTROLLER_CA_FILE names.
    std::string err_has;
    // GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its
    // raw bytes.
    friend void PrintTo(const Check& check, std::ostream* out) { *out << check.name; }
};

class StartUpCheck : public testing::TestWithParam<Check> {
protected:
    StartUpCheck() {
        std::string pattern = (fs::temp_directory_path() / "quarnsync-checks-XXXXXX").string();
        // mkdtemp replaces the six X characters in the buffer it is given, so the pattern has to
        // be a writable string.
        directory = ::mkdtemp(pattern.data());
    }
    // Removes the directory with whatever ca_file() wrote into it.
    ~StartUpCheck() override { fs::remove_all(directory); }

    // Besides returning the path, this creates the file in the no_certificate case, so it has to
    // run before the service starts.
    std::optional<std::string> ca_file() {
        switch (GetParam().ca_file) {
        case CaFile::unset: return std::nullopt;
        case CaFile::missing: return (directory / "missing.pem").string();
        case CaFile::directory: return directory.string();
        case CaFile::no_certificate: {
            const fs::path file = directory / "empty.pem";
            // The stream is a temporary and closes at the end of this statement, so the text is on
            // disk before the path is returned.
            std::ofstream(file) << "not a certificate\n";
            return file.string();
        }
        case CaFile::authority: return certificates.ca_file();
        }
        return std::nullopt;
    }

    fs::path directory;
    testing_support::TestCertificates certificates;
};

// Nothing listens on port 1: a run that passes the checks ends with the
// connection failure of the version check.
TEST_P(StartUpCheck, RefusesWithItsLineAndStatus) {
    const std::optional<std::string> file = ca_file();
    std::vector<std::string> args{"--host", "http://127.0.0.1:1"};
    // The row's own options follow the host, which is the same for all rows.
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    Process service(testing_support::quarnsync_binary(), args,
                    {.env = {{"USER_PASSWORD", "x"}, {"QUARNSYNC_CONTROLLER_CA_FILE", file}}});
    ASSERT_EQ(service.wait(), GetParam().status) << service.err();

    std::string expected = GetParam().err_has;
    // The 6 is the length of "{file}". For MissingCaFile, "cannot read {file}: no such" becomes
    // "cannot read", the path ending in /missing.pem, and ": no such". Rows without the
    // placeholder stay as they are.
    if (const auto at = expected.find("{file}"); at != std::string::npos) expected.replace(at, 6, file.value_or(""));
    EXPECT_NE(service.err().find(expected), std::string::npos) << expected << "\n" << service.err();
    // A refused CA file must end the run before any connection, so the server's address may not
    // show up. The authority row is left out because its expected text names that address.
    if (GetParam().status == 1 && GetParam().ca_file != CaFile::authority) {
        EXPECT_EQ(service.err().find("127.0.0.1:1"), std::string::npos) << "the server was contacted";
    }
}

// The two delay rows reach different messages: "-5" is a whole number but negative, while "1s" is
// not a whole number at all.
INSTANTIATE_TEST_SUITE_P(
    Checks, StartUpCheck,
    testing::Values(
        Check{"MissingCaFile", {}, CaFile::missing, 1,
              "Error: QUARNSYNC_CONTROLLER_CA_FILE: cannot read {file}: no such file or directory (Version: 1.1.6)\n"},
        Check{"CaFileIsADirectory", {}, CaFile::directory, 1,
              "Error: QUARNSYNC_CONTROLLER_CA_FILE: cannot read {file}: it is a directory (Version: 1.1.6)\n"},
        Check{"CaFileWithoutCertificate", {}, CaFile::no_certificate, 1,
              "Error: QUARNSYNC_CONTROLLER_CA_FILE: {file} holds no certificate"},
        Check{"CaFileWithAnAuthorityPasses", {}, CaFile::authority, 1, "Error: cannot connect to 127.0.0.1:1"},
        Check{"NegativeDelay", {"-d", "-5"}, CaFile::unset, 2,
              "the argument ('-5') for option '--delay' is invalid: the idle time cannot be negative"},
        Check{"DelayWithAUnit", {"--delay", "1s"}, CaFile::unset, 2,
              "the argument ('1s') for option '--delay' is invalid: give the idle time in whole milliseconds"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
