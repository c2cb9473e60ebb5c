/*
 * Carries out the test command: reads options and scenario files, runs each scenario on a board of
 * its own and reports the results. test_command turns exceptions into an exit status, and run()
 * does the work, with scenario files, image and ready-made snapshots tried before the first
 * scenario runs. Worker threads take scenarios from a queue in which one that saves a snapshot
 * comes before those that start from it. They store each result in its slot under a mutex, and the
 * main thread prints them in file order. Coverage, summary and JUnit report follow once the
 * workers are joined.
 */
#include "sim/scenario/test_command.h"

#include "sim/scenario/junit.h"
#include "sim/scenario/runner.h"
#include "sim/scenario/scenario.h"

#include "sim/core/coverage.h"
#include "sim/core/line_table.h"
#include "sim/desk/error.h"
#include "sim/desk/firmware_path.h"
#include "sim/desk/numbers.h"
#include "sim/desk/run_options.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace sim::scenario {

namespace {

// A time-out outranks a failed step when a run has both. kUsage also stands for an image that
// cannot be loaded and a JUnit report that cannot be written.
constexpr int kPassed = 0, kFailed = 1, kUsage = 2, kTimedOut = 3;

// The command line as parsed. An unset path means its default or, for junit and coverage, that no
// such file is written. jobs is at least 1, as --jobs 0 is turned into a number of cores on
// reading.
struct Options {
    std::vector<std::filesystem::path> inputs;
    std::optional<std::filesystem::path> firmware;
    std::vector<std::string> filters;
    unsigned jobs = 1;
    std::optional<std::filesystem::path> junit;
    std::optional<std::filesystem::path> keep;
    std::optional<std::filesystem::path> coverage;
    bool quiet = false;
    bool help = false;
    bool version = false;
};

// The handlers keep a reference to o and fill it when the table parses, so o must still exist
// then. A UsageError they throw ends the command with a pointer to --help.
void add_options(desk::OptionTable& table, Options& o)
{
    table.add_value("--firmware", "ELF",
                    "firmware image (default: build/firmware/Korvana.elf of this tree)",
                    [&o](std::string_view v) {
                        if (v.empty()) throw desk::UsageError("--firmware needs a path");
                        o.firmware = std::filesystem::path(v);
                    });
    table.add_value("--filter", "NAME",
                    "run only the scenarios whose name or file contains NAME (may be repeated)",
                    [&o](std::string_view v) {
                        if (v.empty()) throw desk::UsageError("--filter needs a name");
                        o.filters.emplace_back(v);
                    });
    table.add_value("--jobs", "N", "run N files at once (0: one per core; default 1)",
                    [&o](std::string_view v) {
                        auto n = desk::parse_unsigned(v);
                        if (!n || *n > 256)
                            throw desk::UsageError("--jobs: '" + std::string(v) +
                                                   "' is not a number from 0 to 256");
                        // hardware_concurrency() may give 0 when the number of cores is not known;
                        // the max then leaves one job.
                        o.jobs = *n == 0 ? std::max(1u, std::thread::hardware_concurrency())
                                         : static_cast<unsigned>(*n);
                    });
    table.add_value("--junit", "FILE", "write the results as JUnit XML to FILE",
                    [&o](std::string_view v) {
                        if (v.empty()) throw desk::UsageError("--junit needs a path");
                        o.junit = std::filesystem::path(v);
                    });
    table.add_value("--keep", "DIR",
                    "keep what a failing scenario leaves (the capture of its last second) in "
                    "DIR/<scenario> (default: beside the --junit report, else ./scenario-failures)",
                    [&o](std::string_view v) {
                        if (v.empty()) throw desk::UsageError("--keep needs a path");
                        o.keep = std::filesystem::path(v);
                    });
    table.add_value("--coverage", "FILE",
                    "write the image's lines and branches the scenarios reached as an lcov "
                    "tracefile",
                    [&o](std::string_view v) {
                        if (v.empty()) throw desk::UsageError("--coverage needs a path");
                        o.coverage = v;
                    });
    table.add_flag("--quiet", "print only failures and the summary", [&o] { o.quiet = true; });
    table.add_flag("--help", "show this help", [&o] { o.help = true; });
    table.add_flag("--version", "show the version", [&o] { o.version = true; });
    table.set_operands([&o](std::string_view v) { o.inputs.emplace_back(v); });
}

std::string usage(const desk::OptionTable& table)
{
    return "usage: korvana-sim test [options] FILE|DIR...\n"
           "Runs scenario files (YAML; a folder: its *.yaml and *.yml files) each on a fresh\n"
           "board in board time. The format is in sim/README.md.\n"
           "Exit status: 0 all passed, 1 a step failed, 2 usage error or a scenario that does\n"
           "not parse, 3 a time limit ended a scenario.\noptions:\n" +
           table.help_text();
}

// The files named, a folder standing for its scenario files in name order.
std::vector<std::filesystem::path> scenario_files(const std::vector<std::filesystem::path>& inputs)
{
    std::vector<std::filesystem::path> files;
    for (const auto& input : inputs) {
        std::error_code ec;
        // With an error code, a path that does not exist is just not a directory and goes on as a
        // file name, without a throw here.
        if (std::filesystem::is_directory(input, ec)) {
            std::vector<std::filesystem::path> found;
            for (const auto& entry : std::filesystem::directory_iterator(input, ec)) {
                const auto ext = entry.path().extension();
                if (entry.is_regular_file() && (ext == ".yaml" || ext == ".yml"))
                    found.push_back(entry.path());
            }
            // A folder that cannot be opened gives the loop nothing to go through, so this test
            // has to come before the one for an empty folder, which would name the wrong reason.
            if (ec) throw desk::UsageError("cannot read the folder " + input.string());
            if (found.empty())
                throw desk::UsageError("the folder " + input.string() + " holds no scenario files");
            // A directory is listed in no set order; sorting makes runs repeatable. Only the files
            // of one folder are sorted, and the inputs keep the order they were named in.
            std::sort(found.begin(), found.end());
            files.insert(files.end(), found.begin(), found.end());
        } else {
            files.push_back(input);
        }
    }
    return files;
}

bool matches(const Scenario& s, const std::vector<std::string>& filters)
{
    if (filters.empty()) return true;
    return std::any_of(filters.begin(), filters.end(), [&](const std::string& f) {
        return s.name.find(f) != std::string::npos || s.file.string().find(f) != std::string::npos;
    });
}

// One folder per scenario under `keep`, named after its file.
std::vector<std::filesystem::path> keep_folders(const std::vector<Scenario>& scenarios,
                                                const std::filesystem::path& keep)
{
    std::vector<std::filesystem::path> folders;
    std::map<std::string, int> used;
    for (const auto& s : scenarios) {
        std::string name = s.file.stem().string();
        // Files of the same name may come from different folders: a/boot.yaml and b/boot.yaml get
        // boot and boot-2. The list runs parallel to scenarios.
        if (int n = ++used[name]; n > 1) name += "-" + std::to_string(n);
        folders.push_back(keep / name);
    }
    return folders;
}

// Makes two spellings of one path compare equal: dir/../s.snapshot and s.snapshot give the same
// key. It works on the text alone, as the snapshot may not be there until a scenario has saved it.
std::string path_key(const std::filesystem::path& p)
{
    return std::filesystem::absolute(p).lexically_normal().string();
}

// Which scenario of the run saves the snapshot each one starts from, and an order in which
// every such scenario comes after the one it waits for.
struct RunOrder {
    // By index into the scenarios; unset when a scenario starts fresh or from a file that no other
    // one of the run saves.
    std::vector<std::optional<std::size_t>> saved_by;
    std::vector<std::size_t> queue;
};

// Notes who saves which file, links each starting snapshot to its saver, then places savers first.
// Two scenarios that save the same file, or a loop of waiting, throw UsageError, since no order
// could settle them.
RunOrder run_order(const std::vector<Scenario>& scenarios)
{
    std::map<std::string, std::size_t> saver;
    for (std::size_t i = 0; i < scenarios.size(); ++i)
        for (const auto& step : scenarios[i].steps)
            if (const auto* save = std::get_if<step::SaveSnapshot>(&step.action)) {
                // emplace leaves an existing entry alone, so one scenario may save to the same
                // file several times, but a second scenario may not.
                auto [at, added] = saver.emplace(path_key(save->file), i);
                if (!added && at->second != i)
                    throw desk::UsageError(save->file.string() + " is saved by both " +
                                           scenarios[at->second].file.string() + " and " +
                                           scenarios[i].file.string());
            }
    RunOrder order;
    order.saved_by.resize(scenarios.size());
    // A scenario that starts from a file it saves itself does not wait for itself: it gets no
    // saver, and its snapshot is tried beforehand like one from outside the run.
    for (std::size_t i = 0; i < scenarios.size(); ++i)
        if (scenarios[i].from)
            if (auto at = saver.find(path_key(scenarios[i].from->snapshot));
                at != saver.end() && at->second != i)
                order.saved_by[i] = at->second;
    // Each scenario after the chain of those it waits for; a chain that comes back is a loop.
    std::vector<int> state(scenarios.size(), 0); // 0 not placed, 1 being placed, 2 placed
    // Each scenario waits for at most one other, so following saved_by is enough. If 0 starts from
    // what 1 saves and 1 from what 2 saves, place(0) goes down to 2 and the queue becomes 2, 1, 0;
    // the later calls for 1 and 2 return at once.
    std::function<void(std::size_t)> place = [&](std::size_t i) {
        if (state[i] == 2) return;
        if (state[i] == 1)
            throw desk::UsageError(scenarios[i].file.string() +
                                   " starts from a snapshot that, through others, it saves itself");
        state[i] = 1;
        if (order.saved_by[i]) place(*order.saved_by[i]);
        state[i] = 2;
        order.queue.push_back(i);
    };
    for (std::size_t i = 0; i < scenarios.size(); ++i)
        place(i);
    return order;
}

// Quiet drops only the line of a passed scenario; failures, kept files and notes are still
// printed.
void print_result(const Scenario& s, const Result& r, bool quiet)
{
    for (const auto& f : r.failures) {
        std::printf("%s\n", failure_line(s, f).c_str());
        std::istringstream detail(f.detail);
        for (std::string line; std::getline(detail, line);)
            std::printf("      %s\n", line.c_str());
    }
    const char* word = r.outcome == Result::Outcome::Passed   ? "pass"
                       : r.outcome == Result::Outcome::Failed ? "FAIL"
                                                              : "TIME";
    if (!quiet || r.outcome != Result::Outcome::Passed)
        std::printf("%s  %s  %s  (%s board time, %.2f s wall)\n", word, s.file.string().c_str(),
                    s.name.c_str(), format_seconds(r.board_ns).c_str(), r.wall_seconds);
    for (const auto& k : r.kept)
        std::printf("      kept %s\n", k.string().c_str());
    for (const auto& n : r.notes)
        std::printf("      %s\n", n.c_str());
    std::fflush(stdout);
}

int run(const Options& o)
{
    const auto files = scenario_files(o.inputs);
    if (files.empty()) throw desk::UsageError("no scenario files given");
    // Every file is read first: a scenario that does not parse stops the run before any board.
    std::vector<Scenario> scenarios;
    bool bad = false;
    for (const auto& file : files) {
        try {
            Scenario s = parse_scenario_file(file);
            // The filter needs the name from inside the file and so comes after the parsing; a
            // file that does not parse thus stops the run even if no filter would match it.
            if (matches(s, o.filters)) scenarios.push_back(std::move(s));
        } catch (const ParseError& e) {
            std::fprintf(stderr, "korvana-sim test: %s\n", e.what());
            bad = true;
        }
    }
    if (bad) return kUsage;
    if (o.junit)
        for (const auto& file : files) {
            std::error_code ec;
            // equivalent() gives false and an error when the report does not exist yet, and ec
            // keeps that from throwing. The files that the filter left out are compared too.
            if (std::filesystem::equivalent(file, *o.junit, ec))
                throw desk::UsageError("--junit " + o.junit->string() +
                                       " would overwrite the scenario file " + file.string());
        }
    if (scenarios.empty()) throw desk::UsageError("no scenario matches the --filter given");

    const auto firmware = o.firmware ? *o.firmware : desk::default_firmware_path();
    std::optional<ElfImage> image;
    try {
        desk::check_firmware_file(firmware);
        image = ElfImage::load(firmware.string());
    } catch (const desk::Error& e) {
        std::fprintf(stderr, "korvana-sim test: %s\n", e.what());
        return kUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvana-sim test: cannot load firmware image %s: %s\n",
                     firmware.c_str(), e.what());
        return kUsage;
    }

