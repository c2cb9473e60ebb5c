/*
 * Stands between a USB host and a device port and records the packets of their transactions as a
 * pcap stream. CapturePort passes each call on to the device, builds the token, data and handshake
 * bytes with their checksums, and keeps a wire clock in nanoseconds for the timestamps. PcapWriter
 * collects those packets until commit(), which CapturePort calls once at the end of a transaction,
 * so a transaction is kept or dropped as a whole. A regular file is written at once; any other
 * descriptor gets a bounded queue that is drained without waiting. The first write error ends the
 * capture for good.
 */
#include "sim/usbhost/usb_capture.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <cstring>
#include <stdexcept>

namespace sim::usb {
namespace {

constexpr std::uint32_t kLinkTypeUsb20 = 288;
// In each packet identifier the high four bits are the complement of the low four: 0x69 is 9 with
// 6 above it.
constexpr std::uint8_t kOut = 0xE1, kIn = 0x69, kSof = 0xA5, kSetup = 0x2D;
constexpr std::uint8_t kData0 = 0xC3, kData1 = 0x4B;
constexpr std::uint8_t kAck = 0xD2, kNak = 0x5A, kStall = 0x1E;
// Full speed: 12 Mbit/s, about 83 ns a bit; packets follow each other after a short gap.
constexpr std::uint64_t kNsPerByte = 667, kGapNs = 500;

void put32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    // Shifting fixes the order as low byte first on any machine, and a pcap reader learns the
    // order from the magic number.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

} // namespace

std::uint8_t token_crc5(std::uint16_t bits11)
{
    // The bits enter lowest first, the order in which they are sent. For address 0 and endpoint 0
    // the register ends at 0x17, its complement is 0x08, and reversed over five bits that is 0x02.
    unsigned crc = 0x1F;
    for (unsigned i = 0; i < 11; ++i) {
        const unsigned bit = (bits11 >> i) & 1u;
        const unsigned top = (crc >> 4) & 1u;
        crc = (crc << 1) & 0x1F;
        if (bit != top) crc ^= 0x05;
    }
    crc ^= 0x1F;
    // Sent from its top bit down, so in the field (first bit lowest) it sits reversed.
    unsigned reversed = 0;
    for (unsigned i = 0; i < 5; ++i)
        reversed |= ((crc >> i) & 1u) << (4 - i);
    return static_cast<std::uint8_t>(reversed);
}

std::uint16_t data_crc16(std::span<const std::uint8_t> payload)
{
    // This form shifts right, so the result already has its first-sent bit lowest and needs no
    // reversal. An empty payload leaves 0xFFFF, which the final complement turns into 0.
    unsigned crc = 0xFFFF;
    for (std::uint8_t b : payload) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return static_cast<std::uint16_t>(crc ^ 0xFFFF);
}

PcapWriter::PcapWriter(int fd, std::size_t queue_limit) : fd_(fd), limit_(queue_limit)
{
    struct stat st {};
    regular_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const int flags = ::fcntl(fd, F_GETFL);
    blocking_ = (flags & O_NONBLOCK) == 0;
    // In append mode writes land at the end of the file whatever the offset is, so the size is the
    // starting point there. This mark is what fail() cuts the file back to.
    if (regular_) whole_end_ = (flags & O_APPEND) ? st.st_size : ::lseek(fd, 0, SEEK_CUR);
    std::vector<std::uint8_t> header;
    put32(header, 0xA1B23C4D); // nanosecond timestamps
    header.insert(header.end(), {2, 0, 4, 0});
    put32(header, 0); // GMT
    put32(header, 0); // accuracy
    put32(header, 65535);
    put32(header, kLinkTypeUsb20);
    pending_ = std::move(header);
    commit();
    // Only a failed write throws. A pipe that is not ready just leaves the header in the queue.
    if (!ok()) throw std::runtime_error("cannot write the capture: " + error_);
}

void PcapWriter::packet(std::uint64_t ns, std::span<const std::uint8_t> bytes)
{
    if (!ok()) return;
    // The record header holds seconds, nanoseconds, captured length and original length:
    // 1,500,000,000 ns becomes 1 and 500,000,000. The two lengths agree because packets are stored
    // whole.
    put32(pending_, static_cast<std::uint32_t>(ns / 1'000'000'000u));
    put32(pending_, static_cast<std::uint32_t>(ns % 1'000'000'000u));
    put32(pending_, static_cast<std::uint32_t>(bytes.size()));
    put32(pending_, static_cast<std::uint32_t>(bytes.size()));
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    ++pending_packets_;
}

void PcapWriter::commit()
{
    // The count is taken and zeroed up front, so the next transaction starts from nothing on
    // whichever path this one leaves.
    const std::uint64_t count = std::exchange(pending_packets_, 0);
    if (pending_.empty() || !ok()) {
        pending_.clear();
        return;
    }
    if (regular_) {
        if (write_all(pending_.data(), pending_.size())) {
            // The mark moves only after the whole transaction is written; if write_all() fails,
            // fail() has already cut back to the previous mark.
            whole_end_ += static_cast<long long>(pending_.size());
            packets_ += count;
        }
    } else if (queue_.size() - queue_start_ + pending_.size() > limit_) {
        // With a limit of 1000 and 950 bytes unsent, a transaction of 50 bytes still fits and one
        // of 60 is dropped entirely.
        dropped_ += count;
    } else {
        queue_.insert(queue_.end(), pending_.begin(), pending_.end());
        // A batch's end is an offset into queue_, counted with the bytes already written before
        // queue_start_.
        batches_.push_back({queue_.size(), count});
        packets_ += count;
        write_queue();
    }
    pending_.clear();
}

bool PcapWriter::flush(int wait_ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        // Writing comes before the deadline check, so a wait of 0 still makes one attempt. True
        // means that the queue is empty and no error occurred.
        write_queue();
        if (!ok() || batches_.empty()) return ok();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
}

// A regular file takes every byte (or fails).
bool PcapWriter::write_all(const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
            return false;
        }
        // A short write is no error; the loop goes on with the bytes left.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Whatever the output takes without waiting, whole transactions at a time and at most
// PIPE_BUF bytes a write (beyond one long transaction), which a pipe takes whole or not at
// all: a reader that never reads again is left no part of a record. A descriptor in blocking
// mode is written only when it is ready.
void PcapWriter::write_queue()
{
    while (ok() && !batches_.empty()) {
        // Starting from the first batch lets one that is longer than PIPE_BUF go out at all. With
        // PIPE_BUF at 4096 and batches ending 3000, 4000 and 5000 bytes ahead, the write takes
        // 4000.
        std::size_t end = batches_.front().end;
        for (const Batch& b : batches_) {
            if (b.end - queue_start_ > PIPE_BUF) break;
            end = b.end;
        }
        if (blocking_) {
            pollfd p{fd_, POLLOUT, 0};
            // An error or a hangup counts as ready, so that the write is tried and reports it;
            // otherwise the queue would wait for a reader that has gone.
            if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLOUT | POLLERR | POLLHUP))) break;
        }
        const ssize_t n = ::write(fd_, queue_.data() + queue_start_, end - queue_start_);
        if (n > 0) {
            queue_start_ += static_cast<std::size_t>(n);
            // After a short write the batch it stopped in stays at the front, and the next write
            // begins in its middle.
            while (!batches_.empty() && batches_.front().end <= queue_start_)
                batches_.pop_front();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        fail(n < 0 ? errno : EIO);
    }
    // Moving the rest down at each write would be costly, so it waits until all is written or half
    // the limit is used up. With 600 of 800 bytes written, the last 200 move to the front and an
    // end of 800 becomes 200.
    if (batches_.empty() || queue_start_ > limit_ / 2) {
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(queue_start_));
        for (Batch& b : batches_)
            b.end -= queue_start_;
        queue_start_ = 0;
    }
}

std::uint64_t PcapWriter::queued() const
{
    std::uint64_t n = 0;
    for (const Batch& b : batches_)
        n += b.packets;
    return n;
}

// Nothing more is written; a regular file loses the part of a record it took.
void PcapWriter::fail(int error_number)
{
    error_ = std::strerror(error_number);
    reader_gone_ = error_number == EPIPE;
    // ftruncate() leaves the file offset where it was, so the offset is moved back as well.
    if (regular_ && whole_end_ >= 0 && ::ftruncate(fd_, whole_end_) == 0)
        ::lseek(fd_, whole_end_, SEEK_SET);
    queue_.clear();
    queue_start_ = 0;
    batches_.clear();
}

CapturePort::CapturePort(Port& device, const Machine& clock, PcapWriter& writer,
                         bool start_of_frames)
    : device_(device), clock_(clock), writer_(writer), start_of_frames_(start_of_frames)
{
}

// The bus carries one packet at a time: a transaction that the host starts while the one
// before is still on the wire (several in one slot of the frame) follows it.
void CapturePort::begin()
{
    // If the last packet ended at 10,500 ns and the machine's clock says 10,000, the new one
    // starts at 10,500; after a quiet time the clock is ahead and wins.
    at_ns_ = std::max(at_ns_, clock_.ns_at(clock_.now()));
}

void CapturePort::set_re_executing(bool on, bool back_where_it_began)
{
    // A repeated call must change nothing: a second "on" would overwrite the saved wire time.
    if (on == re_executing_) return;
    re_executing_ = on;
    // Going back to the start restores the saved time. Otherwise 0 makes the next begin() take the
    // machine's clock.
    if (on)
        at_ns_before_ = at_ns_;
    else
        at_ns_ = back_where_it_began ? at_ns_before_ : 0;
}

void CapturePort::emit(std::span<const std::uint8_t> bytes)
{
    if (!recording_ || re_executing_) return;
    writer_.packet(at_ns_, bytes);
    // A three-byte token takes 3 * 667 + 500 = 2501 ns, so the data packet after it is stamped
    // that much later.
    at_ns_ += bytes.size() * kNsPerByte + kGapNs;
}

void CapturePort::token(std::uint8_t pid, std::uint8_t address, std::uint8_t endpoint)
{
    begin();
    // Address 5 with endpoint 1 gives 0x085. The endpoint mask drops a direction bit, and the
    // checksum goes above, into bits 11 to 15.
    const auto bits = static_cast<std::uint16_t>((address & 0x7F) | (endpoint & 0x0F) << 7);
    const auto field = static_cast<std::uint16_t>(bits | token_crc5(bits) << 11);
    const std::uint8_t bytes[3] = {pid, static_cast<std::uint8_t>(field),
                                   static_cast<std::uint8_t>(field >> 8)};
    emit(bytes);
}

void CapturePort::data(Toggle toggle, std::span<const std::uint8_t> payload)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(payload.size() + 3);
    bytes.push_back(toggle == Toggle::Data0 ? kData0 : kData1);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    const std::uint16_t crc = data_crc16(payload);
    // The checksum goes out low byte first. An empty payload makes a three-byte packet: the
    // identifier and two zero bytes.
    bytes.push_back(static_cast<std::uint8_t>(crc));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    emit(bytes);
}

void CapturePort::handshake(Handshake h)
{
    std::uint8_t pid = 0;
    switch (h) {
    case Handshake::Ack: pid = kAck; break;
    case Handshake::Nak: pid = kNak; break;
    case Handshake::Stall: pid = kStall; break;
    case Handshake::None:
    case Handshake::Timeout: return; // nothing on the wire
    }
    emit(std::span(&pid, 1));
}

void CapturePort::start_of_frame(std::uint16_t frame)
{
    // The option governs only the recording; the device gets its start of frame either way.
    if (start_of_frames_) {
        begin();
        const auto bits = static_cast<std::uint16_t>(frame & 0x7FF);
        const auto field = static_cast<std::uint16_t>(bits | token_crc5(bits) << 11);
        const std::uint8_t bytes[3] = {kSof, static_cast<std::uint8_t>(field),
                                       static_cast<std::uint8_t>(field >> 8)};
        emit(bytes);
        writer_.commit();
    }
    device_.start_of_frame(frame);
}

Handshake CapturePort::setup(std::uint8_t address, std::uint8_t endpoint, const SetupBytes& packet)
{
    // Token and data are stamped before the device is called, because only the handshake depends
    // on its answer. A device that stays silent leaves just these two packets in the record.
    token(kSetup, address, endpoint);
    data(Toggle::Data0, packet);
    const Handshake h = device_.setup(address, endpoint, packet);
    handshake(h);
    writer_.commit();
    return h;
}

Handshake CapturePort::out(std::uint8_t address, std::uint8_t endpoint, Toggle toggle,
                           std::span<const std::uint8_t> payload)
{
    token(kOut, address, endpoint);
    data(toggle, payload);
    const Handshake h = device_.out(address, endpoint, toggle, payload);
    handshake(h);
    writer_.commit();
    return h;
}

InAnswer CapturePort::in(std::uint8_t address, std::uint8_t endpoint, bool host_acks)
{
    token(kIn, address, endpoint);
    InAnswer answer = device_.in(address, endpoint, host_acks);
    // None is data without a handshake phase, as in isochronous transfers. The ACK after data is
    // the host's own, so it is recorded only when the host says that it acknowledges.
    if (answer.handshake == Handshake::Ack || answer.handshake == Handshake::None) {
        data(answer.toggle, answer.data);
        if (answer.handshake == Handshake::Ack && host_acks) handshake(Handshake::Ack);
    } else {
        handshake(answer.handshake);
    }
    writer_.commit();
    return answer;
}

} // namespace sim::usb
