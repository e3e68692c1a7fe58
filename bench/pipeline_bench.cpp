// One pass of the data pipeline over a large site (100k users, 1k groups,
// 200k codes, 100k media, 500k rights, 1k controllers), measured against a
// bare parse of the same models' JSON text:
//   BM_ParseModels      boost::json::parse of every model's rows
//   BM_ReadModels       every model's response read into row tables, as the model stream does
//   BM_RightsReadAgainstLast  the Rights answer after a change read against the
//                       last rows, with its changes, against a read with none
//   BM_FullPass         all preparations in pipeline order, both combine
//                       steps, and each dataset compared with an equal one
//                       the way the updater compares (boost::json's own ==
//                       copies every object member it visits, so it is not used)
//   BM_UnchangedRefetchCheck  the check that finds every model unchanged
//   BM_LabelChange, BM_CodeChange, BM_RightChange  one change carried through
//                       to the comparison, against a rebuild in the same run
//   BM_FullPassPeakMemory  run each alone (--benchmark_filter=PeakMemory/1000):
//                       the peak resident memory of a pass against the text size
//   BM_KeptByPreparations  the heap the codes, media, users and groups keep
// The argument is the per mille of rights on the holder's own controller:
// with 1000 every user, code and medium reaches about one dataset; with 900
// a tenth of the rights (group rights among them) carry their holders into
// other controllers' datasets as well, and the datasets together grow to
// several times the site (see the datasets_MB counter).
// Goals: a pass takes at most twice the parse; the peak stays under four
// times the text.
#include "jsonrpc/client_base.hpp"
#include "quarnsync/assembly/assembly.hpp"
#include "quarnsync/assembly/dataset_plans.hpp"
#include "quarnsync/assembly/controller_dataset.hpp"
#include "quarnsync/delivery/change_detection.hpp"
#include "quarnsync/preparations/preparations.hpp"
#include "quarnsync/records/json_values.hpp"
#include "quarnsync/server/model_reader.hpp"
#include "support/process_memory.hpp"
#include "vantic-sim/site_generator.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// The large site, or a `divisor` times smaller one (the same shape with a
// tenth of the users, rights and controllers for 10).
vantic_sim::SiteShape large_site(unsigned local_rights_per_mille, unsigned divisor = 1) {
    vantic_sim::SiteShape shape;
    shape.local_rights_per_mille = local_rights_per_mille;
    shape.users = 100'000 / divisor;
    shape.groups = 1'000 / divisor;
    shape.codes = 200'000 / divisor;
    shape.media = 100'000 / divisor;
    shape.rights = 500'000 / divisor;
    shape.controllers = 1'000 / divisor;
    shape.doors = 200 / divisor;
    shape.time_profiles = 50;
    shape.holidays = 30;
    return shape;
}

// The JSON text of every model's rows as getModel would answer, and the two
// values fetched by other operations.
struct SiteTexts {
    std::map<std::string, std::string, std::less<>> models;
    std::size_t total_size = 0;
    json::object functions;
    json::value default_calendar;
};

using bench::heap_bytes;
using bench::reset_peak_memory;
using bench::status_bytes;

const SiteTexts& texts(std::int64_t local_rights_per_mille, std::int64_t divisor) {
    static std::map<std::pair<std::int64_t, std::int64_t>, SiteTexts> built;
    const auto key = std::make_pair(local_rights_per_mille, divisor);
    if (const auto found = built.find(key); found != built.end()) {
        return found->second;
    }
    SiteTexts& site = built[key];
    {
        json::object document = vantic_sim::generate_site(
            large_site(static_cast<unsigned>(local_rights_per_mille), static_cast<unsigned>(divisor)));
        for (const auto& model : document.at("models").as_object()) {
            std::string text = json::serialize(model.value());
            site.total_size += text.size();
            site.models.emplace(model.key(), std::move(text));
        }
        site.functions = document.at("mappings").at("AccessPointFunction").as_object();
        site.default_calendar = document.at("systemProperties").at("Regional/Holiday Calendar");
    }
    return site;
}

const SiteTexts& texts(const benchmark::State& state) { return texts(state.range(0), 1); }

using Rows = std::map<std::string, quarnsync::Rows, std::less<>>;

// A getModel response carrying the rows of `text`.
std::string response_of(std::string_view text) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":"1","result":{}}})", text);
}

// The rows of one response as the model stream reads and keeps them: in one
// streaming pass, straight into a table.
// With the `last` rows of the same model, as the model stream reads a fetch.
quarnsync::Rows table_of(std::string_view response, quarnsync::Rows last = nullptr) {
    boost::system::error_code ec;
    quarnsync::ModelAnswer read = quarnsync::read_model_answer(
        response, jsonrpc::JsonRpcClientBase::response_parse_options(), ec, std::move(last));
    if (ec || read.rows == nullptr) throw std::runtime_error("no rows in the response");
    return std::move(read.rows);
}

Rows parse_rows(const SiteTexts& site) {
    Rows rows;
    for (const auto& [model, text] : site.models) rows.emplace(model, table_of(response_of(text)));
    return rows;
}

