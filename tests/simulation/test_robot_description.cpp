// The simulated robot's description: its defaults, the YAML file that replaces some of them, and
// what korvane_sim does with a file it cannot use.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "RobotDescriptionFile.h"
#include "SimulatedDaemonRun.h"

namespace {

using sim::RobotDescription;
using sim_test::DaemonResult;
using sim_test::run_simulated_daemon;

// Feeds YAML text to the description parser and compares the outcome with a default-built
// RobotDescription, then tries descriptions on a whole daemon process. all_values flattens a
// description into a vector through the fields() table, so that two of them compare in one
// EXPECT_EQ; faults are not among those values and are checked through read.faults. Refused text
// has to throw RobotDescriptionError, with a message that opens with the source name. The process
// cases write a file, name it in KORVANE_SIM_ROBOT and judge the run by its exit status and
// output.
std::vector<double> all_values(RobotDescription description) {
    std::vector<double> values;
    for (const auto& field : RobotDescription::fields()) {
        values.push_back(field.value(description));
    }
    return values;
}

TEST(RobotDescription, DefaultsAreInRangeAndTheTwoWheelsDifferALittle) {
    const RobotDescription description;
    EXPECT_EQ(description.first_problem(), "");
    // Like a real pair: within a percent or two, but not alike.
    EXPECT_NE(description.left_wheel.diameter_m, description.right_wheel.diameter_m);
    // The ratio bounds the difference from above while the EXPECT_NE before it bounds it from
    // below, so changing one wheel's default alone can fail either check.
    EXPECT_NEAR(description.left_wheel.diameter_m / description.right_wheel.diameter_m, 1.0, 0.01);
    EXPECT_NE(description.left_motor.free_speed_rad_s, description.right_motor.free_speed_rad_s);
    EXPECT_NEAR(description.left_motor.free_speed_rad_s / description.right_motor.free_speed_rad_s, 1.0, 0.05);
    // The mean wheel and the track are a little off the ones the daemon counts with, as a real
    // robot's are before its odometry is calibrated.
    const double mean_diameter_m = (description.left_wheel.diameter_m + description.right_wheel.diameter_m) / 2.0;
    EXPECT_NE(mean_diameter_m, 0.071);
    // Within 1 % of 0.071 m, so the mean may lie between about 0.0703 and 0.0717 m; the track
    // below gets 2 %, from 0.1372 to 0.1428 m.
    EXPECT_NEAR(mean_diameter_m / 0.071, 1.0, 0.01);
    EXPECT_NE(description.body.track_width_m, 0.14);
    EXPECT_NEAR(description.body.track_width_m / 0.14, 1.0, 0.02);
}

TEST(RobotDescriptionFile, KeysGivenReplaceTheirDefaultsAndNothingElse) {
    const RobotDescription read = sim::parse_robot_description(
        "# a heavier robot on bigger wheels\n"
        "body:\n  mass_kg: 2.5\n"
        "left_wheel: {diameter_m: 0.08}\n",
        "test");
    RobotDescription expected;
    expected.body.mass_kg = 2.5;
    expected.left_wheel.diameter_m = 0.08;
    // Exact comparison of doubles holds here because the parsed 2.5 and 0.08 must give the same
    // nearest double as the literals. An untouched key that changed would show up as well, since
    // the whole vector is compared.
    EXPECT_EQ(all_values(read), all_values(expected));
}

TEST(RobotDescriptionFile, AnEmptyFileIsTheDefaultRobot) {
    EXPECT_EQ(all_values(sim::parse_robot_description("", "test")), all_values(RobotDescription{}));
}

TEST(RobotDescriptionFile, FaultsNameTheirPorts) {
    // The value of a fault key is the port it applies to, except drive_ports_swapped, which is a 0
    // or 1 switch. Port 3 is named twice to show that two faults can share a port.
    const RobotDescription read = sim::parse_robot_description(
        "faults: {encoder_reversed: 3, encoder_dead: 0, wheel_jammed: 3, motor_reversed: 1, drive_ports_swapped: 1}\n",
        "test");
    const sim::RobotFaults& faults = read.faults;
    EXPECT_TRUE(faults.drive_ports_swapped);
    EXPECT_TRUE(faults.ports[3].encoder_reversed);
    EXPECT_TRUE(faults.ports[3].wheel_jammed);
    EXPECT_FALSE(faults.ports[3].encoder_dead);
    EXPECT_TRUE(faults.ports[0].encoder_dead);
    EXPECT_FALSE(faults.ports[0].encoder_reversed);
    EXPECT_TRUE(faults.ports[1].motor_reversed);
    EXPECT_FALSE(faults.ports[2].any());
    // The numbers keep their defaults, and a robot without the section has no fault at all.
    EXPECT_EQ(all_values(read), all_values(RobotDescription{}));
    const sim::RobotFaults none = sim::parse_robot_description("body: {mass_kg: 1.1}\n", "test").faults;
    EXPECT_FALSE(none.drive_ports_swapped);
    for (const auto& port : none.ports) {
        EXPECT_FALSE(port.any());
    }
    // Writing the switch as 0 must be the same as leaving it out: the key being present is not
    // what turns it on.
    EXPECT_FALSE(sim::parse_robot_description("faults: {drive_ports_swapped: 0}\n", "test").faults.drive_ports_swapped);
}

// One refused text and the start of its error. The name becomes the end of the test's name, so it
// may hold only letters, digits and underscores and must be unique within its instantiation.
struct FaultyFile {
    const char* name;
    const char* text;
    const char* message;  // what the error must say, after "Robot description test: "
};

// GoogleTest prints a parameter through this operator; without it a failing row would be shown as
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const FaultyFile& row) {
    return out << row.name;
}

