// Preparation of server-sized tables: 100k users in 1k groups nested three
// deep, 500k rights, 200k codes.
#include "quarnsync/preparations/preparations.hpp"
#include "support/process_memory.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace {

namespace json = boost::json;

constexpr int user_count = 100'000;
constexpr int group_count = 1'000;
constexpr int right_count = 500'000;
constexpr int authpoint_count = 2'000;

// The rows as the server writes them.
struct Rows {
    // Groups come first, at indexes 0 to 999, and user n sits at group_count + n. The benchmarks
    // that rename or remove a user find the row by that index, so this order must stay.
    json::array usersgroups;
    json::array relations;
    json::array authpoints;
    json::array rights;
    json::array codes;
};

// The same rows as the model streams keep them.
struct Tables {
    // tables() fills these five by position, and since they share one type, a swapped pair would
    // still compile and hand the wrong rows to a stage.
    quarnsync::RowTable usersgroups;
    quarnsync::RowTable relations;
    quarnsync::RowTable authpoints;
    quarnsync::RowTable rights;
    quarnsync::RowTable codes;
};

// Built on the first call and shared by every benchmark afterwards, so a benchmark that needs
// other rows changes a copy. Each one calls this or tables() before its loop, which keeps the
// building out of the timing.
const Rows& rows() {
    static const Rows built = [] {
        Rows t;
        for (int group = 0; group < group_count; ++group) {
            t.usersgroups.push_back(
                json::object{{"id", fmt::format("g{}", group)}, {"class", 2}, {"label", fmt::format("Group {}", group)}});
            // The first ten groups are roots and get no relation. For example, g123 sits under
            // g12, and g12 under g1.
            if (group >= 10) {
                // Groups form a tree: g10.. under g0..g9, g100.. under g10..g99.
                t.relations.push_back(json::object{{"id", fmt::format("gr{}", group)},
                                                   {"parentId", fmt::format("g{}", group / 10)},
                                                   {"childId", fmt::format("g{}", group)}});
            }
        }
        for (int user = 0; user < user_count; ++user) {
            t.usersgroups.push_back(
                json::object{{"id", fmt::format("{}", user)}, {"class", 1}, {"label", fmt::format("User {}", user)}});
            // Spreads the users evenly, 100 directly in each group on every level: user 1234 goes
            // into g234 and so lies below g23 and g2 as well.
            t.relations.push_back(json::object{{"id", fmt::format("ur{}", user)},
                                               {"parentId", fmt::format("g{}", user % group_count)},
                                               {"childId", fmt::format("{}", user)}});
            for (int code = 0; code < 2; ++code) {
                // Two codes per user, c7-0 and c7-1 for user 7. All rows share one code text, so
                // only the id tells a user's two codes apart.
                t.codes.push_back(json::object{{"id", fmt::format("c{}-{}", user, code)},
                                               {"userId", fmt::format("{}", user)},
                                               {"code", "1234"},
                                               {"validFrom", nullptr},
                                               {"validTo", nullptr}});
            }
        }
        for (int authpoint = 0; authpoint < authpoint_count; ++authpoint) {
            // Integer division puts four points in a row on one access point, ap4 to ap7 on a1,
            // which gives 500 access points.
            t.authpoints.push_back(json::object{{"id", fmt::format("ap{}", authpoint)},
                                                {"accessPointId", fmt::format("a{}", authpoint / 4)}});
        }
        for (int right = 0; right < right_count; ++right) {
            // One right in ten belongs to a group. The step of ten meets only g0, g10 and so on up
            // to g990, with 500 rights each; the rest give five rights each to the 90,000 users
            // whose number does not end in 0. Right 1230 goes to g230, right 100007 to user 7.
            const std::string owner =
                right % 10 == 0 ? fmt::format("g{}", right % group_count) : fmt::format("{}", right % user_count);
            t.rights.push_back(json::object{{"id", fmt::format("r{}", right)},
                                            {"userId", owner},
                                            {"authorizationPointId", fmt::format("ap{}", right % authpoint_count)},
                                            {"timeProfileId", "0"},
                                            {"validFrom", nullptr},
                                            {"validTo", nullptr}});
        }
        return t;
    }();
    return built;
}

