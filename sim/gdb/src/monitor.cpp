/*
 * Splits a command line at whitespace, looks up the first word in a table and passes the rest to
 * that entry's handler. A std::exception from the handler becomes reply text. Help is built from
 * the same table, so it lists later additions too.
 */
#include "sim/gdb/monitor.h"

#include <algorithm>
#include <sstream>

namespace sim::gdb {

Monitor::Monitor()
{
    // The handler captures this, so a copied or moved Monitor would still list the commands of the
    // original object.
    add("help", "help", "lists these commands", [this](const auto&) { return help(); });
}

void Monitor::add(std::string name, std::string usage, std::string help, Handler run)
{
    // The search must come before the moves below, which empty name. A repeated name replaces the
    // old entry in its place.
    auto it = std::find_if(commands_.begin(), commands_.end(),
                           [&](const Command& c) { return c.name == name; });
    Command c{std::move(name), std::move(usage), std::move(help), std::move(run)};
    if (it != commands_.end())
        *it = std::move(c);
    else
        commands_.push_back(std::move(c));
}

std::string Monitor::run(std::string_view line) const
{
    std::istringstream in{std::string(line)};
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(std::move(w));
    if (words.empty()) return help();
    auto it = std::find_if(commands_.begin(), commands_.end(),
                           [&](const Command& c) { return c.name == words[0]; });
    if (it == commands_.end())
        return "unknown monitor command '" + words[0] + "' (monitor help lists them)\n";
    std::string out;
    try {
        out = it->run(std::vector<std::string>(words.begin() + 1, words.end()));
    } catch (const Usage& e) {
        out = std::string(e.what()) + " (usage: monitor " + it->usage + ")";
    } catch (const std::exception& e) {
        out = "monitor " + it->name + ": " + e.what();
    }
    // An empty reply stays empty; other text gets a newline only if it lacks one.
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out;
}

std::string Monitor::help() const
{
    // Pads to the longest usage plus two: with usages of 4 and 9 characters, the shorter gets 7
    // spaces.
    std::size_t width = 0;
    for (const Command& c : commands_)
        width = std::max(width, c.usage.size());
    std::string out;
    for (const Command& c : commands_)
        out += "monitor " + c.usage + std::string(width - c.usage.size() + 2, ' ') + c.help + "\n";
    return out;
}

} // namespace sim::gdb
