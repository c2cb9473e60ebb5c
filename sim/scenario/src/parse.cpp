// The YAML form of a scenario, read with yaml-cpp. Every node keeps its position, so that each
// message points at the value that is wrong.
#include "sim/scenario/scenario.h"

#include "sim/desk/audio_source.h"
#include "sim/desk/error.h"
#include "sim/desk/numbers.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace sim::scenario {

namespace {

constexpr Nanoseconds kSecond = 1'000'000'000;
constexpr double kLongestSeconds = 3600; // any one time in a scenario
constexpr Nanoseconds kDefaultWithin = kSecond;
// Bins are numbered 0 to 63, levels run from 0 to 128 with both ends included.
constexpr unsigned kBins = 64, kTopLevel = 128;
constexpr std::size_t kLargestFile = 1 << 20;

// Messages quote the file: bytes that are no printable ASCII character are shown as '?'.
std::string printable(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    return out;
}

std::string where_text(int line, int column)
{
    return std::to_string(line) + ":" + std::to_string(column);
}

// Words a node for the "got ..." end of a message. A scalar is quoted with its text, and a node
// that is null or undefined reads as "nothing".
std::string kind_of(const YAML::Node& node)
{
    switch (node.Type()) {
    case YAML::NodeType::Map: return "a map";
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Null: return "nothing";
    case YAML::NodeType::Scalar: return "'" + node.Scalar() + "'";
    default: return "nothing";
    }
}

// Converts nodes to typed values and throws ParseError at the node when one does not fit. Its one
// piece of state is the file's path, used in messages and as the base for relative names. The
// 'what' argument taken by the methods is the start of the message, such as "control: index".
class Reader {
public:
    explicit Reader(std::filesystem::path file) : file_(std::move(file)) {}

    [[noreturn]] void fail(const YAML::Node& node, const std::string& what) const
    {
        // yaml-cpp counts lines and columns from 0, messages count from 1. A node without a
        // position has line -1, which becomes 0 here, and ParseError then leaves the position out.
        const auto mark = node.Mark();
        throw ParseError(file_, mark.line + 1, mark.column + 1, what);
    }
    // For yaml-cpp's own exceptions, which carry a mark but no node.
    [[noreturn]] void fail_at(const YAML::Mark& mark, const std::string& what) const
    {
        throw ParseError(file_, mark.line + 1, mark.column + 1, what);
    }

    std::string scalar(const YAML::Node& node, const std::string& what) const
    {
        // A key with nothing after it is null and not a scalar, so it is refused here; a quoted
        // empty string is a scalar and passes, so callers that need text check for that
        // themselves.
        if (!node.IsScalar()) fail(node, what + ": expected a value, got " + kind_of(node));
        return node.Scalar();
    }

    // Reads decimal or 0x numbers up to and including max. Callers pass the largest value their
    // target type or setting can hold, which is what makes their narrowing casts lossless.
    std::uint64_t integer(const YAML::Node& node, const std::string& what, std::uint64_t max) const
    {
        const std::string text = scalar(node, what);
        std::optional<std::uint64_t> value;
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            std::uint64_t v = 0;
            // 18 characters are "0x" and 16 digits, exactly 64 bits, so the sum below cannot
            // overflow. For 0x1F it runs 1, then 1 * 16 + 15 = 31.
            bool ok = text.size() <= 18;
            for (std::size_t i = 2; ok && i < text.size(); ++i) {
                const char c = text[i];
                const int digit = c >= '0' && c <= '9'   ? c - '0'
                                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                         : -1;
                ok = digit >= 0;
                v = v * 16 + static_cast<std::uint64_t>(digit < 0 ? 0 : digit);
            }
            if (ok) value = v;
        } else {
            value = desk::parse_unsigned(text);
        }
        // A malformed number and one above max end in the same message, since both break the
        // stated range.
        if (!value || *value > max)
            fail(node, what + ": expected a whole number from 0 to " + std::to_string(max) +
                           ", got '" + text + "'");
        return *value;
    }

    bool boolean(const YAML::Node& node, const std::string& what) const
    {
        // Compares the scalar's text, so a quoted "yes" counts as well, while other spellings such
        // as "True" are refused.
        const std::string text = scalar(node, what);
        if (text == "true" || text == "yes" || text == "on") return true;
        if (text == "false" || text == "no" || text == "off") return false;
        fail(node, what + ": expected true or false, got '" + text + "'");
    }

    double number(const YAML::Node& node, const std::string& what) const
    {
        const std::string text = scalar(node, what);
        auto value = desk::parse_double(text);
        if (!value) fail(node, what + ": expected a number, got '" + text + "'");
        return *value;
    }

