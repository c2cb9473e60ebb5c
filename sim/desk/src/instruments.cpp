#include "instruments.h"

#include "sim/desk/error.h"

#include "sim/gdb/gdb_server.h"
#include "sim/core/profile.h"
#include "sim/board/board.h"
#include "sim/usbhost/usb_capture.h"
#include "sim/models/usb_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace desk {

Instruments::Instruments(sim::Board& board, const RunOptions& options) : board_(board)
{
    if (options.profile) {
        profile_path_ = *options.profile;
        profile_file_.open(profile_path_, std::ios::out | std::ios::trunc);
        if (!profile_file_)
            throw Error(
                system_message("cannot write the profile " + profile_path_.string(), errno));
        command_ = options.firmware ? options.firmware->filename().string() : "Korvana.elf";
        profile_ = std::make_unique<sim::Profile>(board.image());
        board.executor().set_profile(profile_.get());
    }
    if (options.capture) {
        if (*options.capture == "-") {
            capture_name_ = "standard output";
            writer_ = std::make_unique<sim::usb::PcapWriter>(STDOUT_FILENO);
        } else {
            capture_name_ = options.capture->string();
            capture_fd_ = korvana::UniqueFd(
                ::open(capture_name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            if (!capture_fd_)
                throw Error(system_message("cannot write the capture " + capture_name_, errno));
            try {
                writer_ = std::make_unique<sim::usb::PcapWriter>(capture_fd_.get());
            } catch (const std::exception& e) {
                throw Error(capture_name_ + ": " + e.what());
            }
        }
        capture_ = std::make_unique<sim::usb::CapturePort>(board.usb(), board, *writer_,
                                                           options.capture_sof);
    }
    if (options.gdb) {
        try {
            gdb_ = std::make_unique<sim::gdb::Server>(board, sim::gdb::Address::parse(*options.gdb),
                                                      options.gdb_wait);
        } catch (const std::exception& e) {
            throw Error(e.what());
        }
    }
}

Instruments::~Instruments() = default;

sim::usb::Port& Instruments::cable()
{
    if (capture_) return *capture_;
    return board_.usb();
}

std::vector<std::string> Instruments::describe() const
{
    std::vector<std::string> lines;
    if (gdb_)
        lines.push_back("gdb: target remote " + gdb_->address().describe() +
                        (gdb_->holding() ? " (board held at the reset vector)" : ""));
    if (capture_) lines.push_back("USB capture: " + capture_name_);
    if (profile_) lines.push_back("cycle profile: " + profile_path_.string() + " at the end");
    return lines;
}

bool Instruments::held(int wait_ms)
{
    if (writer_ && !writer_->ok() && !capture_failed_) {
        capture_failed_ = true;
        events_.push_back("USB capture stopped: " + writer_->error());
    }
    if (!gdb_) return false;
    gdb_->poll(0);
    if (gdb_->holding()) gdb_->poll(wait_ms);
    return gdb_->holding() || gdb_->kill_requested();
}

bool Instruments::kill_requested() const
{
    return gdb_ && gdb_->kill_requested();
}

std::vector<std::string> Instruments::take_events()
{
    std::vector<std::string> events = std::exchange(events_, {});
    if (gdb_)
        for (auto& e : gdb_->take_events())
            events.push_back(std::move(e));
    return events;
}

void Instruments::finish()
{
    if (!profile_ || finished_) return;
    finished_ = true;
    profile_->settle(board_.now(), board_.instructions());
    profile_->write_callgrind(profile_file_, command_);
    profile_file_.flush();
    if (!profile_file_) throw Error("cannot write the profile " + profile_path_.string());
}

} // namespace desk
