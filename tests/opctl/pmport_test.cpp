// The worker port: a request waits for its own answer only, wakes at once when answered or
// aborted, and never blocks the front end.
#include "opctl/pmport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/abort.h"
#include "fakes/sandbox.h"

namespace {

using namespace opctl;
using namespace std::chrono_literals;

// Keeps every post; a front end on another thread answers them when told to.
class QueuePort final : public PmifcPort {
public:
    bool post_pmifc_message(PMIFC_POST post) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (refuse_) return false;
        posts_.push_back(std::move(post));
        return true;
    }
    // Waits until `count` posts have arrived, then answers post `index` with `answer`.
    void answer_when(std::size_t count, std::size_t index, ULONG answer) {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (posts_.size() >= count) {
                    answer_pmifc_post(posts_[index], answer);
                    return;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return posts_.size();
    }
    bool refuse_ = false;

private:
    std::mutex mutex_;
    std::vector<PMIFC_POST> posts_;
};

PMIFC_POST box(const char* text) {
    PMIFC_POST post;
    post.msg = PMIFC_MSG_SHOWMESSAGE;
    post.request = std::make_unique<PMIFC_MESSAGE>();
    post.request->psz_message = text;
    post.request->buttons = MB_YESNO | MB_ICONQUESTION | MB_MOVEABLE;
    return post;
}

using PmifcPortTest = fakes::Sandbox;

TEST_F(PmifcPortTest, AnswerFromAnotherThreadWakesTheWorkerAtOnce) {
    QueuePort port;
    std::thread front([&] { port.answer_when(1, 0, MBID_YES); });
    const auto start = std::chrono::steady_clock::now();
    const ULONG answer = request_pmifc_answer(port, box("Cancel?"), pmifc_message_reply);
    const auto waited = std::chrono::steady_clock::now() - start;
    front.join();
    EXPECT_EQ(answer, MBID_YES);
    // The poll interval is one second; an answer must not wait for it.
    EXPECT_LT(waited, 500ms);
}

TEST_F(PmifcPortTest, AnswerToAnAbandonedRequestIsNotTheNextOnesAnswer) {
    QueuePort port;
    // The first request is given up on (its stop test holds at once) ...
    EXPECT_EQ(request_pmifc_answer(port, box("first"), pmifc_message_reply, [] { return true; }),
              MBID_ERROR);
    // ... and its late answer arrives while the second request waits.
    std::thread front([&] {
        port.answer_when(2, 0, MBID_YES);
        port.answer_when(2, 1, MBID_NO);
    });
    EXPECT_EQ(request_pmifc_answer(port, box("second"), pmifc_message_reply), MBID_NO);
    front.join();
}

TEST_F(PmifcPortTest, SecondAnswerToOneRequestIsIgnored) {
    PmifcReplyWord word;
    const ULONG sequence = word.begin();
    EXPECT_EQ(word.value(), 0u);
    EXPECT_TRUE(word.answer(sequence, MBID_OK));
    EXPECT_FALSE(word.answer(sequence, MBID_CANCEL));
    EXPECT_EQ(word.value(), MBID_OK);
    // An answer of 0 would read as "none yet": it is stored as 1.
    const ULONG next = word.begin();
    EXPECT_NE(next, sequence);
    EXPECT_TRUE(word.answer(next, 0));
    EXPECT_EQ(word.value(), 1u);
}

TEST_F(PmifcPortTest, AbortEndsTheWaitAtOnceWithoutAnAnswer) {
    QueuePort port;
    auto waiting = std::async(std::launch::async,
                              [&] { return request_pmifc_answer(port, box("x"), pmifc_message_reply); });
    while (port.size() == 0) std::this_thread::sleep_for(1ms);
    const auto start = std::chrono::steady_clock::now();
    set_abort_status(TRUE);
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(waiting.get(), MBID_ERROR);
}

TEST_F(PmifcPortTest, AbortFromASignalHandlerIsSeenWithinTheSlice) {
    QueuePort port;
    auto waiting = std::async(std::launch::async,
                              [&] { return request_pmifc_answer(port, box("x"), pmifc_message_reply); });
    while (port.size() == 0) std::this_thread::sleep_for(1ms);
    const auto start = std::chrono::steady_clock::now();
    raise_abort_status_from_signal();  // no wake-up: only the store a handler may make
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(waiting.get(), MBID_ERROR);
}

TEST_F(PmifcPortTest, NothingIsPostedWhileAbortedOrWhenThePostFails) {
    QueuePort port;
    set_abort_status(TRUE);
    EXPECT_EQ(request_pmifc_answer(port, box("x"), pmifc_message_reply), MBID_ERROR);
    EXPECT_EQ(port.size(), 0u);
    set_abort_status(FALSE);
    port.refuse_ = true;
    EXPECT_EQ(request_pmifc_answer(port, box("x"), pmifc_message_reply), MBID_ERROR);
}

TEST_F(PmifcPortTest, PlainWaitIsASleepThatAnAbortCutsShort) {
    auto sleeping = std::async(std::launch::async, [] { return wait_abort_status(10s); });
    std::this_thread::sleep_for(20ms);
    set_abort_status(TRUE);
    ASSERT_EQ(sleeping.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(sleeping.get());
    set_abort_status(FALSE);
    EXPECT_FALSE(wait_abort_status(10ms));
}

}  // namespace
