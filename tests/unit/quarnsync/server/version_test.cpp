/*
 * Checks how version texts are parsed, written in normal form and ordered by the rules of PEP 440.
 * Version accepts a text as a whole or fails, either through an empty result from parse or an
 * InvalidVersion from the constructor. parse_version is more lenient and takes the longest leading
 * part that is a version. The last suite puts both together as they are needed to decide whether a
 * reported version is older than a required one.
 */
#include "quarnsync/server/version.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarnsync {
namespace {

struct SpellingCase {
    std::string text;
    std::optional<std::string> normal;  // none: not a version
};

// Each case runs as a test of its own, so a spelling that fails is reported without hiding those
// after it.
class VersionSpelling : public ::testing::TestWithParam<SpellingCase> {};

TEST_P(VersionSpelling, ParsesToNormalFormOrFails) {
    const auto& [text, normal] = GetParam();
    if (normal) {
        EXPECT_EQ(Version(text).str(), *normal) << "text: '" << text << "'";
    } else {
        // The two ways to fail must agree: parse gives an empty result for the same texts for
        // which the constructor throws.
        EXPECT_FALSE(Version::parse(text)) << "text: '" << text << "'";
        EXPECT_THROW(Version{text}, InvalidVersion) << "text: '" << text << "'";
    }
}

// Some spellings look alike but read differently. In "1.0-1" the number after the dash is an
// implicit post-release. In "1.0a-1" it belongs to the label and gives a1, but in "1.0a1-1" the
// label already has its number, so .post1 follows. A label without a number gets 0. Zeros at the
// end of the release stay in the normal form, as "01.002.0" gives "1.2.0".
INSTANTIATE_TEST_SUITE_P(
    Pep440, VersionSpelling,
    ::testing::Values(
        // Release segments of any length, leading zeros dropped.
        SpellingCase{"1", "1"}, SpellingCase{"1.0", "1.0"}, SpellingCase{"1.2.3.4.5.6", "1.2.3.4.5.6"},
        SpellingCase{"01.002.0", "1.2.0"}, SpellingCase{"20170920", "20170920"},
        SpellingCase{"123456789012345678901234567890.1", "123456789012345678901234567890.1"},
        // Epochs.
        SpellingCase{"1!2.0", "1!2.0"}, SpellingCase{"0!2.0", "2.0"}, SpellingCase{"v1!2.0", "1!2.0"},
        // Pre-releases with their spellings and separators.
        SpellingCase{"1.0a1", "1.0a1"}, SpellingCase{"1.0alpha1", "1.0a1"}, SpellingCase{"1.0.a.1", "1.0a1"},
        SpellingCase{"1.0-beta-2", "1.0b2"}, SpellingCase{"1.0_b_2", "1.0b2"}, SpellingCase{"1.0c3", "1.0rc3"},
        SpellingCase{"1.0pre3", "1.0rc3"}, SpellingCase{"1.0preview3", "1.0rc3"}, SpellingCase{"1.0RC", "1.0rc0"},
        SpellingCase{"1.12.0-beta", "1.12.0b0"}, SpellingCase{"1.0a01", "1.0a1"},
        // Post-releases, the implicit one included.
        SpellingCase{"1.0.post1", "1.0.post1"}, SpellingCase{"1.0post1", "1.0.post1"},
        SpellingCase{"1.0-rev2", "1.0.post2"}, SpellingCase{"1.0_r", "1.0.post0"}, SpellingCase{"1.0-1", "1.0.post1"},
        SpellingCase{"1.0a1-1", "1.0a1.post1"}, SpellingCase{"1.0a-1", "1.0a1"},
        // Dev-releases.
        SpellingCase{"1.0.dev456", "1.0.dev456"}, SpellingCase{"1.0dev", "1.0.dev0"}, SpellingCase{"1.0-dev-1", "1.0.dev1"},
        SpellingCase{"1.0rc1.post2.dev3", "1.0rc1.post2.dev3"},
        // Local versions: separators become dots, letters lower case.
        SpellingCase{"1.0+abc.5", "1.0+abc.5"}, SpellingCase{"1.0+ABC-05_x", "1.0+abc.5.x"},
        SpellingCase{"1.0+ubuntu-1", "1.0+ubuntu.1"},
        // Blanks around it and a leading v, in any case.
        SpellingCase{"  1.0\t\n", "1.0"}, SpellingCase{"v1.0", "1.0"}, SpellingCase{"V1.0", "1.0"},
        // Trailing separators after a label are part of the spelling.
        SpellingCase{"1.0a.", "1.0a0"}, SpellingCase{"1.0.post-", "1.0.post0"},
        // Not versions.
        SpellingCase{"", std::nullopt}, SpellingCase{"   ", std::nullopt}, SpellingCase{"git", std::nullopt},
        SpellingCase{"1.0.", std::nullopt}, SpellingCase{"1.0-", std::nullopt}, SpellingCase{"1..0", std::nullopt},
        SpellingCase{".1", std::nullopt}, SpellingCase{"1.0+", std::nullopt}, SpellingCase{"1.0+abc.", std::nullopt},
        SpellingCase{"1.0+a+b", std::nullopt}, SpellingCase{"1.0a1.2", std::nullopt}, SpellingCase{"1.0 a1", std::nullopt},
        SpellingCase{"1.11.1 build 7", std::nullopt}, SpellingCase{"vv1.0", std::nullopt},
        SpellingCase{"1!", std::nullopt}, SpellingCase{"1.0gamma", std::nullopt}, SpellingCase{"-1.0", std::nullopt}));

TEST(Version, InvalidVersionNamesTheText) {
    try {
        Version version("x.y");
        FAIL() << "parsed " << version.str();
    } catch (const InvalidVersion& error) {
        EXPECT_STREQ(error.what(), "Invalid version: 'x.y'");
    }
}

// The first two entries show that "1" and "1.0" count as the same release: dev0 comes before
// dev456 although the texts differ in length.
TEST(Version, StandardExamplesAreInStrictlyIncreasingOrder) {
    const std::vector<std::string> ordered{
        "1.dev0",       "1.0.dev456",     "1.0a1",        "1.0a2.dev456",          "1.0a12.dev456",
        "1.0a12",       "1.0b1.dev456",   "1.0b2",        "1.0b2.post345.dev456",  "1.0b2.post345",
        "1.0rc1.dev456", "1.0rc1",        "1.0",          "1.0+abc.5",             "1.0+abc.7",
        "1.0+5",        "1.0.post456.dev34", "1.0.post456", "1.0.15",              "1.1.dev1",
    };
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        for (std::size_t j = 0; j < ordered.size(); ++j) {
            // The positions are the expected answer: i <=> j is less, equal or greater just as the
            // versions must be. All 400 pairs of the 20 entries are compared, so each version is
            // also held against itself and both ways round against the others.
            EXPECT_EQ(Version(ordered[i]) <=> Version(ordered[j]), i <=> j)
                << ordered[i] << " against " << ordered[j];
        }
    }
}

