#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

// The order in which transcriptions type: each takes a turn when its recording stops, and types only
// once every turn taken before it has ended, whatever order their recognitions finish in. A turn ends
// when its holder ends it or drops it, on every road (a failure, a thread that never started), so a
// lost turn never holds up the ones after it. Turns may outlive the TypingTurns that handed them out.
class TypingTurns {
    struct State;

public:
    class Turn {
    public:
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&& other) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        // Ends the turn if it has not ended yet.
        ~Turn();

        // Blocks until every turn taken before this one has ended.
        void wait() const;
        // Lets the next turn go. Later calls do nothing.
        void end() noexcept;

    private:
        friend class TypingTurns;
        Turn(std::shared_ptr<State> state, std::uint64_t number);

        std::shared_ptr<State> state_;  // none once ended or moved from
        std::uint64_t number_ = 0;
    };

    TypingTurns();

    // The next turn, after every turn taken so far.
    Turn take();

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        // Under `mutex`: the turns taken and not yet ended; the first of them may type. Added to when a
        // turn is taken, so that ending one never needs memory.
        std::set<std::uint64_t> open;
        std::uint64_t next_number = 0;
    };
    std::shared_ptr<State> state_;
};
