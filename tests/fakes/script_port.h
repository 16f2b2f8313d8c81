// A front end that answers the workers from a script: every post is recorded as it was seen;
// each request takes the next scripted answer (kHold leaves it unanswered, to be answered late
// or never), and an unscripted request fails the test and is refused. Hooks let a test act as
// the user would while a box is open, or when a post arrives.
//
// Threads: posts may come from any thread; the hooks run on the posting thread without the
// port's lock held.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "opctl/pmport.h"

namespace fakes {

// A script entry that leaves the request unanswered.
inline constexpr ULONG kHold = 0xFFFFFFFE;

// One post as the front end saw it.
struct Seen {
    ULONG msg = 0;
    ULONG mp1 = 0;
    ULONG mp2 = 0;
    ULONG title = 0;
    ULONG buttons = 0;
    std::string text;  // the box's message, the log line or the dialog's creation data
    bool awaited = false;
};

class ScriptPort final : public opctl::PmifcPort {
  public:
    bool post_pmifc_message(opctl::PMIFC_POST post) override {
        std::unique_lock<std::mutex> lock(mutex_);
        Seen seen{post.msg, post.mp1, post.mp2, 0, 0, post.text, post.reply != nullptr};
        if (post.request) {
            seen.title = post.request->title_string;
            seen.buttons = post.request->buttons;
            seen.text = post.request->psz_message;
        }
        seen_.push_back(seen);
        auto watch = on_post;
        if (post.reply == nullptr) {
            lock.unlock();
            if (watch) watch(seen);
            return true;
        }
        if (answers_.empty()) {
            ADD_FAILURE() << "unscripted request " << std::hex << post.msg << ": " << seen.text;
            auto refused = on_unscripted;
            lock.unlock();
            if (refused) refused();
            return false;
        }
        const ULONG answer = answers_.front();
        answers_.pop_front();
        auto hook = on_request;
        lock.unlock();
        if (hook) hook(seen);
        if (answer == kHold) {
            std::lock_guard<std::mutex> relock(mutex_);
            held_.push_back(std::move(post));
        } else {
            opctl::answer_pmifc_post(post, answer);
        }
        return true;
    }

    void script(std::initializer_list<ULONG> answers) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.insert(answers_.end(), answers);
    }
    // Answers the oldest request that was held (a late answer).
    void answer_held(ULONG answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        opctl::answer_pmifc_post(held_.front(), answer);
    }
    std::size_t held() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_.size();
    }
    bool script_used() {
        std::lock_guard<std::mutex> lock(mutex_);
        return answers_.empty();
    }
    // Every post so far, in order.
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    std::vector<Seen> seen(ULONG msg) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Seen> out;
        for (const Seen& s : seen_) {
            if (s.msg == msg) out.push_back(s);
        }
        return out;
    }
    std::vector<std::string> logs() { return texts(opctl::PMIFC_MSG_LOGTEXT, false); }
    // Boxes that awaited an answer, and those shown without waiting.
    std::vector<std::string> boxes() { return texts(opctl::PMIFC_MSG_SHOWMESSAGE, true); }
    std::vector<std::string> notices() { return texts(opctl::PMIFC_MSG_SHOWMESSAGE, false); }
    std::size_t awaited() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t count = 0;
        for (const Seen& s : seen_) count += s.awaited ? 1 : 0;
        return count;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.clear();
    }

    // Runs on the worker's thread before a request is answered (the user acting on the box).
    std::function<void(const Seen&)> on_request;
    // Runs on the posting thread for every post that awaits no answer, after it was recorded.
    std::function<void(const Seen&)> on_post;
    // Runs on the worker's thread when a request found no answer left in the script (a worker
    // that keeps asking can be stopped there instead of asking forever).
    std::function<void()> on_unscripted;

  private:
    std::vector<std::string> texts(ULONG msg, bool awaited) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const Seen& s : seen_) {
            if (s.msg == msg && s.awaited == awaited) out.push_back(s.text);
        }
        return out;
    }

    std::mutex mutex_;
    std::deque<ULONG> answers_;
    std::vector<Seen> seen_;
    std::vector<opctl::PMIFC_POST> held_;
};

}  // namespace fakes
