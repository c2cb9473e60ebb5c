// Kept apart: <asm/termbits.h> clashes with <termios.h>.
#include "sim/desk/line_coding.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace sim::desk {

bool read_terminal_line(int fd, TerminalLine& line)
{
    struct termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) != 0) return false;
    LineCoding c;
    c.rate = t.c_ospeed;
    switch (t.c_cflag & CSIZE) {
    case CS5: c.data_bits = 5; break;
    case CS6: c.data_bits = 6; break;
    case CS7: c.data_bits = 7; break;
    default: c.data_bits = 8; break;
    }
    c.stop_bits = (t.c_cflag & CSTOPB) ? 2 : 0;
    if (!(t.c_cflag & PARENB))
        c.parity = 0;
    else if (t.c_cflag & CMSPAR)
        c.parity = (t.c_cflag & PARODD) ? 3 : 4;
    else
        c.parity = (t.c_cflag & PARODD) ? 1 : 2;
    line.hangup = (t.c_cflag & CBAUD) == B0;
    if (line.hangup) c.rate = line.coding.rate; // B0 keeps the last rate, as the host driver does
    line.coding = c;
    return true;
}

} // namespace sim::desk