    // A scenario that starts from a snapshot another one of the run saves waits for it; the
    // others' snapshots are tried before any scenario runs.
    const auto order = run_order(scenarios);
    for (std::size_t i = 0; i < scenarios.size(); ++i)
        if (scenarios[i].from && !order.saved_by[i]) {
            try {
                check_start(scenarios[i], *image);
            } catch (const ParseError& e) {
                std::fprintf(stderr, "korvana-sim test: %s\n", e.what());
                bad = true;
            }
        }
    if (bad) return kUsage;

    // With --junit out/report.xml and no --keep this is out/report-failures.
    const auto keep = o.keep    ? *o.keep
                      : o.junit ? o.junit->parent_path() / (o.junit->stem().string() + "-failures")
                                : std::filesystem::path("scenario-failures");
    const auto folders = keep_folders(scenarios, keep);

    // Each scenario's boards feed a coverage of its own (scenarios run at once), added up at
    // the end.
    std::optional<LineTable> lines;
    std::vector<std::unique_ptr<Coverage>> coverages;
    if (o.coverage) {
        // Opening to append tests that the file can be written without emptying it, so a bad path
        // is found now and not after all scenarios have run.
        if (!std::ofstream(*o.coverage, std::ios::app))
            throw desk::UsageError("cannot write the coverage " + o.coverage->string());
        lines = LineTable::load(firmware.string());
        if (lines->empty())
            throw desk::UsageError(firmware.string() + " has no line table for --coverage");
        for (std::size_t i = 0; i < scenarios.size(); ++i)
            coverages.push_back(std::make_unique<Coverage>(*image, *lines));
    }

