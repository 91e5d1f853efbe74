#include "DaemonPrograms.h"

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

}  // namespace korvane_test
