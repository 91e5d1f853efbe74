#include "ModelFit.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ClosedLoopMotorController.h"
#include "RobotGeometry.h"
#include "mathUtils.h"
#include "platform/clock.h"
#include "spi.h"

namespace {

using Clock = platform::Clock;
using std::chrono::duration;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr int WHEELS = 2;
// Index 0 is the right wheel, 1 the left one.
constexpr std::array<uint8_t, WHEELS> PORTS{robotGeometry::RIGHT_WHEEL_PORT, robotGeometry::LEFT_WHEEL_PORT};
constexpr double RAD_PER_TICK = 2.0 * robotGeometry::PI / robotGeometry::TICKS_PER_TURN;

// Long enough for a motor of 50 ms to settle at each duty.
constexpr milliseconds STEP_LENGTH{600};
constexpr std::array<double, 3> STEP_PERCENTS{30.0, 60.0, 100.0};
// A wheel that has not moved for this long is at rest.
constexpr milliseconds REST_QUIET{100};
constexpr milliseconds REST_LIMIT{5000};
// The bisection of the start duty: each trial lets the wheel start, then counts for a while.
constexpr int BISECTION_ROUNDS = 10;
constexpr milliseconds TRIAL_START{100};
constexpr milliseconds TRIAL_COUNT{400};
constexpr int TRIAL_MOVED_TICKS = 3;
// The longest window the velocity register is looked for in.
constexpr double LONGEST_WINDOW_S = 0.1;
constexpr int COAST_ATTEMPTS = 3;
// The board's sample period is looked for in steps of 0.5 ms up to 10 ms, by how well the
// register's changes agree on their phase in it: the length of the mean of their unit
// phasors, 0.76 for phases spread evenly over ±72° (readings 1 ms apart, samples 2.5 ms apart).
constexpr double PERIOD_STEP_S = 0.0005;
constexpr int MAX_PERIOD_STEPS = 20;
constexpr double PHASE_AGREEMENT = 0.3;
constexpr double NEAR_BEST_AGREEMENT = 0.75;

// Readings too far apart for a stage, which can be run again.
struct TooFewReadings : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Sample {
    double t = 0.0;           // s since the routine started, when the counts were read
    double velocity_t = 0.0;  // and when the velocities were, a transaction later
    std::array<int32_t, WHEELS> count{};
    std::array<int16_t, WHEELS> velocity{};  // the board's register, ticks/s
};

class Recorder {
public:
    explicit Recorder(Clock::duration read_period) : start(platform::clock().now()), read_period(read_period) {}

    double seconds_now() { return duration<double>(platform::clock().now() - start).count(); }

    Sample read() {
        Sample sample;
        const double before = seconds_now();
        uint8_t counts[16] = {};
        Spi::getInstance().read_array(board::MOTOR_1_POS_B3, 16, counts);
        const double between = seconds_now();
        uint8_t velocities[8] = {};
        Spi::getInstance().read_array(board::MOTOR_1_VEL_H, 8, velocities);
        sample.t = 0.5 * (before + between);
        sample.velocity_t = 0.5 * (between + seconds_now());
        for (int i = 0; i < WHEELS; ++i) {
            sample.count[i] = mathUtils::from_bytes<int32_t>(counts + 4 * PORTS[i], 4);
            sample.velocity[i] = mathUtils::from_bytes<int16_t>(velocities + 2 * PORTS[i], 2);
        }
        return sample;
    }

    /// Reads every read period for `length`, appending to `samples`.
    void record(Clock::duration length, std::vector<Sample>& samples) {
        auto& clock = platform::clock();
        const auto end = clock.now() + length;
        auto next = clock.now();
        while (clock.now() < end) {
            samples.push_back(read());
            next += read_period;
            clock.sleep_until(next);
        }
    }

