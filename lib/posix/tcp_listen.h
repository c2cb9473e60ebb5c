// A listening TCP socket for the board's servers: the first address of HOST that binds, port 0
// for any free one, non-blocking.
#pragma once

#include "unique_fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace posix {

struct TcpListener {
    UniqueFd fd;
    std::uint16_t port = 0; // the one bound
};

// Throws std::runtime_error("<option>: cannot ... <where>: why") with a message for the user;
// `where` describes the address for it.
inline TcpListener listen_tcp(const std::string& host, std::uint16_t port,
                              const std::string& option, const std::string& where)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0)
        throw std::runtime_error(option + ": cannot resolve " + host + ": " + ::gai_strerror(rc));
    TcpListener listener;
    std::string failure;
    for (addrinfo* ai = list; ai && !listener.fd; ai = ai->ai_next) {
        UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd) continue;
        const int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 ||
            ::listen(fd.get(), SOMAXCONN) != 0) {
            failure = std::strerror(errno);
            continue;
        }
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
        listener.port =
            ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        listener.fd = std::move(fd);
    }
    ::freeaddrinfo(list);
    if (!listener.fd)
        throw std::runtime_error(option + ": cannot listen on " + where + ": " + failure);
    ::fcntl(listener.fd.get(), F_SETFL, ::fcntl(listener.fd.get(), F_GETFL) | O_NONBLOCK);
    return listener;
}

} // namespace posix