// The nine inputs of the assembly.
struct Prepared {
    quarnsync::Records accesspoints, accesspoint_authpoints, time_profiles, holidays, properties;
    quarnsync::SharedUsersGroups users_groups;
    quarnsync::GroupedRights accesspoint_rights;
    quarnsync::GroupedRecords user_codes, user_media;
};

// The preparations in the order the pipeline builds them.
Prepared prepare(const Rows& rows, const SiteTexts& site) {
    using namespace quarnsync;
    const auto& model = [&](std::string_view name) -> const RowTable& { return *rows.find(name)->second; };
    const auto shared = [](json::object&& value) { return std::make_shared<const json::object>(std::move(value)); };

    Prepared prepared;
    prepared.accesspoints = shared(prepare_accesspoints(model("AccessPoints"), site.functions));
    const Records authpoints = shared(prepare_authpoints(model("AuthorizationPoints")));
    prepared.accesspoint_authpoints = shared(prepare_accesspoint_authpoints(model("AuthorizationPoints")));
    prepared.users_groups =
        std::make_shared<const UsersGroups>(prepare_users_groups(model("UsersGroups"), model("UserGroupRelations")));
    prepared.user_codes = std::make_shared<const GroupedEntries>(prepare_user_codes(model("Codes")));
    prepared.user_media = std::make_shared<const GroupedEntries>(prepare_user_media(model("Media")));
    // The rows outlive the pass; the rights keep the maps they name.
    prepared.accesspoint_rights = std::make_shared<const AccesspointRights>(
        prepare_accesspoint_rights(prepare_rights(model("Rights"), authpoints, prepared.users_groups)));
    prepared.time_profiles =
        shared(prepare_timeprofiles(model("TimeProfiles"), prepare_timeslots(model("TimeSlots"))));
    prepared.holidays =
        shared(prepare_holidays(model("Holidays"), site.default_calendar, model("HolidayCalendars")));
    const RecordMap property_types = prepare_property_types(model("Properties"), model("PropertyValueSpecs"));
    // As the properties stream does it: the property data in one arena,
    // moved into the combination, which takes them over without a copy.
    const json::storage_ptr storage = new_map_storage();
    json::object user_group_properties = prepare_user_group_properties(
        prepare_property_data(model("UserPropertyData"), "UserPropertyData", storage), *prepared.users_groups);
    GroupedRecordMap accesspoint_properties =
        prepare_property_data(model("AccessPointPropertyData"), "AccessPointPropertyData", storage);
    GroupedRecordMap authpoint_properties =
        prepare_property_data(model("AuthPointPropertyData"), "AuthPointPropertyData", storage);
    prepared.properties = shared(combine_properties(property_types, std::move(user_group_properties),
                                                    std::move(accesspoint_properties),
                                                    std::move(authpoint_properties)));
    return prepared;
}

quarnsync::ControllerTable assemble(const Prepared& in) {
    return quarnsync::combine_controllers(in.accesspoints, in.accesspoint_authpoints, in.accesspoint_rights,
                                          in.time_profiles, in.holidays, in.users_groups, in.user_codes,
                                          in.user_media, in.properties);
}

quarnsync::ControllerTable full_pass(const Rows& rows, const SiteTexts& site) { return assemble(prepare(rows, site)); }

// The updater's check: every dataset against the one confirmed before.
bool all_equal(const quarnsync::ControllerTable& table, const quarnsync::ControllerTable& confirmed) {
    if (table.size() != confirmed.size()) return false;
    quarnsync::ComparisonMemo memo;
    for (std::size_t index = 0; index < table.size(); ++index) {
        if (table[index].host != confirmed[index].host ||
            !content_equal(table[index].dataset, confirmed[index].dataset, &memo)) {
            return false;
        }
    }
    return true;
}

double parse_seconds(const SiteTexts& site) {
    const auto start = Clock::now();
    for (const auto& entry : site.models) {
        benchmark::DoNotOptimize(json::parse(entry.second));
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ParseModels(benchmark::State& state) {
    const SiteTexts& site = texts(state);
    for (auto _ : state) {
        for (const auto& entry : site.models) {
            benchmark::DoNotOptimize(json::parse(entry.second));
        }
    }
    state.counters["json_MB"] = static_cast<double>(site.total_size) / 1e6;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * site.total_size));
}
BENCHMARK(BM_ParseModels)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(1000)->Arg(900);

