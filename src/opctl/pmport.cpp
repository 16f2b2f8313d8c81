/*
 * Implements the reply word and the blocking request behind the worker-to-front-end port, defines
 * the shared atomic words, and maps a message-box style to its buttons. A worker calls
 * request_pmifc_answer, which opens a new sequence on the reply word, stamps it into the post,
 * posts it and waits. The front end answers through answer_pmifc_post, whose compare-and-swap only
 * succeeds for that still-unanswered sequence, and then wakes the waiter, which reads the answer
 * back through value.
 */
#include "opctl/pmport.h"

#include <chrono>
#include <utility>

#include "core/abort.h"

namespace opctl {

PmifcReplyWord pmifc_message_reply;
PmifcReplyWord pmformat_reply;
std::atomic<BOOL> pmifc_thread_active{FALSE};
std::atomic<BOOL> pmifc_continue_flag{FALSE};
std::atomic<BOOL> pmifc_cancelwindow{FALSE};
std::atomic<BOOL> pmifc_holdprogresstime{FALSE};
std::atomic<BOOL> pmifc_delayon{FALSE};
std::atomic<SHORT> pmifc_operation{PMIFC_OP_NONE};

namespace {

// Example: pack(3, 7) is 0x0000000300000007, sequence 3 with answer 7.
constexpr std::uint64_t pack(ULONG sequence, ULONG answer) {
    return (static_cast<std::uint64_t>(sequence) << 32) | answer;
}

// The answer is awaited for as long as it takes; this is only how often the word is looked at
// when nothing wakes the waiter.
constexpr std::chrono::milliseconds kPollInterval{1000};

constexpr std::array<PMIFC_BUTTONS, 5> kButtonStyles = {{
    {MB_OK, {MBID_OK}, 1, MBID_OK},
    {MB_OKCANCEL, {MBID_OK, MBID_CANCEL}, 2, MBID_CANCEL},
    {MB_YESNO, {MBID_YES, MBID_NO}, 2, MBID_NO},
    {MB_YESNOCANCEL, {MBID_YES, MBID_NO, MBID_CANCEL}, 3, MBID_CANCEL},
    {MB_CANCEL, {MBID_CANCEL}, 1, MBID_CANCEL},
}};

}  // namespace

// Only the low nibble is compared, so icon and default-button bits are ignored: MB_YESNO |
// MB_ICONQUESTION (0x14) matches the Yes/No entry. An unknown nibble such as 0x2 falls back to the
// Ok entry.
const PMIFC_BUTTONS& pmifc_buttons_of(ULONG style) {
    for (const PMIFC_BUTTONS& buttons : kButtonStyles) {
        if (buttons.style == (style & MB_BUTTON_MASK)) return buttons;
    }
    return kButtonStyles[0];
}

// The loop retries when another thread changed the word between load and swap. Sequence 0xFFFFFFFF
// wraps to 0 and is bumped to 1, so a current request never carries 0.
ULONG PmifcReplyWord::begin() {
    std::uint64_t current = word_.load();
    ULONG next;
    do {
        next = static_cast<ULONG>(current >> 32) + 1;
        if (next == 0) next = 1;
    } while (!word_.compare_exchange_weak(current, pack(next, 0)));
    return next;
}

// The expected word is (sequence, 0), so a stale sequence or an already answered request fails the
// swap and is ignored.
bool PmifcReplyWord::answer(ULONG sequence, ULONG answer) {
    std::uint64_t expected = pack(sequence, 0);
    const bool taken = word_.compare_exchange_strong(expected, pack(sequence, answer == 0 ? 1 : answer));
    if (taken) wake_abort_waiters();
    return taken;
}

ULONG PmifcReplyWord::value() const { return static_cast<ULONG>(word_.load() & 0xFFFFFFFFu); }

ULONG PmifcReplyWord::sequence() const { return static_cast<ULONG>(word_.load() >> 32); }

void answer_pmifc_post(const PMIFC_POST& post, ULONG answer) {
    if (post.reply != nullptr) post.reply->answer(post.sequence, answer);
}

ULONG request_pmifc_answer(PmifcPort& port, PMIFC_POST post, PmifcReplyWord& reply,
                           const std::function<bool()>& stop) {
    // The word is reset before the post leaves, so an answer cannot arrive before its request is
    // current.
    const ULONG sequence = reply.begin();
    post.reply = &reply;
    post.sequence = sequence;
    if (get_abort_status() != FALSE) return MBID_ERROR;
    if (!port.post_pmifc_message(std::move(post))) return MBID_ERROR;
    auto answered = [&] { return reply.value() != 0 || (stop && stop()); };
    // Repeats the timed wait until the answer or the stop test holds, leaving early once the abort
    // flag is up.
    while (!wait_abort_status(kPollInterval, answered)) {
        if (get_abort_status() != FALSE) break;
    }
    if (get_abort_status() != FALSE) return MBID_ERROR;
    const ULONG value = reply.value();
    // An answer of 0 here means the stop test ended the wait.
    return value != 0 ? value : MBID_ERROR;
}

}  // namespace opctl