struct OrderCase {
    std::string lower;
    std::string higher;
};

class VersionOrder : public ::testing::TestWithParam<OrderCase> {};

// Asks for both directions and for inequality, so that the operators are shown to agree with one
// another and not just the first one to be right.
TEST_P(VersionOrder, FirstSortsBeforeSecond) {
    const Version lower(GetParam().lower);
    const Version higher(GetParam().higher);
    EXPECT_LT(lower, higher);
    EXPECT_GT(higher, lower);
    EXPECT_NE(lower, higher);
}

// Most cases differ in a single part, so a failure points at the rule concerned. Numbers may be
// longer than any built-in integer holds, as in the case with twenty nines, so they cannot be
// compared by converting them to one.
INSTANTIATE_TEST_SUITE_P(
    Pep440, VersionOrder,
    ::testing::Values(
        OrderCase{"2.0", "1!1.0"},              // the epoch comes first
        OrderCase{"1.9", "1.10"},               // numbers, not texts
        OrderCase{"1.0", "1.0.1"},
        OrderCase{"99999999999999999999", "100000000000000000000"},
        OrderCase{"1.0.dev1", "1.0a0"},         // a bare dev-release before every pre-release
        OrderCase{"1.0a0", "1.0b0"},
        OrderCase{"1.0b9", "1.0rc0"},
        OrderCase{"1.0rc9", "1.0"},
        OrderCase{"1.0", "1.0.post0.dev0"},     // a post-release's dev-release still after the release
        OrderCase{"1.0.post0.dev0", "1.0.post0"},
        OrderCase{"1.11.1rc1", "1.11.1"},
        OrderCase{"1.0", "1.0+0"},              // local versions after their public version
        OrderCase{"1.0+zzz", "1.0+0"},          // numeric segments above alphanumeric ones
        OrderCase{"1.0+abc", "1.0+abd"},        // alphanumeric segments by text
        OrderCase{"1.0+9", "1.0+10"},           // numeric segments by value
        OrderCase{"1.0+abc", "1.0+abc.0"},      // a shorter list first
        OrderCase{"1.0+x.abc", "1.0+x.1"},
        OrderCase{"1.0+999", "1.0.post0"}));

TEST(Version, EqualVersionsDespiteSpelling) {
    const std::vector<std::pair<std::string, std::string>> equal{
        {"1.0", "1.0.0.0"}, {"1.0a1", "1.0.ALPHA.1"}, {"v1.0", "1.0"}, {"0!1.0", "1.0"},
        {"1.0+abc.05", "1.0+ABC-5"}, {"1.0-1", "1.0.post1"}, {"1.0c1", "1.0rc1"},
    };
    for (const auto& [left, right] : equal) {
        EXPECT_EQ(Version(left), Version(right)) << left << " against " << right;
    }
}

