// StubNameServer: a name server on a loopback address, for tests of host names looked up
// under a deadline. It answers A queries for the names it was given (their IPv4 addresses,
// in the order given) once start() was called, every other query of a known name with no record, an
// unknown name with "no such name"; silence(true) makes it drop every query from then on, as a name
// server that is down or cut off does, until silence(false). Its thread ends with the object.
//
// useOnlyThisNameServer(server, error): makes this test process (and the children it starts)
// ask only `server`, through a resolv.conf of its own mounted over /etc/resolv.conf in a
// mount namespace of the process's own, with one try of 30 s per query (a silent name server
// holds a lookup half a minute). Needs root and a process with one thread (unshare); false
// with the reason otherwise, for the test to skip. The rest of the machine is untouched.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace sorbel::store::test {

class StubNameServer {
public:
    // Binds the first free 127.0.53.N:53.
    explicit StubNameServer(std::map<std::string, std::vector<std::string>> names)
        : names_(std::move(names)) {
        for (int last = 1; last < 255 && socket_ < 0; ++last) {
            const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(53);
            const std::string address = "127.0.53." + std::to_string(last);
            ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
            if (::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
                socket_ = s;
                address_ = address;
            } else {
                ::close(s);
            }
        }
    }
    // Answers from now on (after useOnlyThisNameServer, which needs the process's one thread).
    void start() {
        if (socket_ >= 0 && !thread_.joinable())
            thread_ = std::thread([this] { run(); });
    }
    ~StubNameServer() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (socket_ >= 0)
            ::close(socket_);
    }
    StubNameServer(const StubNameServer&) = delete;
    StubNameServer& operator=(const StubNameServer&) = delete;

    // Where it listens (port 53); empty when no address was free.
    const std::string& address() const { return address_; }
    void silence(bool silent) { silent_ = silent; }

private:
    static constexpr std::uint16_t typeA = 1;
    static constexpr std::size_t headerSize = 12;

    void run() {
        while (!stop_) {
            pollfd p{socket_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            std::uint8_t query[512];
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t n = ::recvfrom(socket_, query, sizeof query, 0,
                                         reinterpret_cast<sockaddr*>(&from), &size);
            if (n <= static_cast<ssize_t>(headerSize) || silent_)
                continue;
            std::vector<std::uint8_t> answer = answerTo(query, static_cast<std::size_t>(n));
            if (!answer.empty())
                ::sendto(socket_, answer.data(), answer.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), size);
        }
    }

    // The answer to one query: its header and question echoed, then the records.
    std::vector<std::uint8_t> answerTo(const std::uint8_t* query, std::size_t size) const {
        std::string name;
        std::size_t at = headerSize;
        while (at < size && query[at] != 0) {
            const std::size_t length = query[at];
            if (at + 1 + length > size)
                return {};
            name += (name.empty() ? "" : ".") +
                    std::string(reinterpret_cast<const char*>(query + at + 1), length);
            at += 1 + length;
        }
        if (at + 5 > size)
            return {};
        const std::size_t questionEnd = at + 5; // the root label, type and class
        const std::uint16_t type = static_cast<std::uint16_t>(query[at + 1] << 8 | query[at + 2]);
        const auto known = names_.find(name);
        std::vector<std::string> addresses;
        if (known != names_.end() && type == typeA)
            addresses = known->second;
        std::vector<std::uint8_t> answer(query, query + questionEnd);
        answer[2] = 0x81;                                // an answer, recursion wanted
        answer[3] = known == names_.end() ? 0x83 : 0x80; // recursion available; no such name
        answer[4] = 0;
        answer[5] = 1; // one question
        answer[6] = 0;
        answer[7] = static_cast<std::uint8_t>(addresses.size());
        for (int i = 8; i < 12; ++i)
            answer[i] = 0; // no authority, no additional records
        for (const std::string& address : addresses) {
            in_addr a{};
            ::inet_pton(AF_INET, address.c_str(), &a);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&a.s_addr);
            // The question's name (a pointer to offset 12), A, IN, no caching, 4 bytes.
            const std::uint8_t record[] = {0xC0, 0x0C, 0, typeA, 0, 1, 0, 0, 0, 0, 0, 4};
            answer.insert(answer.end(), std::begin(record), std::end(record));
            answer.insert(answer.end(), bytes, bytes + 4);
        }
        return answer;
    }

    std::map<std::string, std::vector<std::string>> names_;
    int socket_ = -1;
    std::string address_;
    std::atomic<bool> silent_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

inline bool useOnlyThisNameServer(const StubNameServer& server, const std::string& folder,
                                  std::string& error) {
    if (server.address().empty()) {
        error = "no loopback address free for a name server";
        return false;
    }
    if (::geteuid() != 0) {
        error = "a private resolv.conf needs root";
        return false;
    }
    const std::string file = folder + "/resolv.conf";
    std::ofstream(file) << "nameserver " << server.address() << "\noptions timeout:30 attempts:1\n";
    // Private first: a mount made in a namespace that shares its root's mounts would reach the
    // rest of the machine.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        error =
            std::string("cannot mount a resolv.conf of the test's own: ") + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace sorbel::store::test