    /// Power 0 on both wheels, then waits until neither count has moved for REST_QUIET.
    Sample wait_for_rest() {
        set_both(0.0, 0.0);
        auto& clock = platform::clock();
        const auto limit = clock.now() + REST_LIMIT;
        Sample last = read();
        auto quiet_since = clock.now();
        while (clock.now() - quiet_since < REST_QUIET) {
            if (clock.now() > limit) {
                throw std::runtime_error("the wheels did not come to rest within 5 s of power 0");
            }
            clock.sleep_for(milliseconds(2));
            const Sample now = read();
            if (now.count != last.count) {
                quiet_since = clock.now();
            }
            last = now;
        }
        return last;
    }

    // Through the controller, the one point that commands the ports: once the program is
    // stopped (stop_and_hold) no later step of the fit can turn a wheel again.
    static void set_both(double right_percent, double left_percent) {
        auto& controller = ClosedLoopMotorController::getInstance();
        controller.set_power(PORTS[0], right_percent);
        controller.set_power(PORTS[1], left_percent);
    }

private:
    Clock::time_point start;
    Clock::duration read_period;
};

// The wheels stop however the routine ends, as the controller's own routines do.
struct StopWheels {
    ~StopWheels() {
        Recorder::set_both(0.0, 0.0);
        platform::clock().sleep_for(milliseconds(100));
    }
};

// Least squares of count against time: slope (ticks/s) and the count at `t_ref`.
struct Line {
    double slope = 0.0;
    double at_ref = 0.0;
};

Line fit_line(const std::vector<Sample>& samples, int wheel, double from_s, double to_s, double t_ref) {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const Sample& s : samples) {
        if (s.t < from_s || s.t > to_s) {
            continue;
        }
        const double x = s.t - t_ref;
        const double y = s.count[wheel];
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double denominator = n * sxx - sx * sx;
    if (n < 10 || denominator <= 0) {
        throw std::runtime_error("too few readings to fit a line");
    }
    Line line;
    line.slope = (n * sxy - sx * sy) / denominator;
    line.at_ref = (sy - line.slope * sx) / n;
    return line;
}

// Count of a wheel that starts from `rest` at t0 towards `speed` with time constant `tau`.
double spin_up(double rest, double speed, double t0, double tau, double t) {
    const double x = t - t0;
    return x <= 0 ? rest : rest + speed * (x - tau * (1.0 - std::exp(-x / tau)));
}

// Squared misses of the readings up to `to_s`; the resting count is taken to lie anywhere
// within its tick, since the encoder counts whole ticks of a wheel that stopped between two.
double spin_up_error(const std::vector<Sample>& samples, int wheel, double rest, double speed, double t0, double tau,
                     double to_s) {
    double sum = 0.0, sum_squares = 0.0, n = 0.0;
    for (const Sample& s : samples) {
        if (s.t > to_s) {
            break;
        }
        const double miss = s.count[wheel] - spin_up(rest, speed, t0, tau, s.t);
        sum += miss;
        sum_squares += miss * miss;
        n += 1.0;
    }
    const double offset = std::clamp(sum / n, -1.0, 1.0);
    return sum_squares - 2.0 * offset * sum + n * offset * offset;
}

// The time constant of a step from rest: the count's whole rise, against the first-order
// response, with the moment the wheel was set going free within the command's call.
double fit_time_constant(const std::vector<Sample>& samples, int wheel, double rest, double command_s,
                         double command_end_s, double end_s) {
    const double half = 0.5 * (command_s + end_s);
    const Line asymptote = fit_line(samples, wheel, half, end_s, half);
    if (asymptote.slope <= 0) {
        throw std::runtime_error("the wheel on port " + std::to_string(PORTS[wheel]) + " did not turn forward");
    }
    // Where the settled count's line leaves the resting count: the command plus one time
    // constant for a first-order response.
    const double intercept = half - (asymptote.at_ref - rest) / asymptote.slope;
    const double rough = std::max(intercept - command_s, 1e-4);
    const double fit_to = std::min(command_s + 4.0 * rough, half);

    double best_tau = rough;
    double best_t0 = command_s;
    double tau_low = 0.3 * rough, tau_high = 2.0 * rough;
    double t0_low = command_s - 0.001, t0_high = command_end_s + 0.001;
    constexpr int GRID = 40;
    for (int round = 0; round < 4; ++round) {
        double best = INFINITY;
        for (int i = 0; i <= GRID; ++i) {
            const double tau = tau_low + (tau_high - tau_low) * i / GRID;
            for (int j = 0; j <= GRID; ++j) {
                const double t0 = t0_low + (t0_high - t0_low) * j / GRID;
                const double error = spin_up_error(samples, wheel, rest, asymptote.slope, t0, tau, fit_to);
                if (error < best) {
                    best = error;
                    best_tau = tau;
                    best_t0 = t0;
                }
            }
        }
        const double tau_cell = (tau_high - tau_low) / GRID;
        const double t0_cell = (t0_high - t0_low) / GRID;
        tau_low = std::max(best_tau - 2 * tau_cell, 1e-5);
        tau_high = best_tau + 2 * tau_cell;
        t0_low = best_t0 - 2 * t0_cell;
        t0_high = best_t0 + 2 * t0_cell;
    }
    return best_tau;
}

// Constant deceleration of a coasting wheel, ticks/s^2: the curvature of its count from just
// after the command to just before it stops.
double fit_coast(const std::vector<Sample>& samples, int wheel, double command_end_s) {
    const int32_t final_count = samples.back().count[wheel];
    double stopped_s = samples.back().t;
    for (const Sample& s : samples) {
        if (s.t > command_end_s && s.count[wheel] == final_count) {
            stopped_s = s.t;
            break;
        }
    }
    const double from = command_end_s + 0.001;
    const double to = stopped_s - 0.001;
    const double ref = 0.5 * (from + to);
    // Sums of powers of the centred time for the normal equations of a parabola.
    double m[3][4] = {};
    int used = 0;
    for (const Sample& s : samples) {
        if (s.t < from || s.t > to) {
            continue;
        }
        const double x = s.t - ref;
        const double powers[3] = {1.0, x, x * x};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                m[r][c] += powers[r] * powers[c];
            }
            m[r][3] += powers[r] * s.count[wheel];
        }
        ++used;
    }
    if (used < 10) {
        throw TooFewReadings("too few readings of the coast of port " + std::to_string(PORTS[wheel]));
    }
    for (int pivot = 0; pivot < 3; ++pivot) {
        for (int r = pivot + 1; r < 3; ++r) {
            const double factor = m[r][pivot] / m[pivot][pivot];
            for (int c = pivot; c < 4; ++c) {
                m[r][c] -= factor * m[pivot][c];
            }
        }
    }
    // Only the quadratic term is wanted: the last row alone.
    return -2.0 * m[2][3] / m[2][2];
}