    // "250ms", "2s", "1.5 s", "500us", or a bare number of seconds.
    Nanoseconds duration(const YAML::Node& node, const std::string& what) const
    {
        const std::string text = scalar(node, what);
        // The unit is the run of letters at the end and the rest is the number: "1.5 s" splits
        // into "1.5 " and "s", and the space is then dropped. An exponent survives this, because
        // "1e3" ends in a digit and so has no unit.
        std::size_t end = text.size();
        while (end > 0 && std::isalpha(static_cast<unsigned char>(text[end - 1])))
            --end;
        const std::string unit = text.substr(end);
        std::string number = text.substr(0, end);
        while (!number.empty() && number.back() == ' ')
            number.pop_back();
        static const std::map<std::string, double> kUnits = {
            {"", 1}, {"s", 1}, {"ms", 1e-3}, {"us", 1e-6}, {"ns", 1e-9}, {"min", 60}};
        auto scale = kUnits.find(unit);
        auto value = desk::parse_double(number);
        // Zero passes, so a caller for which a time of 0 makes no sense has to refuse it itself,
        // as the limit and the blinking period do.
        if (scale == kUnits.end() || !value || *value < 0)
            fail(node, what + ": expected a time such as 250ms, 2s or 500us, got '" + text + "'");
        const double seconds = *value * scale->second;
        // Checked before the conversion: 3600 s are 3.6e12 ns, far inside 64 bits, so llround gets
        // no value it cannot represent.
        if (seconds > kLongestSeconds)
            fail(node, what + ": " + text + " is longer than the longest time a scenario allows (" +
                           std::to_string(static_cast<int>(kLongestSeconds)) + " s)");
        // Rounded and not cut off, because a decimal fraction times its scale may land just below
        // the whole nanosecond. "250ms" gives 250 * 1e-3 = 0.25 s, then 250000000 ns.
        return static_cast<Nanoseconds>(std::llround(seconds * 1e9));
    }

