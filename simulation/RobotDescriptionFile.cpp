/*
 * Turns YAML text into a RobotDescription or throws RobotDescriptionError with the source's name
 * in the message. A file is read whole and handed to the parser, which starts from a default
 * description and overwrites the fields that the sections name. `faults` goes to a reader of its
 * own, since its values select ports or a switch. Structure, keys and numbers are checked while
 * reading and the finished description once more as a whole, so the caller gets a complete result
 * or an exception.
 */
#include "RobotDescriptionFile.h"

#include <cmath>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "YamlFile.h"

namespace sim {

namespace {

[[noreturn]] void fail(const std::string& source_name, const std::string& what) {
    throw RobotDescriptionError("Robot description " + source_name + ": " + what);
}

const RobotDescription::Field* find_field(const std::string& section, const std::string& key) {
    for (const auto& field : RobotDescription::fields()) {
        if (field.section == section && field.key == key) {
            return &field;
        }
    }
    return nullptr;
}

bool is_section(const std::string& section) {
    for (const auto& field : RobotDescription::fields()) {
        if (field.section == section) {
            return true;
        }
    }
    return false;
}

double number_of(const YAML::Node& node, const std::string& source_name, const std::string& name) {
    // A key with nothing after it is a null node, and a list or a map is no scalar either. Both
    // are refused here along with an empty quoted string, so that the message says the value is
    // missing and not malformed.
    if (!node.IsScalar() || node.Scalar().empty()) {
        fail(source_name, name + " has no value");
    }
    try {
        return node.as<double>();
    } catch (const YAML::Exception&) {
        fail(source_name, name + " is '" + node.Scalar() + "', not a number");
    }
}

// The `faults` section names ports rather than giving numbers: `encoder_reversed: 3`.
constexpr const char* FAULTS_SECTION = "faults";

double whole_number_in(const YAML::Node& node, const std::string& source_name, const std::string& name, double minimum,
                       double maximum) {
    const double value = number_of(node, source_name, name);
    // NaN compares false with both bounds and would pass the range test alone; YAML can spell it
    // as a number (`.nan`), hence the test for finiteness.
    if (!std::isfinite(value) || value < minimum || value > maximum) {
        std::ostringstream problem;
        problem << name << " is " << value << ", outside " << minimum << " .. " << maximum;
        fail(source_name, problem.str());
    }
    // A port of 2.5 lies within 0 .. 3 but is refused here; the caller's cast would otherwise cut
    // it to 2.
    if (value != std::round(value)) {
        std::ostringstream problem;
        problem << name << " is " << value << ", not a whole number";
        fail(source_name, problem.str());
    }
    return value;
}

void refuse_repeated_keys(const YAML::Node& node, const std::string& source_name, const std::string& name) {
    const std::string problem = yaml_file::key_problem(node, name);
    if (!problem.empty()) {
        fail(source_name, problem);
    }
}

void read_faults(const YAML::Node& keys, const std::string& source_name, RobotFaults& faults) {
    refuse_repeated_keys(keys, source_name, FAULTS_SECTION);
    for (const auto& key_entry : keys) {
        const std::string key = key_entry.first.as<std::string>();
        const std::string name = std::string(FAULTS_SECTION) + "." + key;
        if (key == "drive_ports_swapped") {
            faults.drive_ports_swapped = whole_number_in(key_entry.second, source_name, name, 0, 1) == 1;
            continue;
        }
        // The key selects the flag and the value selects the port, so one range check and one
        // assignment serve the four port faults: `encoder_dead: 2` sets ports[2].encoder_dead.
        bool PortFaults::*fault = nullptr;
        if (key == "encoder_reversed") {
            fault = &PortFaults::encoder_reversed;
        } else if (key == "encoder_dead") {
            fault = &PortFaults::encoder_dead;
        } else if (key == "wheel_jammed") {
            fault = &PortFaults::wheel_jammed;
        } else if (key == "motor_reversed") {
            fault = &PortFaults::motor_reversed;
        } else {
            fail(source_name, "unknown key '" + name + "'");
        }
        // The check has already ruled out negative, fractional and too large numbers, so the cast
        // is exact and the index lies within `ports`.
        const auto port = static_cast<size_t>(
            whole_number_in(key_entry.second, source_name, name, 0, static_cast<double>(faults.ports.size() - 1)));
        faults.ports[port].*fault = true;
    }
}

}  // namespace

RobotDescription parse_robot_description(const std::string& text, const std::string& source_name) {
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception& error) {
        fail(source_name, error.what());
    }
    RobotDescription description;
    // Empty text, or text of comments alone, loads as a null node and means the default robot.
    if (root.IsNull()) {
        return description;
    }
    if (!root.IsMap()) {
        fail(source_name, "expected sections of keys, found no map");
    }
    // Must come before the loop, where a second section of the same name could overwrite keys of
    // the first.
    refuse_repeated_keys(root, source_name, "");
    for (const auto& section_entry : root) {
        const std::string section = section_entry.first.as<std::string>();
        if (section == FAULTS_SECTION) {
            if (!section_entry.second.IsMap()) {
                fail(source_name, section + " has no keys");
            }
            read_faults(section_entry.second, source_name, description.faults);
            continue;
        }
        if (!is_section(section)) {
            fail(source_name, "unknown section '" + section + "'");
        }
        const YAML::Node& keys = section_entry.second;
        if (!keys.IsMap()) {
            fail(source_name, section + " has no keys");
        }
        refuse_repeated_keys(keys, source_name, section);
        for (const auto& key_entry : keys) {
            const std::string key = key_entry.first.as<std::string>();
            const std::string name = section + "." + key;
            const RobotDescription::Field* field = find_field(section, key);
            if (field == nullptr) {
                fail(source_name, "unknown key '" + name + "'");
            }
            // value() refers to the member of the description passed in, so the assignment fills
            // the one being built. Whether the number is acceptable there is left to
            // first_problem().
            field->value(description) = number_of(key_entry.second, source_name, name);
        }
    }
    // Runs after the last section, so the order of sections in the text does not matter to the
    // check.
    const std::string problem = description.first_problem();
    if (!problem.empty()) {
        fail(source_name, problem);
    }
    return description;
}

RobotDescription read_robot_description(const std::string& path) {
    std::string text;
    const std::string problem = yaml_file::read_text(path, text);
    // The path doubles as the source name, so read errors and parse errors carry the same prefix
    // and type.
    if (!problem.empty()) {
        fail(path, problem);
    }
    return parse_robot_description(text, path);
}

}  // namespace sim
