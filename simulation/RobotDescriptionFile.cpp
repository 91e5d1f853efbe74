#include "RobotDescriptionFile.h"

#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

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
    if (!node.IsScalar() || node.Scalar().empty()) {
        fail(source_name, name + " has no value");
    }
    try {
        return node.as<double>();
    } catch (const YAML::Exception&) {
        fail(source_name, name + " is '" + node.Scalar() + "', not a number");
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
    if (root.IsNull()) {
        return description;
    }
    if (!root.IsMap()) {
        fail(source_name, "expected sections of keys, found no map");
    }
    for (const auto& section_entry : root) {
        const std::string section = section_entry.first.as<std::string>();
        if (!is_section(section)) {
            fail(source_name, "unknown section '" + section + "'");
        }
        const YAML::Node& keys = section_entry.second;
        if (!keys.IsMap()) {
            fail(source_name, section + " has no keys");
        }
        for (const auto& key_entry : keys) {
            const std::string key = key_entry.first.as<std::string>();
            const std::string name = section + "." + key;
            const RobotDescription::Field* field = find_field(section, key);
            if (field == nullptr) {
                fail(source_name, "unknown key '" + name + "'");
            }
            field->value(description) = number_of(key_entry.second, source_name, name);
        }
    }
    const std::string problem = description.first_problem();
    if (!problem.empty()) {
        fail(source_name, problem);
    }
    return description;
}

RobotDescription read_robot_description(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        fail(path, "cannot be read");
    }
    std::ostringstream text;
    text << file.rdbuf();
    return parse_robot_description(text.str(), path);
}

}  // namespace sim
