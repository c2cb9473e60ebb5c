// tonvista-term: the live spectrum of a Korvana board in a terminal, or as text lines; frames
// saved to a file and played back.
#include "dump_view.h"
#include "fd_io.h"
#include "frame_file.h"
#include "live_view.h"
#include "options.h"
#include "play_view.h"
#include "read_loop.h"
#include "serial_device.h"
#include "signal_watch.h"
#include "terminal_colours.h"
#include "terminal_screen.h"

#include <unistd.h>

#include <cstring>
#include <exception>
#include <optional>
#include <vector>

namespace {

constexpr int kFailed = 1;
constexpr int kBadUsage = 2;

void Complain(const std::string& message)
{
    tonvista::term::WriteAllTo(STDERR_FILENO, "tonvista-term: " + message + "\n");
}

// Creates the recorder, or returns nothing when no file was asked for. A refusal is thrown and
// reaches main, which prints it and returns kFailed. The link must be open already, because its
// descriptor is among the inputs the file must not be.
std::optional<tonvista::term::FrameRecorder> OpenRecorder(const tonvista::term::Options& options,
                                                          const tonvista::term::DeviceLink& link)
{
    if (!options.saveFrames) return std::nullopt;
    const tonvista::term::FrameRecorder::Input inputs[] = {
        {link.Fd(), "the port being read (" + link.Path() + ")"},
        {STDIN_FILENO, "the viewer's standard input"},
        {STDOUT_FILENO, "the viewer's standard output"},
        {STDERR_FILENO, "the viewer's standard error"},
    };
    auto created = tonvista::term::FrameRecorder::Create(*options.saveFrames, inputs);
    if (auto* why = std::get_if<std::string>(&created)) throw std::runtime_error(*why);
    return std::move(std::get<tonvista::term::FrameRecorder>(created));
}

// Reads the port until the loop ends and returns the exit status. The recorder is made before the
// screen, so a refused file is reported while the terminal is still in its normal state.
int RunPort(const tonvista::term::Options& options)
{
    tonvista::term::OpenResult opened = tonvista::term::SerialDevice::Open(options.device);
    if (auto* failure = std::get_if<tonvista::term::OpenFailure>(&opened)) {
        Complain(options.device + ": " + failure->reason);
        return kFailed;
    }
    tonvista::term::DeviceLink link(options.device,
                                    std::move(std::get<tonvista::term::SerialDevice>(opened)));
    std::optional<tonvista::term::FrameRecorder> recorder = OpenRecorder(options, link);
    tonvista::term::FrameReader reader;
    tonvista::term::SignalWatch signals(true); // a resized terminal is redrawn
    // Null when nothing is to be saved; otherwise it points into recorder, which must stay in
    // place until the loop has returned.
    tonvista::term::FrameRecorder* saving = recorder ? &*recorder : nullptr;

    int status = 0;
    if (options.dump) {
        tonvista::term::DumpView view(STDOUT_FILENO, STDERR_FILENO, link);
        tonvista::term::RunReadLoop(link, reader, signals, view, saving);
        // EPIPE means that whoever was reading standard output has closed it, as head does after
        // its last line; that is a normal end and leaves status at 0.
        if (view.WriteError() != 0 && view.WriteError() != EPIPE) {
            Complain(std::string("cannot write the frames: ") + std::strerror(view.WriteError()));
            status = kFailed;
        }
    } else {
        // Screen and view live in this block alone, so the terminal is restored before a complaint
        // about the recorder is printed below.
        tonvista::term::TerminalScreen screen(STDIN_FILENO, STDOUT_FILENO,
                                              tonvista::term::DetectColourMode());
        tonvista::term::LiveView view(screen, signals, link, reader, options.view);
        tonvista::term::RunReadLoop(link, reader, signals, view, saving);
    }
    if (recorder) {
        // Saves the bytes that came after the last frame. Finish does the last write, so Failed is
        // asked only afterwards, when its answer covers that write too.
        recorder->Finish(tonvista::term::Clock::now(), reader.Between());
        if (recorder->Failed()) {
            Complain(recorder->Error());
            status = kFailed;
        }
    }
    return status;
}

// Plays a recording back, as text or on the screen. A file that goes bad at some line still plays
// the frames before it; the problem is then printed and the status is kFailed.
int RunPlay(const tonvista::term::Options& options)
{
    const tonvista::term::Recording recording = tonvista::term::LoadRecording(*options.play);
    std::string problem;
    if (!recording.problem.empty()) {
        // "FILE, line 57: ..." or "FILE: holds no frames"
        problem = *options.play + (recording.problem.starts_with("line ") ? ", " : ": ") +
                  recording.problem;
        if (!recording.frames.empty())
            problem +=
                " (the " + std::to_string(recording.frames.size()) + " frames before it play)";
    }
    // RecordingParser promises a problem for a file without frames, so there is a message to print
    // here.
    if (recording.frames.empty()) {
        Complain(problem);
        return kFailed;
    }
    if (options.dump) {
        tonvista::term::SignalWatch signals;
        for (const tonvista::term::PlayFrame& f : recording.frames) {
            tonvista::FrameValues values{};
            // A recording keeps the bytes as they were sent, so each is mapped here before it can
            // be printed as a value.
            for (std::size_t i = 0; i < values.size(); ++i)
                values[i] = tonvista::MapValueByte(f.bytes[i]);
            if (signals.stop_requested()) break;
            if (const int error = tonvista::term::WriteAllTo(
                    STDOUT_FILENO, tonvista::term::FormatFrameLine(values));
                error != 0) {
                // Leaves the loop instead of returning, so that a problem found in the file is
                // still reported below.
                if (error == EPIPE) break;
                Complain(std::string("cannot write the frames: ") + std::strerror(error));
                return kFailed;
            }
        }
    } else {
        tonvista::term::SignalWatch signals(true);
        tonvista::term::TerminalScreen screen(STDIN_FILENO, STDOUT_FILENO,
                                              tonvista::term::DetectColourMode());
        tonvista::term::PlayView view(screen, *options.play, recording, options.speed, options.view,
                                      problem);
        tonvista::term::RunPlayLoop(view, signals);
    }
    if (!problem.empty()) {
        Complain(problem);
        return kFailed;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string_view> args(argv + 1, argv + argc);
    try {
        const tonvista::term::Options options = tonvista::term::ParseOptions(args);
        // Help and version are answered before a port or recording is opened, so they work without
        // a device.
        if (options.help) {
            tonvista::term::WriteAllTo(STDOUT_FILENO, tonvista::term::UsageText());
            return 0;
        }
        if (options.version) {
            tonvista::term::WriteAllTo(STDOUT_FILENO,
                                       std::string("tonvista-term ") + KORVANA_VERSION + "\n");
            return 0;
        }
        return options.play ? RunPlay(options) : RunPort(options);
    } catch (const tonvista::term::UsageError& e) {
        Complain(std::string(e.what()) + " (see --help)");
        return kBadUsage;
    } catch (const std::exception& e) {
        // The terminal has been restored by the time this runs: the screen's guard unwound.
        Complain(e.what());
        return kFailed;
    }
}