// Count of a wheel at `t`, between the two readings around it.
double count_at(const std::vector<Sample>& samples, int wheel, double t) {
    auto after =
        std::lower_bound(samples.begin(), samples.end(), t, [](const Sample& s, double value) { return s.t < value; });
    if (after == samples.begin()) {
        return samples.front().count[wheel];
    }
    if (after == samples.end()) {
        return samples.back().count[wheel];
    }
    const Sample& before = *(after - 1);
    const double share = (t - before.t) / (after->t - before.t);
    return before.count[wheel] + share * (after->count[wheel] - before.count[wheel]);
}

struct Window {
    double sample_period_s = 0.0;
    int samples = 0;
};

// The board takes a count every sample period and reports the change over a window of them:
// where the register changes shows the sample times; which window of counts, taken from the
// readings, matches its values shows the window. `from_index` is the first reading after the
// coast began, when the register changes at every sample.
Window fit_window(const std::vector<Sample>& samples, size_t from_index) {
    struct Change {
        double t;  // the board's sample, between the two readings
        std::array<int16_t, WHEELS> velocity;
    };
    std::vector<Change> changes;
    for (size_t i = std::max<size_t>(from_index, 1); i < samples.size(); ++i) {
        if (samples[i].velocity != samples[i - 1].velocity) {
            changes.push_back({0.5 * (samples[i].velocity_t + samples[i - 1].velocity_t), samples[i].velocity});
        }
    }
    if (changes.size() < 6) {
        throw TooFewReadings("the velocity register hardly changed while the wheels coasted");
    }
    // The changes fall on the board's sample times, one period apart or a few where the value
    // held: in the period their phases agree; in a multiple of it they split into groups that
    // cancel, in a fraction of it the readings' spread in time spreads them more. So the period
    // is the longest whose agreement comes near the best one. The simulated board samples on
    // its 0.5 ms steps; a real one on its timer, likely a whole number of those.
    std::array<double, MAX_PERIOD_STEPS + 1> agreement{};
    for (int steps = 1; steps <= MAX_PERIOD_STEPS; ++steps) {
        const double period = steps * PERIOD_STEP_S;
        double cosines = 0.0, sines = 0.0;
        for (const Change& change : changes) {
            const double phase = 2.0 * robotGeometry::PI * change.t / period;
            cosines += std::cos(phase);
            sines += std::sin(phase);
        }
        agreement[steps] = std::hypot(cosines, sines) / static_cast<double>(changes.size());
    }
    const double best_agreement = *std::max_element(agreement.begin(), agreement.end());
    if (best_agreement < PHASE_AGREEMENT) {
        throw TooFewReadings("the velocity register's changes fit no sample period");
    }
    Window window;
    for (int steps = MAX_PERIOD_STEPS; steps >= 1 && window.sample_period_s == 0.0; --steps) {
        if (agreement[steps] >= NEAR_BEST_AGREEMENT * best_agreement) {
            window.sample_period_s = steps * PERIOD_STEP_S;
        }
    }
    const int longest = static_cast<int>(LONGEST_WINDOW_S / window.sample_period_s);
    double best = INFINITY;
    for (int n = 1; n <= longest; ++n) {
        const double window_s = n * window.sample_period_s;
        double misses = 0.0;
        for (const Change& change : changes) {
            for (int wheel = 0; wheel < WHEELS; ++wheel) {
                const double counted =
                    (count_at(samples, wheel, change.t) - count_at(samples, wheel, change.t - window_s)) / window_s;
                misses += std::fabs(change.velocity[wheel] - counted);
            }
        }
        if (misses < best) {
            best = misses;
            window.samples = n;
        }
    }
    return window;
}