class FaultyFiles : public ::testing::TestWithParam<FaultyFile> {};

// Only RobotDescriptionError counts as a refusal. An exception of another type is not caught here,
// and GoogleTest reports it as a failure.
TEST_P(FaultyFiles, AreRefusedWithAMessageNamingTheKey) {
    try {
        sim::parse_robot_description(GetParam().text, "test");
        FAIL() << "accepted";
    } catch (const sim::RobotDescriptionError& error) {
        // rfind with start position 0 can match only at the very beginning, so this is a
        // starts-with test. Rows may therefore leave out the tail of a message, as the syntax
        // error does after "yaml-cpp".
        EXPECT_EQ(std::string(error.what()).rfind(std::string("Robot description test: ") + GetParam().message, 0), 0u)
            << error.what();
    }
}

// Three kinds of limit are covered: the range of a key, its form, and its fit with something else.
// 0.0012 s is 2.4 steps of 0.5 ms and so off the grid; a caster offset of 0.12 m is inside its own
// range of 0 to 1 but beyond the body's radius.
INSTANTIATE_TEST_SUITE_P(
    Files, FaultyFiles,
    ::testing::Values(
        FaultyFile{"unknown_key", "body:\n  mass_kgs: 1.2\n", "unknown key 'body.mass_kgs'"},
        FaultyFile{"unknown_section", "bodie:\n  mass_kg: 1.2\n", "unknown section 'bodie'"},
        FaultyFile{"missing_value", "body:\n  mass_kg:\n", "body.mass_kg has no value"},
        FaultyFile{"not_a_number", "body:\n  mass_kg: heavy\n", "body.mass_kg is 'heavy', not a number"},
        FaultyFile{"out_of_range", "left_motor:\n  free_speed_rad_s: -3\n",
                   "left_motor.free_speed_rad_s is -3, outside 1 .. 500"},
        // The good key before it is not taken over either.
        FaultyFile{"out_of_range_after_a_good_key", "body:\n  mass_kg: 2\n  grip: 9\n",
                   "body.grip is 9, outside 0.05 .. 3"},
        FaultyFile{"not_whole", "velocity_register:\n  window_samples: 2.5\n",
                   "velocity_register.window_samples is 2.5, not a whole number"},
        FaultyFile{"off_the_step_grid", "velocity_register:\n  sample_period_s: 0.0012\n",
                   "velocity_register.sample_period_s is not a whole number of 0.5 ms steps"},
        FaultyFile{"negative_backlash", "left_motor: {backlash_ticks: -1}\n",
                   "left_motor.backlash_ticks is -1, outside 0 .. 1000"},
        FaultyFile{"miscounts_beyond_one_in_a_hundred", "right_motor: {miscount_rate: 0.05}\n",
                   "right_motor.miscount_rate is 0.05, outside 0 .. 0.01"},
        FaultyFile{"caster_dragging_more_than_its_load", "caster: {drag: 1.5}\n", "caster.drag is 1.5, outside 0 .. 1"},
        FaultyFile{"caster_ahead_of_the_axle", "caster: {offset_m: -0.02}\n",
                   "caster.offset_m is -0.02, outside 0 .. 1"},
        FaultyFile{"caster_off_the_body", "caster: {offset_m: 0.12}\n", "caster.offset_m is beyond body.radius_m"},
        FaultyFile{"battery_losing_more_than_half_an_hour", "battery: {sag_per_hour: 0.6}\n",
                   "battery.sag_per_hour is 0.6, outside 0 .. 0.5"},
        FaultyFile{"unknown_battery_key", "battery: {sag: 0.1}\n", "unknown key 'battery.sag'"},
        FaultyFile{"section_without_keys", "body: 3\n", "body has no keys"},
        FaultyFile{"not_a_map", "- 1\n- 2\n", "expected sections of keys"},
        FaultyFile{"syntax_error", "body: {mass_kg: 1\n", "yaml-cpp"},
        FaultyFile{"fault_on_no_port", "faults: {encoder_reversed: 4}\n",
                   "faults.encoder_reversed is 4, outside 0 .. 3"},
        FaultyFile{"fault_on_a_negative_port", "faults: {motor_reversed: -1}\n",
                   "faults.motor_reversed is -1, outside 0 .. 3"},
        FaultyFile{"fault_on_half_a_port", "faults: {wheel_jammed: 1.5}\n",
                   "faults.wheel_jammed is 1.5, not a whole number"},
        FaultyFile{"fault_without_port", "faults: {encoder_dead: left}\n",
                   "faults.encoder_dead is 'left', not a number"},
        FaultyFile{"swap_neither_0_nor_1", "faults: {drive_ports_swapped: 2}\n",
                   "faults.drive_ports_swapped is 2, outside 0 .. 1"},
        FaultyFile{"unknown_fault", "faults: {encoder_loose: 3}\n", "unknown key 'faults.encoder_loose'"},
        FaultyFile{"faults_without_keys", "faults: 3\n", "faults has no keys"}),
    [](const ::testing::TestParamInfo<FaultyFile>& info) { return std::string(info.param.name); });

