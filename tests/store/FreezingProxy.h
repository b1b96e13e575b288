// FreezingProxy: a TCP proxy on 127.0.0.1 in front of a server's Unix socket, for tests of a
// link that freezes: freeze() stops it forwarding anything either way, and the connections,
// old and new, stay open with nothing passing. Its thread ends with the object.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace sorbel::store::test {

class FreezingProxy {
public:
    explicit FreezingProxy(const std::string& unixSocket) : target_(unixSocket) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
            return;
        port_ = ntohs(at.sin_port);
        pump_ = std::thread([this] { run(); });
    }
    ~FreezingProxy() {
        stop_ = true;
        if (pump_.joinable())
            pump_.join();
        for (const auto& [a, b] : pairs_) {
            ::close(a);
            ::close(b);
        }
        ::close(listener_);
    }
    int port() const { return port_; }
    void freeze() { frozen_ = true; }

private:
    void run() {
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            if (!frozen_)
                for (const auto& [a, b] : pairs_) {
                    fds.push_back({a, POLLIN, 0});
                    fds.push_back({b, POLLIN, 0});
                }
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0 && frozen_) {
                    pairs_.push_back({client, ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)});
                } else if (client >= 0) {
                    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_un to{};
                    to.sun_family = AF_UNIX;
                    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", target_.c_str());
                    if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
                        ADD_FAILURE() << "proxy cannot reach " << target_;
                    pairs_.push_back({client, server});
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                const auto& pair = pairs_[(i - 1) / 2];
                const int from = fds[i].fd;
                const int to = from == pair.first ? pair.second : pair.first;
                char buffer[16384];
                const ssize_t n = ::read(from, buffer, sizeof buffer);
                if (n <= 0) {
                    ::shutdown(to, SHUT_WR);
                    continue;
                }
                for (ssize_t done = 0; done < n;) {
                    // A side the server or the station closed is no signal to the test.
                    const ssize_t w =
                        ::send(to, buffer + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
                    if (w <= 0)
                        break;
                    done += w;
                }
            }
        }
    }

    std::string target_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> frozen_{false};
    std::vector<std::pair<int, int>> pairs_; // client, server
    std::thread pump_;
};

} // namespace sorbel::store::test
