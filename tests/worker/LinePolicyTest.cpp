// The waits between boards on a scripted line: what each hears, when it gives up, and the
// reports it makes, without a port or a target.
#include "loader/EnterWait.h"
#include "loader/SilenceWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace sorbel::test {
namespace {

using namespace std::chrono_literals;

// A line that answers as scripted, one read window (5 ms) at a time; silent once the script
// has run out.
class ScriptedLink : public BoardLink {
public:
    explicit ScriptedLink(std::deque<Heard> script = {}) : script_(std::move(script)) {}
    Heard listen() override {
        std::this_thread::sleep_for(5ms);
        ++listens;
        if (script_.empty())
            return Heard::silence;
        const Heard heard = script_.front();
        script_.pop_front();
        return heard;
    }
    void resetBoard() override { calls.push_back("reset"); }
    void boardStillAnswers(int board) override {
        calls.push_back("still answers " + std::to_string(board));
    }

    int listens = 0;
    std::vector<std::string> calls;

private:
    std::deque<Heard> script_;
};

// A board that answers for 40 windows (about 200 ms), then goes: told once past 100 ms of
// answers, ready once the line has been silent for 50 ms.
TEST(SilenceWait, ToldOnceWhileTheBoardAnswersThenReadyAfterSilence) {
    ScriptedLink link(std::deque<BoardLink::Heard>(40, BoardLink::Heard::answer));
    SilenceWait wait(50ms, 100ms);
    std::stop_source stop;
    EXPECT_EQ(wait.awaitBoard(link, 3, stop.get_token()), NextBoardEnd::ready);
    EXPECT_EQ(link.calls, std::vector<std::string>{"still answers 3"});
    EXPECT_GE(link.listens, 41);
}

TEST(SilenceWait, FailedLineOrStopEndsTheWait) {
    ScriptedLink failing({BoardLink::Heard::answer, BoardLink::Heard::failed});
    SilenceWait wait(50ms, 100ms);
    std::stop_source stop;
    EXPECT_EQ(wait.awaitBoard(failing, 2, stop.get_token()), NextBoardEnd::lineFailed);
    ScriptedLink answering(std::deque<BoardLink::Heard>(1000, BoardLink::Heard::answer));
    stop.request_stop();
    EXPECT_EQ(wait.awaitBoard(answering, 2, stop.get_token()), NextBoardEnd::lineEnded);
    EXPECT_LE(answering.listens, 1);
}

// The operator's go: kept when it comes before the wait begins, then the reset pulse; a stop
// ends the wait without one.
TEST(EnterWait, GoThenResetOrStopWithout) {
    EnterWait wait;
    ScriptedLink link;
    std::stop_source stop;
    wait.go();
    EXPECT_EQ(wait.awaitBoard(link, 2, stop.get_token()), NextBoardEnd::ready);
    EXPECT_EQ(link.calls, std::vector<std::string>{"reset"});
    EXPECT_EQ(link.listens, 0); // the line is left alone while the operator swaps boards

    std::thread later([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    EXPECT_EQ(wait.awaitBoard(link, 3, stop.get_token()), NextBoardEnd::lineEnded);
    later.join();
    EXPECT_EQ(link.calls.size(), 1u); // no second pulse
}

} // namespace
} // namespace sorbel::test