std::string percent_text(double percent) {
    std::ostringstream text;
    text << percent << " %";
    return text.str();
}

// Coasts both wheels from full speed; `samples` holds the run up to it.
void measure_coast(Recorder& recorder, std::vector<Sample>& samples, FittedModel& model, std::ostream& progress) {
    std::array<FittedMotor*, WHEELS> motors{&model.right, &model.left};
    progress << "korvane_tune: fit-model: coast from full speed\n";
    const size_t coast_from = samples.size();
    const double coast_s = recorder.seconds_now();
    Recorder::set_both(0.0, 0.0);
    const double coast_end_s = recorder.seconds_now();
    // Until both have stopped and the register has let go of the last motion.
    while (true) {
        const size_t chunk_from = samples.size();
        recorder.record(milliseconds(50), samples);
        const Sample& last = samples.back();
        if (last.count == samples[chunk_from].count && last.velocity == std::array<int16_t, WHEELS>{}) {
            break;
        }
        if (last.t - coast_s > 5.0) {
            throw std::runtime_error("the wheels did not stop within 5 s of coasting");
        }
    }
    const std::vector<Sample> coast(samples.begin() + static_cast<long>(coast_from), samples.end());
    for (int wheel = 0; wheel < WHEELS; ++wheel) {
        motors[wheel]->coast_deceleration_rad_s2 = fit_coast(coast, wheel, coast_end_s) * RAD_PER_TICK;
        progress << "korvane_tune: fit-model:   port " << static_cast<int>(PORTS[wheel]) << ": coasts at "
                 << motors[wheel]->coast_deceleration_rad_s2 << " rad/s^2\n";
    }
    const Window window = fit_window(samples, coast_from);
    model.sample_period_s = window.sample_period_s;
    model.window_samples = window.samples;
    progress << "korvane_tune: fit-model: velocity register: " << window.samples << " samples of "
             << window.sample_period_s * 1000.0 << " ms\n";
}

