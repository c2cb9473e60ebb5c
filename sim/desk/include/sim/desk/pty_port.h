// A pseudo-terminal that stands for a serial port, with a symlink to its slave side.
#pragma once

#include "sim/desk/line_coding.h"
#include "unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace sim::desk {

using posix::UniqueFd;

// The resolved form of a path whose last part may not exist yet (or be a link): its folder
// with every link followed, and its own name.
std::filesystem::path resolved_path(const std::filesystem::path& path);

// Places a symlink to `target` at `link` and removes it again when destroyed, unless
// someone has replaced it meanwhile. A link left by an earlier run (to a pseudo-terminal,
// or dangling) is replaced; a link that a live run holds, and any other file or link there,
// is an unusable path (Error). The hold is an abstract socket named after the resolved
// path, so it ends with the process however that ends.
class LinkGuard {
public:
    LinkGuard(std::filesystem::path link, const std::string& target);
    ~LinkGuard();
    LinkGuard(const LinkGuard&) = delete;
    LinkGuard& operator=(const LinkGuard&) = delete;

    const std::filesystem::path& path() const { return link_; }

private:
    std::filesystem::path link_;
    std::string target_;
    UniqueFd hold_;
};

// The master side of a pty, which this program keeps; programs open the slave side.
// The master is non-blocking. The slave is never held open here, so whether some program
// has it open can be seen.
class PtyPort {
public:
    enum class Mode { Terminal, Raw };
    // Terminal: the settings a freshly attached USB serial port has (9600 8N1, canonical
    // input with echo). Raw: no processing, for a plain wire.
    explicit PtyPort(Mode mode);

    const std::string& slave_path() const { return slave_path_; }
    int master() const { return master_.get(); }

    // True while at least one program has the slave side open.
    bool slave_open() const;
    // The slave's current line settings; `line` holds the previous reading.
    void read_line(TerminalLine& line) const;

    // Bytes to the reader; returns how many the pty took (0 when its buffer is full).
    std::size_t write_some(std::span<const std::uint8_t> bytes);
    // Bytes the program wrote to the slave; 0 when there are none.
    std::size_t read_some(std::span<std::uint8_t> bytes);
    // Drops whatever the program has written and this side has not read yet.
    void discard_input();

    // At the end of a run: the slave side opened here, to see what waits unread in it
    // (while it is open, slave_open() is always true).
    UniqueFd watch_slave() const;
    // Bytes on their way to the program that it has not read yet (those the terminal layer
    // holds back once its buffer is full are not seen).
    static std::size_t unread(int slave);
    // Takes every byte still unread and returns how many there were; what was lost with the
    // port, to be counted exactly.
    static std::size_t take_unread(int slave);

private:
    UniqueFd master_;
    std::string slave_path_;
};

} // namespace sim::desk