// Neither the first nor the last of two is taken: one of them is a mistake.
INSTANTIATE_TEST_SUITE_P(
    RepeatedKeys, FaultyFiles,
    ::testing::Values(FaultyFile{"key", "body:\n  mass_kg: 1.2\n  mass_kg: 1.5\n", "'body.mass_kg' is given twice"},
                      FaultyFile{"section", "body: {mass_kg: 1.2}\nbody: {grip: 1}\n", "'body' is given twice"},
                      FaultyFile{"fault", "faults: {encoder_dead: 1, encoder_dead: 2}\n",
                                 "'faults.encoder_dead' is given twice"}),
    [](const ::testing::TestParamInfo<FaultyFile>& info) { return std::string(info.param.name); });

TEST(RobotDescriptionFile, AFileThatCannotBeReadIsNamed) {
    // A directory opens as a stream that reads as an empty file, the default robot.
    for (const std::string path : {"/nonexistent/robot.yaml", "/tmp"}) {
        try {
            sim::read_robot_description(path);
            // ADD_FAILURE records the failure and goes on, so the second path is still tried; FAIL
            // would leave the test at the first.
            ADD_FAILURE() << path << " accepted";
        } catch (const sim::RobotDescriptionError& error) {
            // The whole message is compared here, not just its start, and the two paths must give
            // different reasons.
            EXPECT_EQ(error.what(),
                      "Robot description " + path + (path == "/tmp" ? ": is a directory" : ": cannot be read"));
        }
    }
}