// The rule as stated: drop the last character until a version remains.
std::optional<std::string> parse_by_dropping_characters(std::string text) {
    // For "1.0.x" this tries "1.0.x" and "1.0.", which both fail, and then "1.0", which is the
    // answer. It parses anew for each character dropped, which is slow but plain enough to serve
    // as a reference for parse_version.
    for (; !text.empty(); text.pop_back()) {
        if (const auto version = Version::parse(text)) return version->str();
    }
    // Reached when not even the first character alone is a version, or when the text was empty
    // from the start.
    return std::nullopt;
}

struct LeadingCase {
    std::string text;
    std::optional<std::string> version;  // none: no leading part is a version
};

class ParseVersion : public ::testing::TestWithParam<LeadingCase> {};

// Checks parse_version against the expected value, and at the end the expected value against the
// rule itself, so a mistake in the table shows up too.
TEST_P(ParseVersion, LongestValidLeadingPartWins) {
    const auto& [text, version] = GetParam();
    if (version) {
        EXPECT_EQ(parse_version(text).str(), *version);
    } else {
        // Caught by hand instead of with EXPECT_THROW because the message matters: it must quote
        // the whole text as given, not a shortened remainder.
        try {
            parse_version(text);
            FAIL() << "parsed '" << text << "'";
        } catch (const InvalidVersion& error) {
            EXPECT_EQ(std::string(error.what()), "Invalid version: '" + text + "'");
        }
    }
    EXPECT_EQ(parse_by_dropping_characters(text), version);
}

// The longest part may end later than it seems. In "1.12.0-beta (nightly)" the label belongs to
// the version and gives b0, and in "1.0.post1.dev" the bare dev counts as dev0. It may also end
// earlier: "1!" is no version, but its "1" is.
INSTANTIATE_TEST_SUITE_P(
    Rule, ParseVersion,
    ::testing::Values(LeadingCase{"1.11.1", "1.11.1"}, LeadingCase{"1.11.1 build 7", "1.11.1"},
                      LeadingCase{"1.12.0-beta", "1.12.0b0"}, LeadingCase{"1.12.0-beta (nightly)", "1.12.0b0"},
                      LeadingCase{"20170920", "20170920"}, LeadingCase{"1.0.x", "1.0"}, LeadingCase{"1.0-", "1.0"},
                      LeadingCase{"1.0a1.2", "1.0a1"}, LeadingCase{"1.0+abc.", "1.0+abc"},
                      LeadingCase{"  2.0  trailing", "2.0"}, LeadingCase{"v3.1-rc2~x", "3.1rc2"},
                      LeadingCase{"1.0.post1.dev", "1.0.post1.dev0"}, LeadingCase{"1!", "1"},
                      LeadingCase{"", std::nullopt}, LeadingCase{"git", std::nullopt},
                      LeadingCase{"build 7", std::nullopt}, LeadingCase{"  ", std::nullopt},
                      LeadingCase{"v", std::nullopt}));

// The flag older is true when the reported version does not reach the required one; equal versions
// are not older.
struct RequiredCase {
    std::string reported;
    std::string required;
    bool older;
};

class RequiredVersion : public ::testing::TestWithParam<RequiredCase> {};

TEST_P(RequiredVersion, ComparesReportedAgainstRequired) {
    const auto& [reported, required, older] = GetParam();
    // Both sides go through parse_version, so "1.11.1 build 7" is compared as 1.11.1 and passes.
    // "1.12.0-beta" passes against 1.11.1 because its release is higher, whereas "1.11.1rc1" and
    // "1.11.1.dev9" come before the release they lead up to and count as older. A date such as
    // 20170919 is a release of one number and is compared by value.
    EXPECT_EQ(parse_version(reported) < parse_version(required), older) << reported;
}

// Server versions and their verdicts; "git" builds are compared by date.
INSTANTIATE_TEST_SUITE_P(
    ServerVersions, RequiredVersion,
    ::testing::Values(RequiredCase{"1.11.1", "1.11.1", false}, RequiredCase{"1.11.0", "1.11.1", true},
                      RequiredCase{"1.11.1rc1", "1.11.1", true}, RequiredCase{"1.12.0-beta", "1.11.1", false},
                      RequiredCase{"1.11.1 build 7", "1.11.1", false}, RequiredCase{"20170920", "20170920", false},
                      RequiredCase{"20170919", "20170920", true}, RequiredCase{"1.11.1+local", "1.11.1", false},
                      RequiredCase{"1.11.1.post1", "1.11.1", false}, RequiredCase{"1.11.1.dev9", "1.11.1", true}));

}  // namespace
}  // namespace quarnsync
