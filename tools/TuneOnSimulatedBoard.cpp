// korvane_tune_sim: the simulated board inside the program, where the wheel's true speed is
// known and the robot is stood on its box by the program itself.
#include <fstream>
#include <memory>

#include "ExitStatus.h"
#include "SimBoard.h"
#include "TrueSpeedSink.h"
#include "TuneBoard.h"

namespace {

struct OpenFile {
    explicit OpenFile(const std::filesystem::path& path) : file(path) {}
    std::ofstream file;
};

// The sink with the file it writes, which lives as long as the sink. The file comes first, so
// that it is open when the sink writes its header.
class TrueSpeedFile : private OpenFile, public TrueSpeedSink {
public:
    explicit TrueSpeedFile(const std::filesystem::path& path) : OpenFile(path), TrueSpeedSink(file) {}
    bool opened() const { return file.is_open(); }
};

}  // namespace

namespace tuneBoard {

TuneTarget target() {
    return TuneTarget::SIMULATED_BOARD;
}

int claim(const TuneOptions& /*options*/) {
    return exitStatus::SUCCESS;
}

void start(const TuneOptions& options) {
    // On the robot the owner stands it on a box; the simulated robot is put there.
    if (options.routine == TuneOptions::FIT_MODEL) {
        sim::SimBoard::instance().lift_drive_wheels(true);
    }
}

spdlog::sink_ptr true_speed_sink(const std::filesystem::path& file) {
    auto sink = std::make_shared<TrueSpeedFile>(file);
    return sink->opened() ? sink : nullptr;
}

}  // namespace tuneBoard
