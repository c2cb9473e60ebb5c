#include "sim/desk/uart_feeder.h"

#include "sim/desk/error.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace sim::desk {

UartFeeder::UartFeeder(DeskBoard& board, std::optional<std::uint32_t> rate)
    : board_(board), rate_(rate)
{
}

void UartFeeder::send_file(const std::filesystem::path& path)
{
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status))
        throw Error("--uart-file " + path.string() + ": no such file");
    // A device or a pipe may never end (/dev/zero) and cannot be sent once as a whole.
    if (!std::filesystem::is_regular_file(status))
        throw Error("--uart-file " + path.string() + ": not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("--uart-file " + path.string() + ": cannot be read");
    file_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) throw Error("--uart-file " + path.string() + ": cannot be read");
    file_sent_ = false;
}

void UartFeeder::poll(bool host_listening)
{
    if (!file_sent_ && !file_.empty() && host_listening) {
        waiting_.insert(waiting_.end(), file_.begin(), file_.end());
        file_sent_ = true;
    }
    if (port_) {
        std::uint8_t bytes[512];
        // Only take more from the program while the line keeps up, so its writes slow down
        // to line speed instead of piling up here.
        while (waiting_.size() - waiting_at_ < 4096) {
            std::size_t n = port_->read_some(bytes);
            if (n == 0) break;
            waiting_.insert(waiting_.end(), bytes, bytes + n);
        }
    }
    std::size_t room = kQueued - std::min(kQueued, board_.uart_pending());
    std::size_t take = std::min(room, waiting_.size() - waiting_at_);
    if (take > 0) {
        board_.uart_write(std::span(waiting_).subspan(waiting_at_, take), rate_);
        waiting_at_ += take;
    }
    if (waiting_at_ == waiting_.size()) {
        waiting_.clear();
        waiting_at_ = 0;
    }
}

} // namespace sim::desk