void measure(FittedModel& model, std::ostream& progress, Clock::duration read_period) {
    Recorder recorder(read_period);
    StopWheels stop_wheels;
    std::array<FittedMotor*, WHEELS> motors{&model.right, &model.left};
    // The counts resolve a fast wheel's rise best: each step's time constant counts by its speed.
    std::array<double, WHEELS> tau_sum{};
    std::array<double, WHEELS> speed_sum{};

    for (const double percent : STEP_PERCENTS) {
        progress << "korvane_tune: fit-model: step to " << percent_text(percent) << " from rest\n";
        const Sample rest = recorder.wait_for_rest();
        std::vector<Sample> samples{rest};
        const double command_s = recorder.seconds_now();
        Recorder::set_both(percent, percent);
        const double command_end_s = recorder.seconds_now();
        recorder.record(STEP_LENGTH, samples);
        const double end_s = samples.back().t;

        for (int wheel = 0; wheel < WHEELS; ++wheel) {
            const double quarter = 0.25 * (end_s - command_s);
            const double third = fit_line(samples, wheel, command_s + 2 * quarter, command_s + 3 * quarter, 0).slope;
            const double fourth = fit_line(samples, wheel, command_s + 3 * quarter, end_s, 0).slope;
            if (fourth <= 0 || std::fabs(third - fourth) > 0.01 * fourth) {
                throw std::runtime_error("the wheel on port " + std::to_string(PORTS[wheel]) + " did not settle at " +
                                         percent_text(percent));
            }
            const double speed = fourth * RAD_PER_TICK;
            const double tau = fit_time_constant(samples, wheel, rest.count[wheel], command_s, command_end_s, end_s);
            tau_sum[wheel] += tau * speed;
            speed_sum[wheel] += speed;
            progress << "korvane_tune: fit-model:   port " << static_cast<int>(PORTS[wheel]) << ": " << speed
                     << " rad/s, time constant " << tau * 1000.0 << " ms\n";
            if (percent == 30.0) {
                motors[wheel]->speed_at_30_rad_s = speed;
            } else if (percent == 60.0) {
                motors[wheel]->speed_at_60_rad_s = speed;
            } else {
                motors[wheel]->free_speed_rad_s = speed;
            }
        }
        if (percent != 100.0) {
            continue;
        }

        // A coast lasts some 30 ms: a reading held up on a busy machine can leave too few of
        // them, and then the wheels run up again for another.
        for (int attempt = 1;; ++attempt) {
            try {
                measure_coast(recorder, samples, model, progress);
                break;
            } catch (const TooFewReadings& failure) {
                if (attempt == COAST_ATTEMPTS) {
                    throw;
                }
                progress << "korvane_tune: fit-model: " << failure.what() << "; once more\n";
                samples.clear();
                Recorder::set_both(100.0, 100.0);
                recorder.record(STEP_LENGTH, samples);
            }
        }
    }
    for (int wheel = 0; wheel < WHEELS; ++wheel) {
        motors[wheel]->time_constant_s = tau_sum[wheel] / speed_sum[wheel];
    }

    // The lowest step turned both wheels: the start duty lies below it.
    progress << "korvane_tune: fit-model: start duty, " << BISECTION_ROUNDS << " trials\n";
    std::array<double, WHEELS> low{0.0, 0.0};
    std::array<double, WHEELS> high{STEP_PERCENTS[0] / 100.0, STEP_PERCENTS[0] / 100.0};
    for (int round = 0; round < BISECTION_ROUNDS; ++round) {
        recorder.wait_for_rest();
        std::array<double, WHEELS> trial{};
        for (int wheel = 0; wheel < WHEELS; ++wheel) {
            trial[wheel] = 0.5 * (low[wheel] + high[wheel]);
        }
        Recorder::set_both(100.0 * trial[0], 100.0 * trial[1]);
        platform::clock().sleep_for(TRIAL_START);
        const Sample started = recorder.read();
        platform::clock().sleep_for(TRIAL_COUNT);
        const Sample counted = recorder.read();
        for (int wheel = 0; wheel < WHEELS; ++wheel) {
            const bool turned = std::abs(counted.count[wheel] - started.count[wheel]) >= TRIAL_MOVED_TICKS;
            (turned ? high : low)[wheel] = trial[wheel];
        }
    }
    for (int wheel = 0; wheel < WHEELS; ++wheel) {
        motors[wheel]->start_duty = 0.5 * (low[wheel] + high[wheel]);
        progress << "korvane_tune: fit-model:   port " << static_cast<int>(PORTS[wheel]) << ": starts at "
                 << motors[wheel]->start_duty * 100.0 << " %\n";
    }
}

