#include "KeepAlive.h"

#include <pthread.h>
#include <signal.h>

#include "Commands.h"
#include "Korvane.pb.h"
#include "Output.h"

namespace korvanectl {

KeepAlive::KeepAlive(const Endpoint& endpoint, std::chrono::milliseconds timeout, std::chrono::milliseconds period)
    : connection(endpoint), period(period) {
    connection.set_timeout(timeout);
    connection.set_one_request_per_connection(true);
    send_update();

    // The thread inherits this mask: Ctrl-C must interrupt the caller's wait for the motion,
    // not an update in flight.
    sigset_t interrupts;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    sigaddset(&interrupts, SIGHUP);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
    thread = std::thread(&KeepAlive::loop, this);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

KeepAlive::~KeepAlive() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

std::string KeepAlive::failure() {
    std::lock_guard<std::mutex> lock(mutex);
    return first_failure;
}

void KeepAlive::send_update() {
    decode_response(connection.call(make_request<Korvane::HealthUpdateRequest>()),
                    Korvane::GenericResponse::descriptor());
}

void KeepAlive::loop() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!wake.wait_for(lock, period, [this] { return stopping; })) {
        lock.unlock();
        std::string error;
        try {
            send_update();
        } catch (const std::exception& failed) {
            // One missed update is not yet a stop; keep trying, and say so at the end.
            error = failed.what();
        }
        lock.lock();
        if (!error.empty() && first_failure.empty()) {
            first_failure = error;
        }
    }
}

}  // namespace korvanectl