// Every model's response read as the model stream reads it, rows straight
// into tables, against the bare parse of the same texts.
//   read_rights_users_ms  the read of the Rights and UsersGroups answers alone,
//                     which a notification of both with nothing changed costs
void BM_ReadModels(benchmark::State& state) {
    const SiteTexts& site = texts(state);
    std::vector<std::pair<std::string, std::string>> responses;
    for (const auto& entry : site.models) responses.emplace_back(entry.first, response_of(entry.second));
    const double parse = std::min(parse_seconds(site), parse_seconds(site));
    double seconds = 0;
    double rights_users = 0;
    for (auto _ : state) {
        for (const auto& [model, response] : responses) {
            const auto start = Clock::now();
            benchmark::DoNotOptimize(table_of(response));
            const double read = std::chrono::duration<double>(Clock::now() - start).count();
            seconds += read;
            if (model == "Rights" || model == "UsersGroups") rights_users += read;
        }
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["parse_ms"] = parse * 1e3;
    state.counters["read_per_parse"] = seconds / iterations / parse;
    state.counters["read_rights_users_ms"] = rights_users / iterations * 1e3;
}
BENCHMARK(BM_ReadModels)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(1000);

// A refetch that finds a model unchanged: the check of every model's rows
// against those of the last fetch, written exactly alike, which is all the
// work such a batch leaves before the table is given again.
void BM_UnchangedRefetchCheck(benchmark::State& state) {
    const SiteTexts& site = texts(state);
    const double parse = std::min(parse_seconds(site), parse_seconds(site));
    std::vector<std::pair<quarnsync::Rows, quarnsync::Rows>> fetches;
    for (const auto& entry : site.models) {
        const std::string response = response_of(entry.second);
        fetches.emplace_back(table_of(response), table_of(response));
    }
    double seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (const auto& [last, again] : fetches) {
            if (!quarnsync::json_same(*last, *again)) state.SkipWithError("a model differs");
        }
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["parse_ms"] = parse * 1e3;
    state.counters["check_ms"] = seconds / static_cast<double>(state.iterations()) * 1e3;
    state.counters["check_per_parse"] = seconds / static_cast<double>(state.iterations()) / parse;
}
BENCHMARK(BM_UnchangedRefetchCheck)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(1000);

// The rows of every model as the model reader reads them from the answers'
// text: their memory per byte of JSON, and the time of the read against a
// bare parse of the same texts.
void BM_ModelRows(benchmark::State& state) {
    const SiteTexts& site = texts(state);
    const double parse = std::min(parse_seconds(site), parse_seconds(site));
    std::vector<std::string> responses;
    for (const auto& [model, text] : site.models) responses.push_back(response_of(text));
    double seconds = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::vector<quarnsync::Rows> models;
        for (const std::string& response : responses) models.push_back(table_of(response));
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        bytes = 0;
        for (const auto& rows : models) bytes += rows->memory_bytes();
    }
    state.counters["parse_ms"] = parse * 1e3;
    state.counters["read_per_parse"] = seconds / static_cast<double>(state.iterations()) / parse;
    state.counters["rows_per_json"] = static_cast<double>(bytes) / static_cast<double>(site.total_size);
}
BENCHMARK(BM_ModelRows)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(1000);

// The Rights answer after a change, read against the last rows as a fetch
// reads it, the changes found while reading, against the same answer read
// with no last rows in the same run. The second argument: 0 for one right
// changed (the rows stand in place), 1 for the first right removed (every
// later right is found again by its id), 2 for every right changed.
//   read_ms, plain_read_ms    the read against the last rows, and with none
//   read_per_plain            the one against the other
//   peak_MB, plain_peak_MB    the memory each read takes at its peak
//   own_MB, table_MB          the bytes the table read against the last rows
//                             holds of its own, and those of the plain read
//   own_per_table             the one against the other
//   changed, added, removed   what the changes hold
void BM_RightsReadAgainstLast(benchmark::State& state) {
    const std::string& text = texts(state).models.at("Rights");
    const quarnsync::Rows last = table_of(response_of(text));
    json::array rows = json::parse(text).as_array();
    if (state.range(1) == 0) {
        rows[rows.size() / 2].as_object()["validTo"] = "2031-01-01T00:00:00";
    } else if (state.range(1) == 1) {
        rows.erase(rows.begin());
    } else {
        for (json::value& row : rows) row.as_object()["validTo"] = "2031-01-01T00:00:00";
    }
    const std::string response = response_of(json::serialize(rows));
    rows = json::array();
    double plain = 0;
    double against_last = 0;
    std::size_t plain_peak = 0;
    std::size_t peak = 0;
    quarnsync::Rows read;
    const auto measured = [](double& seconds, std::size_t& peak_bytes, auto&& read_once) {
        reset_peak_memory();
        const std::size_t before = status_bytes("VmRSS");
        const auto start = Clock::now();
        read_once();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        peak_bytes = std::max(peak_bytes, status_bytes("VmHWM") - before);
    };
    for (auto _ : state) {
        read = nullptr;
        measured(plain, plain_peak, [&] { read = table_of(response); });
        read = nullptr;
        measured(against_last, peak, [&] { read = table_of(response, last); });
    }
    const quarnsync::Rows plain_read = table_of(response);
    const auto iterations = static_cast<double>(state.iterations());
    const quarnsync::ChangeSet* changes = read->changes_since(*last);
    if (changes == nullptr) {
        state.SkipWithError("no changes against the last rows");
        return;
    }
    state.counters["read_ms"] = against_last / iterations * 1e3;
    state.counters["plain_read_ms"] = plain / iterations * 1e3;
    state.counters["read_per_plain"] = against_last / plain;
    state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
    state.counters["plain_peak_MB"] = static_cast<double>(plain_peak) / 1e6;
    state.counters["own_MB"] = static_cast<double>(read->own_memory_bytes()) / 1e6;
    state.counters["table_MB"] = static_cast<double>(plain_read->memory_bytes()) / 1e6;
    state.counters["own_per_table"] =
        static_cast<double>(read->own_memory_bytes()) / static_cast<double>(plain_read->memory_bytes());
    state.counters["changed"] = static_cast<double>(changes->changed().size());
    state.counters["added"] = static_cast<double>(changes->added().size());
    state.counters["removed"] = static_cast<double>(changes->removed().size());
}
BENCHMARK(BM_RightsReadAgainstLast)->Unit(benchmark::kMillisecond)->Iterations(3)->Args({1000, 0})->Args({1000, 1})->Args({1000, 2});

