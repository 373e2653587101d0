#include "typing_turns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

// The numbers of the turns, in the order their holders typed.
class TypedOrder {
public:
    void add(int number) {
        std::lock_guard lock(mutex_);
        numbers_.push_back(number);
    }
    std::vector<int> numbers() {
        std::lock_guard lock(mutex_);
        return numbers_;
    }

private:
    std::mutex mutex_;
    std::vector<int> numbers_;
};

// Each holder waits for its turn, types, and drops the turn; the holders start in a shuffled order, the
// later ones mostly first.
TEST(TypingTurnsTest, HoldersTypeInTheOrderTheTurnsWereTaken) {
    TypingTurns turns;
    TypedOrder typed;
    constexpr int count = 40;
    std::vector<std::optional<TypingTurns::Turn>> taken;
    for (int i = 0; i < count; ++i) taken.emplace_back(turns.take());

    std::vector<int> start_order(count);
    for (int i = 0; i < count; ++i) start_order[i] = count - 1 - i;
    std::shuffle(start_order.begin() + count / 2, start_order.end(), std::mt19937(7));
    std::vector<std::thread> holders;
    for (int number : start_order) {
        holders.emplace_back([&typed, number, turn = std::move(*taken[number])] {
            turn.wait();
            typed.add(number);
        });
    }
    for (auto& holder : holders) holder.join();

    std::vector<int> expected(count);
    for (int i = 0; i < count; ++i) expected[i] = i;
    EXPECT_THAT(typed.numbers(), ElementsAreArray(expected));
}

// Turn 1 is given up without being typed with: before turn 0 ends, after it, by a holder that fails
// before its turn comes, or after being moved. Turn 2 still types, and only once both have ended.
struct TurnsBefore {
    std::optional<TypingTurns::Turn> turn_0;
    std::optional<TypingTurns::Turn> turn_1;
    std::atomic<bool> turn_0_ended{false};
    std::atomic<bool> turn_1_ended{false};
    void end_turn_0() {
        turn_0_ended = true;
        turn_0.reset();
    }
    void drop_turn_1() {
        turn_1_ended = true;
        turn_1.reset();
    }
};

struct DroppedTurnCase {
    const char* name;
    void (*drop)(TurnsBefore& before);
};

const DroppedTurnCase dropped_turn_cases[] = {
    {"DroppedBeforeTheTurnBeforeItEnds",
     [](TurnsBefore& before) {
         before.drop_turn_1();
         std::this_thread::sleep_for(20ms);
         before.end_turn_0();
     }},
    {"DroppedAfterTheTurnBeforeItEnds",
     [](TurnsBefore& before) {
         before.end_turn_0();
         std::this_thread::sleep_for(20ms);
         before.drop_turn_1();
     }},
    {"HolderFailsBeforeItsTurn",
     [](TurnsBefore& before) {
         before.turn_1_ended = true;
         std::thread failing([turn = std::move(*before.turn_1)]() mutable {
             try {
                 const auto held = std::move(turn);
                 throw std::runtime_error("recognition failed");
             } catch (const std::runtime_error&) {
             }
         });
         failing.join();
         std::this_thread::sleep_for(20ms);
         before.end_turn_0();
     }},
    {"MovedFromEndsNothing",
     [](TurnsBefore& before) {
         auto moved = std::move(*before.turn_1);
         before.turn_1.reset();
         before.end_turn_0();
         std::this_thread::sleep_for(20ms);
         before.turn_1_ended = true;
         moved.end();
         moved.end();
     }},
};

void PrintTo(const DroppedTurnCase& dropped, std::ostream* out) {
    *out << dropped.name;
}

class DroppedTurnTest : public ::testing::TestWithParam<DroppedTurnCase> {};

TEST_P(DroppedTurnTest, LaterTurnsStillGoAfterTheTurnsBeforeThem) {
    TypingTurns turns;
    TurnsBefore before;
    before.turn_0.emplace(turns.take());
    before.turn_1.emplace(turns.take());
    std::atomic<bool> typed{false};
    std::atomic<bool> typed_too_early{false};
    std::thread holder([&, turn = turns.take()] {
        turn.wait();
        typed_too_early = !before.turn_0_ended || !before.turn_1_ended;
        typed = true;
    });
    std::this_thread::sleep_for(20ms);  // the holder is waiting by now, most runs

    GetParam().drop(before);
    holder.join();
    EXPECT_TRUE(typed);
    EXPECT_FALSE(typed_too_early);
}

INSTANTIATE_TEST_SUITE_P(TypingTurnsTest, DroppedTurnTest, ::testing::ValuesIn(dropped_turn_cases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// A transcription may still hold its turn after the frame that handed it out is gone.
TEST(TypingTurnsTest, TurnsOutliveTheirTurnsObject) {
    std::optional<TypingTurns> turns(std::in_place);
    auto first = turns->take();
    auto second = turns->take();
    turns.reset();
    std::thread holder([turn = std::move(second)] { turn.wait(); });
    first.end();
    holder.join();
}

}  // namespace