std::string number_text(double value, int digits) {
    std::ostringstream text;
    text << std::setprecision(digits) << value;
    return text.str();
}

// One line of the file: a section and its keys with their values as written.
struct SectionLine {
    std::string section;
    std::vector<std::pair<std::string, std::string>> keys;
};

void add_key(std::vector<SectionLine>& lines, const std::string& section, const std::string& key,
             const std::string& value) {
    auto line = std::find_if(lines.begin(), lines.end(), [&](const SectionLine& l) { return l.section == section; });
    if (line == lines.end()) {
        lines.push_back({section, {}});
        line = lines.end() - 1;
    }
    for (const auto& present : line->keys) {
        if (present.first == key) {
            return;  // a measured key wins over a copied one
        }
    }
    line->keys.emplace_back(key, value);
}

void add_motor(std::vector<SectionLine>& lines, const std::string& section, const FittedMotor& motor) {
    // Four digits are finer than the fit's own spread.
    add_key(lines, section, "free_speed_rad_s", number_text(motor.free_speed_rad_s, 4));
    add_key(lines, section, "time_constant_s", number_text(motor.time_constant_s, 4));
    add_key(lines, section, "start_duty", number_text(motor.start_duty, 4));
    add_key(lines, section, "coast_deceleration_rad_s2", number_text(motor.coast_deceleration_rad_s2, 4));
}

}  // namespace

bool fit_model(FittedModel& model, std::ostream& progress, std::string& error,
               std::chrono::steady_clock::duration read_period) {
    model = FittedModel{};
    try {
        measure(model, progress, read_period);
    } catch (const std::exception& failure) {
        error = failure.what();
        return false;
    }
    return true;
}

std::string fitted_description(const FittedModel& model, const std::string& measured_at, const std::string& base_name,
                               const std::vector<CopiedKey>& copied) {
    std::ostringstream out;
    out << std::setprecision(4);
    out << "# Fitted by korvane_tune fit-model at " << measured_at << ", drive wheels off the floor.\n"
        << "# Measured through the board's count and velocity registers: free speed at 100 % duty,\n"
        << "# time constant from steps from rest to 30, 60 and 100 % (weighted by speed), start duty by\n"
        << "# bisection, coast deceleration from full speed, and the velocity register's window from\n"
        << "# its values while the wheels coasted. "
        << (base_name.empty() ? "Keys not listed keep their defaults.\n"
                              : "The other keys are copied from " + base_name + ".\n")
        << "# Speeds at 30 / 60 %: right " << model.right.speed_at_30_rad_s << " / " << model.right.speed_at_60_rad_s
        << " rad/s, left " << model.left.speed_at_30_rad_s << " / " << model.left.speed_at_60_rad_s << " rad/s.\n";
    std::vector<SectionLine> lines;
    add_motor(lines, "right_motor", model.right);
    add_motor(lines, "left_motor", model.left);
    add_key(lines, "velocity_register", "window_samples", std::to_string(model.window_samples));
    add_key(lines, "velocity_register", "sample_period_s", number_text(model.sample_period_s, 4));
    for (const CopiedKey& key : copied) {
        add_key(lines, key.section, key.key, number_text(key.value, 10));
    }
    for (const SectionLine& line : lines) {
        out << line.section << ": {";
        for (size_t i = 0; i < line.keys.size(); ++i) {
            out << (i == 0 ? "" : ", ") << line.keys[i].first << ": " << line.keys[i].second;
        }
        out << "}\n";
    }
    return out.str();
}