const Tables& tables() {
    static const Tables built{quarnsync::RowTable(rows().usersgroups), quarnsync::RowTable(rows().relations),
                              quarnsync::RowTable(rows().authpoints), quarnsync::RowTable(rows().rights),
                              quarnsync::RowTable(rows().codes)};
    return built;
}

void BM_PrepareUsersGroups(benchmark::State& state) {
    const Tables& t = tables();
    for (auto _ : state) {
        benchmark::DoNotOptimize(quarnsync::prepare_users_groups(t.usersgroups, t.relations));
    }
}
BENCHMARK(BM_PrepareUsersGroups)->Unit(benchmark::kMillisecond);

// The same users and groups again after one user's label changed, with the
// last ones at hand. Against BM_PrepareUsersGroups.
void BM_PrepareUsersGroupsAfterRename(benchmark::State& state) {
    const auto people = std::make_shared<const quarnsync::RowTable>(rows().usersgroups);
    const auto relations = std::make_shared<const quarnsync::RowTable>(rows().relations);
    json::array renamed_rows = rows().usersgroups;
    // Index 1001 is user 1, behind the 1,000 groups. Only the label changes: the id, the place and
    // the number of rows stay as they were.
    renamed_rows[group_count + 1].as_object()["label"] = "Renamed";
    const quarnsync::RowTable renamed(renamed_rows);
    quarnsync::UsersGroups last = quarnsync::prepare_users_groups(*people, *relations);
    // hold_rows takes shared pointers, which is why this benchmark builds its own tables. The last
    // result comes from these rows, while the loop passes the renamed ones.
    last.hold_rows(people, relations);
    for (auto _ : state) {
        benchmark::DoNotOptimize(quarnsync::prepare_users_groups(renamed, *relations, &last));
    }
}
BENCHMARK(BM_PrepareUsersGroupsAfterRename)->Unit(benchmark::kMillisecond);

void BM_PrepareRights(benchmark::State& state) {
    const Tables& t = tables();
    const auto users_groups =
        std::make_shared<const quarnsync::UsersGroups>(quarnsync::prepare_users_groups(t.usersgroups, t.relations));
    const auto authpoints = std::make_shared<const quarnsync::RecordMap>(quarnsync::prepare_authpoints(t.authpoints));
    for (auto _ : state) {
        benchmark::DoNotOptimize(quarnsync::prepare_rights(t.rights, authpoints, users_groups));
    }
}
BENCHMARK(BM_PrepareRights)->Unit(benchmark::kMillisecond);

