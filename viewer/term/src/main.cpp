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
    tvterm::WriteAllTo(STDERR_FILENO, "tonvista-term: " + message + "\n");
}

std::optional<tvterm::FrameRecorder> OpenRecorder(const tvterm::Options& options,
                                                  const tvterm::DeviceLink& link)
{
    if (!options.saveFrames) return std::nullopt;
    const tvterm::FrameRecorder::Input inputs[] = {
        {link.Fd(), "the port being read (" + link.Path() + ")"},
        {STDIN_FILENO, "the viewer's standard input"},
        {STDOUT_FILENO, "the viewer's standard output"},
        {STDERR_FILENO, "the viewer's standard error"},
    };
    auto created = tvterm::FrameRecorder::Create(*options.saveFrames, inputs);
    if (auto* why = std::get_if<std::string>(&created)) throw std::runtime_error(*why);
    return std::move(std::get<tvterm::FrameRecorder>(created));
}

int RunPort(const tvterm::Options& options)
{
    tvterm::OpenResult opened = tvterm::SerialDevice::Open(options.device);
    if (auto* failure = std::get_if<tvterm::OpenFailure>(&opened)) {
        Complain(options.device + ": " + failure->reason);
        return kFailed;
    }
    tvterm::DeviceLink link(options.device, std::move(std::get<tvterm::SerialDevice>(opened)));
    std::optional<tvterm::FrameRecorder> recorder = OpenRecorder(options, link);
    tvterm::FrameReader reader;
    tvterm::SignalWatch signals(true); // a resized terminal is redrawn
    tvterm::FrameRecorder* saving = recorder ? &*recorder : nullptr;

    int status = 0;
    if (options.dump) {
        tvterm::DumpView view(STDOUT_FILENO, STDERR_FILENO, link);
        tvterm::RunReadLoop(link, reader, signals, view, saving);
        if (view.WriteError() != 0 && view.WriteError() != EPIPE) {
            Complain(std::string("cannot write the frames: ") + std::strerror(view.WriteError()));
            status = kFailed;
        }
    } else {
        tvterm::TerminalScreen screen(STDIN_FILENO, STDOUT_FILENO, tvterm::DetectColourMode());
        tvterm::LiveView view(screen, signals, link, reader, options.view);
        tvterm::RunReadLoop(link, reader, signals, view, saving);
    }
    if (recorder) {
        recorder->Finish(tvterm::Clock::now(), reader.Between());
        if (recorder->Failed()) {
            Complain(recorder->Error());
            status = kFailed;
        }
    }
    return status;
}

int RunPlay(const tvterm::Options& options)
{
    const tvterm::Recording recording = tvterm::LoadRecording(*options.play);
    std::string problem;
    if (!recording.problem.empty()) {
        // "FILE, line 57: ..." or "FILE: holds no frames"
        problem = *options.play + (recording.problem.starts_with("line ") ? ", " : ": ") +
                  recording.problem;
        if (!recording.frames.empty())
            problem +=
                " (the " + std::to_string(recording.frames.size()) + " frames before it play)";
    }
    if (recording.frames.empty()) {
        Complain(problem);
        return kFailed;
    }
    if (options.dump) {
        tvterm::SignalWatch signals;
        for (const tvterm::PlayFrame& f : recording.frames) {
            tonvista::FrameValues values{};
            for (std::size_t i = 0; i < values.size(); ++i)
                values[i] = tonvista::MapValueByte(f.bytes[i]);
            if (signals.stop_requested()) break;
            if (const int error =
                    tvterm::WriteAllTo(STDOUT_FILENO, tvterm::FormatFrameLine(values));
                error != 0) {
                if (error == EPIPE) break;
                Complain(std::string("cannot write the frames: ") + std::strerror(error));
                return kFailed;
            }
        }
    } else {
        tvterm::SignalWatch signals(true);
        tvterm::TerminalScreen screen(STDIN_FILENO, STDOUT_FILENO, tvterm::DetectColourMode());
        tvterm::PlayView view(screen, *options.play, recording, options.speed, options.view,
                              problem);
        tvterm::RunPlayLoop(view, signals);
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
        const tvterm::Options options = tvterm::ParseOptions(args);
        if (options.help) {
            tvterm::WriteAllTo(STDOUT_FILENO, tvterm::UsageText());
            return 0;
        }
        if (options.version) {
            tvterm::WriteAllTo(STDOUT_FILENO,
                               std::string("tonvista-term ") + KORVANA_VERSION + "\n");
            return 0;
        }
        return options.play ? RunPlay(options) : RunPort(options);
    } catch (const tvterm::UsageError& e) {
        Complain(std::string(e.what()) + " (see --help)");
        return kBadUsage;
    } catch (const std::exception& e) {
        // The terminal has been restored by the time this runs: the screen's guard unwound.
        Complain(e.what());
        return kFailed;
    }
}
