#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for the tests that speak to the speech service: it keeps the exact
// bytes of every request it is sent and answers as the test tells it, including the ways a real server can
// fail.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ReceivedRequest {
    std::string head;          // request line and headers, up to and including the blank line
    std::string request_line;  // without its CRLF
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;

    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (key == name) return value;
        }
        return std::nullopt;
    }
};

// What the server does once it has read a whole request.
struct Reply {
    enum class Kind { respond, close, stay_silent };
    Kind kind = Kind::respond;
    std::string bytes;  // for respond: written as they are, then the connection is closed

    static Reply with(std::string bytes) { return {Kind::respond, std::move(bytes)}; }
    static Reply answer(const std::string& body) {
        return with("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }
    static Reply close_connection() { return {Kind::close, {}}; }
    static Reply stay_silent() { return {Kind::stay_silent, {}}; }
};

class LoopbackHttpServer {
public:
    using Handler = std::function<Reply(const ReceivedRequest&)>;

    // `close_after_body_bytes`: read only this much of each request's body, then close the connection
    // with the rest unread (the peer sees a reset while it is still sending).
    explicit LoopbackHttpServer(Handler handler,
                                std::optional<std::size_t> close_after_body_bytes = std::nullopt)
        : handler_(std::move(handler)), close_after_body_bytes_(close_after_body_bytes) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listener_ < 0) throw std::runtime_error("socket failed");
        if (close_after_body_bytes_) {
            // A small window, so that a large body cannot vanish into socket buffers before the close.
            int size = 4096;
            ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(listener_);
            throw std::runtime_error("could not listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~LoopbackHttpServer() {
        stopping_ = true;
        acceptor_.join();
        for (auto& connection : connections_) connection.join();
        ::close(listener_);
    }

    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    std::vector<ReceivedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int connection_count() const { return connection_count_; }

private:
    static constexpr auto TICK = std::chrono::milliseconds(20);
    static constexpr auto IO_LIMIT = std::chrono::seconds(20);

    void accept_loop() {
        while (!stopping_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(TICK.count())) <= 0) continue;
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) continue;
            ++connection_count_;
            connections_.emplace_back([this, connection] {
                serve(connection);
                ::close(connection);
            });
        }
    }

    // Waits until the socket is readable or the server stops; false when it stops or the limit passes.
    bool wait_readable(int connection) const {
        const auto deadline = std::chrono::steady_clock::now() + IO_LIMIT;
        while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{connection, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(TICK.count())) > 0) return true;
        }
        return false;
    }

    // Reads up to `wanted` more bytes into `into`; false on end of stream, error or stop.
    bool read_some(int connection, std::string& into, std::size_t wanted) const {
        if (!wait_readable(connection)) return false;
        char buffer[65536];
        const auto got = ::recv(connection, buffer, std::min(wanted, sizeof buffer), 0);
        if (got <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    void serve(int connection) {
        ReceivedRequest request;
        std::string data;
        std::size_t head_end = std::string::npos;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            if (!read_some(connection, data, 1)) return;  // byte by byte: nothing of the body is taken early
        }
        request.head = data.substr(0, head_end + 4);
        parse_head(request);
        std::size_t length = 0;
        if (auto value = request.header("Content-Length")) length = std::stoul(*value);
        const std::size_t to_read =
            close_after_body_bytes_ ? std::min(length, *close_after_body_bytes_) : length;
        while (request.body.size() < to_read) {
            if (!read_some(connection, request.body, to_read - request.body.size())) break;
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        if (close_after_body_bytes_) return;

        const Reply reply = handler_(request);
        if (reply.kind == Reply::Kind::stay_silent) {
            while (!stopping_) std::this_thread::sleep_for(TICK);
            return;
        }
        std::size_t sent = 0;
        while (sent < reply.bytes.size()) {
            const auto wrote =
                ::send(connection, reply.bytes.data() + sent, reply.bytes.size() - sent, MSG_NOSIGNAL);
            if (wrote <= 0) return;
            sent += static_cast<std::size_t>(wrote);
        }
        ::shutdown(connection, SHUT_WR);
        // Let the client read to the end before the socket goes away.
        std::string rest;
        while (read_some(connection, rest, 4096)) rest.clear();
    }

    static void parse_head(ReceivedRequest& request) {
        std::size_t start = 0;
        bool first = true;
        while (true) {
            const auto end = request.head.find("\r\n", start);
            if (end == std::string::npos || end == start) break;
            const std::string line = request.head.substr(start, end - start);
            start = end + 2;
            if (first) {
                request.request_line = line;
                first = false;
                continue;
            }
            const auto colon = line.find(':');
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            if (!value.empty() && value.front() == ' ') value.erase(0, 1);
            request.headers.emplace_back(line.substr(0, colon), value);
        }
    }

    Handler handler_;
    std::optional<std::size_t> close_after_body_bytes_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connection_count_{0};
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // for the acceptor only, until the destructor joins them
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
};

// A port on 127.0.0.1 where nothing listens, held for as long as the object lives: connecting to it
// is refused.
class RefusingPort {
public:
    RefusingPort() {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("could not bind a port on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(socket_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::uint16_t port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int socket_ = -1;
    std::uint16_t port_ = 0;
};
