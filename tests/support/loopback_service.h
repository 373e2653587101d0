#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_http_server.h"

// A stand-in for the speech-recognition service on 127.0.0.1: keeps every request it receives, byte for
// byte, and answers each with the next scripted answer (or the default one).
class LoopbackService {
public:
    struct Answer {
        std::string body;
        std::chrono::milliseconds delay{0};
    };

    LoopbackService() : server_([this](const ReceivedRequest&) { return next_reply(); }) {}

    std::uint16_t port() const { return server_.port(); }
    std::string host() const { return server_.host(); }

    void script(Answer answer) {
        std::lock_guard lock(mutex_);
        scripted_.push_back(std::move(answer));
    }
    void set_default(Answer answer) {
        std::lock_guard lock(mutex_);
        default_ = std::move(answer);
    }

    std::vector<ReceivedRequest> requests() const { return server_.requests(); }

    // Waits until `count` requests have arrived; false after the time limit.
    bool wait_for_requests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] { return arrivals_ >= count; });
    }

    static std::string transcript_answer(const std::string& transcript) {
        return "{\"result\":[]}\n{\"result\":[{\"alternative\":[{\"transcript\":\"" + transcript +
               "\",\"confidence\":0.9}],\"final\":true}],\"result_index\":0}\n";
    }

private:
    // On the server's connection thread, once the whole request is kept.
    Reply next_reply() {
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            ++arrivals_;
            if (!scripted_.empty()) {
                answer = scripted_.front();
                scripted_.pop_front();
            } else {
                answer = default_;
            }
        }
        arrived_.notify_all();
        std::this_thread::sleep_for(answer.delay);
        return Reply::answer(answer.body);
    }

    std::mutex mutex_;
    std::condition_variable arrived_;
    size_t arrivals_ = 0;
    std::deque<Answer> scripted_;
    Answer default_;
    LoopbackHttpServer server_;  // last: its threads stop before the members they use go
};

// The number of samples a FLAC stream says it holds (from its STREAMINFO block).
inline std::uint64_t flac_total_samples(const std::string& flac) {
    if (flac.size() < 42 || flac.compare(0, 4, "fLaC") != 0) return UINT64_MAX;
    const auto byte = [&](size_t i) {
        return static_cast<std::uint64_t>(static_cast<unsigned char>(flac[i]));
    };
    // STREAMINFO starts at 8; the total sample count is the low 36 bits of bytes 21..25 of the stream.
    return ((byte(21) & 0x0F) << 32) | (byte(22) << 24) | (byte(23) << 16) | (byte(24) << 8) | byte(25);
}