    // [0x41, 66] or "41 42 ff".
    Bytes bytes(const YAML::Node& node, const std::string& what) const
    {
        Bytes out;
        if (node.IsSequence()) {
            for (const auto& item : node)
                out.push_back(static_cast<std::uint8_t>(integer(item, what, 255)));
        } else {
            const std::string& text = node.IsScalar() ? node.Scalar() : "";
            // yaml-cpp gives the tag "?" to a plain scalar and "!" to a quoted one. So an unquoted
            // 41, which could mean 41 or 0x41, is refused, while "41" in quotes is read as the hex
            // pair 0x41. A plain 41 42 or 4f is not made of digits alone and goes on to the hex
            // reader.
            if (node.Tag() == "?" && !text.empty() &&
                std::all_of(text.begin(), text.end(),
                            [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
                fail(node, what + ": a bare number is ambiguous here: write [" + text +
                               "] for that byte, or \"" + text + "\" for hex pairs");
            out = hex_bytes(node, what);
        }
        // Catches an empty list and blank text, and also a map or a null, which have no scalar
        // text and so yield no words.
        if (out.empty()) fail(node, what + ": expected at least one byte");
        return out;
    }

    std::filesystem::path base() const { return file_.parent_path(); }
    const std::filesystem::path& file() const { return file_; }

private:
    // Splits the text at white space and reads each word as one byte. "ff 0 41" gives 255, 0 and
    // 65; "ff00" is refused, as a word may have two digits at most. Since the digits are checked
    // first, stoul can neither throw nor exceed a byte.
    Bytes hex_bytes(const YAML::Node& node, const std::string& what) const
    {
        Bytes out;
        std::istringstream words(node.Scalar());
        for (std::string word; words >> word;) {
            const bool hex = !word.empty() && word.size() <= 2 &&
                             std::all_of(word.begin(), word.end(), [](char c) {
                                 return std::isxdigit(static_cast<unsigned char>(c));
                             });
            if (!hex)
                fail(node,
                     what + ": expected a list of bytes or hex pairs such as \"ff 00 41\", got '" +
                         word + "'");
            out.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
        }
        return out;
    }

    std::filesystem::path file_;
};

// A step's settings: a map whose keys must all be known.
class Settings {
public:
    // Checks the whole map up front, so once a Settings exists its keys are known and unique, and
    // a step parser has just the values and their combinations left to check. The keys are also
    // quoted in the messages as the list of what is expected.
    Settings(const Reader& reader, const YAML::Node& node, const std::string& step,
             std::vector<std::string> keys)
        : reader_(reader), node_(node), step_(step)
    {
        if (!node.IsMap())
            reader.fail(node,
                        step + ": expected settings (" + list(keys) + "), got " + kind_of(node));
        for (auto it = node.begin(); it != node.end(); ++it) {
            // A key that is itself a list or a map becomes the empty string, which is in none of
            // the key lists, and is refused as unknown.
            const std::string key = it->first.IsScalar() ? it->first.Scalar() : "";
            if (std::find(keys.begin(), keys.end(), key) == keys.end())
                reader.fail(it->first,
                            step + ": unknown setting '" + key + "' (expected " + list(keys) + ")");
            // yaml-cpp keeps both entries when a key is repeated; emplace refuses the second,
            // which is how the repeat is noticed.
            if (!values_.emplace(key, it->second).second)
                reader.fail(it->first, step + ": '" + key + "' is given twice");
        }
    }

    // nullopt means the key is absent. A key written without a value is present and returns a null
    // node, which the Reader's methods then refuse.
    std::optional<YAML::Node> get(const std::string& key) const
    {
        auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    bool has(const std::string& key) const { return values_.contains(key); }
    // Builds the message prefix for one setting, "play: loop" for instance, to be passed on to the
    // Reader.
    std::string what(const std::string& key) const { return step_ + ": " + key; }
    const YAML::Node& node() const { return node_; }
    // For faults in the combination of settings, which belong to no single value: the message
    // points at the map as a whole.
    [[noreturn]] void fail(const std::string& message) const
    {
        reader_.fail(node_, step_ + ": " + message);
    }

private:
    static std::string list(const std::vector<std::string>& keys)
    {
        std::string text;
        for (const auto& k : keys)
            text += (text.empty() ? "" : ", ") + k;
        return text;
    }
    // Held by reference, so the Reader must outlive the Settings. The parsers here keep their
    // Settings in a local variable, which satisfies this.
    const Reader& reader_;
    // A YAML::Node is a handle that shares its data, so this copy and those in the map are cheap.
    YAML::Node node_;
    std::string step_;
    std::map<std::string, YAML::Node> values_;
};

using StepParser = std::function<StepAction(const Reader&, const YAML::Node&, const std::string&)>;

void no_settings(const Reader& r, const YAML::Node& value, const std::string& name)
{
    // Null covers both "- suspend" and "- suspend:". An empty map is not null and is refused.
    if (!value.IsNull()) r.fail(value, name + ": takes no settings, got " + kind_of(value));
}

bool generated_sound(const std::string& sound)
{
    // Compares the part before the first colon, or the whole text if there is none: "tone:440"
    // gives "tone". A file called noise.wav is still a file, but one called just noise has to be
    // written as ./noise.
    const std::string kind = sound.substr(0, sound.find(':'));
    return kind == "tone" || kind == "sweep" || kind == "noise" || kind == "silence";
}

// A sound: an --audio form that is not a live pipe, a file relative to the scenario's folder.
step::Play sound(const Reader& r, const YAML::Node& sound_node, bool loop, const std::string& name)
{
    step::Play play;
    play.loop = loop;
    play.sound = r.scalar(sound_node, name);
    if (play.sound == "-")
        r.fail(sound_node, name + ": a live pipe cannot be played in a scenario; give a sound "
                                  "file or tone:, sweep:, noise, silence");
    // Names of generated sounds are no paths and must stay as written; joining them to the folder
    // would turn them into file names.
    if (!generated_sound(play.sound)) {
        std::filesystem::path path(play.sound);
        if (path.is_relative()) path = r.base() / path;
        // This has to come before the source is made, because opening a named pipe for reading
        // blocks until a writer appears. A stat that fails is no error here: the path simply goes
        // on to make_audio_source.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
            r.fail(sound_node, name + ": " + play.sound +
                                   " is a named pipe; a live pipe cannot be played in a scenario");
        play.sound = path.string();
    }
    try {
        // The source is made and dropped at once, to learn while parsing whether it can be made.
        // The step keeps the name and the loop flag, not the source.
        desk::make_audio_source(play.sound, play.loop);
    } catch (const desk::Error& e) {
        std::string why = e.what();
        // The audio code words its errors for the command line; the eight characters of "--audio "
        // would mislead someone who wrote a step in a file.
        if (why.starts_with("--audio ")) why.erase(0, 8);
        r.fail(sound_node, name + ": " + why);
    }
    return play;
}

StepAction parse_play(const Reader& r, const YAML::Node& value, const std::string& name)
{
    // The short form, "play: beep.wav", has no place for loop and plays once.
    if (!value.IsMap()) return sound(r, value, false, name);
    Settings s(r, value, name, {"sound", "loop"});
    if (!s.has("sound")) s.fail("needs a sound");
    const auto loop = s.get("loop");
    // The test for presence comes first, so a missing loop is false and boolean() gets no empty
    // optional.
    return sound(r, *s.get("sound"), loop && r.boolean(*loop, s.what("loop")), name);
}

// A snapshot file's name, relative to the scenario's folder.
std::filesystem::path snapshot_path(const Reader& r, const YAML::Node& node,
                                    const std::string& what)
{
    // Checks the text and not the disk, since the function serves both a snapshot to start from
    // and one that save_snapshot is still to write.
    std::filesystem::path path(r.scalar(node, what));
    if (path.empty()) r.fail(node, what + ": needs a file name");
    return path.is_relative() ? r.base() / path : path;
}

From parse_from(const Reader& r, const YAML::Node& value)
{
    From from;
    // The plain form gives the snapshot's name directly; in the map form the node is replaced by
    // the "snapshot" setting, so the code after the branch treats both alike.
    YAML::Node file = value;
    if (value.IsMap()) {
        Settings s(r, value, "from", {"snapshot", "sound", "loop"});
        if (!s.has("snapshot")) s.fail("needs a snapshot");
        file = *s.get("snapshot");
        const auto loop = s.get("loop");
        if (auto v = s.get("sound"))
            from.sound = sound(r, *v, loop && r.boolean(*loop, s.what("loop")), "from: sound");
        else if (loop)
            r.fail(*loop, "from: loop: needs a sound");
    }
    from.snapshot = snapshot_path(r, file, "from");
    // The position of the file name goes into the result, counted from 1, because the nodes are
    // not kept after parsing.
    from.line = file.Mark().line + 1;
    from.column = file.Mark().column + 1;
    return from;
}

// The order matters: request_type gives the direction, the direction decides whether data or an
// answer may be given, and their sizes supply the length when it is left out.
StepAction parse_control(const Reader& r, const YAML::Node& value, const std::string& name)
{
    Settings s(r, value, name,
               {"request_type", "request", "value", "index", "length", "data", "expect"});
    if (!s.has("request_type") || !s.has("request"))
        s.fail("needs request_type (bmRequestType) and request (bRequest)");
    step::Control c;
    c.setup.request_type =
        static_cast<std::uint8_t>(r.integer(*s.get("request_type"), s.what("request_type"), 255));
    c.setup.request =
        static_cast<std::uint8_t>(r.integer(*s.get("request"), s.what("request"), 255));
    if (auto v = s.get("value"))
        c.setup.value = static_cast<std::uint16_t>(r.integer(*v, s.what("value"), 0xFFFF));
    if (auto v = s.get("index"))
        c.setup.index = static_cast<std::uint16_t>(r.integer(*v, s.what("index"), 0xFFFF));
    // Read from request_type, so it must come after that has been set.
    const bool in = c.setup.device_to_host();
    if (auto v = s.get("data")) {
        if (in) r.fail(*v, name + ": data: a device-to-host request has no data to send");
        c.data = r.bytes(*v, s.what("data"));
    }
    if (auto e = s.get("expect")) {
        // A list or a map leaves the word empty; it matches neither keyword and goes on to the
        // branch for an answer.
        const std::string word = e->IsScalar() ? e->Scalar() : "";
        if (word == "stall") {
            c.expect = step::Control::Expect::Stall;
        } else if (word == "completed") {
            c.expect = step::Control::Expect::Completed;
        } else {
            // A single word with a letter outside the hex digits is taken for a misspelt keyword:
            // "stalled" gets a message naming the keywords, not one about hex pairs. A word such
            // as "ff", or text with a space in it, is left for bytes() to judge.
            if (!e->IsSequence() && word.find(' ') == std::string::npos &&
                !std::all_of(word.begin(), word.end(), ::isxdigit))
                r.fail(*e, name +
                               ": expect: expected completed, stall or the answer's bytes, got " +
                               kind_of(*e));
            if (!in) r.fail(*e, name + ": expect: a host-to-device request answers no bytes");
            c.expect = step::Control::Expect::Answer;
            c.answer = r.bytes(*e, s.what("expect"));
        }
    }
    // When left out, the length follows from the bytes: an expected answer of "12 01 00" gives 3,
    // and so do three bytes of data. A device-to-host request without an answer offers nothing to
    // count, so there the length must be written; a host-to-device request without data gets 0.
    if (auto v = s.get("length")) {
        c.setup.length = static_cast<std::uint16_t>(r.integer(*v, s.what("length"), 0xFFFF));
    } else if (in) {
        if (c.expect != step::Control::Expect::Answer)
            s.fail("a device-to-host request needs its length (wLength)");
        c.setup.length = static_cast<std::uint16_t>(c.answer.size());
    } else {
        c.setup.length = static_cast<std::uint16_t>(c.data.size());
    }
    // An answer shorter than the length is fine, as a device may send less than it was asked for.
    // Answer bytes exist just when expect was given, so the lookup for the message finds it.
    if (c.answer.size() > c.setup.length)
        r.fail(*s.get("expect"), name + ": expect: " + std::to_string(c.answer.size()) +
                                     " bytes cannot come back for a length of " +
                                     std::to_string(c.setup.length));
    return c;
}

StepAction parse_wait(const Reader& r, const YAML::Node& value, const std::string& name)
{
    return step::Wait{r.duration(value, name)};
}

StepAction parse_frame(const Reader& r, const YAML::Node& value, const std::string& name)
{
    Settings s(r, value, name,
               {"peak", "bin", "above", "below", "all_below", "within", "none_for"});
    step::Frame f;
    f.within = kDefaultWithin;
    if (auto none = s.get("none_for")) {
        // Counts the entries of the map, so none_for next to some other setting is refused, and
        // the early return then skips the checks on conditions.
        if (s.node().size() > 1) s.fail("none_for stands alone: no frame at all may come");
        f.none_for = r.duration(*none, s.what("none_for"));
        return f;
    }
    // This and level() dereference the setting without a test: call them after has() has confirmed
    // the key.
    auto bin_number = [&](const std::string& key) {
        return static_cast<unsigned>(r.integer(*s.get(key), s.what(key), kBins - 1));
    };
    auto level = [&](const std::string& key) {
        // The bound is loose on purpose of the message: "above: 200" passes here and is then
        // refused below with the range of levels, which says more than a bare number range.
        return static_cast<unsigned>(r.integer(*s.get(key), s.what(key), 1000));
    };
    if (s.has("peak")) f.peak = bin_number("peak");
    if (s.has("bin")) {
        step::Frame::Bound b{bin_number("bin"), {}, {}};
        if (s.has("above")) b.above = level("above");
        if (s.has("below")) b.below = level("below");
        if (!b.above && !b.below) s.fail("bin needs above or below");
        // Levels end at 128, so above 128 can match nothing, while above 127 still matches 128.
        if (b.above && *b.above >= kTopLevel)
            r.fail(*s.get("above"), name + ": above: no level is above " +
                                        std::to_string(*b.above) + " (levels go from 0 to 128)");
        if (b.below && *b.below == 0)
            r.fail(*s.get("below"), name + ": below: no level is below 0");
        // Both bounds are exclusive and levels are whole numbers: above 10 and below 11 leaves
        // none, above 10 and below 12 leaves 11.
        if (b.above && b.below && *b.below <= *b.above + 1)
            s.fail("no level is above " + std::to_string(*b.above) + " and below " +
                   std::to_string(*b.below));
        f.bins.push_back(b);
    } else if (s.has("above") || s.has("below")) {
        s.fail("above and below need the bin they are about");
    }
    if (s.has("all_below")) {
        f.all_below = level("all_below");
        if (*f.all_below == 0)
            r.fail(*s.get("all_below"), name + ": all_below: no level is below 0");
        // all_below covers the named bin as well. With the bin above 10, its lowest level is 11,
        // so all_below must be at least 12.
        for (const auto& b : f.bins)
            if (b.above && *b.above + 1 >= *f.all_below)
                s.fail("bin " + std::to_string(b.bin) + " cannot be above " +
                       std::to_string(*b.above) + " while all bins are below " +
                       std::to_string(*f.all_below));
    }
    if (!f.peak && f.bins.empty() && !f.all_below)
        s.fail("give at least one condition: peak, bin with above or below, all_below (or "
               "none_for)");
    if (auto w = s.get("within")) f.within = r.duration(*w, s.what("within"));
    return f;
}

StepAction parse_expect_stream(const Reader& r, const YAML::Node& value, const std::string& name,
                               step::Stream stream)
{
    step::Expect e;
    e.stream = stream;
    // One field for two meanings: the time within which the pattern must come or, when absent is
    // set, the time for which it must stay away.
    e.ns = kDefaultWithin;
    // A bare value is text, even if it looks like hex: "expect_port: ff 00" waits for those five
    // characters. Bytes need the map form.
    if (value.IsScalar()) {
        const std::string& text = value.Scalar();
        if (text.empty()) r.fail(value, name + ": the text is empty");
        e.pattern = Bytes(text.begin(), text.end());
        e.text = true;
        return e;
    }
    Settings s(r, value, name, {"text", "bytes", "within", "absent_for"});
    if (s.has("text") && s.has("bytes")) s.fail("give text or bytes, not both");
    if (auto t = s.get("text")) {
        const std::string text = r.scalar(*t, s.what("text"));
        if (text.empty()) r.fail(*t, name + ": text: the text is empty");
        e.pattern = Bytes(text.begin(), text.end());
        e.text = true;
    }
    if (auto b = s.get("bytes")) e.pattern = r.bytes(*b, s.what("bytes"));
    if (s.has("within") && s.has("absent_for")) s.fail("give within or absent_for, not both");
    if (auto w = s.get("within")) e.ns = r.duration(*w, s.what("within"));
    if (auto a = s.get("absent_for")) {
        e.absent = true;
        e.ns = r.duration(*a, s.what("absent_for"));
    }
    // Waiting needs a pattern. absent_for does not, and without text or bytes it leaves the
    // pattern unset.
    if (!e.absent && !e.pattern) s.fail("needs text or bytes to wait for (or absent_for)");
    return e;
}

StepAction parse_send(const Reader& r, const YAML::Node& value, const std::string& name,
                      step::Stream stream)
{
    step::Send send;
    send.stream = stream;
    if (value.IsScalar()) {
        const std::string& text = value.Scalar();
        if (text.empty()) r.fail(value, name + ": the text is empty");
        send.bytes.assign(text.begin(), text.end());
        return send;
    }
    std::vector<std::string> keys = {"text", "bytes"};
    // For the port, rate is not among the keys, so Settings refuses it there as an unknown
    // setting.
    if (stream == step::Stream::Uart) keys.push_back("rate");
    Settings s(r, value, name, keys);
    // Equal means both or neither, and either is wrong: exactly one has to be given.
    if (s.has("text") == s.has("bytes")) s.fail("give text or bytes");
    if (auto t = s.get("text")) {
        const std::string text = r.scalar(*t, s.what("text"));
        if (text.empty()) r.fail(*t, name + ": text: the text is empty");
        send.bytes.assign(text.begin(), text.end());
    }
    if (auto b = s.get("bytes")) send.bytes = r.bytes(*b, s.what("bytes"));
    if (auto rate = s.get("rate")) {
        // The upper bound is part of the integer check, the lower one needs its own, so the rate
        // ends up between 50 and 3000000.
        send.rate = static_cast<std::uint32_t>(r.integer(*rate, s.what("rate"), 3'000'000));
        if (*send.rate < 50) r.fail(*rate, name + ": rate: the lowest rate is 50 bit/s");
    }
    return send;
}

usb::LineCoding line_coding(const Reader& r, const YAML::Node& value, const std::string& name)
{
    usb::LineCoding coding;
    // A bare value is the rate. Whatever is not given keeps the default of usb::LineCoding, here
    // and in the map form.
    if (value.IsScalar()) {
        coding.rate = static_cast<std::uint32_t>(r.integer(value, name, 0xFFFFFFFF));
        return coding;
    }
    Settings s(r, value, name, {"rate", "data_bits", "parity", "stop_bits"});
    if (auto v = s.get("rate"))
        coding.rate = static_cast<std::uint32_t>(r.integer(*v, s.what("rate"), 0xFFFFFFFF));
    if (auto v = s.get("data_bits"))
        coding.data_bits = static_cast<std::uint8_t>(r.integer(*v, s.what("data_bits"), 255));
    if (auto v = s.get("parity")) {
        // The position in this list is the code that is stored: none 0, odd 1, even 2, mark 3,
        // space 4, as in the USB CDC line coding. Reordering the names would change the codes.
        static const std::vector<std::string> kNames = {"none", "odd", "even", "mark", "space"};
        const std::string p = r.scalar(*v, s.what("parity"));
        auto it = std::find(kNames.begin(), kNames.end(), p);
        if (it == kNames.end())
            r.fail(*v, name + ": parity: expected none, odd, even, mark or space, got '" + p + "'");
        coding.parity = static_cast<std::uint8_t>(it - kNames.begin());
    }
    if (auto v = s.get("stop_bits")) {
        // Compared as text, since the stored code is not the number of bits: 1 becomes 0, 1.5
        // becomes 1 and 2 stays 2.
        const std::string b = r.scalar(*v, s.what("stop_bits"));
        if (b == "1")
            coding.stop_bits = 0;
        else if (b == "1.5")
            coding.stop_bits = 1;
        else if (b == "2")
            coding.stop_bits = 2;
        else
            r.fail(*v, name + ": stop_bits: expected 1, 1.5 or 2, got '" + b + "'");
    }
    return coding;
}

StepAction parse_host(const Reader& r, const YAML::Node& value, const std::string& name)
{
    step::ExpectHost h;
    h.ns = kDefaultWithin;
    // Finds the field for a word, or nullptr for an unknown one. The fields are optional, so that
    // "not asked about" stays distinct from "must be false".
    auto flag = [&](const std::string& key) -> std::optional<bool>* {
        if (key == "attached") return &h.attached;
        if (key == "enumerated") return &h.enumerated;
        if (key == "configured") return &h.configured;
        if (key == "streaming") return &h.streaming;
        if (key == "suspended") return &h.suspended;
        return nullptr;
    };
    if (value.IsScalar()) {
        const std::string word = value.Scalar();
        // There is no field for detached: it is attached set to false. In the map form it is
        // written that way, as "attached: false".
        if (word == "detached") {
            h.attached = false;
        } else if (auto* f = flag(word)) {
            *f = true;
        } else {
            r.fail(value, name +
                              ": expected attached, detached, enumerated, configured, "
                              "streaming or suspended, got '" +
                              word + "'");
        }
        return h;
    }
    Settings s(r, value, name,
               {"attached", "enumerated", "configured", "streaming", "suspended", "within", "for"});
    // The result of flag() is dereferenced unchecked, so a name added here must be added there and
    // to the key list too.
    for (const char* key : {"attached", "enumerated", "configured", "streaming", "suspended"})
        if (auto v = s.get(key)) *flag(key) = r.boolean(*v, s.what(key));
    if (!h.attached && !h.enumerated && !h.configured && !h.streaming && !h.suspended)
        s.fail("give at least one of attached, enumerated, configured, streaming, suspended");
    // Comparing an empty optional with false gives false, so a state that was not mentioned cannot
    // trigger this. Writing !h.attached instead would also fire when attached was left out.
    if (h.attached == false &&
        (h.enumerated == true || h.configured == true || h.streaming == true))
        s.fail("a detached device cannot be enumerated, configured or streaming");
    if (h.configured == true && h.enumerated == false) s.fail("a configured device is enumerated");
    if (s.has("within") && s.has("for")) s.fail("give within or for, not both");
    if (auto w = s.get("within")) h.ns = r.duration(*w, s.what("within"));
    // ns is a deadline by default and with within; with for it is how long the state must last,
    // and hold tells the two apart.
    if (auto f = s.get("for")) {
        h.ns = r.duration(*f, s.what("for"));
        h.hold = true;
    }
    return h;
}

StepAction parse_led(const Reader& r, const YAML::Node& value, const std::string& name)
{
    step::ExpectLed led;
    led.ns = kDefaultWithin;
    // Shared by the short form and the state setting; the caller supplies the prefix so that the
    // message names the right one.
    auto state = [&](const YAML::Node& node, const std::string& what) {
        const std::string word = r.scalar(node, what);
        if (word == "on") return step::ExpectLed::Kind::On;
        if (word == "off") return step::ExpectLed::Kind::Off;
        r.fail(node, what + ": expected on or off, got '" + word + "'");
    };
    if (value.IsScalar()) {
        led.kind = state(value, name);
        return led;
    }
    Settings s(r, value, name, {"state", "blinking", "tolerance", "within", "for"});
    // Equal means both or neither were given. After this check the else branch below can rely on
    // blinking being there.
    if (s.has("state") == s.has("blinking"))
        s.fail("give state (on or off) or blinking (a period)");
    if (s.has("within") && s.has("for")) s.fail("give within or for, not both");
    if (auto st = s.get("state")) {
        led.kind = state(*st, s.what("state"));
        if (s.has("tolerance")) s.fail("tolerance belongs to blinking");
    } else {
        led.kind = step::ExpectLed::Kind::Blinking;
        led.period = r.duration(*s.get("blinking"), s.what("blinking"));
        if (led.period == 0) r.fail(*s.get("blinking"), name + ": blinking: the period is 0");
        // One hundredth of the period unless set: 500 ms allows 5 ms. The period has to be known
        // first, and is already known not to be 0.
        led.tolerance = led.period / 100;
        if (auto t = s.get("tolerance")) led.tolerance = r.duration(*t, s.what("tolerance"));
        if (led.tolerance >= led.period) s.fail("the tolerance is as long as the period");
        if (s.has("for")) s.fail("blinking takes within (how long to watch for it)");
        // Replaces the general default, which would be too short for slow blinking: a period of
        // 500 ms gives 4 * 0.5 + 1 = 3 s. It must stand before within is read, which overrides it.
        led.ns = 4 * led.period + kSecond;
    }
    if (auto w = s.get("within")) led.ns = r.duration(*w, s.what("within"));
    if (auto f = s.get("for")) {
        led.ns = r.duration(*f, s.what("for"));
        led.hold = true;
    }
    // Runs last because it needs the final time. The default of four periods and a second passes;
    // a within of 1 s for a 500 ms period is refused, as 1.5 s are needed.
    if (led.kind == step::ExpectLed::Kind::Blinking && led.ns < 3 * led.period)
        s.fail("within must leave time for three changes of the pin (at least three periods)");
    return led;
}

StepAction parse_watchmen(const Reader& r, const YAML::Node& value, const std::string& name)
{
    step::ExpectWatchmen w;
    if (value.IsScalar()) {
        // The word quiet adds no conditions: the step goes out with the defaults of
        // ExpectWatchmen.
        if (value.Scalar() != "quiet") r.fail(value, name + ": expected quiet or settings");
        return w;
    }
    Settings s(r, value, name, {"stack_below", "no_stray_write"});
    if (auto v = s.get("stack_below")) {
        // The wide bound lets 5000 through to the check against 4096, whose message gives the
        // reason. 4096 itself is accepted.
        w.stack_below = static_cast<std::uint32_t>(r.integer(*v, s.what("stack_below"), 1u << 20));
        if (*w.stack_below == 0) r.fail(*v, name + ": stack_below: no stack is below 0 bytes");
        if (*w.stack_below > 4096)
            r.fail(*v, name + ": stack_below: the board has 4096 bytes of SRAM");
    }
    if (auto v = s.get("no_stray_write"))
        w.no_stray_write = r.boolean(*v, s.what("no_stray_write"));
    return w;
}

// The table from a step's name to its parser. It is built on the first call and kept; parse_step
// looks names up in it and step_names lists it, so a new entry here is both accepted and shown in
// messages. The map is sorted, so that list is alphabetical.
const std::map<std::string, StepParser>& step_parsers()
{
    using step::Stream;
    // Makes a parser for a step without settings: it refuses a value and returns a copy of the
    // ready action. The action is captured by value because the table outlives this call.
    auto bare = [](StepAction action) {
        return [action](const Reader& r, const YAML::Node& v, const std::string& name) {
            no_settings(r, v, name);
            return action;
        };
    };
    auto bus = [](step::Bus::Kind kind) {
        return [kind](const Reader& r, const YAML::Node& v, const std::string& name) -> StepAction {
            step::Bus b{kind, true};
            // A reset is the one bus step with a setting, and may also stand bare; enumerate is
            // true unless the file says otherwise. The other kinds take no value.
            if (kind == step::Bus::Kind::Reset && !v.IsNull()) {
                Settings s(r, v, name, {"enumerate"});
                if (auto e = s.get("enumerate")) b.enumerate = r.boolean(*e, s.what("enumerate"));
            } else {
                no_settings(r, v, name);
            }
            return b;
        };
    };
    static const std::map<std::string, StepParser> parsers = {
        {"play", parse_play},
        {"stop_sound", bare(step::StopSound{})},
        {"control", parse_control},
        {"wait", parse_wait},
        {"frame", parse_frame},
        {"expect_port",
         [](const Reader& r, const YAML::Node& v, const std::string& n) {
             return parse_expect_stream(r, v, n, Stream::Port);
         }},
        {"expect_uart",
         [](const Reader& r, const YAML::Node& v, const std::string& n) {
             return parse_expect_stream(r, v, n, Stream::Uart);
         }},
        {"send_port", [](const Reader& r, const YAML::Node& v,
                         const std::string& n) { return parse_send(r, v, n, Stream::Port); }},
        {"send_uart", [](const Reader& r, const YAML::Node& v,
                         const std::string& n) { return parse_send(r, v, n, Stream::Uart); }},
        {"line_coding",
         [](const Reader& r, const YAML::Node& v, const std::string& n) -> StepAction {
             return step::LineCoding{line_coding(r, v, n)};
         }},
        {"open_port",
         [](const Reader& r, const YAML::Node& v, const std::string& n) -> StepAction {
             step::OpenPort open;
             // coding is set in both cases: opening the port without settings uses a default
             // LineCoding.
             if (!v.IsNull())
                 open.coding = line_coding(r, v, n);
             else
                 open.coding = usb::LineCoding{};
             return open;
         }},
        {"close_port", bare(step::ClosePort{})},
        {"mute",
         [](const Reader& r, const YAML::Node& v, const std::string& n) -> StepAction {
             return step::Mute{r.boolean(v, n)};
         }},
        {"volume",
         [](const Reader& r, const YAML::Node& v, const std::string& n) -> StepAction {
             return step::Volume{static_cast<std::uint16_t>(r.integer(v, n, 0xFFFF))};
         }},
        {"bus_reset", bus(step::Bus::Kind::Reset)},
        {"suspend", bus(step::Bus::Kind::Suspend)},
        {"resume", bus(step::Bus::Kind::Resume)},
        {"unplug", bus(step::Bus::Kind::Unplug)},
        {"plug", bus(step::Bus::Kind::Plug)},
        {"expect_host", parse_host},
        {"expect_led", parse_led},
        {"expect_watchmen", parse_watchmen},
        {"save_snapshot",
         [](const Reader& r, const YAML::Node& v, const std::string& n) -> StepAction {
             return step::SaveSnapshot{snapshot_path(r, v, n)};
         }},
    };
    return parsers;
}

std::string step_names()
{
    std::string text;
    for (const auto& [name, parser] : step_parsers())
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Accepts a bare name or a map with one entry, finds the parser by the name and hands it the
// value. The parser gets the name as well, to begin its messages with.
Step parse_step(const Reader& r, const YAML::Node& node)
{
    Step step;
    step.line = node.Mark().line + 1;
    // A default node is null, so a bare "- plug" reaches its parser just as "- plug:" does.
    YAML::Node name_node, value;
    if (node.IsScalar()) {
        name_node = node;
    } else if (node.IsMap() && node.size() == 1) {
        name_node = node.begin()->first;
        value = node.begin()->second;
    } else if (node.IsMap()) {
        auto first = node.begin();
        const std::string name = first->first.IsScalar() ? first->first.Scalar() : "?";
        // Catches a common slip of indentation: "- play:" with "sound:" directly below the p of
        // play makes one map with the keys play and sound, where play has no value.
        if (first->second.IsNull())
            r.fail(node, "step '" + name +
                             "': its settings are not indented under it (write "
                             "them one level deeper than '" +
                             name + ":')");
        // Here the first name does have a value, so the likely cause is a second step without its
        // own dash.
        r.fail(node, "a step is one name with its settings; this one has " +
                         std::to_string(node.size()) + " names (start each step with '- ')");
    } else {
        r.fail(node, "expected a step (" + step_names() + "), got " + kind_of(node));
    }
    // YAML allows a list or a map as a key, and such a key has no name to look up.
    if (!name_node.IsScalar()) r.fail(node, "a step's name must be a word");
    step.name = name_node.Scalar();
    auto parser = step_parsers().find(step.name);
    if (parser == step_parsers().end())
        r.fail(name_node, "unknown step '" + step.name + "' (steps: " + step_names() + ")");
    step.action = parser->second(r, value, step.name);
    return step;
}

} // namespace

ParseError::ParseError(const std::filesystem::path& file, int line, int column,
                       const std::string& what)
    : std::runtime_error(file.string() + (line > 0 ? ":" + where_text(line, column) : "") + ": " +
                         printable(what)),
      file_(file), line_(line), column_(column)
{
}

// Parses in one go and throws ParseError at the first fault, so a caller gets a complete Scenario
// or none. The file need not be readable: its path serves for messages, the default name and
// relative paths.
Scenario parse_scenario(const std::string& text, const std::filesystem::path& file)
{
    Reader r(file);
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::DeepRecursion& e) {
        r.fail_at(e.mark, "not YAML a scenario can be: nested " + std::to_string(e.depth()) +
                              " levels deep");
    } catch (const YAML::Exception& e) {
        r.fail_at(e.mark, "not YAML: " + e.msg);
    }
    if (!root.IsMap())
        throw ParseError(file, 1, 1,
                         "expected a scenario: a map with 'steps' (and optionally name, limit, "
                         "open_port, from), got " +
                             kind_of(root));
    Scenario scenario;
    scenario.file = file;
    // The default, set before the settings are read: tests/beep.yaml is called "beep" unless name
    // is given.
    scenario.name = file.stem().string();
    Settings s(r, root, "scenario", {"name", "description", "limit", "open_port", "from", "steps"});
    if (auto n = s.get("name")) scenario.name = r.scalar(*n, "name");
    // Checked to be a plain value and then dropped; the Scenario does not keep it.
    if (auto d = s.get("description")) r.scalar(*d, "description");
    if (auto l = s.get("limit")) {
        scenario.limit = r.duration(*l, "limit");
        if (scenario.limit == 0) r.fail(*l, "limit: a scenario needs some time");
    }
    if (auto o = s.get("open_port")) scenario.open_port = r.boolean(*o, "open_port");
    if (auto f = s.get("from")) scenario.from = parse_from(r, *f);
    auto steps = s.get("steps");
    if (!steps) throw ParseError(file, 1, 1, "the scenario has no 'steps'");
    if (!steps->IsSequence() || steps->size() == 0)
        r.fail(*steps, "steps: expected a list of steps, each starting with '- '");
    // Steps keep the order of the file.
    for (const auto& node : *steps)
        scenario.steps.push_back(parse_step(r, node));
    return scenario;
}

Scenario parse_scenario_file(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    // Position 0 leaves line and column out of the message, since the fault is not at a place in
    // the text.
    if (!in) throw ParseError(file, 0, 0, "cannot read the file");
    // Read with a bound: the name might be a device that never ends.
    std::string text(kLargestFile + 1, '\0');
    // One byte more than the limit is asked for, which tells a file of exactly 1048576 bytes,
    // still accepted, from a larger one.
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    // A file shorter than the buffer sets the end and fail bits, which is the normal case; so
    // bad() is tested, which reports a real read error.
    if (in.bad()) throw ParseError(file, 0, 0, "cannot read the file");
    if (text.size() > kLargestFile)
        throw ParseError(file, 0, 0,
                         "larger than a scenario file can be (" +
                             std::to_string(kLargestFile >> 10) + " KB)");
    return parse_scenario(text, file);
}

} // namespace sim::scenario
