#pragma once

#include <chrono>
#include <mutex>

#include "platform/Condition.h"

/// The service manager's watchdog (WatchdogSec= of the unit), fed from the speed loop's
/// thread: WATCHDOG=1 goes out only while that loop keeps coming round, so a loop that hangs
/// (a stuck bus call, a lock never released) gets the daemon killed and restarted, and the
/// unit's ExecStopPost= stops the motors the loop left running.
class ServiceWatchdog {
public:
    /// Half the interval the service manager asked for (WATCHDOG_USEC), or zero when it asked
    /// for none; read once.
    static std::chrono::microseconds ping_interval();

    /// Sends WATCHDOG=1 if the last one went out ping_interval() ago or more. Cheap enough for
    /// every loop iteration: one clock reading unless a message is due.
    static void loop_alive();

    /// The loop's wait for work: waits on `work_arrived` under `lock` until `has_work` holds.
    /// Under a watchdog it says it is alive (when due) as it comes round, and wakes every
    /// ping_interval() while idle to say so again.
    template <typename Lock, typename Predicate>
    static void wait_for_work(platform::Condition& work_arrived, Lock& lock, Predicate has_work) {
        const auto interval = ping_interval();
        if (interval == std::chrono::microseconds::zero()) {
            work_arrived.wait(lock, has_work);
            return;
        }
        // Also the first message, as soon as the loop runs: the manager's timer started with the process.
        loop_alive();
        while (
            !work_arrived.wait_for(lock, std::chrono::duration_cast<std::chrono::microseconds>(interval), has_work)) {
            loop_alive();
        }
    }

private:
    ServiceWatchdog() = delete;
};
