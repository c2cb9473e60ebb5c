/*
 * Turns scenario outcomes into one JUnit XML document and words a single failure as one line. The
 * writer goes over the outcomes twice: first to sum the counts and the time that the opening tags
 * carry as attributes, then to write a testcase per outcome. Failure lines are built as plain text
 * and escaped when they enter the XML, so failure_line itself returns unescaped text.
 */
#include "sim/scenario/junit.h"

#include <cstdio>

namespace sim::scenario {

namespace {

std::string escaped(const std::string& text)
{
    std::string out;
    // Bytes are taken as unsigned so that UTF-8 passes through: as a signed char, 0xC3 would be
    // negative, fall below 0x20 and turn into '?'.
    for (unsigned char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\n':
        case '\t': out += static_cast<char>(c); break;
        default:
            // XML 1.0 has no place for other control characters.
            out += c < 0x20 ? '?' : static_cast<char>(c);
        }
    }
    return out;
}

std::string seconds(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", s);
    return text;
}

} // namespace

std::string failure_line(const Scenario& scenario, const Failure& f)
{
    return scenario.file.string() + ":" + std::to_string(f.line) + ": at " +
           format_seconds(f.at_ns) + ": " + f.step + ": " + f.message;
}

void write_junit(std::ostream& out, const std::vector<Outcome>& outcomes)
{
    std::size_t failures = 0, errors = 0;
    double wall = 0;
    for (const auto& o : outcomes) {
        failures += o.result.outcome == Result::Outcome::Failed;
        // A time-out counts as an error and not as a failure, matching the tag chosen for its
        // testcase below.
        errors += o.result.outcome == Result::Outcome::TimedOut;
        wall += o.result.wall_seconds;
    }
    // There is a single suite, so the same counts serve both testsuites and testsuite.
    const std::string counts = " tests=\"" + std::to_string(outcomes.size()) + "\" failures=\"" +
                               std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
                               "\" time=\"" + seconds(wall) + "\"";
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites" << counts << ">\n"
        << "  <testsuite name=\"korvana-sim test\"" << counts << " skipped=\"0\">\n";
    for (const auto& o : outcomes) {
        const Scenario& s = *o.scenario;
        // The folder stands in for the class: tests/beep.yaml gives "tests", and a bare file name
        // has no parent path and gives ".".
        auto classname = s.file.parent_path().string();
        out << "    <testcase classname=\"" << escaped(classname.empty() ? "." : classname)
            << "\" name=\"" << escaped(s.name) << "\" file=\"" << escaped(s.file.string())
            << "\" time=\"" << seconds(o.result.wall_seconds) << "\">\n";
        if (o.result.outcome != Result::Outcome::Passed) {
            const char* tag = o.result.outcome == Result::Outcome::TimedOut ? "error" : "failure";
            std::string lines;
            for (const auto& f : o.result.failures)
                lines += failure_line(s, f) + "\n" + (f.detail.empty() ? "" : f.detail + "\n");
            // The attribute carries the first failure, the element's body the whole list; an
            // outcome without failures leaves both empty.
            const std::string first =
                o.result.failures.empty() ? "" : failure_line(s, o.result.failures.front());
            out << "      <" << tag << " message=\"" << escaped(first) << "\" type=\""
                << (o.result.outcome == Result::Outcome::TimedOut ? "time limit" : "step") << "\">"
                << escaped(lines) << "</" << tag << ">\n";
        }
        if (!o.result.kept.empty() || !o.result.notes.empty()) {
            out << "      <system-out>";
            for (const auto& k : o.result.kept)
                out << "kept " << escaped(k.string()) << "\n";
            for (const auto& n : o.result.notes)
                out << escaped(n) << "\n";
            out << "</system-out>\n";
        }
        out << "    </testcase>\n";
    }
    out << "  </testsuite>\n</testsuites>\n";
}

} // namespace sim::scenario
