// The floor of the server figures: one thread, epoll, keep-alive, every
// complete POST answered with the same fixed XML-RPC response. No parsing
// beyond the header end and Content-Length. Prints its port; ends on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

// One epoll loop accepts loopback connections and keeps the bytes not yet answered in pending,
// keyed by descriptor. Each read appends to its connection's buffer; complete() then measures
// requests off the front, and each is erased and answered with the one response built before the
// loop. The port is printed only after listen() has succeeded, so a client that reads it can
// connect at once.
const char kBody[] =
    "<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n<value><nil/></value></param>\n"
    "</params>\n</methodResponse>\n";

std::string response() {
    // sizeof counts the literal's terminating NUL, which is not sent, hence the minus one.
    return "HTTP/1.1 200 OK\r\nServer: bare\r\nContent-Type: text/xml\r\nContent-Length: " +
           std::to_string(sizeof kBody - 1) + "\r\n\r\n" + kBody;
}

// Bytes of the first complete request in buf, or 0 when it is not complete.
std::size_t complete(const std::string& buf) {
    const auto end = buf.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    std::size_t length = 0;
    const char* cl = strcasestr(buf.c_str(), "\r\ncontent-length:");
    // A match past the header end is body text and is ignored. 17 is the length of the searched
    // text, so the digits follow; with the header end at 100 and a length of 50, total is 154.
    if (cl && cl < buf.c_str() + end) length = std::strtoul(cl + 17, nullptr, 10);
    const std::size_t total = end + 4 + length;
    return buf.size() >= total ? total : 0;
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the kernel picks a free one and getsockname reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(ls, 128) != 0) return 1;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("%u\n", ntohs(addr.sin_port));
    // Into a pipe stdout is block-buffered, and the loop below never returns to flush it.
    std::fflush(stdout);

    const std::string answer = response();
    const int ep = ::epoll_create1(0);
    epoll_event ev{EPOLLIN, {.fd = ls}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
    std::unordered_map<int, std::string> pending;
    epoll_event events[64];
    char chunk[65536];
    while (true) {
        const int n = ::epoll_wait(ep, events, 64, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == ls) {
                const int c = ::accept(ls, nullptr, nullptr);
                if (c < 0) continue;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                epoll_event cev{EPOLLIN, {.fd = c}};
                ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                continue;
            }
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got <= 0) {
                ::close(fd);
                // The kernel reuses descriptor numbers; a leftover entry would prefix the next
                // connection's first request.
                pending.erase(fd);
                continue;
            }
            std::string& buf = pending[fd];
            buf.append(chunk, static_cast<std::size_t>(got));
            // One read may complete several pipelined requests, and epoll does not report bytes
            // already taken from the socket, so the buffer is drained here.
            while (const std::size_t used = complete(buf)) {
                buf.erase(0, used);
                if (::write(fd, answer.data(), answer.size()) < 0) break;
            }
        }
    }
}
