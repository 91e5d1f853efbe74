/*
 * Turns SIGINT, SIGTERM and SIGHUP into one flag that the handler sets and ordinary code polls.
 * Nothing here clears the flag, so after a signal every later pause_unless_interrupted returns
 * false without sleeping.
 */
#include "Interrupts.h"

#include <signal.h>
#include <time.h>

#include <csignal>
#include <initializer_list>

namespace korvanectl {

namespace {

volatile std::sig_atomic_t signal_seen = 0;

void on_interrupt(int) {
    signal_seen = 1;
}

}  // namespace

void catch_interrupts() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // SIGHUP too: a closed terminal must end teleop as Ctrl-C does.
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(number, &action, nullptr);
    }
}

bool interrupted() {
    return signal_seen != 0;
}

bool pause_unless_interrupted(long milliseconds) {
    // 1250 ms becomes 1 s and 250000000 ns. nanosleep writes the time left back here, so a sleep
    // cut short by some other signal goes on for the rest.
    timespec remaining{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (!interrupted() && nanosleep(&remaining, &remaining) != 0) {
    }
    return !interrupted();
}

}  // namespace korvanectl
