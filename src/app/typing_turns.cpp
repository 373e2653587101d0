/*
 * Hands out numbered turns so that holders proceed in the order they were taken. take() adds the
 * next number to a shared open set; wait() blocks until the holder's number is first in it; end()
 * removes it and wakes all waiters. The state is held by each turn too, so turns can outlive the
 * TypingTurns.
 */
#include "typing_turns.h"

#include <utility>

TypingTurns::TypingTurns() : state_(std::make_shared<State>()) {}

TypingTurns::Turn TypingTurns::take() {
    std::lock_guard lock(state_->mutex);
    const std::uint64_t number = state_->next_number;
    state_->open.insert(number);
    ++state_->next_number;
    return Turn(state_, number);
}

TypingTurns::Turn::Turn(std::shared_ptr<State> state, std::uint64_t number)
    : state_(std::move(state)), number_(number) {}

// The moved-from turn keeps no state, so its wait and end do nothing.
TypingTurns::Turn::Turn(Turn&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), number_(other.number_) {}

TypingTurns::Turn& TypingTurns::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        // The turn being replaced ends first, so its number cannot block later turns.
        end();
        state_ = std::exchange(other.state_, nullptr);
        number_ = other.number_;
    }
    return *this;
}

TypingTurns::Turn::~Turn() {
    end();
}

void TypingTurns::Turn::wait() const {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    // The turn proceeds only when every lower number has ended.
    state_->changed.wait(lock, [this] { return *state_->open.begin() == number_; });
}

void TypingTurns::Turn::end() noexcept {
    if (!state_) return;
    // Clearing state_ first makes a second end, or the destructor after an explicit end, do
    // nothing.
    const auto state = std::exchange(state_, nullptr);
    {
        std::lock_guard lock(state->mutex);
        state->open.erase(number_);
    }
    state->changed.notify_all();
}