void BM_FullPass(benchmark::State& state) {
    const SiteTexts& site = texts(state);
    const Rows rows = parse_rows(site);
    const quarnsync::ControllerTable confirmed = full_pass(rows, site);
    const double parse = std::min(parse_seconds(site), parse_seconds(site));
    double passes = 0;
    double preparing = 0;
    double assembling = 0;
    double digesting = 0;
    const auto seconds_since = [](Clock::time_point start) {
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    for (auto _ : state) {
        const auto start = Clock::now();
        const Prepared prepared = prepare(rows, site);
        preparing += seconds_since(start);
        const auto assembly_start = Clock::now();
        const quarnsync::ControllerTable table = assemble(prepared);
        assembling += seconds_since(assembly_start);
        if (!all_equal(table, confirmed)) {
            state.SkipWithError("a dataset differs from its equal copy");
            break;
        }
        passes += seconds_since(start);
        const auto digest_start = Clock::now();
        quarnsync::DigestMemo memo;
        for (const auto& entry : table) benchmark::DoNotOptimize(quarnsync::dataset_digest(entry.dataset, &memo));
        digesting += seconds_since(digest_start);
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["prepare_ms"] = preparing / iterations * 1e3;
    state.counters["assemble_ms"] = assembling / iterations * 1e3;
    state.counters["compare_ms"] = (passes - preparing - assembling) / iterations * 1e3;
    state.counters["parse_ms"] = parse * 1e3;
    state.counters["digest_ms"] = digesting / iterations * 1e3;
    state.counters["pass_per_parse"] = passes / static_cast<double>(state.iterations()) / parse;
    state.counters["datasets"] = static_cast<double>(confirmed.size());
    // What a delivery of every dataset costs before the transfer: its text.
    std::size_t dataset_size = 0;
    const auto sending = Clock::now();
    for (const auto& entry : confirmed) {
        std::string text;
        entry.dataset.append_json(text);
        dataset_size += text.size();
    }
    state.counters["to_text_ms"] = seconds_since(sending) * 1e3;
    state.counters["json_MB"] = static_cast<double>(site.total_size) / 1e6;
    state.counters["datasets_MB"] = static_cast<double>(dataset_size) / 1e6;
}
BENCHMARK(BM_FullPass)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(1000)->Arg(900);

void BM_FullPassPeakMemory(benchmark::State& state) {
    const SiteTexts& site = texts(state);
    const bool reset = reset_peak_memory();
    const std::size_t before = status_bytes("VmRSS");
    const std::size_t heap_before = heap_bytes();
    // Where the memory goes: the resident size after each stage of the first
    // pass, and the heap in use. The resident size keeps what a stage freed
    // (the parse's buffers, which the next stage reuses); the heap does not.
    std::size_t rows_bytes = 0;
    std::size_t prepared_bytes = 0;
    std::size_t table_bytes = 0;
    std::size_t rows_heap = 0;
    std::size_t prepared_heap = 0;
    std::size_t table_heap = 0;
    std::size_t kept_rows_bytes = 0;
    for (auto _ : state) {
        const Rows rows = parse_rows(site);
        rows_bytes = status_bytes("VmRSS");
        rows_heap = heap_bytes();
        kept_rows_bytes = 0;
        for (const auto& entry : rows) kept_rows_bytes += entry.second->memory_bytes();
        quarnsync::ControllerTable confirmed;
        {
            const Prepared prepared = prepare(rows, site);
            prepared_bytes = status_bytes("VmRSS");
            prepared_heap = heap_bytes();
            confirmed = assemble(prepared);
            table_bytes = status_bytes("VmRSS");
            table_heap = heap_bytes();
        }
        const quarnsync::ControllerTable table = full_pass(rows, site);
        benchmark::DoNotOptimize(all_equal(table, confirmed));
    }
    const std::size_t peak = status_bytes("VmHWM");
    const auto share = [&](std::size_t bytes) { return static_cast<double>(bytes) / static_cast<double>(site.total_size); };
    state.counters["rows_per_json"] = share(rows_bytes - before);
    // What the kept rows take of that; the rest is the parse they came from.
    state.counters["kept_rows_per_json"] = share(kept_rows_bytes);
    state.counters["prepared_per_json"] = share(prepared_bytes - rows_bytes);
    state.counters["table_per_json"] = share(table_bytes - prepared_bytes);
    // What each stage keeps on the heap. The table's share holds what the
    // assembly adds to the preparations as well (the member users of groups).
    const auto heap_share = [&](std::size_t after, std::size_t before_stage) {
        return (static_cast<double>(after) - static_cast<double>(before_stage)) / static_cast<double>(site.total_size);
    };
    state.counters["rows_heap_per_json"] = heap_share(rows_heap, heap_before);
    state.counters["prepared_heap_per_json"] = heap_share(prepared_heap, rows_heap);
    state.counters["table_heap_per_json"] = heap_share(table_heap, prepared_heap);
    if (!reset) {
        state.SetLabel("peak includes building the site");
    }
    state.counters["json_MB"] = static_cast<double>(site.total_size) / 1e6;
    state.counters["rss_before_MB"] = static_cast<double>(before) / 1e6;
    state.counters["peak_rss_MB"] = static_cast<double>(peak) / 1e6;
    state.counters["peak_per_json"] = static_cast<double>(peak) / static_cast<double>(site.total_size);
    // Without what the process held before (the texts themselves among it):
    // the rows and the two generations the pass builds.
    state.counters["pass_peak_MB"] = static_cast<double>(peak - before) / 1e6;
    state.counters["pass_peak_per_json"] = static_cast<double>(peak - before) / static_cast<double>(site.total_size);
}
BENCHMARK(BM_FullPassPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(1000)->Arg(900);

// The heap each of the larger preparations keeps, with the rows read
// before: the codes, the media, the users and groups, and the member users
// of every group as the assembly asks for them.
void BM_KeptByPreparations(benchmark::State& state) {
    using namespace quarnsync;
    const SiteTexts& site = texts(state);
    const Rows rows = parse_rows(site);
    const auto& model = [&](std::string_view name) -> const RowTable& { return *rows.find(name)->second; };
    std::size_t codes = 0;
    std::size_t media = 0;
    std::size_t users_groups = 0;
    std::size_t member_users = 0;
    for (auto _ : state) {
        std::size_t start = heap_bytes();
        const GroupedEntries user_codes = prepare_user_codes(model("Codes"));
        codes = heap_bytes() - start;
        start = heap_bytes();
        const GroupedEntries user_media = prepare_user_media(model("Media"));
        media = heap_bytes() - start;
        start = heap_bytes();
        const UsersGroups prepared = prepare_users_groups(model("UsersGroups"), model("UserGroupRelations"));
        users_groups = heap_bytes() - start;
        start = heap_bytes();
        for (std::size_t group = 0; group < prepared.groups().size(); ++group) {
            benchmark::DoNotOptimize(prepared.member_users(group).size());
        }
        member_users = heap_bytes() - start;
    }
    state.counters["codes_MB"] = static_cast<double>(codes) / 1e6;
    state.counters["media_MB"] = static_cast<double>(media) / 1e6;
    state.counters["users_groups_MB"] = static_cast<double>(users_groups) / 1e6;
    state.counters["member_users_MB"] = static_cast<double>(member_users) / 1e6;
    state.counters["json_MB"] = static_cast<double>(site.total_size) / 1e6;
}
BENCHMARK(BM_KeptByPreparations)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(1000);

// The table assembled from `in`, with the one before it at hand when given.
quarnsync::ControllerTable assemble_after(const Prepared& in, quarnsync::DatasetPlans* plans) {
    return quarnsync::combine_controllers(in.accesspoints, in.accesspoint_authpoints, in.accesspoint_rights,
                                          in.time_profiles, in.holidays, in.users_groups, in.user_codes,
                                          in.user_media, in.properties, plans);
}

// The datasets of `table` that differ from the confirmed ones, as the updater finds them.
std::size_t count_changed(const quarnsync::ControllerTable& table, const quarnsync::ControllerTable& confirmed) {
    quarnsync::ComparisonMemo memo;
    std::size_t changed = 0;
    for (std::size_t index = 0; index < table.size(); ++index) {
        if (!content_equal(table[index].dataset, confirmed[index].dataset, &memo)) ++changed;
    }
    return changed;
}

// One change after another carried through the assembly to the updater's
// comparison, with the same table rebuilt from scratch for reference.
struct CarriedChanges {
    // First, as the confirmed table is assembled with them.
    quarnsync::DatasetPlans plans;
    std::size_t renewed = 0;
    quarnsync::ControllerTable confirmed;

    double preparing = 0;
    double assembling = 0;
    double comparing = 0;
    double full = 0;
    std::size_t changed = 0;

    explicit CarriedChanges(const Prepared& prepared) : confirmed(assemble_after(prepared, &plans)) {}

    static double seconds_since(Clock::time_point start) {
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    // After `prepared` changed: the table assembled with the last one at
    // hand, compared with the confirmed one, and rebuilt; the updater then
    // confirms what it sent.
    void assemble_and_compare(const Prepared& prepared) {
        const auto assembly_start = Clock::now();
        quarnsync::ControllerTable table = assemble_after(prepared, &plans);
        renewed += plans.renewed();
        assembling += seconds_since(assembly_start);
        const auto compare_start = Clock::now();
        changed += count_changed(table, confirmed);
        comparing += seconds_since(compare_start);

        const auto full_start = Clock::now();
        const quarnsync::ControllerTable rebuilt = assemble_after(prepared, nullptr);
        benchmark::DoNotOptimize(count_changed(rebuilt, confirmed));
        full += seconds_since(full_start);

        confirmed = std::move(table);
    }

    void report(benchmark::State& state) const {
        const auto iterations = static_cast<double>(state.iterations());
        state.counters["after_fetch_ms"] = (preparing + assembling + comparing) / iterations * 1e3;
        state.counters["prepare_ms"] = preparing / iterations * 1e3;
        state.counters["assemble_ms"] = assembling / iterations * 1e3;
        state.counters["compare_ms"] = comparing / iterations * 1e3;
        state.counters["full_ms"] = full / iterations * 1e3;
        state.counters["changed"] = static_cast<double>(changed) / iterations;
        state.counters["renewed"] = static_cast<double>(renewed) / iterations;
        state.counters["datasets"] = static_cast<double>(confirmed.size());
    }
};

// Users and groups changed by `change` (given the rows of UsersGroups and
// of UserGroupRelations as the server writes them, and the iteration's
// number), from the fetched rows to the updater's comparison: the users and
// groups and the rights prepared again (each from the last ones), the rights
// grouped, the table assembled with the last one at hand, and every dataset
// compared with the confirmed one.
//   after_fetch_ms    that whole work; its parts in prepare_ms (users_groups_ms,
//                     rights_ms, grouping_ms), assemble_ms and compare_ms
//   full_ms           the same table assembled from scratch and compared, in the same run
//   parse_users_ms    the parse of the UsersGroups and UserGroupRelations texts, as the fetch does it
//   changed           datasets that differ from the confirmed ones
//   renewed           datasets the plans made anew
// The second argument divides the site: 1 for the large site, 10 for a
// tenth of it (10k users, 100 controllers). The work after the fetch should
// grow with the datasets the change reaches, not with the site.
template <class Change>
void run_people_changes(benchmark::State& state, Change change) {
    using namespace quarnsync;
    const SiteTexts& site = texts(state.range(0), state.range(1));
    const auto rows = parse_rows(site);
    Prepared prepared = prepare(rows, site);
    // The preparations hold their rows as the streams keep them, so that the
    // next ones can tell what stayed.
    quarnsync::Rows relations_rows = rows.find("UserGroupRelations")->second;
    const quarnsync::Rows rights_rows = rows.find("Rights")->second;
    const auto authpoints =
        std::make_shared<const json::object>(prepare_authpoints(*rows.find("AuthorizationPoints")->second));
    quarnsync::Rows users_rows = rows.find("UsersGroups")->second;
    // The rows as the server writes them, to be changed.
    json::array users_json = json::parse(site.models.at("UsersGroups")).as_array();
    json::array relations_json = json::parse(site.models.at("UserGroupRelations")).as_array();
    // The time of each of the three preparations, added up.
    double step_seconds[3] = {};
    const auto prepare_with = [&](const quarnsync::Rows& users, const quarnsync::Rows& relations,
                                  const UsersGroups* last_users, const PreparedRights* last_rights) {
        auto start = Clock::now();
        const auto lap = [&](double& seconds) {
            const auto now = Clock::now();
            seconds += std::chrono::duration<double>(now - start).count();
            start = now;
        };
        UsersGroups users_groups = prepare_users_groups(*users, *relations, last_users);
        users_groups.hold_rows(users, relations);
        prepared.users_groups = std::make_shared<const UsersGroups>(std::move(users_groups));
        lap(step_seconds[0]);
        PreparedRights rights = prepare_rights(*rights_rows, authpoints, prepared.users_groups, last_rights);
        rights.hold_rows(rights_rows);
        lap(step_seconds[1]);
        prepared.accesspoint_rights = std::make_shared<const AccesspointRights>(
            prepare_accesspoint_rights(std::move(rights), prepared.accesspoint_rights.get()));
        lap(step_seconds[2]);
    };
    prepare_with(users_rows, relations_rows, nullptr, nullptr);
    std::fill(std::begin(step_seconds), std::end(step_seconds), 0.0);
    CarriedChanges changes(prepared);

    double parsing = 0;
    std::size_t step = 0;
    for (auto _ : state) {
        state.PauseTiming();
        change(users_json, relations_json, ++step);
        const std::string users_response = response_of(json::serialize(users_json));
        const std::string relations_response = response_of(json::serialize(relations_json));
        state.ResumeTiming();

        const auto parse_start = Clock::now();
        const quarnsync::Rows next_users = table_of(users_response, users_rows);
        const quarnsync::Rows next_relations = table_of(relations_response, relations_rows);
        parsing += CarriedChanges::seconds_since(parse_start);

        const SharedUsersGroups last_users = prepared.users_groups;
        const GroupedRights last_rights = prepared.accesspoint_rights;
        const auto start = Clock::now();
        prepare_with(next_users, next_relations, last_users.get(), &last_rights->rights());
        changes.preparing += CarriedChanges::seconds_since(start);
        changes.assemble_and_compare(prepared);
        users_rows = next_users;
        relations_rows = next_relations;
    }
    changes.report(state);
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["users_groups_ms"] = step_seconds[0] / iterations * 1e3;
    state.counters["rights_ms"] = step_seconds[1] / iterations * 1e3;
    state.counters["grouping_ms"] = step_seconds[2] / iterations * 1e3;
    state.counters["parse_users_ms"] = parsing / iterations * 1e3;
}

// One user's label changed; each iteration renames another user of the same
// generation chain.
void BM_LabelChange(benchmark::State& state) {
    std::size_t user_row = 0;
    run_people_changes(state, [&user_row](json::array& users, json::array&, std::size_t step) {
        // Users come after the groups in the generated rows.
        while (user_row < users.size() && users.at(user_row).at("class") != 1) ++user_row;
        users[user_row + 7 * step].as_object()["label"] = fmt::format("Renamed {}", step);
    });
}

// One membership more or less: each odd iteration puts a user in the group
// of the first relation, and each even one takes the membership away again.
void BM_MembershipChange(benchmark::State& state) {
    run_people_changes(state, [](json::array& users, json::array& relations, std::size_t step) {
        if (step % 2 == 0) {
            relations.pop_back();
            return;
        }
        std::size_t user_row = 0;
        while (user_row < users.size() && users.at(user_row).at("class") != 1) ++user_row;
        relations.push_back(json::object{{"id", fmt::format("added-{}", step)},
                                         {"parentId", relations.at(0).at("parentId")},
                                         {"childId", users.at(user_row + 11 * step).at("id")}});
    });
}

// Users added and removed: each odd iteration adds a user at the end, a
// member of the group of the first relation, and each even one removes the
// user and the membership again.
void BM_UserAddedOrRemoved(benchmark::State& state) {
    run_people_changes(state, [](json::array& users, json::array& relations, std::size_t step) {
        if (step % 2 == 0) {
            users.pop_back();
            relations.pop_back();
            return;
        }
        const std::string id = fmt::format("added-{}", step);
        users.push_back(json::object{{"id", id}, {"class", 1}, {"label", "Added " + id}});
        relations.push_back(json::object{{"id", "relation-" + id},
                                         {"parentId", relations.at(0).at("parentId")},
                                         {"childId", id}});
    });
}

// Codes changed by `change` (given the rows as the server writes them and
// the iteration's number), from the rows of Codes read from the fetched
// answer to the updater's comparison: the codes grouped again from the last
// groups, the table assembled with the last one at hand, and every dataset
// compared with the confirmed one. Counters and arguments as for
// BM_LabelChange (parse_codes_ms for the read of the answer).
template <class Change>
void run_code_changes(benchmark::State& state, Change change) {
    using namespace quarnsync;
    const SiteTexts& site = texts(state.range(0), state.range(1));
    const auto rows = parse_rows(site);
    Prepared prepared = prepare(rows, site);
    quarnsync::Rows codes_rows = rows.find("Codes")->second;
    json::array codes_json = codes_rows->to_json();
    const auto prepare_codes = [&](const quarnsync::Rows& codes_now) {
        GroupedEntries codes = prepare_user_codes(*codes_now, prepared.user_codes.get());
        codes.hold_rows(codes_now);
        prepared.user_codes = std::make_shared<const GroupedEntries>(std::move(codes));
    };
    prepared.user_codes = nullptr;
    prepare_codes(codes_rows);
    CarriedChanges changes(prepared);
    std::size_t step = 0;
    double parsing = 0;
    for (auto _ : state) {
        state.PauseTiming();
        change(codes_json, ++step);
        const std::string codes_response = response_of(json::serialize(codes_json));
        state.ResumeTiming();

        // The fetched rows as the model stream reads them.
        const auto parse_start = Clock::now();
        const quarnsync::Rows next_rows = table_of(codes_response, codes_rows);
        parsing += CarriedChanges::seconds_since(parse_start);

        const auto start = Clock::now();
        prepare_codes(next_rows);
        changes.preparing += CarriedChanges::seconds_since(start);
        changes.assemble_and_compare(prepared);
        codes_rows = next_rows;
    }
    changes.report(state);
    state.counters["parse_codes_ms"] = parsing / static_cast<double>(state.iterations()) * 1e3;
}

// One code valid for another time.
void BM_CodeChange(benchmark::State& state) {
    run_code_changes(state, [](json::array& codes, std::size_t step) {
        codes[13 * step].as_object()["validTo"] = fmt::format("2030-01-{:02}T00:00:00", step);
    });
}

// Codes added and removed, one at a time: each odd iteration gives one user
// another code (after the others), and each even one takes one away from the
// middle of the answer. renewed counts the datasets planned again (those
// holding the user).
void BM_CodeAddedOrRemoved(benchmark::State& state) {
    run_code_changes(state, [](json::array& codes, std::size_t step) {
        if (step % 2 == 1) {
            json::object code = codes[31 * step].as_object();
            code["id"] = fmt::format("added-{}", step);
            code["code"] = fmt::format("{}", 900000 + step);
            codes.push_back(std::move(code));
        } else {
            codes.erase(codes.begin() + static_cast<std::ptrdiff_t>(codes.size() / 2 + step));
        }
    });
}

// Rights changed by `change` (given the rows as the server writes them and
// the iteration's number), from the rows of Rights read from the fetched
// answer to the updater's comparison: the rights prepared again from the
// last ones and grouped, the table assembled with the last one at hand, and
// every dataset compared with the confirmed one. Counters and arguments as
// for BM_LabelChange (parse_rights_ms for the read of the answer).
template <class Change>
void run_right_changes(benchmark::State& state, Change change) {
    using namespace quarnsync;
    const SiteTexts& site = texts(state.range(0), state.range(1));
    const auto rows = parse_rows(site);
    Prepared prepared = prepare(rows, site);
    const auto authpoints =
        std::make_shared<const json::object>(prepare_authpoints(*rows.find("AuthorizationPoints")->second));
    quarnsync::Rows rights_rows = rows.find("Rights")->second;
    json::array rights_json = rights_rows->to_json();
    const auto prepare_with = [&](const quarnsync::Rows& rights_now, const PreparedRights* last) {
        PreparedRights rights = prepare_rights(*rights_now, authpoints, prepared.users_groups, last);
        rights.hold_rows(rights_now);
        prepared.accesspoint_rights = std::make_shared<const AccesspointRights>(
            prepare_accesspoint_rights(std::move(rights), prepared.accesspoint_rights.get()));
    };
    prepare_with(rights_rows, nullptr);
    CarriedChanges changes(prepared);
    std::size_t step = 0;
    double parsing = 0;
    for (auto _ : state) {
        state.PauseTiming();
        change(rights_json, ++step);
        const std::string rights_response = response_of(json::serialize(rights_json));
        const GroupedRights last = prepared.accesspoint_rights;
        state.ResumeTiming();

        // The fetched rows as the model stream reads them.
        const auto parse_start = Clock::now();
        const quarnsync::Rows next_rows = table_of(rights_response, rights_rows);
        parsing += CarriedChanges::seconds_since(parse_start);

        const auto start = Clock::now();
        prepare_with(next_rows, &last->rights());
        changes.preparing += CarriedChanges::seconds_since(start);
        changes.assemble_and_compare(prepared);
        rights_rows = next_rows;
    }
    changes.report(state);
    state.counters["parse_rights_ms"] = parsing / static_cast<double>(state.iterations()) * 1e3;
}

// One right valid for another time.
void BM_RightChange(benchmark::State& state) {
    run_right_changes(state, [](json::array& rights, std::size_t step) {
        rights[17 * step].as_object()["validTo"] = fmt::format("2030-02-{:02}T00:00:00", step);
    });
}

// Rights added and removed, one at a time: each odd iteration gives a user
// one more right (after the others), and each even one takes one away from
// the middle of the answer. renewed counts the datasets planned again.
void BM_RightAddedOrRemoved(benchmark::State& state) {
    run_right_changes(state, [](json::array& rights, std::size_t step) {
        if (step % 2 == 1) {
            json::object right = rights[37 * step].as_object();
            right["id"] = fmt::format("added-{}", step);
            right["validTo"] = "2031-01-01T00:00:00";
            rights.push_back(std::move(right));
        } else {
            rights.erase(rights.begin() + static_cast<std::ptrdiff_t>(rights.size() / 2 + step));
        }
    });
}

// Both shapes, each on the tenth of the site and on the whole.
void carried_change_arguments(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)->Iterations(3);
    for (const int local_rights_per_mille : {1000, 900}) {
        benchmark->Args({local_rights_per_mille, 10})->Args({local_rights_per_mille, 1});
    }
}
BENCHMARK(BM_CodeChange)->Apply(carried_change_arguments);
BENCHMARK(BM_CodeAddedOrRemoved)->Apply(carried_change_arguments);
BENCHMARK(BM_RightChange)->Apply(carried_change_arguments);
BENCHMARK(BM_RightAddedOrRemoved)->Apply(carried_change_arguments);
BENCHMARK(BM_LabelChange)->Apply(carried_change_arguments);
BENCHMARK(BM_MembershipChange)->Apply(carried_change_arguments);
BENCHMARK(BM_UserAddedOrRemoved)->Apply(carried_change_arguments);

}  // namespace
