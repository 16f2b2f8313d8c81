/*
 * Starts a pthread that runs a heap copy of the callable. `run` takes ownership of the copy and
 * frees it when the body returns; start_thread frees it itself when creation fails.
 */
#include "platform/threads.h"

#include <cerrno>
#include <memory>

#include "platform/doserror.h"

namespace platform {

namespace {
void* run(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
}
}  // namespace

APIRET start_thread(std::function<void()> body, ULONG stacksize, pthread_t* thread) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return ERROR_GEN_FAILURE;
    int rc = pthread_attr_setstacksize(&attr, stacksize);
    // A thread whose id nobody asked for is created detached, so its resources go back without a
    // join.
    if (rc == 0 && thread == nullptr) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id{};
    auto* owned = new std::function<void()>(std::move(body));
    if (rc == 0) rc = pthread_create(&id, &attr, run, owned);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete owned;
        // EAGAIN or ENOMEM from the attribute calls or pthread_create become out-of-memory, and
        // any other failure becomes a general failure.
        return rc == EAGAIN || rc == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE;
    }
    if (thread != nullptr) *thread = id;
    return NO_ERROR;
}

}  // namespace platform