    // A slot is empty until its scenario is done; mutex guards them. All that the workers share is
    // declared before them, so even when an exception leaves run() the threads are joined while it
    // still exists.
    std::vector<std::optional<Result>> results(scenarios.size());
    std::mutex mutex;
    std::condition_variable done;
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t n; (n = next++) < scenarios.size();) {
            const std::size_t i = order.queue[n];
            Result r;
            try {
                if (const auto by = order.saved_by[i]) {
                    // Taken from the queue earlier: it is running or done.
                    std::unique_lock lock(mutex);
                    // Cannot lock up: a worker waits only for a scenario earlier in the queue, and
                    // the earliest unfinished one has its saver done. With one job the saver is
                    // always done already. The main thread may have moved the result out by now,
                    // but the optional still has a value.
                    done.wait(lock, [&] { return results[*by].has_value(); });
                    if (results[*by]->outcome != Result::Outcome::Passed)
                        throw std::runtime_error("from: " + scenarios[i].from->snapshot.string() +
                                                 ": not saved, as " + scenarios[*by].file.string() +
                                                 " which saves it did not pass");
                }
                r = run_scenario(scenarios[i], *image,
                                 RunnerOptions{folders[i], o.firmware.has_value(),
                                               o.coverage ? coverages[i].get() : nullptr});
            } catch (const std::exception& e) {
                // The board could not be set up at all.
                r.outcome = Result::Outcome::Failed;
                // A failure from outside the steps is laid on the first one, with a board time of
                // 0. The scenario must have at least one step for that.
                r.failures.push_back({scenarios[i].steps.front().line,
                                      0,
                                      scenarios[i].steps.front().name,
                                      e.what(),
                                      {}});
            }
            std::lock_guard lock(mutex);
            results[i] = std::move(r);
            // notify_all, as the main thread and several workers may be waiting for different
            // results.
            done.notify_all();
        }
    };
    std::vector<std::jthread> workers;
    const unsigned jobs = std::min<std::size_t>(o.jobs, scenarios.size());
    for (unsigned j = 0; j < jobs; ++j)
        workers.emplace_back(worker);

    // Results in the order of the files, each as soon as it and those before it are done.
    std::vector<Outcome> outcomes;
    std::size_t passed = 0, failed = 0, timed_out = 0;
    std::uint64_t board_ns = 0;
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return results[i].has_value(); });
        // Moved out so that the printing below needs no lock and workers can go on storing
        // results.
        Result r = std::move(*results[i]);
        lock.unlock();
        print_result(scenarios[i], r, o.quiet);
        passed += r.outcome == Result::Outcome::Passed;
        failed += r.outcome == Result::Outcome::Failed;
        timed_out += r.outcome == Result::Outcome::TimedOut;
        board_ns += r.board_ns;
        // Keeps a pointer into scenarios, which must not change size from here on.
        outcomes.push_back({&scenarios[i], std::move(r)});
    }
    // Destroying a jthread joins it. After this no worker touches the coverages that are added up
    // next.
    workers.clear();
    if (o.coverage) {
        for (std::size_t i = 1; i < coverages.size(); ++i)
            coverages[0]->add(*coverages[i]);
        std::ofstream out(*o.coverage, std::ios::trunc);
        coverages[0]->write_lcov(out, "korvana_sim_test");
        // Closing writes out what is buffered, so an error such as a full disk shows in the test
        // that follows.
        out.close();
        if (!out) {
            std::fprintf(stderr, "korvana-sim test: cannot write the coverage %s\n",
                         o.coverage->string().c_str());
            return kFailed;
        }
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%zu scenario%s: %zu passed, %zu failed, %zu ended by their time limit "
                "(%s board time, %.2f s wall, %u job%s)\n",
                scenarios.size(), scenarios.size() == 1 ? "" : "s", passed, failed, timed_out,
                format_seconds(board_ns).c_str(), wall, jobs, jobs == 1 ? "" : "s");
    if (o.junit) {
        std::error_code ec;
        // An error here is not reported by itself, since opening the file then fails and is
        // noticed below.
        if (o.junit->has_parent_path())
            std::filesystem::create_directories(o.junit->parent_path(), ec);
        std::ofstream out(*o.junit, std::ios::trunc);
        write_junit(out, outcomes);
        out.close();
        if (!out) {
            std::fprintf(stderr, "korvana-sim test: cannot write %s\n", o.junit->c_str());
            return kUsage;
        }
    }
    if (timed_out) return kTimedOut;
    return failed ? kFailed : kPassed;
}

} // namespace

int test_command(std::span<const std::string_view> args)
{
    try {
        Options options;
        desk::OptionTable table;
        add_options(table, options);
        table.parse(args);
        if (options.help) {
            std::fputs(usage(table).c_str(), stdout);
            return 0;
        }
        if (options.version) {
            std::printf("korvana-sim test %s\n", KORVANA_VERSION);
            return 0;
        }
        return run(options);
    } catch (const desk::UsageError& e) {
        std::fprintf(stderr, "korvana-sim test: %s (see korvana-sim test --help)\n", e.what());
        return kUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvana-sim test: %s\n", e.what());
        return kUsage;
    }
}

} // namespace sim::scenario