// What preparing the rights from the rows takes at its peak above what the
// process held before (the resident size, the peak started anew after the
// heap gave back what it could), and what the prepared rights keep. Run it
// alone (--benchmark_filter=PrepareRightsMemory): another benchmark's heap
// left behind blurs the peak.
void BM_PrepareRightsMemory(benchmark::State& state) {
    const Tables& t = tables();
    const auto users_groups =
        std::make_shared<const quarnsync::UsersGroups>(quarnsync::prepare_users_groups(t.usersgroups, t.relations));
    const auto authpoints = std::make_shared<const quarnsync::RecordMap>(quarnsync::prepare_authpoints(t.authpoints));
    std::size_t peak = 0;
    std::size_t kept = 0;
    for (auto _ : state) {
        // Must run before the two readings below: trimming the heap can lower the resident size,
        // and a baseline taken earlier would then be too high. Where the reset fails, VmHWM still
        // holds the earlier high mark, and the label says so.
        if (!bench::reset_peak_memory()) state.SetLabel("peak includes building the rows");
        const std::size_t resident = bench::status_bytes("VmRSS");
        const std::size_t heap = bench::heap_bytes();
        // Held in a named variable so that it is still alive when the heap is read again; a
        // temporary would be freed by then and missing from the kept bytes.
        const quarnsync::PreparedRights prepared = quarnsync::prepare_rights(t.rights, authpoints, users_groups);
        peak = bench::status_bytes("VmHWM") - resident;
        kept = bench::heap_bytes() - heap;
        benchmark::DoNotOptimize(prepared.size());
    }
    state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
    state.counters["kept_MB"] = static_cast<double>(kept) / 1e6;
}
// One pass, because peak and kept are overwritten rather than summed, and a further pass would
// start from a heap the first has already used.
BENCHMARK(BM_PrepareRightsMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same rights again after one user's label changed, with the rights
// prepared last at hand: only the names are read again. Against
// BM_PrepareRights, which reads the rows.
void BM_PrepareRightsAfterRename(benchmark::State& state) {
    const Tables& t = tables();
    const auto rights = std::make_shared<const quarnsync::RowTable>(rows().rights);
    const auto authpoints = std::make_shared<const quarnsync::RecordMap>(quarnsync::prepare_authpoints(t.authpoints));
    json::array renamed_rows = rows().usersgroups;
    renamed_rows[group_count + 1].as_object()["label"] = "Renamed";
    const auto renamed = std::make_shared<const quarnsync::RowTable>(renamed_rows);
    const auto before =
        std::make_shared<const quarnsync::UsersGroups>(quarnsync::prepare_users_groups(t.usersgroups, t.relations));
    // Prepared from scratch and outside the loop, so the users' own preparation stays out of the
    // time. Each user keeps its place; only the label of user 1 differs between before and after.
    const auto after =
        std::make_shared<const quarnsync::UsersGroups>(quarnsync::prepare_users_groups(*renamed, t.relations));
    quarnsync::PreparedRights last = quarnsync::prepare_rights(*rights, authpoints, before);
    last.hold_rows(rights);
    for (auto _ : state) {
        benchmark::DoNotOptimize(quarnsync::prepare_rights(*rights, authpoints, after, &last));
    }
}
BENCHMARK(BM_PrepareRightsAfterRename)->Unit(benchmark::kMillisecond);

// The same rights again after a user was removed from the middle of the
// users, with the rights prepared last at hand: every owner after it moves
// up one place, and the rights are read again with their owners moved.
// Against BM_PrepareRights, which reads the rows.
void BM_PrepareRightsAfterUserRemoved(benchmark::State& state) {
    const Tables& t = tables();
    const auto rights = std::make_shared<const quarnsync::RowTable>(rows().rights);
    const auto authpoints = std::make_shared<const quarnsync::RecordMap>(quarnsync::prepare_authpoints(t.authpoints));
    json::array fewer_rows = rows().usersgroups;
    // Index 51,000 is user 50000, so the 49,999 users behind it move up. Its number ends in 0, so
    // no right names it directly: every right still has its owner, at the old place or one before
    // it.
    fewer_rows.erase(fewer_rows.begin() + group_count + user_count / 2);
    const quarnsync::RowTable fewer(fewer_rows);
    const auto before =
        std::make_shared<const quarnsync::UsersGroups>(quarnsync::prepare_users_groups(t.usersgroups, t.relations));
    // The relations are unchanged, so the row placing user 50000 in g0 now names a child that has
    // no row among the users.
    const auto after = std::make_shared<const quarnsync::UsersGroups>(quarnsync::prepare_users_groups(fewer, t.relations));
    quarnsync::PreparedRights last = quarnsync::prepare_rights(*rights, authpoints, before);
    last.hold_rows(rights);
    for (auto _ : state) {
        benchmark::DoNotOptimize(quarnsync::prepare_rights(*rights, authpoints, after, &last));
    }
}
BENCHMARK(BM_PrepareRightsAfterUserRemoved)->Unit(benchmark::kMillisecond);

void BM_PrepareAccesspointRights(benchmark::State& state) {
    const Tables& t = tables();
    const auto users_groups =
        std::make_shared<const quarnsync::UsersGroups>(quarnsync::prepare_users_groups(t.usersgroups, t.relations));
    const auto authpoints = std::make_shared<const quarnsync::RecordMap>(quarnsync::prepare_authpoints(t.authpoints));
    for (auto _ : state) {
        // The rights are moved into prepare_accesspoint_rights, so each iteration needs a fresh
        // set, prepared while the clock stands still.
        state.PauseTiming();
        quarnsync::PreparedRights rights = quarnsync::prepare_rights(t.rights, authpoints, users_groups);
        state.ResumeTiming();
        benchmark::DoNotOptimize(quarnsync::prepare_accesspoint_rights(std::move(rights)));
    }
}
BENCHMARK(BM_PrepareAccesspointRights)->Unit(benchmark::kMillisecond);

void BM_PrepareUserCodes(benchmark::State& state) {
    const Tables& t = tables();
    for (auto _ : state) {
        benchmark::DoNotOptimize(quarnsync::prepare_user_codes(t.codes));
    }
}
BENCHMARK(BM_PrepareUserCodes)->Unit(benchmark::kMillisecond);

}  // namespace