// ---- korvane_sim with a description ----

void write_file(const std::string& path, const std::string& text) {
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // daemon started next finds the complete text. Opening it this way also discards what an
    // earlier case left in the file.
    std::ofstream(path) << text;
}

// One description file and what a daemon run with it must show. As the name ends up in the test's
// name, the same limits on its characters apply as for FaultyFile.
struct ProcessCase {
    const char* name;
    const char* text;
    int exit_status;
    const char* output;  // a line the run must print
    bool starts;         // whether the daemon gets as far as its start line
};

std::ostream& operator<<(std::ostream& out, const ProcessCase& row) {
    return out << row.name;
}

class SimulatedDaemonDescription : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(SimulatedDaemonDescription, IsUsedWholeOrTheDaemonDoesNotStart) {
    // The cases share this one path and overwrite it in turn, so they must not run at the same
    // time. The expected outputs in the table spell the path out and have to change together with
    // it.
    const std::string path = "/tmp/robot.yaml";
    write_file(path, GetParam().text);
    // Both settings are passed as environment-style assignments in one string, separated by a
    // space. A usable description has to end with status 0, so the run is given a lifetime of 200
    // ms.
    const DaemonResult run = run_simulated_daemon("KORVANE_SIM_ROBOT=" + path + " KORVANE_SIM_LIFETIME_MS=200");
    EXPECT_EQ(run.exit_status, GetParam().exit_status) << run.output;
    EXPECT_NE(run.output.find(GetParam().output), std::string::npos) << run.output;
    // Comparing the two truth values checks both directions: a good row must print the start line,
    // and a refused row must not print it even if its error message is right.
    EXPECT_EQ(run.output.find("Starting korvane_server...") != std::string::npos, GetParam().starts) << run.output;
}

// Expected lines that end in a newline also pin where the message stops. The diameter row ends at
// "outside" instead, leaving the permitted range open, and puts a valid mass first to show that
// one good section does not let the daemon start.
INSTANTIATE_TEST_SUITE_P(
    Files, SimulatedDaemonDescription,
    ::testing::Values(
        ProcessCase{"good", "body: {mass_kg: 1.5}\n", 0, "Starting korvane_server...", true},
        ProcessCase{"unknown_key", "body: {mass: 1.5}\n", 1,
                    "Robot description /tmp/robot.yaml: unknown key 'body.mass'\n", false},
        ProcessCase{"missing_value", "ir:\n  range_m:\n", 1,
                    "Robot description /tmp/robot.yaml: ir.range_m has no value\n", false},
        ProcessCase{"out_of_range", "body: {mass_kg: 1.5}\nright_wheel: {diameter_m: 0}\n", 1,
                    "Robot description /tmp/robot.yaml: right_wheel.diameter_m is 0, outside", false},
        ProcessCase{"with_a_fault", "faults: {encoder_reversed: 3}\n", 0, "Starting korvane_server...", true},
        ProcessCase{"fault_on_no_port", "faults: {wheel_jammed: 7}\n", 1,
                    "Robot description /tmp/robot.yaml: faults.wheel_jammed is 7, outside 0 .. 3\n", false},
        ProcessCase{"repeated_key", "body: {mass_kg: 1.5, mass_kg: 2}\n", 1,
                    "Robot description /tmp/robot.yaml: 'body.mass_kg' is given twice\n", false}),
    [](const ::testing::TestParamInfo<ProcessCase>& info) { return std::string(info.param.name); });

}  // namespace
