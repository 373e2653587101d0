#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// A stand-in for the speech-recognition service on 127.0.0.1: keeps every request it receives, byte for
// byte, and answers each with the next scripted reply (or the default one).
class LoopbackService {
public:
    struct Request {
        std::string head;  // request line and headers, up to the blank line
        std::string body;
        std::chrono::steady_clock::time_point received;
    };
    struct Reply {
        std::string status = "200 OK";
        std::string body;
        std::chrono::milliseconds delay{0};
    };

    LoopbackService() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listener_ < 0) throw std::runtime_error("socket failed");
        int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0) {
            throw std::runtime_error("bind/listen failed");
        }
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~LoopbackService() {
        stopping_ = true;
        thread_.join();
        for (auto& worker : workers_) worker.join();
        ::close(listener_);
    }

    LoopbackService(const LoopbackService&) = delete;
    LoopbackService& operator=(const LoopbackService&) = delete;

    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    void script(Reply reply) {
        std::lock_guard lock(mutex_);
        scripted_.push_back(std::move(reply));
    }
    void set_default(Reply reply) {
        std::lock_guard lock(mutex_);
        default_ = std::move(reply);
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Waits until `count` requests have arrived; false after the time limit.
    bool wait_for_requests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
    }

    static std::string transcript_answer(const std::string& transcript) {
        return "{\"result\":[]}\n{\"result\":[{\"alternative\":[{\"transcript\":\"" + transcript +
               "\",\"confidence\":0.9}],\"final\":true}],\"result_index\":0}\n";
    }

private:
    void serve() {
        while (!stopping_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) continue;
            workers_.emplace_back([this, connection] { handle(connection); });
        }
    }

    void handle(int connection) {
        std::string data;
        char buffer[65536];
        size_t body_start = std::string::npos;
        size_t content_length = 0;
        while (!stopping_) {
            pollfd ready{connection, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            data.append(buffer, static_cast<size_t>(got));
            if (body_start == std::string::npos) {
                const size_t end = data.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                body_start = end + 4;
                const size_t header = data.find("Content-Length: ");
                if (header != std::string::npos && header < end) content_length = std::stoul(data.substr(header + 16));
            }
            if (data.size() >= body_start + content_length) break;
        }
        if (body_start == std::string::npos) {
            ::close(connection);
            return;
        }
        Reply reply;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back({data.substr(0, body_start - 4), data.substr(body_start, content_length),
                                 std::chrono::steady_clock::now()});
            if (!scripted_.empty()) {
                reply = scripted_.front();
                scripted_.pop_front();
            } else {
                reply = default_;
            }
        }
        arrived_.notify_all();
        const auto until = std::chrono::steady_clock::now() + reply.delay;
        while (!stopping_ && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string response = "HTTP/1.1 " + reply.status + "\r\nContent-Type: application/json\r\n" +
                                     "Content-Length: " + std::to_string(reply.body.size()) +
                                     "\r\nConnection: close\r\n\r\n" + reply.body;
        (void)!::send(connection, response.data(), response.size(), MSG_NOSIGNAL);
        ::close(connection);
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::vector<std::thread> workers_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Request> requests_;
    std::deque<Reply> scripted_;
    Reply default_;
};

// The number of samples a FLAC stream says it holds (from its STREAMINFO block).
inline std::uint64_t flac_total_samples(const std::string& flac) {
    if (flac.size() < 42 || flac.compare(0, 4, "fLaC") != 0) return UINT64_MAX;
    const auto byte = [&](size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(flac[i])); };
    // STREAMINFO starts at 8; the total sample count is the low 36 bits of bytes 21..25 of the stream.
    return ((byte(21) & 0x0F) << 32) | (byte(22) << 24) | (byte(23) << 16) | (byte(24) << 8) | byte(25);
}
