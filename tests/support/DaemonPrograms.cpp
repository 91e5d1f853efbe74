#include "DaemonPrograms.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>

namespace korvane_test {

std::vector<DaemonProgram> daemon_programs() {
#ifdef KORVANE_BOARD_BINARY
    return {DaemonProgram::SIMULATED, DaemonProgram::HARDWARE_ON_BOARD};
#else
    return {DaemonProgram::SIMULATED};
#endif
}

std::string program_name(DaemonProgram program) {
    return program == DaemonProgram::SIMULATED ? "Sim" : "Board";
}

void PrintTo(DaemonProgram program, std::ostream* out) {
    *out << program_name(program);
}

std::unique_ptr<DaemonRun> start_program(DaemonProgram program, const std::string& frame_log,
                                         const std::vector<std::string>& extra_environment) {
    std::vector<std::string> environment = extra_environment;
    std::vector<std::string> command;
    if (program == DaemonProgram::SIMULATED) {
        command = {KORVANE_SIM_BINARY};
        environment.push_back("KORVANE_SIM_FRAMES=" + frame_log);
    } else {
#ifdef KORVANE_BOARD_BINARY
        command = {KORVANE_BOARD_BINARY, "--frames", frame_log, "--", KORVANE_SERVER_BINARY};
#endif
    }
    return std::make_unique<DaemonRun>(command, environment);
}

pid_t daemon_process_id(DaemonProgram program, const DaemonRun& run) {
    if (program == DaemonProgram::SIMULATED) {
        return run.process_id();
    }
    // The kernel here keeps no list of children: find the process whose parent is the board.
    DIR* processes = ::opendir("/proc");
    pid_t found = -1;
    while (dirent* entry = processes ? ::readdir(processes) : nullptr) {
        const pid_t candidate = static_cast<pid_t>(std::atoi(entry->d_name));
        if (candidate <= 0) {
            continue;
        }
        // A process may end while it is read: its file then reads as empty.
        std::string stat;
        if (FILE* stat_file = std::fopen((std::string("/proc/") + entry->d_name + "/stat").c_str(), "r")) {
            char buffer[512];
            const size_t count = std::fread(buffer, 1, sizeof(buffer), stat_file);
            stat.assign(buffer, count);
            std::fclose(stat_file);
        }
        // pid (comm) state ppid ...: the name may hold spaces and parentheses, the last ')' ends it.
        const auto name_end = stat.rfind(')');
        if (name_end == std::string::npos || name_end + 4 >= stat.size()) {
            continue;
        }
        if (std::atoi(stat.c_str() + name_end + 4) == run.process_id()) {
            found = candidate;
            break;
        }
    }
    if (processes) {
        ::closedir(processes);
    }
    return found;
}

}  // namespace korvane_test
